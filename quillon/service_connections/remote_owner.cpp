// The command itself: re-verification by the owner process, the grants
// check, and the signed answer of each step.

#include "service_connections/remote_owner.h"

#include "crypto.h"
#include "device_resources.h"
#include "device_vault.h"
#include "go_json.h"
#include "local_owner_signer.h"
#include "network.h"
#include "strict_json.h"
#include "workspace.h"

namespace quillon {

namespace {

const QString kRefused = QStringLiteral("Защищённый запрос сервисов не подтверждён");
const QString kUnconfirmed = QStringLiteral("Действие сервиса не подтверждено");
const QString kGrantsDamaged = QStringLiteral("Настройка удалённых сервисов требует проверки");
constexpr char kAction[] = "services.owner.remote";
// 1024 * 1024, the size limit parseObject hands to the parser.
constexpr std::size_t kMaxFrameText = 1'048'576;

// Being noreturn, it lets callers use an optional or a pointer straight after the check that
// refuses.
[[noreturn]] void refuse(const QString &sentence) { throw FormatError(sentence, sentence); }

// The presence check comes first because operator[] on a const object must not be given a missing
// key. A missing field and an empty one both come back empty; isText tells them apart.
QString textOf(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key) || !object[key].is_string())
        return QString();
    return QString::fromStdString(object[key].get<std::string>());
}

// Needed beside textOf when two fields are compared: without it, two missing fields would match as
// equal empty strings.
bool isText(const Json &object, const char *key)
{
    return object.is_object() && object.contains(key) && object[key].is_string();
}

// Valid JSON of another kind, such as an array or a number, is refused as well.
Json parseObject(const std::string &text)
{
    Json parsed = parseStrictJson(text, kMaxFrameText);
    if (!parsed.is_object())
        throw FormatError(QStringLiteral("not a JSON object"), QStringLiteral("Некорректный JSON-объект"));
    return parsed;
}

// Unicode characters of well-formed UTF-8 (the parser refuses any other).
qsizetype characters(const std::string &text)
{
    // Counts the bytes that start a character and skips continuation bytes, whose top bits are 10.
    // "Да" is the bytes D0 94 D0 B0 and counts as 2.
    qsizetype count = 0;
    for (const char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

} // namespace

ServiceOwnerBridge &DeviceResources::servicesOwner()
{
    // Created on first use with this object as its Qt parent, which deletes it. Later calls return
    // the same bridge without looking at the link again.
    if (!_servicesOwner) {
        if (!_link)
            throw UserError(QStringLiteral("Связь с сервером закрыта"));
        _servicesOwner = new ServiceOwnerBridge(*_link, *this, this);
    }
    return *_servicesOwner;
}

ServiceOwnerBridge::ServiceOwnerBridge(NetworkLink &link, DeviceResources &resources, QObject *parent)
    : QObject(parent), _link(&link), _resources(&resources), _epoch(deviceRandom(24))
{
    // The direct call that follows records the starting context, so a later signal with the same
    // context clears nothing.
    connect(&link, &NetworkLink::changed, this, &ServiceOwnerBridge::_scopeChanged);
    _scopeChanged();
}

// Only sorts frames by their action; it says nothing about who sent them. The sender and the
// signed part are checked in receive.
bool ServiceOwnerBridge::isFrame(const Json &frame)
{
    if (!isText(frame, "text"))
        return false;
    // The byte count goes first because it is cheap. It refuses nothing the exact count would let
    // through: 4n bytes always hold at least n characters. A text of exactly kMaxCommandChars is
    // already too long.
    const std::string &text = frame["text"].get_ref<const std::string &>();
    // A character takes at most four bytes of UTF-8.
    if (text.size() >= std::size_t(kMaxCommandChars) * 4 || characters(text) >= kMaxCommandChars)
        return false;
    try {
        // Text that does not parse is simply not a command of this kind, so the error becomes
        // false and does not reach the caller.
        const Json intent = parseStrictJson(text, text.size());
        return intent.is_object() && intent.contains("action") && intent["action"] == kAction;
    } catch (...) {
        return false;
    }
}

bool ServiceOwnerBridge::hostSupported() const { return _link && _link->serviceNativeOwner() != nullptr; }

std::optional<QString> ServiceOwnerBridge::_contextNow() const
{
    // A context exists only on a live link that is signed in and trusted and knows its scope,
    // network and device.
    if (!_link || _link->disposed() || !_link->signedIn() || !_link->trusted())
        return std::nullopt;
    const std::optional<QString> scope = _link->memoryScope();
    if (!scope || !_link->networkId() || !_link->deviceId())
        return std::nullopt;
    // One string stands for the server, network, device and scope together, so a change of any of
    // them shows up in a single comparison.
    return _link->serverBase() + u'|' + *_link->networkId() + u'|' + *_link->deviceId() + u'|' + *scope;
}

QString ServiceOwnerBridge::context() const
{
    const std::optional<QString> now = _contextNow();
    if (!now)
        refuse(QStringLiteral("Требуется доверенный вход в Зельвору"));
    return *now;
}

void ServiceOwnerBridge::_current(const QString &context) const
{
    // An absent context equals no string, so signing out is refused here just like a switch to
    // another account.
    if (_contextNow() != context)
        refuse(QStringLiteral("Аккаунт или сеть изменились"));
}

QString ServiceOwnerBridge::_slot() const
{
    // The hash covers the context, which gives each account, network and device its own record.
    // Changing any piece of this text changes the name, and records already stored would no longer
    // be found.
    return QStringLiteral("pellicor-device-v1-")
           + resourceHash((context() + QStringLiteral("|service-owner37|") + QStringLiteral("grants")).toUtf8())
           + QStringLiteral(".state");
}

void ServiceOwnerBridge::_scopeChanged()
{
    // The signal can come without a change of context, and then transfers and views under way must
    // survive. Any real change, signing out included, drops them.
    const std::optional<QString> now = _contextNow();
    if (now == _lastContext)
        return;
    _lastContext = now;
    _transfers.clear();
    _views.clear();
}

QCoro::Task<Json> ServiceOwnerBridge::grants()
{
    // The object can be deleted while the read is awaited, so self has to be tested before any
    // member is touched again.
    QPointer<ServiceOwnerBridge> self(this);
    const QString context = this->context();
    const QString key = _slot();
    OSDeviceStore &store = _link->deviceVault().store();
    const std::optional<QString> stored = co_await store.read(key);
    if (!self)
        refuse(QStringLiteral("Аккаунт или сеть изменились"));
    // The record was read for the old context and must not be used under a new one.
    _current(context);
    // Nothing stored counts as a valid record without peers, so _authorize refuses every device
    // until one is allowed.
    if (!stored) {
        Json empty = Json::object();
        empty["schema"] = 1;
        empty["revision"] = 1;
        empty["peers"] = Json::object();
        co_return empty;
    }
    const QByteArray bytes = stored->toUtf8();
    const Json record = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                                        std::size_t(bytes.size()));
    // A size of 3 together with the three named fields rules out extra ones. Each type is tested
    // before its get, which would throw on another type. A damaged record is refused and not
    // replaced with an empty one.
    const bool formed = stored->size() <= kMaxGrantsChars && record.is_object() && record.size() == 3
                        && record.contains("schema") && record["schema"].is_number_integer()
                        && record["schema"].get<qint64>() == 1 && record.contains("revision")
                        && record["revision"].is_number_integer() && record["revision"].get<qint64>() >= 1
                        && record.contains("peers") && record["peers"].is_object()
                        && record["peers"].size() <= kMaxGrantPeers;
    if (!formed)
        refuse(kGrantsDamaged);
    // The values are the allowed device keys, which _authorize compares as text.
    for (const auto &[device, value] : record["peers"].items()) {
        if (!value.is_string())
            refuse(kGrantsDamaged);
    }
    co_return record;
}

QCoro::Task<OwnerGrant> ServiceOwnerBridge::_authorize(QString sender)
{
    QPointer<ServiceOwnerBridge> self(this);
    if (!hostSupported())
        refuse(QStringLiteral("Этот ПК ещё не поддерживает браузерный исполнитель"));
    const QString context = this->context();
    // Read from the store on every call, so a repeated check sees changes made since the last one.
    const Json record = co_await grants();
    if (!self || !_resources)
        refuse(QStringLiteral("Аккаунт или сеть изменились"));
    QCoro::Task<QString> keying = _resources->peerKey(sender);
    const QString key = co_await std::move(keying);
    if (!self)
        refuse(QStringLiteral("Аккаунт или сеть изменились"));
    _current(context);
    const Json &peers = record["peers"];
    const std::string id = sender.toStdString();
    // Being listed is not enough: the key stored with the grant must equal the device's present
    // key. A device that keeps its id but gets a new key has to be allowed again.
    if (!peers.contains(id) || peers[id] != key.toStdString())
        refuse(QStringLiteral("Разрешите этому устройству доступ к сервисам на самом ПК"));
    OwnerGrant grant;
    grant.key = key;
    // receive compares this number between its checks to notice grants that changed in the
    // meantime.
    grant.revision = record["revision"].get<qint64>();
    co_return grant;
}

QCoro::Task<Json> ServiceOwnerBridge::_native(Json request)
{
    // The shared pointer in the coroutine frame keeps the signer alive for the whole call.
    const std::shared_ptr<LocalOwnerPeerSigner> signer = hostSupported() ? _link->serviceNativeOwner() : nullptr;
    if (!signer)
        refuse(QStringLiteral("Локальный исполнитель сервисов не готов"));
    const Json reply = co_await signer->sessionCall(std::move(request));
    // Only the JSON value true passes; a missing field or the text "true" is refused.
    if (!reply.is_object() || !reply.contains("allowed") || reply["allowed"] != true)
        refuse(QStringLiteral("Локальная защита не подтвердила команду сервисов"));
    co_return reply;
}

// Runs one command in three phases: admit it, carry out its step, and send back a signed result.
// After each wait it tests that the object still exists and the context is the same, since either
// can change while it is suspended. Failures inside the phases become a status and are not thrown
// to the caller.
QCoro::Task<> ServiceOwnerBridge::receive(Json frame, std::function<void(const Json &)> send)
{
    QPointer<ServiceOwnerBridge> self(this);
    const Json jobId = frame.value("job_id", Json());
    // Holds copies of the job id and the callback, so it can still report after the bridge has
    // been deleted.
    const auto status = [jobId, send](const QString &state, const QString &detail) {
        send(DeviceResources::jobState(jobId, state, detail));
    };
    const auto gone = [&self] {
        if (!self || !self->_link)
            refuse(QStringLiteral("Аккаунт или сеть изменились"));
    };

    // Phase 1: the owner process and the grants admit the command.
    QString context;
    Json intent;
    QString sender;
    OwnerGrant grant;
    QString id;
    try {
        context = this->context();
        Json open = Json::object();
        open["op"] = "desktop.open";
        open["network"] = _link->networkId().value_or(QString()).toStdString();
        open["peer"] = frame.value("sender_id", Json());
        open["signed"] = parseObject(textOf(frame, "security").toStdString());
        const Json opened = co_await _native(std::move(open));
        gone();
        _current(context);
        // From here on the command is what the owner process opened from the signed part. The
        // frame's own text serves only for the comparison below.
        intent = opened.value("desktop", Json());
        const QString network = _link->networkId().value_or(QString());
        const QString device = _link->deviceId().value_or(QString());
        sender = textOf(intent, "sender");
        const Json claimed = parseObject(textOf(frame, "text").toStdString());
        // Ties the opened command to this network, to this device as target and to the frame that
        // carried it, and refuses a command this device sent to itself. The last test compares
        // both versions in goJson form, so the readable text must say the same as the signed one.
        const bool admitted = intent.is_object() && textOf(intent, "action") == QLatin1String(kAction)
                              && isText(intent, "sender") && sender != device && isText(intent, "target")
                              && textOf(intent, "target") == device && isText(intent, "id")
                              && isText(frame, "command_id") && textOf(intent, "id") == textOf(frame, "command_id")
                              && isText(intent, "network") && textOf(intent, "network") == network
                              && isText(frame, "sender_id") && sender == textOf(frame, "sender_id")
                              && frame.value("project_id", Json()) == "resource-native-v1"
                              && frame.value("full_access", Json()) == false && goJson(intent) == goJson(claimed);
        if (!admitted)
            refuse(kRefused);
        grant = co_await _authorize(sender);
        gone();
        id = textOf(intent, "id");
        // A second copy of a running command is refused before anything is inserted, so the first
        // one keeps its entry.
        if (_inProgress.contains(id)) {
            id.clear();
            refuse(kRefused);
        }
        _inProgress.insert(id);
    } catch (...) {
        // Every failed check gives the same sentence, so the sender does not learn which one it
        // was.
        status(QStringLiteral("failed"), kRefused);
        co_return;
    }
    // The id leaves the commands in progress on every way out.
    struct Progress {
        // A QPointer, because the bridge may be deleted before this coroutine frame goes.
        QPointer<ServiceOwnerBridge> owner;
        QString id;
        ~Progress()
        {
            if (owner)
                owner->_inProgress.erase(id);
        }
    } progress{self, id};
    status(QStringLiteral("accepted"), QString());

    // Phase 2: the transfer step.
    bool run = false;
    Json reply = Json::object();
    QString error;
    try {
        const Json step = parseObject(textOf(intent, "value").toStdString());
        // Set before the step starts, because it decides how a failure is reported: an error
        // during "run" leaves open whether the service has acted.
        run = step.value("stage", Json()) == "run";
        QCoro::Task<Json> stepping = _frame(sender, grant.key, grant.revision, step);
        reply = co_await std::move(stepping);
        gone();
        _current(context);
        // The grants may have changed while the step ran. If the revision went from 4 to 5, the
        // command ends with an error even though the step returned.
        const OwnerGrant again = co_await _authorize(sender);
        gone();
        if (again.revision != grant.revision)
            refuse(QStringLiteral("Удалённый доступ изменился"));
    } catch (...) {
        error = formatTextOr(std::current_exception(), kUnconfirmed);
    }
    // Without the bridge nothing can be signed, so no further status follows "accepted".
    if (!self)
        co_return;
    // A failed "run" step is reported as "unknown" and any other failed step as "failed".
    const QString state = error.isEmpty() ? QStringLiteral("completed")
                                          : (run ? QStringLiteral("unknown") : QStringLiteral("failed"));

    // Phase 3: the owner process signs the answer.
    try {
        gone();
        Json result = Json::object();
        result["version"] = 1;
        result["kind"] = "resource-result";
        result["network"] = _link->networkId().value_or(QString()).toStdString();
        result["sender"] = _link->deviceId().value_or(QString()).toStdString();
        // The answer travels the other way, so the sender of the command becomes its target.
        result["target"] = intent["sender"];
        result["id"] = intent["id"];
        // Binds the answer to this one request, so it cannot be taken for the answer to another.
        result["request_sha256"] = DeviceResources::requestDigest(intent, textOf(frame, "security").toStdString()).toStdString();
        result["state"] = state.toStdString();
        result["result"] = reply;
        result["error"] = error.toStdString();
        result["issued"] = _link->controller().clock().unixSeconds();
        _current(context);
        Json signing = Json::object();
        signing["op"] = "desktop.result";
        signing["resource_result"] = result;
        const Json answered = co_await _native(std::move(signing));
        gone();
        _current(context);
        // Signing is a wait too, so the grants are read a last time: a signed result is sent only
        // while the revision that admitted the command still holds.
        const OwnerGrant last = co_await _authorize(sender);
        gone();
        if (last.revision != grant.revision)
            refuse(QStringLiteral("Удалённый доступ отозван"));
        _current(context);
        Json detail = Json::object();
        detail["signed_resource_result"] = answered.value("signed", Json());
        status(state, QString::fromStdString(detail.dump()));
    } catch (...) {
        // Without a signed answer only the bare state goes out, and a "run" step stays "unknown"
        // even if it had completed.
        status(run ? QStringLiteral("unknown") : QStringLiteral("failed"), kRefused);
    }
}

} // namespace quillon
