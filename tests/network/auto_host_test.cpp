/*
 * Checks how a device keeps its view of which host holds the network lease. Some tests judge
 * single replies directly, others run the pulse loop against a queue of replies and a test clock,
 * and the last two go through a full network link and a relay. A reply must pass the field and
 * lease checks and must not contradict the last state kept for the same scope. Pulses depend on
 * access being active, and an answer that arrives after the scope has moved is thrown away.
 */
#include "link_rig.h"

#include "auto_host.h"

#include <QElapsedTimer>
#include <QTest>

#include <deque>

using namespace zelvora::test;
using quillon::AutoHostRuntime;
using quillon::Json;

namespace {

// The defaults describe a valid lease of 20 seconds, from 1000 to 1020, so a test names just the
// fields it cares about.
Json lease(qint64 epoch, const char *owner = "dev-1", double serverTime = 1000, double leaseUntil = 1020)
{
    Json reply = Json::object();
    reply["protocol"] = "auto-host-v1";
    reply["epoch"] = epoch;
    reply["owner"] = owner;
    reply["owner_instance"] = "instance-a";
    reply["server_time"] = serverTime;
    reply["lease_until"] = leaseUntil;
    reply["execution_enabled"] = false;
    return reply;
}

// A runtime whose relay answers from a queue and records every body.
struct PulseRig {
    // The runtime is declared last because its callbacks use the members above it. It is built
    // after them and destroyed before them.
    quillon::TestClock clock;
    bool active = true;
    QString scope = QStringLiteral("https://relay.test/|dev-1");
    std::deque<Json> replies;
    std::vector<Json> bodies;
    int notified = 0;
    AutoHostRuntime runtime{[this] { return active; },
                            [this](QString path, Json body) -> QCoro::Task<Json> {
                                if (path != QLatin1String("/api/auto-host/pulse"))
                                    throw quillon::UserError(QStringLiteral("wrong path"));
                                bodies.push_back(body);
                                // An empty queue acts as an unreachable server, so a test
                                // simulates a failed pulse by queuing nothing.
                                if (replies.empty())
                                    throw quillon::UserError(QStringLiteral("Сервер недоступен"));
                                Json reply = replies.front();
                                replies.pop_front();
                                co_return reply;
                            },
                            [this] { ++notified; }, [this] { return scope; }, clock};

    // Runs one pulse to its end without starting the timer.
    void pulse(const Json &reply)
    {
        replies.push_back(reply);
        awaitTask(runtime.tick());
    }
};

} // namespace

class AutoHostTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void replyRules_data();
    void replyRules();
    void epochsAgainstTheLastState();
    void pulsesEveryTenSecondsWhileActive();
    void scopeChangeForgetsTheState();
    void answerAfterTheScopeMovedIsDropped();
    void stoppedAccessSendsNoPulse();
};

void AutoHostTest::replyRules_data()
{
    // Each change is a JSON patch on a valid lease for epoch 5. A null removes the key, which is
    // how the "missing" rows are made.
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<QString>("refusal");
    const QString malformed = QStringLiteral("Некорректное состояние сети");
    const QString expired = QStringLiteral("Истёкшее состояние сети");
    QTest::newRow("accepted") << QByteArray("{}") << QString();
    QTest::newRow("other protocol") << QByteArray(R"({"protocol": "auto-host-v2"})") << malformed;
    QTest::newRow("execution enabled") << QByteArray(R"({"execution_enabled": true})") << malformed;
    QTest::newRow("execution missing") << QByteArray(R"({"execution_enabled": null})") << malformed;
    QTest::newRow("epoch zero") << QByteArray(R"({"epoch": 0})") << malformed;
    // The parser reads 5.0 as a floating-point number. Epochs must be integers by type, so it is
    // refused although its value is whole.
    QTest::newRow("epoch fraction") << QByteArray(R"({"epoch": 5.0})") << malformed;
    QTest::newRow("owner missing") << QByteArray(R"({"owner": null})") << malformed;
    QTest::newRow("instance missing") << QByteArray(R"({"owner_instance": null})") << malformed;
    QTest::newRow("lease missing") << QByteArray(R"({"lease_until": null})") << malformed;
    // A lease that ends at the server's own time has 1000 - 1000 = 0 seconds left and counts as
    // expired.
    QTest::newRow("lease ends now") << QByteArray(R"({"lease_until": 1000})") << expired;
    // The length is also limited from above: 1031 - 1000 = 31 seconds is accepted, and 31.5 is
    // not.
    QTest::newRow("lease 31 s") << QByteArray(R"({"lease_until": 1031})") << QString();
    QTest::newRow("lease 31.5 s") << QByteArray(R"({"lease_until": 1031.5})") << expired;
}

void AutoHostTest::replyRules()
{
    QFETCH(QByteArray, change);
    QFETCH(QString, refusal);
    Json reply = lease(5);
    const Json changes = Json::parse(change.toStdString());
    for (const auto &[key, value] : changes.items()) {
        if (value.is_null())
            reply.erase(key);
        else
            reply[key] = value;
    }
    // No earlier state is passed, so these rows test the reply alone, without the epoch
    // comparison.
    QCOMPARE(quillon::leaseReplyRefusal(reply, std::nullopt).value_or(QString()), refusal);
}

void AutoHostTest::epochsAgainstTheLastState()
{
    PulseRig rig;
    rig.pulse(lease(5));
    JSON_COMPARE(rig.runtime.lastState().value_or(Json()), lease(5));
    // An older epoch is ignored, and the state for epoch 5 stays.
    rig.pulse(lease(4));
    JSON_COMPARE(rig.runtime.lastState().value_or(Json()), lease(5));
    // Within one epoch the owner may not change, so this reply is ignored too. The same owner
    // change is accepted below with epoch 6.
    rig.pulse(lease(5, "dev-2"));
    JSON_COMPARE(rig.runtime.lastState().value_or(Json()), lease(5));
    rig.pulse(lease(6, "dev-2"));
    JSON_COMPARE(rig.runtime.lastState().value_or(Json()), lease(6, "dev-2"));
    // Refusals and failures still notify; nothing else changes.
    QCOMPARE(rig.notified, 4);
    // Nothing is queued, so this pulse fails. The last good state is kept.
    awaitTask(rig.runtime.tick());
    QCOMPARE(rig.notified, 5);
    JSON_COMPARE(rig.runtime.lastState().value_or(Json()), lease(6, "dev-2"));
    // The runtime keeps its state in both cases, so the function is called directly to tell the
    // two reasons apart: a lower epoch is stale, and an equal epoch with another owner is
    // inconsistent.
    QCOMPARE(quillon::leaseReplyRefusal(lease(5, "dev-2"), lease(6, "dev-2")).value_or(QString()),
             QStringLiteral("Устаревшее состояние сети"));
    QCOMPARE(quillon::leaseReplyRefusal(lease(6, "dev-1"), lease(6, "dev-2")).value_or(QString()),
             QStringLiteral("Несогласованное состояние сети"));
}

void AutoHostTest::pulsesEveryTenSecondsWhileActive()
{
    PulseRig rig;
    for (int i = 0; i < 3; ++i)
        rig.replies.push_back(lease(7));
    rig.runtime.start();
    // The first pulse goes out on start, before the clock has moved.
    QVERIFY(waitUntil([&] { return rig.bodies.size() == 1; }));
    const Json body = rig.bodies[0];
    QCOMPARE(body.size(), std::size_t(2));
    QVERIFY(QRegularExpression(QStringLiteral("\\A[0-9a-f]{32}\\z"))
                .match(QString::fromStdString(body["instance_id"].get<std::string>()))
                .hasMatch());
    JSON_COMPARE(body["platform"], Json("linux"));
    // Starting again while running must not send an extra pulse.
    rig.runtime.start();
    // The two steps pin the period down: nothing after 9,999 ms, and a pulse at 10,000 ms.
    rig.clock.advance(9'999);
    // Gives the event loop time to deliver a wrong pulse, so that the unchanged count means
    // something.
    QTest::qWait(20);
    QCOMPARE(rig.bodies.size(), std::size_t(1));
    rig.clock.advance(1);
    QVERIFY(waitUntil([&] { return rig.bodies.size() == 2; }));

    // While access is inactive, three periods pass without a pulse, but the loop stays started. It
    // resumes by itself once access is back, with no new call to start.
    rig.active = false;
    rig.clock.advance(30'000);
    QTest::qWait(20);
    QCOMPARE(rig.bodies.size(), std::size_t(2));
    QVERIFY(rig.runtime.started());
    rig.active = true;
    rig.clock.advance(10'000);
    QVERIFY(waitUntil([&] { return rig.bodies.size() == 3; }));
    // The instance id stays the same for the life of the runtime, also across the inactive
    // stretch.
    JSON_COMPARE(rig.bodies[2]["instance_id"], body["instance_id"]);

    rig.runtime.dispose();
    rig.clock.advance(30'000);
    QTest::qWait(20);
    QCOMPARE(rig.bodies.size(), std::size_t(3));
}

void AutoHostTest::scopeChangeForgetsTheState()
{
    PulseRig rig;
    rig.pulse(lease(9));
    rig.scope = QStringLiteral("https://relay.test/|dev-7");
    // Epoch 3 would be refused as older than 9 under the old scope. It is accepted because epochs
    // are compared within one scope.
    rig.pulse(lease(3));
    JSON_COMPARE(rig.runtime.lastState().value_or(Json()), lease(3));
}

void AutoHostTest::answerAfterTheScopeMovedIsDropped()
{
    LinkRig rig;
    RelayStandIn relay;
    Json routes = accountRoutes();
    routes[3]["body"] = lease(2);
    // Long enough that a loaded machine still signs out before the answer.
    constexpr int answerMs = 15'000;
    routes[3]["delay_ms"] = answerMs;
    relay.setRoutes(routes);
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    QVERIFY(waitUntil([&] { return relay.requests().contains(QStringLiteral("POST /api/auto-host/pulse")); }));
    // Started once the relay has already received the pulse, so the answer is due no later than
    // answerMs on this timer.
    QElapsedTimer sincePulse;
    sincePulse.start();
    QVERIFY(bridgeOpened(relay));
    // The bridge's own connect settles first, so only the pulse's answer is
    // still out when the scope moves.
    Json ready = Json::object();
    ready["type"] = "ready";
    relay.bridgeSend(ready);
    QVERIFY(waitUntil([&] { return link->bridgeReady(); }));
    // A ready bridge lists the files sent to this host; that listing has no
    // route here, so its refusal notifies. It settles first, or it would
    // land after the sign-out and count as the pulse's.
    QVERIFY(waitUntil([&] { return link->fileReceiveError().has_value(); }));
    int notified = 0;
    connect(link.get(), &quillon::NetworkLink::changed, this, [&notified] { ++notified; });
    awaitTask(link->logout());
    // If signing out took longer than the delay, the answer would have arrived under the old scope
    // and the test would prove nothing, so it fails with its own message.
    QVERIFY2(sincePulse.elapsed() < answerMs, "the pulse was answered before the sign-out");
    // Signing out may notify by itself. Those calls are cleared so that just the late answer could
    // raise the count.
    notified = 0;
    // Waits until half a second after the answer is due. If 2,000 ms have passed, that is 15,500 -
    // 2,000 = 13,500 ms; the maximum with zero keeps the wait from going negative.
    QTest::qWait(int(qMax<qint64>(0, answerMs + 500 - sincePulse.elapsed())));
    QVERIFY(!link->autoHost().lastState());
    QCOMPARE(notified, 0);
}

void AutoHostTest::stoppedAccessSendsNoPulse()
{
    LinkRig rig;
    RelayStandIn relay;
    Json routes = accountRoutes();
    Json denied = Json::object();
    denied["detail"] = "Сессия истекла";
    // The 401 makes the restored session be refused, which is what stops access.
    routes[0]["status"] = 401;
    routes[0]["body"] = denied;
    relay.setRoutes(routes);
    Json file = Json::object();
    file["base"] = relay.base().toString().toStdString();
    file["device_id"] = "dev-1";
    file["token"] = "token-0123456789abcdef";
    // The session file has to exist before restore runs, because that is where the link gets its
    // saved identity.
    writeFile(rig.file(quillon::NetworkLink::kSessionFile), QByteArray::fromStdString(file.dump()));
    const auto link = rig.link(relay.base());
    awaitTask(link->restore());
    QVERIFY(link->accessStopped());
    // Clears the requests made by restore, so that the log holds just what follows.
    relay.clearLog();
    // Both ways to a pulse are tried, the timer and a direct tick. The clock then moves two full
    // periods, and the relay must still see nothing.
    link->autoHost().start();
    awaitTask(link->autoHost().tick());
    rig.clock.advance(20'000);
    QTest::qWait(50);
    QVERIFY(relay.log().empty());
}

ZELVORA_TEST(AutoHostTest)

#include "auto_host_test.moc"
