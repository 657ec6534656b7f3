#include "archive_rig.h"

#include "errors.h"
#include "visible_messages.h"

#include <QTest>

using namespace zelvora::test;
using archive::SyncRig;
using quillon::ConversationArchiveSync;
using quillon::Json;

namespace {

std::vector<std::size_t> batchSizes(const std::vector<Json> &posts)
{
    std::vector<std::size_t> sizes;
    for (const Json &post : posts)
        sizes.push_back(post["messages"].size());
    return sizes;
}

} // namespace

class ConversationArchiveSyncTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void finishedMessagesGoInBatchesOfForty();
    void sameKeyAndSpacingHoldTicks();
    void tickDuringAPassJoinsIt();
    void overlongMessageIsLeftOut();
    void bodySizeClosesABatch();
    void failuresKeepTheKey_data();
    void failuresKeepTheKey();
    void projectSwitchAbandonsQuietly();
    void disposeStopsThePass();
    void aSyncThatGoesEndsTheTicksWaitingForItsPass();
};

void ConversationArchiveSyncTest::finishedMessagesGoInBatchesOfForty()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(Json::array({archive::archiveRoute()}));
    SyncRig s(rig, relay.base(), archive::history(85));
    awaitTask(s.tick());

    const std::vector<Json> posts = archive::archivePosts(relay);
    // 85 messages fill two batches of 40 and leave 5, so the last message, number 84, is at index
    // 4 of the third post.
    QCOMPARE(batchSizes(posts), (std::vector<std::size_t>{40, 40, 5}));
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so this also holds the body to the order in which
    // its keys were inserted.
    for (const auto &[key, value] : posts[0].items())
        keys.push_back(key);
    QCOMPARE(keys, (std::vector<std::string>{"project_id", "thread_id", "title", "model", "effort", "messages"}));
    // The tick passed an empty title, which is replaced by this default.
    QCOMPARE(posts[0]["title"].get<std::string>(), std::string("Разговор"));
    QCOMPARE(posts[0]["model"].get<std::string>(), std::string("gpt-x"));
    QCOMPARE(posts[0]["effort"].get<std::string>(), std::string("high"));
    QCOMPARE(posts[0]["thread_id"].get<std::string>(), std::string("thread-1"));
    // In history order, unfinished turns left out, each with its stable id.
    const Json first = posts[0]["messages"][0];
    JSON_COMPARE(first, (Json{{"item_id", quillon::visibleMessageId(QStringLiteral("turn-1"), QStringLiteral("agentMessage"),
                                                                     QStringLiteral("item-0"))
                                              .toStdString()},
                              {"role", "assistant"},
                              {"text", "Сообщение 0"}}));
    QCOMPARE(posts[2]["messages"][4]["text"].get<std::string>(), std::string("Сообщение 84"));
    QCOMPARE(s.notices, 1);
    // The key is the source, the thread id and the revision joined by bars. The project id is not
    // part of it, and neither is the title.
    QCOMPARE(s.sync->syncedKey().value_or(QString()), QStringLiteral("http://relay|net-1|thread-1|turn-1|2"));
}

void ConversationArchiveSyncTest::sameKeyAndSpacingHoldTicks()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(Json::array({archive::archiveRoute()}));
    SyncRig s(rig, relay.base(), archive::history(3));
    awaitTask(s.tick(QStringLiteral("a|1"), QStringLiteral("Сайт пекарни")));
    QCOMPARE(archive::archivePosts(relay).front()["title"].get<std::string>(), std::string("Сайт пекарни"));
    relay.clearLog();

    // 20 s is past the spacing, so only the unchanged key holds this tick. Its title differs from
    // the first one, which shows that a new title alone sends nothing.
    rig.clock.advance(20'000);
    awaitTask(s.tick(QStringLiteral("a|1")));
    QCOMPARE(s.reads, 1);
    rig.clock.advance(1'000);
    awaitTask(s.tick(QStringLiteral("b|2")));
    QCOMPARE(s.reads, 2);

    // 5 s after that pass's start a new revision waits for the 15 s spacing.
    rig.clock.advance(5'000);
    awaitTask(s.tick(QStringLiteral("c|3")));
    QCOMPARE(s.reads, 2);
    // The pass for b|2 began at 21 s. This tick comes at 35.999 s, one millisecond short of the
    // spacing, and the next at exactly 36 s, where the limit is inclusive.
    rig.clock.advance(9'999);
    awaitTask(s.tick(QStringLiteral("c|3")));
    QCOMPARE(s.reads, 2);
    rig.clock.advance(1);
    awaitTask(s.tick(QStringLiteral("c|3")));
    QCOMPARE(s.reads, 3);
    QCOMPARE(archive::archivePosts(relay).size(), std::size_t(2));
}

void ConversationArchiveSyncTest::tickDuringAPassJoinsIt()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(archive::slowArchiveRoutes(200));
    SyncRig s(rig, relay.base(), archive::history(45));
    Outcome<bool> first;
    auto firstRunner = captureVoid(s.tick(QStringLiteral("a|1")), &first);
    QVERIFY(s.sync->passRunning());
    // The joining tick waits for the running pass and then returns without one of its own, so b|2
    // is neither read nor stored as synced. It takes a later tick to send that revision.
    awaitTask(s.tick(QStringLiteral("b|2")));
    QVERIFY(!s.sync->passRunning());
    QVERIFY(waitUntil([&] { return first.done; }));
    QCOMPARE(s.reads, 1);
    QCOMPARE(batchSizes(archive::archivePosts(relay)), (std::vector<std::size_t>{40, 5}));
    QCOMPARE(s.sync->syncedKey().value_or(QString()), QStringLiteral("http://relay|net-1|thread-1|a|1"));
}

// Code points count, not bytes: 1,048,576 two-byte letters still go.
void ConversationArchiveSyncTest::overlongMessageIsLeftOut()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(Json::array({archive::archiveRoute()}));
    std::string letters;
    for (std::size_t i = 0; i < ConversationArchiveSync::kMessageCodePoints; ++i)
        letters += "é";
    // Item 1 is one letter over the limit and is dropped, while item 2 is exactly at it and goes,
    // although it takes 2 MiB. The other three fit one batch, and the dropped message does not
    // keep the key from being stored.
    Json thread = archive::history(4, letters + "é", 1);
    thread["turns"][0]["items"][2]["text"] = letters;
    SyncRig s(rig, relay.base(), thread);
    awaitTask(s.tick());
    const std::vector<Json> posts = archive::archivePosts(relay);
    QCOMPARE(batchSizes(posts), (std::vector<std::size_t>{3}));
    QCOMPARE(posts[0]["messages"][0]["text"].get<std::string>(), std::string("Сообщение 0"));
    QCOMPARE(posts[0]["messages"][1]["text"].get<std::string>().size(), letters.size());
    QCOMPARE(posts[0]["messages"][2]["text"].get<std::string>(), std::string("Сообщение 3"));
    QVERIFY(s.sync->syncedKey().has_value());
}

// A body that would pass 7 MiB with the next message is sent first.
void ConversationArchiveSyncTest::bodySizeClosesABatch()
{
    quillon::TestClock clock;
    std::vector<Json> bodies;
    // Takes the place of the relay call and keeps each body for measuring. The reply needs a text
    // id, or the pass would count as failed.
    auto call = [&bodies](QString, Json body) -> QCoro::Task<Json> {
        bodies.push_back(body);
        co_return Json{{"id", "a"}};
    };
    Json thread = archive::history(4);
    // 700,000 three-byte letters: within the code point limit, 2.1 MB each.
    std::string letters;
    // Three such messages come to 6.3 MB, below the limit of 7,340,032 bytes, and a fourth would
    // make 8.4 MB, so the batches are 3 and 1.
    for (int i = 0; i < 700'000; ++i)
        letters += "€";
    for (Json &item : thread["turns"][0]["items"])
        item["text"] = letters;
    auto read = [&thread](QString, QString, QString) -> QCoro::Task<Json> {
        Json copy = thread;
        co_return copy;
    };
    ConversationArchiveSync sync(call, read, [] {}, [](const QString &, const QString &, const QString &) { return true; },
                                 clock);
    awaitTask(sync.tick(QStringLiteral("s"), QStringLiteral("p"), QStringLiteral("t"), QString(), QString(), QString(),
                        QStringLiteral("r")));
    QCOMPARE(batchSizes(bodies), (std::vector<std::size_t>{3, 1}));
    for (const Json &body : bodies)
        QVERIFY(body.dump().size() <= ConversationArchiveSync::kBatchBytes);
}

void ConversationArchiveSyncTest::failuresKeepTheKey_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("relay error on the second batch") << QStringLiteral("status");
    QTest::newRow("reply without a text id") << QStringLiteral("id");
    QTest::newRow("history read fails") << QStringLiteral("history");
}

// A failed pass notifies, keeps the key and after the spacing sends the
// whole chat again from its first message.
void ConversationArchiveSyncTest::failuresKeepTheKey()
{
    QFETCH(QString, failure);
    LinkRig rig;
    RelayStandIn relay;
    Json once = archive::archiveRoute();
    // This route answers one post and is then used up, so the second batch falls through to the
    // 500 reply.
    once["times"] = 1;
    if (failure == QLatin1String("status"))
        relay.setRoutes(Json::array({once, archive::archiveRoute(500, Json{{"detail", "Сбой"}})}));
    else if (failure == QLatin1String("id"))
        relay.setRoutes(Json::array({archive::archiveRoute(200, Json{{"id", 7}})}));
    else
        relay.setRoutes(Json::array({archive::archiveRoute()}));
    // The history case holds a finished turn with neither id nor items, on which the pass fails
    // before it posts.
    SyncRig s(rig, relay.base(), failure == QLatin1String("history") ? Json{{"turns", Json::array({Json{{"status", "completed"}}})}}
                                                                     : archive::history(85));
    awaitTask(s.tick());
    QCOMPARE(s.notices, 1);
    QVERIFY(!s.sync->syncedKey());
    const std::size_t sent = archive::archivePosts(relay).size();
    // A failure stops the pass at once: the third batch is not tried after the 500, and a numeric
    // id in the first reply ends it after one post.
    QCOMPARE(sent, std::size_t(failure == QLatin1String("status") ? 2 : failure == QLatin1String("id") ? 1 : 0));

    relay.setRoutes(Json::array({archive::archiveRoute()}));
    relay.clearLog();
    s.thread = archive::history(85);
    // A failed pass still counts for the spacing: 14 s after its start the retry is held, and one
    // second later it runs.
    rig.clock.advance(14'000);
    awaitTask(s.tick());
    QVERIFY(archive::archivePosts(relay).empty());
    rig.clock.advance(1'000);
    awaitTask(s.tick());
    const std::vector<Json> again = archive::archivePosts(relay);
    // The batch accepted before the failure is sent again as well, since no partial progress is
    // kept.
    QCOMPARE(batchSizes(again), (std::vector<std::size_t>{40, 40, 5}));
    QCOMPARE(again[0]["messages"][0]["text"].get<std::string>(), std::string("Сообщение 0"));
    QCOMPARE(s.notices, 2);
    QVERIFY(s.sync->syncedKey());
}

// Off its chat the pass stops without notice; what went out stays out.
void ConversationArchiveSyncTest::projectSwitchAbandonsQuietly()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(archive::slowArchiveRoutes(300));
    SyncRig s(rig, relay.base(), archive::history(85));
    Outcome<bool> pass;
    auto passRunner = captureVoid(s.tick(), &pass);
    QVERIFY(waitUntil([&] { return archive::archivePosts(relay).size() == 1; }));
    s.current = false;
    QVERIFY(waitUntil([&] { return pass.done; }));
    QCOMPARE(archive::archivePosts(relay).size(), std::size_t(1));
    QCOMPARE(s.notices, 0);
    QVERIFY(!s.sync->syncedKey());
}

void ConversationArchiveSyncTest::disposeStopsThePass()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(archive::slowArchiveRoutes(300));
    SyncRig s(rig, relay.base(), archive::history(85));
    Outcome<bool> pass;
    auto passRunner = captureVoid(s.tick(), &pass);
    QVERIFY(waitUntil([&] { return archive::archivePosts(relay).size() == 1; }));
    s.sync->dispose();
    QVERIFY(waitUntil([&] { return pass.done; }));
    // A minute later and with a new revision, neither the spacing nor the key could hold this
    // tick, so the unchanged read count comes from the disposal.
    rig.clock.advance(60'000);
    awaitTask(s.tick(QStringLiteral("later|9")));
    QCOMPARE(archive::archivePosts(relay).size(), std::size_t(1));
    QCOMPARE(s.notices, 0);
    QCOMPARE(s.reads, 1);
}

// No event loop may run after a sync is gone (the program ending): ticks it
// left waiting for a pass would stay suspended for good, so they end with it.
void ConversationArchiveSyncTest::aSyncThatGoesEndsTheTicksWaitingForItsPass()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(archive::slowArchiveRoutes(300));
    SyncRig s(rig, relay.base(), archive::history(3));
    // The tasks are kept instead of awaited, so both are still suspended on the same pass when the
    // sync is destroyed.
    QCoro::Task<> starting = s.tick(QStringLiteral("a|1"));
    QCoro::Task<> joining = s.tick(QStringLiteral("b|2"));
    QVERIFY(waitUntil([&] { return archive::archivePosts(relay).size() == 1; }));
    QVERIFY(!starting.isReady() && !joining.isReady());
    s.sync.reset();
    // Checked right after the reset with no event loop in between: the destructor itself has to
    // resume both ticks. The wait at the end outlasts the 300 ms reply, so the leftover post is
    // answered while the rig still exists.
    QVERIFY(starting.isReady());
    QVERIFY(joining.isReady());
    awaitTask(std::move(starting));
    awaitTask(std::move(joining));
    // The pass itself still ends when its post is answered.
    QTest::qWait(500);
}

ZELVORA_TEST(ConversationArchiveSyncTest)
#include "conversation_archive_sync_test.moc"
