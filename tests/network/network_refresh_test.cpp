#include "link_rig.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace {

// Builds one entry of the device list. The given members are copied last, so they add to the id
// and name and would replace them if they used the same keys.
Json device(const char *id, const Json &members)
{
    Json entry = Json::object();
    entry["id"] = id;
    entry["name"] = std::string("Компьютер ") + id;
    for (const auto &[key, value] : members.items())
        entry[key] = value;
    return entry;
}

Json directoryProfile() { return Json::parse(R"({"directory_version": 1})"); }

// The account with this device listed as given and a network profile.
Json listedRoutes(const Json &own, const Json &profile, bool trusted = true)
{
    // Starts from the plain account and overwrites the list and profile by index. The profile's
    // status has to change too, because accountRoutes answers it with 404.
    Json routes = accountRoutes(trusted);
    // The generation 7 of dev-2 is the number that lifecycleBodies expects to find in the posted
    // body.
    routes[1]["body"] = Json::array({own, device("dev-2", Json::parse(R"({"lifecycle_generation": 7})"))});
    routes[2]["status"] = 200;
    routes[2]["body"] = profile;
    return routes;
}

// Lists the POST requests except the auto-host pulses, which go out on the link's own schedule and
// would make the comparisons depend on timing.
QStringList posts(RelayStandIn &relay)
{
    QStringList found;
    for (const QString &request : relay.requests())
        if (request.startsWith(QLatin1String("POST")) && !request.contains(QLatin1String("auto-host")))
            found << request;
    return found;
}

} // namespace

// A fresh rig per test matters here, because a switch file left by an earlier sign-in would change
// what first trust does.
class NetworkRefreshTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void relayWithoutNetworkProfile();
    void unknownPlatformGetsItsSettings();
    void knownPlatformIsLeftAlone();
    void firstTrustTurnsTheBridgeOn();
    void firstTrustKeepsTheOwnersOff();
    void trustMustBeABoolean();
    void lifecycleBodies_data();
    void lifecycleBodies();
    void lifecycleOfAnUnlistedDevice();
    void approvePostsAndRefreshes();
    void lateReplyLeavesTheNewerOne_data();
    void lateReplyLeavesTheNewerOne();
};

void NetworkRefreshTest::relayWithoutNetworkProfile()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes());
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    // The 404 for the network profile means that there is none. The sign-in still succeeds and the
    // profile stays empty.
    QVERIFY(link->networkProfile().empty());
    // Waiting for the pulse shows that background work has started before the absence of other
    // posts is checked.
    QVERIFY(waitUntil([&] { return relay.requests().contains(QStringLiteral("POST /api/auto-host/pulse")); }));
    QVERIFY(posts(relay).isEmpty());
}

void NetworkRefreshTest::unknownPlatformGetsItsSettings()
{
    LinkRig rig;
    RelayStandIn relay;
    Json routes = listedRoutes(device("dev-1", Json::parse(R"({"platform": "unknown"})")), directoryProfile());
    // The reply carries a "seen" member that the listing lacks, so finding it in the list later
    // proves that the entry came from this reply.
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/devices/dev-1/settings"), 200,
                           Json::parse(R"({"platform": "linux", "usage": "personal", "seen": 1})")));
    relay.setRoutes(routes);
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    // The stand-in keeps listing the device as unknown, so the bridge's
    // reconnect refreshes and posts the settings again: never anything else.
    // Its listing replaces the list until its own post is answered, so the
    // list is read once that refresh has ended (the channel opens after it).
    QVERIFY(bridgeOpened(relay));
    const QStringList sent = posts(relay);
    QVERIFY(!sent.isEmpty());
    // Filtering by the settings path must leave the list unchanged; a post to some other path
    // would make the two differ.
    QCOMPARE(QStringList(sent.begin(), sent.end()).filter(QStringLiteral("POST /api/devices/dev-1/settings")), sent);
    for (const Json &entry : relay.log())
        if (entry["path"] == "/api/devices/dev-1/settings")
            JSON_COMPARE(Json::parse(entry["body"].get<std::string>()),
                         Json::parse(R"({"name": "Компьютер dev-1", "usage": "personal", "platform": "linux",
                                         "form": "unknown"})"));
    // The answer to the post wins over the listing: the relay still lists "unknown", but the link
    // shows "linux".
    JSON_COMPARE(link->devices()[0]["seen"], Json(1));
    JSON_COMPARE(link->devices()[0]["platform"], Json("linux"));
}

void NetworkRefreshTest::knownPlatformIsLeftAlone()
{
    LinkRig rig;
    RelayStandIn relay;
    // The same setup with the platform already filled in, so the missing platform is what triggers
    // the post above.
    relay.setRoutes(listedRoutes(device("dev-1", Json::parse(R"({"platform": "linux"})")), directoryProfile()));
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    QVERIFY(posts(relay).isEmpty());
    JSON_COMPARE(link->networkProfile(), directoryProfile());
}

void NetworkRefreshTest::firstTrustTurnsTheBridgeOn()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes(false));
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult("token-0123456789abcdef", false)));
    // An untrusted sign-in neither starts the bridge nor records a choice. The missing file is
    // what lets the later refresh turn it on.
    QVERIFY(!link->relayEnabled());
    QVERIFY(!QFile::exists(rig.file(NetworkLink::kRelayEnabledFile)));
    relay.setRoutes(accountRoutes(true));
    // Trust arrives by refresh and not by sign-in, as when another device approves this one in the
    // meantime.
    awaitTask(link->refresh());
    QVERIFY(link->relayEnabled());
    QVERIFY(link->watchdogRunning());
    JSON_COMPARE(Json::parse(readFile(rig.file(NetworkLink::kRelayEnabledFile)).toStdString()),
                 Json::parse(R"({"enabled": true})"));
}

void NetworkRefreshTest::firstTrustKeepsTheOwnersOff()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes(false));
    // An existing off is the owner's decision. Trust is taken over by the refresh below, but the
    // switch and its file stay as they were.
    writeFile(rig.file(NetworkLink::kRelayEnabledFile), R"({"enabled": false})");
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult("token-0123456789abcdef", false)));
    relay.setRoutes(accountRoutes(true));
    awaitTask(link->refresh());
    QVERIFY(link->trusted());
    QVERIFY(!link->relayEnabled());
    JSON_COMPARE(Json::parse(readFile(rig.file(NetworkLink::kRelayEnabledFile)).toStdString()),
                 Json::parse(R"({"enabled": false})"));
}

void NetworkRefreshTest::trustMustBeABoolean()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes(false));
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult("token-0123456789abcdef", false)));
    Json routes = accountRoutes();
    // A string in place of the boolean must not be read as trust. The new username beside it shows
    // how far the reply was applied before the failure.
    routes[0]["body"]["trusted"] = "yes";
    routes[0]["body"]["username"] = "renamed";
    relay.setRoutes(routes);
    QSignalSpy changed(link.get(), &NetworkLink::changed);
    relay.clearLog();
    QCOMPARE(failureOf(link->refresh()), QStringLiteral("Некорректный ответ сервера"));
    QCOMPARE(link->username().value_or(QString()), QStringLiteral("renamed"));
    QVERIFY(!link->trusted());
    // The failed refresh sends no change signal although the username has already changed.
    QCOMPARE(changed.size(), 0);
    // The refresh stops at the bad account reply, so the device list and profile are not
    // requested.
    QCOMPARE(relay.requests(), QStringList{QStringLiteral("GET /api/me")});
}

void NetworkRefreshTest::lifecycleBodies_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QByteArray>("body");
    // Restore and unblock name the generation they were decided on; forget and block are sent
    // without one.
    QTest::newRow("restore") << QStringLiteral("restore") << QByteArray(R"({"action": "restore", "expected_generation": 7})");
    QTest::newRow("unblock") << QStringLiteral("unblock") << QByteArray(R"({"action": "unblock", "expected_generation": 7})");
    QTest::newRow("forget") << QStringLiteral("forget") << QByteArray(R"({"action": "forget"})");
    QTest::newRow("block") << QStringLiteral("block") << QByteArray(R"({"action": "block"})");
}

void NetworkRefreshTest::lifecycleBodies()
{
    QFETCH(QString, action);
    QFETCH(QByteArray, body);
    LinkRig rig;
    RelayStandIn relay;
    Json routes = listedRoutes(device("dev-1", Json::parse(R"({"platform": "linux"})")), directoryProfile());
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/devices/dev-2/lifecycle"), 200, Json::object()));
    relay.setRoutes(routes);
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    // Both background steps must be over before the log is cleared, or a pulse or a reconnect
    // could take the place of the first request checked below.
    QVERIFY(waitUntil([&] { return relay.requests().contains(QStringLiteral("POST /api/auto-host/pulse")); }));
    QVERIFY(bridgeOpened(relay));
    relay.clearLog();
    awaitTask(link->deviceLifecycle(QStringLiteral("dev-2"), action));
    QCOMPARE(relay.requests().first(), QStringLiteral("POST /api/devices/dev-2/lifecycle"));
    JSON_COMPARE(Json::parse(relay.log()[0]["body"].get<std::string>()), Json::parse(body.toStdString()));
    // The action is followed by a new read of the device list, so the link does not keep showing
    // the old state.
    QVERIFY(relay.requests().contains(QStringLiteral("GET /api/devices")));
}

void NetworkRefreshTest::lifecycleOfAnUnlistedDevice()
{
    LinkRig rig;
    RelayStandIn relay;
    // These routes list no devices, so there is no generation for dev-9 that a restore could send.
    relay.setRoutes(accountRoutes());
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    QVERIFY(bridgeOpened(relay));
    relay.clearLog();
    QCOMPARE(failureOf(link->deviceLifecycle(QStringLiteral("dev-9"), QStringLiteral("restore"))),
             QStringLiteral("Сначала обновите список устройств"));
    // The refusal is local: nothing is posted with a guessed generation.
    QVERIFY(relay.log().empty());
}

void NetworkRefreshTest::approvePostsAndRefreshes()
{
    LinkRig rig;
    RelayStandIn relay;
    Json routes = accountRoutes();
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/devices/dev-2/approve"), 200, Json::object()));
    relay.setRoutes(routes);
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    QVERIFY(waitUntil([&] { return relay.requests().contains(QStringLiteral("POST /api/auto-host/pulse")); }));
    QVERIFY(bridgeOpened(relay));
    relay.clearLog();
    awaitTask(link->approve(QStringLiteral("dev-2")));
    // Only the first four requests are compared, since background traffic may follow them. The
    // approval has to come first, otherwise the refresh would read the state from before it.
    QCOMPARE(relay.requests().mid(0, 4), (QStringList{QStringLiteral("POST /api/devices/dev-2/approve"),
                                                     QStringLiteral("GET /api/me"), QStringLiteral("GET /api/devices"),
                                                     QStringLiteral("GET /api/network/profile")}));
    // The post has no data to send but still carries an empty JSON object, not an empty body.
    QCOMPARE(relay.log()[0]["body"].get<std::string>(), std::string("{}"));
}

void NetworkRefreshTest::lateReplyLeavesTheNewerOne_data()
{
    // The account route whose reply to the first refresh comes back late.
    QTest::addColumn<int>("slow");
    // The numbers are indexes into accountRoutes, used below to pick the route that is delayed.
    QTest::newRow("account") << 0;
    QTest::newRow("devices") << 1;
    QTest::newRow("profile") << 2;
}

// Two refreshes overlap and the first one's reply of one part comes back
// after the second's: the part keeps what the relay said last.
void NetworkRefreshTest::lateReplyLeavesTheNewerOne()
{
    QFETCH(int, slow);
    LinkRig rig;
    RelayStandIn relay;
    Json now = accountRoutes();
    now[1]["body"] = Json::array({device("dev-1", Json::object()), device("dev-2", Json::object())});
    now[2]["status"] = 200;
    now[2]["body"] = Json::parse(R"({"name": "Сеть"})");
    relay.setRoutes(now);
    // A control-only link runs no bridge, so no reconnect adds a third refresh to the two that
    // overlap here.
    const auto link = rig.link(relay.base(), true);
    awaitTask(link->adoptIdentity(signInResult()));

    // Before: not trusted yet, no devices, no network profile.
    Json late = accountRoutes(false)[slow];
    // Two seconds leave room for the second refresh to finish first, and stay under the five
    // seconds that waitUntil allows.
    late["delay_ms"] = 2'000;
    // The old answer is served once and stands ahead of the current routes, so the first refresh
    // gets it and the second gets the current one.
    late["times"] = 1;
    Json routes = Json::array({late});
    for (const Json &r : now)
        routes.push_back(r);
    relay.setRoutes(routes);
    relay.clearLog();
    Outcome<bool> first;
    auto running = captureVoid(link->refresh(), &first);
    const QString slowRequest = QStringLiteral("GET ") + QString::fromStdString(late["path"].get<std::string>());
    // The second refresh may start only after the slow route was requested; otherwise it could
    // take the delayed answer itself and the order would be reversed.
    QVERIFY(waitUntil([&] { return relay.requests().contains(slowRequest); }));
    awaitTask(link->refresh());
    QVERIFY(waitUntil([&] { return first.done; }));
    // An outdated reply is dropped quietly and does not fail the refresh that asked for it.
    QVERIFY(!first.failure);

    QVERIFY(link->trusted());
    QCOMPARE(link->memoryScope().value_or(QString()), relay.base().toString() + QStringLiteral("|net-1|dev-1"));
    // In the "devices" row, for example, the late reply is an empty list that arrives after the
    // two entries, and the count must remain 2.
    QCOMPARE(int(link->devices().size()), 2);
    JSON_COMPARE(link->networkProfile(), Json::parse(R"({"name": "Сеть"})"));
}

ZELVORA_TEST(NetworkRefreshTest)

#include "network_refresh_test.moc"
