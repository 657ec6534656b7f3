#pragma once

#include "json_types.h"
#include "remote_wake.h"

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace quillon {

class DeviceResources;
class NetworkLink;

// The nine power actions between the owner's devices, as the requester
// sends and checks them. The target-side checks live with DeviceResources.
namespace power_action {
inline constexpr char inspect[] = "power.inspect";
inline constexpr char offer[] = "power.offer";
inline constexpr char routes[] = "power.routes";
inline constexpr char configure[] = "power.configure";
inline constexpr char reserve[] = "power.reserve";
inline constexpr char signal[] = "power.signal";
inline constexpr char prepare[] = "power.prepare";
inline constexpr char probe[] = "power.probe";
inline constexpr char shutdown[] = "power.shutdown";
} // namespace power_action

// Payloads, keys in their wire order.
Json configurePayload(const Json &offerProof, const Json &policy);
Json reservePayload(const WakeRoute &route, const QString &signalId, const Json &policy);
Json signalPayload(const WakeRoute &route);
Json probePayload(const QString &nonce);
Json preparePayload(const QString &testId, WakeMode mode, const QString &nonce, const QString &configuration);
// The command id of a reservation: "reserve-" and 64 hex digits.
QString reserveCommandId(const QString &signalId, const WakeRoute &route);
// The relay path of a target's signed wake permission, the id as one escaped segment.
QString wakePermissionPath(const QString &device);

// Reply checks. Each gives what the requester takes from a good reply.
// The entries of a "power.routes" reply that name the route's profile and revision.
Json routeEntries(const Json &reply, const WakeRoute &route);
// The first entry's cooldown in seconds (0 when it has none).
qint64 cooldownSeconds(const Json &entry);
// The reservation's end (Unix seconds) when the mediator reserved the signal
// at least 5 s ahead of `nowSeconds`.
std::optional<qint64> reservationEnd(const Json &reply, const QString &signalId, qint64 nowSeconds);
bool signalConfirmed(const Json &reply);
bool prepareConfirmed(const Json &reply, const QString &testId);
// What a probe reply shows; "wake_probe_invalid", or the target's own code
// of a failed power test for this nonce.
WakeObservation observationOf(const Json &reply, const WakeRoute &route, const QString &nonce);

// The requester's way to the signed resource actions; tests script it.
class WakeResourceActions {
public:
    virtual ~WakeResourceActions();
    virtual QCoro::Task<Json> request(QString device, QString action, Json payload,
                                      std::optional<QString> commandId) = 0;
    virtual QCoro::Task<QString> powerPeerKey(QString device) = 0;
    virtual QCoro::Task<bool> hasRequest(QString commandId, QString device) = 0;

    // Over a device-resources façade, which must outlive no operation of it.
    static std::shared_ptr<WakeResourceActions> over(DeviceResources &resources);
};

// The signed power actions of one wake operation: reservations and the one
// signal at the mediator, probes of the target, and the hand-over of the
// saved task. Make it with std::make_shared.
class SignedResourceWakePort : public std::enable_shared_from_this<SignedResourceWakePort> {
public:
    static constexpr int kCooldownQueries = 5;
    static constexpr qint64 kMaxCooldownSeconds = 15;
    static constexpr qint64 kReservationLeadSeconds = 5;

    using Prepare = std::function<QCoro::Task<>(WakeRoute route, QString testId, WakeMode mode, QString nonce)>;
    using Submit = std::function<QCoro::Task<>(QString requestId, Json task)>;

    SignedResourceWakePort(NetworkLink &link, Json task, QString requestId, Prepare prepare,
                           std::shared_ptr<WakeResourceActions> resources, Submit submit);

    // The wait between cooldown queries; a timer on the link's clock unless the creator sets another.
    std::function<QCoro::Task<>(qint64 ms)> delay;

    const QString &requestId() const { return _requestId; }
    const QString &network() const { return _network; }
    const QString &deviceId() const { return _deviceId; }
    QString originalDigest() const { return wakeDigest(_task); }
    const std::map<QString, qint64> &reservations() const { return _reservations; }

    void scope(const WakeRoute &route) const;
    QCoro::Task<> reserve(WakeRoute route, QString signalId);
    QCoro::Task<> signal(WakeRoute route, QString signalId);
    QCoro::Task<WakeObservation> observe(WakeRoute route, QString nonce);
    QCoro::Task<> prepareTest(WakeRoute route, QString testId, WakeMode mode, QString nonce);
    QCoro::Task<> submitOriginal(WakeRoute route, QString requestId, QString digest);

private:
    QCoro::Task<> _requireMediator(WakeRoute route);
    QCoro::Task<> _requireTarget(WakeRoute route);
    qint64 _nowSeconds() const;

    QPointer<NetworkLink> _link;
    std::shared_ptr<WakeResourceActions> _resources;
    QString _requestId;
    std::map<QString, qint64> _reservations;
    QString _network;
    QString _deviceId;
    Json _task;
    Prepare _prepare;
    Submit _submit;
};

} // namespace quillon
