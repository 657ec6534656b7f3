// The wake client's shared state, sharing, loads, proof refresh and route
// preparation. The power operations are remote_wake_client_power.cpp.

#include "remote_wake_client.h"

#include "async.h"
#include "clock.h"
#include "device_resources.h"
#include "errors.h"
#include "network.h"
#include "remote_wake_checks.h"
#include "remote_wake_native.h"
#include "remote_wake_permission.h"
#include "remote_wake_requests.h"
#include "remote_wake_transport.h"
#include "workspace.h"

#include <QHash>

namespace quillon {

namespace {

using wake_checks::kChanged;
using wake_checks::optionalText;
using wake_checks::refuse;

// The strict counterpart of optionalText: a missing or non-text field throws, so a damaged journal
// record cannot turn into a route with blank fields.
QString textAt(const Json &value, const char *key)
{
    if (!value.is_object() || !value.contains(key) || !value[key].is_string())
        throw FormatError(QStringLiteral("route %1 is not a text").arg(QLatin1String(key)));
    return QString::fromStdString(value[key].get<std::string>());
}

// Each client is a child of its link and dies with it, so its entry then reads null, even if a
// later link gets the same address as key.
QHash<const NetworkLink *, QPointer<RemoteWakeClient>> &shared()
{
    static QHash<const NetworkLink *, QPointer<RemoteWakeClient>> table;
    return table;
}

// An absent id is spelled "null", so that a scope keeps its three fields.
QString part(const std::optional<QString> &value) { return value.value_or(QStringLiteral("null")); }

// A missing "trusted" counts as not trusted, while a missing "revoked" counts as not revoked.
bool eligibleHost(const Json &device)
{
    return device.is_object() && device.value("kind", Json()) == "host" && device.value("trusted", Json()) == true
           && device.value("revoked", Json()) != true;
}

// Wakes the waiter of a race once, from whichever side ends first: the
// bell rings by a change of its name.
struct Race {
    std::optional<Json> value;
    std::exception_ptr failure;
    bool done = false;
    std::unique_ptr<QObject> bell = std::make_unique<QObject>();
    // May be called from both sides. Only the first call changes the name and so emits
    // objectNameChanged; later ones find it set and do nothing.
    void ring() const
    {
        if (bell->objectName().isEmpty())
            bell->setObjectName(QStringLiteral("rung"));
    }
};

// Shares ownership of the race, because the task may end long after the waiter timed out and left.
// Its exception is stored rather than thrown, so the waiter can rethrow it in its own frame.
QCoro::Task<> settle(std::shared_ptr<Race> race, QCoro::Task<Json> task)
{
    try {
        Json value = co_await std::move(task);
        race->value = std::move(value);
    } catch (...) {
        race->failure = std::current_exception();
    }
    // Set before the bell rings, because the waiter may resume inside ring() and decides by this
    // flag whether it has an answer or ran out of time.
    race->done = true;
    race->ring();
}

} // namespace

// Equal ids give equal keys, so a record is found again by the id alone. The prefix separates the
// kinds of record kept for one device: "target-", "manual-target-" and "automatic-route-".
QString _targetKey(const char *prefix, const QString &device)
{
    return QString::fromLatin1(prefix) + wakeDigest(Json(device.toStdString()));
}

// The inverse of _route. Both must agree on the field names, or stored routes can no longer be
// read back.
Json _routeJson(const WakeRoute &route)
{
    Json json = Json::object();
    json["id"] = route.id.toStdString();
    json["network"] = route.network.toStdString();
    json["target"] = route.target.toStdString();
    json["target_key"] = route.targetKey.toStdString();
    json["mediator"] = route.mediator.toStdString();
    json["mediator_key"] = route.mediatorKey.toStdString();
    json["configuration"] = route.configuration.toStdString();
    json["revision"] = route.revision.toStdString();
    json["method"] = wakeMethodName(route.method).toStdString();
    return json;
}

// Throws FormatError on a missing field or an unknown method name. In _load this fails the whole
// load; provenBeforeLasting takes it as having no earlier proof.
WakeRoute _route(const Json &value)
{
    WakeRoute route;
    route.id = textAt(value, "id");
    route.network = textAt(value, "network");
    route.target = textAt(value, "target");
    route.targetKey = textAt(value, "target_key");
    route.mediator = textAt(value, "mediator");
    route.mediatorKey = textAt(value, "mediator_key");
    route.configuration = textAt(value, "configuration");
    route.revision = textAt(value, "revision");
    const std::optional<WakeMethod> method = wakeMethodNamed(textAt(value, "method"));
    if (!method)
        throw FormatError(QStringLiteral("route method unknown"));
    route.method = *method;
    return route;
}

// --- sharing ------------------------------------------------------------------

RemoteWakeClient &RemoteWakeClient::acquire(NetworkLink &link)
{
    // A reference into the table, so the assignment below also stores the new client for the next
    // caller.
    QPointer<RemoteWakeClient> &entry = shared()[&link];
    // A disposed client stays non-null until its deferred deletion runs, so the flag is tested as
    // well as the pointer.
    if (!entry || entry->_disposed) {
        entry = new RemoteWakeClient(link);
        // No change signal has reached the new client yet, so this call sets its first identity
        // and starts the first load.
        entry->_changed();
    }
    // Counted for the new and the shared client alike; each acquire needs one release.
    ++entry->_refCount;
    return *entry;
}

namespace {
// The references held in the name of a link itself, apart from those that callers of acquire hold.
QHash<const NetworkLink *, QPointer<RemoteWakeClient>> &linkHolds()
{
    static QHash<const NetworkLink *, QPointer<RemoteWakeClient>> table;
    return table;
}
} // namespace

RemoteWakeClient &RemoteWakeClient::linkHold(NetworkLink &link)
{
    // Takes one reference however often it is called: later calls find the live entry and do not
    // count again.
    QPointer<RemoteWakeClient> &held = linkHolds()[&link];
    if (!held || held->_disposed) {
        held = &acquire(link);
        // The address serves only as a key here and is never dereferenced, since the link is
        // already being destroyed when this runs.
        QObject::connect(&link, &QObject::destroyed, [key = &link] { linkHolds().remove(key); });
    }
    return *held;
}

RemoteWakeClient *RemoteWakeClient::heldByLink(const NetworkLink &link)
{
    // A plain look-up: value() adds no entry, so asking never creates a client or takes a
    // reference.
    const QPointer<RemoteWakeClient> held = linkHolds().value(&link);
    return held && !held->_disposed ? held.data() : nullptr;
}

void RemoteWakeClient::releaseLinkHold(NetworkLink &link)
{
    // The entry leaves the table before the release, so a second call finds nothing and cannot
    // give back a reference held by someone else.
    const QPointer<RemoteWakeClient> held = linkHolds().take(&link);
    if (held)
        held->release();
}

RemoteWakeClient::RemoteWakeClient(NetworkLink &link) : QObject(&link), _link(&link)
{
    _resources = new DeviceResources(link, this);
    actions = WakeResourceActions::over(*_resources);
    // A replaceable function, which configureAvailable calls to learn the network interfaces of
    // this device, not of the target.
    inspect = [] {
        NativeWakeInspector inspector;
        return inspector.inspect();
    };
    connect(&link, &NetworkLink::changed, this, &RemoteWakeClient::_changed);
    QPointer<RemoteWakeClient> self(this);
    // Answers true while a power operation keeps the client busy. The weak pointer makes the guard
    // answer false once the client is gone.
    link.registerAccountGuard(this, [self] { return self && self->busy; });
}

void RemoteWakeClient::release()
{
    // A surplus release is ignored, so the count never goes below zero.
    if (_refCount <= 0)
        return;
    if (--_refCount == 0)
        dispose();
}

// Takes effect in two steps: the flag makes valid() false at once, so running operations stop at
// their next check, while the object itself is deleted later from the event loop, after the calls
// now on the stack have returned.
void RemoteWakeClient::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    if (_link) {
        // Cut before the deferred deletion, so that no link change reaches _changed in between.
        disconnect(_link, nullptr, this, nullptr);
        _link->unregisterAccountGuard(this);
    }
    deleteLater();
}

void RemoteWakeClient::_notify()
{
    if (!_disposed)
        Q_EMIT changed();
}

// Still answers after the link has gone, since the time may be asked for by an operation that is
// just ending.
Clock &RemoteWakeClient::clock() const { return _link ? _link->controller().clock() : systemClock(); }

// Proof times are compared in microseconds, the clock gives milliseconds: 1500 becomes 1500000.
qint64 RemoteWakeClient::nowMicros() const { return clock().wallMillis() * 1000; }

// --- scope --------------------------------------------------------------------

QString RemoteWakeClient::scope() const
{
    if (!_link)
        return QStringLiteral("null|null|null");
    // With base "b", network "n" and no device yet, this gives "b|n|null". Operations keep this
    // text and compare it after each wait, so any of the three changing ends them.
    const QString base = _link->serverBase();
    return (base.isEmpty() ? QStringLiteral("null") : base) + u'|' + part(_link->networkId()) + u'|'
           + part(_link->deviceId());
}

// Built for the scope at the moment of the call. An operation that keeps the store over a wait
// must check its scope again before it writes.
VaultWakeJournal RemoteWakeClient::journal() const
{
    if (!_link)
        refuse(kChanged);
    return VaultWakeJournal(_link->deviceVault(), scope());
}

bool RemoteWakeClient::valid(const QString &wanted) const
{
    // Signing out or losing trust fails this even when the scope text stays the same. The link
    // pointer is tested before anything is asked of it.
    return !_disposed && _link && !_link->disposed() && wanted == scope() && _link->signedIn() && _link->trusted();
}

void RemoteWakeClient::check(const QString &wanted) const
{
    // Enough before the first wait of an operation. After a wait the client itself may be gone,
    // which WAKE_ALIVE tests first.
    if (!valid(wanted))
        refuse(kChanged);
}

// Has two paths: a new identity throws away what was loaded and loads again, while a change under
// the same identity only gives expiring proofs a chance to be renewed.
void RemoteWakeClient::_changed()
{
    if (_disposed || !_link)
        return;
    const QString current = scope();
    // The scope alone does not show a sign-out: "b|n|d|true|true" becomes "b|n|d|false|true", and
    // that must also drop the verified targets.
    const QString identity = current + u'|' + (_link->signedIn() ? QStringLiteral("true") : QStringLiteral("false"))
                             + u'|' + (_link->trusted() ? QStringLiteral("true") : QStringLiteral("false"));
    if (!_identity || *_identity != identity) {
        _identity = identity;
        // Set before the load has read anything. Until then the emptied map is what makes canWake
        // answer false.
        _loadedScope = current;
        _verifiedMap.clear();
        _verifiedOrder.clear();
        _modes.clear();
        _pendingPower.clear();
        if (_link->signedIn() && _link->trusted()) {
            // Stays false until _load has read the pending requests, and also if that load fails.
            _journalReady = false;
            _pending.clear();
            runDetached(_load(current), [](const QString &) {});
        }
        _notify();
        return;
    }
    // Runs on every such link change; _refreshExpiring limits its own pace by _nextRefresh.
    if (_link->signedIn() && _link->trusted())
        runDetached(_refreshExpiring(), [](const QString &) {});
}

// --- loading ------------------------------------------------------------------

QCoro::Task<> RemoteWakeClient::_awaitLoading()
{
    QPointer<RemoteWakeClient> self(this);
    // Tested again after each signal, because another load may have begun before this waiter
    // resumed.
    while (self && self->_loading) {
        SignalWait ended(self.data(), &RemoteWakeClient::loadFinished);
        co_await ended;
    }
}

// Rebuilds the verified targets, their modes and the pending requests from the journal. One
// unreadable record ends the load, while a stale, expired or foreign one is merely passed over.
QCoro::Task<> RemoteWakeClient::_load(QString wanted)
{
    QPointer<RemoteWakeClient> self(this);
    // Numbers the loads. If load 2 starts while load 1 still waits, load 1 later sees 2 instead of
    // 1 in finish() and leaves _loading set for load 2.
    const int generation = ++_loadGeneration;
    _loading = true;
    const auto finish = [self, generation] {
        if (self && self->_loadGeneration == generation) {
            self->_loading = false;
            Q_EMIT self->loadFinished();
        }
    };
    try {
        VaultWakeJournal store = journal();
        QCoro::Task<std::optional<Json>> listing = store.read(QString::fromLatin1(kVerifiedTargetsId));
        const std::optional<Json> listed = co_await std::move(listing);
        WAKE_ALIVE(self, wanted);
        // No stored listing means no verified targets. A listing whose items are no array is an
        // error.
        const Json items = listed ? listed->value("items", Json::array()) : Json::array();
        if (!items.is_array())
            throw FormatError(QStringLiteral("verified targets unreadable"));
        for (const Json &item : items) {
            if (!item.is_string())
                throw FormatError(QStringLiteral("verified target id unreadable"));
            const QString id = QString::fromStdString(item.get<std::string>());
            self->check(wanted);
            QCoro::Task<std::optional<Json>> reading = store.read(_targetKey("target-", id));
            const std::optional<Json> record = co_await std::move(reading);
            WAKE_ALIVE(self, wanted);
            // Marked by _forgetChangedRoute when the target's key or configuration changed; such a
            // route must not come back with a restart.
            if (!record || record->value("stale", Json()) == true)
                continue;
            const WakeRoute route = _route(record->value("route", Json()));
            WakeProof proof = WakeProof::fromJson(record->value("proof", Json()));
            // The window is given in milliseconds and the proof in microseconds, hence the factor.
            // _revalidate returns the same proof if it cannot extend it, so a proof inside the
            // window still counts until it really expires.
            if (proof.expires < self->nowMicros() + kRevalidateWithinMs * 1000) {
                QCoro::Task<WakeProof> renewing = self->_revalidate(wanted, store, id, route, proof, *record);
                proof = co_await std::move(renewing);
                WAKE_ALIVE(self, wanted);
            }
            // Read anew, because the renewal above may have waited on the network.
            const qint64 now = self->nowMicros();
            // The start counts and the end does not: a proof checked at 100 and expiring at 200
            // holds at 100 and 199, but not at 200. A clock set back before the check fails it
            // too.
            if (route.network != self->_link->networkId().value_or(QString()) || route.target != id
                || route.binding() != proof.binding || now < proof.checked || now >= proof.expires)
                continue;
            // An id listed twice takes only one place in the order.
            if (!self->_verifiedMap.count(id))
                self->_verifiedOrder.push_back(id);
            self->_verifiedMap[id] = VerifiedWakeTarget{route, proof};
            QCoro::Task<std::optional<Json>> manualReading = store.read(_targetKey("manual-target-", id));
            const std::optional<Json> manual = co_await std::move(manualReading);
            WAKE_ALIVE(self, wanted);
            // A manual wake was begun and its outcome not recorded as settled. This is reached
            // only for targets whose proof has just passed the tests above.
            if (manual && manual->value("phase", Json()) == "waiting")
                self->_pendingPower.insert(id);
            // The main proof gives the first mode. Further proofs add theirs only if they belong
            // to this same route and are in force now, so a test over an earlier route adds
            // nothing.
            std::set<WakeMode> modes{proof.mode};
            const Json proofs = record->value("proofs", Json::object());
            if (!proofs.is_object())
                throw FormatError(QStringLiteral("proofs unreadable"));
            for (const auto &[name, value] : proofs.items()) {
                const WakeProof other = WakeProof::fromJson(value);
                if (other.binding == route.binding() && now >= other.checked && now < other.expires)
                    modes.insert(other.mode);
            }
            self->_modes[id] = modes;
        }
        FrozenWakeRequests requests(store, self->clock());
        QCoro::Task<std::vector<Json>> pendingReading = requests.pending();
        std::vector<Json> pending = co_await std::move(pendingReading);
        WAKE_ALIVE(self, wanted);
        // Taken over only after the check, together with the ready flag, so pending requests of
        // another account never appear under this one.
        self->_pending = std::move(pending);
        self->_journalReady = true;
        // Before the notification, so that listeners of changed() no longer find a load running.
        finish();
        self->_notify();
    } catch (...) {
        // Waiters in _awaitLoading must be freed on failure too, or they would wait on a load that
        // has ended.
        finish();
        // If the account has moved on, the flag belongs to the load for the new scope and is left
        // alone. Targets read before the failure stay in the map.
        if (self && self->valid(wanted)) {
            self->_journalReady = false;
            self->_notify();
        }
    }
}

// Extends a proof without a new power test. The signed permission must still name the route's key,
// configuration and generation, and the stored test must be the one the proof came from. Every
// failure returns the old proof, whose own expiry then decides.
QCoro::Task<WakeProof> RemoteWakeClient::_revalidate(QString wanted, VaultWakeJournal store, QString target,
                                                     WakeRoute route, WakeProof proof, Json record)
{
    QPointer<RemoteWakeClient> self(this);
    try {
        QCoro::Task<Json> fetching = _link->call(wakePermissionPath(target));
        const Json reply = co_await std::move(fetching);
        WAKE_ALIVE(self, wanted);
        QCoro::Task<QString> keying = self->actions->powerPeerKey(target);
        const QString key = co_await std::move(keying);
        WAKE_ALIVE(self, wanted);
        const Json signedPermission = reply.is_object() ? reply.value("signed", Json()) : Json();
        QCoro::Task<Json> verifying = verifyWakePermission(signedPermission, self->_link->deviceVault(), key,
                                                           route.network, target, self->clock());
        const Json permission = co_await std::move(verifying);
        WAKE_ALIVE(self, wanted);
        // The generation is compared with the one stored beside the proof, so a permission that
        // was issued anew does not extend a test made under an earlier one.
        if (key != route.targetKey || permission.value("enabled", Json()) != true
            || permission.value("configuration", Json()) != route.configuration.toStdString()
            || permission.value("generation", Json()) != record.value("policy_generation", Json()))
            co_return proof;
        QCoro::Task<std::optional<Json>> reading = store.read(proof.testId);
        const std::optional<Json> test = co_await std::move(reading);
        WAKE_ALIVE(self, wanted);
        const Json form = proof.toJson();
        // The expiry is left out of the comparison on purpose: it is the one field a renewal
        // changes, and a test record already renewed must still match.
        if (!test || test->value("phase", Json()) != "verified" || test->value("binding", Json()) != form["binding"]
            || test->value("test_id", Json()) != form["test_id"] || test->value("mode", Json()) != form["mode"]
            || test->value("checked", Json()) != form["checked"])
            co_return proof;
        const Json expiresValue = permission.value("expires", Json());
        if (!expiresValue.is_number_integer())
            co_return proof;
        // The permission counts in seconds, the proof in microseconds: 20 becomes 20000000.
        const qint64 expires = expiresValue.get<qint64>() * 1'000'000;
        // A renewal only lengthens. A permission that ends earlier or at the same time leaves the
        // proof and the journal as they are.
        if (expires <= proof.expires)
            co_return proof;
        WakeProof renewed = proof;
        renewed.expires = expires;
        // The test record goes first. If the second write fails, the target record keeps the
        // shorter proof, which still matches this test and can be renewed next time.
        QCoro::Task<> writingTest = store.write(proof.testId, renewed.verifiedRecord());
        co_await std::move(writingTest);
        WAKE_ALIVE(self, wanted);
        // Starts from the whole record, so that fields not touched here, such as the policy
        // generation, survive the write.
        Json next = record;
        next["proof"] = renewed.toJson();
        Json proofs = record.value("proofs", Json::object());
        if (!proofs.is_object())
            proofs = Json::object();
        // The same proof is also kept under its mode's name, where _load looks for the modes in
        // force; both copies need the new expiry.
        proofs[wakeModeName(renewed.mode).toStdString()] = renewed.toJson();
        next["proofs"] = proofs;
        QCoro::Task<> writingTarget = store.write(_targetKey("target-", target), next);
        co_await std::move(writingTarget);
        WAKE_ALIVE(self, wanted);
        co_return renewed;
    } catch (...) {
        // Refusals of WAKE_ALIVE end here as well, so a normal return does not show that the
        // account is unchanged. Callers check again before they use the proof.
        co_return proof;
    }
}

QCoro::Task<> RemoteWakeClient::_refreshExpiring()
{
    QPointer<RemoteWakeClient> self(this);
    // Does nothing during a power operation or before the next refresh is due.
    if (busy || clock().wallMillis() < _nextRefresh)
        co_return;
    // Set before the first wait, so further link changes do not start a second refresh beside this
    // one. A failed refresh waits the full spacing too.
    _nextRefresh = clock().wallMillis() + kRefreshSpacingMs;
    const QString wanted = scope();
    try {
        VaultWakeJournal store = journal();
        // A copy, because the list may change while the loop waits.
        const std::vector<QString> order = _verifiedOrder;
        for (const QString &id : order) {
            WAKE_ALIVE(self, wanted);
            const auto found = self->_verifiedMap.find(id);
            // Forgotten since the copy was made, for example by _forgetChangedRoute.
            if (found == self->_verifiedMap.end())
                continue;
            // Copied out of the map, since the iterator may no longer be valid after the waits
            // below.
            const VerifiedWakeTarget entry = found->second;
            if (entry.proof.expires > self->nowMicros() + kRevalidateWithinMs * 1000)
                continue;
            QCoro::Task<std::optional<Json>> reading = store.read(_targetKey("target-", id));
            const std::optional<Json> record = co_await std::move(reading);
            WAKE_ALIVE(self, wanted);
            if (!record || record->value("stale", Json()) == true)
                continue;
            QCoro::Task<WakeProof> renewing = self->_revalidate(wanted, store, id, entry.route, entry.proof, *record);
            const WakeProof proof = co_await std::move(renewing);
            WAKE_ALIVE(self, wanted);
            // Looked up again after the waits. If the target has meanwhile gained another route,
            // the renewed proof belongs to the old one and is dropped.
            const auto again = self->_verifiedMap.find(id);
            if (again != self->_verifiedMap.end() && again->second.route.binding() == entry.route.binding())
                again->second = VerifiedWakeTarget{entry.route, proof};
        }
        self->_notify();
    } catch (...) {
        // Dropped: the next refresh is due in 30 minutes.
    }
}

// --- queries ------------------------------------------------------------------

bool RemoteWakeClient::canWake(const std::optional<QString> &device) const
{
    // The loaded scope is compared with the current one because the link may already show another
    // account before _changed has emptied the map.
    if (!device || !_link || !_link->signedIn() || !_link->trusted() || _loadedScope != scope())
        return false;
    const auto found = _verifiedMap.find(*device);
    // Depends on the clock, so the answer can turn false as a proof expires without any changed()
    // signal.
    if (found == _verifiedMap.end() || found->second.route.network != _link->networkId().value_or(QString())
        || !found->second.proof.valid(found->second.route, nowMicros()))
        return false;
    // A proof is not enough: the device must still be in the link's list, trusted and not revoked.
    // The first entry with this id decides, and an unlisted device cannot be woken.
    for (const Json &entry : _link->devices())
        if (entry.is_object() && entry.value("id", Json()) == device->toStdString())
            return entry.value("trusted", Json()) == true && entry.value("revoked", Json()) != true;
    return false;
}

std::optional<VerifiedWakeTarget> RemoteWakeClient::target(const QString &device) const
{
    if (!canWake(device))
        return std::nullopt;
    // Cannot throw: canWake has just found this id in the map.
    return _verifiedMap.at(device);
}

// Returns the stored set without looking at the clock or the device list, unlike canWake, so a
// mode listed here does not by itself mean the device can be woken now.
std::set<WakeMode> RemoteWakeClient::modesFor(const QString &device) const
{
    const auto found = _modes.find(device);
    return found == _modes.end() ? std::set<WakeMode>() : found->second;
}

bool RemoteWakeClient::pendingPowerFor(const QString &device) const { return _pendingPower.count(device) > 0; }

// --- requests -----------------------------------------------------------------

QCoro::Task<Json> RemoteWakeClient::_request(QString device, QString action, Json payload)
{
    std::optional<QString> commandId;
    // Set only during automatic set-up. The command id then follows from the attempt, the step
    // number, the device and the action, so a resumed attempt that takes the same steps sends the
    // same ids. For one attempt, the target's inspection is step 0, its offer step 1 and the first
    // mediator's routes step 2.
    if (_attempt) {
        Json parts = Json::array();
        parts.push_back(_attempt->toStdString());
        parts.push_back(_attemptCounter);
        parts.push_back(device.toStdString());
        parts.push_back(action.toStdString());
        commandId = QStringLiteral("setup-") + wakeDigest(parts);
        // Counts requests begun, whether or not they succeed, so that two steps with the same
        // device and action still get different ids.
        ++_attemptCounter;
    }
    auto race = std::make_shared<Race>();
    std::unique_ptr<Timer> limit = clock().createTimer();
    // The timeout rings the same bell but leaves done false; that is how the two endings are told
    // apart.
    QObject::connect(limit.get(), &Timer::timeout, race->bell.get(), [race] { race->ring(); });
    limit->start(kRequestLimitMs, false);
    // Made before the request starts, so that an answer arriving at once does not ring before
    // anything listens.
    SignalWait ended(race->bell.get(), &QObject::objectNameChanged);
    runDetached(settle(race, actions->request(device, action, payload, commandId)), [](const QString &) {});
    // A request that ended without suspending has already stored its result, and there is nothing
    // left to wait for.
    if (!race->done)
        co_await ended;
    // Stops a late timeout and frees the share of the race that the timer's connection holds.
    limit.reset();
    // The request is not cancelled by this. The device may still carry it out, and a late answer
    // goes into the race, where nobody reads it.
    if (!race->done)
        throw TimeoutFailure(QStringLiteral("Устройство не ответило вовремя"));
    if (race->failure)
        std::rethrow_exception(race->failure);
    // Present here: settle stores either a value or a failure before it sets done.
    co_return *race->value;
}

// --- preparation --------------------------------------------------------------

namespace {

// A failure of one candidate mediator: an unknown outcome ends it all, others
// move on to the next candidate.
void judgeCandidateFailure(const QPointer<RemoteWakeClient> &self, const QString &wanted, std::exception_ptr failure)
{
    // Comes before the failure is looked at, so a changed account ends the search instead of
    // passing for one unfit candidate.
    if (!self || !self->valid(wanted))
        refuse(kChanged);
    try {
        std::rethrow_exception(failure);
    } catch (const ResourceActionFailure &e) {
        // The mediator may have acted, so asking another could do the work twice. The rethrow
        // leaves the function, since the catch-all beside it does not take exceptions thrown by
        // this handler. Returning normally means that the next candidate may be tried.
        if (e.uncertain())
            throw;
    } catch (...) { }
}

// Of a mediator's listed profiles, the first for this target and its key:
// hardware management first, else one of the offer's configuration.
std::optional<Json> listedProfile(const Json &reply, const QString &target, const QString &targetKey,
                                  const QString &configuration)
{
    const Json profiles = reply.is_object() ? reply.value("profiles", Json::array()) : Json::array();
    std::vector<Json> amt;
    std::vector<Json> others;
    if (profiles.is_array())
        for (const Json &profile : profiles) {
            // An absent or non-text field compares unequal to a text, so an incomplete profile is
            // passed over here.
            if (optionalText(profile, "target") != target || optionalText(profile, "target_key") != targetKey)
                continue;
            const bool isAmt = optionalText(profile, "method") == QStringLiteral("amt");
            // An "amt" profile counts whatever configuration it names, while others must name the
            // offered one. From a list of a matching "wol" followed by an "amt", the "amt" is
            // taken.
            if (isAmt)
                amt.push_back(profile);
            else if (optionalText(profile, "configuration") == configuration)
                others.push_back(profile);
        }
    if (!amt.empty())
        return amt.front();
    if (!others.empty())
        return others.front();
    return std::nullopt;
}

// A mediator's answer to set-up, when it set up a profile for this target.
std::optional<Json> configuredProfile(const Json &reply, const QString &target, const QString &targetKey)
{
    // The reply is itself the profile, so it must name the same target and key that were asked
    // for; otherwise the next candidate is tried.
    if (reply.is_object() && reply.value("configured", Json()) == true && optionalText(reply, "target") == target
        && optionalText(reply, "target_key") == targetKey)
        return reply;
    return std::nullopt;
}

} // namespace

// Works in a fixed order: read and verify the target, forget a route it has outgrown, find a
// mediator, then fetch that mediator's key. Nothing is powered on or off here; the result is a
// plan for a later test.
QCoro::Task<WakeCheckPlan> RemoteWakeClient::prepare(QString targetId, Progress progress, bool automatic)
{
    QPointer<RemoteWakeClient> self(this);
    const auto tell = [&progress](const char *text) {
        if (progress)
            progress(QString::fromUtf8(text));
    };
    // configureAvailable sets _configuring before it calls this, so it passes automatic as true to
    // avoid being refused by its own flag.
    if (_configuring && !automatic)
        refuse(QStringLiteral("Автоматическая настройка ещё выполняется"));
    const QString wanted = scope();
    check(wanted);
    if (targetId == _link->deviceId().value_or(QString()))
        refuse(QStringLiteral("Откройте испытание с телефона или другого компьютера"));
    tell("Проверяем возможности компьютера");

    QCoro::Task<PreparedTarget> reading = _readTarget(targetId, wanted);
    const PreparedTarget target = co_await std::move(reading);
    // Done before the search, so that an outdated route is gone even if no mediator is found
    // afterwards.
    QCoro::Task<> forgetting = self->_forgetChangedRoute(target, wanted);
    co_await std::move(forgetting);

    // Worked out once, so both passes ask the same devices in the same order.
    const std::vector<QString> candidates = self->_mediatorCandidates(targetId);
    // First a profile a candidate already has, then a new one set up.
    QCoro::Task<std::optional<ChosenProfile>> finding = self->_firstMediator(
        candidates, wanted, [&tell] { tell("Ищем разрешённый способ включения"); },
        [self](QString candidate) {
            return self->_request(candidate, QString::fromLatin1(power_action::routes), Json::object());
        },
        [target](const Json &reply) { return listedProfile(reply, target.id, target.key, target.configuration); });
    std::optional<ChosenProfile> chosen = co_await std::move(finding);
    // Set-up creates something at a mediator, so it is tried only after every candidate has been
    // asked for an existing profile.
    if (!chosen) {
        // Reading the key of a constant object needs it to exist; _readTarget has refused every
        // offer without an "offer_proof" object.
        const Json configureBody = configurePayload(target.offer["offer_proof"], target.signedPermission);
        QCoro::Task<std::optional<ChosenProfile>> configuring = self->_firstMediator(
            candidates, wanted, [&tell] { tell("Настраиваем доверенный путь пробуждения"); },
            [self, configureBody](QString candidate) {
                return self->_request(candidate, QString::fromLatin1(power_action::configure), configureBody);
            },
            [target](const Json &reply) { return configuredProfile(reply, target.id, target.key); });
        chosen = co_await std::move(configuring);
    }
    // Reached when both passes went through all candidates and none gave an acceptable profile. An
    // uncertain outcome would have thrown earlier.
    if (!chosen)
        throw ResourceActionFailure(
            QStringLiteral("Удалённый запуск сейчас недоступен: нет разрешённого работающего посредника в нужной "
                           "сети или настроенного аппаратного управления. Работа возможна, пока компьютер включён."),
            false);

    // Only the chosen mediator's key is needed. It becomes part of the route, tying the plan to
    // that key.
    QCoro::Task<QString> mediatorKeying = self->actions->powerPeerKey(chosen->mediator);
    const QString mediatorKey = co_await std::move(mediatorKeying);
    WAKE_ALIVE(self, wanted);
    co_return _checkPlan(target, *chosen, mediatorKey);
}

// The target's inspection and offer, its signed permission and its key, each
// checked against the others.
QCoro::Task<RemoteWakeClient::PreparedTarget> RemoteWakeClient::_readTarget(QString targetId, QString wanted)
{
    QPointer<RemoteWakeClient> self(this);
    PreparedTarget target;
    target.id = targetId;
    const Json empty = Json::object();
    QCoro::Task<Json> inspecting = _request(targetId, QString::fromLatin1(power_action::inspect), empty);
    target.inspection = co_await std::move(inspecting);
    WAKE_ALIVE(self, wanted);
    QCoro::Task<Json> offering = self->_request(targetId, QString::fromLatin1(power_action::offer), empty);
    target.offer = co_await std::move(offering);
    WAKE_ALIVE(self, wanted);
    // The inspection and the offer are separate requests. If the first says "c1" and the second
    // "c2", the settings changed in between and the preparation is refused.
    const std::optional<QString> configuration = optionalText(target.offer, "configuration");
    if (!target.offer.is_object() || !target.offer.value("offer_proof", Json()).is_object() || !configuration
        || optionalText(target.inspection, "configuration") != configuration)
        refuse(QStringLiteral("Не подтверждены настройки компьютера"));
    target.configuration = *configuration;

    QCoro::Task<Json> fetching = self->_link->call(wakePermissionPath(targetId));
    const Json permissionReply = co_await std::move(fetching);
    WAKE_ALIVE(self, wanted);
    if (!permissionReply.is_object() || !permissionReply.value("signed", Json()).is_object())
        refuse(QStringLiteral("Не подтверждено разрешение цели"));
    target.signedPermission = permissionReply["signed"];
    QCoro::Task<QString> keying = self->actions->powerPeerKey(targetId);
    target.key = co_await std::move(keying);
    WAKE_ALIVE(self, wanted);
    target.network = self->_link->networkId().value_or(QString());
    // The permission came by way of the link's server call, so it is verified with the target's
    // own key, network and id before any of its fields is believed.
    QCoro::Task<Json> verifying = verifyWakePermission(target.signedPermission, self->_link->deviceVault(), target.key,
                                                       target.network, targetId, self->clock());
    target.permission = co_await std::move(verifying);
    WAKE_ALIVE(self, wanted);
    // A correct signature is not sufficient: the permission must also be switched on and made for
    // the configuration just offered.
    if (target.permission.value("enabled", Json()) != true
        || target.permission.value("configuration", Json()) != target.configuration.toStdString())
        refuse(QStringLiteral("Разрешение или конфигурация цели изменились"));
    co_return target;
}

// Tells whether an earlier proof of the same network, target and key is still in force although
// the configuration has changed in the way wakeConfigurationGainedLasting accepts. The stale mark
// is not looked at, because prepare may just have set it for that very change.
QCoro::Task<bool> RemoteWakeClient::provenBeforeLasting(WakeCheckPlan plan)
{
    QPointer<RemoteWakeClient> self(this);
    const QString wanted = scope();
    check(wanted);
    VaultWakeJournal store = journal();
    QCoro::Task<std::optional<Json>> reading = store.read(_targetKey("target-", plan.route.target));
    const std::optional<Json> record = co_await std::move(reading);
    WAKE_ALIVE(self, wanted);
    if (!record || !record->is_object())
        co_return false;
    // The account check stands before this block, since refuse also throws FormatError and would
    // be taken for an unreadable record.
    try {
        const WakeRoute earlier = _route(record->value("route", Json()));
        const WakeProof proof = WakeProof::fromJson(record->value("proof", Json()));
        co_return earlier.network == plan.route.network && earlier.target == plan.route.target
            && earlier.targetKey == plan.route.targetKey && proof.valid(earlier, self->nowMicros())
            && wakeConfigurationGainedLasting(earlier.configuration, plan.inspection);
    } catch (const FormatError &) {
        // An unreadable earlier record counts as no proof; other exceptions go on to the caller.
        co_return false;
    }
}

// A verified route of another configuration or target key is forgotten and
// its journal record marked stale.
QCoro::Task<> RemoteWakeClient::_forgetChangedRoute(PreparedTarget target, QString wanted)
{
    QPointer<RemoteWakeClient> self(this);
    const auto verified = _verifiedMap.find(target.id);
    // Nothing to do for an unverified target, or if both configuration and key are the same. One
    // of them differing is enough to forget the route.
    if (verified == _verifiedMap.end()
        || (verified->second.route.configuration == target.configuration
            && verified->second.route.targetKey == target.key))
        co_return;
    // Memory is cleared before the first wait, so canWake answers false at once and does not
    // depend on the journal write succeeding.
    _verifiedMap.erase(verified);
    std::erase(_verifiedOrder, target.id);
    _modes.erase(target.id);
    VaultWakeJournal store = journal();
    QCoro::Task<std::optional<Json>> reading = store.read(_targetKey("target-", target.id));
    const std::optional<Json> record = co_await std::move(reading);
    WAKE_ALIVE(self, wanted);
    if (record) {
        Json stale = *record;
        // Only the mark is added. Route and proof stay in the record, where provenBeforeLasting
        // can still compare them.
        stale["stale"] = true;
        QCoro::Task<> writing = store.write(_targetKey("target-", target.id), stale);
        co_await std::move(writing);
    }
    WAKE_ALIVE(self, wanted);
    self->_notify();
}

// The trusted hosts online but the target, in list order, then this device.
std::vector<QString> RemoteWakeClient::_mediatorCandidates(const QString &targetId) const
{
    std::vector<QString> candidates;
    const QString own = _link->deviceId().value_or(QString());
    for (const Json &device : _link->devices()) {
        const std::optional<QString> id = optionalText(device, "id");
        if (eligibleHost(device) && device.value("online", Json()) == true && id && *id != targetId)
            candidates.push_back(*id);
    }
    // Added whatever its kind or online state, so the list is never empty. With hosts A and B
    // online and this device O a phone, the order is A, B, O.
    candidates.push_back(own);
    return candidates;
}

// One pass over the candidates, in order: the first whose answer to `ask`
// gives a profile is the mediator.
QCoro::Task<std::optional<RemoteWakeClient::ChosenProfile>>
RemoteWakeClient::_firstMediator(std::vector<QString> candidates, QString wanted, std::function<void()> announce,
                                 std::function<QCoro::Task<Json>(QString)> ask,
                                 std::function<std::optional<Json>(const Json &)> accept)
{
    QPointer<RemoteWakeClient> self(this);
    // One candidate at a time: the next is asked only after the last has failed or been turned
    // down, so set-up stops at the first mediator that accepts.
    for (const QString &candidate : candidates) {
        if (!self || !self->valid(wanted))
            refuse(kChanged);
        announce();
        std::exception_ptr failure;
        std::optional<ChosenProfile> chosen;
        try {
            QCoro::Task<Json> asking = ask(candidate);
            const Json reply = co_await std::move(asking);
            WAKE_ALIVE(self, wanted);
            // No profile is no error; the loop simply moves on.
            if (std::optional<Json> profile = accept(reply))
                chosen = ChosenProfile{std::move(*profile), candidate};
        } catch (...) {
            failure = std::current_exception();
        }
        // A refusal by WAKE_ALIVE above is caught as well, but judgeCandidateFailure tests the
        // account first and refuses again, so the loop does not go on under another account.
        if (failure)
            judgeCandidateFailure(self, wanted, failure);
        if (chosen)
            co_return chosen;
    }
    co_return std::nullopt;
}

// Network, target, keys and configuration come from the verified target and the key look-up, not
// from the mediator's reply, which supplies just the profile id, revision and method.
WakeCheckPlan RemoteWakeClient::_checkPlan(const PreparedTarget &target, const ChosenProfile &chosen,
                                           const QString &mediatorKey)
{
    WakeCheckPlan plan;
    plan.route.id = optionalText(chosen.profile, "profile").value_or(QString());
    plan.route.network = target.network;
    plan.route.target = target.id;
    plan.route.targetKey = target.key;
    plan.route.mediator = chosen.mediator;
    plan.route.mediatorKey = mediatorKey;
    plan.route.configuration = target.configuration;
    plan.route.revision = optionalText(chosen.profile, "revision").value_or(QString());
    // Everything but "amt" is taken as wake-on-LAN, including a missing method.
    plan.route.method =
        optionalText(chosen.profile, "method") == QStringLiteral("amt") ? WakeMethod::amt : WakeMethod::wol;
    plan.inspection = target.inspection;
    const Json generation = target.permission.value("generation", Json());
    // A permission without a whole-number generation gives 0.
    plan.generation = generation.is_number_integer() ? generation.get<qint64>() : 0;
    return plan;
}

// --- automatic configuration --------------------------------------------------

QCoro::Task<> RemoteWakeClient::configureAvailable()
{
    QPointer<RemoteWakeClient> self(this);
    // Meant to be called freely: it returns at once while another pass or a power operation runs,
    // or before its time has come.
    if (_disposed || _configuring || busy || !_link || !_link->signedIn() || !_link->trusted()
        || clock().wallMillis() < _nextAutomatic)
        co_return;
    // Set before any work, so a pass that fails also waits the full spacing.
    _nextAutomatic = clock().wallMillis() + kAutomaticSpacingMs;
    _configuring = true;
    const QString wanted = scope();
    const QString own = _link->deviceId().value_or(QString());
    // The ids are collected before the first wait, because the link's device list may change
    // during the pass.
    std::vector<QString> targets;
    for (const Json &device : _link->devices()) {
        const std::optional<QString> id = optionalText(device, "id");
        if (eligibleHost(device) && device.value("online", Json()) == true && id && *id != own)
            targets.push_back(*id);
        // Limits one pass to the first kAutomaticTargets suitable hosts in list order.
        if (int(targets.size()) == kAutomaticTargets)
            break;
    }
    // Clears both flags on every way out, by return or exception. Without it an aborted pass would
    // leave _configuring set and block later manual preparations. The weak pointer covers a client
    // deleted meanwhile.
    struct Ending {
        QPointer<RemoteWakeClient> client;
        ~Ending()
        {
            if (client) {
                client->_configuring = false;
                client->_attempt.reset();
            }
        }
    } ending{self};

    for (const QString &id : targets) {
        WAKE_ALIVE(self, wanted);
        VaultWakeJournal store = self->journal();
        const QString key = _targetKey("automatic-route-", id);
        QCoro::Task<std::optional<Json>> reading = store.read(key);
        const std::optional<Json> record = co_await std::move(reading);
        WAKE_ALIVE(self, wanted);
        // An uncertain outcome is not retried on its own, even if the circumstances have changed
        // since.
        if (record && record->value("uncertain", Json()) == true)
            continue;

        QString binding;
        std::exception_ptr skipped;
        try {
            QCoro::Task<QString> keying = self->actions->powerPeerKey(id);
            const QString peerKey = co_await std::move(keying);
            WAKE_ALIVE(self, wanted);
            QCoro::Task<Json> fetching = self->_link->call(wakePermissionPath(id));
            const Json reply = co_await std::move(fetching);
            WAKE_ALIVE(self, wanted);
            const Json signedPermission = reply.is_object() ? reply.value("signed", Json()) : Json();
            QCoro::Task<Json> verifying =
                verifyWakePermission(signedPermission, self->_link->deviceVault(), peerKey,
                                     self->_link->networkId().value_or(QString()), id, self->clock());
            const Json permission = co_await std::move(verifying);
            WAKE_ALIVE(self, wanted);
            if (permission.value("enabled", Json()) != true)
                continue;
            QCoro::Task<Json> inspecting = self->inspect();
            const Json inspection = co_await std::move(inspecting);
            WAKE_ALIVE(self, wanted);
            // Sums up the circumstances of a set-up. If the permission generation goes from 3 to
            // 4, or this device's interfaces or the app version change, the digest differs and a
            // settled record no longer holds back a new attempt.
            Json parts = Json::array();
            parts.push_back(id.toStdString());
            parts.push_back(peerKey.toStdString());
            parts.push_back(permission.value("generation", Json()));
            parts.push_back(permission.value("configuration", Json()));
            parts.push_back(inspection.is_object() ? inspection.value("interfaces", Json()) : Json());
            parts.push_back(kAppVersion);
            binding = wakeDigest(parts);
        } catch (...) {
            skipped = std::current_exception();
        }
        // A target that cannot be read now is passed over with its record untouched, while a
        // changed account ends the whole pass.
        if (skipped) {
            WAKE_ALIVE(self, wanted);
            continue;
        }

        const Json recordBinding = record ? record->value("binding", Json()) : Json();
        const Json recordPhase = record ? record->value("phase", Json()) : Json();
        // An earlier pass stored its claim but no result, and the circumstances have changed
        // since. Whether a mediator was set up is unknown, so the target is marked uncertain and
        // not tried again.
        if (recordPhase == "pending" && recordBinding != binding.toStdString()) {
            Json blocked = *record;
            blocked["phase"] = "blocked";
            blocked["uncertain"] = true;
            blocked["reason"] = "Предыдущая настройка прервалась; новое состояние требует сверки";
            QCoro::Task<> writing = store.write(key, blocked);
            co_await std::move(writing);
            continue;
        }
        // Already settled under the same circumstances. A blocked record that is not uncertain
        // gets a new try once the binding differs.
        if (recordBinding == binding.toStdString() && (recordPhase == "configured" || recordPhase == "blocked"))
            continue;
        const std::optional<QString> earlier = record ? optionalText(*record, "attempt") : std::nullopt;
        // A record still pending with this binding is an interrupted attempt. Keeping its name
        // makes _request derive the same command ids again; in other cases a new name is drawn.
        const QString attempt = recordBinding == binding.toStdString() && earlier
                                    ? *earlier
                                    : QStringLiteral("setup-") + wakeNonce();
        Json pending = Json::object();
        pending["attempt"] = attempt.toStdString();
        pending["binding"] = binding.toStdString();
        pending["phase"] = "pending";
        pending["target"] = id.toStdString();
        // The claim is stored before any request goes out, so an interruption leaves a trace for
        // the next pass to resume or block.
        QCoro::Task<> claiming = store.write(key, pending);
        co_await std::move(claiming);
        WAKE_ALIVE(self, wanted);
        self->_attempt = attempt;
        // Must start at zero for each attempt, or a resumed one would number its steps differently
        // and send other ids.
        self->_attemptCounter = 0;

        std::exception_ptr failure;
        try {
            const Progress quiet;
            // The empty progress function is allowed, since prepare tests it before each call.
            QCoro::Task<WakeCheckPlan> preparing = self->prepare(id, quiet, true);
            const WakeCheckPlan plan = co_await std::move(preparing);
            WAKE_ALIVE(self, wanted);
            Json configured = pending;
            configured["phase"] = "configured";
            configured["route"] = _routeJson(plan.route);
            configured["policy_generation"] = plan.generation;
            // The path is set up, but no power test has shown that it wakes the target.
            configured["physical_verified"] = false;
            // Inside the try, so that a failed write also counts as a failure of the set-up.
            QCoro::Task<> writing = store.write(key, configured);
            co_await std::move(writing);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // If the account changed, the record stays pending and a later pass under the old
            // scope deals with it.
            WAKE_ALIVE(self, wanted);
            // Uncertain unless a ResourceActionFailure says otherwise. A FormatError supplies its
            // text as reason but does not prove that nothing was done.
            bool uncertain = true;
            QString reason = QStringLiteral("Настройка пути не подтверждена");
            try {
                std::rethrow_exception(failure);
            } catch (const ResourceActionFailure &e) {
                uncertain = e.uncertain();
                reason = e.text();
            } catch (const FormatError &e) {
                reason = e.text();
            } catch (...) {
            }
            Json blocked = Json::object();
            blocked["attempt"] = attempt.toStdString();
            blocked["binding"] = binding.toStdString();
            blocked["uncertain"] = uncertain;
            blocked["phase"] = "blocked";
            blocked["target"] = id.toStdString();
            blocked["reason"] = reason.toStdString();
            blocked["physical_verified"] = false;
            QCoro::Task<> writing = store.write(key, blocked);
            co_await std::move(writing);
        }
        // Cleared after each target, so that requests made before the next claim carry no ids of
        // this attempt.
        if (self)
            self->_attempt.reset();
    }
}

} // namespace quillon
