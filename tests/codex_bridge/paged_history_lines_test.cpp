/*
 * Checks that pages read straight from the engine's raw lines give the same record and the same
 * failure as pages turned into Json values first. readFromLines runs one read of either kind
 * through a real bridge to a scripted engine. For the raw kind it wraps the reader's callback to
 * count the pages taken in place and the pages asked for by then. The tests compare both kinds on
 * the same texts, then use those counts to check the size cap and the overlap of requests.
 */
#include "codex_history.h"
#include "engine_fixture.h"
#include "json_fast_visit.h"
#include "test_support.h"

#include <QObject>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

using namespace zelvora::test;
using quillon::Json;

namespace {

// One read of thread "th" from the stand-in engine, whose item pages are
// these result texts, written by the engine as they are.
struct LineRead {
    // Stays null when the read fails, because the exception comes before the assignment.
    Json record;
    QString failure;
    int inPlace = 0; // pages the reader took where their lines were parsed
    // For each page taken in place, how many item pages had been asked for
    // when its reader returned.
    std::vector<int> askedWhenTaken;
};

// The read's outcome is returned as data, failure text included, so a caller can compare two reads
// without handling exceptions.
LineRead readFromLines(const std::vector<std::string> &itemResults, bool inPlace)
{
    Json itemAnswers = Json::array();
    // The result is pasted into the line as text and never parsed on this side. Escapes, key order
    // and number forms such as 1e2 therefore reach the reader unchanged; a round trip through Json
    // would smooth them out.
    for (const std::string &result : itemResults)
        itemAnswers.push_back({{"raw", "{\"id\":$id,\"result\":" + result + "}\n"}});
    // The turn listing knows t1 and t2 only. Rows that need an item for an unknown turn use t9.
    const Json scenario = {
        {"answers",
         {{"initialize", Json::array({{{"result", Json::object()}}})},
          {"thread/read", Json::array({{{"result", {{"thread", {{"id", "th"}, {"cwd", "/w"}, {"path", "/h/th.jsonl"}, {"status", "idle"}}}}}}})},
          {"thread/turns/list",
           Json::array({{{"result",
                          {{"data", Json::array({{{"id", "t1"}, {"status", "completed"}}, {{"id", "t2"}, {"status", "inProgress"}}})},
                           {"nextCursor", nullptr}}}}})},
          {"thread/items/list", itemAnswers}}}};
    FakeEngineRun run(scenario);
    quillon::CodexBridge bridge;
    awaitTask(bridge.start(run.engine(), run.folder()));
    quillon::CodexBridge *link = &bridge;
    LineRead outcome;
    try {
        if (inPlace) {
            // Plain pointers into the outcome are enough, since the read is awaited inside this
            // block. The counter is shared because the request and each callback made by it hold
            // their own copy of the pointer.
            int *taken = &outcome.inPlace;
            std::vector<int> *whenTaken = &outcome.askedWhenTaken;
            auto asked = std::make_shared<int>(0);
            quillon::EngineReadingRequest request = [link, taken, whenTaken, asked](const QString &m, const Json &p,
                                                                                   quillon::EngineResultReader reader) {
                // Counted before the request goes out, so a page already includes itself: the
                // first page is taken with a count of at least 1.
                if (m == QStringLiteral("thread/items/list"))
                    ++*asked;
                // Left empty when the history reader passes no callback, so that the bridge sees
                // the same absence as it would without this wrapper.
                quillon::EngineResultReader counted;
                if (reader) {
                    counted = [reader, taken, whenTaken, asked](simdjson::dom::element result, std::string_view line) {
                        // True means that the page was dealt with here, even if it turned out to
                        // hold a bad item; false leaves it to be read as a value. The answer must
                        // be passed on unchanged, or the wrapper would alter the read it measures.
                        const bool took = reader(result, line);
                        *taken += took;
                        if (took)
                            whenTaken->push_back(*asked);
                        return took;
                    };
                }
                return link->request(m, p, std::move(counted));
            };
            outcome.record = awaitTask(quillon::readPagedProviderHistory([] { return true; }, request, QStringLiteral("th")));
        } else {
            // The type of the request picks the overload: this one can only return values, so the
            // counters stay at zero.
            quillon::EngineRequest request = [link](const QString &m, const Json &p) { return link->request(m, p); };
            outcome.record = awaitTask(quillon::readPagedProviderHistory([] { return true; }, request, QStringLiteral("th")));
        }
    } catch (const quillon::UserError &e) {
        // Kept as text and not as a failed check, because many rows expect a refusal.
        outcome.failure = e.text();
    }
    bridge.close();
    return outcome;
}

// The phase and the text are JSON fragments, not plain strings: a caller writes the quotes itself.
// That lets rows pass null, a number or an escape sequence exactly as the engine would send it.
std::string agentEntry(const std::string &turn, const std::string &id, const std::string &phase, const std::string &text)
{
    return R"({"turnId":")" + turn + R"(","item":{"type":"agentMessage","id":")" + id + R"(","text":)" + text + R"(,"phase":)" + phase
           + "}}";
}

} // namespace

class PagedHistoryLinesTest : public QObject {
    Q_OBJECT
private slots:
    void sameReadAsFromValues_data();
    void sameReadAsFromValues();
    void sizeCapIsExact();
    void nextPageIsAskedWhileThisOneIsTaken();
    void aPageThatFailsWithTheNextOneAskedEndsTheRead();
};

// Each row gives the pages, how many of them must be taken in place, and the expected failure. The
// count is part of the contract: without it a reader that sent everything the usual way would
// pass.
void PagedHistoryLinesTest::sameReadAsFromValues_data()
{
    QTest::addColumn<QStringList>("pages");
    QTest::addColumn<int>("inPlace");
    QTest::addColumn<QString>("failure");
    // An omitted failure means that the read must succeed.
    const auto row = [](const char *name, const std::vector<std::string> &pages, int inPlace, const char *failure = "") {
        QStringList list;
        for (const std::string &page : pages)
            list << QString::fromStdString(page);
        QTest::newRow(name) << list << inPlace << QString::fromUtf8(failure);
    };
    // Mixes two-byte letters, escaped quotes, a line break and several number forms, among them
    // the largest unsigned 64-bit value, which would not fit a signed one.
    const std::string user =
        R"({"turnId":"t1","item":{"type":"userMessage","id":"u1","content":[{"type":"text","text":"Привет \"ё\"\n"},)"
        R"({"type":"image","n":[1,-2,1.5,18446744073709551615,1e2,true,null]}],"clientId":null}})";
    // The second page puts the cursor before the data, gives one agent text as a number, leaves
    // one out, and spells the key "text" with an escape. None of this may send the page the usual
    // way, hence 2.
    row("kept, skipped and odd items",
        {R"({"data":[)" + user + "," + agentEntry("t1", "a1", "null", R"("\u00e9\ud83d\ude00\t\\ \/")") + R"(],"nextCursor":"c1"})",
         R"({"nextCursor":null,"data":[{"turnId":"t2","item":{"type":"reasoning","id":"r1","text":"x"}},)"
             + agentEntry("t2", "a2", R"("thinking_out_loud")", R"("skipped")") + ","
             + agentEntry("t2", "a3", R"("final_answer")", "5") + ","
             + R"({"item":{"id":"a4","type":"agentMessage","te\u0078t":"escaped key"},"turnId":"t2","extra":{"deep":[{}]}},)"
             + R"({"turnId":"t2","item":{"type":"userMessage","id":"u2","content":"plain"}},)"
             + R"({"turnId":"t2","item":{"type":"agentMessage","id":"a5","phase":"commentary"}}]})"},
        2);
    // Texts without escapes, next to missing content, a list in place of a text and one more phase
    // name.
    row("plain texts",
        {R"({"data":[{"turnId":"t1","item":{"type":"userMessage","id":"u1","content":[{"type":"text","text":"Привет ё"},{"n":[1,-2,0.5]}]}},)"
             + agentEntry("t1", "a1", R"("partial_answer")", R"("Ответ 😀")") + ","
             + R"({"turnId":"t1","item":{"type":"userMessage","id":"u2"}},)"
             + R"({"turnId":"t1","item":{"type":"agentMessage","id":"a2","text":["x",{"y":null}],"phase":null}}],"nextCursor":null})"},
        1);
    // The one successful row with a count of 0: the -0 makes the reader hand back the page, and
    // the record must still match.
    row("negative zero read the usual way", {R"({"data":[{"turnId":"t1","item":{"type":"userMessage","id":"u","content":[-0]}}],"nextCursor":null})"}, 0);
    // The page itself is well formed, so it counts as taken although its item is refused. Damaged
    // pages further down have a count of 0.
    row("item for an unknown turn", {R"({"data":[{"turnId":"t9","item":{"id":"i","type":"userMessage"}}],"nextCursor":null})"}, 1,
        "Не совпала запись шага истории");
    row("item id empty", {R"({"data":[{"turnId":"t1","item":{"id":"","type":"userMessage"}}]})"}, 1, "Не совпала запись шага истории");
    // The pair of turn and item id is remembered across pages; a different text does not make the
    // second item a new one.
    row("item repeated on a later page",
        {R"({"data":[)" + agentEntry("t1", "a", "null", R"("x")") + R"(],"nextCursor":"c1"})",
         R"({"data":[)" + agentEntry("t1", "a", "null", R"("y")") + R"(],"nextCursor":null})"},
        2, "Не совпала запись шага истории");
    row("entry not a map", {R"({"data":[1],"nextCursor":null})"}, 0, "Повреждена запись истории");
    row("no data list", {R"({"data":{},"nextCursor":null})"}, 0, "Повреждена страница истории");
    std::string many = R"({"data":[)";
    // Entries 0 to 32 make 33, one more than a page may hold. Their ids differ, so the size is the
    // only fault.
    for (int i = 0; i < 33; ++i)
        many += (i ? "," : "") + agentEntry("t1", "m" + std::to_string(i), "null", R"("x")");
    row("page of 33", {many + "]}"}, 0, "Повреждена страница истории");
    row("cursor repeats", {R"({"data":[],"nextCursor":"a"})", R"({"data":[],"nextCursor":"a"})"}, 2, "Повторилась страница истории");
    // A cursor that is neither a text nor null gets the same message as a repeated one.
    row("cursor a number", {R"({"data":[],"nextCursor":7})"}, 1, "Повторилась страница истории");
    // Two faults on one page: the bad item must be reported, not the cursor, as it is when the
    // page is read from values.
    row("bad item before a bad cursor", {R"({"data":[{"turnId":"t9","item":{"id":"i"}}],"nextCursor":7})"}, 1, "Не совпала запись шага истории");
}

// Both ways are checked against the expected failure and then against each other, so a shared
// mistake in the message is caught too.
void PagedHistoryLinesTest::sameReadAsFromValues()
{
    QFETCH(QStringList, pages);
    QFETCH(int, inPlace);
    QFETCH(QString, failure);
    std::vector<std::string> results;
    for (const QString &page : pages)
        results.push_back(page.toStdString());
    const LineRead fromValues = readFromLines(results, false);
    const LineRead fromLines = readFromLines(results, true);
    QCOMPARE(fromValues.failure, failure);
    QCOMPARE(fromLines.failure, failure);
    // For a failing row both records are null, and the comparison holds trivially.
    JSON_COMPARE(fromLines.record, fromValues.record);
    QCOMPARE(fromLines.inPlace, inPlace);
}

void PagedHistoryLinesTest::sizeCapIsExact()
{
    // The kept records' size at the cap and one byte past it, counted where
    // the line was parsed: an agent's text and a user's content, both of
    // two-byte letters.
    const std::size_t overhead = Json{{"id", "a"}, {"type", "agentMessage"}, {"phase", nullptr}, {"text", ""}}.dump().size()
                                 + Json{{"id", "u"}, {"type", "userMessage"}, {"content", Json::array({"", 7})}}.dump().size();
    // With 0 the records fill the cap exactly and must pass; with 1 they are one byte over.
    for (const int extra : {0, 1}) {
        std::string letters(std::size_t(quillon::kHistoryMaxBytes + extra) - overhead, 'x');
        // Pairs of bytes are overwritten; when the length is odd, the last byte stays a plain 'x'.
        // One of the two lengths is always odd, so both endings are covered.
        for (std::size_t i = 0; i + 1 < letters.size(); i += 2) {
            letters[i] = '\xD1';
            letters[i + 1] = '\x91';
        }
        // Dividing before multiplying keeps the half even, so the cut cannot fall inside a
        // two-byte letter. For 11 bytes it gives 4, leaving three letters and the 'x' for the
        // second part.
        const std::size_t half = letters.size() / 4 * 2;
        const std::string page = R"({"data":[)" + agentEntry("t1", "a", "null", '"' + letters.substr(0, half) + '"')
                                 + R"(,{"turnId":"t1","item":{"type":"userMessage","id":"u","content":[")" + letters.substr(half)
                                 + R"(",7]}}],"nextCursor":null})";
        const LineRead read = readFromLines({page}, true);
        // The page over the cap was also taken in place, so the limit was applied there and not by
        // a second reading from values.
        QCOMPARE(read.inPlace, 1);
        QCOMPARE(read.failure, extra ? QStringLiteral("История превышает размер защищённой копии") : QString());
    }
}

void PagedHistoryLinesTest::nextPageIsAskedWhileThisOneIsTaken()
{
    // Each page's cursor is followed before its items are taken; the last
    // page asks for nothing more.
    const LineRead read = readFromLines({R"({"data":[)" + agentEntry("t1", "a1", "null", R"("x")") + R"(],"nextCursor":"c1"})",
                                         R"({"data":[)" + agentEntry("t1", "a2", "null", R"("y")") + R"(],"nextCursor":"c2"})",
                                         R"({"data":[)" + agentEntry("t2", "a3", "null", R"("z")") + R"(],"nextCursor":null})"},
                                        true);
    QCOMPARE(read.failure, QString());
    // The first page is taken with two pages asked for, the second with three. The third has no
    // cursor, so the count stays at 3.
    QCOMPARE(read.askedWhenTaken, (std::vector<int>{2, 3, 3}));
    const Json &first = read.record["turns"][0]["items"];
    // Items of t1 came on two pages and must end up in one list, in page order, despite the
    // overlapping requests.
    QCOMPARE(first.size(), std::size_t(2));
    JSON_COMPARE(first[1]["text"], Json("y"));
    JSON_COMPARE(read.record["turns"][1]["items"][0]["id"], Json("a3"));
}

// A failure must not wait for, or be changed by, a request that is already on its way.
void PagedHistoryLinesTest::aPageThatFailsWithTheNextOneAskedEndsTheRead()
{
    // The second page's item names no turn; the third was asked for while
    // the second was taken, and whenever its answer comes it adds nothing.
    const LineRead read = readFromLines({R"({"data":[)" + agentEntry("t1", "a1", "null", R"("x")") + R"(],"nextCursor":"c1"})",
                                         R"({"data":[)" + agentEntry("t9", "a2", "null", R"("y")") + R"(],"nextCursor":"c2"})",
                                         R"({"data":[)" + agentEntry("t2", "a3", "null", R"("z")") + R"(],"nextCursor":null})"},
                                        true);
    QCOMPARE(read.failure, QStringLiteral("Не совпала запись шага истории"));
    // Nothing of the first page may leak out: a failed read gives no partial record.
    QVERIFY(read.record.is_null());
    // Whether the third page is still taken depends on when its answer arrives, so only the first
    // two counts are compared.
    QVERIFY(read.askedWhenTaken.size() >= 2);
    QCOMPARE(std::vector<int>(read.askedWhenTaken.begin(), read.askedWhenTaken.begin() + 2), (std::vector<int>{2, 3}));
}

ZELVORA_TEST(PagedHistoryLinesTest)
#include "paged_history_lines_test.moc"
