/*
 * Tests both ends of paged chat history: localHistoryPage() and VscodeHistorySource, which cut
 * pages out of messages held in memory, and ConversationScrollback, which joins pages and live
 * messages into one list. Tests of archive paging queue a reply in Scripted, pass a state to
 * observe() and call settle() before they look at the model. The reply has to be queued before the
 * event loop runs, because observe() itself starts the first page request. An EarlierHistoryButton
 * is attached where the visible buttons and labels matter too.
 */
#include "await_task.h"
#include "test_support.h"

#include "conversation_scrollback.h"
#include "earlier_history_button.h"
#include "vscode_history_source.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <qcoro/qcorosignal.h>

#include <deque>

using namespace quillon;
using zelvora::test::awaitTask;

#include "json_metatype.h"

// Compares the dumped text of both values, so a failing check prints the two JSON texts.
#define JSON_COMPARE(actual, expected) \
    QCOMPARE(QString::fromStdString(Json(actual).dump()), QString::fromStdString(Json(expected).dump()))

namespace {

// Holds a page request until the test opens it.
class Gate : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void opened();
};

// These messages carry no sequence number yet; sequencedHistory() or the local source supplies it.
// A filler replaces the numbered text where a test needs messages of a given size.
Json visibleMessages(int count, const std::string &filler = {})
{
    Json list = Json::array();
    for (int i = 1; i <= count; ++i)
        list.push_back(Json{{"item_id", "m" + std::to_string(i)}, {"role", i % 2 ? "user" : "assistant"},
                            {"text", filler.empty() ? "Сообщение " + std::to_string(i) : filler}});
    return list;
}

std::vector<qint64> sequences(const Json &items)
{
    std::vector<qint64> out;
    for (const Json &item : items)
        out.push_back(item["sequence"].get<qint64>());
    return out;
}

// Both ends are included, and a start above the end gives an empty list: range(1, 0) is how the
// tables write "no items".
std::vector<qint64> range(qint64 from, qint64 to)
{
    std::vector<qint64> out;
    for (qint64 i = from; i <= to; ++i)
        out.push_back(i);
    return out;
}

std::vector<std::string> texts(const std::vector<Json> &records)
{
    std::vector<std::string> out;
    for (const Json &record : records)
        out.push_back(record["text"].get<std::string>());
    return out;
}

// A model over scripted replies; every request path is kept.
struct Scripted {
    // Each request takes the front reply. Tests assign the whole queue anew before a step, which
    // also drops a reply left over from the step before.
    std::deque<Json> replies;
    std::vector<QString> paths;
    QString scope = QStringLiteral("s1");
    Gate gate;
    // While true, a request stops at the gate after its path has been recorded, which keeps the
    // model in its loading state.
    bool held = false;
    // Declared last because its callbacks use the members above: it is built after them and
    // destroyed before them. The callbacks hold this, so a Scripted must stay where it was
    // created.
    ConversationScrollback model{[this] { return std::optional<QString>(scope); },
                                 [this](QString path) { return answer(std::move(path)); }};

    // The path is taken by value, since the coroutine can be suspended at the gate after the
    // caller's string is gone. The reply is picked only after the wait. An empty queue throws,
    // which reaches the model as a failed request.
    QCoro::Task<Json> answer(QString path)
    {
        paths.push_back(path);
        if (held)
            co_await qCoro(&gate, &Gate::opened);
        if (replies.empty())
            throw std::runtime_error("no reply");
        Json reply = replies.front();
        replies.pop_front();
        co_return reply;
    }
};

// The cursor defaults to the sequence of the first item, or 1 for an empty page, which is what the
// model expects of a backward page. Passing next overrides it, so that a test can send a cursor
// that does not fit.
Json page(const Json &items, qint64 total, bool hasMore, std::optional<qint64> next = std::nullopt)
{
    const qint64 edge = items.empty() ? 1 : items[0]["sequence"].get<qint64>();
    return Json{{"conversation_id", "c/1"}, {"items", items}, {"total", total}, {"has_more", hasMore},
                {"direction", "backward"}, {"next_before", next.value_or(edge)}};
}

Json item(qint64 sequence, const std::string &text, bool pending = false)
{
    Json entry = {{"sequence", sequence}, {"item_id", "i" + std::to_string(sequence)}, {"role", "assistant"}, {"text", text}};
    if (pending)
        entry["pending"] = true;
    return entry;
}

// A state that announces paging and a total but holds no messages, so what the model shows must
// come from the page it requests.
Json pagedState(qint64 total, bool mutableTotal = false)
{
    return Json{{"conversation_id", "c/1"}, {"history_paging", "before-v1"}, {"archive_total", total},
                {"history_mutable", mutableTotal}, {"cached_history", true}};
}

// Runs a fixed number of rounds instead of waiting for a condition, so it also serves where
// nothing more is supposed to happen.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class ScrollbackTest : public QObject {
    Q_OBJECT
private slots:
    void localPages_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("query");
        QTest::addColumn<std::vector<qint64>>("expected");
        QTest::addColumn<qint64>("next");
        QTest::addColumn<bool>("hasMore");
        // A cursor of 0 asks for the newest page: 40 messages ending at 100 start at 61, and 61
        // becomes the cursor for the page before.
        QTest::newRow("newest of 100") << 100 << "before=0&limit=40" << range(61, 100) << qint64(61) << true;
        QTest::newRow("before 61") << 100 << "before=61&limit=40" << range(21, 60) << qint64(21) << true;
        // The cursor itself is excluded, so 20 messages are left. They reach sequence 1, and
        // has_more turns false.
        QTest::newRow("before 21") << 100 << "before=21&limit=40" << range(1, 20) << qint64(1) << false;
        // Nothing follows message 100, and the cursor comes back unchanged, so the same request
        // can be repeated later to look for new messages.
        QTest::newRow("after the end") << 100 << "after=100&limit=40" << range(1, 0) << qint64(100) << false;
        QTest::newRow("after 90") << 100 << "after=90&limit=40" << range(91, 100) << qint64(100) << false;
        QTest::newRow("empty") << 0 << "before=0&limit=40&include_pending=1" << range(1, 0) << qint64(1) << false;
    }
    void localPages()
    {
        QFETCH(int, count);
        QFETCH(QString, query);
        QFETCH(std::vector<qint64>, expected);
        QFETCH(qint64, next);
        QFETCH(bool, hasMore);
        const Json history = sequencedHistory(visibleMessages(count));
        const Json reply = localHistoryPage(QStringLiteral("t1"), history, QStringLiteral("/api/conversations/t1/messages?") + query);
        QCOMPARE(sequences(reply["items"]), expected);
        // The direction decides which cursor the reply carries, and a direction field is present
        // in backward pages alone.
        const bool backward = query.startsWith(QLatin1String("before"));
        QCOMPARE(reply[backward ? "next_before" : "next_after"].get<qint64>(), next);
        QCOMPARE(reply["has_more"].get<bool>(), hasMore);
        QCOMPARE(reply["total"].get<qint64>(), qint64(count));
        QCOMPARE(reply.contains("direction"), backward);
    }

    void localPageStopsAtItsByteBudget()
    {
        // Three messages of 4 MiB each: the page stops after the newest although the limit of 40
        // would admit them all. The cursor is 3, so the next backward request goes on with message
        // 2.
        const Json history = sequencedHistory(visibleMessages(3, std::string(4 * 1024 * 1024, 'x')));
        const Json reply = localHistoryPage(QStringLiteral("t1"), history, QStringLiteral("/p?before=0&limit=40"));
        QCOMPARE(sequences(reply["items"]), (std::vector<qint64>{3}));
        QCOMPARE(reply["next_before"].get<qint64>(), qint64(3));
    }

    // The model over a local source reads a long chat back page by page.
    void scrollsBackOverALocalSource()
    {
        VscodeHistorySource source =
            VscodeHistorySource::local(QStringLiteral("t 1/ä"), visibleMessages(100), [] { return true; }, nullptr);
        std::vector<QString> paths;
        // The callbacks refer to source and paths by reference, so both have to be declared before
        // the model and outlive it.
        ConversationScrollback model([&] { return std::optional<QString>(source.id); }, [&](QString path) {
            paths.push_back(path);
            return source.fetch(path);
        });
        QWidget frame;
        // The frame owns the button. It is declared after the model and so destroyed before it,
        // which means the button never outlives the model it points to.
        auto *button = new EarlierHistoryButton(&model, &frame);
        const Json summary = awaitTask(source.summary());
        JSON_COMPARE(summary["archive_total"], Json(100));
        model.observe(source.id, summary);
        settle();
        QVERIFY(model.anchored());
        // The id is one path component however it is spelt.
        QCOMPARE(paths.at(0), QStringLiteral("/api/conversations/t%201%2F%C3%A4/messages?before=0&limit=40"));
        QCOMPARE(model.messages().size(), std::size_t(40));
        QCOMPARE(model.messages().front()["text"].get<std::string>(), std::string("Сообщение 61"));
        QVERIFY(!button->findChild<QPushButton *>(QStringLiteral("history-earlier"))->isHidden());

        // The cursors run 0, 61, 21: the two calls add 40 and then 20 messages to the first 40,
        // and sequence 1 ends the way back.
        awaitTask(model.older());
        awaitTask(model.older());
        QCOMPARE(paths.back(), QStringLiteral("/api/conversations/t%201%2F%C3%A4/messages?before=21&limit=40"));
        QCOMPARE(model.messages().size(), std::size_t(100));
        QVERIFY(!model.hasOlder());
        QVERIFY(button->findChild<QPushButton *>(QStringLiteral("history-earlier"))->isHidden());
        QVERIFY(!button->findChild<QLabel *>(QStringLiteral("history-start"))->isHidden());
    }

    void refusedPages_data()
    {
        QTest::addColumn<Json>("reply");
        Json tooMany = Json::array();
        // Sequences and total agree with each other here, so the number of items is the one thing
        // wrong with the page.
        for (int i = 1; i <= 101; ++i)
            tooMany.push_back(item(i, "t"));
        QTest::newRow("101 items") << page(tooMany, 101, false);
        // More is promised, yet no item moves the cursor on, so following such a page would lead
        // nowhere.
        QTest::newRow("empty page with more") << page(Json::array(), 0, true);
        Json noDirection = page(Json::array({item(1, "a")}), 1, false);
        noDirection.erase("direction");
        QTest::newRow("no direction") << noDirection;
        // The first item has sequence 2 while the cursor says 1, so going on from the cursor would
        // skip nothing visibly but would not match the page.
        QTest::newRow("cursor not the first item") << page(Json::array({item(2, "a")}), 2, true, 1);
        QTest::newRow("item above total") << page(Json::array({item(3, "a")}), 2, true);
        QTest::newRow("out of order") << page(Json::array({item(2, "a"), item(1, "b")}), 2, false);
        Json another = page(Json::array(), 0, false);
        another["conversation_id"] = "c/2";
        QTest::newRow("another conversation") << another;
    }
    void refusedPages()
    {
        QFETCH(Json, reply);
        Scripted s;
        QWidget frame;
        auto *button = new EarlierHistoryButton(&s.model, &frame);
        // A good page comes first, so that there is a message which the refused reply must leave
        // in place.
        s.replies = {page(Json::array({item(1, "первое")}), 1, false)};
        s.model.observe(s.scope, pagedState(1));
        settle();
        QCOMPARE(s.model.messages().size(), std::size_t(1));
        s.replies = {reply};
        // The refusal does not come out of the awaited task as an exception; the model keeps it as
        // errorText().
        awaitTask(s.model.latest());
        QCOMPARE(s.model.errorText().value_or(QString()),
                 QStringLiteral("Не удалось загрузить историю. Уже полученные сообщения сохранены на экране."));
        QCOMPARE(texts(s.model.messages()), (std::vector<std::string>{"первое"}));
        QVERIFY(!button->findChild<QPushButton *>(QStringLiteral("history-retry"))->isHidden());
        QCOMPARE(button->findChild<QPushButton *>(QStringLiteral("history-retry"))->text(),
                 QStringLiteral("Повторить загрузку истории"));
        QCOMPARE(button->findChild<QLabel *>(QStringLiteral("history-error"))->text(), ConversationScrollback::kLoadFailed);
        // The retry repeats the last kind and clears the text when it works.
        s.replies = {page(Json::array({item(1, "первое"), item(2, "второе")}), 2, false)};
        button->findChild<QPushButton *>(QStringLiteral("history-retry"))->click();
        settle();
        QVERIFY(!s.model.errorText());
        QCOMPARE(texts(s.model.messages()), (std::vector<std::string>{"первое", "второе"}));
        // The retry asks for the newest page again, as latest() did. The path is built from the
        // conversation_id of the state, c/1, with its slash encoded, and not from the scope s1.
        QCOMPARE(s.paths.back(), QStringLiteral("/api/conversations/c%2F1/messages?before=0&limit=40"));
    }

    void finishedMessagesDoNotChangeButPendingOnesMay()
    {
        Scripted s;
        s.replies = {page(Json::array({item(1, "готово"), item(2, "пишу", true)}), 2, false)};
        s.model.observe(s.scope, pagedState(2));
        settle();
        // Item 2 was pending, so its text may change and its pending mark may go. Item 1 has to
        // arrive exactly as before.
        s.replies = {page(Json::array({item(1, "готово"), item(2, "написал")}), 2, false)};
        awaitTask(s.model.latest());
        QVERIFY(!s.model.errorText());
        QCOMPARE(texts(s.model.messages()), (std::vector<std::string>{"готово", "написал"}));
        // Item 1 was already finished, so a new text for it makes the model refuse the page and
        // keep what it has.
        s.replies = {page(Json::array({item(1, "другое"), item(2, "написал")}), 2, false)};
        awaitTask(s.model.latest());
        QVERIFY(s.model.errorText());
        QCOMPARE(texts(s.model.messages()), (std::vector<std::string>{"готово", "написал"}));
    }

    void mutableTotalDropsOnlyPendingMessages()
    {
        Scripted s;
        Json items = Json::array();
        // Forty items, sequences 11 to 50, of which 49 and 50 are pending.
        for (int i = 11; i <= 50; ++i)
            items.push_back(item(i, "m", i >= 49));
        s.replies = {page(items, 50, true)};
        s.model.observe(s.scope, pagedState(50, true));
        settle();
        // The total falls from 50 to 48. The two messages above 48 are both pending, so they can
        // be dropped and the smaller total is taken.
        s.model.observe(s.scope, pagedState(48, true));
        QCOMPARE(s.model.archiveTotal(), qint64(48));
        QCOMPARE(s.model.lastSequence().value_or(0), qint64(48));

        Scripted f;
        items[38].erase("pending"); // sequence 49 finished
        f.replies = {page(items, 50, true)};
        f.model.observe(f.scope, pagedState(50, true));
        settle();
        // Now a total of 48 would remove message 49, which is finished. The model therefore keeps
        // its total of 50 and its messages, including the pending number 50.
        f.model.observe(f.scope, pagedState(48, true));
        QCOMPARE(f.model.archiveTotal(), qint64(50));
        QCOMPARE(f.model.lastSequence().value_or(0), qint64(50));
    }

    void liveMessagesKeepTheirKeys()
    {
        Scripted s;
        auto state = [](const Json &messages) { return Json{{"conversation_id", "c/1"}, {"messages", messages}}; };
        const Json a = {{"role", "user"}, {"text", "a"}};
        const Json b = {{"role", "assistant"}, {"text", "b"}, {"itemId", "x"}};
        const Json c = {{"role", "user"}, {"text", "c"}};
        // The state has no paging fields, so the messages are live ones. Without an itemId a
        // message gets a key from a running counter, which keeps the two equal messages apart;
        // with one, the key is made of role and itemId.
        s.model.observe(s.scope, state(Json::array({a, a, b})));
        std::vector<std::string> keys;
        for (const Json &record : s.model.messages())
            keys.push_back(record["history_key"].get<std::string>());
        QCOMPARE(keys, (std::vector<std::string>{"temporary:0", "temporary:1", "native:assistant:x"}));
        // A state beginning with the last two messages replaces them in place.
        s.model.observe(s.scope, state(Json::array({a, b, c})));
        keys.clear();
        for (const Json &record : s.model.messages())
            keys.push_back(record["history_key"].get<std::string>());
        // The shown list a, a, b ends with a, b, and the new state begins with the same two. They
        // keep temporary:1 and native:assistant:x, the first a stays, and c alone takes a new
        // number, 2.
        QCOMPARE(keys, (std::vector<std::string>{"temporary:0", "temporary:1", "native:assistant:x", "temporary:2"}));
        // The counter goes on after a reset.
        s.model.reset();
        s.model.observe(s.scope, state(Json::array({c})));
        QCOMPARE(s.model.messages().at(0)["history_key"].get<std::string>(), std::string("temporary:3"));
        QVERIFY(!s.model.paging());
    }

    void liveBudgetKeepsTheNewest()
    {
        Scripted s;
        const std::string big(2'500'000, 'x');
        const Json state = {{"conversation_id", "c/1"},
                            {"messages", Json::array({{{"role", "user"}, {"text", big + "1"}}, {{"role", "user"}, {"text", big + "2"}}})}};
        // Two messages of 2.5 million characters do not fit the live budget together. The older
        // one is dropped, and the last character tells which one stayed.
        s.model.observe(s.scope, state);
        QCOMPARE(s.model.messages().size(), std::size_t(1));
        QCOMPARE(s.model.messages().at(0)["text"].get<std::string>().back(), '2');
    }

    void readingBackTrimsTheNewestEnd()
    {
        // 5 pages of 40 messages of 1.5 MiB cost each exceed the archive budget.
        Scripted s;
        // 393,216 characters at 4 bytes each are 1,572,864 bytes, the 1.5 MiB named above; a page
        // of 40 therefore costs 60 MiB.
        const std::string text(393'216, 'x');
        auto pageEnding = [&](qint64 last) {
            Json items = Json::array();
            for (qint64 i = last - 39; i <= last; ++i)
                items.push_back(item(i, text));
            return page(items, 400, true);
        };
        s.replies = {pageEnding(400)};
        s.model.observe(s.scope, pagedState(400));
        settle();
        // The first page covers 361 to 400. Five more follow, ending at 360, 320, 280, 240 and
        // 200, so the oldest message loaded is 161.
        for (qint64 last = 360; last >= 200; last -= 40) {
            s.replies = {pageEnding(last)};
            awaitTask(s.model.older());
        }
        // Message 161 is still there while the newest ones are gone, so the model no longer
        // follows the end of the chat and has to offer newer pages again.
        QVERIFY(!s.model.followingNewest());
        QVERIFY(s.model.hasNewer());
        QVERIFY(s.model.lastSequence().value_or(0) < 400);
        QCOMPARE(s.model.firstSequence().value_or(0), qint64(161));
    }

    void liveMessagesMergeIntoTheArchive()
    {
        Scripted s;
        s.replies = {page(Json::array({item(1, "один"), item(2, "два", true)}), 2, false)};
        Json state = pagedState(2);
        state.erase("cached_history");
        // The id i2 is the item_id that item() gives sequence 2, so this live message belongs to
        // the pending archive item. The id elsewhere matches no item.
        state["messages"] = Json::array({{{"role", "assistant"}, {"text", "два и три"}, {"streaming", true}, {"archive_item_id", "i2"}},
                                         {{"role", "user"}, {"text", "новое"}, {"archive_item_id", "elsewhere"}}});
        s.model.observe(s.scope, state);
        settle();
        // The pending archive message shows the longer live text; the
        // unknown archive identity stays after the archive.
        const std::vector<Json> &view = s.model.messages();
        QCOMPARE(texts(view), (std::vector<std::string>{"один", "два и три", "новое"}));
        JSON_COMPARE(view[1]["streaming"], Json(true));
    }

    void replyAfterResetIsIgnored()
    {
        Scripted s;
        s.held = true;
        s.replies = {page(Json::array({item(1, "a")}), 1, false)};
        s.model.observe(s.scope, pagedState(1));
        QVERIFY(s.model.loading());
        // Losing the scope resets the model while its request still waits at the gate, so loading
        // ends before the reply exists.
        s.model.observe(std::nullopt, pagedState(1));
        QVERIFY(!s.model.loading());
        // The request now completes with a well-formed page. It belongs to the state before the
        // reset, so it must not anchor the model or add messages.
        Q_EMIT s.gate.opened();
        settle();
        QVERIFY(!s.model.anchored());
        QVERIFY(s.model.messages().empty());
    }

    void emptyConversationStartsAtTheBeginning()
    {
        Scripted s;
        QWidget frame;
        auto *button = new EarlierHistoryButton(&s.model, &frame);
        QVERIFY(button->findChild<QPushButton *>(QStringLiteral("history-earlier"))->isHidden());
        s.replies = {page(Json::array(), 0, false)};
        s.model.observe(s.scope, pagedState(0));
        settle();
        // An empty page anchors the model as well; being anchored does not depend on having
        // messages.
        QVERIFY(s.model.anchored());
        QVERIFY(!s.model.errorText());
        QVERIFY(!button->findChild<QLabel *>(QStringLiteral("history-start"))->isHidden());
    }
};

ZELVORA_TEST(ScrollbackTest)
#include "scrollback_test.moc"
