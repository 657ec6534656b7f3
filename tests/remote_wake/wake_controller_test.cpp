/*
 * Exercises the remote wake controller and its signed resource port against a scripted mediator
 * and target, with a test clock in place of real waiting. The rig holds one journal scope, one
 * call log and one target state, and the ports and controllers it builds share them, so a second
 * run meets what the first left behind. A run goes from reservation to signal to probes and then
 * to the handover of the task, and the journal gets a phase record along the way. The tests check
 * that a request whose outcome is unknown is refused rather than repeated. They also cover time
 * limits, expiring proofs, power tests and runs cut short after a given journal write.
 */
#include "../device_resources/resource_rig.h"
#include "await_task.h"
#include "wake_fixtures.h"
#include "../support/json_metatype.h"

#include "remote_wake.h"
#include "remote_wake_transport.h"

#include <QTest>

#include <climits>

using namespace zelvora::test;
using quillon::Json;
using quillon::RemoteWakeController;
using quillon::SignedResourceWakePort;
using quillon::VaultWakeJournal;
using quillon::WakeMode;
using quillon::WakeObservation;
using quillon::WakeProof;
using quillon::WakeRoute;

namespace {

// Has to equal the command_id inside task(). It is also the journal key of the request and the id
// the submit callback is expected to receive.
const QString kRequest = QStringLiteral("local-0123456789abcdef0123456789abcdef");

// A null cooldown leaves the key out altogether, which differs from sending 0. The revision and
// target are copied from the route, so the entry always matches the route under test.
Json profilesReply(const WakeRoute &route, const Json &cooldown)
{
    Json entry = Json::object();
    entry["profile"] = route.id.toStdString();
    entry["revision"] = route.revision.toStdString();
    entry["target"] = route.target.toStdString();
    if (!cooldown.is_null())
        entry["cooldown_seconds"] = cooldown;
    Json reply = Json::object();
    reply["profiles"] = Json::array({entry});
    return reply;
}

// The target as its probes show it.
struct Target {
    bool online = true;
    bool ready = true;
    // Stands for one run of the machine. powerTest swaps it for 64 twos to make the target look
    // restarted.
    std::string boot = std::string(64, '1');
    // The two counters start at different values, so mixing them up would show. A power test
    // raises only the one of its own mode, for example sleep from 3 to 4 while hibernate stays at
    // 7.
    Json sleepCounter = 3;
    Json hibernateCounter = 7;
    // The fields left null here are omitted from the probe reply, not sent as null.
    Json preparedTest;
    Json confirmedMode;
    Json testError;
};

// A signed-in console link ("dev-1" of "net-1"), a scripted mediator
// ("host-2") and target ("host-1"), and the wake journal of the scope.
struct WakeRig {
    ResourceRig r;
    // Shared by the ports of this rig, so call counts add up over repeated runs. The checks that a
    // second run sends no further signal depend on that.
    std::shared_ptr<ScriptedWakeResources> resources = std::make_shared<ScriptedWakeResources>(r.rig.clock);
    WakeRoute route = sampleRoute();
    Target target;
    QStringList progress;
    std::vector<std::pair<QString, Json>> submitted;
    std::vector<QString> prepared;
    // Read by the guard that controller() installs. Setting it to false in the middle of a run
    // plays the part of signing out.
    bool scoped = true;
    // Total store writes at which the guard starts to say no. INT_MAX means the run is not cut
    // short.
    int writeLimit = INT_MAX;
    Json policy = Json::parse(R"({"body": "cG9saWN5", "signature": "c2ln"})");

    WakeRig()
    {
        resources->keys[route.target] = route.targetKey;
        resources->keys[route.mediator] = route.mediatorKey;
        resources->answer(quillon::power_action::routes, profilesReply(route, 0));
        resources->answer(quillon::power_action::signal,
                          Json::parse(R"({"state": "signal_accepted", "signal_confirmed": true, "ready": false})"));
        // This handler and the next capture this, so the rig has to stay at the address where it
        // was built for as long as the resources may be called.
        resources->handlers[QStringLiteral("power.reserve")] = [this](const ScriptedWakeResources::Call &call) {
            Json reply = Json::object();
            reply["reserved"] = true;
            reply["signal_id"] = call.payload["signal_id"];
            // 40 seconds ahead is well above the 5 seconds that the reserve rows show to be
            // enough, so tests that leave this handler alone do not fail on the reservation.
            reply["expires"] = r.now() + 40;
            return reply;
        };
        resources->handlers[QStringLiteral("power.probe")] = [this](const ScriptedWakeResources::Call &call) {
            return probeReply(call.payload["nonce"]);
        };
        // The permission route is added to the usual ones, not put in their place. reserve()
        // checks that the policy is fetched through it, and the policy must then turn up unchanged
        // in the reservation payload.
        Json routes = r.capabilityRoutes();
        Json permission = Json::object();
        permission["method"] = "GET";
        permission["pattern"] = "/api/wake-permission/.*";
        permission["action"] = "wake_permission";
        routes.push_back(permission);
        r.relay.setRoutes(routes);
        Json state = Json::object();
        state["wake_permissions"]["host-1"] = policy;
        r.relay.setState(state);
    }

    Json probeReply(const Json &nonce) const
    {
        // An offline target is an exception, not a reply with a flag. The controller has to take
        // it as "not yet" and go on probing, as the wake-only and power tests show when the target
        // comes back on the third probe.
        if (!target.online)
            throw quillon::FormatError(QStringLiteral("Устройство не в сети"), QStringLiteral("Устройство не в сети"));
        Json reply = Json::object();
        reply["protocol"] = 1;
        reply["boot"] = target.boot;
        reply["configuration"] = route.configuration.toStdString();
        reply["sleep_counter"] = target.sleepCounter;
        reply["hibernate_counter"] = target.hibernateCounter;
        // The nonce of the call is echoed under two keys, so each reply belongs to the probe that
        // asked for it.
        reply["power_test_nonce"] = nonce;
        if (!target.testError.is_null())
            reply["power_test_error"] = target.testError;
        if (!target.preparedTest.is_null())
            reply["prepared_test"] = target.preparedTest;
        if (!target.confirmedMode.is_null())
            reply["confirmed_mode"] = target.confirmedMode;
        reply["nonce"] = nonce;
        reply["probe_completed"] = true;
        reply["ready"] = target.ready;
        return reply;
    }

    QString scope() const { return r.link->serverBase() + QStringLiteral("|net-1|dev-1"); }
    VaultWakeJournal journal() const { return VaultWakeJournal(r.link->deviceVault(), scope()); }
    // Builds a new journal over the same vault and scope each time, so it reads what was stored
    // and not what a controller holds in memory. Callers dereference the result at once and so
    // expect the record to exist.
    std::optional<Json> record(const QString &id) const { return awaitTask(journal().read(id)); }

    Json task() const { return Json::parse(R"({"command_id": "local-0123456789abcdef0123456789abcdef", "text": "Собери отчёт"})"); }

    std::shared_ptr<SignedResourceWakePort> port(const QString &requestId)
    {
        // Stands in for preparing the target. It notes the test id and makes later probes report
        // it as prepared_test, which links the test the controller started to the one the target
        // shows.
        SignedResourceWakePort::Prepare prepare = [this](WakeRoute, QString testId, WakeMode, QString) -> QCoro::Task<> {
            prepared.push_back(testId);
            target.preparedTest = testId.toStdString();
            co_return;
        };
        // Only records the handover, so the size of submitted is the number of times the task was
        // passed on.
        SignedResourceWakePort::Submit submit = [this](QString id, Json copy) -> QCoro::Task<> {
            submitted.emplace_back(id, copy);
            co_return;
        };
        auto made = std::make_shared<SignedResourceWakePort>(*r.link, task(), requestId, prepare, resources, submit);
        made->delay = advance();
        return made;
    }

    std::shared_ptr<RemoteWakeController> controller(const std::shared_ptr<SignedResourceWakePort> &p)
    {
        quillon::MemoryDeviceStore *store = r.rig.store.get();
        // The third argument is the guard the controller asks whether it may go on. With a limit
        // of writes() + 1 it agrees until one more write lands and refuses from then on, which is
        // how the crash test stops a run at a chosen point.
        auto made = std::make_shared<RemoteWakeController>(
            journal(), p, [this, store] { return scoped && store->writes() < writeLimit; },
            [this](QString text) { progress << text; });
        // The clock and the delay must be replaced together. If waits did not move the same clock
        // that deadlines are read from, a time limit would not be reached in test time.
        made->clock = &r.rig.clock;
        made->delay = advance();
        return made;
    }

    // A wait moves the test clock on by its length, so time passes only
    // where the operation waits, never under a relay call on its way.
    std::function<QCoro::Task<>(qint64)> advance()
    {
        quillon::TestClock *clock = &r.rig.clock;
        // The lambda is no coroutine itself and hands the pointer to a static one. Captures live
        // in the closure, not in the coroutine frame, while parameters are copied into the frame,
        // so a suspended wait does not depend on the closure.
        return [clock](qint64 ms) -> QCoro::Task<> { return advanceBy(clock, ms); };
    }
    static QCoro::Task<> advanceBy(quillon::TestClock *clock, qint64 ms)
    {
        clock->advance(ms);
        co_return;
    }

    // A proof of the route checked now, and its verified record.
    WakeProof proof(qint64 lifetimeSeconds = WakeProof::kLifetimeSeconds)
    {
        WakeProof made;
        made.binding = route.binding();
        made.testId = QStringLiteral("wake-") + quillon::wakeNonce();
        made.mode = WakeMode::sleep;
        // Proof times are in microseconds: milliseconds times 1000, and seconds times 1,000,000. A
        // lifetime of 30 gives an expiry 30,000,000 after the check.
        made.checked = r.rig.clock.wallMillis() * 1000;
        made.expires = made.checked + lifetimeSeconds * 1'000'000;
        // Leaves the journal as a passed power test would, with the verified record stored under
        // the test id. This is a store write too, so code that counts writes must take its
        // baseline after calling proof().
        awaitTask(journal().write(made.testId, made.verifiedRecord()));
        return made;
    }

    // The binding expected in the journal for an executed request. It covers the route and the
    // digest of the task, in that order, so a change to either gives another value and a stored
    // record no longer matches.
    QString requestBinding() const
    {
        Json parts = Json::array();
        parts.push_back(route.binding().toStdString());
        parts.push_back(quillon::wakeDigest(task()).toStdString());
        return quillon::wakeDigest(parts);
    }

    // Runs the loop until the task ends; its own waits move the clock.
    template <typename T>
    void drive(Outcome<T> &out)
    {
        // Real time, unlike the waits inside the task. It only keeps a task that never finishes
        // from hanging the test, while simulated minutes pass in a few turns of the loop.
        QDeadlineTimer deadline(120'000);
        while (!out.done && !deadline.hasExpired())
            zelvora::test::waitForEvents(20);
        QVERIFY(out.done);
    }
    template <typename T>
    QString run(QCoro::Task<T> task)
    {
        // Declared before the running task because the capture writes through its address, so it
        // is destroyed after it.
        Outcome<T> out;
        auto running = capture(std::move(task), &out);
        drive(out);
        // An empty string means success, which is why callers compare the result with QString().
        return out.failure ? failureText(out.failure) : QString();
    }
    // Overload for tasks without a value, preferred over the template for Task<>. The bool only
    // gives Outcome something to hold.
    QString run(QCoro::Task<> task)
    {
        Outcome<bool> out;
        auto running = captureVoid(std::move(task), &out);
        drive(out);
        return out.failure ? failureText(out.failure) : QString();
    }
};

// Rethrowing is the way to learn the type behind an exception_ptr. The pointer must not be null,
// so both callers check that there is a failure first.
bool isTimeout(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const quillon::TimeoutFailure &) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

// Qt Test runs a slot once for each row of the slot with the same name plus _data. Every test
// builds its own rig, so rows share no journal, clock or calls.
class WakeControllerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void reserve_data();
    void reserve();
    void executeHandsOverOnce();
    void unconfirmedSignal();
    void storedRequest_data();
    void storedRequest();
    void neverReady();
    void proofExpiresWhileWaiting();
    void signingOutStops();
    void wakeOnlyRepeatSendsNoSignal();
    void powerTest_data();
    void powerTest();
    void crashAfterEachWrite_data();
    void crashAfterEachWrite();
};

void WakeControllerTest::reserve_data()
{
    QTest::addColumn<Json>("cooldowns"); // one per "power.routes" answer; null: no cooldown key
    QTest::addColumn<qint64>("lead");    // the reservation's "expires" ahead of now
    QTest::addColumn<int>("routes");
    QTest::addColumn<QString>("failure");
    // The first answer asks for a wait, the second does not, so the routes are read twice before
    // the reservation.
    QTest::newRow("cooldown 40, then none") << Json::parse("[40, 0]") << qint64(40) << 2 << QString();
    // The single scripted 40 answers all five reads, after which the port gives up without
    // reserving.
    QTest::newRow("five cooldowns") << Json::parse("[40]") << qint64(40) << 5
                                    << QStringLiteral("Посредник занят другой проверкой. Повторите позже");
    QTest::newRow("cooldown missing") << Json::parse("[null]") << qint64(40) << 1 << QString();
    // This row and the next fix the limit: a reservation that runs out in 4 seconds is rejected,
    // one with 5 seconds left is accepted.
    QTest::newRow("reservation 4 s ahead") << Json::parse("[0]") << qint64(4) << 1
                                           << QStringLiteral("Посредник не подтвердил готовность сигнала");
    QTest::newRow("reservation 5 s ahead") << Json::parse("[0]") << qint64(5) << 1 << QString();
}

void WakeControllerTest::reserve()
{
    QFETCH(Json, cooldowns);
    QFETCH(qint64, lead);
    QFETCH(int, routes);
    QFETCH(QString, failure);
    WakeRig w;
    // Drops the answers the rig scripted, or its cooldown of 0 would be mixed with those of the
    // row.
    w.resources->script.clear();
    for (const Json &cooldown : cooldowns)
        w.resources->answer(quillon::power_action::routes, profilesReply(w.route, cooldown));
    w.resources->handlers[QStringLiteral("power.reserve")] = [&w, lead](const ScriptedWakeResources::Call &call) {
        Json reply = Json::object();
        reply["reserved"] = true;
        reply["signal_id"] = call.payload["signal_id"];
        reply["expires"] = w.r.now() + lead;
        return reply;
    };
    // Same shape as the id that execute() derives: the prefix and 48 characters.
    const QString signalId = QStringLiteral("wake-") + QString(48, u'd');
    auto port = w.port(kRequest);
    QCOMPARE(w.run(port->reserve(w.route, signalId)), failure);

    const auto listed = w.resources->of(quillon::power_action::routes);
    QCOMPARE(int(listed.size()), routes);
    for (std::size_t i = 1; i < listed.size(); ++i) {
        // Asked again after min(40, 15) seconds, not sooner.
        const qint64 gap = listed[i].atMs - listed[i - 1].atMs;
        QCOMPARE(gap, qint64(15'000));
    }
    // Only the busy failure ends before the reservation. The row with 4 seconds also fails, but
    // after the call was made, so one call is expected there.
    const bool reached = !failure.startsWith(QStringLiteral("Посредник занят"));
    QCOMPARE(w.resources->count(quillon::power_action::reserve), reached ? 1 : 0);
    // Nothing was reserved, and front() below needs at least one call.
    if (!reached)
        return;
    const auto reserved = w.resources->of(quillon::power_action::reserve).front();
    QCOMPARE(reserved.device, QStringLiteral("host-2"));
    QCOMPARE(reserved.commandId.value_or(QString()), quillon::reserveCommandId(signalId, w.route));
    QVERIFY(QRegularExpression(QStringLiteral("\\Areserve-[a-f0-9]{64}\\z")).match(*reserved.commandId).hasMatch());
    Json payload = Json::object();
    payload["profile"] = w.route.id.toStdString();
    payload["revision"] = w.route.revision.toStdString();
    payload["signal_id"] = signalId.toStdString();
    payload["policy"] = w.policy;
    JSON_COMPARE(reserved.payload, payload);
    QVERIFY(w.r.relay.requests().contains(QStringLiteral("GET /api/wake-permission/host-1")));
    // Only an accepted reservation is remembered. The rejected one must leave no entry under its
    // signal id.
    QCOMPARE(port->reservations().count(signalId), std::size_t(failure.isEmpty() ? 1 : 0));
}

void WakeControllerTest::executeHandsOverOnce()
{
    WakeRig w;
    const WakeProof proof = w.proof();
    int probes = 0;
    w.target.ready = false;
    // The hook runs before the reply is built, so the third probe already reports ready and the
    // total stays at 3.
    w.resources->onCall = [&](const ScriptedWakeResources::Call &call) {
        if (call.action == QLatin1String("power.probe") && ++probes == 3)
            w.target.ready = true;
    };
    auto port = w.port(kRequest);
    auto controller = w.controller(port);
    QCOMPARE(w.run(controller->execute(w.route, proof, port->originalDigest(), kRequest)), QString());
    QVERIFY(!controller->busy());

    QCOMPARE(w.submitted.size(), std::size_t(1));
    QCOMPARE(w.submitted[0].first, kRequest);
    JSON_COMPARE(w.submitted[0].second, w.task());
    JSON_COMPARE(*w.record(kRequest), Json::parse(QStringLiteral(R"({"phase": "submitted", "binding": "%1"})")
                                                      .arg(w.requestBinding()).toStdString()));
    QCOMPARE(w.resources->count(quillon::power_action::signal), 1);
    const auto signal = w.resources->of(quillon::power_action::signal).front();
    // The signal id comes from the route binding and the request id alone, so the same request on
    // the same route yields the same id again.
    Json parts = Json::array();
    parts.push_back(w.route.binding().toStdString());
    parts.push_back(kRequest.toStdString());
    QCOMPARE(signal.commandId.value_or(QString()), QString(QStringLiteral("wake-") + quillon::wakeDigest(parts).left(48)));
    JSON_COMPARE(signal.payload, quillon::signalPayload(w.route));
    JSON_COMPARE(w.resources->of(quillon::power_action::reserve).front().payload["signal_id"],
                 Json(signal.commandId->toStdString()));
    QCOMPARE(probes, 3);
    QCOMPARE(w.progress, QStringList({"Ждём готовности компьютера", "Компьютер готов. Поручение передано"}));

    // Asked again, nothing more is sent.
    auto again = w.controller(w.port(kRequest));
    QCOMPARE(w.run(again->execute(w.route, proof, port->originalDigest(), kRequest)), QString());
    QCOMPARE(w.submitted.size(), std::size_t(1));
    QCOMPARE(w.resources->count(quillon::power_action::signal), 1);
}

void WakeControllerTest::unconfirmedSignal()
{
    WakeRig w;
    const WakeProof proof = w.proof();
    // The rig has already scripted a confirmed answer. It has to go first, so that the reply
    // without signal_confirmed is the one served.
    w.resources->script.erase(QStringLiteral("power.signal"));
    w.resources->answer(quillon::power_action::signal, Json::parse(R"({"state": "signal_accepted", "ready": false})"));
    auto port = w.port(kRequest);
    QCOMPARE(w.run(w.controller(port)->execute(w.route, proof, port->originalDigest(), kRequest)),
             QStringLiteral("wake_signal_unknown_no_replay"));
    QCOMPARE(w.resources->count(quillon::power_action::signal), 1);
    // The phase stays at the attempt, and this record is what makes the second run below refuse.
    JSON_COMPARE((*w.record(kRequest))["phase"], Json("wake_attempted"));
    // A later run refuses: the signal may have gone out.
    auto again = w.port(kRequest);
    QCOMPARE(w.run(w.controller(again)->execute(w.route, proof, again->originalDigest(), kRequest)),
             QStringLiteral("wake_request_unknown_no_replay"));
    QCOMPARE(w.resources->count(quillon::power_action::signal), 1);
    QVERIFY(w.submitted.empty());
}

void WakeControllerTest::storedRequest_data()
{
    QTest::addColumn<QString>("phase");
    QTest::addColumn<bool>("sameBinding");
    QTest::addColumn<QString>("failure");
    // Both attempt phases were written before their action, so the record cannot tell whether the
    // action took place. The controller refuses instead of risking a second signal or handover.
    QTest::newRow("wake attempted") << QStringLiteral("wake_attempted") << true << QStringLiteral("wake_request_unknown_no_replay");
    QTest::newRow("submit attempted") << QStringLiteral("submit_attempted") << true << QStringLiteral("wake_request_unknown_no_replay");
    QTest::newRow("submitted") << QStringLiteral("submitted") << true << QString();
    QTest::newRow("submitted elsewhere") << QStringLiteral("submitted") << false << QStringLiteral("wake_request_changed");
}

void WakeControllerTest::storedRequest()
{
    QFETCH(QString, phase);
    QFETCH(bool, sameBinding);
    QFETCH(QString, failure);
    WakeRig w;
    const WakeProof proof = w.proof();
    Json stored = Json::object();
    stored["phase"] = phase.toStdString();
    // 64 times the letter e serves as a binding of some other route or task, which has to be
    // refused even though the phase is final.
    stored["binding"] = sameBinding ? w.requestBinding().toStdString() : std::string(64, 'e');
    awaitTask(w.journal().write(kRequest, stored));
    auto port = w.port(kRequest);
    QCOMPARE(w.run(w.controller(port)->execute(w.route, proof, port->originalDigest(), kRequest)), failure);
    // No call at all, not even for the routes: the stored record decides before the network is
    // used.
    QVERIFY(w.resources->calls.empty());
    QVERIFY(w.submitted.empty());
    JSON_COMPARE(*w.record(kRequest), stored);
}

void WakeControllerTest::neverReady()
{
    WakeRig w;
    const WakeProof proof = w.proof();
    w.target.ready = false;
    auto port = w.port(kRequest);
    const qint64 started = w.r.rig.clock.monotonicMillis();
    Outcome<bool> out;
    auto running = captureVoid(w.controller(port)->execute(w.route, proof, port->originalDigest(), kRequest), &out);
    w.drive(out);
    QVERIFY(out.failure);
    QVERIFY(isTimeout(out.failure));
    QCOMPARE(failureText(out.failure), QStringLiteral("Компьютер не подтвердил готовность. Поручение не отправлено."));
    QVERIFY(w.r.rig.clock.monotonicMillis() - started >= RemoteWakeController::kWaitLimitMs);
    const int probes = w.resources->count(quillon::power_action::probe);
    // The lower bound shows that the controller kept probing through the wait, the upper one that
    // its pass limit holds.
    QVERIFY2(probes >= 89 && probes <= RemoteWakeController::kMaxPasses, qPrintable(QString::number(probes)));
    JSON_COMPARE((*w.record(kRequest))["phase"], Json("wake_attempted"));
    QVERIFY(w.submitted.empty());
}

void WakeControllerTest::proofExpiresWhileWaiting()
{
    WakeRig w;
    const WakeProof proof = w.proof(30);
    w.target.ready = false;
    // The target turns ready only once the proof has run out. A proof checked just at the start
    // would let the task through, so this requires a check after the wait as well.
    w.resources->onCall = [&](const ScriptedWakeResources::Call &call) {
        if (call.action == QLatin1String("power.probe") && w.r.rig.clock.wallMillis() * 1000 >= proof.expires)
            w.target.ready = true;
    };
    auto port = w.port(kRequest);
    QCOMPARE(w.run(w.controller(port)->execute(w.route, proof, port->originalDigest(), kRequest)),
             QStringLiteral("wake_verification_stale"));
    QVERIFY(w.submitted.empty());
    JSON_COMPARE((*w.record(kRequest))["phase"], Json("wake_attempted"));
}

void WakeControllerTest::signingOutStops()
{
    WakeRig w;
    const WakeProof proof = w.proof();
    w.target.ready = false;
    w.resources->onCall = [&](const ScriptedWakeResources::Call &call) {
        if (call.action == QLatin1String("power.probe"))
            w.scoped = false;
    };
    auto port = w.port(kRequest);
    QCOMPARE(w.run(w.controller(port)->execute(w.route, proof, port->originalDigest(), kRequest)),
             QStringLiteral("wake_scope_changed"));
    // Exactly one probe: the guard is asked again after that reply, before another probe or the
    // handover.
    QCOMPARE(w.resources->count(quillon::power_action::probe), 1);
    QVERIFY(w.submitted.empty());
}

void WakeControllerTest::wakeOnlyRepeatSendsNoSignal()
{
    WakeRig w;
    const WakeProof proof = w.proof();
    w.target.online = false;
    const QString id = QStringLiteral("manual-wake-") + quillon::wakeNonce();
    Outcome<WakeObservation> first;
    auto running = capture(w.controller(w.port(id))->wakeOnly(w.route, proof, id), &first);
    w.drive(first);
    QVERIFY(first.failure && isTimeout(first.failure));
    QCOMPARE(failureText(first.failure), QStringLiteral("Компьютер пока не подтвердил подключение"));
    QCOMPARE(w.resources->count(quillon::power_action::signal), 1);
    // A manual wake uses the caller's id as the signal id directly, whereas execute() derives one
    // by digest.
    QCOMPARE(w.resources->of(quillon::power_action::signal).front().commandId.value_or(QString()), id);
    QVERIFY(w.progress.contains(QStringLiteral("Сигнал передан. Ожидаем подключения компьютера")));

    w.progress.clear();
    int probes = 0;
    w.resources->onCall = [&](const ScriptedWakeResources::Call &call) {
        if (call.action == QLatin1String("power.probe") && ++probes == 3)
            w.target.online = true;
    };
    Outcome<WakeObservation> second;
    // Same id, but a new port and controller. Only the journal can tell them that the signal was
    // already sent, so this run goes straight to probing.
    auto again = capture(w.controller(w.port(id))->wakeOnly(w.route, proof, id), &second);
    w.drive(second);
    QVERIFY2(!second.failure, qPrintable(outcomeText(second.failure)));
    QCOMPARE(w.resources->count(quillon::power_action::signal), 1);
    QCOMPARE(w.progress, QStringList({"Проверяем подключение без повторного сигнала", "Компьютер подключился и готов к работе"}));
    QVERIFY(second.value->ready);
    Json connected = Json::object();
    connected["phase"] = "manual_wake_connected";
    // No task is handed over here, so the binding is made of a fixed word and the route binding,
    // without a task digest.
    Json manual = Json::array();
    manual.push_back("manual-wake");
    manual.push_back(w.route.binding().toStdString());
    connected["binding"] = quillon::wakeDigest(manual).toStdString();
    connected["ready"] = true;
    JSON_COMPARE(*w.record(id), connected);
}

void WakeControllerTest::powerTest_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("newBoot");
    QTest::addColumn<int>("counterStep");
    QTest::addColumn<QString>("confirmed");
    QTest::addColumn<QString>("failure");
    const QString timeout = QStringLiteral("Пробуждение не подтверждено. Возможно, потребуется включить компьютер вручную.");
    // Sleep and hibernation need the same boot value, a higher counter of their own and a matching
    // confirmed mode. Shutdown needs a new boot value, and its counters stay as they are. Evidence
    // that does not fit is no error of its own: the test goes on waiting and ends with the timeout
    // text.
    QTest::newRow("sleep, same boot, counter grew") << "sleep" << false << 1 << "sleep" << QString();
    QTest::newRow("sleep, new boot") << "sleep" << true << 1 << "sleep" << timeout;
    QTest::newRow("sleep, counter unchanged") << "sleep" << false << 0 << "sleep" << timeout;
    QTest::newRow("sleep, other confirmed mode") << "sleep" << false << 1 << "hibernate" << timeout;
    QTest::newRow("hibernate, counter grew") << "hibernate" << false << 1 << "hibernate" << QString();
    QTest::newRow("hibernate, new boot") << "hibernate" << true << 1 << "hibernate" << timeout;
    QTest::newRow("shutdown, new boot") << "shutdown" << true << 0 << "shutdown" << QString();
    QTest::newRow("shutdown, same boot") << "shutdown" << false << 0 << "shutdown" << timeout;
}

void WakeControllerTest::powerTest()
{
    QFETCH(QString, mode);
    QFETCH(bool, newBoot);
    QFETCH(int, counterStep);
    QFETCH(QString, confirmed);
    QFETCH(QString, failure);
    WakeRig w;
    // The target goes down with the signal and answers again two probes later.
    int afterSignal = -1;
    w.resources->onCall = [&](const ScriptedWakeResources::Call &call) {
        if (call.action == QLatin1String("power.signal")) {
            afterSignal = 0;
            w.target.online = false;
        }
        // The value -1 keeps probes made before the signal from counting. Afterwards the count
        // goes 1 and 2 while the target is offline, and at 3 it returns with its new state. Later
        // probes go past 3, so the counters are raised only once.
        if (call.action == QLatin1String("power.probe") && afterSignal >= 0 && ++afterSignal == 3) {
            w.target.online = true;
            if (newBoot)
                w.target.boot = std::string(64, '2');
            w.target.sleepCounter = w.target.sleepCounter.get<int>() + (mode == QLatin1String("sleep") ? counterStep : 0);
            w.target.hibernateCounter =
                w.target.hibernateCounter.get<int>() + (mode == QLatin1String("hibernate") ? counterStep : 0);
            w.target.confirmedMode = confirmed.toStdString();
        }
    };
    // The id given to the port is not the one signalled. The signal must carry the test id that
    // the prepare callback received, as checked below.
    auto port = w.port(QStringLiteral("test-only-") + quillon::wakeNonce());
    auto controller = w.controller(port);
    // Shortens the wait to 20 seconds on the test clock, which still leaves room for the probes
    // that bring the target back.
    controller->waitLimitMs = 20'000;
    Outcome<WakeProof> out;
    auto running = capture(controller->test(w.route, *quillon::wakeModeNamed(mode)), &out);
    w.drive(out);
    QCOMPARE(outcomeText(out.failure), failure);
    QCOMPARE(w.prepared.size(), std::size_t(1));
    const QString testId = w.prepared.front();
    QCOMPARE(w.resources->count(quillon::power_action::signal), 1);
    QCOMPARE(w.resources->of(quillon::power_action::signal).front().commandId.value_or(QString()), testId);
    JSON_COMPARE(w.resources->of(quillon::power_action::reserve).front().payload["signal_id"], Json(testId.toStdString()));
    const Json stored = *w.record(testId);
    if (!failure.isEmpty()) {
        // A test that was not confirmed stays at signal_attempted, so its id never gets a verified
        // record.
        JSON_COMPARE(stored["phase"], Json("signal_attempted"));
        JSON_COMPARE(stored["mode"], Json(mode.toStdString()));
        return;
    }
    const WakeProof proof = *out.value;
    QCOMPARE(proof.testId, testId);
    QVERIFY(proof.valid(w.route, w.r.rig.clock.wallMillis() * 1000));
    QCOMPARE(proof.expires - proof.checked, WakeProof::kLifetimeSeconds * 1'000'000);
    JSON_COMPARE(stored, proof.verifiedRecord());
    // The proof now opens a wake.
    auto wakePort = w.port(kRequest);
    QCOMPARE(w.run(w.controller(wakePort)->execute(w.route, proof, wakePort->originalDigest(), kRequest)), QString());
}

void WakeControllerTest::crashAfterEachWrite_data()
{
    QTest::addColumn<int>("writes");
    QTest::addColumn<QString>("resumed");
    QTest::addColumn<int>("signalCount");
    QTest::addColumn<int>("submits");
    // The attempt is written before the signal, so a stop right after the write means that no
    // signal went out. The next run still refuses, because the record looks the same either way.
    QTest::newRow("after wake_attempted") << 1 << QStringLiteral("wake_request_unknown_no_replay") << 0 << 0;
    QTest::newRow("after submit_attempted") << 2 << QStringLiteral("wake_request_unknown_no_replay") << 1 << 0;
    // All the work was done before the stop, so the next run succeeds without a second signal or
    // handover.
    QTest::newRow("after submitted") << 3 << QString() << 1 << 1;
}

void WakeControllerTest::crashAfterEachWrite()
{
    QFETCH(int, writes);
    QFETCH(QString, resumed);
    QFETCH(int, signalCount);
    QFETCH(int, submits);
    WakeRig w;
    const WakeProof proof = w.proof();
    // The run stops at its first step after the n-th journal write.
    w.writeLimit = w.r.rig.store->writes() + writes;
    auto port = w.port(kRequest);
    // The result is ignored on purpose: what matters is the journal this run leaves for the next
    // one.
    w.run(w.controller(port)->execute(w.route, proof, port->originalDigest(), kRequest));

    // With the limit lifted, only the stored record can hold the second run back.
    w.writeLimit = INT_MAX;
    auto fresh = w.port(kRequest);
    QCOMPARE(w.run(w.controller(fresh)->execute(w.route, proof, fresh->originalDigest(), kRequest)), resumed);
    // These totals cover both runs, so a repeated signal or handover would show as 2.
    QCOMPARE(w.resources->count(quillon::power_action::signal), signalCount);
    QCOMPARE(int(w.submitted.size()), submits);
}

// The moc include that follows is needed because the Q_OBJECT class is declared in this source
// file and not in a header.
ZELVORA_TEST(WakeControllerTest)
#include "wake_controller_test.moc"
