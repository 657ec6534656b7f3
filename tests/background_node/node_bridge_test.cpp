#include "../network/link_rig.h"

#include "background_node.h"
#include "relay_client.h"

#include <QDateTime>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace {

Json runtimeOf(const QString &profile)
{
    const QByteArray bytes = readFile(profile + QStringLiteral("/node-runtime.json"));
    return Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

std::vector<Json> framesOf(RelayStandIn &relay, const char *type)
{
    std::vector<Json> found;
    for (const Json &frame : relay.bridgeFrames()) {
        if (frame.is_object() && frame.value("type", Json()) == type)
            found.push_back(frame);
    }
    return found;
}

} // namespace

// A background node on a profile that a studio signed in earlier: its start
// restores the session and brings the bridge up, and its status file follows.
class NodeBridgeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void nodeRunsItsLinkAndBridge();
};

void NodeBridgeTest::nodeRunsItsLinkAndBridge()
{
    LinkRig rig;
    rig.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
    const TestCertificates certificates = TestCertificates::make(rig.home.file(QStringLiteral("tls")));
    quillon::addRelayTrustAnchors(certificates.authority());
    RelayStandIn relay(certificates);
    relay.setState(ownerAccountState());
    relay.setRoutes(rememberedRoutes());
    {
        const auto studio = rig.link(relay.base());
        awaitTask(studio->login(QStringLiteral("owner"), QStringLiteral("secret"), QStringLiteral("Мой компьютер")));
        QVERIFY(studio->sessionRemembered());
        QVERIFY(bridgeOpened(relay));
        studio->dispose();
    }
    QVERIFY(waitUntil([&] { return relay.bridgeCount() == 0; }));
    relay.clearLog();
    Json ready = Json::object();
    ready["bridge_ready"] = true;
    relay.setState(ready);

    // Start-up's branch for the node: a link that is not control-only, on
    // the base address the environment names.
    auto *controller = new quillon::BrennikController(rig.profile, rig.clock);
    auto *link = new NetworkLink(*controller, QUrl(QStringLiteral("https://configured.test/brennik/")));
    quillon::BackgroundNode node(*controller, *link, [] { return false; }, rig.clock);
    node.onFinish = [] {};
    awaitTask(node.start());
    QVERIFY(link->signedIn() && link->trusted() && link->relayEnabled());
    QCOMPARE(link->base(), relay.base());
    QVERIFY(waitUntil([&] { return link->bridgeReady(); }, 15'000));
    QCOMPARE(link->connectionStatus(), QStringLiteral("Пульт подключён"));
    const std::vector<Json> frames = relay.bridgeFrames();
    QVERIFY(!frames.empty());
    QVERIFY(frames.front().contains("token") && !frames.front().contains("type"));
    QVERIFY(waitUntil([&] { return !framesOf(relay, "snapshot").empty(); }));
    JSON_COMPARE(framesOf(relay, "snapshot").front()["app_version"], Json("0.28.9+320"));

    // The link's change reached the status file at once.
    QVERIFY(waitUntil([&] { return runtimeOf(rig.profile).value("connected", false); }));
    const Json status = runtimeOf(rig.profile);
    JSON_COMPARE(status["connection_wanted"], Json(true));
    // No engine is connected in this profile.
    JSON_COMPARE(status["readiness"], Json("backend_unavailable"));

    // Closing the node disposes the link, which closes the channel.
    node.close();
    QVERIFY(link->disposed());
    QVERIFY(waitUntil([&] { return relay.bridgeCount() == 0; }));
    delete link;
    delete controller;
}

ZELVORA_TEST(NodeBridgeTest)

#include "node_bridge_test.moc"
