/*
 * Drives the sync that publishes a chat catalog to a relay and uploads the thread histories the
 * relay asks for, with relay, clock, scope and chats held by the test. A test usually builds a
 * Rig, sets chats, history or answers, runs tick() to its end through awaitTask and reads the
 * requests the Rig recorded. A pass goes catalog, work list, then begin, batches and finish for a
 * work item; the tests pin that order, the body fields and where a pass stops early. Ticks closer
 * together than the pass spacing are held, so a second pass needs the clock advanced first.
 */
#include "await_task.h"
#include "clock.h"
#include "errors.h"
#include "test_support.h"
#include "vscode_history_sync.h"

#include <QTest>

#include <functional>
#include <memory>
#include <optional>

#ifndef JSON_COMPARE
// Json values do not go through QCOMPARE (its conversions do not fit them).
#define JSON_COMPARE(actual, expected)                                                                    \
    do {                                                                                                   \
        const quillon::Json actualJson_ = (actual);                                                        \
        const quillon::Json expectedJson_ = (expected);                                                    \
        QVERIFY2(actualJson_ == expectedJson_, (actualJson_.dump() + " != " + expectedJson_.dump()).c_str()); \
    } while (false)
#endif

using namespace zelvora::test;
using quillon::Json;
using quillon::VscodeHistorySync;

namespace {

// 32 lowercase hex digits, the form a conversation id must have: workItemsAreChecked_data spoils
// it with upper case, a short length and a trailing line feed, and each of these is turned away.
const std::string kConversation = "0123456789abcdef0123456789abcdef";

// A thread with one finished turn of `done` messages and one unfinished
// turn of `open` messages; the message at `longAt` carries `longText`.
Json engineThread(int done, int open, const std::string &longText = {}, int longAt = -1)
{
    // Item numbers run on across the two turns: engineThread(45, 3) gives item-0 to item-44 in
    // turn-1 and item-45 to item-47 in turn-2. longAt uses the same numbering, and its default of
    // -1 matches no item.
    auto turn = [&](const char *id, const char *status, int count, int first) {
        Json items = Json::array();
        for (int i = 0; i < count; ++i) {
            const int n = first + i;
            items.push_back(Json{{"id", "item-" + std::to_string(n)},
                                 {"type", "agentMessage"},
                                 {"text", n == longAt ? longText : "Сообщение " + std::to_string(n)}});
        }
        return Json{{"id", id}, {"status", status}, {"items", items}};
    };
    Json turns = Json::array();
    // A turn with no messages is left out, so turns[1] exists only when both counts are above
    // zero.
    if (done > 0)
        turns.push_back(turn("turn-1", "completed", done, 0));
    if (open > 0)
        turns.push_back(turn("turn-2", "inProgress", open, done));
    return Json{{"id", "thread-1"}, {"turns", turns}};
}

// updated_at comes back as the text native_revision in the catalog entry, as catalogEntryFields
// shows.
Json chatEntry(const std::string &id, const Json &name = "Чат")
{
    return Json{{"id", id}, {"project_id", nullptr}, {"name", name}, {"archived", false}, {"updated_at", 1765000000}};
}

struct Request {
    QString path;
    std::optional<Json> body;
};

// The sync over a relay answered by the test, a scope the test can change
// and the chat entries it holds.
struct Rig {
    // Members are destroyed in reverse order, so sync, declared later, goes away before the clock,
    // the chats and the callbacks it was given.
    quillon::TestClock clock;
    std::vector<Request> requests;
    std::function<Json(const Request &)> answer;
    // The sync asks for the scope through a callback, so a reset takes effect even in the middle
    // of a pass.
    std::optional<QString> scope = QStringLiteral("http://relay|net-1|dev-1");
    // The sync gets a pointer to this vector and writes conversation ids into its entries, so
    // tests read the outcome here.
    std::vector<Json> chats;
    Json history = engineThread(2, 0);
    int notices = 0;
    int refreshes = 0;
    // Called after the request is recorded and before it is answered, which lets a test change the
    // scope while a call is under way.
    std::function<void(const Request &)> onRequest;
    std::unique_ptr<VscodeHistorySync> sync;

    Rig()
    {
        answer = [this](const Request &request) { return defaultAnswer(request); };
        // The lambdas capture this, so a Rig must stay at the address where it was built.
        sync = std::make_unique<VscodeHistorySync>(
            [this](QString path, std::optional<Json> body) { return relay(std::move(path), std::move(body)); },
            [this] { return scope; }, [this] { return &chats; },
            [this](QString) -> QCoro::Task<Json> {
                Json copy = history;
                co_return copy;
            },
            []() -> QCoro::Task<> { co_return; }, [this] { ++notices; },
            [this]() -> QCoro::Task<> {
                ++refreshes;
                co_return;
            },
            clock);
    }

    QCoro::Task<Json> relay(QString path, std::optional<Json> body)
    {
        const Request request{path, body};
        // Recorded before the answer is worked out, so a call that ends in an exception is counted
        // too.
        requests.push_back(request);
        if (onRequest)
            onRequest(request);
        const Json reply = answer(request);
        if (reply.is_object() && reply.contains("fail"))
            throw quillon::UserError(QString::fromStdString(reply["fail"].get<std::string>()));
        co_return reply;
    }

    // No work by default: a pass then ends after the catalog and the work list.
    Json work = Json{{"protocol", 1}, {"items", Json::array()}};
    Json defaultAnswer(const Request &request) const
    {
        // Gives each sent thread the conversation id c- plus its thread id, so t-3 becomes c-t-3.
        if (request.path == VscodeHistorySync::kCatalogPath) {
            Json items = Json::array();
            for (const Json &entry : request.body->at("items"))
                items.push_back(Json{{"id", entry["thread_id"]}, {"conversation_id", "c-" + entry["thread_id"].get<std::string>()}});
            return Json{{"protocol", 1}, {"items", items}};
        }
        if (request.path == VscodeHistorySync::kWorkPath)
            return work;
        // The upload id and lease have to come back in the finish body, where tests look for u-1
        // and 7.
        if (request.path.endsWith(QLatin1String("/begin")))
            return Json{{"upload", "u-1"}, {"lease", 7}};
        return Json::object();
    }

    std::vector<Request> matching(const QString &ending) const
    {
        // The ending is enough to tell the calls apart, because upload paths carry the
        // conversation id in the middle. The order of the calls is kept.
        std::vector<Request> found;
        for (const Request &request : requests) {
            if (request.path.endsWith(ending))
                found.push_back(request);
        }
        return found;
    }

    void workFor(const std::string &threadId, const std::string &conversation = kConversation)
    {
        // The generation 3 is what the begin body has to repeat.
        work = Json{{"protocol", 1},
                    {"items", Json::array({Json{{"conversation_id", conversation}, {"thread_id", threadId}, {"generation", 3}}})}};
    }
};

} // namespace

// With Q_OBJECT in a .cpp file, the generated .moc has to be included at the end. A slot whose
// name ends in _data fills the rows for the test of the same name without that ending.
class VscodeHistorySyncTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void catalogGoesInPagesAndOnlyOnChange();
    void catalogMarksConversationIds();
    void catalogEntryFields();
    void uploadSendsBatchesThenFinish();
    void workItemsAreChecked_data();
    void workItemsAreChecked();
    void missingChatIsClosedAsFailed();
    void oversizeMessageFailsTheUpload_data();
    void oversizeMessageFailsTheUpload();
    void duplicateItemIdsFailTheUpload();
    void spacingHoldsTicks();
    void otherCatalogProtocolFailsAndResends();
    void lostScopeEndsWithoutFinish();
    void noScopeStartsNothing();
};

void VscodeHistorySyncTest::catalogGoesInPagesAndOnlyOnChange()
{
    Rig rig;
    // 250 chats need three pages of at most 100: 100, 100 and 50. The second page must therefore
    // open with t-100, with nothing skipped or repeated at the border.
    for (int i = 0; i < 250; ++i)
        rig.chats.push_back(chatEntry("t-" + std::to_string(i)));
    awaitTask(rig.sync->tick());
    std::vector<std::size_t> pages;
    for (const Request &request : rig.matching(QStringLiteral("/catalog")))
        pages.push_back(request.body->at("items").size());
    QCOMPARE(pages, (std::vector<std::size_t>{100, 100, 50}));
    JSON_COMPARE(rig.matching(QStringLiteral("/catalog"))[1].body->at("items")[0]["thread_id"], Json("t-100"));
    QCOMPARE(rig.notices, 1);

    // Cleared so that the counts below belong to the next tick alone.
    rig.requests.clear();
    // Without this step the spacing would hold the tick, and the work request expected below would
    // not come.
    rig.clock.advance(VscodeHistorySync::kPassSpacingMs);
    awaitTask(rig.sync->tick());
    QVERIFY(rig.matching(QStringLiteral("/catalog")).empty());
    QCOMPARE(rig.matching(QStringLiteral("/work")).size(), std::size_t(1));

    // A changed title makes the whole catalog go again.
    rig.chats[3]["name"] = "Новое имя";
    rig.requests.clear();
    rig.clock.advance(VscodeHistorySync::kPassSpacingMs);
    awaitTask(rig.sync->tick());
    QCOMPARE(rig.matching(QStringLiteral("/catalog")).size(), std::size_t(3));
}

void VscodeHistorySyncTest::catalogMarksConversationIds()
{
    Rig rig;
    rig.chats = {chatEntry("a"), chatEntry("b")};
    // One usable entry for b, one that is no object, and one for an id no chat has. The last two
    // must be passed over without spoiling b or adding a chat.
    rig.answer = [&rig](const Request &request) {
        if (request.path == VscodeHistorySync::kCatalogPath)
            return Json{{"protocol", 1},
                        {"items", Json::array({Json{{"id", "b"}, {"conversation_id", "conv-b"}, {"retired_runtime", true}},
                                               "not a map", Json{{"id", "zzz"}, {"conversation_id", "x"}}})}};
        return rig.defaultAnswer(request);
    };
    awaitTask(rig.sync->tick());
    // Chat a was sent but is not named in the reply, so it gets no id.
    QVERIFY(!rig.chats[0].contains("conversation_id"));
    JSON_COMPARE(rig.chats[1]["conversation_id"], Json("conv-b"));
    JSON_COMPARE(rig.chats[1]["retired_runtime"], Json(true));
    QCOMPARE(rig.chats.size(), std::size_t(2));
}

void VscodeHistorySyncTest::catalogEntryFields()
{
    // A name of blanks falls back to the default title, the text "yes" does not count as archived,
    // and a missing updated_at gives an empty revision.
    const Json blank = quillon::vscodeCatalogEntry(Json{{"id", "t"}, {"name", "   "}, {"archived", "yes"}});
    // Comparing the dumped text checks the order of the keys as well as the values.
    QCOMPARE(QString::fromStdString(blank.dump()),
             Json({{"thread_id", "t"}, {"project_id", nullptr}, {"title", "Чат VS Code"}, {"archived", false},
                   {"native_revision", ""}})
                 .dump()
                 .c_str());
    // Only an all-blank name is replaced: the spaces around a real one are kept.
    Json named = chatEntry("t", " Имя ");
    named["project_id"] = "vscode-1";
    named["archived"] = true;
    QCOMPARE(QString::fromStdString(quillon::vscodeCatalogEntry(named).dump()),
             Json({{"thread_id", "t"}, {"project_id", "vscode-1"}, {"title", " Имя "}, {"archived", true},
                   {"native_revision", "1765000000"}})
                 .dump()
                 .c_str());
}

void VscodeHistorySyncTest::uploadSendsBatchesThenFinish()
{
    Rig rig;
    rig.chats = {chatEntry("thread-1")};
    // 45 finished messages at 40 a batch give 40 and 5; the 3 of the unfinished turn go in a batch
    // of their own marked pending. Offsets count inside each group, so the pending batch starts at
    // 0 and not at 45.
    rig.history = engineThread(45, 3);
    rig.workFor("thread-1");
    awaitTask(rig.sync->tick());

    const std::vector<Request> begin = rig.matching(QStringLiteral("/begin"));
    QCOMPARE(begin.size(), std::size_t(1));
    QCOMPARE(begin[0].path, QStringLiteral("/api/vscode-history/") + QString::fromStdString(kConversation) + QStringLiteral("/begin"));
    JSON_COMPARE(*begin[0].body, Json({{"generation", 3}}));
    const std::vector<Request> batches = rig.matching(QStringLiteral("/batch"));
    QCOMPARE(batches.size(), std::size_t(3));
    const std::vector<std::tuple<bool, int, std::size_t>> expected{{false, 0, 40}, {false, 40, 5}, {true, 0, 3}};
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const Json &body = *batches[i].body;
        QCOMPARE(body["pending"].get<bool>(), std::get<0>(expected[i]));
        QCOMPARE(body["offset"].get<int>(), std::get<1>(expected[i]));
        QCOMPARE(body["messages"].size(), std::get<2>(expected[i]));
        std::vector<std::string> keys;
        // Json keeps keys in the order they were put in, so this pins the order of the fields and
        // not only their set.
        for (const auto &[key, value] : body.items())
            keys.push_back(key);
        QCOMPARE(keys, (std::vector<std::string>{"upload", "lease", "pending", "offset", "messages"}));
    }
    // Messages count from 0, so the second batch must open with number 40.
    JSON_COMPARE(batches[1].body->at("messages")[0]["text"], Json("Сообщение 40"));
    const std::vector<Request> finish = rig.matching(QStringLiteral("/finish"));
    QCOMPARE(finish.size(), std::size_t(1));
    // expected covers both groups: 45 finished plus 3 pending make 48.
    JSON_COMPARE(*finish[0].body, Json({{"upload", "u-1"}, {"lease", 7}, {"expected", 48}, {"failed", false}}));
    // No request may follow finish.
    QCOMPARE(rig.requests.back().path, finish[0].path);
}

void VscodeHistorySyncTest::workItemsAreChecked_data()
{
    // Each row holds a work reply with one defect, so a row that starts an upload points at the
    // one check that let it through.
    QTest::addColumn<QString>("work");
    QTest::newRow("upper-case hex") << QStringLiteral(R"({"protocol":1,"items":[{"conversation_id":"0123456789ABCDEF0123456789abcdef","thread_id":"thread-1"}]})");
    QTest::newRow("short id") << QStringLiteral(R"({"protocol":1,"items":[{"conversation_id":"0123","thread_id":"thread-1"}]})");
    // In a raw string the \n stays two characters; the JSON parser turns it into a real line feed,
    // so the id is 33 characters long with a valid start of 32. A check that stops at the line end
    // would let it in.
    QTest::newRow("id with a line feed") << QStringLiteral(R"({"protocol":1,"items":[{"conversation_id":"0123456789abcdef0123456789abcdef\n","thread_id":"thread-1"}]})");
    QTest::newRow("not a map") << QStringLiteral(R"({"protocol":1,"items":["0123456789abcdef0123456789abcdef"]})");
    // The item itself is well formed here; the protocol number alone must stop it.
    QTest::newRow("other protocol") << QStringLiteral(R"({"protocol":2,"items":[{"conversation_id":"0123456789abcdef0123456789abcdef","thread_id":"thread-1"}]})");
    QTest::newRow("no items") << QStringLiteral(R"({"protocol":1})");
}

void VscodeHistorySyncTest::workItemsAreChecked()
{
    QFETCH(QString, work);
    Rig rig;
    rig.chats = {chatEntry("thread-1")};
    rig.work = Json::parse(work.toStdString());
    awaitTask(rig.sync->tick());
    QCOMPARE(rig.requests.size(), std::size_t(2)); // catalog and work list only
    // A rejected work list does not cut the pass short: it still gives its one notice and is no
    // longer running.
    QCOMPARE(rig.notices, 1);
    QVERIFY(!rig.sync->running());
}

void VscodeHistorySyncTest::missingChatIsClosedAsFailed()
{
    Rig rig;
    rig.chats = {chatEntry("thread-1")};
    // The work names a thread that is not among the chats. begin is still called, since finish
    // needs the upload id and lease from its reply.
    rig.workFor("gone");
    awaitTask(rig.sync->tick());
    QVERIFY(rig.matching(QStringLiteral("/batch")).empty());
    QCOMPARE(rig.matching(QStringLiteral("/begin")).size(), std::size_t(1));
    const std::vector<Request> finish = rig.matching(QStringLiteral("/finish"));
    QCOMPARE(finish.size(), std::size_t(1));
    JSON_COMPARE(*finish[0].body, Json({{"upload", "u-1"}, {"lease", 7}, {"expected", 0}, {"failed", true}}));
}

void VscodeHistorySyncTest::oversizeMessageFailsTheUpload_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("longAt");
    QTest::addColumn<int>("batchesSent");
    QTest::newRow("only message") << 1 << 0 << 0;
    // longAt counts from 0, so 40 is the 41st message. The first 40 would fill a batch, yet none
    // is sent: a full batch leaves only once the next message has been taken in and found to fit.
    QTest::newRow("41st message") << 41 << 40 << 0;
    // Message 40 is fine and releases the first batch; the failure at 41 comes too late to hold it
    // back.
    QTest::newRow("42nd message") << 42 << 41 << 1;
}

void VscodeHistorySyncTest::oversizeMessageFailsTheUpload()
{
    QFETCH(int, count);
    QFETCH(int, longAt);
    QFETCH(int, batchesSent);
    Rig rig;
    rig.chats = {chatEntry("thread-1")};
    // One code point above the limit, in a character of two UTF-8 bytes.
    std::string text;
    for (std::size_t i = 0; i <= VscodeHistorySync::kMessageCodePoints; ++i)
        text += "ж";
    rig.history = engineThread(count, 0, text, longAt);
    rig.workFor("thread-1");
    awaitTask(rig.sync->tick());
    QCOMPARE(int(rig.matching(QStringLiteral("/batch")).size()), batchesSent);
    const std::vector<Request> finish = rig.matching(QStringLiteral("/finish"));
    QCOMPARE(finish.size(), std::size_t(1));
    // expected is the number of messages in the thread, not the number that got through: 42 even
    // when one batch of 40 was sent.
    JSON_COMPARE(finish[0].body->at("expected"), Json(count));
    JSON_COMPARE(finish[0].body->at("failed"), Json(true));
    QCOMPARE(rig.notices, 1);
}

void VscodeHistorySyncTest::duplicateItemIdsFailTheUpload()
{
    Rig rig;
    rig.chats = {chatEntry("thread-1")};
    // A finished and an unfinished turn that the engine gave the same ids.
    rig.history = engineThread(1, 1);
    // Turn and item id are both made equal, so the pair turn-1 and item-0 occurs twice, once
    // finished and once pending.
    rig.history["turns"][1]["id"] = "turn-1";
    rig.history["turns"][1]["items"][0]["id"] = "item-0";
    rig.workFor("thread-1");
    awaitTask(rig.sync->tick());
    // The clash lies across the two groups and is still found before the first batch leaves. Both
    // messages count towards expected, hence 2.
    QVERIFY(rig.matching(QStringLiteral("/batch")).empty());
    const std::vector<Request> finish = rig.matching(QStringLiteral("/finish"));
    QCOMPARE(finish.size(), std::size_t(1));
    JSON_COMPARE(finish[0].body->at("expected"), Json(2));
    JSON_COMPARE(finish[0].body->at("failed"), Json(true));
}

void VscodeHistorySyncTest::spacingHoldsTicks()
{
    Rig rig;
    awaitTask(rig.sync->tick());
    QCOMPARE(rig.matching(QStringLiteral("/work")).size(), std::size_t(1));
    // 1000 ms after the first pass is too early, 3000 ms is late enough. The held tick must not
    // refresh either, hence 2 refreshes for 3 ticks.
    rig.clock.advance(1000);
    awaitTask(rig.sync->tick());
    QCOMPARE(rig.matching(QStringLiteral("/work")).size(), std::size_t(1));
    rig.clock.advance(2000);
    awaitTask(rig.sync->tick());
    QCOMPARE(rig.matching(QStringLiteral("/work")).size(), std::size_t(2));
    QCOMPARE(rig.refreshes, 2);
}

void VscodeHistorySyncTest::otherCatalogProtocolFailsAndResends()
{
    Rig rig;
    rig.chats = {chatEntry("a")};
    // Captured by reference below, so setting it to false later switches the relay to normal
    // answers.
    bool old = true;
    rig.answer = [&](const Request &request) {
        if (request.path == VscodeHistorySync::kCatalogPath && old)
            return Json{{"protocol", 2}, {"items", Json::array()}};
        return rig.defaultAnswer(request);
    };
    awaitTask(rig.sync->tick());
    QVERIFY(rig.matching(QStringLiteral("/work")).empty());
    // No key is kept for a catalog that was not accepted, so the next tick sends it again although
    // the chats have not changed.
    QVERIFY(!rig.sync->catalogKey());
    QCOMPARE(rig.notices, 1);
    old = false;
    rig.clock.advance(VscodeHistorySync::kPassSpacingMs);
    awaitTask(rig.sync->tick());
    // One refused and one accepted; the requests were not cleared in between.
    QCOMPARE(rig.matching(QStringLiteral("/catalog")).size(), std::size_t(2));
    QVERIFY(rig.sync->catalogKey());
}

void VscodeHistorySyncTest::lostScopeEndsWithoutFinish()
{
    Rig rig;
    rig.chats = {chatEntry("thread-1")};
    // 45 messages need two batches, so a single one in the record shows that the pass stopped
    // between them.
    rig.history = engineThread(45, 0);
    rig.workFor("thread-1");
    rig.onRequest = [&rig](const Request &request) {
        if (request.path.endsWith(QLatin1String("/batch")))
            rig.scope.reset(); // the bridge went away
    };
    awaitTask(rig.sync->tick());
    QCOMPARE(rig.matching(QStringLiteral("/batch")).size(), std::size_t(1));
    // Once the scope is gone the pass sends no finish and gives no notice, yet running() must be
    // false again.
    QVERIFY(rig.matching(QStringLiteral("/finish")).empty());
    QCOMPARE(rig.notices, 0);
    QVERIFY(!rig.sync->running());
}

void VscodeHistorySyncTest::noScopeStartsNothing()
{
    Rig rig;
    // Two separate reasons to do nothing: first there is no scope, then the scope is back but the
    // sync is disposed. Not even the refresh may run.
    rig.scope.reset();
    awaitTask(rig.sync->tick());
    rig.scope = QStringLiteral("http://relay|net-1|dev-1");
    rig.sync->dispose();
    awaitTask(rig.sync->tick());
    QVERIFY(rig.requests.empty());
    QCOMPARE(rig.refreshes, 0);
}

ZELVORA_TEST(VscodeHistorySyncTest)

#include "vscode_history_sync_test.moc"
