// The security intent of a command and the envelope that signs it under the
// owner's grant; a host's refusal of every signed command from the bridge.

#include "chat_attachments.h"
#include "console_pairing_hint.h"
#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "errors.h"
#include "go_json.h"
#include "json_members.h"
#include "peer_signer.h"

#include <array>

namespace quillon {

namespace {

// Used twice by prepare(): the grant's resources must list it, and the signed command names it.
constexpr char kResource[] = "ai-workspace";

// The 18 keys every intent carries, in the order they are signed.
constexpr std::array<const char *, 18> kIntentKeys = {
    "type",          "id",         "network",          "sender",          "target",
    "project_id",    "text",       "action",           "full_access",     "attachments",
    "model",         "effort",     "account_identity", "conversation_id", "native_thread_id",
    "job_id",        "request_id", "decision",
};

[[noreturn]] void refuse(const char16_t *text)
{
    const QString sentence = QString::fromUtf16(text);
    throw FormatError(sentence, sentence);
}

// Replaces null alone. An empty string, false or a value of an unexpected type passes through
// unchanged, so checking types is left to prepare().
Json orDefault(const Json &value, Json fallback)
{
    return value.is_null() ? std::move(fallback) : value;
}

const Json &requireList(const Json &list, const char *what)
{
    if (!list.is_array())
        throw FormatError(QStringLiteral("grant %1 is not a list").arg(QLatin1String(what)));
    return list;
}

// Compares JSON values, so an item that is not a string simply fails to match instead of throwing.
bool listContains(const Json &list, const std::string &wanted)
{
    for (const Json &item : list) {
        if (item == wanted)
            return true;
    }
    return false;
}

// Text for looking things up, even from a value of the wrong type: a string is taken as it is,
// anything else as its JSON dump, with invalid UTF-8 replaced rather than thrown on. The number 5
// and the string "5" therefore give the same text, which is why prepare() checks separately that
// the action is a string.
QString textForLookup(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>())
                             : QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace

// Maps an intent's action to the name a grant lists. An unknown action gives an empty string,
// which prepare() refuses. An approval and an answer to a question share one name, so a grant that
// allows one allows the other.
QString commandAction(const QString &intentAction)
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("run"), QStringLiteral("agent.turn.start")},
        {QStringLiteral("select_project"), QStringLiteral("agent.project.select")},
        {QStringLiteral("set_model"), QStringLiteral("agent.model.set")},
        {QStringLiteral("account_switch"), QStringLiteral("account.session.switch")},
        {QStringLiteral("account_browser"), QStringLiteral("account.session.browser")},
        {QStringLiteral("account_cancel"), QStringLiteral("account.session.cancel")},
        {QStringLiteral("account_confirm"), QStringLiteral("account.session.confirm")},
        {QStringLiteral("stop"), QStringLiteral("agent.turn.stop")},
        {QStringLiteral("approval"), QStringLiteral("agent.approval.answer")},
        {QStringLiteral("question_answer"), QStringLiteral("agent.approval.answer")},
    };
    return table.value(intentAction);
}

// Builds the unsigned intent that prepare() expects, filling absent members with defaults so that
// the 18 keys are present. A follow-up is first converted by followUpIntent(), and the members are
// then read from the converted message.
Json securityIntent(const Json &message, const QString &network, const QString &sender, const QString &target)
{
    const Json source = jsonAt(message, "type") == "follow_up" ? followUpIntent(message) : message;
    const Json empty = "";
    const Json type = orDefault(jsonAt(source, "type"), "command");

    Json intent = Json::object();
    intent["type"] = type;
    intent["id"] = orDefault(jsonAt(source, "command_id"), empty);
    intent["network"] = network.toStdString();
    intent["sender"] = sender.toStdString();
    intent["target"] = target.toStdString();
    intent["project_id"] = orDefault(jsonAt(source, "project_id"), empty);
    intent["text"] = orDefault(jsonAt(source, "text"), empty);
    // For these three types the action is the type itself, whatever action the message carries. A
    // message of type "stop" with action "run" yields "stop", which commandAction() maps to
    // agent.turn.stop.
    if (type == "stop" || type == "approval" || type == "question_answer")
        intent["action"] = type;
    else
        intent["action"] = orDefault(jsonAt(source, "action"), "run");
    intent["full_access"] = orDefault(jsonAt(source, "full_access"), false);
    intent["attachments"] = orDefault(jsonAt(source, "attachments"), Json::array());
    for (const char *key : {"model", "effort", "account_identity", "conversation_id", "native_thread_id"})
        intent[key] = orDefault(jsonAt(source, key), empty);
    // A plain command gets an empty job_id even if the message has one; the other types keep
    // theirs.
    intent["job_id"] = type == "command" ? empty : orDefault(jsonAt(source, "job_id"), empty);
    intent["request_id"] = orDefault(jsonAt(source, "request_id"), empty);
    intent["decision"] = orDefault(jsonAt(source, "decision"), empty);
    // An extra nineteenth key, added when the message has an answer. prepare() accepts it when
    // type and action are both "question_answer"; on a plain command the count would be 19 against
    // an expected 18, and the intent is refused.
    if (const Json &answer = jsonAt(source, "question_answer"); !answer.is_null())
        intent["question_answer"] = answer;
    return intent;
}

// Checks the intent against the stored grant, then signs a command bound to its exact bytes. The
// whole step runs inside the vault's exclusive section, so reading the state, reading the key and
// signing belong to one unit. A refusal at whatever point throws before an envelope exists.
QCoro::Task<Json> PeerSigner::prepare(Json intent)
{
    auto step = [this, intent]() -> QCoro::Task<Json> {
        const bool questionAnswer =
            jsonAt(intent, "type") == "question_answer" && jsonAt(intent, "action") == "question_answer";
        // The exact size together with the presence of each key rules out extras: 18 members that
        // include the 18 known keys leave no room for an unknown one. An answer to a question
        // raises the count to 19.
        const std::size_t expected = kIntentKeys.size() + (questionAnswer ? 1 : 0);
        bool complete = intent.is_object() && intent.size() == expected;
        for (const char *key : kIntentKeys)
            complete = complete && intent.contains(key);
        if (questionAnswer)
            complete = complete && intent.contains("question_answer");
        if (!complete)
            refuse(u"Некорректный состав команды");

        const Json state = co_await _vault.state();
        const Json &grants = jsonAt(state, "peer_grants");
        // Grants are stored per network and target, joined by a bar: network "home" and target
        // "pc" are looked up as "home|pc".
        const std::string key =
            QString(textForLookup(intent.at("network")) + u'|' + textForLookup(intent.at("target"))).toStdString();
        const Json &entry = jsonAt(grants, key.c_str());
        if (!entry.is_object())
            refuse(kConsoleNotPaired);
        const Json &grant = jsonAt(entry, "grant");
        const Json &ownerKey = jsonAt(entry, "owner_key");
        if (!grant.is_object())
            throw FormatError(QStringLiteral("stored grant is not an object"));
        if (!ownerKey.is_string())
            throw FormatError(QStringLiteral("stored owner key is not text"));
        // The signature is checked with the owner key stored beside the grant, before the body is
        // decoded, so no limit is read from a body that fails it.
        if (!verifySignedRecord(grant, QString::fromStdString(ownerKey.get<std::string>())))
            refuse(u"Разрешение владельца повреждено");

        const Json body = decodeRecordBody(jsonAt(grant, "body"));
        // Read once, so the validity check below and the command's issued and expires stamps refer
        // to the same moment.
        const qint64 current = now();
        const QString ownKey = co_await _vault.publicKey();
        const QString action = commandAction(textForLookup(intent.at("action")));
        // A bound that is not an integer comes back empty and fails the check below.
        const std::optional<qint64> notBefore = jsonInteger(jsonAt(body, "not_before"));
        const std::optional<qint64> expires = jsonInteger(jsonAt(body, "expires"));
        // A grant of the wrong shape is damaged data, whatever else it says.
        const Json &actions = requireList(jsonAt(body, "actions"), "actions");
        const Json &resources = requireList(jsonAt(body, "resources"), "resources");
        // The grant must name this sender, this device's own key, the same network and target, the
        // mapped action and the resource. It must also outlast the command: were
        // kCommandValiditySeconds 60 and the time 1000, a not_before of 1000 and an expires of
        // 1060 would pass, while 1059 would be refused.
        const bool allowed = !action.isEmpty() && intent.at("action").is_string()
                             && jsonAt(body, "subject") == intent.at("sender")
                             && jsonAt(body, "subject_key") == ownKey.toStdString()
                             && jsonAt(body, "network") == intent.at("network")
                             && jsonAt(body, "target") == intent.at("target") && notBefore && *notBefore <= current
                             && expires && *expires >= current + kCommandValiditySeconds
                             && listContains(actions, action.toStdString()) && listContains(resources, kResource);
        if (!allowed)
            refuse(u"Команда не разрешена для этого пульта");

        Json signedIntent = Json::object();
        if (questionAnswer) {
            const Json &answer = intent.at("question_answer");
            // Four members, with the four names checked one by one, leave no room for an extra,
            // and the version must be the integer 1.
            if (!answer.is_object() || answer.size() != 4 || !jsonInteger(jsonAt(answer, "version"))
                || *jsonInteger(jsonAt(answer, "version")) != 1 || !jsonAt(answer, "turn_id").is_string()
                || !jsonAt(answer, "question_set_hash").is_string() || !jsonAt(answer, "answers_json").is_string())
                refuse(u"Некорректный ответ на вопрос");
            Json rebuilt = Json::object();
            for (const char *member : {"version", "turn_id", "question_set_hash", "answers_json"})
                rebuilt[member] = answer.at(member);
            signedIntent["question_answer"] = std::move(rebuilt);
        }
        // Members are copied in a fixed sequence, so the order in which the caller filled the
        // intent does not carry over to the signed object.
        for (const char *member : kIntentKeys)
            signedIntent[member] = intent.at(member);
        // Serialized once: the hash in the command and the payload in the envelope come from the
        // same bytes. Serializing again for either could break the match between them.
        const QByteArray payload = QByteArray::fromStdString(goJson(signedIntent));

        Json command = Json::object();
        command["version"] = 1;
        command["kind"] = "command";
        command["network"] = intent.at("network");
        command["id"] = intent.at("id");
        command["subject"] = intent.at("sender");
        command["target"] = intent.at("target");
        // The id and revision tie the command to the grant that was just checked.
        command["grant_id"] = jsonAt(body, "id");
        command["grant_revision"] = jsonAt(body, "revision");
        command["action"] = action.toStdString();
        command["resource"] = kResource;
        command["epoch"] = 0;
        command["issued"] = current;
        command["expires"] = current + kCommandValiditySeconds;
        command["payload_hash"] = resourceHash(payload).toStdString();
        const Json signedCommand = co_await _vault.sign(std::move(command));

        Json request = Json::object();
        // The grant travels as stored, with its signature, next to the command signed here.
        request["grant"] = grant;
        request["command"] = signedCommand;
        Json envelope = Json::object();
        envelope["request"] = std::move(request);
        envelope["payload"] = toBase64(payload).toStdString();
        co_return envelope;
    };
    // The lambda's captures live in the closure, not in the coroutine's frame, so the closure has
    // to outlive the step; it is moved into exclusive() for that reason.
    auto section = _vault.exclusive(std::move(step));
    co_return co_await std::move(section);
}

// Throws on every call without looking at its arguments.
void PeerSigner::dispatch(const Json &, const std::optional<QString> &)
{
    refuse(u"Этот пульт не является исполнителем AI-команд");
}

} // namespace quillon
