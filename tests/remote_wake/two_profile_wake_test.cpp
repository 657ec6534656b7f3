#include "../device_resources/resource_rig.h"
#include "../device_resources/wake_host_fake.h"
#include "wake_fixtures.h"

#include "remote_wake_transport.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace {

Json handledRoute(const char *method, const char *pattern, const char *action)
{
    Json r = Json::object();
    r["method"] = method;
    r["pattern"] = pattern;
    r["action"] = action;
    return r;
}

QStringList postedActions(RelayStandIn &relay)
{
    QStringList posted;
    for (const Json &entry : relay.log()) {
        if (entry.value("method", "") != "POST" || entry.value("path", "") != "/api/resource-actions")
            continue;
        const Json body = Json::parse(entry["body"].get<std::string>());
        const Json intent = Json::parse(body["intent"].get<std::string>());
        posted << QString::fromStdString(intent["action"].get<std::string>() + " " + body["command_id"].get<std::string>());
    }
    return posted;
}

} // namespace

class TwoProfileWakeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void consoleSignalsThroughTheHost();
};

void TwoProfileWakeTest::consoleSignalsThroughTheHost()
{
    RelayStandIn relay;
    Json state = Json::object();
    state["bridge_ready"] = true;
    state["devices_by_token"]["token-host-0123456789abcdef"] = profileAccount("host-1");
    state["devices_by_token"]["token-console-0123456789abcdef"] = profileAccount("console-1");
    relay.setState(state);
    Json routes = Json::array();
    routes.push_back(handledRoute("GET", "/api/me", "me"));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, Json::array()));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 404, Json::parse(R"({"detail": "Не найдено"})")));
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/auto-host/pulse"), 200, Json::object()));
    routes.push_back(handledRoute("POST", "/api/resource-actions", "resource_post"));
    routes.push_back(handledRoute("GET", "/api/resource-actions/[A-Za-z0-9_-]+", "resource_poll"));
    routes.push_back(handledRoute("GET", "/api/resource-capabilities/[a-z0-9-]+", "resource_online"));
    routes.push_back(handledRoute("GET", "/api/wake-permission/.+", "wake_permission"));
    relay.setRoutes(routes);

    LinkRig hostRig;
    std::unique_ptr<NetworkLink> host = hostRig.link(relay.base(), false);
    host->setCallTimeouts(600'000, 600'000);
    // The host's scripted wake server answers the mediator actions.
    auto *wakeHost = new RecordingWakeHost(*host);
    awaitTask(host->adoptIdentity(profileIdentity("token-host-0123456789abcdef", "host-1")));
    LinkRig consoleRig;
    std::unique_ptr<NetworkLink> console = consoleRig.link(relay.base(), true);
    console->setCallTimeouts(600'000, 600'000);
    awaitTask(console->adoptIdentity(profileIdentity("token-console-0123456789abcdef", "console-1")));

    const KeyPair owner;
    const std::string hostKey = awaitTask(host->deviceVault().publicKey()).toStdString();
    const std::string consoleKey = awaitTask(console->deviceVault().publicKey()).toStdString();
    pairPeer(*console, "console-1", consoleKey, "host-1", hostKey, owner, consoleRig.clock.unixSeconds());
    pairPeer(*host, "host-1", hostKey, "console-1", consoleKey, owner, hostRig.clock.unixSeconds());
    QVERIFY(waitUntil([&] { return host->bridgeReady(); }, 15'000));

    // The host is both the target and its own LAN's mediator.
    quillon::WakeRoute wakeRoute = sampleRoute(QString::fromStdString(hostKey), QString::fromStdString(hostKey));
    wakeRoute.mediator = QStringLiteral("host-1");
    const QString signalId = QStringLiteral("wake-") + quillon::wakeNonce();

    PermissionTerms terms;
    terms.issued = hostRig.clock.unixSeconds();
    const Json permission = awaitTask(host->deviceVault().sign(permissionEnvelope(terms)));
    Json permissions = Json::object();
    permissions["wake_permissions"]["host-1"] = permission;
    permissions["wake_transport"]["host-1"] = 2;
    relay.setState(permissions);
    const Json capabilities = awaitTask(console->call(QStringLiteral("/api/resource-capabilities/host-1")));
    JSON_COMPARE(capabilities["wake_transport"], Json(2));
    QCOMPARE(failureOf(console->call(quillon::wakePermissionPath(QStringLiteral("host-2")))), QStringLiteral("Не найдено"));

    Json entry = Json::object();
    entry["profile"] = wakeRoute.id.toStdString();
    entry["revision"] = wakeRoute.revision.toStdString();
    entry["cooldown_seconds"] = 0;
    wakeHost->results[QStringLiteral("routes")] = Json::object({{"profiles", Json::array({entry})}});
    Json reserved = Json::object();
    reserved["reserved"] = true;
    reserved["signal_id"] = signalId.toStdString();
    reserved["expires"] = hostRig.clock.unixSeconds() + 3600;
    wakeHost->results[QStringLiteral("reserve")] = reserved;
    wakeHost->results[QStringLiteral("signal")] =
        Json::parse(R"({"state": "signal_accepted", "signal_confirmed": true, "ready": false})");

    quillon::DeviceResources consoleSide(*console);
    auto port = std::make_shared<quillon::SignedResourceWakePort>(
        *console, Json::object(), signalId, quillon::SignedResourceWakePort::Prepare(),
        quillon::WakeResourceActions::over(consoleSide), quillon::SignedResourceWakePort::Submit());
    relay.clearLog();
    Outcome<bool> out;
    auto signalling = captureVoid(port->signal(wakeRoute, signalId), &out);
    QDeadlineTimer deadline(60'000);
    while (!out.done && !deadline.hasExpired()) {
        QTest::qWait(100);
        consoleRig.clock.advance(700);
        hostRig.clock.advance(700);
    }
    QVERIFY(out.done);
    QVERIFY2(!out.failure, qPrintable(outcomeText(out.failure)));

    const QStringList posted = postedActions(relay);
    const QString reserveId = quillon::reserveCommandId(signalId, wakeRoute);
    QVERIFY(QRegularExpression(QStringLiteral("\\Areserve-[a-f0-9]{64}\\z")).match(reserveId).hasMatch());
    QCOMPARE(posted.count(QStringLiteral("power.reserve ") + reserveId), 1);
    QCOMPARE(posted.count(QStringLiteral("power.signal ") + signalId), 1);
    QCOMPARE(posted.filter(QStringLiteral("power.routes ")).size(), 1);
    QCOMPARE(posted.size(), 3);
    QVERIFY(relay.requests().contains(QStringLiteral("GET /api/wake-permission/host-1")));

    QStringList handled;
    for (const auto &call : wakeHost->calls)
        handled << call.handler;
    QCOMPARE(handled, QStringList({"routes", "reserve", "signal"}));
    JSON_COMPARE(wakeHost->calls[1].value["policy"], permission);
    JSON_COMPARE(wakeHost->calls[2].value, quillon::signalPayload(wakeRoute));
    JSON_COMPARE(wakeHost->calls[2].intent["id"], Json(signalId.toStdString()));
    JSON_COMPARE(wakeHost->calls[2].intent["sender"], Json("console-1"));
}

ZELVORA_TEST(TwoProfileWakeTest)
#include "two_profile_wake_test.moc"
