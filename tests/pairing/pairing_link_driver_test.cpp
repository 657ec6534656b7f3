#include "../network/link_rig.h"
#include "../device_vault/trust_fixtures.h"
#include "main_device.h"

#include "crypto.h"
#include "go_json.h"
#include "network_power_trust.h"
#include "pairing_runtime.h"
#include "peer_signer.h"

#include <QDateTime>
#include <QDir>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace {

Json actionRoute(const char *method, const char *pattern, const char *action)
{
    Json r = Json::object();
    r["method"] = method;
    r["pattern"] = pattern;
    r["action"] = action;
    return r;
}

// The relay's pairing exchange, the remembered-session exchange and the
// account of a console that is trusted or not yet.
Json consoleRoutes(bool trusted)
{
    Json routes = Json::array();
    routes.push_back(actionRoute("POST", "/api/security/pairings/[a-f0-9]{32}", "pairing_request"));
    routes.push_back(actionRoute("GET", "/api/security/pairings/[a-f0-9]{32}/result", "pairing_result"));
    routes.push_back(actionRoute("POST", "/api/auth/remembered/(login|bind|refresh)/begin", "remembered_begin"));
    routes.push_back(actionRoute("POST", "/api/auth/remembered/finish", "remembered_finish"));
    routes.push_back(actionRoute("POST", "/api/auth/remembered/result", "remembered_result"));
    routes.push_back(actionRoute("POST", "/api/auth/remembered/ack", "remembered_ack"));
    for (const Json &r : accountRoutes(trusted))
        routes.push_back(r);
    return routes;
}

struct Console {
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<NetworkLink> link;

    Console()
    {
        rig.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
        Json account = Json::object();
        account["username"] = "owner";
        account["network_id"] = "net-1";
        account["device_id"] = "dev-1";
        account["trusted"] = true;
        Json state = Json::object();
        state["account"] = account;
        relay.setState(state);
        relay.setRoutes(consoleRoutes(false));
        link = rig.link(relay.base(), true);
        awaitTask(link->adoptIdentity(signInResult("token-0123456789abcdef", false)));
    }
    qint64 now() const { return rig.clock.unixSeconds(); }
    QString phase() { return link->pairing().phase(); }
    Json state() { return awaitTask(link->deviceVault().state()); }
};

} // namespace

class PairingLinkDriverTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void consolePairsWithTheMainDevice();
    void refusedPostIsBlocked();
    void completionWaitsForTheRunningTask();
    void cancelWhileWaiting();
    void noContextWithoutASession();
};

void PairingLinkDriverTest::consolePairsWithTheMainDevice()
{
    Console console;
    MainDevice host(console.relay.base().toString());
    QVERIFY(console.link->signedIn());
    QVERIFY(!console.link->trusted());
    QVERIFY(console.link->_pairingContext().has_value());

    awaitTask(console.link->acceptPairingLink(host.issueLink(console.now())));
    console.relay.clearLog();
    awaitTask(console.link->resumePairing());
    // The relay had no request: posted and asked again in the same step.
    const QString result = QStringLiteral("GET /api/security/pairings/") + QString::fromStdString(host.invitation)
                           + QStringLiteral("/result");
    QCOMPARE(console.relay.requests(),
             QStringList({result, QStringLiteral("POST /api/security/pairings/") + QString::fromStdString(host.invitation),
                          result}));
    QCOMPARE(console.phase(), QStringLiteral("waiting"));
    QCOMPARE(console.link->pairing().scheduledDelay().value_or(0), qint64(3000));

    QVERIFY(host.confirm(console.relay, console.now()));
    QVERIFY(!awaitTask(host.vault.state()).contains("issued_pairing"));
    console.relay.setRoutes(consoleRoutes(true));
    console.rig.clock.advance(3000);
    QVERIFY(waitUntil([&] { return console.phase() == QStringLiteral("complete"); }, 20'000));
    QCOMPARE(*console.link->pairing().message(),
             QStringLiteral("Устройство подключено. Можно отправлять поручения."));
    QVERIFY(console.link->trusted());
    QVERIFY(console.link->sessionRemembered());
    QVERIFY(!console.link->accountChangeBlocked());

    const Json state = console.state();
    QVERIFY(!state.contains("pair_pending"));
    const Json entry = state["peer_grants"]["net-1|host-1"];
    QVERIFY(quillon::verifySignedRecord(entry["grant"], QString::fromStdString(host.key)));
    QCOMPARE(awaitTask(quillon::peerKey(*console.link, QStringLiteral("host-1"))).toStdString(), host.key);
    // The grant pins the main device's key as the owner of the network.
    QCOMPARE(awaitTask(quillon::NetworkPowerTrust::forLink(*console.link).pinnedRoot()).toStdString(), host.key);
}

void PairingLinkDriverTest::refusedPostIsBlocked()
{
    Console console;
    MainDevice host(console.relay.base().toString());
    Json routes = consoleRoutes(false);
    routes[0].erase("action");
    routes[0]["status"] = 409;
    routes[0]["body"] = Json::parse(R"({"detail": "Конфликт"})");
    console.relay.setRoutes(routes);
    awaitTask(console.link->acceptPairingLink(host.issueLink(console.now())));
    awaitTask(console.link->resumePairing());
    QCOMPARE(console.phase(), QStringLiteral("blocked"));
    QVERIFY(!console.link->pairing().scheduledDelay());
}

void PairingLinkDriverTest::completionWaitsForTheRunningTask()
{
    Console console;
    MainDevice host(console.relay.base().toString());
    awaitTask(console.link->acceptPairingLink(host.issueLink(console.now())));
    awaitTask(console.link->resumePairing());
    QVERIFY(host.confirm(console.relay, console.now()));
    console.relay.setRoutes(consoleRoutes(true));

    bool taskRuns = true;
    console.link->registerAccountGuard(this, [&] { return taskRuns; });
    QCOMPARE(failureOf(console.link->completePairing()), QStringLiteral("Завершение подключения временно отложено"));
    console.rig.clock.advance(3000);
    QVERIFY(waitUntil([&] { return console.phase() == QStringLiteral("retrying"); }));
    QVERIFY(console.state()["pair_pending"]["grant_saved"] == true);
    QCOMPARE(console.link->pairing().scheduledDelay().value_or(0), qint64(6000));

    taskRuns = false;
    console.rig.clock.advance(6000);
    QVERIFY(waitUntil([&] { return console.phase() == QStringLiteral("complete"); }, 20'000));
    QVERIFY(!console.state().contains("pair_pending"));
    console.link->unregisterAccountGuard(this);
}

void PairingLinkDriverTest::cancelWhileWaiting()
{
    Console console;
    MainDevice host(console.relay.base().toString());
    awaitTask(console.link->acceptPairingLink(host.issueLink(console.now())));
    awaitTask(console.link->resumePairing());
    QCOMPARE(console.phase(), QStringLiteral("waiting"));
    awaitTask(console.link->cancelPairing());
    QCOMPARE(console.phase(), QStringLiteral("idle"));
    QVERIFY(!console.state().contains("pair_pending"));
    QVERIFY(waitUntil([&] { return !console.link->pairing().scheduledDelay().has_value(); }));
    QCOMPARE(console.phase(), QStringLiteral("idle"));
}

void PairingLinkDriverTest::noContextWithoutASession()
{
    LinkRig rig;
    const auto link = rig.link(QUrl(QStringLiteral("https://relay.test/")), true);
    QVERIFY(!link->_pairingContext());
    awaitTask(link->resumePairing());
    QCOMPARE(link->pairing().phase(), QStringLiteral("idle"));
    link->dispose();
    QVERIFY(link->pairing().disposed());
}

ZELVORA_TEST(PairingLinkDriverTest)
#include "pairing_link_driver_test.moc"
