#include "../network/link_rig.h"

#include "relay_client.h"

#include <QDateTime>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace {

// The auth member is written only when it is true; a route without it has no such key at all.
Json actionRoute(const char *pattern, const char *action, bool auth)
{
    Json r = Json::object();
    r["method"] = "POST";
    r["pattern"] = pattern;
    r["action"] = action;
    if (auth)
        r["auth"] = true;
    return r;
}

// The remembered-session exchange, the owner-recovery steps and account
// routes that take only the tokens the relay issued.
Json recoveryRoutes()
{
    Json routes = Json::array();
    // One pattern covers three begin paths. The test later looks for the refresh one, which marks
    // the token renewal.
    routes.push_back(actionRoute("/api/auth/remembered/(login|bind|refresh)/begin", "remembered_begin", false));
    routes.push_back(actionRoute("/api/auth/remembered/finish", "remembered_finish", false));
    routes.push_back(actionRoute("/api/auth/remembered/result", "remembered_result", false));
    routes.push_back(actionRoute("/api/auth/remembered/ack", "remembered_ack", false));
    routes.push_back(actionRoute("/api/auth/owner-recovery/begin", "owner_recovery_begin", true));
    routes.push_back(actionRoute("/api/auth/owner-recovery/finish", "owner_recovery_finish", true));
    routes.push_back(actionRoute("/api/auth/owner-recovery/result", "owner_recovery_result", true));
    // The loop variable is a copy, so auth is added to the route that is pushed and not to the
    // list being walked.
    for (Json r : accountRoutes(false)) {
        r["auth"] = true;
        routes.push_back(r);
    }
    return routes;
}

} // namespace

class OwnerRecoveryLinkTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void recoversWithATokenDueForRenewal();
    void refusedWithoutASession();
};

void OwnerRecoveryLinkTest::recoversWithATokenDueForRenewal()
{
    LinkRig rig;
    rig.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
    const TestCertificates certificates = TestCertificates::make(rig.home.file(QStringLiteral("tls")));
    quillon::addRelayTrustAnchors(certificates.authority());
    RelayStandIn relay(certificates);
    // Every access token the relay issues is due for renewal 200 s before its end.
    relay.setState(ownerAccountState(false, 200));
    relay.setRoutes(recoveryRoutes());

    const auto link = rig.link(relay.base(), true);
    awaitTask(link->login(QStringLiteral("owner"), QStringLiteral("secret"), QStringLiteral("Мой компьютер")));
    QVERIFY(link->signedIn() && link->sessionRemembered() && !link->trusted());
    QCOMPARE(link->networkId().value_or(QString()), QStringLiteral("net-1"));
    // The recovery starts 200 s before the access token ends.
    QVERIFY(link->accessExpires().has_value());
    // The expiry is in seconds and the clock in milliseconds. An expiry of 1000 gives 1,000,000 -
    // 200,000 = 800,000 ms, exactly 200 s early. Reading it from the link keeps the test
    // independent of the token's lifetime.
    rig.clock.setWallMillis(qint64(*link->accessExpires() * 1000) - 200'000);

    Json recovery = Json::object();
    recovery["device"] = "dev-1";
    recovery["network"] = "net-1";
    recovery["public_key"] = awaitTask(link->deviceVault().publicKey()).toStdString();
    // Taken after the clock was moved, so the relay's recovery time agrees with the time the link
    // sees.
    recovery["time"] = rig.clock.unixSeconds();
    Json members = Json::object();
    members["recovery"] = recovery;
    relay.setState(members);
    // Drops the login's requests, so the positions found below belong to the recovery alone.
    relay.clearLog();

    bool seenRunning = false;
    QObject::connect(link.get(), &NetworkLink::changed, link.get(), [&] {
        // Both flags must be up at the same notification. The result is kept, since later
        // notifications arrive after they have dropped again.
        seenRunning = seenRunning || (link->ownerRecoveryRunning() && link->accountChangeBlocked());
    });
    awaitTask(link->recoverOwnerMembership());
    QVERIFY(seenRunning);
    QVERIFY(!link->ownerRecoveryRunning());
    QVERIFY(!link->accountChangeBlocked());

    const QStringList requests = relay.requests();
    const qsizetype renewal = requests.indexOf(QStringLiteral("POST /api/auth/remembered/refresh/begin"));
    const qsizetype begin = requests.indexOf(QStringLiteral("POST /api/auth/owner-recovery/begin"));
    const qsizetype finish = requests.indexOf(QStringLiteral("POST /api/auth/owner-recovery/finish"));
    // indexOf gives -1 for a request that was not made, and -1 would pass as "before begin".
    // Requiring renewal >= 0 closes that gap, and the chain then proves that begin and finish were
    // found too.
    QVERIFY2(renewal >= 0 && renewal < begin && begin < finish, qPrintable(requests.join(u',')));
    QCOMPARE(requests.count(QStringLiteral("POST /api/auth/owner-recovery/finish")), 1);
    // The pairing completion refreshed the account afterwards.
    QVERIFY(requests.lastIndexOf(QStringLiteral("GET /api/me")) > finish);

    const Json vaultState = awaitTask(link->deviceVault().state());
    // The pending record must be gone once the receipt is stored; if it stayed, the next run would
    // try to resume a finished recovery.
    QVERIFY(!vaultState.contains("owner_recovery"));
    JSON_COMPARE(vaultState["owner_recovery_receipt"]["restored"], Json(true));
    link->dispose();
}

void OwnerRecoveryLinkTest::refusedWithoutASession()
{
    LinkRig rig;
    RelayStandIn relay;
    const auto link = rig.link(relay.base(), true);
    QCOMPARE(failureOf(link->recoverOwnerMembership()), QStringLiteral("Сначала завершите текущую операцию"));
    QVERIFY(!link->ownerRecoveryRunning());
    // The empty log proves that the refusal was decided locally.
    QVERIFY(relay.log().empty());
}

ZELVORA_TEST(OwnerRecoveryLinkTest)

#include "owner_recovery_link_test.moc"
