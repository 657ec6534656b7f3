#include "memory_rig.h"

#include "../device_resources/resource_rig.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace {

// One device of the network: its profile, its own owner runtime and its link.
struct MemoryDevice {
    LinkRig rig;
    OwnerRuntimeStandIn owner{rig.home.file(QStringLiteral("owner"))};
    std::unique_ptr<NetworkLink> link;
    const char *id;

    MemoryDevice(const RelayStandIn &relay, const char *device, const char *token, bool console) : id(device)
    {
        owner.keepOwnEnvironment();
        awaitTask(rig.controller.load(false));
        link = rig.link(relay.base(), console);
        link->setCallTimeouts(600'000, 600'000);
        Json status = Json::object();
        status["device"] = device;
        status["device_key"] = awaitTask(link->deviceVault().publicKey()).toStdString();
        status["networks"] = Json::array({"net-1"});
        owner.setScenario(Json{{"status", status}});
        // The host program names this device's owner runtime while it binds.
        NetworkLink::useOwnerRuntime(owner.paths(), owner.manifestPath());
        if (console)
            link->didChangeAppLifecycleState(quillon::AppLifecycleState::Resumed);
        awaitTask(link->adoptIdentity(profileIdentity(token, device)));
    }
    ~MemoryDevice()
    {
        link->dispose();
        waitUntil([&] { return link->ownerBindingClosed(); });
        link.reset();
    }

    Json call(Json request) { return awaitTask(link->_localOwnerSigner()->sessionCall(std::move(request))); }
    // Runs the link's memory duties until the condition holds.
    bool settle(const std::function<bool()> &condition)
    {
        QDeadlineTimer deadline(30'000);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            link->notifyListeners();
            QTest::qWait(100);
        }
        return true;
    }
};

} // namespace

class TwoProfileMemoryTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void eventTravelsBetweenTwoDevices();
};

void TwoProfileMemoryTest::eventTravelsBetweenTwoDevices()
{
    RelayStandIn relay;
    Json state = Json::object();
    state["bridge_ready"] = true;
    state["devices_by_token"]["token-studio-0123456789abcdef"] = profileAccount("studio-1");
    state["devices_by_token"]["token-console-0123456789abcdef"] = profileAccount("console-1");
    relay.setState(state);
    Json routes = Json::array();
    Json me = Json::object();
    me["method"] = "GET";
    me["path"] = "/api/me";
    me["action"] = "me";
    routes.push_back(me);
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, Json::array()));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 404, Json{{"detail", "Не найдено"}}));
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/auto-host/pulse"), 200, Json::object()));
    routes.push_back(memoryRoute("GET"));
    routes.push_back(memoryRoute("POST"));
    relay.setRoutes(routes);

    MemoryDevice studio(relay, "studio-1", "token-studio-0123456789abcdef", false);
    QVERIFY(studio.settle([&] { return studio.link->_localOwnerSigner() && studio.link->memoryMirror(); }));
    MemoryDevice console(relay, "console-1", "token-console-0123456789abcdef", true);
    QVERIFY(console.settle([&] { return console.link->_localOwnerSigner() && console.link->memoryMirror(); }));
    NetworkLink::useOwnerRuntime({}, {});

    // Both runtimes run their memory runtime; the network page's entry shows it.
    QVERIFY(studio.settle([&] { return studio.link->memoryAvailabilityLabel() == QStringLiteral("Связь памяти установлена"); }));
    QVERIFY(console.settle([&] { return console.link->memoryAvailabilityLabel() == QStringLiteral("Связь памяти установлена"); }));

    Json append = Json::object();
    append["op"] = "memory.append";
    append["network"] = "net-1";
    append["conversation"] = "conv-1";
    append["event_id"] = "event-1";
    append["memory_payload"] = Json{{"kind", "fact"}, {"text", "Любимый цвет владельца — зелёный"}};
    QVERIFY(studio.call(append).value("allowed", false));

    const auto stored = [&] { return relay.state().value("memory", Json::object()).value("net-1", Json::array()); };
    QVERIFY(studio.settle([&] { return stored().size() == 1; }));
    const auto read = [&] {
        Json request = Json::object();
        request["op"] = "memory.read";
        request["network"] = "net-1";
        request["offset"] = 0;
        return console.call(request);
    };
    QVERIFY(console.settle([&] { return console.link->memoryMirror()->nextCursor() == 1 && !console.link->memoryMirror()->running(); }));
    const Json items = read()["items"];
    QCOMPARE(items.size(), std::size_t(1));
    JSON_COMPARE(items[0]["header"]["author"], Json("studio-1"));
    JSON_COMPARE(items[0]["header"]["event_id"], Json("event-1"));
    JSON_COMPARE(items[0]["payload"]["text"], Json("Любимый цвет владельца — зелёный"));

    // A few more passes on both sides post nothing again.
    QVERIFY(studio.settle([&] { return studio.link->memoryMirror()->nextCursor() == 1; }));
    int posts = 0;
    for (const QString &request : relay.requests())
        posts += request == QStringLiteral("POST /api/memory/v1/events");
    QCOMPARE(posts, 1);
}

ZELVORA_TEST(TwoProfileMemoryTest)
#include "two_profile_memory_test.moc"
