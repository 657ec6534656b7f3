/*
 * Tests the paged history reader on its own, with no engine process and no files: a coroutine in
 * memory answers its requests. A test fills the queues of turn and item pages, and each request
 * takes one page from the front, so the order of the pages is the order of the answers. The
 * requests are recorded, which lets tests check parameters and that nothing more was asked after a
 * failure. The helpers below the engine build pages and run a read to its end.
 */
#include "codex_history.h"
#include "engine_fixture.h"
#include "test_support.h"

#include <QObject>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>

using namespace zelvora::test;
using quillon::Json;

namespace {

// An engine that answers each listing from a queue of pages and records
// every request it was sent.
struct PageEngine {
    Json thread = {{"id", "th"}, {"cwd", "/w"}, {"path", "/h/sessions/th.jsonl"}, {"status", {{"type", "idle"}}}};
    // Reads use these queues up. A test that reads twice from one engine must fill them again in
    // between.
    std::deque<Json> turnPages;
    std::deque<Json> itemPages;
    std::vector<std::pair<std::string, Json>> sent;
    // Runs after the request is recorded and before its answer is made, so a test can change the
    // world while a page is under way.
    std::function<void(const std::string &)> onRequest;

    // The returned function holds a pointer to this engine, so the engine must outlive the read.
    // Its body has no co_await and so runs to the answer without a pause; adding one would make
    // the lifetime of the reference parameters matter.
    quillon::EngineRequest request()
    {
        return [this](const QString &method, const Json &params) -> QCoro::Task<Json> {
            const std::string m = method.toStdString();
            sent.emplace_back(m, params);
            if (onRequest)
                onRequest(m);
            if (m == "thread/read")
                co_return Json{{"thread", thread}};
            // Any method other than the two named ones is served from the item queue.
            std::deque<Json> &pages = m == "thread/turns/list" ? turnPages : itemPages;
            // An empty queue answers with an empty last page, so a test may leave out the listing
            // it does not care about.
            if (pages.empty())
                co_return Json{{"data", Json::array()}, {"nextCursor", nullptr}};
            // Copied before the pop, which destroys the front element.
            Json page = pages.front();
            pages.pop_front();
            co_return page;
        };
    }
    // Counts requests sent, not answers used, so a page refused by the reader still counts.
    int count(const std::string &method) const
    {
        int n = 0;
        for (const auto &[m, p] : sent)
            n += m == method;
        return n;
    }
};

// With the default null the page is the last one; tests for bad cursors write their pages as JSON
// text instead.
Json page(Json data, Json next = nullptr) { return Json{{"data", std::move(data)}, {"nextCursor", std::move(next)}}; }
Json turn(const std::string &id, const std::string &status = "completed") { return Json{{"id", id}, {"status", status}}; }
// The "extra" field is there to be dropped: no expected record contains it. The phase is a Json
// value so that it can be null.
Json agent(const std::string &turnId, const std::string &id, Json phase, const std::string &text)
{
    return Json{{"turnId", turnId}, {"item", {{"type", "agentMessage"}, {"id", id}, {"text", text}, {"phase", phase}, {"extra", 1}}}};
}

// The first argument of the reader tells whether the history's source is still the current one. It
// is true by default, so only the test that changes it sees that refusal.
Json read(PageEngine &engine, std::function<bool()> current = [] { return true; })
{
    return awaitTask(quillon::readPagedProviderHistory(std::move(current), engine.request(), QStringLiteral("th")));
}

// A successful read gives a text that no row expects, so a missing refusal cannot pass unnoticed.
QString readFailure(PageEngine &engine, std::function<bool()> current = [] { return true; })
{
    try {
        read(engine, std::move(current));
    } catch (const quillon::UserError &e) {
        return e.text();
    }
    return QStringLiteral("no failure");
}

} // namespace

class PagedHistoryTest : public QObject {
    Q_OBJECT
private slots:
    void readsWholeThreadWithExactParams();
    void emptyThreadSendsOneRequestPerListing();
    void strictness_data();
    void strictness();
    void pageOfExactly32IsAccepted();
    void sameCursorInBothListingsIsAllowed();
    void tenThousandPagesAndNoMore();
    void skippedItemStillTakesItsPair();
    void sizeCapIsExact();
    void currentCheckTurningFalse();
};

// Two pages in each listing cover both forms of each request, with and without a cursor.
void PagedHistoryTest::readsWholeThreadWithExactParams()
{
    PageEngine engine;
    engine.turnPages = {page(Json::array({turn("t1")}), "c1"), page(Json::array({turn("t2", "inProgress")}))};
    // The content must come back as it is, while "clientId" must not: a kept user message has id,
    // type and content.
    const Json user = {{"turnId", "t1"},
                       {"item", {{"type", "userMessage"}, {"id", "u1"}, {"content", Json::array({{{"type", "text"}, {"text", "Привет"}}})}, {"clientId", nullptr}}}};
    // The reasoning item belongs to a known turn and is valid, but it is of a kind that is not
    // kept, so t2 ends up with one item.
    engine.itemPages = {page(Json::array({user, agent("t1", "a1", nullptr, "Ответ")}), "i1"),
                        page(Json::array({{{"turnId", "t2"}, {"item", {{"type", "reasoning"}, {"id", "r1"}}}},
                                          agent("t2", "a2", "final_answer", "Готово")}))};
    const Json record = read(engine);
    // Items land in the turn named by their "turnId", whichever page they came on; fields of the
    // thread itself are carried over.
    JSON_COMPARE(record, (Json{{"id", "th"},
                               {"cwd", "/w"},
                               {"path", "/h/sessions/th.jsonl"},
                               {"status", {{"type", "idle"}}},
                               {"turns",
                                Json::array({{{"id", "t1"},
                                              {"status", "completed"},
                                              {"items",
                                               Json::array({{{"id", "u1"}, {"type", "userMessage"}, {"content", user["item"]["content"]}},
                                                            {{"id", "a1"}, {"type", "agentMessage"}, {"phase", nullptr}, {"text", "Ответ"}}})}},
                                             {{"id", "t2"},
                                              {"status", "inProgress"},
                                              {"items", Json::array({{{"id", "a2"}, {"type", "agentMessage"}, {"phase", "final_answer"}, {"text", "Готово"}}})}}})}}));
    // One thread/read, two turn pages and two item pages.
    QCOMPARE(engine.sent.size(), std::size_t(5));
    JSON_COMPARE(engine.sent[0].second, (Json{{"threadId", "th"}, {"includeTurns", false}}));
    // The turn listing asks for turns without their items, which come from their own listing. That
    // is why only these requests have "itemsView".
    JSON_COMPARE(engine.sent[1].second, (Json{{"threadId", "th"}, {"limit", 32}, {"sortDirection", "asc"}, {"itemsView", "notLoaded"}}));
    JSON_COMPARE(engine.sent[2].second,
                 (Json{{"threadId", "th"}, {"limit", 32}, {"sortDirection", "asc"}, {"itemsView", "notLoaded"}, {"cursor", "c1"}}));
    // The item listing starts again without a cursor: "c1" belongs to the turns and must not be
    // carried over.
    JSON_COMPARE(engine.sent[3].second, (Json{{"threadId", "th"}, {"limit", 32}, {"sortDirection", "asc"}}));
    JSON_COMPARE(engine.sent[4].second, (Json{{"threadId", "th"}, {"limit", 32}, {"sortDirection", "asc"}, {"cursor", "i1"}}));
}

// Even with no turns the item listing is asked once, so an item for an unknown turn would still be
// noticed.
void PagedHistoryTest::emptyThreadSendsOneRequestPerListing()
{
    PageEngine engine;
    const Json record = read(engine);
    JSON_COMPARE(record["turns"], Json::array());
    QCOMPARE(engine.count("thread/turns/list"), 1);
    QCOMPARE(engine.count("thread/items/list"), 1);
}

// Pages are given as JSON text, so that rows can hold shapes the helpers cannot build. Several
// pages lack "nextCursor", which is no fault by itself.
void PagedHistoryTest::strictness_data()
{
    QTest::addColumn<QString>("turnPages");
    QTest::addColumn<QString>("itemPages");
    QTest::addColumn<QString>("threadId");
    QTest::addColumn<QString>("failure");
    // A good turn listing for the rows about items; with it the turns pass and the failure has to
    // come from the item.
    const QString oneTurn = R"([{"data":[{"id":"t1","status":"completed"}],"nextCursor":null}])";
    // The reader asks for "th" and the engine answers with another id. This is refused even though
    // both listings would be empty.
    QTest::newRow("other thread") << "[]" << "[]" << "other" << "Не совпал исходный чат";
    // The status differs between the two entries, but the id alone decides that the turn is
    // repeated.
    QTest::newRow("repeated turn") << R"([{"data":[{"id":"t1","status":"completed"},{"id":"t1","status":"failed"}]}])" << "[]" << "th"
                                   << "Неоднозначный шаг истории";
    QTest::newRow("turn status unknown") << R"([{"data":[{"id":"t1","status":"done"}]}])" << "[]" << "th" << "Неоднозначный шаг истории";
    QTest::newRow("turn id empty") << R"([{"data":[{"id":"","status":"completed"}]}])" << "[]" << "th" << "Неоднозначный шаг истории";
    QTest::newRow("item for unknown turn") << oneTurn << R"([{"data":[{"turnId":"t9","item":{"id":"i","type":"userMessage"}}]}])" << "th"
                                           << "Не совпала запись шага истории";
    QTest::newRow("item without map") << oneTurn << R"([{"data":[{"turnId":"t1","item":"x"}]}])" << "th" << "Не совпала запись шага истории";
    QTest::newRow("item id number") << oneTurn << R"([{"data":[{"turnId":"t1","item":{"id":5,"type":"userMessage"}}]}])" << "th"
                                    << "Не совпала запись шага истории";
    QTest::newRow("no data list") << R"([{"items":[]}])" << "[]" << "th" << "Повреждена страница истории";
    QTest::newRow("entry not a map") << R"([{"data":[1]}])" << "[]" << "th" << "Повреждена запись истории";
    // The cursor returns after another one in between. Comparing with the previous cursor only
    // would miss this loop, so the used ones have to be remembered.
    QTest::newRow("cursor repeats") << R"([{"data":[],"nextCursor":"a"},{"data":[],"nextCursor":"b"},{"data":[],"nextCursor":"a"}])" << "[]"
                                    << "th" << "Повторилась страница истории";
    // An empty cursor is not taken as the end of the listing; only null or a missing key is.
    QTest::newRow("cursor empty") << R"([{"data":[],"nextCursor":""}])" << "[]" << "th" << "Повторилась страница истории";
    QTest::newRow("cursor number") << R"([{"data":[],"nextCursor":7}])" << "[]" << "th" << "Повторилась страница истории";
}

void PagedHistoryTest::strictness()
{
    QFETCH(QString, turnPages);
    QFETCH(QString, itemPages);
    QFETCH(QString, threadId);
    QFETCH(QString, failure);
    PageEngine engine;
    // Changes what the engine answers, not what is asked for: read always asks for "th".
    engine.thread["id"] = threadId.toStdString();
    for (const Json &p : Json::parse(turnPages.toStdString()))
        engine.turnPages.push_back(p);
    for (const Json &p : Json::parse(itemPages.toStdString()))
        engine.itemPages.push_back(p);
    QCOMPARE(readFailure(engine), failure);
}

// The reader asks for 32 entries at most and holds the engine to it: a page of 33 is refused, not
// cut short.
void PagedHistoryTest::pageOfExactly32IsAccepted()
{
    for (const int size : {32, 33}) {
        PageEngine engine;
        Json turns = Json::array();
        for (int i = 0; i < size; ++i)
            turns.push_back(turn("t" + std::to_string(i)));
        engine.turnPages = {page(turns)};
        if (size == 32)
            QCOMPARE(read(engine)["turns"].size(), std::size_t(32));
        else
            QCOMPARE(readFailure(engine), QStringLiteral("Повреждена страница истории"));
    }
}

// Used cursors are remembered for each listing apart. With one common set the second "same" would
// be taken for a loop.
void PagedHistoryTest::sameCursorInBothListingsIsAllowed()
{
    PageEngine engine;
    engine.turnPages = {page(Json::array({turn("t1")}), "same"), page(Json::array())};
    engine.itemPages = {page(Json::array({agent("t1", "a", nullptr, "x")}), "same"), page(Json::array())};
    QCOMPARE(read(engine)["turns"][0]["items"].size(), std::size_t(1));
}

// The limit covers both listings together, while the opening thread/read is not counted.
void PagedHistoryTest::tenThousandPagesAndNoMore()
{
    for (const int pages : {10'000, 10'001}) {
        PageEngine engine;
        // Turn pages take all but one of the page requests; the item listing one.
        for (int i = 1; i < pages; ++i)
            engine.turnPages.push_back(page(Json::array(), i + 1 < pages ? Json("c" + std::to_string(i)) : Json()));
        if (pages == 10'000) {
            JSON_COMPARE(read(engine)["turns"], Json::array());
            QCOMPARE(engine.count("thread/items/list"), 1);
        } else {
            QCOMPARE(readFailure(engine), QStringLiteral("Слишком много страниц истории"));
            // The refusal comes before the request over the limit is sent, not after its answer.
            QCOMPARE(engine.count("thread/items/list"), 0);
        }
    }
}

// Items that are not kept still have to be unique, so the pair of turn and item id is noted before
// the item is judged.
void PagedHistoryTest::skippedItemStillTakesItsPair()
{
    PageEngine engine;
    engine.turnPages = {page(Json::array({turn("t1")}))};
    // One item is dropped for its type, one for its unknown phase; the third shows that reading
    // goes on after them.
    engine.itemPages = {page(Json::array({{{"turnId", "t1"}, {"item", {{"type", "fileChange"}, {"id", "x"}}}},
                                          agent("t1", "y", "thinking_out_loud", "skipped"),
                                          agent("t1", "z", "commentary", "kept")}))};
    const Json record = read(engine);
    QCOMPARE(record["turns"][0]["items"].size(), std::size_t(1));
    JSON_COMPARE(record["turns"][0]["items"][0]["id"], Json("z"));

    // The first read emptied the queues. Here a dropped item and a kept one share the id "x"
    // within t1, which is a repeat although only one of them would reach the record.
    engine.turnPages = {page(Json::array({turn("t1")}))};
    engine.itemPages = {page(Json::array({{{"turnId", "t1"}, {"item", {{"type", "fileChange"}, {"id", "x"}}}},
                                          agent("t1", "x", nullptr, "same pair")}))};
    QCOMPARE(readFailure(engine), QStringLiteral("Не совпала запись шага истории"));
}

void PagedHistoryTest::sizeCapIsExact()
{
    // One kept record's compact JSON: {"id":"a","type":"agentMessage","phase":null,"text":"..."}
    const std::size_t overhead = Json{{"id", "a"}, {"type", "agentMessage"}, {"phase", nullptr}, {"text", ""}}.dump().size();
    // At 0 the record fills the cap exactly and passes, at 1 it is a byte over.
    for (const std::int64_t extra : {std::int64_t(0), std::int64_t(1)}) {
        PageEngine engine;
        engine.turnPages = {page(Json::array({turn("t1")}))};
        // Each 'x' takes one byte and needs no escape, so the text's length adds directly to the
        // size of the empty record. The "extra" field of the item is not counted, as it is
        // dropped.
        const std::size_t textSize = std::size_t(quillon::kHistoryMaxBytes + extra) - overhead;
        engine.itemPages = {page(Json::array({agent("t1", "a", nullptr, std::string(textSize, 'x'))}))};
        if (extra == 0)
            QCOMPARE(read(engine)["turns"][0]["items"].size(), std::size_t(1));
        else
            QCOMPARE(readFailure(engine), QStringLiteral("История превышает размер защищённой копии"));
    }
}

// The source is checked again after an answer arrives, not only before asking, so pages of an
// outdated chat are not used.
void PagedHistoryTest::currentCheckTurningFalse()
{
    PageEngine engine;
    engine.turnPages = {page(Json::array({turn("t1")}))};
    engine.itemPages = {page(Json::array({agent("t1", "a", nullptr, "x")}), "more"), page(Json::array())};
    // Shared by reference between the hook, which clears it, and the check handed to the reader.
    bool current = true;
    engine.onRequest = [&](const std::string &method) {
        if (method == "thread/items/list")
            current = false; // the chat changed while the page was on its way
    };
    QCOMPARE(readFailure(engine, [&] { return current; }), QStringLiteral("Изменился источник истории"));
    // The page offered the cursor "more" and a second page was ready, but the read ended before
    // asking for it.
    QCOMPARE(engine.count("thread/items/list"), 1);
}

ZELVORA_TEST(PagedHistoryTest)
#include "paged_history_test.moc"
