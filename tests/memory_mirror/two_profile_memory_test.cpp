#include "memory_device.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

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
    relay.setRoutes(memoryDeviceRoutes());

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
