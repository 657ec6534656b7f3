#include "../device_resources/resource_rig.h"
#include "wake_machine.h"

#include "device_resources.h"
#include "device_resources_ui.h"
#include "remote_wake.h"
#include "remote_wake_host.h"
#include "remote_wake_transport.h"
#include "remote_wake_power.h"
#include "remote_wake_vault.h"
#include "workspace.h"
#include "item_views.h"
#include "platform/power.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace wake_relay {

Json handled(const char *method, const char *pattern, const char *action)
{
    Json r = Json::object();
    r["method"] = method;
    r["pattern"] = pattern;
    r["action"] = action;
    return r;
}

Json hostEntry(const char *id)
{
    Json device = Json::object();
    device["id"] = id;
    device["name"] = id;
    device["kind"] = "host";
    device["trusted"] = true;
    device["revoked"] = false;
    device["online"] = true;
    return device;
}

// The devices of the owner's network, each on its own profile and clock,
// all on one relay stand-in with their bridges open.
struct Network {
    RelayStandIn relay;
    std::vector<std::unique_ptr<LinkRig>> rigs;
    std::map<std::string, std::unique_ptr<NetworkLink>> links;
    std::map<std::string, std::string> keys;
    KeyPair owner;
    Json accounts = Json::object();

    Network()
    {
        Json state = Json::object();
        state["bridge_ready"] = true;
        relay.setState(state);
        Json routes = Json::array();
        routes.push_back(handled("GET", "/api/me", "me"));
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200,
                               Json::array({hostEntry("host-1"), hostEntry("host-2")})));
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 404,
                               Json::parse(R"({"detail": "Не найдено"})")));
        routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/auto-host/pulse"), 200, Json::object()));
        routes.push_back(handled("POST", "/api/resource-actions", "resource_post"));
        routes.push_back(handled("GET", "/api/resource-actions/[A-Za-z0-9_-]+", "resource_poll"));
        routes.push_back(handled("GET", "/api/resource-capabilities/[a-z0-9-]+", "resource_online"));
        routes.push_back(handled("GET", "/api/wake-permission/.+", "wake_permission"));
        routes.push_back(handled("POST", "/api/wake-permission", "wake_permission_post"));
        relay.setRoutes(routes);
    }

    NetworkLink &join(const std::string &id, bool console)
    {
        rigs.push_back(std::make_unique<LinkRig>());
        const std::string token = "token-" + id + "-0123456789abcdef";
        // The stand-in merges top-level members: the whole table each time.
        accounts[token] = profileAccount(id.c_str());
        Json state = Json::object();
        state["devices_by_token"] = accounts;
        relay.setState(state);
        std::unique_ptr<NetworkLink> link = rigs.back()->link(relay.base(), console);
        link->setCallTimeouts(600'000, 600'000);
        awaitTask(link->adoptIdentity(profileIdentity(token.c_str(), id.c_str())));
        keys[id] = awaitTask(link->deviceVault().publicKey()).toStdString();
        NetworkLink &out = *link;
        links[id] = std::move(link);
        return out;
    }

    LinkRig &rigOf(const std::string &id)
    {
        for (auto &rig : rigs)
            if (&rig->controller == &links[id]->controller())
                return *rig;
        return *rigs.front();
    }

    // Owner-signed grants both ways between the two devices.
    void pair(const std::string &a, const std::string &b)
    {
        for (const auto &[from, to] : {std::pair(a, b), std::pair(b, a)}) {
            trust_fixtures::GrantTerms terms;
            terms.subject = from;
            terms.subjectKey = keys[from];
            terms.target = to;
            terms.notBefore = rigOf(from).clock.unixSeconds() - 10;
            terms.expires = rigOf(from).clock.unixSeconds() + 3600;
            const Json grant = trust_fixtures::signedRecord(owner.seed, trust_fixtures::grantBody(terms));
            Json state = awaitTask(links[from]->deviceVault().state());
            state["peer_grants"]["net-1|" + to] =
                trust_fixtures::responseBody("0123456789abcdef0123456789abcdef", terms, owner, keys[to], grant);
            awaitTask(links[from]->deviceVault().save(state));
        }
    }

    void settings(const std::string &id, std::initializer_list<const char *> flags)
    {
        Json s = Json::object();
        s["voice_messages"] = false;
        s["roots"] = Json::array();
        for (const char *flag : flags)
            s[flag] = true;
        quillon::LocalResourceStore(rigOf(id).profile, QStringLiteral("net-1"), QString::fromStdString(id)).save(s);
    }

    // Runs the loop with every clock moving in polling steps until done.
    template <typename T>
    T run(QCoro::Task<T> task)
    {
        Outcome<T> out;
        auto runner = capture(std::move(task), &out);
        drive([&] { return out.done; });
        if (!out.done)
            throw std::runtime_error("task did not finish");
        if (out.failure)
            std::rethrow_exception(out.failure);
        return std::move(*out.value);
    }
    void run(QCoro::Task<> task)
    {
        Outcome<bool> out;
        auto runner = captureVoid(std::move(task), &out);
        drive([&] { return out.done; });
        if (!out.done)
            throw std::runtime_error("task did not finish");
        if (out.failure)
            std::rethrow_exception(out.failure);
    }
    bool drive(const std::function<bool()> &done, int ms = 90'000)
    {
        QDeadlineTimer deadline(ms);
        // Time runs about four times as fast as real time, so a slow
        // stand-in run cannot outlast a request's validity.
        while (!done() && !deadline.hasExpired()) {
            QTest::qWait(25);
            for (auto &rig : rigs)
                rig->clock.advance(100);
        }
        return done();
    }
};

// A signed-in stand-in engine whose chat "thr-1" is idle.
Json idleEngine()
{
    const auto one = [](const Json &result) { return Json::array({Json{{"result", result}}}); };
    Json answers = Json::object();
    answers["initialize"] = one(Json::object());
    answers["account/read"] = one(Json{{"account", {{"type", "chatgpt"}, {"email", "owner@example.test"}}}});
    answers["model/list"] = one(Json{{"data", Json::array()}});
    answers["account/rateLimits/read"] = one(Json::object());
    answers["thread/start"] = one(Json{{"thread", {{"id", "thr-1"}, {"turns", Json::array()}}}});
    answers["thread/resume"] = one(Json{{"thread", {{"id", "thr-1"}, {"turns", Json::array()}}}});
    answers["thread/read"] = one(Json{{"thread", {{"id", "thr-1"}, {"status", {{"type", "idle"}}}}}});
    return Json{{"answers", answers}};
}

int posted(RelayStandIn &relay, const std::string &action)
{
    int count = 0;
    for (const Json &entry : relay.log()) {
        if (entry.value("method", "") != "POST" || entry.value("path", "") != "/api/resource-actions")
            continue;
        const Json body = Json::parse(entry["body"].get<std::string>());
        if (Json::parse(body["intent"].get<std::string>())["action"] == action)
            ++count;
    }
    return count;
}

} // namespace wake_relay

using namespace wake_relay;

class WakeRelayTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theHostsOwnInspectorAnswersTheConsole();
    void aWakeThroughTheNeighbourAndAShutdown();
};

void WakeRelayTest::theHostsOwnInspectorAnswersTheConsole()
{
    WakeMachine machine;
    Json addresses = Json::array();
    addresses.push_back(Json::array({"192.168.1.20", 24}));
    machine.adapter(QStringLiteral("eth0"), QStringLiteral("0000:00:1f.6"), QStringLiteral("AA:BB:CC:00:00:20"), addresses);
    machine.save();
    Network net;
    NetworkLink &host = net.join("host-1", false);
    NetworkLink &console = net.join("console-1", true);
    net.pair("console-1", "host-1");
    net.settings("host-1", {"wake_diagnostics"});
    QVERIFY(waitUntil([&] { return host.bridgeReady(); }, 15'000));

    quillon::DeviceResources resources(console);
    const Json status = net.run(resources.request(QStringLiteral("host-1"), QStringLiteral("power.inspect"), Json::object()));
    JSON_COMPARE(status["protocol"], Json(1));
    QVERIFY(quillon::isWakeHex64(QString::fromStdString(status["configuration"].get<std::string>())));
    QVERIFY(quillon::isWakeHex64(QString::fromStdString(status["boot"].get<std::string>())));
    JSON_COMPARE(status["interfaces"][0]["mac"], Json("AA:BB:CC:00:00:20"));
    JSON_COMPARE(status["power_test_available"], Json(true));
    JSON_COMPARE(status["power_transition_pending"], Json(false));
    // The same machine inspected here gives the same configuration.
    JSON_COMPARE(status["configuration"], awaitTask(quillon::NativeWakeInspector().inspect())["configuration"]);
}

void WakeRelayTest::aWakeThroughTheNeighbourAndAShutdown()
{
    // One machine stands in for the LAN: the desktop and its neighbour see
    // the same two adapters, the desktop is woken at the second.
    WakeMachine machine;
    Json first = Json::array();
    first.push_back(Json::array({"192.168.1.20", 24}));
    Json second = Json::array();
    second.push_back(Json::array({"192.168.1.30", 24}));
    machine.adapter(QStringLiteral("eth0"), QStringLiteral("0000:00:1f.6"), QStringLiteral("AA:BB:CC:00:00:20"), first, "pumbg", "g");
    machine.adapter(QStringLiteral("eth1"), QStringLiteral("0000:00:1f.7"), QStringLiteral("AA:BB:CC:00:00:30"), second, "pumbg", "g");
    machine.save();

    Network net;
    NetworkLink &desktop = net.join("host-1", false);
    NetworkLink &neighbour = net.join("host-2", false);
    NetworkLink &console = net.join("console-1", true);
    net.pair("console-1", "host-1");
    net.pair("console-1", "host-2");
    net.pair("host-2", "host-1");
    net.settings("host-1", {"wake_enabled", "wake_diagnostics", "power_network_enabled", "power_shutdown_enabled"});
    net.settings("host-2", {"wake_mediator"});
    QVERIFY(waitUntil([&] { return desktop.bridgeReady() && neighbour.bridgeReady(); }, 15'000));
    std::vector<std::pair<QString, QByteArray>> packets;
    quillon::RemoteWakeHost &mediator = quillon::DeviceResources(neighbour).wakeHost();
    mediator.datagramSender = [&packets](const QString &from, const QString &to, quint16 port, const QByteArray &bytes) {
        packets.emplace_back(from + u'>' + to + u':' + QString::number(port), bytes);
        return qint64(bytes.size());
    };

    // The route: the desktop's signed offer, configured at the neighbour.
    quillon::DeviceResources resources(console);
    const Json offer = net.run(resources.request(QStringLiteral("host-1"), QStringLiteral("power.offer"), Json::object()));
    JSON_COMPARE(offer["requester"], Json("console-1"));
    const Json permission = net.run(console.call(quillon::wakePermissionPath(QStringLiteral("host-1"))));
    const Json summary = net.run(resources.request(QStringLiteral("host-2"), QStringLiteral("power.configure"),
                                                   quillon::configurePayload(offer["offer_proof"], permission["signed"])));
    JSON_COMPARE(summary["configured"], Json(true));

    quillon::WakeRoute route;
    route.id = QString::fromStdString(summary["profile"].get<std::string>());
    route.network = QStringLiteral("net-1");
    route.target = QStringLiteral("host-1");
    route.targetKey = QString::fromStdString(net.keys["host-1"]);
    route.mediator = QStringLiteral("host-2");
    route.mediatorKey = QString::fromStdString(net.keys["host-2"]);
    route.configuration = QString::fromStdString(summary["configuration"].get<std::string>());
    route.revision = QString::fromStdString(summary["revision"].get<std::string>());
    QCOMPARE(route.targetKey, QString::fromStdString(summary["target_key"].get<std::string>()));

    // The attended sleep test proves the route: armed at the desktop, signalled through the neighbour.
    machine.state["sleep_works"] = true;
    machine.save();
    platform::powerSettings().suspendedTimeFile = machine.file(QStringLiteral("suspended_ms"));
    writeFile(machine.file(QStringLiteral("suspended_ms")), "0");
    LinkRig &desktopRig = net.rigOf("host-1");
    const QString scenario = desktopRig.home.file(QStringLiteral("engine.json"));
    writeFile(scenario, QByteArray::fromStdString(idleEngine().dump()));
    qputenv("FAKE_ENGINE_SCENARIO", scenario.toUtf8());
    awaitTask(desktop.controller().load(false));
    QCOMPARE(failureOf(desktop.controller().createProject(QStringLiteral("Проект"))), QStringLiteral("<no failure>"));
    awaitTask(desktop.controller().connect(peerPath(QStringLiteral("fake_engine"))));
    quillon::DeviceResources(desktop).wakeHost().transition().evidencePauseMs = 1;
    quillon::DeviceResources *consoleSide = &resources;
    const quillon::SignedResourceWakePort::Prepare arm =
        [consoleSide](quillon::WakeRoute route, QString testId, quillon::WakeMode mode, QString nonce) -> QCoro::Task<> {
        const Json payload = quillon::preparePayload(testId, mode, nonce, route.configuration);
        QCoro::Task<Json> asking = consoleSide->request(route.target, QStringLiteral("power.prepare"), payload);
        const Json reply = co_await std::move(asking);
        if (!quillon::prepareConfirmed(reply, testId))
            throw quillon::FormatError(QStringLiteral("Подготовка испытания не подтверждена"));
    };
    auto testPort = std::make_shared<quillon::SignedResourceWakePort>(
        console, Json::object(), QStringLiteral("test-request-0123456789"), arm,
        quillon::WakeResourceActions::over(resources), quillon::SignedResourceWakePort::Submit());
    LinkRig &consoleRig = net.rigOf("console-1");
    QPointer<NetworkLink> consoleLink(&console);
    auto controller = std::make_shared<quillon::RemoteWakeController>(
        quillon::VaultWakeJournal(console.deviceVault(), QStringLiteral("wake-test-scope")), testPort,
        [consoleLink] { return consoleLink && consoleLink->signedIn(); }, [](QString) {});
    controller->clock = &consoleRig.clock;
    quillon::TestClock *clock = &consoleRig.clock;
    controller->delay = [clock](qint64 ms) { return clock->sleep(ms); };
    const quillon::WakeProof proof = net.run(controller->test(route, quillon::WakeMode::sleep));
    QCOMPARE(proof.binding, route.binding());
    QCOMPARE(proof.mode, quillon::WakeMode::sleep);
    QCOMPARE(packets.size(), std::size_t(1));
    packets.clear();
    QVERIFY(machine.calls().contains(R"(["systemctl", "suspend"])"));
    QVERIFY(net.drive([&] { return !desktop.controller().powerTestId(); }));
    qunsetenv("FAKE_ENGINE_SCENARIO");
    // Past the neighbour's cooldown, on every clock alike.
    for (auto &rig : net.rigs)
        rig->clock.advance(16'000);

    // The desktop goes to sleep: its bridge closes; the console's signal goes through the neighbour.
    net.run(desktop.disable());
    bool offline = false;
    for (int i = 0; i < 100 && !offline; ++i) {
        offline = !net.run(console.call(QStringLiteral("/api/resource-capabilities/host-1")))["online"].get<bool>();
        QTest::qWait(20);
    }
    QVERIFY(offline);
    const QString signalId = QStringLiteral("wake-") + quillon::wakeNonce();
    auto port = std::make_shared<quillon::SignedResourceWakePort>(
        console, Json::object(), signalId, quillon::SignedResourceWakePort::Prepare(),
        quillon::WakeResourceActions::over(resources), quillon::SignedResourceWakePort::Submit());
    net.run(port->signal(route, signalId));
    QCOMPARE(packets.size(), std::size_t(1));
    QCOMPARE(packets[0].first, QStringLiteral("192.168.1.20>192.168.1.255:9"));
    QCOMPARE(packets[0].second.size(), 102);
    QCOMPARE(packets[0].second.right(6), QByteArray::fromHex("AABBCC000030"));
    // One signal for the test, one for this wake.
    QCOMPARE(posted(net.relay, "power.signal"), 2);

    // Awake again: the desktop answers the console's shutdown from the power menu.
    net.run(desktop.enable());
    QVERIFY(net.drive([&] { return desktop.bridgeReady(); }));
    // Its engine reconnects after the wake; a shutdown asked meanwhile is
    // rightly put off, so ask once the desktop is idle.
    QVERIFY(net.drive([&] { return quillon::DeviceResources(desktop).wakeHost().idle(); }));
    net.run(console.refresh());
    // The panel speaks only while it is shown.
    quillon::DeviceResourcesPanel panel(console);
    panel.setVisible(true);
    auto *hosts = panel.findChild<QAbstractItemView *>(QStringLiteral("resourceHosts"));
    QVERIFY(hosts && hosts->model()->rowCount() > 0);
    QVERIFY(zelvora::test::clickRowArea(hosts, hosts->model()->index(0, 0), QStringLiteral("power")));
    QMenu *menu = nullptr;
    QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())));
    QAction *off = menu->findChild<QAction *>(QStringLiteral("powerOff"));
    QVERIFY(off);
    off->trigger();
    menu->close();
    const QString accepted = QStringLiteral("Запрос штатного выключения принят. Выключение ещё не подтверждено.");
    const bool shown = net.drive([&] { return panel.notice() == accepted; });
    QVERIFY2(shown, qPrintable(panel.notice()));
    QVERIFY(net.drive([&] { return machine.calls().count(R"(["systemctl", "poweroff"])") == 1; }));
    QVERIFY(net.drive([&] { return !quillon::DeviceResources(desktop).wakeHost().transitionScheduled(); }));
    QCOMPARE(machine.calls().count(R"(["systemctl", "poweroff"])"), 1);
}

ZELVORA_TEST(WakeRelayTest)
#include "wake_relay_test.moc"
