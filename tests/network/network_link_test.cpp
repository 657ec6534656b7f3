/*
 * Checks how a link switches its bridge on and off, who may do so, and what stops when it is
 * blocked, hidden or disposed. Tests that run a link build their own LinkRig, so profile, clock
 * and store start fresh, and those that need replies give a RelayStandIn its routes before the
 * link sends anything. Tasks run to their end through awaitTask, and expected failures are read as
 * text through failureOf. Routes are patched by their index in accountRoutes, so its order matters
 * here: 0 is /api/me.
 */
#include "link_rig.h"

#include "peer_signer.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace zelvora::test;
using quillon::AppLifecycleState;
using quillon::Json;
using quillon::NetworkLink;

// Slots ending in _data supply rows for the slot of the same name, which QtTest then runs once per
// row.
class NetworkLinkTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void newLinkIsSignedOut();
    void disableWritesTheSwitch();
    void consoleNeverRunsTheBridge();
    void enableNeedsATrustedDevice();
    void enableOnTrustedHost();
    void switchFile_data();
    void switchFile();
    void memoryScopeNeedsTheWholeSession();
    void vaultBelongsToItsServer();
    void accountGuards();
    void resumeAfterDisableStartsNothing();
    void consoleTracksVisibility();
    void nothingReachesListenersAfterDispose();
};

void NetworkLinkTest::newLinkIsSignedOut()
{
    // The rig comes before the link in this and the other tests: the link works on the rig's
    // controller, and locals are destroyed in reverse order.
    LinkRig rig;
    const auto link = rig.link(QUrl(QStringLiteral("https://relay.test/brennik/")));
    QVERIFY(!link->signedIn());
    QVERIFY(!link->trusted());
    QVERIFY(!link->bridgeReady());
    QVERIFY(!link->relayEnabled());
    QCOMPARE(link->connectionStatus(), QStringLiteral("Пульт выключен"));
    QVERIFY(!link->memoryScope());
    // Building a link must not schedule work: with no timers on the clock, nothing starts until a
    // caller asks.
    QCOMPARE(rig.clock.activeTimers(), 0);
}

void NetworkLinkTest::disableWritesTheSwitch()
{
    LinkRig rig;
    const auto link = rig.link(QUrl(QStringLiteral("https://relay.test/brennik/")));
    // The spy is attached just before the call, so the count of 1 below belongs to disable()
    // alone.
    QSignalSpy changed(link.get(), &NetworkLink::changed);
    // Switching off needs no sign-in: the choice is written to the profile even though this link
    // has no session.
    awaitTask(link->disable());
    JSON_COMPARE(Json::parse(readFile(rig.file(NetworkLink::kRelayEnabledFile)).toStdString()),
                 Json::parse(R"({"enabled": false})"));
    QCOMPARE(link->connectionStatus(), QStringLiteral("Пульт выключен вручную"));
    QVERIFY(!link->relayEnabled());
    QVERIFY(!link->connectionWanted());
    QCOMPARE(changed.size(), 1);
}

void NetworkLinkTest::consoleNeverRunsTheBridge()
{
    LinkRig rig;
    // The second argument makes a control-only link, which may steer the network but not host.
    const auto link = rig.link(QUrl(QStringLiteral("https://relay.test/brennik/")), true);
    QCOMPARE(failureOf(link->enable()), QStringLiteral("Пульт не запускает локальный host"));
    QVERIFY(!link->relayEnabled());
    // The refusal has to come before the switch is written, or the profile would hold a choice
    // that was never accepted.
    QVERIFY(!QFile::exists(rig.file(NetworkLink::kRelayEnabledFile)));
}

void NetworkLinkTest::enableNeedsATrustedDevice()
{
    LinkRig rig;
    writeFile(rig.file(NetworkLink::kRelayEnabledFile), R"({"enabled": false})");
    const auto link = rig.link(QUrl(QStringLiteral("https://relay.test/brennik/")));
    awaitTask(link->disable());
    // Nobody is signed in, so there is no trust to rely on. The file must still say off
    // afterwards, which shows that trust is checked before the write.
    QCOMPARE(failureOf(link->enable()), QStringLiteral("Подтвердите компьютер на доверенном устройстве"));
    JSON_COMPARE(Json::parse(readFile(rig.file(NetworkLink::kRelayEnabledFile)).toStdString()),
                 Json::parse(R"({"enabled": false})"));
}

void NetworkLinkTest::enableOnTrustedHost()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes());
    // Starting from a stored off keeps the sign-in from switching the bridge on, so the later
    // change can be credited to enable().
    writeFile(rig.file(NetworkLink::kRelayEnabledFile), R"({"enabled": false})");
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    QVERIFY(link->trusted());
    // The watchdog follows the switch: stopped here, running again after enable().
    awaitTask(link->disable());
    QVERIFY(!link->watchdogRunning());
    awaitTask(link->enable());
    QVERIFY(link->relayEnabled());
    QVERIFY(link->watchdogRunning());
    JSON_COMPARE(Json::parse(readFile(rig.file(NetworkLink::kRelayEnabledFile)).toStdString()),
                 Json::parse(R"({"enabled": true})"));
}

void NetworkLinkTest::switchFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("wanted");
    // An empty value stands for no file at all, which counts as wanted: a profile without a
    // recorded choice defaults to on.
    QTest::newRow("absent") << QByteArray() << true;
    QTest::newRow("on") << QByteArray(R"({"enabled": true})") << true;
    QTest::newRow("off") << QByteArray(R"({"enabled": false})") << false;
    // Once a file exists, only the boolean true means on. A string or broken JSON is read as off
    // and not as the default.
    QTest::newRow("text") << QByteArray(R"({"enabled": "yes"})") << false;
    QTest::newRow("damaged") << QByteArray("{") << false;
}

void NetworkLinkTest::switchFile()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, wanted);
    LinkRig rig;
    // The absent row must skip the write, since an empty file would test a different case.
    if (!content.isEmpty())
        writeFile(rig.file(NetworkLink::kRelayEnabledFile), content);
    const auto link = rig.link(QUrl(QStringLiteral("https://relay.test/brennik/")));
    QCOMPARE(link->connectionWanted(), wanted);
}

void NetworkLinkTest::memoryScopeNeedsTheWholeSession()
{
    LinkRig rig;
    RelayStandIn relay;
    Json routes = accountRoutes(false);
    relay.setRoutes(routes);
    const auto link = rig.link(relay.base());
    // Signed in but untrusted: a session alone gives no memory scope.
    awaitTask(link->adoptIdentity(signInResult("token-0123456789abcdef", false)));
    QVERIFY(link->signedIn());
    QVERIFY(!link->memoryScope());

    // Trusted, but the relay's account reply names another device.
    routes[0]["body"] = meReply(true, "dev-2");
    relay.setRoutes(routes);
    awaitTask(link->refresh());
    QVERIFY(link->trusted());
    // The reply says trusted but names dev-2 while the session belongs to dev-1, so its network id
    // is not taken over and the scope stays empty.
    QVERIFY(!link->networkId());
    QVERIFY(!link->memoryScope());

    routes[0]["body"] = meReply(true);
    relay.setRoutes(routes);
    awaitTask(link->refresh());
    // With matching ids the scope is the server base, network id and device id joined by bars,
    // ending in "|net-1|dev-1". A change in one of the three gives another scope.
    QCOMPARE(link->memoryScope().value_or(QString()), relay.base().toString() + QStringLiteral("|net-1|dev-1"));
}

void NetworkLinkTest::vaultBelongsToItsServer()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(Json::array({route(QStringLiteral("POST"), QStringLiteral("/api/register"), 200, Json::object())}));
    const auto link = rig.link(relay.base());
    // The vault keeps the base the link was built with; setBase() below moves the link but not the
    // vault, and that mismatch is what gets refused.
    QCOMPARE(link->deviceVault().serverBase(), relay.base().toString());
    link->setBase(QUrl(QStringLiteral("https://other.test/")));
    QCOMPARE(failureOf(link->call(QStringLiteral("/api/register"), Json::object())),
             QStringLiteral("Для другого сервера нужен отдельный профиль"));
    try {
        // This one throws directly instead of returning a task, so failureOf cannot be used.
        link->_security();
        QFAIL("signing for another server");
    } catch (const quillon::UserError &e) {
        QCOMPARE(e.text(), QStringLiteral("Для другого сервера нужен отдельный профиль"));
    }
    link->setBase(relay.base());
    // Back on the vault's own server the same call goes through, so the earlier refusal left no
    // lasting block.
    awaitTask(link->call(QStringLiteral("/api/register"), Json::object()));
    QCOMPARE(relay.requests(), QStringList{QStringLiteral("POST /api/register")});
}

void NetworkLinkTest::accountGuards()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes());
    const auto link = rig.link(relay.base());
    bool holding = true;
    int owner = 0;
    // The address of owner is the key under which the guard is registered and later removed. The
    // guard reads holding by reference, so both locals must outlive the registration.
    link->registerAccountGuard(&owner, [&holding] { return holding; });
    QVERIFY(link->accountChangeBlocked());
    QCOMPARE(failureOf(link->login(QStringLiteral("owner"), QStringLiteral("pw"), QStringLiteral("ПК"))),
             QStringLiteral("Дождитесь завершения текущей операции"));
    QCOMPARE(failureOf(link->registerAccount(QStringLiteral("owner"), QStringLiteral("pw"))),
             QStringLiteral("Дождитесь завершения текущей операции"));
    QCOMPARE(failureOf(link->adoptIdentity(signInResult())), QStringLiteral("Сначала завершите задачу"));
    QCOMPARE(failureOf(link->logout()),
             QStringLiteral("Дождитесь завершения задачи. Неопределённый результат требует проверки."));
    // The four refusals happen locally; a request sent before the guard was asked would show up in
    // this log.
    QVERIFY(relay.log().empty());

    // holding is still true here, so it is the removal of the guard that lifts the block.
    link->unregisterAccountGuard(&owner);
    QVERIFY(!link->accountChangeBlocked());
    awaitTask(link->adoptIdentity(signInResult()));
    QVERIFY(link->signedIn());
}

void NetworkLinkTest::resumeAfterDisableStartsNothing()
{
    LinkRig rig;
    RelayStandIn relay;
    Json routes = accountRoutes();
    // A 503 on /api/me counts as a passing outage, so restore() keeps the session and schedules a
    // retry for disable() to cancel.
    routes[0]["status"] = 503;
    routes[0]["body"] = Json::object();
    relay.setRoutes(routes);
    writeFile(rig.file(NetworkLink::kSessionFile),
              QByteArray(R"({"base": ")") + relay.base().toString().toUtf8() + R"(", "device_id": "dev-1", "token": "token-0123456789abcdef"})");
    const auto link = rig.link(relay.base());
    awaitTask(link->restore());
    QVERIFY(link->restoreRetryPending());
    awaitTask(link->disable());
    QVERIFY(!link->restoreRetryPending());
    relay.clearLog();
    link->didChangeAppLifecycleState(AppLifecycleState::Resumed);
    // A minute on the test clock exceeds the longest retry delay of 30 s, so a timer left behind
    // would fire. The short real wait then lets its request reach the relay.
    rig.clock.advance(60'000);
    QTest::qWait(50);
    QVERIFY(relay.log().empty());
}

void NetworkLinkTest::consoleTracksVisibility()
{
    LinkRig rig;
    const auto link = rig.link(QUrl(QStringLiteral("https://relay.test/brennik/")), true);
    // Makes the link visible before the spy is attached, so the first change counted is the move
    // to Hidden.
    link->didChangeAppLifecycleState(AppLifecycleState::Resumed);
    QVERIFY(link->appVisible());
    QSignalSpy changed(link.get(), &NetworkLink::changed);
    link->didChangeAppLifecycleState(AppLifecycleState::Hidden);
    QVERIFY(!link->appVisible());
    // Inactive does not make a hidden app visible and sends no signal, which is why four state
    // calls give just two changes: Hidden and the last Resumed.
    link->didChangeAppLifecycleState(AppLifecycleState::Inactive);
    QVERIFY(!link->appVisible());
    link->didChangeAppLifecycleState(AppLifecycleState::Resumed);
    QVERIFY(link->appVisible());
    QCOMPARE(changed.size(), 2);
}

void NetworkLinkTest::nothingReachesListenersAfterDispose()
{
    LinkRig rig;
    RelayStandIn relay;
    Json slow = route(QStringLiteral("GET"), QStringLiteral("/api/me"), 200, meReply());
    // The slow account reply keeps the sign-in in flight long enough for dispose() to land in the
    // middle of it.
    slow["delay_ms"] = 300;
    Json routes = accountRoutes();
    routes[0] = slow;
    relay.setRoutes(routes);
    const auto link = rig.link(relay.base());
    QSignalSpy changed(link.get(), &NetworkLink::changed);
    Outcome<bool> out;
    // Starts the sign-in without waiting for it; awaitTask would block until the reply had already
    // been handled.
    auto runner = captureVoid(link->adoptIdentity(signInResult()), &out);
    QVERIFY(waitUntil([&] { return relay.log().size() == 1; }));
    link->dispose();
    // The interrupted task must still finish, or whoever awaits it would hang.
    QVERIFY(waitUntil([&] { return out.done; }));
    QTest::qWait(50);
    // Even a direct notification is swallowed after dispose(), so listeners hear neither this nor
    // the late reply.
    link->notifyListeners();
    QCOMPARE(changed.size(), 0);
    QVERIFY(!link->watchdogRunning());
    QCOMPARE(rig.clock.activeTimers(), 0);
}

ZELVORA_TEST(NetworkLinkTest)

#include "network_link_test.moc"
