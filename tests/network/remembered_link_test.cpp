#include "link_rig.h"

#include "auto_host.h"
#include "relay_client.h"

#include <QDateTime>
#include <QFile>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

class RememberedLinkTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void signInRestoreAndSignOutOverHttps();
};

void RememberedLinkTest::signInRestoreAndSignOutOverHttps()
{
    LinkRig rig;
    rig.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
    const TestCertificates certificates = TestCertificates::make(rig.home.file(QStringLiteral("tls")));
    quillon::addRelayTrustAnchors(certificates.authority());
    RelayStandIn relay(certificates);
    relay.setState(ownerAccountState());
    relay.setRoutes(rememberedRoutes());

    const QStringList account_ = {QStringLiteral("GET /api/me"), QStringLiteral("GET /api/devices"),
                                  QStringLiteral("GET /api/network/profile"),
                                  QStringLiteral("POST /api/auto-host/pulse")};
    {
        const auto link = rig.link(relay.base());
        awaitTask(link->login(QStringLiteral("owner"), QStringLiteral("secret"), QStringLiteral("Мой компьютер")));
        QVERIFY(link->signedIn());
        QVERIFY(link->trusted());
        QVERIFY(link->sessionRemembered());
        QVERIFY(link->relayEnabled());
        QCOMPARE(link->memoryScope().value_or(QString()), relay.base().toString() + QStringLiteral("|net-1|dev-1"));
        QVERIFY(waitUntil([&] { return link->autoHost().lastState().has_value(); }));
        const Json file = Json::parse(readFile(rig.file(NetworkLink::kSessionFile)).toStdString());
        JSON_COMPARE(file["remembered"], Json(true));
        QVERIFY(!file.contains("token"));
        QVERIFY(bridgeOpened(relay));
        link->dispose();
    }
    // The bridge's reconnect refreshes the account once more, beside the
    // lease pulse, and then opens the channel.
    const QStringList reconnect = {QStringLiteral("GET /api/me"), QStringLiteral("GET /api/devices"),
                                   QStringLiteral("GET /api/network/profile"), QStringLiteral("WS /bridge")};
    const auto sorted = [](QStringList list) {
        list.sort();
        return list;
    };
    const QStringList signedIn = relay.requests();
    QCOMPARE(signedIn.mid(0, 6), QStringList({QStringLiteral("POST /api/auth/remembered/login/begin"),
                                              QStringLiteral("POST /api/auth/remembered/finish"),
                                              QStringLiteral("POST /api/auth/remembered/ack")})
                                     + account_.mid(0, 3));
    QCOMPARE(sorted(signedIn.mid(6)), sorted(account_.mid(3) + reconnect));
    const Json begin = Json::parse(relay.log()[0]["body"].get<std::string>());
    JSON_COMPARE(begin["device_kind"], Json("host"));
    JSON_COMPARE(begin["device_name"], Json("Мой компьютер"));
    QVERIFY(!relay.log()[0]["headers"].contains("authorization"));

    relay.clearLog();
    const auto again = rig.link(QUrl(QStringLiteral("https://configured.test/brennik/")));
    awaitTask(again->restore());
    QVERIFY(again->signedIn());
    QVERIFY(again->sessionRemembered());
    QCOMPARE(again->base(), relay.base());
    QVERIFY(waitUntil([&] { return again->autoHost().lastState().has_value(); }));
    QVERIFY(bridgeOpened(relay));
    QCOMPARE(relay.requests().mid(0, 3), account_.mid(0, 3));
    QCOMPARE(sorted(relay.requests().mid(3)), sorted(account_.mid(3) + reconnect));

    relay.clearLog();
    awaitTask(again->logout());
    QCOMPARE(relay.requests(), QStringList{QStringLiteral("POST /api/logout")});
    QVERIFY(!again->signedIn());
    QCOMPARE(again->connectionStatus(), QStringLiteral("Вы вышли из аккаунта PELLICOR"));
    QVERIFY(!QFile::exists(rig.file(NetworkLink::kSessionFile)));
    // The relay no longer accepts the session's token.
    JSON_COMPARE(relay.state()["tokens"], Json::array());

    const auto third = rig.link(relay.base());
    relay.clearLog();
    awaitTask(third->restore());
    QVERIFY(!third->signedIn());
}

ZELVORA_TEST(RememberedLinkTest)

#include "remembered_link_test.moc"
