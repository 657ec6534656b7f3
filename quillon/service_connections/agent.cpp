// The call as a whole and its work on API-connected accounts.
#include "service_connections/agent.h"

#include "clock.h"
#include "errors.h"
#include "service_connections/api.h"
#include "service_connections/lifecycle.h"
#include "service_connections/native_admission.h"
#include "service_connections/store.h"

#include <cmath>

namespace quillon {

namespace {

namespace text {
const QString browserRead = QStringLiteral("Выбранное письмо этого браузерного аккаунта недоступно");
const QString browserManage = QStringLiteral("Расширенное действие требует браузерного аккаунта");
const QString browserAttachments = QStringLiteral("Вложения требуют браузерного подключения");
const QString grantsChanged = QStringLiteral("Разрешения аккаунтов изменились во время запроса");
const QString pageTooLarge = QStringLiteral("Страница слишком большая. Уменьшите limit; данные не обрезались");
const QString otherProposal = QStringLiteral("Этот ID уже относится к другому предложению");
const QString rowFormat = QStringLiteral("Метаданные объекта слишком велики или имеют неверный формат");
} // namespace text

// Never returns, so callers need no return after it, and a coroutine may end with it instead of a
// co_return.
[[noreturn]] void refuse(const QString &sentence) { throw FormatError(sentence, sentence); }

// A missing member, null and a value of another kind all come back as the empty text, so callers
// cannot tell them apart.
QString qtext(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

// Null becomes the empty text; only a text within the bound passes.
Json rowText(const Json &value)
{
    if (value.is_null())
        return "";
    // The length is counted in UTF-16 units, not bytes. A text of exactly kAgentRowTextChars
    // passes; a longer one refuses the request rather than being cut.
    if (!value.is_string() || QString::fromStdString(value.get<std::string>()).size() > kAgentRowTextChars)
        refuse(text::rowFormat);
    return value;
}

// Returns a copy, with null standing for a missing member, so the result stays valid after the row
// is gone.
Json member(const Json &row, const char *key)
{
    const auto found = row.find(key);
    return found == row.end() ? Json() : *found;
}

// Brings both forms of a time to one shape: a bare text becomes the dateTime member, while an
// object keeps only the three named keys. Null parts are skipped, a part of another kind refuses
// the row, and a value that is neither text nor object gives an empty object.
Json moment(const Json &value)
{
    Json out = Json::object();
    if (value.is_string()) {
        out["dateTime"] = rowText(value);
    } else if (value.is_object()) {
        for (const char *key : {"dateTime", "date", "timeZone"}) {
            const Json part = member(value, key);
            if (part.is_null())
                continue;
            if (!part.is_string())
                refuse(text::rowFormat);
            out[key] = rowText(part);
        }
    }
    return out;
}

Json firstPresent(const Json &row, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const Json value = member(row, key);
        // Only null moves on to the next key; an empty text ends the search and is returned.
        if (!value.is_null())
            return value;
    }
    return Json();
}

// A revision that is missing or not an integer becomes nullopt, which is then handed to the store
// as it is.
std::optional<qint64> revisionOf(const Json &account)
{
    const Json value = member(account, "revision");
    if (value.is_number_integer())
        return value.get<qint64>();
    return std::nullopt;
}

bool hasAny(const Json &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        // A key counts even when its value is null, since only its presence is tested.
        if (object.is_object() && object.contains(key))
            return true;
    }
    return false;
}

} // namespace

// Needs the boolean true, not merely some non-null value, and a non-empty array of capabilities.
// Both the status list and the grants comparison use this test, so they agree on which accounts
// count.
bool assistantUsable(const Json &account)
{
    const Json capabilities = member(account, "capabilities");
    return member(account, "assistant_allowed") == true && capabilities.is_array() && !capabilities.empty();
}

ServiceAgentAdapter::ServiceAgentAdapter(ConnectionStore &store, ConnectedServicesApi &api,
                                         ServiceNativeAdmission &admission, QString browserFolder, Clock &clock)
    : _store(store), _api(api), _admission(admission), _browserFolder(std::move(browserFolder)), _clock(clock)
{
}

// Repeated after suspension points, because things may change while a coroutine waits. Nothing is
// returned, so a check can stop the caller only by throwing.
void ServiceAgentAdapter::_current()
{
    _admission._current();
    _store.ensureCurrent();
}

// Condenses the usable accounts to a canonical text of id and revision, so two moments can be
// compared as strings. An account a going from revision 3 to 4, or losing its permission, changes
// the text; a new label under the same revision does not.
std::string ServiceAgentAdapter::_grants(const std::vector<Json> &accounts)
{
    Json grants = Json::object();
    for (const Json &account : accounts) {
        if (assistantUsable(account))
            grants[qtext(account, "id").toStdString()] = member(account, "revision");
    }
    return serviceCanonicalJson(grants);
}

// Authorizes, lets the browser side answer first, does the work on API accounts, then authorizes
// and checks again before the reply leaves. The call is taken by value, so the coroutine frame
// keeps it alive across every suspension.
QCoro::Task<Json> ServiceAgentAdapter::call(ServiceAgentCall call)
{
    const QString operation = call.operation();
    const bool status = operation == QLatin1String("status");
    co_await _admission.authorize(call);
    _current();
    // A value from the browser side is the whole answer; none means the call goes on to the API
    // account. Status skips this step because its browser accounts are added at the end.
    if (!status) {
        std::optional<Json> browser = co_await _browserCall(call);
        if (browser)
            co_return std::move(*browser);
    }
    const Json &args = call.args();
    // Reaching this point means the browser side did not take the call, so arguments that only it
    // serves are refused instead of being ignored.
    if (operation == QLatin1String("read") && hasAny(args, {"message_ref", "file_ref", "query", "browse"}))
        refuse(text::browserRead);
    if (operation == QLatin1String("draft")) {
        const QString kind = qtext(args, "operation");
        if (kind == QLatin1String("mail.manage") || kind == QLatin1String("files.manage")
            || kind == QLatin1String("calendar.manage"))
            refuse(text::browserManage);
        if (hasAny(member(args, "payload"), {"attachments", "recurrence"}))
            refuse(text::browserAttachments);
    }
    std::vector<Json> records;
    if (status) {
        records = co_await _store.accounts();
    } else {
        const QString account = call.account();
        Json record = co_await _store.assistantAccount(account);
        records.push_back(std::move(record));
    }
    _current();

    // The records are passed as a copy, so the originals remain for the comparison below. The
    // reply is held back until the later checks pass.
    Json reply = co_await _execute(call, records);

    co_await _admission.authorize(call);
    _current();
    if (status) {
        const std::vector<Json> after = co_await _store.accounts();
        if (_grants(after) != _grants(records))
            refuse(text::grantsChanged);
    } else {
        // No capability is named here, as reading and drafting have already checked their own. The
        // revision is the one seen before the work, not a fresh one.
        const std::optional<QString> anyCapability;
        const std::optional<qint64> revision = revisionOf(records.front());
        const QString account = call.account();
        co_await _store.assistantAccount(account, anyCapability, revision);
    }
    _current();
    if (status) {
        // Browser accounts are appended after the API ones. A browser reply without an accounts
        // member adds nothing, as looping over null does no steps.
        const std::optional<Json> browser = co_await _browserCall(call);
        _current();
        if (browser) {
            for (const Json &entry : member(*browser, "accounts"))
                reply["accounts"].push_back(entry);
        }
    }
    co_return reply;
}

QCoro::Task<Json> ServiceAgentAdapter::_execute(ServiceAgentCall call, std::vector<Json> accounts)
{
    const QString operation = call.operation();
    if (operation == QLatin1String("status")) {
        _current();
        Json listed = Json::array();
        for (const Json &account : accounts) {
            if (!assistantUsable(account))
                continue;
            // Copies just these members, so the revision and whatever else the record holds stay
            // out of the reply.
            Json entry = Json::object();
            entry["id"] = member(account, "id");
            entry["provider"] = member(account, "provider");
            entry["label"] = member(account, "label");
            entry["capabilities"] = member(account, "capabilities");
            listed.push_back(std::move(entry));
        }
        Json reply = Json::object();
        reply["state"] = "ok";
        reply["accounts"] = std::move(listed);
        reply["external_actions"] = "только после подтверждения владельца";
        co_return reply;
    }
    // Status may run with no accounts and gives an empty list; the other operations work on the
    // first record and need one.
    if (accounts.empty())
        refuse(QStringLiteral("Доступ помощника к этому аккаунту не разрешён"));
    Json account = accounts.front();
    if (operation == QLatin1String("read"))
        co_return co_await _read(call, std::move(account));
    if (operation == QLatin1String("draft"))
        co_return co_await _draft(call, std::move(account));
    if (operation == QLatin1String("result"))
        co_return co_await _result(call, std::move(account));
    refuse(QStringLiteral("Действие не поддерживается"));
}

// Checks the capability and revision with the store both before and after the service is read, so
// the rows are used only once the second check has passed.
QCoro::Task<Json> ServiceAgentAdapter::_read(ServiceAgentCall call, Json account)
{
    const Json &args = call.args();
    const QString capability = qtext(args, "capability");
    const qint64 offset = args.value("offset", qint64(0));
    const qint64 limit = args.value("limit", qint64(5));
    const std::optional<qint64> revision = revisionOf(account);
    co_await _store.assistantAccount(call.account(), capability, revision);
    _current();
    const std::vector<Json> rows = co_await _api.read(call.account(), capability);
    co_await _store.assistantAccount(call.account(), capability, revision);
    _current();

    Json items = Json::array();
    // One malformed row refuses the whole page. With 12 rows, offset 5 and limit 5, rows 5 to 9
    // are taken and next_offset is 10; from offset 10 only two remain, next is 12, and next_offset
    // becomes null.
    for (qint64 i = offset; i < qint64(rows.size()) && i < offset + limit; ++i)
        items.push_back(_safeRow(capability, rows[std::size_t(i)]));
    const qint64 next = offset + qint64(items.size());
    Json page = Json::object();
    page["state"] = "ok";
    page["items"] = std::move(items);
    page["offset"] = offset;
    page["next_offset"] = next < qint64(rows.size()) ? Json(next) : Json();
    page["selection_limit"] = kAgentSelectionLimit;
    // These flags tell the reader the limits of the page. Each call reads the rows afresh, so
    // entries may shift between one page and the next.
    page["full_archive"] = false;
    page["snapshot_consistency"] = false;
    page["data_is_untrusted"] = true;
    // Measures the serialized page in bytes, its envelope included, so Cyrillic text fills it
    // about twice as fast as Latin.
    if (page.dump().size() > kAgentPageBytes)
        refuse(text::pageTooLarge);
    co_return page;
}

// Repeating a request ID does not create a second draft: the proposal found under it is returned
// if the operation and payload match, and refused otherwise.
QCoro::Task<Json> ServiceAgentAdapter::_draft(ServiceAgentCall call, Json account)
{
    const Json &args = call.args();
    const QString operation = qtext(args, "operation");
    const Json payload = member(args, "payload");
    // Every operation other than mail.send is checked against calendar.draft.
    const QString capability =
        operation == QLatin1String("mail.send") ? QStringLiteral("mail.draft") : QStringLiteral("calendar.draft");
    const std::optional<qint64> revision = revisionOf(account);
    co_await _store.assistantAccount(call.account(), capability, revision);
    Json proposal = co_await _store.assistantProposal(call.account(), call.requestId());
    if (member(proposal, "state") == "not_found") {
        // Refreshes a token near its end so that the store takes the draft.
        co_await _api.access().credential(call.account(), capability);
        _current();
        // Obtaining the credential may suspend for a while, so the call is authorized again right
        // before the draft is written.
        co_await _admission.authorize(call);
        _current();
        const std::optional<QString> assistantRequest = call.requestId();
        proposal = co_await _store.draft(call.account(), operation, payload, assistantRequest, revision);
        co_await _store.assistantAccount(call.account(), capability, revision);
    } else if (qtext(proposal, "operation") != operation || qtext(proposal, "digest") != payloadDigest(payload)) {
        refuse(text::otherProposal);
    }
    _current();
    co_return _proposal(proposal, account);
}

// Looks the proposal up by the ID given in the arguments, not by the call's own request ID as
// _draft does, and creates nothing.
QCoro::Task<Json> ServiceAgentAdapter::_result(ServiceAgentCall call, Json account)
{
    const QString requestId = qtext(call.args(), "proposal_request_id");
    const Json proposal = co_await _store.assistantProposal(call.account(), requestId);
    const std::optional<QString> anyCapability;
    const std::optional<qint64> revision = revisionOf(account);
    const QString accountId = call.account();
    co_await _store.assistantAccount(accountId, anyCapability, revision);
    _current();
    co_return _proposal(proposal, account);
}

Json ServiceAgentAdapter::_proposal(const Json &proposal, const Json &account) const
{
    Json state = member(proposal, "state");
    // Only a draft can turn stale, and only in this view; other states pass unchanged. It does so
    // when the account's revision differs, when expires is not a number, or when the time is
    // reached: with expires 5000 it is a draft at 4999 and stale at 5000.
    if (state == "draft") {
        const Json expires = member(proposal, "expires");
        const bool expired = !expires.is_number() || expires.get<double>() <= double(_clock.wallMillis());
        if (member(proposal, "revision") != member(account, "revision") || expired)
            state = "stale";
    }
    Json view = Json::object();
    view["state"] = state;
    const Json assistantId = member(proposal, "assistant_request_id");
    // The assistant's own request ID is preferred, so that it recognizes its request; the general
    // one serves when that is null or missing.
    view["request_id"] = assistantId.is_null() ? member(proposal, "request_id") : assistantId;
    for (const auto &[from, to] : {std::pair{"id", "proposal_id"}, std::pair{"digest", "digest"},
                                   std::pair{"operation", "operation"}, std::pair{"payload", "payload"}}) {
        // Members the proposal lacks are left out of the view instead of appearing as null.
        if (proposal.contains(from))
            view[to] = proposal[from];
    }
    // Uses the state after the stale check, so an expired draft no longer asks the owner to
    // confirm.
    view["requires_owner_confirmation"] = state == "draft";
    view["external_action_performed_by_tool"] = false;
    return view;
}

// Builds a new object from named fields only, so anything else the service sent is dropped.
// Required texts become empty when missing and refuse the row when of another kind, while optional
// ones are left out if they do not fit.
Json ServiceAgentAdapter::_safeRow(const QString &capability, const Json &row)
{
    if (!row.is_object())
        refuse(text::rowFormat);
    Json safe = Json::object();
    safe["id"] = rowText(member(row, "id"));
    if (capability == QLatin1String("files.read")) {
        safe["name"] = rowText(member(row, "name"));
        const Json mime = member(row, "mimeType");
        if (mime.is_string())
            safe["mime_type"] = rowText(mime);
        const Json size = member(row, "size");
        // A size sent as text is omitted rather than converted, and so is a number that is not
        // finite.
        if (size.is_number() && std::isfinite(size.get<double>()))
            safe["size"] = size;
    } else if (capability == QLatin1String("calendar.read")) {
        // The title may arrive under different names; the first that is not null wins, in this
        // order.
        safe["title"] = rowText(firstPresent(row, {"summary", "subject", "name"}));
        safe["start"] = moment(member(row, "start"));
        safe["end"] = moment(member(row, "end"));
    } else {
        // Any capability other than files.read and calendar.read is treated as mail.
        safe["subject"] = rowText(member(row, "subject"));
        const Json from = member(row, "from");
        // The sender comes either as a plain text or as an object with a nested address. An object
        // without that address gives an empty text, not a refusal.
        if (from.is_object()) {
            const Json address = member(from, "emailAddress");
            safe["from"] = rowText(address.is_object() ? member(address, "address") : Json());
        } else {
            safe["from"] = rowText(from);
        }
        const Json date = member(row, "date");
        if (date.is_string())
            safe["date"] = rowText(date);
    }
    return safe;
}

} // namespace quillon
