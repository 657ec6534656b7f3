// The draft operations of the connection store: making, finding, listing,
// discarding, sending once and settling an unknown outcome.

#include "service_connections/store.h"

#include "crypto.h"
#include "service_connections/store_rules.h"
#include "strict_json.h"

#include <QStringList>

#include <algorithm>
#include <vector>

namespace quillon {

using namespace store_rules;

namespace {

const TextPattern &requestIdPattern()
{
    static const TextPattern pattern(QStringLiteral("[A-Za-z0-9_-]{8,80}"));
    return pattern;
}

// The capability that makes a draft of the operation; none for an operation
// the store does not know.
std::optional<QString> draftCapability(const QString &operation)
{
    if (operation == QString::fromUtf16(capability::mailSend))
        return QString::fromUtf16(capability::mailDraft);
    if (operation == QString::fromUtf16(capability::calendarCreate))
        return QString::fromUtf16(capability::calendarDraft);
    return std::nullopt;
}

bool isAssistantDraft(const Json &draft)
{
    const Json *id = member(draft, "assistant_request_id");
    return id && !id->is_null();
}

// A missing request id equals none.
bool sameRequest(const Json &draft, const std::optional<QString> &requestId)
{
    return requestId ? textOf(member(draft, "assistant_request_id")) == *requestId : !isAssistantDraft(draft);
}

// The stored digest equals the one given and the stored payload still hashes to it.
bool digestHolds(const Json &draft, const QString &digest)
{
    const Json *payload = member(draft, "payload");
    if (textOf(member(draft, "digest")) != digest || !payload)
        return false;
    try {
        return payloadDigest(*payload) == digest;
    } catch (const FormatError &) {
        return false;
    }
}

// {"accepted": true} with at most an "id" beside it.
bool confirms(const Json &answer, bool idRequired)
{
    if (!answer.is_object() || !isTrue(member(answer, "accepted")))
        return false;
    for (auto entry = answer.begin(); entry != answer.end(); ++entry) {
        if (entry.key() != "accepted" && entry.key() != "id")
            return false;
    }
    const Json *id = member(answer, "id");
    if (!id || id->is_null())
        return !idRequired;
    const std::optional<QString> text = textOf(id);
    return text && text->size() <= 512 && (!idRequired || !text->isEmpty());
}

bool tokenUsable(const Json &account, qint64 now)
{
    return !textOr(member(account, "token")).isEmpty() && !isTrue(member(account, "refresh_pending"))
           && integerOf(member(account, "expires")).value_or(now) > now;
}

// Drops the oldest records that nothing needs any more (a discarded
// proposal's remains, a confirmed send) until fewer than `limit` are left, so
// that settled history never closes the log for good. An unknown outcome,
// reviewed or not, stays.
void pruneSettledDrafts(Json &drafts, std::size_t limit)
{
    if (drafts.size() < limit)
        return;
    std::vector<std::pair<qint64, std::string>> settled;
    for (auto entry = drafts.begin(); entry != drafts.end(); ++entry) {
        const QString state = entry->is_object() ? textOr(member(*entry, "state")) : QString();
        if (state == QLatin1String("discarded") || state == QLatin1String("accepted"))
            settled.emplace_back(integerOf(member(*entry, "expires")).value_or(0), entry.key());
    }
    // Made earlier, expiring earlier; the record's own order settles a tie.
    std::stable_sort(settled.begin(), settled.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[expires, key] : settled) {
        if (drafts.size() < limit)
            break;
        drafts.erase(key);
    }
}

} // namespace

QCoro::Task<Json> ConnectionStore::draft(QString account, QString operation, Json payload,
                                         std::optional<QString> assistantRequestId,
                                         std::optional<qint64> assistantRevision)
{
    Change change = [this, account, operation, payload = std::move(payload), assistantRequestId,
                     assistantRevision](Json &record) {
        return _draftChange(record, account, operation, payload, assistantRequestId, assistantRevision);
    };
    co_return co_await transaction(std::move(change));
}

QCoro::Task<Json> ConnectionStore::_draftChange(Json &record, QString account, QString operation, Json payload,
                                                std::optional<QString> requestId, std::optional<qint64> revision)
{
    const std::optional<QString> needed = draftCapability(operation);
    if (!needed)
        refuse(u"Действие не поддерживается");
    const Json *stored = member(record.at("accounts"), account.toStdString().c_str());
    std::optional<std::string> text;
    try {
        text = plainJsonText(payload);
    } catch (const FormatError &) {
    }

    if (requestId) {
        if (!requestIdPattern().matches(*requestId) || !stored || !isTrue(member(*stored, "assistant_allowed"))
            || !revision || integerOf(member(*stored, "revision")) != *revision)
            refuse(u"Разрешение помощника или запрос изменились");
    }
    if (!stored || !holds(member(*stored, "capabilities"), *needed) || textOr(member(*stored, "token")).isEmpty()
        || !(integerOf(member(*stored, "expires")).value_or(0) > _now()) || !text
        || QString::fromStdString(*text).size() > kMaxPayloadChars)
        refuse(u"Подготовка черновика не разрешена");

    const QString digest = resourceHash(QByteArray::fromStdString(*text));
    const QString id = requestId ? assistantDraftId(_scope, account, *requestId) : deviceRandom(24);
    Json &drafts = record["drafts"];
    const std::string idKey = id.toStdString();
    if (const Json *existing = member(drafts, idKey.c_str()); existing && existing->is_object()) {
        if (textOf(member(*existing, "account")) == account && textOf(member(*existing, "operation")) == operation
            && textOf(member(*existing, "digest")) == digest && sameRequest(*existing, requestId))
            co_return *existing;
        refuse(u"Этот ID уже относится к другому предложению");
    }
    pruneSettledDrafts(drafts, std::size_t(kMaxDrafts));
    if (drafts.size() >= std::size_t(kMaxDrafts))
        refuse(u"Журнал черновиков заполнен");

    Json entry = Json::object();
    entry["id"] = idKey;
    entry["account"] = account.toStdString();
    entry["operation"] = operation.toStdString();
    entry["operation_version"] = 2;
    if (requestId)
        entry["assistant_request_id"] = requestId->toStdString();
    entry["identity"] = stored->at("identity");
    entry["revision"] = stored->at("revision");
    // The parsed text, so that encoding the stored payload gives the digest again.
    entry["payload"] = Json::parse(*text);
    entry["digest"] = digest.toStdString();
    entry["expires"] = _now() + kDraftLifetimeMs;
    entry["state"] = "draft";
    drafts[idKey] = entry;
    co_return entry;
}

QCoro::Task<Json> ConnectionStore::assistantProposal(QString account, QString requestId)
{
    ensureCurrent();
    const Json record = co_await _load();
    const Json *stored = member(record.at("accounts"), account.toStdString().c_str());
    if (!stored || !assistantMayUse(*stored, std::nullopt))
        refuse(u"Доступ помощника к этому аккаунту не разрешён");
    if (!requestIdPattern().matches(requestId))
        refuse(u"Неверный ID предложения");
    const std::string id = assistantDraftId(_scope, account, requestId).toStdString();
    const Json *found = member(record.at("drafts"), id.c_str());
    if (found && found->is_object() && textOf(member(*found, "account")) == account
        && textOf(member(*found, "assistant_request_id")) == requestId) {
        const QString operation = textOr(member(*found, "operation"));
        const QString needed = QString::fromUtf16(operation == QString::fromUtf16(capability::mailSend)
                                                      ? capability::mailDraft
                                                      : capability::calendarDraft);
        if (!assistantMayUse(*stored, needed))
            refuse(u"Доступ помощника к этому аккаунту не разрешён");
        co_return *found;
    }
    Json missing = Json::object();
    missing["state"] = "not_found";
    missing["request_id"] = requestId.toStdString();
    co_return missing;
}

QCoro::Task<std::vector<Json>> ConnectionStore::drafts()
{
    ensureCurrent();
    const Json record = co_await _load();
    std::vector<Json> list;
    for (const Json &entry : record.at("drafts")) {
        if (entry.is_object() && textOf(member(entry, "state")) != QLatin1String("discarded"))
            list.push_back(entry);
    }
    co_return list;
}

QCoro::Task<> ConnectionStore::discard(QString id)
{
    Change change = [this, id](Json &record) { return _discardChange(record, id); };
    co_await transaction(std::move(change));
}

QCoro::Task<Json> ConnectionStore::_discardChange(Json &record, QString id)
{
    Json &drafts = record["drafts"];
    const std::string key = id.toStdString();
    const Json *found = member(drafts, key.c_str());
    const QString state = found ? textOr(member(*found, "state")) : QString();
    // A reviewed unknown outcome may go too: it is final, and kept for good
    // its payload would fill the record until nothing could be written.
    if (!found || !found->is_object()
        || (state != QLatin1String("draft") && state != QLatin1String("accepted")
            && state != QLatin1String("owner_reviewed_unknown")))
        refuse(u"Эту запись нельзя удалить до проверки результата");
    if (!isAssistantDraft(*found)) {
        drafts.erase(key);
        co_return Json();
    }
    Json rest = Json::object();
    for (const char *name : {"id", "account", "operation", "identity", "revision", "digest", "assistant_request_id",
                             "expires"}) {
        const Json *value = member(*found, name);
        rest[name] = value ? *value : Json();
    }
    rest["state"] = "discarded";
    drafts[key] = std::move(rest);
    co_return Json();
}

QCoro::Task<> ConnectionStore::acknowledgeUnknown(QString id, QString digest)
{
    Change change = [this, id, digest](Json &record) { return _acknowledgeChange(record, id, digest); };
    co_await transaction(std::move(change));
}

QCoro::Task<Json> ConnectionStore::_acknowledgeChange(Json &record, QString id, QString digest)
{
    Json &drafts = record["drafts"];
    const std::string key = id.toStdString();
    const Json *found = member(drafts, key.c_str());
    if (!found || !found->is_object() || textOf(member(*found, "state")) != QLatin1String("unknown")
        || textOf(member(*found, "digest")) != digest)
        refuse(u"Неизвестная попытка не найдена");
    Json &entry = drafts[key];
    entry["state"] = "owner_reviewed_unknown";
    entry["owner_reviewed_at"] = _now();
    co_return Json();
}

QCoro::Task<Json> ConnectionStore::resolve(QString id, QString digest, ProviderCall lookup)
{
    Change change = [this, id, digest, lookup = std::move(lookup)](Json &record) {
        return _resolveChange(record, id, digest, lookup);
    };
    co_return co_await transaction(std::move(change));
}

QCoro::Task<Json> ConnectionStore::_resolveChange(Json &record, QString id, QString digest, ProviderCall lookup)
{
    const std::string key = id.toStdString();
    const Json *found = member(record.at("drafts"), key.c_str());
    if (!found || !found->is_object() || !digestHolds(*found, digest))
        refuse(u"Исходная попытка изменилась");
    if (textOf(member(*found, "state")) != QLatin1String("unknown"))
        co_return *found;
    const Json draftCopy = *found;
    const std::string accountKey = textOr(member(draftCopy, "account")).toStdString();
    const Json *account = member(record.at("accounts"), accountKey.c_str());
    // Another revision may check: a new sign-in of the same identity is the same mailbox.
    if (!account || !textOf(member(draftCopy, "identity"))
        || textOf(member(*account, "identity")) != textOf(member(draftCopy, "identity"))
        || !tokenUsable(*account, _now()))
        refuse(u"Для проверки нужен вход того же аккаунта");
    const Json accountCopy = *account;

    const Json answer = co_await lookup(accountCopy, draftCopy);
    ensureCurrent();
    Json &entry = record["drafts"][key];
    if (confirms(answer, true)) {
        entry["state"] = "accepted";
        entry["receipt"] = answer;
    }
    // A copy: this compiler moves from a reference named in co_return.
    co_return Json(entry);
}

QCoro::Task<Json> ConnectionStore::dispatch(QString id, QString digest, ProviderCall send)
{
    Change change = [this, id, digest, send = std::move(send)](Json &record) {
        return _dispatchChange(record, id, digest, send);
    };
    co_return co_await transaction(std::move(change));
}

QCoro::Task<Json> ConnectionStore::_dispatchChange(Json &record, QString id, QString digest, ProviderCall send)
{
    const std::string key = id.toStdString();
    const Json *found = member(record.at("drafts"), key.c_str());
    if (!found || !found->is_object() || !digestHolds(*found, digest))
        refuse(u"Черновик изменился");
    if (textOf(member(*found, "state")) != QLatin1String("draft"))
        co_return *found;

    const std::optional<QString> accountId = textOf(member(*found, "account"));
    for (auto other = record.at("drafts").begin(); other != record.at("drafts").end(); ++other) {
        if (other.key() != key && other->is_object() && textOf(member(*other, "account")) == accountId
            && textOf(member(*other, "state")) == QLatin1String("unknown"))
            refuse(u"У этого аккаунта есть неподтверждённое действие. Новая отправка пока запрещена");
    }
    const qint64 now = _now();
    const Json *account = accountId ? member(record.at("accounts"), accountId->toStdString().c_str()) : nullptr;
    const std::optional<qint64> revision = integerOf(member(*found, "revision"));
    if (!account || !textOf(member(*found, "identity"))
        || textOf(member(*account, "identity")) != textOf(member(*found, "identity")) || !revision
        || integerOf(member(*account, "revision")) != revision
        || !holds(member(*account, "capabilities"), textOr(member(*found, "operation")))
        || !tokenUsable(*account, now)
        || !(integerOf(member(*found, "expires")).value_or(now) > now))
        refuse(u"Права или срок черновика изменились");
    const Json accountCopy = *account;

    // On record, and read back, before the provider is asked: whatever
    // happens from here on, this draft is never sent again.
    record["drafts"][key]["state"] = "unknown";
    ensureCurrent();
    co_await _write(record);
    ensureCurrent();
    const Json stored = co_await _load();
    const Json *mark = member(stored.at("drafts"), key.c_str());
    if (!mark || !mark->is_object() || textOf(member(*mark, "state")) != QLatin1String("unknown")
        || textOf(member(*mark, "digest")) != digest)
        refuse(u"Не подтверждено сохранение попытки");
    ensureCurrent();

    const Json draftCopy = record["drafts"][key];
    Json answer;
    bool answered = false;
    try {
        answer = co_await send(accountCopy, draftCopy);
        ensureCurrent();
        answered = true;
    } catch (...) {
        // The outcome is unknown: the record says so, and nothing is retried.
    }
    Json &entry = record["drafts"][key];
    if (answered && confirms(answer, false)) {
        entry["state"] = "accepted";
        entry["receipt"] = answer;
    }
    // A copy: this compiler moves from a reference named in co_return.
    co_return Json(entry);
}

} // namespace quillon
