#include "remote_wake_transport.h"

#include "clock.h"
#include "device_resources.h"
#include "errors.h"
#include "json_members.h"
#include "network.h"
#include "workspace.h"

#include <QUrl>

#include <algorithm>

namespace quillon {

namespace {

[[noreturn]] void refuse(const QString &code) { throw FormatError(code, code); }
[[noreturn]] void refuse(const char *code) { refuse(QString::fromUtf8(code)); }

std::string utf8(const QString &text) { return text.toStdString(); }

bool textIs(const Json &object, const char *key, const QString &expected)
{
    return object.is_object() && object.contains(key) && object[key].is_string()
           && object[key].get<std::string>() == utf8(expected);
}

std::optional<QString> textAt(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key) || !object[key].is_string())
        return std::nullopt;
    return QString::fromStdString(object[key].get<std::string>());
}

// The device-resources façade as the port uses it.
class FacadeActions final : public WakeResourceActions {
public:
    explicit FacadeActions(DeviceResources &resources) : _resources(&resources) {}

    QCoro::Task<Json> request(QString device, QString action, Json payload, std::optional<QString> commandId) override
    {
        QCoro::Task<Json> asking = facade().request(device, action, payload, commandId);
        co_return co_await std::move(asking);
    }
    QCoro::Task<QString> powerPeerKey(QString device) override
    {
        QCoro::Task<QString> keying = facade().powerPeerKey(device);
        co_return co_await std::move(keying);
    }
    QCoro::Task<bool> hasRequest(QString commandId, QString device) override
    {
        QCoro::Task<bool> looking = facade().hasRequest(commandId, device);
        co_return co_await std::move(looking);
    }

private:
    DeviceResources &facade() const
    {
        if (!_resources)
            refuse("wake_scope_changed");
        return *_resources;
    }
    QPointer<DeviceResources> _resources;
};

} // namespace

// --- the catalogue ----------------------------------------------------------

Json configurePayload(const Json &offerProof, const Json &policy)
{
    Json payload = Json::object();
    payload["offer"] = offerProof;
    payload["policy"] = policy;
    return payload;
}

Json reservePayload(const WakeRoute &route, const QString &signalId, const Json &policy)
{
    Json payload = Json::object();
    payload["profile"] = utf8(route.id);
    payload["revision"] = utf8(route.revision);
    payload["signal_id"] = utf8(signalId);
    payload["policy"] = policy;
    return payload;
}

Json signalPayload(const WakeRoute &route)
{
    Json payload = Json::object();
    payload["profile"] = utf8(route.id);
    payload["revision"] = utf8(route.revision);
    return payload;
}

Json probePayload(const QString &nonce)
{
    Json payload = Json::object();
    payload["nonce"] = utf8(nonce);
    return payload;
}

Json preparePayload(const QString &testId, WakeMode mode, const QString &nonce, const QString &configuration)
{
    Json payload = Json::object();
    payload["test_id"] = utf8(testId);
    payload["mode"] = utf8(wakeModeName(mode));
    payload["nonce"] = utf8(nonce);
    payload["configuration"] = utf8(configuration);
    payload["owner_present"] = true;
    return payload;
}

QString reserveCommandId(const QString &signalId, const WakeRoute &route)
{
    Json parts = Json::array();
    parts.push_back(utf8(signalId));
    parts.push_back(utf8(route.binding()));
    return QStringLiteral("reserve-") + wakeDigest(parts);
}

QString wakePermissionPath(const QString &device)
{
    return QStringLiteral("/api/wake-permission/") + QString::fromLatin1(QUrl::toPercentEncoding(device));
}

Json routeEntries(const Json &reply, const WakeRoute &route)
{
    Json kept = Json::array();
    const Json profiles = reply.is_object() ? reply.value("profiles", Json::array()) : Json::array();
    if (!profiles.is_array())
        return kept;
    for (const Json &entry : profiles)
        if (textIs(entry, "profile", route.id) && textIs(entry, "revision", route.revision))
            kept.push_back(entry);
    return kept;
}

qint64 cooldownSeconds(const Json &entry)
{
    const std::optional<qint64> seconds = jsonInteger(jsonAt(entry, "cooldown_seconds"));
    return seconds && *seconds >= 1 ? *seconds : 0;
}

std::optional<qint64> reservationEnd(const Json &reply, const QString &signalId, qint64 nowSeconds)
{
    const std::optional<qint64> expires = jsonInteger(jsonAt(reply, "expires"));
    if (!reply.is_object() || reply.value("reserved", Json()) != true || !textIs(reply, "signal_id", signalId)
        || !expires || *expires < nowSeconds + SignedResourceWakePort::kReservationLeadSeconds)
        return std::nullopt;
    return expires;
}

bool signalConfirmed(const Json &reply)
{
    return textIs(reply, "state", QStringLiteral("signal_accepted")) && reply.value("signal_confirmed", Json()) == true;
}

bool prepareConfirmed(const Json &reply, const QString &testId)
{
    return reply.is_object() && reply.value("prepared", Json()) == true && textIs(reply, "test_id", testId);
}

WakeObservation observationOf(const Json &reply, const WakeRoute &route, const QString &nonce)
{
    const std::optional<qint64> protocol = jsonInteger(jsonAt(reply, "protocol"));
    const std::optional<QString> configuration = textAt(reply, "configuration");
    const std::optional<QString> boot = textAt(reply, "boot");
    if (!protocol || *protocol != 1 || !textIs(reply, "nonce", nonce) || !configuration || !boot)
        refuse("wake_probe_invalid");
    if (textIs(reply, "power_test_nonce", nonce))
        if (const std::optional<QString> failure = textAt(reply, "power_test_error"))
            refuse(*failure);
    WakeObservation seen;
    seen.network = route.network;
    seen.target = route.target;
    seen.targetKey = route.targetKey;
    seen.nonce = nonce;
    seen.configuration = *configuration;
    seen.boot = *boot;
    seen.ready = reply.value("ready", Json()) == true;
    seen.probeCompleted = reply.value("probe_completed", Json()) == true;
    seen.sleepCounter = jsonInteger(jsonAt(reply, "sleep_counter"));
    seen.hibernateCounter = jsonInteger(jsonAt(reply, "hibernate_counter"));
    seen.preparedTest = textAt(reply, "prepared_test");
    if (const std::optional<QString> mode = textAt(reply, "confirmed_mode"))
        seen.confirmedMode = wakeModeNamed(*mode);
    return seen;
}

// --- the port ----------------------------------------------------------------

WakeResourceActions::~WakeResourceActions() = default;

std::shared_ptr<WakeResourceActions> WakeResourceActions::over(DeviceResources &resources)
{
    return std::make_shared<FacadeActions>(resources);
}

SignedResourceWakePort::SignedResourceWakePort(NetworkLink &link, Json task, QString requestId, Prepare prepare,
                                               std::shared_ptr<WakeResourceActions> resources, Submit submit)
    : _link(&link),
      _resources(std::move(resources)),
      _requestId(std::move(requestId)),
      _network(link.networkId().value_or(QString())),
      _deviceId(link.deviceId().value_or(QString())),
      // Through text and back: nothing the caller keeps shares the copy.
      _task(Json::parse(task.dump())),
      _prepare(std::move(prepare)),
      _submit(std::move(submit))
{
    QPointer<NetworkLink> owner(&link);
    delay = [owner](qint64 ms) -> QCoro::Task<> {
        if (!owner)
            refuse("wake_scope_changed");
        return owner->controller().clock().sleep(ms);
    };
}

qint64 SignedResourceWakePort::_nowSeconds() const
{
    if (!_link)
        refuse("wake_scope_changed");
    return _link->controller().clock().unixSeconds();
}

void SignedResourceWakePort::scope(const WakeRoute &route) const
{
    if (!_link || _link->disposed() || !_link->signedIn() || !_link->trusted())
        refuse("wake_scope_changed");
    const QString network = _link->networkId().value_or(QString());
    if (network != route.network || network != _network || _link->deviceId().value_or(QString()) != _deviceId
        || _deviceId.isEmpty())
        refuse("wake_scope_changed");
}

QCoro::Task<> SignedResourceWakePort::_requireMediator(WakeRoute route)
{
    if (route.mediatorKey.isEmpty())
        refuse("wake_mediator_changed");
    QCoro::Task<QString> keying = _resources->powerPeerKey(route.mediator);
    const QString key = co_await std::move(keying);
    if (key != route.mediatorKey)
        refuse("wake_mediator_changed");
}

QCoro::Task<> SignedResourceWakePort::_requireTarget(WakeRoute route)
{
    QCoro::Task<QString> keying = _resources->powerPeerKey(route.target);
    const QString key = co_await std::move(keying);
    if (key != route.targetKey)
        refuse("wake_target_changed");
}

QCoro::Task<> SignedResourceWakePort::reserve(WakeRoute route, QString signalId)
{
    const std::shared_ptr<SignedResourceWakePort> keep = shared_from_this();
    scope(route);
    QCoro::Task<> checking = _requireMediator(route);
    co_await std::move(checking);

    for (int pass = 0;; ++pass) {
        scope(route);
        if (pass >= kCooldownQueries)
            throw FormatError(QStringLiteral("wake_cooldown"),
                              QStringLiteral("Посредник занят другой проверкой. Повторите позже"));
        const Json empty = Json::object();
        QCoro::Task<Json> listing = _resources->request(route.mediator, QString::fromLatin1(power_action::routes),
                                                        empty, std::nullopt);
        const Json reply = co_await std::move(listing);
        scope(route);
        const Json entries = routeEntries(reply, route);
        if (entries.empty())
            throw FormatError(QStringLiteral("wake_routes_changed"), QStringLiteral("Маршрут пробуждения изменился"));
        const qint64 cooldown = cooldownSeconds(entries.front());
        if (cooldown == 0)
            break;
        QCoro::Task<> waiting = delay(std::min(cooldown, kMaxCooldownSeconds) * 1000);
        co_await std::move(waiting);
    }

    QCoro::Task<Json> fetching = _link->call(wakePermissionPath(route.target));
    const Json permission = co_await std::move(fetching);
    scope(route);

    const Json policy = permission.is_object() ? permission.value("signed", Json()) : Json();
    const Json payload = reservePayload(route, signalId, policy);
    QCoro::Task<Json> reserving = _resources->request(route.mediator, QString::fromLatin1(power_action::reserve),
                                                      payload, reserveCommandId(signalId, route));
    const Json reply = co_await std::move(reserving);
    scope(route);
    const std::optional<qint64> end = reservationEnd(reply, signalId, _nowSeconds());
    if (!end)
        throw FormatError(QStringLiteral("wake_reservation_invalid"),
                          QStringLiteral("Посредник не подтвердил готовность сигнала"));
    _reservations[signalId] = *end;
}

QCoro::Task<> SignedResourceWakePort::signal(WakeRoute route, QString signalId)
{
    const std::shared_ptr<SignedResourceWakePort> keep = shared_from_this();
    scope(route);
    if (!isWakeHex64(route.id) || !isWakeHex64(route.revision))
        refuse("wake_profile_not_configured");
    QCoro::Task<> checking = _requireMediator(route);
    co_await std::move(checking);
    scope(route);

    QCoro::Task<bool> looking = _resources->hasRequest(signalId, route.mediator);
    const bool journalled = co_await std::move(looking);
    if (!journalled) {
        const auto reserved = _reservations.find(signalId);
        if (reserved == _reservations.end() || reserved->second < _nowSeconds()) {
            QCoro::Task<> reserving = reserve(route, signalId);
            co_await std::move(reserving);
        }
    }
    const Json payload = signalPayload(route);
    QCoro::Task<Json> signalling = _resources->request(route.mediator, QString::fromLatin1(power_action::signal),
                                                       payload, signalId);
    const Json reply = co_await std::move(signalling);
    scope(route);
    if (!signalConfirmed(reply))
        refuse("wake_signal_unknown_no_replay");
}

QCoro::Task<WakeObservation> SignedResourceWakePort::observe(WakeRoute route, QString nonce)
{
    const std::shared_ptr<SignedResourceWakePort> keep = shared_from_this();
    scope(route);
    QCoro::Task<> before = _requireTarget(route);
    co_await std::move(before);

    const Json payload = probePayload(nonce);
    Json reply;
    try {
        QCoro::Task<Json> probing = _resources->request(route.target, QString::fromLatin1(power_action::probe),
                                                        payload, std::nullopt);
        reply = co_await std::move(probing);
    } catch (const FormatError &e) {
        if (e.detail() == kDeviceOffline)
            throw TimeoutFailure(QStringLiteral("Целевой компьютер пока не подключился"));
        throw;
    }
    scope(route);
    QCoro::Task<> after = _requireTarget(route);
    co_await std::move(after);
    scope(route);
    co_return observationOf(reply, route, nonce);
}

QCoro::Task<> SignedResourceWakePort::prepareTest(WakeRoute route, QString testId, WakeMode mode, QString nonce)
{
    const std::shared_ptr<SignedResourceWakePort> keep = shared_from_this();
    scope(route);
    QCoro::Task<> reserving = reserve(route, testId);
    co_await std::move(reserving);
    QCoro::Task<> checking = _requireTarget(route);
    co_await std::move(checking);
    scope(route);
    if (!_prepare)
        refuse("wake_test_not_admitted");
    QCoro::Task<> arming = _prepare(route, testId, mode, nonce);
    co_await std::move(arming);
    scope(route);
}

QCoro::Task<> SignedResourceWakePort::submitOriginal(WakeRoute route, QString requestId, QString digest)
{
    const std::shared_ptr<SignedResourceWakePort> keep = shared_from_this();
    scope(route);
    if (requestId != _requestId || digest != originalDigest())
        refuse("wake_original_changed");
    if (!_submit)
        refuse("wake_original_changed");
    const Json copy = Json::parse(_task.dump());
    QCoro::Task<> handing = _submit(requestId, copy);
    co_await std::move(handing);
    scope(route);
}

} // namespace quillon
