#pragma once

#include "json_types.h"
#include "remote_wake.h"
#include "remote_wake_vault.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace quillon {

class Clock;
class DeviceResources;
class NetworkLink;
class SignedResourceWakePort;
class WakeResourceActions;

// What the route check hands to the power test: the route, the target's
// "power.inspect" reply (its "power_modes" may be tested) and the generation
// of the target's wake permission at the time of the check.
struct WakeCheckPlan {
    WakeRoute route;
    Json inspection;
    qint64 generation = 0;
};

// A route with the proof of its power test; one per target device.
struct VerifiedWakeTarget {
    WakeRoute route;
    WakeProof proof;
};

// The route's nine keys in their order, all texts.
Json _routeJson(const WakeRoute &route);
// Reads what _routeJson wrote; FormatError for a missing or non-text key or
// a method other than "wol" and "amt".
WakeRoute _route(const Json &value);
// A journal key of one target: the prefix and the wake digest of its id.
QString _targetKey(const char *prefix, const QString &device);

// The requesting side of remote wake for one network link: verified routes
// and their proofs, route preparation, the automatic set-up, and the power
// operations (a task for a sleeping host, a manual wake, the power test and
// the power button). Shared by reference counting; one per link, a child of
// it. After `dispose` it is deleted on the event loop: holders keep a
// QPointer.
class RemoteWakeClient : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kRequestLimitMs = 15'000;
    static constexpr qint64 kRefreshSpacingMs = 1'800'000;
    static constexpr qint64 kRevalidateWithinMs = 86'400'000;
    static constexpr qint64 kAutomaticSpacingMs = 30'000;
    static constexpr int kAutomaticTargets = 4;
    static constexpr int kButtonProbes = 30;
    static constexpr qint64 kButtonPauseMs = 1'000;
    static constexpr char kVerifiedTargetsId[] = "verified-targets-v2";
    static constexpr char kAppVersion[] = "0.28.9+320";
    // The power button's refusal while no automatic route is set up.
    static const QString kNoConfiguredRoute;

    using Progress = std::function<void(QString)>;
    using Submit = std::function<QCoro::Task<>(QString commandId, Json task)>;

    // The link's client, a new one when it has none or it was disposed; one more holder.
    static RemoteWakeClient &acquire(NetworkLink &link);
    // The link's own hold, taken once and kept until the link is disposed.
    static RemoteWakeClient &linkHold(NetworkLink &link);
    static RemoteWakeClient *heldByLink(const NetworkLink &link);
    static void releaseLinkHold(NetworkLink &link);
    // One holder less; the last one disposes the client.
    void release();
    void dispose();

    int refCount() const { return _refCount; }
    bool disposed() const { return _disposed; }
    NetworkLink *link() const { return _link; }

    QString scope() const;
    VaultWakeJournal journal() const;
    bool valid(const QString &scope) const;
    void check(const QString &scope) const;

    bool canWake(const std::optional<QString> &device) const;
    std::optional<VerifiedWakeTarget> target(const QString &device) const;
    std::set<WakeMode> modesFor(const QString &device) const;
    bool pendingPowerFor(const QString &device) const;
    bool journalReady() const { return _journalReady; }
    bool configuring() const { return _configuring; }

    // Finds or sets up a wake route to the target.
    QCoro::Task<WakeCheckPlan> prepare(QString target, Progress progress, bool automatic = false);
    // The automatic route set-up for the trusted desktops that are online.
    QCoro::Task<> configureAvailable();
    // Whether the route this device last proved for the plan's target, kept
    // in the journal (also once forgotten as changed), differs from the plan
    // only by the configuration digest that now covers "wake_lasting".
    QCoro::Task<bool> provenBeforeLasting(WakeCheckPlan plan);

    // Saved tasks for a sleeping host.
    QCoro::Task<> guardNormal(QString host);
    std::vector<Json> pendingFor(const QString &host) const;
    QCoro::Task<> execute(QString host, QString commandId, Json payload, Submit submit, Progress progress);
    QCoro::Task<> cancelWaiting(QString commandId);
    QCoro::Task<QString> reconcile(QString commandId);
    QCoro::Task<QString> savedText(QString commandId);
    // A manual wake through the verified route; sends no task.
    QCoro::Task<WakeObservation> wakeOnly(QString host, Progress progress);
    // The attended power test of a prepared route.
    QCoro::Task<WakeProof> test(WakeCheckPlan plan, WakeMode mode, Progress progress);
    // The power button: the route of the automatic set-up, no proof needed.
    QCoro::Task<WakeObservation> tryConfiguredWake(QString host, Progress progress);

    std::shared_ptr<SignedResourceWakePort> _port(QString id, Json payload, Submit submit);

    // A power operation runs; the screens read it and the account guard answers it.
    bool busy = false;

    // The signed resource actions and this computer's wake inspection; tests
    // put scripts in their place right after the first acquire.
    std::shared_ptr<WakeResourceActions> actions;
    std::function<QCoro::Task<Json>()> inspect;

Q_SIGNALS:
    void changed();
    // A load of the journal ended (the operations wait for it).
    void loadFinished();

private:
    explicit RemoteWakeClient(NetworkLink &link);

    void _changed();
    QCoro::Task<> _load(QString scope);
    QCoro::Task<WakeProof> _revalidate(QString scope, VaultWakeJournal journal, QString target, WakeRoute route,
                                       WakeProof proof, Json record);
    QCoro::Task<> _refreshExpiring();
    QCoro::Task<Json> _request(QString device, QString action, Json payload);
    // What preparing a route learns of its target before it looks for a mediator.
    struct PreparedTarget {
        QString id;
        Json inspection;
        Json offer;
        QString configuration;
        Json signedPermission;
        QString key;
        QString network;
        Json permission;
    };
    struct ChosenProfile {
        Json profile;
        QString mediator;
    };
    QCoro::Task<PreparedTarget> _readTarget(QString targetId, QString wanted);
    QCoro::Task<> _forgetChangedRoute(PreparedTarget target, QString wanted);
    std::vector<QString> _mediatorCandidates(const QString &targetId) const;
    QCoro::Task<std::optional<ChosenProfile>> _firstMediator(std::vector<QString> candidates, QString wanted,
                                                             std::function<void()> announce,
                                                             std::function<QCoro::Task<Json>(QString)> ask,
                                                             std::function<std::optional<Json>(const Json &)> accept);
    static WakeCheckPlan _checkPlan(const PreparedTarget &target, const ChosenProfile &chosen,
                                    const QString &mediatorKey);
    QCoro::Task<> _markSavedTask(VaultWakeJournal store, QString commandId, std::optional<Json> request, QString phase,
                                 QString wanted);
    QCoro::Task<> _awaitLoading();
    QCoro::Task<> _refreshPending(QString scope);
    std::shared_ptr<class RemoteWakeController> _controller(const QString &scope,
                                                            std::shared_ptr<SignedResourceWakePort> port,
                                                            Progress progress);
    void _notify();
    Clock &clock() const;
    qint64 nowMicros() const;

    int _refCount = 0;
    QPointer<NetworkLink> _link;
    DeviceResources *_resources = nullptr;
    std::map<QString, VerifiedWakeTarget> _verifiedMap;
    std::vector<QString> _verifiedOrder;
    std::map<QString, std::set<WakeMode>> _modes;
    std::set<QString> _pendingPower;
    QString _loadedScope;
    std::optional<QString> _identity;
    bool _disposed = false;
    bool _journalReady = false;
    qint64 _nextRefresh = 0;    // Unix milliseconds
    int _loadGeneration = 0;
    bool _loading = false;
    std::vector<Json> _pending;
    std::optional<QString> _attempt;
    int _attemptCounter = 0;
    bool _configuring = false;
    qint64 _nextAutomatic = 0; // Unix milliseconds
};

} // namespace quillon
