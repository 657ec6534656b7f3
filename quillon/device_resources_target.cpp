// The target side of resource actions: admit, journal, execute, answer.

#include "device_resources.h"

#include "atomic_file.h"
#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "go_json.h"
#include "network.h"
#include "remote_wake_host.h"
#include "service_connections/remote_owner.h"
#include "strict_json.h"
#include "workspace.h"

#include <QDir>
#include <QFileInfo>

#include <set>

namespace quillon {

namespace {

constexpr std::size_t kMaxEventText = 1'048'576;
constexpr qint64 kMaxJournalBytes = 4'194'304;

[[noreturn]] void refuse(const QString &code) { throw FormatError(code, code); }

QString textOf(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key) || !object[key].is_string())
        return QString();
    return QString::fromStdString(object[key].get<std::string>());
}

Json parseObject(const std::string &text)
{
    Json parsed = parseStrictJson(text, kMaxEventText);
    if (!parsed.is_object())
        throw FormatError(QStringLiteral("not a JSON object"), QStringLiteral("Некорректный JSON-объект"));
    return parsed;
}

const std::set<std::string> &knownActions()
{
    static const std::set<std::string> actions = {
        "file.resources", "file.list",     "voice.play",     "power.shutdown", "power.signal", "power.reserve",
        "power.offer",    "power.configure", "power.routes", "power.prepare",  "power.inspect", "power.probe"};
    return actions;
}

void writeJournal(const QString &path, const Json &journal, const QString &root)
{
    AtomicWriteOptions options;
    options.root = root;
    writeFileAtomically(path, QByteArray::fromStdString(journal.dump()), options);
}

QString failureText(const char *fallback)
{
    try {
        throw;
    } catch (const FormatError &e) {
        return e.text();
    } catch (...) {
        return QString::fromUtf8(fallback);
    }
}

// Ends the running action on every way out, the owner permitting.
struct BusyMark {
    QPointer<DeviceResources> owner;
    std::function<void()> finish;
    ~BusyMark()
    {
        if (owner)
            finish();
    }
};

bool emptyObject(const Json &value) { return value.is_object() && value.empty(); }

bool probeValue(const Json &value)
{
    static const TextPattern nonce(QStringLiteral("[a-f0-9]{48}"));
    return value.is_object() && value.size() == 1 && value.contains("nonce") && value["nonce"].is_string()
           && nonce.matches(QString::fromStdString(value["nonce"].get<std::string>()));
}

// Every field of the signed intent fits this event, this link and now.
bool intentAdmitted(const Json &intent, const Json &claimed, const Json &event, const QString &network,
                    const QString &device, qint64 now)
{
    const QString sender = textOf(event, "sender_id");
    const Json issued = intent.value("issued", Json());
    const Json expires = intent.value("expires", Json());
    const bool times = issued.is_number_integer() && expires.is_number_integer()
                       && expires.get<qint64>() >= now
                       && issued.get<qint64>() <= now + DeviceResources::kMaxIssuedAheadSeconds
                       && expires.get<qint64>() - issued.get<qint64>() <= DeviceResources::kMaxValiditySeconds
                       && expires.get<qint64>() > issued.get<qint64>();
    return intent.size() == 10 && intent.value("version", Json()) == 1
           && intent.value("kind", Json()) == "desktop-command" && textOf(intent, "network") == network
           && intent.contains("network") && textOf(intent, "sender") == sender && intent.contains("sender") && times
           && textOf(intent, "sender") != device && goJson(intent) == goJson(claimed)
           && textOf(intent, "target") == device && intent.contains("id")
           && textOf(intent, "id") == textOf(event, "command_id")
           && event.value("project_id", Json()) == "resource-native-v1" && event.value("full_access", Json()) == false
           && knownActions().contains(textOf(intent, "action").toStdString());
}

} // namespace

Json DeviceResources::jobState(const Json &jobId, const QString &state, const QString &detail)
{
    Json message = Json::object();
    message["type"] = "job_state";
    message["job_id"] = jobId;
    message["state"] = state.toStdString();
    message["detail"] = detail.toStdString();
    message["response_kind"] = "resource-result-v1";
    return message;
}

// One admitted action, from its admission to its answer.
struct DeviceResources::AdmittedAction {
    explicit AdmittedAction(LocalResourceStore local) : store(std::move(local)) {}
    QString network;
    QString device;
    LocalResourceStore store;
    Json intent;
    Json record;
    QString digest;
    QString journal;
    bool powerTrusted = false;
};

QCoro::Task<> DeviceResources::receive(Json event, std::function<void(const Json &)> send)
{
    QPointer<DeviceResources> self(this);
    const Json jobId = event.value("job_id", Json());
    const JobStatus status = [jobId, send](const QString &state, const QString &detail) {
        send(DeviceResources::jobState(jobId, state, detail));
    };
    // A console's services command is the bridge's alone, outside the busy guard.
    if (ServiceOwnerBridge::isFrame(event)) {
        if (!_link)
            co_return;
        QCoro::Task<> handing = servicesOwner().receive(std::move(event), std::move(send));
        co_await std::move(handing);
        co_return;
    }
    if (_busy) {
        status(QStringLiteral("failed"), QStringLiteral("Ресурсный исполнитель занят"));
        co_return;
    }
    if (!_link)
        co_return;
    _busy = true;
    BusyMark mark{self, [this] { _finishAction(); }};

    std::optional<AdmittedAction> action;
    try {
        QCoro::Task<std::optional<AdmittedAction>> admitting = _admitAction(event, status);
        action = co_await std::move(admitting);
    } catch (...) {
        status(QStringLiteral("failed"), failureText("resource_admission_failed"));
        co_return;
    }
    // Gone meanwhile, or answered from the journal.
    if (!action)
        co_return;

    bool effect = false;
    Json result = Json::object();
    QString error;
    try {
        const Json value = parseObject(textOf(action->intent, "value").toStdString());
        QCoro::Task<Json> running = _execute(action->intent, value, action->record, action->powerTrusted, &effect);
        result = co_await std::move(running);
    } catch (...) {
        error = failureText("native_resource_failed");
    }
    if (!self || !_link)
        co_return;

    const QString state = error.isEmpty() ? QStringLiteral("completed")
                                          : (effect ? QStringLiteral("unknown") : QStringLiteral("failed"));
    try {
        QCoro::Task<bool> answering = _answerAction(*action, state, result, error, status);
        if (!co_await std::move(answering))
            co_return;
    } catch (...) {
        status(effect ? QStringLiteral("unknown") : QStringLiteral("failed"), failureText("resource_admission_failed"));
        co_return;
    }
    const QString name = textOf(action->intent, "action");
    if (state == QLatin1String("completed") && result.value("prepared", Json()) == true
        && (name == QLatin1String("power.prepare") || name == QLatin1String("power.shutdown")))
        wakeHost().afterReply(textOf(result, "test_id"));
}

// The signed intent, from a paired sender or, for power actions, a power
// peer; none when the service went meanwhile or the journal answered it.
QCoro::Task<std::optional<DeviceResources::AdmittedAction>> DeviceResources::_admitAction(Json event, JobStatus status)
{
    QPointer<DeviceResources> self(this);
    NetworkLink &link = *_link;
    AdmittedAction action(local());
    action.network = link.networkId().value_or(QString());
    action.device = link.deviceId().value_or(QString());
    action.record = parseObject(textOf(event, "security").toStdString());
    const Json claimed = parseObject(textOf(event, "text").toStdString());
    const QString sender = textOf(event, "sender_id");
    QString key;
    try {
        QCoro::Task<QString> keying = peerKey(sender);
        key = co_await std::move(keying);
    } catch (const FormatError &) {
        if (!self || !textOf(claimed, "action").startsWith(QLatin1String("power."))
            || !accessFlag(action.store.settings(), "power_network_enabled"))
            throw;
        action.powerTrusted = true;
    }
    if (action.powerTrusted) {
        QCoro::Task<QString> keying = powerPeerKey(sender);
        key = co_await std::move(keying);
    }
    if (!self)
        co_return std::nullopt;
    if (!verifySignedRecord(action.record, key))
        throw FormatError(QStringLiteral("resource_signature_denied"), QStringLiteral("resource_signature_denied"));
    action.intent = decodeRecordBody(action.record.at("body"));
    const qint64 now = link.controller().clock().unixSeconds();
    if (!intentAdmitted(action.intent, claimed, event, action.network, action.device, now))
        throw FormatError(QStringLiteral("resource_context_denied"), QStringLiteral("resource_context_denied"));
    // The id names files here: hold a peer's id to the rule of our own ids.
    if (!validCommandId(textOf(action.intent, "id")))
        throw FormatError(QStringLiteral("resource_id_invalid"), QStringLiteral("resource_id_invalid"));
    if (action.powerTrusted && !textOf(action.intent, "action").startsWith(QLatin1String("power.")))
        throw FormatError(QStringLiteral("resource_context_denied"), QStringLiteral("resource_context_denied"));
    if (!_journalAction(action, textOf(event, "security"), status))
        co_return std::nullopt;
    co_return action;
}

// Journalled before any effect; a second delivery gets the stored answer
// again and runs nothing (false).
bool DeviceResources::_journalAction(AdmittedAction &action, const QString &security, const JobStatus &status)
{
    action.digest = requestDigest(action.intent, security.toStdString());
    const QString actions = action.store.root() + QStringLiteral("/actions");
    action.journal = actions + u'/' + textOf(action.intent, "id") + QStringLiteral(".json");
    if (!QDir().mkpath(actions))
        throw FileError(FileError::Reason::Io, QStringLiteral("Не удалось сохранить действие"), actions);
    status(QStringLiteral("accepted"), QString());
    const std::optional<QByteArray> stored =
        readFileNoLinks(action.journal, kMaxJournalBytes, action.store.profileFolder());
    if (stored) {
        const Json previous = parseObject(stored->toStdString());
        if (textOf(previous, "digest") != action.digest)
            throw FormatError(QStringLiteral("action_id_changed"), QStringLiteral("action_id_changed"));
        if (!previous.contains("signed")) {
            status(QStringLiteral("unknown"), QStringLiteral("Предыдущий запуск не подтверждён; повторного воспроизведения нет"));
            return false;
        }
        Json detail = Json::object();
        detail["signed_resource_result"] = previous["signed"];
        status(textOf(previous, "state"), QString::fromStdString(detail.dump()));
        return false;
    }
    Json first = Json::object();
    first["digest"] = action.digest.toStdString();
    first["state"] = "attempted";
    writeJournal(action.journal, first, action.store.profileFolder());
    return true;
}

// Signed and journalled before it is sent; false when the service went meanwhile.
QCoro::Task<bool> DeviceResources::_answerAction(const AdmittedAction &action, QString state, Json result,
                                                 QString error, JobStatus status)
{
    QPointer<DeviceResources> self(this);
    Json answer = Json::object();
    answer["version"] = 1;
    answer["kind"] = "resource-result";
    answer["network"] = action.network.toStdString();
    answer["sender"] = action.device.toStdString();
    answer["target"] = action.intent["sender"];
    answer["id"] = action.intent["id"];
    answer["request_sha256"] = action.digest.toStdString();
    answer["state"] = state.toStdString();
    answer["result"] = error.isEmpty() ? result : Json::object();
    answer["error"] = error.toStdString();
    answer["issued"] = _link->controller().clock().unixSeconds();
    QCoro::Task<Json> signing = _link->deviceVault().sign(answer);
    const Json signedAnswer = co_await std::move(signing);
    if (!self)
        co_return false;
    Json last = Json::object();
    last["digest"] = action.digest.toStdString();
    last["state"] = state.toStdString();
    last["signed"] = signedAnswer;
    writeJournal(action.journal, last, action.store.profileFolder());
    Json detail = Json::object();
    detail["signed_resource_result"] = signedAnswer;
    status(state, QString::fromStdString(detail.dump()));
    co_return true;
}

void DeviceResources::_finishAction()
{
    // A prepared power test whose reply did not go out must not run.
    try {
        if (_link)
            wakeHost().cancelBeforeReply();
    } catch (...) {
    }
    _busy = false;
}

QCoro::Task<Json> DeviceResources::_execute(Json intent, Json value, Json record, bool powerTrusted, bool *effect)
{
    const QString action = textOf(intent, "action");
    if (powerTrusted && !accessFlag(local().settings(), "power_network_enabled"))
        refuse(QStringLiteral("Управление питанием из сети отключено на устройстве"));
    if (action.startsWith(QLatin1String("file.")))
        co_return local().browse(action, value);
    if (action == QLatin1String("voice.play")) {
        QCoro::Task<Json> playing = _voicePlay(intent, value, effect);
        co_return co_await std::move(playing);
    }
    if (action == QLatin1String("power.inspect") || action == QLatin1String("power.probe")) {
        QCoro::Task<Json> inspecting = _inspectPower(action, value);
        co_return co_await std::move(inspecting);
    }
    if (action == QLatin1String("power.offer") && !emptyObject(value))
        refuse(QStringLiteral("wake_offer_invalid"));
    if (action == QLatin1String("power.routes") && !emptyObject(value))
        refuse(QStringLiteral("wake_routes_invalid"));
    // The signal may have gone out once its handler runs.
    if (action == QLatin1String("power.signal"))
        *effect = true;
    RemoteWakeHost &host = wakeHost();
    QCoro::Task<Json> handling = action == QLatin1String("power.shutdown") ? host.prepareShutdown(value, intent)
                                 : action == QLatin1String("power.signal")  ? host.signal(value, intent, record)
                                 : action == QLatin1String("power.reserve") ? host.reserve(value, intent, record)
                                 : action == QLatin1String("power.offer")   ? host.offer(intent)
                                 : action == QLatin1String("power.configure") ? host.configure(value, intent, record)
                                 : action == QLatin1String("power.routes")  ? host.routes(intent, record)
                                                                            : host.prepare(value, intent);
    co_return co_await std::move(handling);
}

QCoro::Task<Json> DeviceResources::_inspectPower(QString action, Json value)
{
    QPointer<DeviceResources> self(this);
    const Json settings = local().settings();
    const bool wakeEnabled = accessFlag(settings, "wake_enabled");
    if (!wakeEnabled && !accessFlag(settings, "wake_diagnostics"))
        refuse(QStringLiteral("Разрешите проверку удалённого запуска на самом компьютере"));
    const bool probe = action == QLatin1String("power.probe");
    if (probe ? !probeValue(value) : !emptyObject(value))
        refuse(QStringLiteral("wake_probe_invalid"));
    const QString network = _link->networkId().value_or(QString());
    const QString device = _link->deviceId().value_or(QString());
    QCoro::Task<Json> inspecting = _inspector.inspect();
    const Json inspection = co_await std::move(inspecting);
    if (!self || !_link || _link->networkId().value_or(QString()) != network
        || _link->deviceId().value_or(QString()) != device || !_link->signedIn() || !_link->trusted())
        refuse(QStringLiteral("wake_scope_changed"));
    QCoro::Task<Json> completing = wakeHost().augment(inspection);
    Json result = co_await std::move(completing);
    if (!self || !_link)
        refuse(QStringLiteral("wake_scope_changed"));
    if (!probe)
        co_return result;
    const Json augmented = result;
    result["nonce"] = value["nonce"];
    result["probe_completed"] = true;
    result["ready"] = false;
    if (wakeEnabled) {
        bool ready = false;
        try {
            QCoro::Task<bool> proving = wakeHost().readyProof();
            ready = co_await std::move(proving);
        } catch (...) {
            // Without the proof the augmented inspection stands as it is.
            result = augmented;
        }
        if (result.contains("ready"))
            result["ready"] = ready;
    }
    co_return result;
}

} // namespace quillon
