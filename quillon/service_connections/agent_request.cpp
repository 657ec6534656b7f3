/*
 * Turns a raw tool call into a ServiceAgentCall whose arguments were checked, rebuilt and hashed.
 * readServiceToolCall checks the envelope, meaning field count, version, lease and field types,
 * and hands the parts to the constructor. The constructor checks the request id, account,
 * operation and argument keys, then leaves reads to validateRead and drafts to validateDraft. The
 * validated arguments are written as canonical text, which is limited in size and hashed, and are
 * then frozen. Checks that fail here throw FormatError with a Russian sentence.
 */
#include "service_connections/agent_request.h"

#include "canonical_json.h"
#include "crypto.h"
#include "errors.h"
#include "go_json.h"
#include "service_connections/api.h"
#include "service_connections/calendar_details.h"
#include "strict_json.h"

#include <set>

namespace quillon {

namespace {

namespace text {
const QString context = QStringLiteral("Неверный контекст запроса сервиса");
const QString operation = QStringLiteral("Помощник не может выполнять это действие");
const QString unknownArgs = QStringLiteral("Неизвестные аргументы запроса сервиса");
const QString browse = QStringLiteral("Неверный тип просмотра сервиса");
const QString file = QStringLiteral("Выберите файл из свежего списка этого аккаунта");
const QString message = QStringLiteral("Выберите письмо из свежего списка этого аккаунта");
const QString query = QStringLiteral("Укажите поисковый запрос почты до 512 символов");
const QString page = QStringLiteral("Проверьте вид чтения и размер страницы");
const QString proposal = QStringLiteral("Неверное предложение действия");
const QString manage = QStringLiteral("Неверное предложение изменения сервиса");
const QString attachments = QStringLiteral("Некорректные вложения");
const QString content = QStringLiteral("Неверное содержимое черновика");
const QString unsupported = QStringLiteral("Это предложение не поддерживается");
const QString proposalId = QStringLiteral("Неверный ID предложения");
const QString tooLarge = QStringLiteral("Запрос сервиса слишком большой");
} // namespace text

[[noreturn]] void refuse(const QString &sentence) { throw FormatError(sentence, sentence); }

const TextPattern &idPattern()
{
    static const TextPattern pattern(QStringLiteral("[A-Za-z0-9_-]{8,80}"));
    return pattern;
}

const TextPattern &accountPattern()
{
    static const TextPattern pattern(QStringLiteral("[a-f0-9]{64}"));
    return pattern;
}

const TextPattern &referencePattern()
{
    static const TextPattern pattern(QStringLiteral("[a-f0-9]{32}"));
    return pattern;
}

QString textOf(const Json &value) { return QString::fromStdString(value.get<std::string>()); }

bool isText(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string();
}

bool matchesText(const Json &value, const TextPattern &pattern)
{
    return value.is_string() && pattern.matches(textOf(value));
}

bool hasExactly(const Json &object, std::initializer_list<const char *> keys)
{
    // Object keys are unique, so an equal size plus the presence of each listed key rules out
    // extras. A true result also lets callers use operator[] on those keys afterwards.
    if (object.size() != keys.size())
        return false;
    for (const char *key : keys) {
        if (!object.contains(key))
            return false;
    }
    return true;
}

bool oneOf(const Json &value, std::initializer_list<const char *> allowed)
{
    if (!value.is_string())
        return false;
    const std::string &text = value.get_ref<const std::string &>();
    for (const char *option : allowed) {
        if (text == option)
            return true;
    }
    return false;
}

bool readCapability(const Json &value) { return oneOf(value, {"mail.read", "files.read", "calendar.read"}); }

// A JSON integer in range; 5.0 is a real number and no integer.
std::optional<qint64> integerIn(const Json &value, qint64 low, qint64 high)
{
    // The unsigned case goes first because is_number_integer is also true for unsigned values, and
    // a large one would wrap when read as qint64. 18446744073709551615 is refused here instead of
    // turning into -1. The cast of high needs a non-negative upper bound.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(high))
            return std::nullopt;
        return qint64(number) >= low ? std::optional<qint64>(qint64(number)) : std::nullopt;
    }
    if (!value.is_number_integer())
        return std::nullopt;
    const qint64 number = value.get<qint64>();
    if (number < low || number > high)
        return std::nullopt;
    return number;
}

bool queryCharactersAllowed(const QString &query)
{
    for (const QChar c : query) {
        const char16_t unit = c.unicode();
        // Refuses control characters: tab, line breaks, DEL and the range 0x80 to 0x9F. The space,
        // 0x20, passes.
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F))
            return false;
    }
    return true;
}

Json validateRead(const Json &args)
{
    // The constructor has already required capability, which operator[] on a const object needs.
    // browse, file_ref and message_ref each demand an exact key set, so combining one with another
    // or with limit is refused. A call with none of them is a list read.
    const Json &capability = args["capability"];
    if (args.contains("browse")) {
        if (!hasExactly(args, {"capability", "browse"}) || !readCapability(capability))
            refuse(text::browse);
        const Json &browse = args["browse"];
        // Only the action is matched against a list; args must be an object, and its contents are
        // carried over as given.
        if (!browse.is_object() || !hasExactly(browse, {"action", "args"}) || !browse["args"].is_object()
            || !oneOf(browse["action"],
                      {"scan.start", "scan.next", "folders", "folders.expand", "folder.open", "artifact.metadata",
                       "artifact.text", "artifact.text_chunk", "artifact.chunk", "attachments", "object.open",
                       "object.back", "event.details", "calendar.shift", "diagnose"}))
            refuse(text::browse);
        Json inner = Json::object();
        inner["action"] = browse["action"];
        inner["args"] = browse["args"];
        Json validated = Json::object();
        validated["capability"] = capability;
        validated["browse"] = std::move(inner);
        return validated;
    }
    if (args.contains("file_ref")) {
        if (!hasExactly(args, {"capability", "file_ref"}) || capability != Json("files.read")
            || !matchesText(args["file_ref"], referencePattern()))
            refuse(text::file);
        Json validated = Json::object();
        validated["capability"] = "files.read";
        validated["file_ref"] = args["file_ref"];
        return validated;
    }
    if (args.contains("message_ref")) {
        if (!hasExactly(args, {"capability", "message_ref"}) || capability != Json("mail.read")
            || !matchesText(args["message_ref"], referencePattern()))
            refuse(text::message);
        Json validated = Json::object();
        validated["capability"] = "mail.read";
        validated["message_ref"] = args["message_ref"];
        return validated;
    }
    if (!readCapability(capability))
        refuse(text::page);
    const auto number = [&](const char *key, qint64 low, qint64 high, qint64 fallback) {
        const auto found = args.find(key);
        // Absent and null both mean the default. A value that is out of range or no integer is
        // refused, so 5.0, "5" and a limit of 21 fail rather than being adjusted.
        if (found == args.end() || found->is_null())
            return fallback;
        const std::optional<qint64> value = integerIn(*found, low, high);
        if (!value)
            refuse(text::page);
        return *value;
    };
    // Both numbers are stored even if the caller left them out, so a call that spells out limit 5
    // and offset 0 gets the same canonical text and hash as one that omits them. Each range is
    // tested alone; offset 19 with limit 20 is accepted.
    const qint64 limit = number("limit", 1, 20, 5);
    const qint64 offset = number("offset", 0, 19, 0);
    Json validated = Json::object();
    validated["capability"] = capability;
    validated["limit"] = limit;
    validated["offset"] = offset;
    if (args.contains("query")) {
        const Json &query = args["query"];
        if (capability != Json("mail.read") || !query.is_string())
            refuse(text::query);
        const QString value = textOf(query);
        // The length is in UTF-16 units: 512 pass, and a character outside the basic plane counts
        // twice. Trimming serves only to detect a blank query; the stored query keeps its spaces.
        if (value.trimmed().isEmpty() || value.size() > 512 || !queryCharactersAllowed(value))
            refuse(text::query);
        validated["query"] = query;
    }
    return validated;
}

Json validateAttachments(const Json &attachments)
{
    if (!attachments.is_array() || attachments.size() > 5)
        refuse(text::attachments);
    std::set<std::string> seen;
    for (const Json &element : attachments) {
        // insert reports false for a repeated reference, so duplicates are refused along with
        // malformed ones. An empty array passes.
        if (!matchesText(element, referencePattern()) || !seen.insert(element.get<std::string>()).second)
            refuse(text::attachments);
    }
    return attachments;
}

Json validateMail(const Json &payload)
{
    std::optional<Json> attachments;
    if (payload.contains("attachments")) {
        const Json &given = payload["attachments"];
        // A null attachments field is treated as absent and does not appear in the result; an
        // empty array stays.
        if (!given.is_null())
            attachments = validateAttachments(given);
    }
    for (const char *key : {"to", "subject", "text"}) {
        if (!isText(payload, key))
            refuse(text::content);
    }
    Json validated = ConnectedServicesApi::mailPayload(textOf(payload["to"]), textOf(payload["subject"]),
                                                       textOf(payload["text"]));
    if (attachments)
        validated["attachments"] = *attachments;
    return validated;
}

Json validateManage(const std::string &operation, const Json &payload)
{
    // The family keeps its dot: mail.manage gives "mail.", and the inner operation must start with
    // it. files.manage around mail.trash is therefore refused, though mail.trash is in the list.
    const std::string family = operation.substr(0, operation.find('.') + 1);
    if (!hasExactly(payload, {"operation", "payload"}) || !payload["payload"].is_object()
        || !oneOf(payload["operation"],
                  {"mail.move", "mail.trash", "mail.attachment.download", "files.move", "files.trash",
                   "files.download", "files.upload", "calendar.update", "calendar.trash"})
        || payload["operation"].get_ref<const std::string &>().rfind(family, 0) != 0)
        refuse(text::manage);
    return payload;
}

Json validateDraft(const Json &args, const CalendarDetailsCheck &calendarDetails)
{
    const Json &payload = args["payload"];
    if (!payload.is_object())
        refuse(text::proposal);
    const Json &operation = args["operation"];
    Json checked;
    // Branch order matters for calendar.create: a payload with recurrence takes the details check,
    // and only one with exactly title, start and end takes the plain path. What matches no branch,
    // such as a mail with an extra field, is refused, so checked is set whenever the code below
    // runs.
    if (oneOf(operation, {"mail.manage", "files.manage", "calendar.manage"})) {
        checked = validateManage(operation.get<std::string>(), payload);
    } else if (operation == Json("calendar.create") && payload.contains("recurrence")) {
        // The quillon:: qualifier is needed because the parameter of the same name hides the
        // function, which is used when no check was passed in.
        checked = calendarDetails ? calendarDetails(payload) : quillon::calendarDetails(payload);
    } else if (operation == Json("calendar.create") && hasExactly(payload, {"title", "start", "end"})) {
        for (const char *key : {"title", "start", "end"}) {
            if (!isText(payload, key))
                refuse(text::content);
        }
        checked = ConnectedServicesApi::calendarPayload(textOf(payload["title"]), textOf(payload["start"]),
                                                        textOf(payload["end"]));
    } else if (operation == Json("mail.send")
               && (hasExactly(payload, {"to", "subject", "text"})
                   || hasExactly(payload, {"to", "subject", "text", "attachments"}))) {
        checked = validateMail(payload);
    } else {
        refuse(text::unsupported);
    }
    Json validated = Json::object();
    validated["operation"] = operation;
    validated["payload"] = std::move(checked);
    return validated;
}

} // namespace

std::string serviceCanonicalJson(const Json &value) { return goJson(canonicalJson(value)); }

// Makes its own copy, so later changes to the given value do not reach the frozen one, and holders
// share it read-only.
FrozenJson serviceFreezeJson(const Json &value) { return std::make_shared<const Json>(value); }

ServiceAgentCall::ServiceAgentCall(const QString &account, const Json &args, const QString &operation,
                                   const QString &requestId, const CalendarDetailsCheck &calendarDetails)
    : _operation(operation), _account(account), _requestId(requestId)
{
    if (!idPattern().matches(requestId))
        refuse(text::context);
    // The condition is a choice: status must come with an empty account, each other operation with
    // one matching the pattern. An unknown operation with a malformed account fails here, before
    // the operation itself is judged.
    if (operation == QLatin1String("status") ? !account.isEmpty() : !accountPattern().matches(account))
        refuse(text::context);
    const bool known = operation == QLatin1String("status") || operation == QLatin1String("read")
        || operation == QLatin1String("draft") || operation == QLatin1String("result");
    if (!known)
        refuse(text::operation);
    if (!args.is_object())
        refuse(text::unknownArgs);
    // Required keys must be present, and a given key must be in one of the two lists. This has to
    // run before the validators, which read required keys through const operator[]. With both
    // lists empty, as for status, only an empty object passes.
    const auto keys = [&](std::initializer_list<const char *> required, std::initializer_list<const char *> optional) {
        for (const char *key : required) {
            if (!args.contains(key))
                refuse(text::unknownArgs);
        }
        for (auto it = args.begin(); it != args.end(); ++it) {
            bool listed = false;
            for (const auto *list : {&required, &optional}) {
                for (const char *key : *list)
                    listed = listed || it.key() == key;
            }
            if (!listed)
                refuse(text::unknownArgs);
        }
    };
    Json validated;
    if (operation == QLatin1String("status")) {
        keys({}, {});
        validated = Json::object();
    } else if (operation == QLatin1String("read")) {
        keys({"capability"}, {"limit", "offset", "message_ref", "file_ref", "query", "browse"});
        validated = validateRead(args);
    } else if (operation == QLatin1String("draft")) {
        keys({"operation", "payload"}, {});
        validated = validateDraft(args, calendarDetails);
    } else {
        keys({"proposal_request_id"}, {});
        if (!matchesText(args["proposal_request_id"], idPattern()))
            refuse(text::proposalId);
        validated = Json::object();
        validated["proposal_request_id"] = args["proposal_request_id"];
    }
    // Size and hash are taken from the validated arguments, not the raw input, so the hash
    // describes what _args holds, defaults included. Text of exactly kServiceArgsBytes passes.
    const std::string canonical = serviceCanonicalJson(validated);
    if (canonical.size() > kServiceArgsBytes)
        refuse(text::tooLarge);
    _argsSha256 = resourceHash(QByteArray::fromStdString(canonical));
    _args = serviceFreezeJson(validated);
}

ServiceAgentCall readServiceToolCall(const Json &call, const QString &lease)
{
    // Gives field() something to refer to when a key is missing; the null it returns then fails
    // the checks below.
    static const Json none;
    const auto field = [&call](const char *key) -> const Json & {
        const auto found = call.find(key);
        return found == call.end() ? none : *found;
    };
    // is_object comes first because the other tests look fields up. version needs the integer test
    // as well, since 1.0 compares equal to 1. Six is the number of fields checked in this
    // function, so an extra one is refused.
    if (!call.is_object() || call.size() != 6 || !field("version").is_number_integer() || field("version") != Json(1)
        || field("lease") != Json(lease.toStdString()))
        refuse(kServiceNoAdmission);
    const Json &args = field("args");
    if (!field("operation").is_string() || !field("account").is_string() || !field("request_id").is_string()
        || !args.is_object())
        refuse(kServiceBadCall);
    return ServiceAgentCall(textOf(field("account")), args, textOf(field("operation")), textOf(field("request_id")));
}

Json ServiceAgentCall::descriptor() const
{
    Json descriptor = Json::object();
    descriptor["version"] = 1;
    descriptor["operation"] = _operation.toStdString();
    descriptor["account"] = _account.toStdString();
    descriptor["request_id"] = _requestId.toStdString();
    // The hash stands for the arguments, so the descriptor identifies them without carrying mail
    // text or other payload.
    descriptor["args_sha256"] = _argsSha256.toStdString();
    return descriptor;
}

} // namespace quillon
