// The connection store's credentials: a usable copy of an account, and the
// two-phase refresh of a token near its end.

#include "service_connections/store.h"

#include "service_connections/store_rules.h"

namespace quillon {

using namespace store_rules;

namespace {

constexpr qint64 kMarginMs = 60'000;

const char16_t kReconnect[] = u"Нужно заново подключить этот аккаунт";

const Json *accountIn(const Json &record, const QString &id)
{
    return member(record.at("accounts"), id.toStdString().c_str());
}

// The record lists the capability, holds a token and no pending refresh.
const Json &permitted(const Json *account, const QString &capability)
{
    if (!account || !account->is_object() || !holds(member(*account, "capabilities"), capability)
        || textOr(member(*account, "token")).isEmpty() || isTrue(member(*account, "refresh_pending")))
        refuse(kReconnect);
    return *account;
}

bool cleanToken(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7F)
            return false;
    }
    return true;
}

// The provider's answer fits the account it was asked for.
bool renewalHolds(const Json &result, const Json &account, qint64 now)
{
    if (!result.is_object())
        return false;
    for (auto entry = result.begin(); entry != result.end(); ++entry) {
        const std::string &key = entry.key();
        if (key != "identity" && key != "token" && key != "refresh" && key != "expires" && key != "email")
            return false;
    }
    if (!textOf(member(result, "identity")) || textOf(member(result, "identity")) != textOf(member(account, "identity")))
        return false;
    const QString storedEmail = textOr(member(account, "email"));
    if (const Json *email = member(result, "email"); !storedEmail.isEmpty() && email
        && textOf(email) != storedEmail)
        return false;
    const std::optional<QString> token = textOf(member(result, "token"));
    const std::optional<QString> refresh = textOf(member(result, "refresh"));
    if (!token || token->isEmpty() || token->size() > 16'384 || !refresh || refresh->size() > 16'384
        || !cleanToken(*token) || !cleanToken(*refresh))
        return false;
    const std::optional<qint64> expires = integerOf(member(result, "expires"));
    return expires && *expires > now + kMarginMs;
}

} // namespace

QCoro::Task<Json> ConnectionStore::credential(QString accountId, QString capability)
{
    ensureCurrent();
    const Json record = co_await _load();
    const Json *account = accountIn(record, accountId);
    if (!account || !account->is_object() || !holds(member(*account, "capabilities"), capability)
        || isTrue(member(*account, "refresh_pending")) || textOr(member(*account, "token")).isEmpty()
        || !(integerOf(member(*account, "expires")).value_or(0) > _now()))
        refuse(u"Нет действующего разрешения. Подключите аккаунт заново");
    co_return Json(*account);
}

QCoro::Task<Json> ConnectionStore::freshCredential(QString accountId, QString capability, Prepare prepare,
                                                   Renew renew)
{
    ensureCurrent();
    const Json loaded = co_await _load();
    const Json *found = accountIn(loaded, accountId);
    // A pending mark is judged under the lock: it may be another caller's
    // refresh still running, whose new token this call then gets.
    const bool pending = found && isTrue(member(*found, "refresh_pending"));
    if (!pending) {
        const Json &account = permitted(found, capability);
        if (integerOf(member(account, "expires")).value_or(0) > _now() + kMarginMs)
            co_return Json(account);
    }

    Change change = [this, accountId, capability, prepare = std::move(prepare), renew = std::move(renew)](
                        Json &record) { return _refreshChange(record, accountId, capability, prepare, renew); };
    const Json result = co_await transaction(std::move(change));
    if (isTrue(member(result, "renewal_unconfirmed")))
        refuse(u"Обновление доступа не подтверждено. Подключите аккаунт заново");

    ensureCurrent();
    const Json stored = co_await _load();
    const Json *now = accountIn(stored, accountId);
    if (!now || !now->is_object() || textOf(member(*now, "token")) != textOf(member(result, "token"))
        || textOf(member(*now, "refresh")) != textOf(member(result, "refresh"))
        || isTrue(member(*now, "refresh_pending")) || !member(*now, "refresh_pending")
        || integerOf(member(*now, "revision")) != integerOf(member(result, "revision"))
        || textOf(member(*now, "identity")) != textOf(member(result, "identity")))
        refuse(u"Сохранение доступа не подтверждено");
    co_return result;
}

QCoro::Task<Json> ConnectionStore::_refreshChange(Json &record, QString accountId, QString capability,
                                                  Prepare prepare, Renew renew)
{
    const Json before = permitted(accountIn(record, accountId), capability);
    // Another caller refreshed while this one waited for the lock.
    if (integerOf(member(before, "expires")).value_or(0) > _now() + kMarginMs)
        co_return before;
    if (textOr(member(before, "refresh")).isEmpty()
        && textOf(member(before, "authorization_mode")) != QLatin1String("google_android"))
        refuse(u"Срок доступа закончился. Подключите аккаунт заново");
    prepare(before);

    // Phase one: the mark is on record, and read back, before the provider is asked.
    const std::string key = accountId.toStdString();
    record["accounts"][key]["refresh_pending"] = true;
    co_await _write(record);
    ensureCurrent();
    const Json marked = co_await _load();
    const Json *mark = accountIn(marked, accountId);
    if (!mark || !mark->is_object() || !isTrue(member(*mark, "refresh_pending"))
        || integerOf(member(*mark, "revision")) != integerOf(member(before, "revision"))
        || textOf(member(*mark, "identity")) != textOf(member(before, "identity")))
        refuse(u"Не подтверждено сохранение обновления доступа");

    Json renewed;
    bool confirmed = false;
    try {
        renewed = co_await renew(before);
        ensureCurrent();
        confirmed = renewalHolds(renewed, before, _now());
    } catch (...) {
        // Not confirmed: the mark stays, and the owner connects the account again.
    }
    if (!confirmed) {
        Json unconfirmed = Json::object();
        unconfirmed["renewal_unconfirmed"] = true;
        co_return unconfirmed;
    }
    // Phase two is the transaction's own write of the record.
    Json &account = record["accounts"][key];
    account["token"] = renewed.at("token");
    account["refresh"] = renewed.at("refresh");
    account["expires"] = renewed.at("expires");
    account["refresh_pending"] = false;
    co_return Json(account);
}

} // namespace quillon
