/*
 * Keeps the connected service accounts of one scope as a single JSON record in the device store.
 * Reads go through _load(), which checks the whole record before anyone uses it. Changes go
 * through transaction(), which takes a turn for the record's key, loads, lets a change coroutine
 * edit the record in memory and writes it back. The scope is checked again after the awaits on the
 * device store, because the account can change while they are suspended. Connecting, allowing the
 * assistant and disconnecting each raise the account's revision, so a holder of an older number
 * can notice.
 */
#include "service_connections/store.h"

#include "clock.h"
#include "compact_json.h"
#include "crypto.h"
#include "device_vault.h"
#include "service_connections/record_turns.h"
#include "service_connections/store_rules.h"
#include "strict_json.h"

#include <QStringList>

#include <charconv>
#include <utility>

namespace quillon {

using namespace store_rules;

namespace {

const char16_t kChanged[] = u"Аккаунт или доверие изменились. Откройте подключения заново";
// Used when a stored record is too large to read; kFull is its counterpart for a record that
// became too large to write.
const char16_t kOverflowing[] = u"Хранилище подключений переполнено";
const char16_t kDamaged[] = u"Хранилище подключений требует проверки";
const char16_t kFull[] = u"Хранилище подключений заполнено";


// Must have exactly the members checkRecord() demands, or the first record saved from it could not
// be loaded again.
Json emptyRecord(const QString &scope)
{
    Json record = Json::object();
    record["schema"] = 1;
    record["scope"] = scope.toStdString();
    record["accounts"] = Json::object();
    record["drafts"] = Json::object();
    return record;
}

// The detail names the failed member; _load() catches the error and passes the detail on beside
// the general sentence for the owner.
[[noreturn]] void damaged(const QString &detail) { throw FormatError(detail); }

// Throws at the first member that breaks the format. One bad account makes the whole record
// unreadable, so whatever a change writes into an account must satisfy these rules.
void checkAccount(const std::string &key, const Json &account)
{
    const QString where = QStringLiteral("account ") + QString::fromStdString(key) + QStringLiteral(": ");
    if (!account.is_object())
        damaged(where + QStringLiteral("not an object"));
    // The ID is stored twice, as the map key and inside the entry, because accounts() hands out
    // entries without their keys.
    if (textOf(member(account, "id")) != QString::fromStdString(key))
        damaged(where + QStringLiteral("id differs from its key"));
    const std::optional<ServiceProvider> provider = providerNamed(textOr(member(account, "provider")));
    if (!textOf(member(account, "provider")) || !provider)
        damaged(where + QStringLiteral("unknown provider"));
    const std::optional<QString> identity = textOf(member(account, "identity"));
    if (!identity || identity->isEmpty())
        damaged(where + QStringLiteral("identity"));
    if (!textOf(member(account, "label")))
        damaged(where + QStringLiteral("label"));
    const Json *capabilities = member(account, "capabilities");
    if (!capabilities || !capabilities->is_array())
        damaged(where + QStringLiteral("capabilities"));
    // Later code dereferences the revision without a test of its own and relies on this check.
    const std::optional<qint64> revision = integerOf(member(account, "revision"));
    if (!revision || *revision < 1)
        damaged(where + QStringLiteral("revision"));
    if (!integerOf(member(account, "expires")))
        damaged(where + QStringLiteral("expires"));
    // Both must be present as text but may be empty: a disconnected account keeps its entry with
    // blank tokens.
    if (!textOf(member(account, "token")) || !textOf(member(account, "refresh")))
        damaged(where + QStringLiteral("tokens"));
    const Json *pending = member(account, "refresh_pending");
    if (!pending || !pending->is_boolean())
        damaged(where + QStringLiteral("refresh_pending"));
    // May be absent or null, unlike refresh_pending, which must be a boolean.
    const Json *allowed = member(account, "assistant_allowed");
    if (allowed && !allowed->is_null() && !allowed->is_boolean())
        damaged(where + QStringLiteral("assistant_allowed"));
    if (!ConnectionStore::_modeAllowed(account))
        damaged(where + QStringLiteral("authorization_mode"));
    // Stored rights are compared with what the provider's definition offers now. Dropping a name
    // from a definition would therefore make records that still hold it fail to load.
    const QStringList &offered = definition(*provider).capabilities;
    for (const Json &granted : *capabilities) {
        const std::optional<QString> name = textOf(&granted);
        if (!name)
            damaged(where + QStringLiteral("capability is not text"));
        if (!offered.contains(*name))
            damaged(where + QStringLiteral("capability not offered: ") + *name);
    }
}

void checkRecord(const Json &record, const QString &scope)
{
    // The size together with the four members tested below excludes any extra one. A new top-level
    // member needs a change here and in emptyRecord().
    if (!record.is_object() || record.size() != 4)
        damaged(QStringLiteral("record is not an object of four members"));
    if (integerOf(member(record, "schema")) != 1)
        damaged(QStringLiteral("schema"));
    // A record saved for another scope is refused even when it is found under this store's key.
    if (textOf(member(record, "scope")) != scope)
        damaged(QStringLiteral("scope"));
    const Json *accounts = member(record, "accounts");
    const Json *drafts = member(record, "drafts");
    if (!accounts || !accounts->is_object() || !drafts || !drafts->is_object())
        damaged(QStringLiteral("accounts or drafts"));
    if (accounts->size() > std::size_t(ConnectionStore::kMaxAccounts)
        || drafts->size() > std::size_t(ConnectionStore::kMaxDrafts))
        damaged(QStringLiteral("too many accounts or drafts"));
    for (auto account = accounts->begin(); account != accounts->end(); ++account)
        checkAccount(account.key(), account.value());
}

// With lineBreaksOnly it looks for CR, LF and NUL, otherwise for everything up to 0x1F and for
// 0x7F. A tab is thus refused in an email but accepted in a token.
bool hasControl(const QString &text, bool lineBreaksOnly)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (lineBreaksOnly ? (u == u'\r' || u == u'\n' || u == 0) : (u <= 0x1F || u == 0x7F))
            return true;
    }
    return false;
}

} // namespace

// ---- free rules --------------------------------------------------------------

QString payloadDigest(const Json &payload) { return resourceHash(QByteArray::fromStdString(plainJsonText(payload))); }

// Derived from provider and identity alone, so signing in again yields the same ID and finds the
// existing entry. For "google" and identity "42" the hashed text is "google|42".
QString serviceAccountId(ServiceProvider provider, const QString &identity)
{
    return resourceHash((providerName(provider) + u'|' + identity).toUtf8());
}

// The same scope, account and request ID give the same draft ID, so a repeated request can be
// recognised as the same draft.
QString assistantDraftId(const QString &scope, const QString &account, const QString &requestId)
{
    return resourceHash(
        (QStringLiteral("service-proposal1|") + scope + u'|' + account + u'|' + requestId).toUtf8());
}

// ---- the lock ------------------------------------------------------------------

RecordTurns &ConnectionStore::_turns()
{
    // One object for the whole process: separate stores opened on the same record must queue with
    // each other, which a member of each store could not ensure.
    static RecordTurns turns;
    return turns;
}

// ---- the store -------------------------------------------------------------------

ConnectionStore::ConnectionStore(OSDeviceStore &deviceStore, QString scope, CurrentScope currentScope, Clock &clock)
    : _deviceStore(deviceStore), _scope(std::move(scope)), _currentScope(std::move(currentScope)), _clock(clock),
      _key(deviceKeyAlias(QStringLiteral("service-connections-v1|") + _scope) + QStringLiteral(".state"))
{
}

// Expiry times are kept in the record and outlive the process, so they are compared with wall time
// and not with a monotonic clock.
qint64 ConnectionStore::_now() const { return _clock.wallMillis(); }

// Refuses unless the current scope is still the one the store was made for. No callback, or a
// callback without a value, counts as a changed scope. Call it after an await, since the scope can
// change during the suspension.
void ConnectionStore::ensureCurrent()
{
    if (!_closed && !_scope.isEmpty()) {
        const std::optional<QString> current = _currentScope ? _currentScope() : std::nullopt;
        if (current && *current == _scope)
            return;
        // Once the scope moved on, the store never serves again.
        _closed = true;
    }
    refuse(kChanged, QStringLiteral("connection store is closed or its scope changed"));
}

// An account without the member is accepted, and so is "oauth". "google_android" is accepted only
// for the google provider with an empty refresh token and a known email. Any other value, text or
// not, is refused.
bool ConnectionStore::_modeAllowed(const Json &account)
{
    const Json *mode = member(account, "authorization_mode");
    if (!mode)
        return true;
    const std::optional<QString> text = textOf(mode);
    if (text == QLatin1String("oauth"))
        return true;
    if (text != QLatin1String("google_android"))
        return false;
    const std::optional<QString> refresh = textOf(member(account, "refresh"));
    const std::optional<QString> email = textOf(member(account, "email"));
    return textOf(member(account, "provider")) == QLatin1String("google") && refresh && refresh->isEmpty() && email
           && !email->isEmpty();
}

QCoro::Task<Json> ConnectionStore::_load()
{
    const QString key = _key;
    const std::optional<QString> text = co_await _deviceStore.read(key);
    ensureCurrent();
    // Nothing stored yet is the normal first use, not damage. The empty record reaches the device
    // store only when a transaction writes it.
    if (!text)
        co_return emptyRecord(_scope);
    const QByteArray bytes = text->toUtf8();
    // The limit counts UTF-8 bytes, not QString characters: a Cyrillic letter takes two.
    if (bytes.size() > kMaxRecordBytes)
        refuse(kOverflowing);
    Json record;
    try {
        record = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                                 std::size_t(kMaxRecordBytes));
        checkRecord(record, _scope);
    } catch (const FormatError &error) {
        refuse(kDamaged, error.detail());
    }
    co_return record;
}

// Applies the same byte limit as _load(), so a record that could not be read back is refused
// before it replaces the stored one.
QString ConnectionStore::_encoded(const Json &record)
{
    const std::string text = plainJsonText(record);
    if (text.size() > std::size_t(kMaxRecordBytes))
        refuse(kFull, QStringLiteral("record of %1 bytes").arg(text.size()));
    return QString::fromStdString(text);
}

QCoro::Task<> ConnectionStore::_write(const Json &record)
{
    const QString text = _encoded(record);
    const QString key = _key;
    co_await _deviceStore.write(key, text);
}

// Runs one read, change and write as a unit for this key. If the change throws, the final write is
// skipped and the stored record stays as it was, except for what the change wrote itself.
QCoro::Task<Json> ConnectionStore::transaction(Change change)
{
    // The turn is taken before loading. Two changes that both loaded the old record would
    // otherwise each write their own copy, and the later write would drop the earlier change.
    RecordTurns::Turn turn(_turns(), _key);
    co_await turn.earlier();

    ensureCurrent();
    Json record = co_await _load();
    ensureCurrent();
    Json result = co_await change(record);
    ensureCurrent();
    co_await _write(record);
    // A refusal here comes after the write, so an error from transaction() does not prove that
    // nothing was stored.
    ensureCurrent();
    co_return result;
}

// ---- accounts -------------------------------------------------------------------


QCoro::Task<std::vector<Json>> ConnectionStore::accounts()
{
    // Reads without taking a turn, so the list is a snapshot that a running transaction may soon
    // replace.
    ensureCurrent();
    const Json record = co_await _load();
    std::vector<Json> list;
    for (const Json &account : record.at("accounts")) {
        Json copy = account;
        // Tokens stay inside the store: they are removed from the copy, while the rest of the
        // entry is passed on as stored.
        copy.erase("token");
        copy.erase("refresh");
        list.push_back(std::move(copy));
    }
    co_return list;
}

// Works on the list from accounts(), so the entry it returns has no tokens. An unknown account and
// one the assistant may not use get the same refusal.
QCoro::Task<Json> ConnectionStore::assistantAccount(QString account, std::optional<QString> capability,
                                                    std::optional<qint64> revision)
{
    const std::vector<Json> list = co_await accounts();
    for (const Json &entry : list) {
        if (textOf(member(entry, "id")) == account && assistantMayUse(entry, capability, revision))
            co_return Json(entry);
    }
    refuse(u"Доступ помощника к этому аккаунту не разрешён");
}

QCoro::Task<QString> ConnectionStore::retain(ServiceProvider provider, QString identity, QString label, QString email,
                                             QString token, QString refresh, qint64 expires, QStringList capabilities)
{
    // Sorted and without repeats, the stored list does not depend on the order in which the rights
    // were given.
    capabilities.sort();
    capabilities.removeDuplicates();
    Json account = Json::object();
    account["id"] = serviceAccountId(provider, identity).toStdString();
    account["provider"] = providerName(provider).toStdString();
    account["identity"] = identity.toStdString();
    account["label"] = label.toStdString();
    account["email"] = email.toStdString();
    account["authorization_mode"] = "oauth";
    account["token"] = token.toStdString();
    account["refresh"] = refresh.toStdString();
    account["expires"] = expires;
    account["capabilities"] = Json::array();
    for (const QString &name : std::as_const(capabilities))
        account["capabilities"].push_back(name.toStdString());
    // The lambda only forwards to a member coroutine, which takes its own copy of the account. The
    // record is passed by reference and lives in the frame of transaction() until the change ends.
    Change change = [this, account = std::move(account)](Json &record) { return _retainChange(record, account); };
    const Json id = co_await transaction(std::move(change));
    co_return QString::fromStdString(id.get<std::string>());
}

// Checks the new account completely before touching the record, then adds it or replaces the entry
// with the same ID.
QCoro::Task<Json> ConnectionStore::_retainChange(Json &record, Json account)
{
    const auto refused = [] { refuse(u"Не подтверждён аккаунт или права сервиса"); };
    const QString identity = textOr(member(account, "identity"));
    const QString label = textOr(member(account, "label"));
    const QString email = textOr(member(account, "email"));
    const QString token = textOr(member(account, "token"));
    const QString refresh = textOr(member(account, "refresh"));
    // An empty label or email passes, an empty identity does not. Lengths are counted in UTF-16
    // units.
    if (identity.isEmpty() || identity.size() > 512 || label.size() > 512 || email.size() > 512
        || hasControl(email, false))
        refused();
    // The refresh token may be empty, the access token may not. Joining the two lets one scan
    // cover both.
    if (token.isEmpty() || token.size() > 16'384 || refresh.size() > 16'384 || hasControl(token + refresh, true))
        refused();
    // A missing expiry counts as 0 and is refused, as is one equal to the present moment.
    if (!(integerOf(member(account, "expires")).value_or(0) > _now()))
        refused();
    const ServiceProvider provider = *providerNamed(textOr(member(account, "provider")));
    const QStringList &offered = definition(provider).capabilities;
    for (const Json &granted : account.at("capabilities")) {
        // The same rule as in checkAccount(): a right that the provider does not offer would make
        // the saved record unreadable.
        if (!offered.contains(textOr(&granted)))
            refused();
    }

    const std::string id = account.at("id").get<std::string>();
    Json &accounts = record["accounts"];
    const auto previous = accounts.find(id);
    // At the limit a known account can still sign in again, because replacing its entry does not
    // enlarge the map.
    if (previous == accounts.end() && accounts.size() >= std::size_t(kMaxAccounts))
        refuse(u"Достигнут лимит подключений");
    // A new account starts at 1; one stored with revision 4 becomes 5. The dereference relies on
    // _load() having checked the stored entry.
    const qint64 revision = previous == accounts.end() ? 1 : *integerOf(member(*previous, "revision")) + 1;
    account["revision"] = revision;
    account["refresh_pending"] = false;
    // Signing in again withdraws the assistant's access until setAssistantAllowed() grants it
    // anew. The entry is replaced whole, so a revocation_status left by an earlier disconnect goes
    // too.
    account["assistant_allowed"] = false;
    // In place: a sign-in again keeps the account where it was.
    accounts[id] = std::move(account);
    co_return Json(id);
}

QCoro::Task<> ConnectionStore::setAssistantAllowed(QString id, bool allowed)
{
    Change change = [this, id, allowed](Json &record) { return _allowChange(record, id, allowed); };
    co_await transaction(std::move(change));
}

// Granting access requires a usable account; withdrawing it needs only that the account exists.
QCoro::Task<Json> ConnectionStore::_allowChange(Json &record, QString id, bool allowed)
{
    Json &accounts = record["accounts"];
    const auto found = accounts.find(id.toStdString());
    if (found == accounts.end())
        refuse(u"Сначала подключите этот аккаунт");
    Json &account = *found;
    if (allowed) {
        const bool noToken = textOr(member(account, "token")).isEmpty();
        const bool pending = isTrue(member(account, "refresh_pending"));
        const Json *capabilities = member(account, "capabilities");
        const bool noRights = !capabilities || capabilities->empty();
        const bool expired = !(integerOf(member(account, "expires")).value_or(0) > _now());
        // An expired access token is no obstacle if it can be renewed. A google_android account
        // has an empty refresh token by the rule in _modeAllowed(), so its mode is what counts
        // here.
        const bool renewable = !textOr(member(account, "refresh")).isEmpty()
                               || textOf(member(account, "authorization_mode")) == QLatin1String("google_android");
        if (noToken || pending || noRights || (expired && !renewable))
            refuse(u"Сначала подключите этот аккаунт");
    }
    // An absent or null member reads as not allowed. Repeating the current answer leaves the
    // revision alone, so whoever holds that number is not invalidated for nothing.
    if (isTrue(member(account, "assistant_allowed")) != allowed) {
        account["assistant_allowed"] = allowed;
        account["revision"] = *integerOf(member(account, "revision")) + 1;
    }
    co_return Json();
}

QCoro::Task<Json> ConnectionStore::disconnectReviewed(QString id, Revoke revoke)
{
    Change change = [this, id, revoke = std::move(revoke)](Json &record) {
        return _disconnectChange(record, id, revoke);
    };
    co_return co_await transaction(std::move(change));
}

// Works in two stages inside one transaction: the account is blanked, written and read back, and
// only then is the provider asked to revoke. The caller's final write adds the provider's answer.
QCoro::Task<Json> ConnectionStore::_disconnectChange(Json &record, QString id, Revoke revoke)
{
    const std::string accountKey = id.toStdString();
    Json &accounts = record["accounts"];
    if (!accounts.contains(accountKey))
        refuse(u"Подключение не найдено");
    // A full copy taken before the tokens are blanked, because revoke() needs them to address the
    // provider.
    const Json before = accounts[accountKey];
    const qint64 revision = *integerOf(member(before, "revision")) + 1;
    {
        Json &account = accounts[accountKey];
        account["capabilities"] = Json::array();
        account["assistant_allowed"] = false;
        account["token"] = "";
        account["refresh"] = "";
        account["expires"] = 0;
        account["revision"] = revision;
        account["refresh_pending"] = false;
        // Written before the provider is asked, so if the process ends during that call, the
        // record already says the outcome is not known.
        account["revocation_status"] = "unknown";
    }
    // The local disable is on record before the provider hears of it.
    co_await _write(record);
    ensureCurrent();
    // Read back from the device store instead of trusting the write: the provider is not contacted
    // unless the stored entry has blank tokens and the new revision.
    const Json stored = co_await _load();
    const Json *account = member(stored.at("accounts"), accountKey.c_str());
    if (!account || !textOr(member(*account, "token")).isEmpty() || !textOr(member(*account, "refresh")).isEmpty()
        || integerOf(member(*account, "revision")) != revision)
        refuse(u"Отключение не подтверждено");

    QString status = QStringLiteral("unknown");
    try {
        // No value means the provider gives no way to revoke from here and becomes "manual"; true
        // becomes "revoked", and false leaves "unknown".
        const std::optional<bool> revoked = co_await revoke(before);
        // A refusal thrown here is swallowed by the catch below, but the store is closed by then,
        // so the next check in transaction() refuses again and the second write does not happen.
        ensureCurrent();
        if (!revoked)
            status = QStringLiteral("manual");
        else if (*revoked)
            status = QStringLiteral("revoked");
    } catch (...) {
        // Not confirmed: the status stays "unknown" and the owner is told so.
    }
    record["accounts"][accountKey]["revocation_status"] = status.toStdString();
    Json result = Json::object();
    // Reports the two halves separately: the local disable is confirmed at this point, whatever
    // the provider answered.
    result["local_disabled"] = true;
    result["provider_status"] = status.toStdString();
    co_return result;
}

} // namespace quillon
