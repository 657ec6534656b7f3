/*
 * Keeps one JSON record per owner scope in the device store, holding the browser connections with
 * their flags and the proposals with their payload and state. Public mutators wrap a private
 * counterpart in a lambda and hand it to change(), which waits for its turn on the record, reads
 * it strictly, lets the lambda edit that copy, checks the size and writes it back. Plain reads
 * take no turn and see the last written record. The session is checked around store access, so a
 * closed session or changed owner ends the call with an exception.
 */
#include "service_connections/browser_services.h"

#include "canonical_json.h"
#include "crypto.h"
#include "device_vault.h"
#include "service_connections/api.h"
#include "service_connections/calendar_details.h"
#include "service_connections/record_turns.h"
#include "service_connections/store.h"
#include "strict_json.h"

#include <set>

namespace quillon {

namespace {

const QString kDamaged = QStringLiteral("Защищённые подключения требуют проверки. Данные не сбрасывались");
const QString kFull = QStringLiteral("Место для черновиков заполнено. Уберите завершённые");
const QString kNotFound = QStringLiteral("Черновик не найден");
const QString kUnsettled = QStringLiteral("Сначала проверьте неопределённый результат");
const QString kEventFields = QStringLiteral("Проверьте название и время события");
const QString kMinuteRule = QStringLiteral("Для события укажите время с точностью до минуты и интервал до 31 дня");
const QString kAttachments = QStringLiteral("Выберите до пяти проверенных вложений");
const QString kManaged = QStringLiteral("Проверьте предложение действия");

// Used both to accept a new proposal and to check stored ones, so removing a name makes a record
// that still holds such a proposal read as damaged.
const std::set<std::string> kOperations = {"mail.send", "calendar.create", "mail.manage", "files.manage",
                                           "calendar.manage"};
// Any other state means the outcome may still be open, and discard refuses it.
const std::set<std::string> kDiscardable = {"local", "completed", "expired", "reviewed"};

[[noreturn]] void refuse(const QString &text, const QString &detail = QStringLiteral("browser services record"))
{
    throw FormatError(detail, text);
}

const TextPattern &connectionPattern()
{
    static const TextPattern pattern(QStringLiteral("[a-f0-9]{32}"));
    return pattern;
}

// Needs a string value, since get throws for other types; stored and submitted fields are tested
// with isText or is_string first.
QString text(const Json &value) { return QString::fromStdString(value.get<std::string>()); }

bool isText(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string();
}

Json emptyRecord()
{
    Json record = Json::object();
    record["schema"] = 1;
    record["accounts"] = Json::object();
    record["drafts"] = Json::object();
    return record;
}

// Compared against a literal set, this gives an exact match: a missing key fails as surely as an
// extra one.
std::set<std::string> keysOf(const Json &object)
{
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.insert(it.key());
    return keys;
}

} // namespace

// The function-local static is shared by all instances in the process, so two objects made for the
// same scope queue on the same key instead of overwriting each other's changes.
RecordTurns &BrowserServiceData::_turns()
{
    static RecordTurns turns;
    return turns;
}

// The key depends on the scope alone, not on the folder. It reads _session because the parameter
// has already been moved from, which relies on _session being declared before _key. Changing the
// prefix or the hashed text would leave existing records unfound, and they would read as empty.
BrowserServiceData::BrowserServiceData(OSDeviceStore &store, std::shared_ptr<BrowserServiceSession> session)
    : _store(store),
      _session(std::move(session)),
      _key(QStringLiteral("pellicor-device-v1-")
           + resourceHash((QStringLiteral("browser-services33|") + _session->scope()).toUtf8()) + QStringLiteral(".state"))
{
}

// The scope is part of the hash, and read() recomputes it for each account, so an entry filed
// under another key or taken from another scope is refused.
QString BrowserServiceData::accountId(const QString &connectionId) const
{
    return resourceHash((_session->scope() + u'|' + connectionId).toUtf8());
}

// Derived from its inputs alone: a proposal discarded and drafted again with the same ids gets the
// same request id.
QString BrowserServiceData::broker(const QString &connectionId, const QString &proposalId) const
{
    return QStringLiteral("ui32-") + resourceHash((_session->scope() + u'|' + connectionId + u'|' + proposalId).toUtf8());
}

// ---- strict read ----------------------------------------------------------------

QCoro::Task<Json> BrowserServiceData::read()
{
    // The local pointer holds the session alive across the suspension. This object must itself
    // outlive the call, because accountId is used after the store has answered.
    const auto session = _session;
    const QString key = _key;
    session->ensureCurrent();
    const std::optional<QString> stored = co_await _store.read(key);
    // The owner may have changed while the store was reading; without this second check the former
    // owner's record would be handed out.
    session->ensureCurrent();
    if (!stored)
        co_return emptyRecord();
    // The limit counts UTF-8 bytes, not characters: 49,152 Cyrillic letters at two bytes each
    // already fill 98,304.
    const QByteArray bytes = stored->toUtf8();
    if (bytes.size() > kMaxRecordBytes)
        refuse(kDamaged, QStringLiteral("record too large"));
    Json record;
    try {
        record = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                                 std::size_t(kMaxRecordBytes));
    } catch (const FormatError &) {
        refuse(kDamaged, QStringLiteral("record not JSON"));
    }
    const auto damaged = [](const char *what) { refuse(kDamaged, QString::fromLatin1(what)); };
    // A size of three together with three required names leaves no room for an unknown top-level
    // key. The integer test comes before the value test, so a schema of 1.0 is refused too.
    if (!record.is_object() || record.size() != 3 || !record.contains("schema") || !record["schema"].is_number_integer()
        || record["schema"].get<qint64>() != 1 || !record.contains("accounts") || !record["accounts"].is_object()
        || !record.contains("drafts") || !record["drafts"].is_object())
        damaged("record form");
    // One bad entry fails the whole record rather than being skipped, as a skipped entry would
    // vanish with the next write. The checks run left to right, so text() is reached only after
    // isText.
    for (auto it = record["accounts"].begin(); it != record["accounts"].end(); ++it) {
        const Json &entry = it.value();
        if (!entry.is_object() || !isText(entry, "id") || !connectionPattern().matches(text(entry["id"]))
            || accountId(text(entry["id"])).toStdString() != it.key() || !entry.contains("assistant")
            || !entry["assistant"].is_boolean() || !entry.contains("bound") || !entry["bound"].is_boolean()
            || !entry.contains("revision") || !entry["revision"].is_number_integer())
            damaged("account entry");
    }
    for (auto it = record["drafts"].begin(); it != record["drafts"].end(); ++it) {
        const Json &entry = it.value();
        if (!entry.is_object() || !isText(entry, "id") || entry["id"].get<std::string>() != it.key()
            || !isText(entry, "connection") || !isText(entry, "state") || !isText(entry, "broker")
            || !isText(entry, "task") || !entry.contains("payload") || !entry["payload"].is_object()
            || !entry.contains("dispatched") || !entry["dispatched"].is_boolean())
            damaged("proposal entry");
        // An absent or null operation is accepted, and _draftChange treats it as mail.send.
        const auto operation = entry.find("operation");
        if (operation != entry.end() && !operation->is_null()
            && (!operation->is_string() || !kOperations.count(operation->get<std::string>())))
            damaged("proposal operation");
    }
    co_return record;
}

// ---- chained change -------------------------------------------------------------

QCoro::Task<Json> BrowserServiceData::change(Transform transform)
{
    const auto session = _session;
    const QString key = _key;
    // The turn is taken before reading and kept to the end of the coroutine. If two changes read
    // the same starting record, the later write would drop the earlier one's edits. A transform
    // must therefore not call change() on this record, as it would queue behind its own caller.
    RecordTurns::Turn turn(_turns(), key);
    co_await turn.earlier();

    // The transform edits a copy owned by this frame, so the reference stays valid while it
    // suspends, and an exception from it leaves the stored record as it was.
    Json record = co_await read();
    Json result = co_await transform(record);
    // A transform can wait for the host, long enough for the owner to change, so the session is
    // checked again before anything is written.
    session->ensureCurrent();
    // Measured before the write with the same limit read() applies, so an oversized record is
    // refused as full and never stored in a form that would later read as damaged.
    const std::string encoded = plainJsonText(record);
    if (encoded.size() > std::size_t(kMaxRecordBytes))
        refuse(kFull, QStringLiteral("record of %1 bytes").arg(encoded.size()));
    co_await _store.write(key, QString::fromStdString(encoded));
    // By now the write has been made, so an exception here does not mean that nothing was stored.
    session->ensureCurrent();
    co_return result;
}

// ---- proposals ------------------------------------------------------------------

QCoro::Task<Json> BrowserServiceData::getDraft(QString proposalId)
{
    // Returns a copy of the entry; editing it changes nothing stored, which takes update().
    const Json record = co_await read();
    const auto found = record["drafts"].find(proposalId.toStdString());
    if (found == record["drafts"].end() || !found->is_object())
        refuse(kNotFound);
    Json entry = *found;
    co_return entry;
}

QCoro::Task<Json> BrowserServiceData::draft(QString connectionId, QString proposalId, Json payload, bool fromAssistant,
                                            QString operation, std::optional<QString> taskBinding)
{
    // Captures are by value because the change may run long after the caller's arguments are gone.
    // The lambda is no coroutine itself: it passes copies on to _draftChange, whose own frame
    // keeps them.
    Transform transform = [this, connectionId, proposalId, payload, fromAssistant, operation,
                           taskBinding](Json &record) {
        return _draftChange(record, connectionId, proposalId, payload, fromAssistant, operation, taskBinding);
    };
    co_return co_await change(std::move(transform));
}

// Checks the payload for its operation and returns the form that is stored and later compared. Any
// name not matched above falls through to the mail rules, so the caller must first check the name
// against kOperations.
QCoro::Task<Json> BrowserServiceData::_payloadFor(QString operation, Json payload)
{
    const std::string name = operation.toStdString();
    if (name == "mail.manage" || name == "files.manage" || name == "calendar.manage") {
        // The prefix keeps its dot: for "mail.manage" the dot is at index 4, giving "mail.", so an
        // inner operation starting with "files." is refused.
        const std::string prefix = name.substr(0, name.find('.') + 1);
        if (!payload.is_object() || payload.size() != 2 || !isText(payload, "operation")
            || !payload["operation"].get<std::string>().starts_with(prefix) || !payload.contains("payload")
            || !payload["payload"].is_object() || plainJsonText(payload).size() > std::size_t(kMaxManagedBytes))
            refuse(kManaged);
        Json sorted = canonicalJson(payload);
        co_return sorted;
    }
    if (name == "calendar.create") {
        if (payload.is_object() && payload.contains("recurrence")) {
            // Capabilities are all off until a binding succeeds, so the binding must come first.
            // The record's turn is held meanwhile, and later changes to it wait for the host as
            // well.
            const auto session = _session;
            co_await session->binding();
            if (!session->capabilities().calendarDetails)
                refuse(QStringLiteral("Обновите службу для подробного календаря"));
            Json checked = calendarDetails(payload);
            co_return checked;
        }
        if (!payload.is_object() || keysOf(payload) != std::set<std::string>{"title", "start", "end"}
            || !isText(payload, "title") || !isText(payload, "start") || !isText(payload, "end"))
            refuse(kEventFields);
        Json event = ConnectedServicesApi::calendarPayload(text(payload["title"]), text(payload["start"]),
                                                           text(payload["end"]));
        // Refuses control characters such as tab (9) and line feed (10).
        for (const QChar c : text(event["title"])) {
            if (c.unicode() < 32)
                refuse(QStringLiteral("Введите название события одной строкой"));
        }
        const std::optional<qint64> start = parseZonedDateTime(text(event["start"]));
        const std::optional<qint64> end = parseZonedDateTime(text(event["end"]));
        // Times are compared in microseconds. A start at 10:30:15 leaves a remainder of 15,000,000
        // and is refused. The longest interval is 2,678,400 seconds, or 31 days of 86,400; exactly
        // 31 days passes.
        constexpr qint64 minute = 60'000'000;
        if (!start || !end || *start % minute != 0 || *end % minute != 0
            || *end - *start > kMaxEventSeconds * 1'000'000)
            refuse(kMinuteRule);
        co_return event;
    }
    // mail.send
    const std::set<std::string> keys = payload.is_object() ? keysOf(payload) : std::set<std::string>{};
    // A payload that is not an object yields an empty key set, which matches neither form.
    if ((keys != std::set<std::string>{"to", "subject", "text"}
         && keys != std::set<std::string>{"to", "subject", "text", "attachments"})
        || !isText(payload, "to") || !isText(payload, "subject") || !isText(payload, "text"))
        refuse(QStringLiteral("Проверьте поля письма"));
    // Counts UTF-8 bytes, so 16,384 two-byte letters are the most that fit.
    if (payload["text"].get<std::string>().size() > std::size_t(kMaxMailTextBytes))
        refuse(QStringLiteral("Текст письма превышает 32 КиБ. Данные не обрезались"));
    const auto attachments = payload.find("attachments");
    // Null counts as no attachments and is dropped from the stored form. An empty array is kept,
    // so it compares as different from a payload without the field.
    const bool attached = attachments != payload.end() && !attachments->is_null();
    if (attached) {
        if (!attachments->is_array() || attachments->size() > 5)
            refuse(kAttachments);
        std::set<std::string> seen;
        for (const Json &id : *attachments) {
            // The type test guards text(), and insert reports false for an id already seen, which
            // refuses duplicates.
            if (!id.is_string() || !connectionPattern().matches(text(id)) || !seen.insert(id.get<std::string>()).second)
                refuse(kAttachments);
        }
    }
    Json mail = ConnectedServicesApi::mailPayload(text(payload["to"]), text(payload["subject"]), text(payload["text"]));
    if (attached)
        mail["attachments"] = *attachments;
    co_return mail;
}

// Makes a proposal once per id. Repeating the identical call returns the stored entry in whatever
// state it has reached, so a retry creates no second proposal.
QCoro::Task<Json> BrowserServiceData::_draftChange(Json &record, QString connectionId, QString proposalId, Json payload,
                                                   bool fromAssistant, QString operation,
                                                   std::optional<QString> taskBinding)
{
    static const TextPattern task(QStringLiteral("[a-f0-9]{64}"));
    if (taskBinding && !task.matches(*taskBinding))
        refuse(QStringLiteral("Неверный контекст предложения"));
    if (!kOperations.count(operation.toStdString()))
        refuse(QStringLiteral("Это предложение не поддерживается"));
    // Normalised before the lookup, so that a repeat is compared in the same form in which the
    // first was stored.
    Json stored = co_await _payloadFor(operation, std::move(payload));
    Json &drafts = record["drafts"];
    const std::string id = proposalId.toStdString();
    const auto found = drafts.find(id);
    if (found != drafts.end()) {
        const Json &entry = *found;
        const auto storedOperation = entry.find("operation");
        const std::string existingOperation = storedOperation == entry.end() || storedOperation->is_null()
            ? std::string("mail.send")
            : storedOperation->get<std::string>();
        const bool assistant = entry.contains("assistant") && entry["assistant"] == true;
        // The same id with, say, a changed subject is refused rather than overwritten. The task
        // binding is not compared: a repeat with another binding gets the entry with its first
        // task.
        if (entry["connection"] == connectionId.toStdString() && existingOperation == operation.toStdString()
            && assistant == fromAssistant && plainJsonText(entry["payload"]) == plainJsonText(stored)) {
            Json copy = entry;
            co_return copy;
        }
        refuse(QStringLiteral("Этот ID относится к другому письму"));
    }
    const QString brokerId = broker(connectionId, proposalId);
    Json entry = Json::object();
    // Must equal the key in drafts, or the next read() reports the whole record as damaged; the
    // string and boolean fields set below are required there as well.
    entry["id"] = id;
    entry["connection"] = connectionId.toStdString();
    entry["operation"] = operation.toStdString();
    entry["payload"] = std::move(stored);
    entry["state"] = "local";
    entry["broker"] = brokerId.toStdString();
    // Without a given binding the task is a hash over the request id, hence stable for the same
    // proposal.
    entry["task"] = (taskBinding ? *taskBinding : resourceHash((QStringLiteral("owner|") + brokerId).toUtf8())).toStdString();
    entry["dispatched"] = false;
    entry["assistant"] = fromAssistant;
    entry["stage"] = "external_draft";
    drafts[id] = entry;
    co_return entry;
}

QCoro::Task<> BrowserServiceData::update(QString proposalId, Json fields)
{
    Transform transform = [this, proposalId, fields](Json &record) { return _updateChange(record, proposalId, fields); };
    co_await change(std::move(transform));
}

// Overwrites top-level fields only: a nested object is replaced whole, a null is stored as null,
// and fields not named stay. Callers must keep the id and the types read() demands, or the record
// will no longer load.
QCoro::Task<Json> BrowserServiceData::_updateChange(Json &record, QString proposalId, Json fields)
{
    const auto found = record["drafts"].find(proposalId.toStdString());
    if (found == record["drafts"].end() || !found->is_object())
        refuse(kNotFound);
    for (auto it = fields.begin(); it != fields.end(); ++it)
        (*found)[it.key()] = it.value();
    co_return Json();
}

QCoro::Task<> BrowserServiceData::discard(QString proposalId)
{
    Transform transform = [this, proposalId](Json &record) { return _discardChange(record, proposalId); };
    co_await change(std::move(transform));
}

QCoro::Task<Json> BrowserServiceData::_discardChange(Json &record, QString proposalId)
{
    Json &drafts = record["drafts"];
    const auto found = drafts.find(proposalId.toStdString());
    // A missing proposal counts as already discarded, so repeating the call succeeds.
    if (found == drafts.end())
        co_return Json();
    const Json &state = (*found)["state"];
    if (!state.is_string() || !kDiscardable.count(state.get<std::string>()))
        refuse(kUnsettled);
    drafts.erase(found);
    co_return Json();
}

// ---- accounts -------------------------------------------------------------------

QCoro::Task<Json> BrowserServiceData::retain(QString connectionId, std::optional<bool> assistant,
                                             std::optional<bool> bound, std::optional<QString> email)
{
    Transform transform = [this, connectionId, assistant, bound, email](Json &record) {
        return _retainChange(record, connectionId, assistant, bound, email);
    };
    co_return co_await change(std::move(transform));
}

// Builds the entry afresh, so a stored field survives only if it is copied here; a new account
// field must be added below or it is lost on the next call.
QCoro::Task<Json> BrowserServiceData::_retainChange(Json &record, QString connectionId, std::optional<bool> assistant,
                                                    std::optional<bool> bound, std::optional<QString> email)
{
    // Any other id would make the whole record read as damaged.
    if (!connectionPattern().matches(connectionId))
        refuse(QStringLiteral("Неверный ID подключения"));
    Json &accounts = record["accounts"];
    const std::string key = accountId(connectionId).toStdString();
    const Json stored = accounts.contains(key) ? accounts[key] : Json::object();
    // A given value wins, then the stored one, then false. For a new connection, assistant=true
    // alone gives bound false and revision 1; a later bound=true keeps assistant true and gives
    // revision 2.
    const auto flag = [&stored](const std::optional<bool> &given, const char *name) {
        if (given)
            return *given;
        return stored.contains(name) && stored[name].is_boolean() && stored[name].get<bool>();
    };
    Json entry = Json::object();
    entry["id"] = connectionId.toStdString();
    entry["bound"] = flag(bound, "bound");
    entry["assistant"] = flag(assistant, "assistant");
    // Rises on every call, even when no flag changes.
    entry["revision"] = (stored.contains("revision") ? stored["revision"].get<qint64>() : 0) + 1;
    if (email)
        entry["email"] = email->toStdString();
    else if (stored.contains("email"))
        entry["email"] = stored["email"];
    accounts[key] = entry;
    co_return entry;
}

} // namespace quillon
