/*
 * Runs a real EncryptedHistoryPage over readers made by the rig, from the catalog of conversations
 * down to the text of one message. HistoryScreen hands the page a catalog reader and a function
 * that makes a reader for a conversation id, while the scenario supplies saved conversations,
 * scripted replies or both. Tests wait for busy() to be false together with the result they
 * expect, because the page reads through the event loop. Two of them end the page's work while a
 * reply is still on its way, then use drain() to let it arrive.
 */
#include "pages_rig.h"

#include "encrypted_conversation.h"

using namespace zelvora::test;
using quillon::EncryptedHistoryPage;
using quillon::Json;

namespace {

// Twelve repeats of 20 characters make 240, and trimming drops the final space, leaving 239.
const QString kLongQuestion = QStringLiteral("Куда поехать летом? ").repeated(12).trimmed();

Json savedMessage(const char *id, const char *role, const std::string &text)
{
    Json entry = Json::object();
    entry["id"] = id;
    entry["role"] = role;
    entry["task_id"] = "task-1";
    entry["text"] = text;
    entry["parts"] = 2;
    return entry;
}

Json savedConversation(const char *id, const char *preview, const Json &messages)
{
    Json conversation = Json::object();
    conversation["id"] = id;
    conversation["preview"] = preview;
    conversation["messages"] = messages;
    return conversation;
}

// The fixed members are written over those passed in, so a caller cannot change network, for
// example, through the argument. Taking the object by value leaves the caller's copy as it was.
Json contextReply(Json members)
{
    members["allowed"] = true;
    members["network"] = "net-1";
    members["context_only"] = true;
    members["execution_authorized"] = false;
    return members;
}

Json delayed(Json reply, int ms)
{
    reply["delay_ms"] = ms;
    return reply;
}

// The history page over the rig's readers, pushed on the stack; the opener
// counts the readers it makes.
struct HistoryScreen {
    NotesRig rig;
    PageStack stack;
    QPointer<EncryptedHistoryPage> page;
    int opened = 0;

    explicit HistoryScreen(const Json &scenario) : rig(scenario)
    {
        // The catalog reader is made here and not by the opener, so opened stays at 0 until a
        // conversation is opened.
        auto catalog = rig.reader(QStringLiteral("catalog"));
        // The opener captures this, so a HistoryScreen must stay where it was built while its page
        // lives. The rig is declared before the stack and is therefore destroyed after it.
        page = new EncryptedHistoryPage(
            catalog,
            [this](const QString &id) {
                ++opened;
                return rig.reader(id);
            },
            nullptr);
        stack.push(page);
    }
    QWidget *tile(const QString &name) const { return child<QWidget>(page, name); }
    // A call behind every earlier one: their replies have arrived when it returns.
    void drain() { rig.call(Json{{"op", "status"}}); }
};

} // namespace

class EncryptedHistoryPageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Walks the whole path in one go: catalog, conversation, message text, reload and back to the
    // catalog. Later steps use the state left by earlier ones, so their order matters.
    void catalogThenAConversation()
    {
        Json scenario = scenarioWith(
            "conversations",
            Json::array({savedConversation("conv-1", "Планы на отпуск",
                                           Json::array({savedMessage("m-1", "user", kLongQuestion.toStdString()),
                                                        savedMessage("m-2", "assistant", "На Байкал: там красиво.")})),
                         savedConversation("conv-2", "", Json::array({savedMessage("m-3", "user", "Тест")}))}));
        // One conversation per catalog page, so the two saved ones take two memory.conversations
        // requests, as checked below.
        scenario["catalog_page"] = 1;
        HistoryScreen screen(scenario);
        QTRY_VERIFY(!screen.page->busy() && screen.page->catalogEntries().size() == 2);
        QCOMPARE(screen.rig.count(QStringLiteral("memory.conversations")), 2);
        QWidget *first = screen.tile(QStringLiteral("history-conversation-conv-1"));
        QCOMPARE(child<quillon::ElidedLabel>(first, QStringLiteral("historyConversationTitle"))->fullText(),
                 QStringLiteral("Планы на отпуск"));
        QCOMPARE(labelText(first, QStringLiteral("historyConversationEvents")), QStringLiteral("2 записей"));
        QWidget *second = screen.tile(QStringLiteral("history-conversation-conv-2"));
        // conv-2 was saved with an empty preview, so its tile falls back to a general title.
        QCOMPARE(child<quillon::ElidedLabel>(second, QStringLiteral("historyConversationTitle"))->fullText(),
                 QStringLiteral("Сохранённая переписка"));
        QCOMPARE(labelText(second, QStringLiteral("historyConversationEvents")), QStringLiteral("1 записей"));
        QVERIFY(!visibleIn(screen.page, QStringLiteral("historyEmpty")));
        QVERIFY(!visibleIn(screen.page, QStringLiteral("historyCatalog")));
        shot(screen.page, QStringLiteral("history-catalog"));

        QTest::mouseClick(first, Qt::LeftButton);
        QTRY_VERIFY(!screen.page->busy() && screen.page->open());
        QCOMPARE(screen.opened, 1);
        QVERIFY(visibleIn(screen.page, QStringLiteral("historyCatalog")));
        QVERIFY(!visibleIn(screen.page, QStringLiteral("historyPartial")));
        QWidget *question = screen.tile(QStringLiteral("history-message-m-1"));
        QCOMPARE(labelText(question, QStringLiteral("historyMessageRole")), QStringLiteral("Вы"));
        QCOMPARE(labelText(question, QStringLiteral("historyMessageText")), QStringLiteral("Открыть сообщение"));
        QCOMPARE(labelText(screen.tile(QStringLiteral("history-message-m-2")), QStringLiteral("historyMessageRole")),
                 QStringLiteral("Помощник"));
        QTest::mouseClick(question, Qt::LeftButton);
        QTRY_VERIFY(!screen.page->busy() && !screen.page->texts().empty());
        QCOMPARE(labelText(screen.tile(QStringLiteral("history-message-m-1")), QStringLiteral("historyMessageText")),
                 kLongQuestion);
        shot(screen.page, QStringLiteral("history-conversation"));

        // Read again through a new reader; the texts read so far are gone.
        QTest::mouseClick(child<QToolButton>(screen.page, QStringLiteral("historyReload")), Qt::LeftButton);
        // busy() alone could be false before the reload has begun; waiting for opened to reach 2
        // rules that out.
        QTRY_VERIFY(!screen.page->busy() && screen.opened == 2);
        QVERIFY(screen.page->open() && screen.page->texts().empty());
        QCOMPARE(screen.page->open()->conversation(), QStringLiteral("conv-1"));

        QTest::mouseClick(child<QToolButton>(screen.page, QStringLiteral("historyCatalog")), Qt::LeftButton);
        QTRY_VERIFY(!screen.page->busy() && !screen.page->open());
        QVERIFY(screen.tile(QStringLiteral("history-conversation-conv-2")));
    }

    // The reply is held back for 300 ms, which leaves time to see the page busy and without the
    // empty message. Only an empty page marked done lets it say that there are no conversations,
    // and that is not reported as a notice.
    void noConversationsIsSaidOnlyAfterTheFirstPage()
    {
        Json empty = contextReply(Json{{"items", Json::array()}, {"done", true}});
        Json scenario = Json::object();
        scenario["replies"] = Json::array({delayed(scriptedReply("memory.conversations", empty), 300)});
        HistoryScreen screen(scenario);
        QVERIFY(screen.page->busy());
        QVERIFY(!visibleIn(screen.page, QStringLiteral("historyEmpty")));
        QTRY_VERIFY(!screen.page->busy());
        QCOMPARE(labelText(screen.page, QStringLiteral("historyEmpty")), QStringLiteral("Сохранённых переписок пока нет"));
        QVERIFY(!screen.page->notice());
    }

    // Offsets that cannot continue a catalog read from its start: 0 would ask for the same page
    // again, and 10'001 lies beyond the limit the row name speaks of. Both must end in a notice
    // instead of further reading.
    void unknownContinuationKeepsTheCatalog_data()
    {
        QTest::addColumn<int>("next");
        QTest::newRow("the same offset") << 0;
        QTest::newRow("past the limit") << 10'001;
    }
    void unknownContinuationKeepsTheCatalog()
    {
        QFETCH(int, next);
        Json good = contextReply(Json{{"items", Json::array({Json{{"id", "conv-1"}, {"preview", "Переписка"}, {"events", 3}}})},
                                      {"done", true}});
        Json bad = contextReply(Json{{"items", Json::array()}, {"done", false}, {"next_offset", next}});
        Json scenario = Json::object();
        // The first reply answers the opening read and the second the reload. The order matters:
        // the page must have an entry to keep before the bad reply comes.
        scenario["replies"] = Json::array({scriptedReply("memory.conversations", good),
                                           scriptedReply("memory.conversations", bad)});
        HistoryScreen screen(scenario);
        QTRY_VERIFY(!screen.page->busy() && screen.page->catalogEntries().size() == 1);
        QTest::mouseClick(child<QToolButton>(screen.page, QStringLiteral("historyReload")), Qt::LeftButton);
        QTRY_VERIFY(!screen.page->busy() && screen.page->notice());
        QCOMPARE(*screen.page->notice(), QStringLiteral("Защищённая копия пока недоступна. Записи сохранены."));
        QCOMPARE(labelText(screen.page, QStringLiteral("historyNotice")), *screen.page->notice());
        // A failed reload keeps the entry from the earlier read and leaves the reload button
        // enabled, so the user can try again.
        QCOMPARE(screen.page->catalogEntries().size(), std::size_t(1));
        QVERIFY(screen.tile(QStringLiteral("history-conversation-conv-1")));
        QVERIFY(child<QToolButton>(screen.page, QStringLiteral("historyReload"))->isEnabled());
    }

    void incompleteConversationOpensNoMessage()
    {
        Json scenario = scenarioWith("conversations", Json::array({savedConversation(
                                                          "conv-1", "Частично", Json::array({savedMessage("m-1", "user", "Текст")}))}));
        // The message itself is marked complete while the conversation is not, so the disabled
        // tile below reflects the state of the conversation.
        Json entry = Json{{"id", "m-1"}, {"role", "user"}, {"complete", true}, {"parts", 2}, {"task_id", "task-1"},
                          {"text_hash", std::string(64, 'a')}};
        Json partial = contextReply(Json{{"conversation", "conv-1"}, {"complete", false},
                                         {"messages", Json::array({entry})}, {"done", true}});
        scenario["replies"] = Json::array({scriptedReply("memory.conversation", partial)});
        HistoryScreen screen(scenario);
        QTRY_VERIFY(!screen.page->busy() && screen.page->catalogEntries().size() == 1);
        QTest::mouseClick(screen.tile(QStringLiteral("history-conversation-conv-1")), Qt::LeftButton);
        QTRY_VERIFY(!screen.page->busy() && screen.page->open());
        QVERIFY(!screen.page->complete());
        QCOMPARE(labelText(screen.page, QStringLiteral("historyPartial")), QStringLiteral("Часть истории ещё не восстановлена."));
        QVERIFY(visibleIn(screen.page, QStringLiteral("historyPartial")));
        QVERIFY(!screen.tile(QStringLiteral("history-message-m-1"))->isEnabled());
        shot(screen.page, QStringLiteral("history-partial"));
    }

    void accountChangeWhileReadingClosesThePage()
    {
        Json scenario = scenarioWith("conversations", Json::array({savedConversation(
                                                          "conv-1", "Переписка", Json::array({savedMessage("m-1", "user", "Секрет")}))}));
        HistoryScreen screen(scenario);
        QTRY_VERIFY(!screen.page->busy() && screen.page->catalogEntries().size() == 1);
        QTest::mouseClick(screen.tile(QStringLiteral("history-conversation-conv-1")), Qt::LeftButton);
        QTRY_VERIFY(!screen.page->busy() && screen.page->open());
        QTest::mouseClick(screen.tile(QStringLiteral("history-message-m-1")), Qt::LeftButton);
        // The first part is asked for and not answered yet.
        QVERIFY(screen.page->busy());
        // The rig's scope is still the same, so this call must not close the page. The checks here
        // avoid QTRY because running the event loop could deliver the part that must still be
        // outstanding.
        screen.page->scopeChanged();
        QVERIFY(!screen.page->closed());
        // The new scope has to be in place before the call, because scopeChanged() takes no
        // argument and the page has to look the scope up.
        screen.rig.currentScope = QStringLiteral("base|net-1|dev-2");
        screen.page->scopeChanged();
        QVERIFY(screen.page->closed());
        QVERIFY(!screen.page->busy());
        // drain() brings in the reply to the part asked for before the change, and processEvents()
        // lets queued handlers run. Only then do empty texts show that a late reply was dropped.
        screen.drain();
        QCoreApplication::processEvents();
        QVERIFY(screen.page->texts().empty());
        QVERIFY(screen.page->catalogEntries().empty() && screen.page->messages().empty());
        QCOMPARE(*screen.page->notice(), QStringLiteral("Аккаунт изменился. Откройте историю заново."));
        QCOMPARE(labelText(screen.page, QStringLiteral("historyNotice")), *screen.page->notice());
        // Unlike after a failed read, reload is disabled, since the page is closed. The empty list
        // is not announced as having no conversations either, because it was cleared and not read
        // as empty.
        QVERIFY(!child<QToolButton>(screen.page, QStringLiteral("historyReload"))->isEnabled());
        QVERIFY(!visibleIn(screen.page, QStringLiteral("historyEmpty")));
        shot(screen.page, QStringLiteral("history-closed"));
    }

    // The page is destroyed while its first reply is still held back for 200 ms. Nothing is
    // compared after drain(): the test passes if the late reply arrives without a crash.
    void closingWhileLoadingLeavesNothing()
    {
        Json empty = contextReply(Json{{"items", Json::array()}, {"done", true}});
        Json scenario = Json::object();
        scenario["replies"] = Json::array({delayed(scriptedReply("memory.conversations", empty), 200)});
        HistoryScreen screen(scenario);
        QVERIFY(screen.page->busy());
        screen.stack.back();
        QTRY_VERIFY(!screen.page);
        screen.drain();
        QCoreApplication::processEvents();
    }
};

ZELVORA_TEST(EncryptedHistoryPageTest)
#include "history_page_test.moc"
