/*
 * Runs two whole devices, studio and console, against one relay and follows memory events from one
 * to the other. An event enters through memory.append on studio, studio's mirror uploads it,
 * console's mirror downloads it, and memory.read on console must then find it. The mirrors work by
 * themselves here, so the tests call no sync and wait with settle() until offsets and cursors
 * reach the expected values. The relay is declared before the devices and so is destroyed after
 * them.
 */
#include "memory_device.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

// The tests are only declared here; their bodies come after the helpers they use.
class TwoProfileMemoryTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void eventTravelsBetweenTwoDevices();
    void theLargestEventTravelsAndALargerOneStays();
};

namespace {

// The request names no author. The runtime that takes it fills that in, which is why the device an
// event is appended on matters.
Json appendOf(const std::string &eventId, const std::string &text)
{
    Json append = Json::object();
    append["op"] = "memory.append";
    append["network"] = "net-1";
    append["conversation"] = "conv-1";
    append["event_id"] = eventId;
    append["memory_payload"] = Json{{"kind", "fact"}, {"text", text}};
    return append;
}

// Reads all pages and returns the ids in the order the runtime gives them, so a comparison also
// checks the order.
QStringList eventIdsOf(MemoryDevice &device)
{
    QStringList ids;
    for (qint64 offset = 0;;) {
        Json request = Json::object();
        request["op"] = "memory.read";
        request["network"] = "net-1";
        request["offset"] = offset;
        const Json page = device.call(request);
        for (const Json &item : page.value("items", Json::array()))
            ids << QString::fromStdString(item["header"].value("event_id", std::string()));
        // A reply without next_offset keeps the offset, and one without done counts as the last
        // page. A refused read therefore returns the ids found so far instead of looping.
        offset = page.value("next_offset", offset);
        if (page.value("done", true))
            return ids;
    }
}

} // namespace

void TwoProfileMemoryTest::eventTravelsBetweenTwoDevices()
{
    RelayStandIn relay;
    serveTwoDevices(relay);
    // A device counts as ready only once its link has both a signer and a mirror. The lambdas
    // below use memoryMirror() without a check, so they depend on this.
    TwoDevices devices(relay, [](NetworkLink &link) { return link._localOwnerSigner() && link.memoryMirror(); });
    QVERIFY(devices.studioReady);
    QVERIFY(devices.consoleReady);
    MemoryDevice &studio = devices.studio;
    MemoryDevice &console = devices.console;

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

    // The defaults give an empty array while the relay's state has no memory for net-1, so the
    // wait below can begin before the first upload.
    const auto stored = [&] { return relay.state().value("memory", Json::object()).value("net-1", Json::array()); };
    QVERIFY(studio.settle([&] { return stored().size() == 1; }));
    const auto read = [&] {
        Json request = Json::object();
        request["op"] = "memory.read";
        request["network"] = "net-1";
        request["offset"] = 0;
        return console.call(request);
    };
    // The cursor alone is not enough: waiting for running() to fall keeps the read from coming in
    // the middle of a pass.
    QVERIFY(console.settle([&] { return console.link->memoryMirror()->nextCursor() == 1 && !console.link->memoryMirror()->running(); }));
    const Json items = read()["items"];
    QCOMPARE(items.size(), std::size_t(1));
    // The author is still studio-1 when read on console, so the download did not turn the event
    // into one of console's own.
    JSON_COMPARE(items[0]["header"]["author"], Json("studio-1"));
    JSON_COMPARE(items[0]["header"]["event_id"], Json("event-1"));
    JSON_COMPARE(items[0]["payload"]["text"], Json("Любимый цвет владельца — зелёный"));

    // A few more passes on both sides post nothing again.
    QVERIFY(studio.settle([&] { return studio.link->memoryMirror()->nextCursor() == 1; }));
    int posts = 0;
    for (const QString &request : relay.requests())
        posts += request == QStringLiteral("POST /api/memory/v1/events");
    // Both runtimes now hold the event, but only its author may post it. A second POST would mean
    // that console sent it back or studio repeated it.
    QCOMPARE(posts, 1);
}

// Events 1 (the largest an upload takes), 2 and 3 written on one device are
// all applied on the other. Event 4, one byte of text larger, never reaches
// the store, so no device's reading stops at it: event 5 after it arrives.
void TwoProfileMemoryTest::theLargestEventTravelsAndALargerOneStays()
{
    RelayStandIn relay;
    serveTwoDevices(relay);
    TwoDevices devices(relay, [](NetworkLink &link) { return link._localOwnerSigner() && link.memoryMirror(); });
    QVERIFY(devices.studioReady);
    QVERIFY(devices.consoleReady);
    MemoryDevice &studio = devices.studio;
    MemoryDevice &console = devices.console;

    // Measured with the author and event id that studio will really use, since they share the
    // packet with the text and change how much of it fits.
    const std::size_t longest = longestTravellingText([](const std::string &text) {
        return eventPacket("studio-1", "event-1", Json{{"kind", "fact"}, {"text", text}});
    });
    QVERIFY(studio.call(appendOf("event-1", std::string(longest, 'x'))).value("allowed", false));
    QVERIFY(studio.call(appendOf("event-2", "Второе событие")).value("allowed", false));
    QVERIFY(studio.call(appendOf("event-3", "Третье событие")).value("allowed", false));
    // The offset counts outbox entries dealt with, so 3 means that studio's pass has gone through
    // all three events.
    QVERIFY(studio.settle([&] { return studio.link->memoryMirror()->outboxOffset() == 3; }));
    QVERIFY(console.settle([&] {
        return console.link->memoryMirror()->nextCursor() == 3 && !console.link->memoryMirror()->running();
    }));
    QCOMPARE(eventIdsOf(console), (QStringList{QStringLiteral("event-1"), QStringLiteral("event-2"), QStringLiteral("event-3")}));

    // The append itself is allowed: the limit concerns travelling, and studio keeps the event for
    // itself.
    QVERIFY(studio.call(appendOf("event-4", std::string(longest + 1, 'x'))).value("allowed", false));
    QVERIFY(studio.call(appendOf("event-5", "Пятое событие")).value("allowed", false));
    // The offset reaches 5 although event-4 was not sent, which shows that it does not hold up
    // event-5.
    QVERIFY(studio.settle([&] { return studio.link->memoryMirror()->outboxOffset() == 5; }));
    QVERIFY(console.settle([&] {
        // Five events were written but the store got four. It numbers what it receives, so event-5
        // has cursor 4 and the reader finds no gap.
        return console.link->memoryMirror()->nextCursor() == 4 && !console.link->memoryMirror()->running();
    }));
    QCOMPARE(eventIdsOf(console), (QStringList{QStringLiteral("event-1"), QStringLiteral("event-2"),
                                               QStringLiteral("event-3"), QStringLiteral("event-5")}));
    QCOMPARE(relay.state()["memory"]["net-1"].size(), std::size_t(4));
    int posts = 0;
    for (const QString &request : relay.requests())
        posts += request == QStringLiteral("POST /api/memory/v1/events");
    // One POST each for events 1, 2, 3 and 5; event-4 was never tried.
    QCOMPARE(posts, 4);
}

ZELVORA_TEST(TwoProfileMemoryTest)
#include "two_profile_memory_test.moc"
