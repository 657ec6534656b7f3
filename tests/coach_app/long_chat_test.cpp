#include "coach_helpers.h"

#include "appearance_theme.h"
#include "clock.h"
#include "coach_app.h"
#include "conversation_list.h"
#include "course.h"
#include "progress.h"
#include "visible_messages.h"
#include "workspace.h"
#include "workspace_panels.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#if defined(__SANITIZE_ADDRESS__)
#include <cstddef>
// The address sanitizer's count; gcc ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace quillon;

namespace {

Json chatOf(Json messages)
{
    Json project{{"id", "p-1"}, {"name", "Длинный чат"}, {"threadId", "thr-1"}, {"title", "Длинный чат"},
                 {"messages", std::move(messages)}};
    return Json{{"schema", 2}, {"selectedId", "p-1"}, {"projects", Json::array({project})}};
}

Json longChat(int count)
{
    Json messages = Json::array();
    for (int i = 0; i < count; ++i) {
        const bool user = i % 2 == 0;
        Json message{{"role", user ? "user" : "assistant"},
                     {"text", "Сообщение " + std::to_string(i) + (user ? "" : "\nвторая строка ответа")},
                     {"itemId", "item-" + std::to_string(i)}};
        if (!user)
            message["phase"] = "final_answer";
        messages.push_back(std::move(message));
    }
    return messages;
}

// A message as the engine's items leave it: the visible identity of its turn.
Json liveMessage(const char *role, const char *text, const char *turn, const char *item)
{
    Json message{{"role", role}, {"text", text}, {"itemId", item}};
    const char *type = std::string(role) == "user" ? "userMessage" : "agentMessage";
    const Json identity = nativeMessageIdentity(Json(turn), Json(type), Json(item));
    message.update(identity);
    return message;
}

struct Rig {
    zelvora::test::TempHome temp;
    TestClock clock;
    QString profile = temp.dataDir() + QStringLiteral("/studio");
    std::unique_ptr<AppearanceController> appearance = AppearanceController::memory();
    std::unique_ptr<BrennikController> controller;
    std::unique_ptr<ProgressController> progress;
    std::unique_ptr<CoachApp> app;

    explicit Rig(const Json &environment)
    {
        qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
        QDir().mkpath(profile);
        zelvora::test::writeFile(profile + QStringLiteral("/environment.json"),
                                 QByteArray::fromStdString(environment.dump()));
        controller = std::make_unique<BrennikController>(profile, clock);
        QCoro::waitFor(controller->load(false));
        progress = std::make_unique<ProgressController>(Progress{}, ProgressStore(temp.dataDir() + "/brennik"));
        app = std::make_unique<CoachApp>(std::nullopt, appearance.get(), *controller, Course{}, *progress);
        app->resize(1100, 760);
        app->show();
        QCoreApplication::processEvents();
    }
    ~Rig()
    {
        app.reset();
        controller->dispose();
        qunsetenv("BRENNIK_RELAY_URL");
    }
    CoachHome *home() const { return app->home(); }
    ConversationList *list() const { return home()->messageList(); }

    // The program closed and opened again on the same profile.
    void restart()
    {
        QCoro::waitFor(controller->save());
        app.reset();
        controller->dispose();
        controller = std::make_unique<BrennikController>(profile, clock);
        QCoro::waitFor(controller->load(false));
        app = std::make_unique<CoachApp>(std::nullopt, appearance.get(), *controller, Course{}, *progress);
        app->resize(1100, 760);
        app->show();
        QCoreApplication::processEvents();
    }

    void turnStarted(const char *turn)
    {
        controller->_event(Json{{"method", "turn/started"}, {"params", {{"threadId", "thr-1"}, {"turn", {{"id", turn}}}}}});
    }

    // The engine's answer delta for the selected chat's thread.
    void delta(const char *turn, const char *item, const std::string &text)
    {
        controller->_event(Json{{"method", "item/agentMessage/delta"},
                                {"params", {{"threadId", "thr-1"}, {"turnId", turn}, {"itemId", item}, {"delta", text}}}});
    }
};

QString cardText(ConversationMessageCard *card) { return card->message().text; }

QStringList shownTexts(CoachHome *home)
{
    QStringList texts;
    for (ConversationMessageCard *card : home->messageCards())
        texts << cardText(card);
    return texts;
}

// Bytes the allocator hands out now: the sanitizer's, or the C library's.
qint64 heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#else
    return -1;
#endif
}

} // namespace

// The conversation of a long chat: cards for what is in sight only, a
// streamed answer taken by its card in place, cards kept by the visible
// message identity.
class LongChatTest : public QObject {
    Q_OBJECT
private slots:
    void onlyTheVisiblePartIsBuilt();
    void scrollingBuildsWhatComesIntoSight();
    void streamedTextGrowsItsCard();
    void notificationsGatherIntoOneUpdate();
    void aLongParagraphLaysOutOnlyItsLastLines();
    void repeatedItemIdsShowEachMessageOnce();
    void answerUnderAnEarlierAnswersIdComesLast();
    void unbuiltMessagesAreEstimatedAnew();
    void textsLeftInUtf8AreEstimatedAndShownAlike();
    void lineLengthsOfUtf8AreCountedInCharacters();
    void aTakenItemFreesTheLineLengthsItHeld();
    void cardsArePlacedOnceWhenTheScrollBarComes();
    void cardsAreKeptByTheMessagesIdentity();
    void aFullRedrawChangesOnlyChangedMessages();
    void aLongChatListsItsOlderMessagesAfterItsFirstFrame();
    void olderItemsKeepTheViewWhereItIs();
    void anIdentityRepeatedAcrossPiecesIsKeyedInOrder();
    void anAnswerStreamedWhileOlderMessagesComeEndsTheList();
};

// Messages out of sight have no card: their estimated heights follow a
// changed text and a changed width.
void LongChatTest::unbuiltMessagesAreEstimatedAnew()
{
    ConversationList list([](const ConversationListItem &item, QWidget *parent) {
        return new ConversationMessageCard(item.message, nullptr, parent);
    });
    list.resize(700, 500);
    auto items = [](int extraLines) {
        std::vector<ConversationListItem> all;
        for (int i = 0; i < 400; ++i) {
            ConversationListItem item;
            item.key = QString::number(i);
            item.message.text = QStringLiteral("Сообщение %1").arg(i);
            if (i == 10)
                item.message.text += QStringLiteral("\nещё строка").repeated(extraLines);
            if (i == 20)
                item.message.text += QLatin1Char(' ') + QStringLiteral("слово ").repeated(400);
            all.push_back(std::move(item));
        }
        return all;
    };
    list.replaceFrom(0, items(0));
    list.show();
    QCoreApplication::processEvents();
    auto built = [&list](int index) {
        for (ConversationMessageCard *card : list.cards()) {
            if (card->message().text.startsWith(QStringLiteral("Сообщение %1").arg(index)))
                return true;
        }
        return false;
    };
    QVERIFY(!built(10) && !built(20));
    QScrollBar *bar = list.verticalScrollBar();
    const int before = bar->maximum();

    // Sixty more lines of 16 px text at a line height of 160 %.
    list.replaceFrom(0, items(60));
    QCoreApplication::processEvents();
    const int grown = bar->maximum();
    QVERIFY2(grown - before > 60 * 20, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(grown)));

    // Half as wide: the long paragraph wraps into about twice its lines.
    list.resize(350, 500);
    QCoreApplication::processEvents();
    QVERIFY(!built(10) && !built(20));
    QVERIFY2(bar->maximum() - grown > 400, qPrintable(QStringLiteral("%1 -> %2").arg(grown).arg(bar->maximum())));
}

// The list may take texts in UTF-8 and convert them only for its cards:
// the two forms give the same estimates, cards and updates.
void LongChatTest::textsLeftInUtf8AreEstimatedAndShownAlike()
{
    auto factory = [](const ConversationListItem &item, QWidget *parent) {
        return new ConversationMessageCard(item.message, nullptr, parent);
    };
    auto textOf = [](int i) {
        return "Сообщение " + std::to_string(i) + "\nстрока ответа" + (i % 7 == 0 ? std::string(900, 'x') : "")
               + (i % 5 == 0 ? "\nещё одна строка с длинным хвостом " + std::string(300, ' ') + "ё" : "")
               + (i % 11 == 0 ? "\n\n" : "");
    };
    auto items = [&](bool utf8, int last) {
        std::vector<ConversationListItem> all;
        for (int i = 0; i < 300; ++i) {
            ConversationListItem item;
            item.key = QString::number(i);
            const std::string text = i == 299 ? textOf(last) : textOf(i);
            if (utf8)
                item.utf8Text = text;
            else
                item.message.text = QString::fromStdString(text);
            all.push_back(std::move(item));
        }
        return all;
    };
    ConversationList plain(factory), waiting(factory);
    for (ConversationList *list : {&plain, &waiting}) {
        list->resize(600, 500);
        list->replaceFrom(0, items(list == &waiting, 299));
        list->show();
    }
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(waiting.verticalScrollBar()->maximum(), plain.verticalScrollBar()->maximum());
    auto texts = [](const ConversationList &list) {
        QStringList shown;
        for (ConversationMessageCard *card : list.cards())
            shown << card->message().text;
        return shown;
    };
    QVERIFY(!texts(waiting).isEmpty());
    QCOMPARE(texts(waiting), texts(plain));
    QVERIFY(texts(waiting).last().endsWith(QStringLiteral("строка ответа")));

    // The same texts again keep every card; a changed one shows on its card.
    const int made = waiting.cardsMade();
    waiting.replaceFrom(0, items(true, 299));
    QCoreApplication::processEvents();
    QCOMPARE(waiting.cardsMade(), made);
    waiting.replaceFrom(0, items(true, 1000));
    QCoreApplication::processEvents();
    QCOMPARE(texts(waiting).last(), QString::fromStdString(textOf(1000)));
}

// Counted in UTF-8, line by line, a text has the lengths its UTF-16 form has:
// newlines anywhere in the bytes read together, several of them at once.
void LongChatTest::lineLengthsOfUtf8AreCountedInCharacters()
{
    auto ofUtf8 = [](const std::string &text) {
        QVarLengthArray<int, 8> lines;
        lineLengths(std::string_view(text), lines);
        return std::vector<int>(lines.begin(), lines.end());
    };
    auto ofUtf16 = [](const std::string &text) {
        QVarLengthArray<int, 8> lines;
        const QString converted = QString::fromStdString(text);
        lineLengths(QStringView(converted), lines);
        return std::vector<int>(lines.begin(), lines.end());
    };
    QCOMPARE(ofUtf8(""), std::vector<int>{});
    QCOMPARE(ofUtf8("\n"), (std::vector<int>{0, 0}));
    QCOMPARE(ofUtf8("ёж\n\nabc"), (std::vector<int>{2, 0, 3}));
    QCOMPARE(ofUtf8(std::string(20, 'x') + "\nжжж\nя\n" + std::string(30, 'y')), (std::vector<int>{20, 3, 1, 30}));
    for (int lead = 0; lead < 40; ++lead) {
        for (const std::string &tail : {std::string("ёж\nя") + std::string(20, 'y') + "\n\nэ", std::string("\n\n\n"),
                                        std::string("щ") + std::string(17, '\n') + "ю"}) {
            const std::string text = std::string(lead, 'x') + "\n" + tail + std::string(lead % 7, 'z');
            QCOMPARE(ofUtf8(text), ofUtf16(text));
        }
    }
}

// A streamed answer of many lines is taken anew on every change: the lengths
// its item held go with it, so the heap stays as it was.
void LongChatTest::aTakenItemFreesTheLineLengthsItHeld()
{
    if (heapInUse() < 0)
        QSKIP("the allocator does not report its use here");
    ConversationList list([](const ConversationListItem &item, QWidget *parent) {
        return new ConversationMessageCard(item.message, nullptr, parent);
    });
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "строка\n";
    auto answer = [&text](int version) {
        ConversationListItem item;
        item.key = QStringLiteral("answer");
        item.setUtf8Text(text + std::to_string(version));
        std::vector<ConversationListItem> items;
        items.push_back(std::move(item));
        return items;
    };
    list.replaceFrom(0, answer(0));
    QCOMPARE(list.count(), std::size_t(1));
    const qint64 before = heapInUse();
    // Each item holds 2001 lengths on the heap: 8 KB a change when they stay.
    for (int version = 1; version <= 500; ++version)
        list.replaceFrom(0, answer(version));
    const qint64 grown = heapInUse() - before;
    QVERIFY2(grown < 1024 * 1024, qPrintable(QString::number(grown)));
}

// A list that outgrows its viewport gets a scroll bar after its first
// layout: its cards are measured and placed at the width the bar leaves.
void LongChatTest::cardsArePlacedOnceWhenTheScrollBarComes()
{
    ConversationList list([](const ConversationListItem &item, QWidget *parent) {
        return new ConversationMessageCard(item.message, nullptr, parent);
    });
    std::vector<ConversationListItem> items;
    for (int i = 0; i < 200; ++i) {
        ConversationListItem item;
        item.key = QString::number(i);
        item.setUtf8Text("Сообщение " + std::to_string(i) + "\nвторая строка");
        items.push_back(std::move(item));
    }
    list.replaceFrom(0, std::move(items));
    list.resize(600, 400);
    list.show();
    QTRY_VERIFY(list.verticalScrollBar()->isVisible());
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    const std::vector<ConversationMessageCard *> cards = list.cards();
    QVERIFY(!cards.empty());
    for (ConversationMessageCard *card : cards)
        QCOMPARE(card->width(), list.viewport()->width());
    QCOMPARE(list.geometryChanges(), int(cards.size()));

    // Around the point where the bar is needed, a guess either way ends with
    // cards as wide as the viewport. Narrow letters are estimated higher
    // than they are laid out: there the guess is wrong.
    for (int count = 1; count <= 8; ++count) {
        for (const std::string &text : {std::string("Сообщение"), std::string(300, 'i')}) {
            ConversationList shortList([](const ConversationListItem &item, QWidget *parent) {
                return new ConversationMessageCard(item.message, nullptr, parent);
            });
            std::vector<ConversationListItem> few;
            for (int i = 0; i < count; ++i) {
                ConversationListItem item;
                item.key = QString::number(i);
                item.setUtf8Text(text + " " + std::to_string(i));
                few.push_back(std::move(item));
            }
            shortList.replaceFrom(0, std::move(few));
            shortList.resize(600, 400);
            shortList.show();
            for (int i = 0; i < 5; ++i)
                QCoreApplication::processEvents();
            for (ConversationMessageCard *card : shortList.cards())
                QCOMPARE(card->width(), shortList.viewport()->width());
        }
    }
}

void LongChatTest::cardsAreKeptByTheMessagesIdentity()
{
    Json messages = Json::array();
    messages.push_back(Json{{"role", "user"}, {"text", "а"}, {"archive_item_id", "запись-1"}, {"itemId", "i-1"}});
    messages.push_back(Json{{"role", "assistant"}, {"text", "б"}, {"itemId", "i-2"}, {"native_turn_id", "ход-2"}});
    messages.push_back(Json{{"role", "assistant"}, {"text", "в"}, {"itemId", "i-3"}, {"native_chat_id", "chat-3"}});
    messages.push_back(Json{{"role", "assistant"}, {"text", "г"}, {"itemId", "i-4"}});
    messages.push_back(Json{{"role", "assistant"}, {"text", "д"}});
    Rig rig(chatOf(messages));
    ConversationList *list = rig.list();
    QCOMPARE(list->count(), std::size_t(5));
    const QChar unit(0x1F);
    const QStringList identities{QStringLiteral("запись-1"), QStringLiteral("ход-2/i-2"), QStringLiteral("task/chat-3"),
                                 QStringLiteral("3/i-4"), QStringLiteral("4/")};
    for (int i = 0; i < identities.size(); ++i) {
        const QString key = list->key(std::size_t(i));
        QVERIFY2(key.startsWith(QStringLiteral("desktop") + unit), qPrintable(key));
        QVERIFY2(key.endsWith(unit + identities[i] + unit + QLatin1Char('0')), qPrintable(key));
    }
}

void LongChatTest::aFullRedrawChangesOnlyChangedMessages()
{
    Rig rig(chatOf(longChat(300)));
    ConversationList *list = rig.list();
    // The margin beyond the viewport is built after the first frame.
    for (int made = -1; made != list->cardsMade();) {
        made = list->cardsMade();
        QTest::qWait(30);
    }
    const std::vector<ConversationMessageCard *> before = rig.home()->messageCards();
    const int made = list->cardsMade();
    const int moves = list->geometryChanges();
    rig.home()->refresh();
    QCoreApplication::processEvents();
    QCOMPARE(rig.home()->messageCards(), before);
    QCOMPARE(list->cardsMade(), made);
    QCOMPARE(list->geometryChanges(), moves);

    // Two stored texts change under the screen: one in sight, one far above.
    auto &messages = const_cast<BrennikProject *>(rig.controller->project())->messages;
    messages[298]["text"] = "Заменённый ответ";
    messages[11]["text"] = "Заменённый старый ответ";
    rig.home()->refresh();
    QCoreApplication::processEvents();
    QCOMPARE(rig.home()->messageCards(), before);
    QCOMPARE(list->cardsMade(), made);
    QVERIFY(shownTexts(rig.home()).contains(QStringLiteral("Заменённый ответ")));
    QCOMPARE(shownTexts(rig.home()).filter(QStringLiteral("Сообщение 298")).size(), 0);
    list->scrollToItem(11);
    const QStringList above = shownTexts(rig.home());
    QVERIFY(above.contains(QStringLiteral("Заменённый старый ответ")));
    QVERIFY(above.contains(QStringLiteral("Сообщение 12")));
    QCOMPARE(above.filter(QStringLiteral("Сообщение 11")).size(), 0);
    QCOMPARE(list->count(), std::size_t(300));
}

void LongChatTest::onlyTheVisiblePartIsBuilt()
{
    Rig rig(chatOf(longChat(1000)));
    ConversationList *list = rig.list();
    // The older messages follow the first frame.
    QTRY_COMPARE(list->count(), std::size_t(1000));
    const std::vector<ConversationMessageCard *> cards = rig.home()->messageCards();
    QVERIFY(!cards.empty());
    QVERIFY2(cards.size() < 80, qPrintable(QString::number(cards.size())));
    QVERIFY(list->cardsMade() < 100);
    // A chat with messages makes no welcome.
    QVERIFY(!rig.home()->welcome());
    QVERIFY(!rig.home()->findChild<QWidget *>(QStringLiteral("welcomeArea")));
    // The list starts at the newest message.
    QCOMPARE(cardText(cards.back()), QStringLiteral("Сообщение 999\nвторая строка ответа"));
    QVERIFY(list->atEnd());
    QVERIFY(cards.back()->geometry().bottom() <= list->viewport()->height());
    QVERIFY(cards.back()->geometry().bottom() > list->viewport()->height() - 40);
    coachtest::shot(rig.app.get(), QStringLiteral("long-chat-end"));
}

void LongChatTest::scrollingBuildsWhatComesIntoSight()
{
    Rig rig(chatOf(longChat(1000)));
    ConversationList *list = rig.list();
    QTRY_COMPARE(list->count(), std::size_t(1000));
    list->scrollToItem(0);
    QCOMPARE(cardText(rig.home()->messageCards().front()), QStringLiteral("Сообщение 0"));
    QVERIFY(rig.home()->messageCards().size() < 80);
    QVERIFY(!list->atEnd());
    coachtest::shot(rig.app.get(), QStringLiteral("long-chat-top"));

    list->scrollToItem(500);
    const QStringList middle = shownTexts(rig.home());
    QVERIFY(middle.contains(QStringLiteral("Сообщение 500")));
    QVERIFY(!middle.contains(QStringLiteral("Сообщение 0")));
    QVERIFY(rig.home()->messageCards().size() < 80);
    // The item scrolled to sits at the top of the viewport.
    for (ConversationMessageCard *card : rig.home()->messageCards()) {
        if (cardText(card) == QStringLiteral("Сообщение 500"))
            QCOMPARE(card->geometry().top(), 0);
    }
    coachtest::shot(rig.app.get(), QStringLiteral("long-chat-middle"));

    // Dragged to the end: the newest again, and the list follows the end.
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    QVERIFY(list->atEnd());
    QVERIFY(shownTexts(rig.home()).contains(QStringLiteral("Сообщение 999\nвторая строка ответа")));
    QVERIFY(list->cardsMade() < 300);
}

void LongChatTest::streamedTextGrowsItsCard()
{
    Rig rig(chatOf(longChat(1000)));
    rig.delta("turn-9", "answer-9", "Первая часть");
    QTRY_COMPARE(cardText(rig.home()->messageCards().back()), QStringLiteral("Первая часть"));
    ConversationMessageCard *streaming = rig.home()->messageCards().back();
    auto *body = streaming->findChild<MessageText *>(QStringLiteral("message-text"));
    QVERIFY(body);
    const int made = rig.list()->cardsMade();
    const int built = int(rig.home()->messageCards().size());
    const int moves = rig.list()->geometryChanges();

    for (int i = 0; i < 20; ++i) {
        const std::string more = "\nещё строка " + std::to_string(i);
        rig.delta("turn-9", "answer-9", more);
        const QString end = QString::fromStdString(more);
        QTRY_VERIFY(cardText(rig.home()->messageCards().back()).endsWith(end));
    }
    // The same card and text widget took every piece; nothing else was made.
    QCOMPARE(rig.home()->messageCards().back(), streaming);
    QCOMPARE(streaming->findChild<MessageText *>(QStringLiteral("message-text")), body);
    QCOMPARE(body->document()->blockCount(), 21);
    QCOMPARE(body->text(), cardText(streaming));
    QVERIFY(rig.list()->cardsMade() - made <= 4);
    // Each update moves the built cards at most, never the whole chat.
    QVERIFY2(rig.list()->geometryChanges() - moves <= 21 * (built + 4),
             qPrintable(QString::number(rig.list()->geometryChanges() - moves)));
    QVERIFY(streaming->geometry().bottom() <= rig.list()->viewport()->height());
}

void LongChatTest::notificationsGatherIntoOneUpdate()
{
    Rig rig(chatOf(longChat(40)));
    rig.delta("turn-9", "answer-9", "а");
    QTRY_COMPARE(cardText(rig.home()->messageCards().back()), QStringLiteral("а"));
    const int moves = rig.list()->geometryChanges();
    const int built = int(rig.home()->messageCards().size());
    // Many deltas within one frame: drawn once.
    for (int i = 0; i < 50; ++i)
        rig.delta("turn-9", "answer-9", "\nб");
    QCOMPARE(cardText(rig.home()->messageCards().back()), QStringLiteral("а"));
    QTRY_COMPARE(rig.home()->messageCards().back()->message().text.count(QLatin1Char('\n')), 50);
    QVERIFY2(rig.list()->geometryChanges() - moves <= 2 * (built + 4),
             qPrintable(QString::number(rig.list()->geometryChanges() - moves)));
}

namespace {

// The same text given whole to a text widget of the same look and size.
QImage drawnWhole(const MessageText *shown)
{
    MessageText whole;
    whole.setFont(shown->font());
    // Every colour the shown one draws with, the inherited ones too.
    QPalette palette = shown->palette();
    palette.setResolveMask(QPalette::ResolveMask(~0ULL));
    whole.setPalette(palette);
    whole.setLineHeight(160);
    whole.setText(shown->text());
    whole.resize(shown->size());
    return whole.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Pieces of one paragraph: words and spaces, no line break.
std::string paragraphPiece(int index)
{
    std::string piece;
    for (int word = 0; word < 12; ++word)
        piece += (word + index) % 3 == 0 ? "строка " : (word + index) % 3 == 1 ? "ответа " : "word ";
    return piece;
}

} // namespace

// One ever longer paragraph streams in: the lines already settled are held
// apart, so a piece lays out the last lines only; the text draws and copies
// as the same text given whole, at the first width and after a resize.
void LongChatTest::aLongParagraphLaysOutOnlyItsLastLines()
{
    Rig rig(chatOf(longChat(4)));
    std::string streamed;
    MessageText *body = nullptr;
    const auto stream = [&](int pieces) {
        for (int i = 0; i < pieces; ++i) {
            const std::string piece = paragraphPiece(int(streamed.size()));
            streamed += piece;
            rig.delta("turn-9", "answer-9", piece);
            QTRY_COMPARE(cardText(rig.home()->messageCards().back()), QString::fromStdString(streamed));
            body = rig.home()->messageCards().back()->findChild<MessageText *>(QStringLiteral("message-text"));
            QVERIFY(body);
            // The widget's last block: the live lines and the newest piece.
            QVERIFY2(body->document()->lastBlock().length() <= MessageText::kLiveChars + int(piece.size()),
                     qPrintable(QString::number(body->document()->lastBlock().length())));
        }
    };
    stream(160);
    QVERIFY(QTest::qWaitFor([&] { return !body->size().isEmpty(); }));
    const QString text = QString::fromStdString(streamed);
    QVERIFY(text.size() > 4 * MessageText::kLiveChars);
    QCOMPARE(body->text(), text);
    QVERIFY(body->heldBlocks() > 0);
    QVERIFY(body->grab().toImage().convertToFormat(QImage::Format_RGB32) == drawnWhole(body));
    coachtest::shot(rig.app.get(), QStringLiteral("long-paragraph-streamed"));

    // Copied whole or in part, the text reads as streamed.
    body->selectAll();
    body->copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), text);
    const QTextBlock held = body->document()->lastBlock().previous();
    QTextCursor across(body->document());
    across.setPosition(held.position() - 5);
    across.setPosition(held.position() + 5, QTextCursor::KeepAnchor);
    body->setTextCursor(across);
    body->copy();
    const qsizetype at = text.indexOf(QGuiApplication::clipboard()->text());
    QVERIFY(at > 0);
    QCOMPARE(QGuiApplication::clipboard()->text().size(), 9);
    body->setTextCursor(QTextCursor(body->document()));

    // Another width breaks the lines anew; streamed on, they are held again.
    const int width = body->width();
    rig.app->resize(800, 760);
    QTRY_VERIFY(body->width() < width);
    QTRY_COMPARE(body->document()->textWidth(), qreal(body->viewport()->width()));
    QVERIFY(body->grab().toImage().convertToFormat(QImage::Format_RGB32) == drawnWhole(body));
    stream(20);
    QVERIFY(body->heldBlocks() > 0);
    QVERIFY(body->grab().toImage().convertToFormat(QImage::Format_RGB32) == drawnWhole(body));
}

void LongChatTest::repeatedItemIdsShowEachMessageOnce()
{
    // Two turns whose engine items carry the same ids.
    Json messages = Json::array({liveMessage("user", "Первый вопрос", "turn-1", "item-1"),
                                 liveMessage("assistant", "Первый ответ", "turn-1", "item-2"),
                                 liveMessage("user", "Второй вопрос", "turn-2", "item-1")});
    // Stored copies from before the identity was kept repeat an id with nothing else.
    Json older = Json::array({Json{{"role", "user"}, {"text", "Старый вопрос"}, {"itemId", "item-1"}},
                              Json{{"role", "assistant"}, {"text", "Старый ответ"}, {"itemId", "item-1"}}});
    for (const Json &message : messages)
        older.push_back(message);
    Rig rig(chatOf(older));
    const QStringList stored{QStringLiteral("Старый вопрос"), QStringLiteral("Старый ответ"),
                             QStringLiteral("Первый вопрос"), QStringLiteral("Первый ответ"),
                             QStringLiteral("Второй вопрос")};
    // The cards above the view follow the first frame.
    QTRY_COMPARE(shownTexts(rig.home()), stored);

    // The second turn's answer streams under the first answer's item id.
    rig.delta("turn-2", "item-2", "Второй");
    rig.delta("turn-2", "item-2", " ответ");
    QTRY_COMPARE(shownTexts(rig.home()).size(), 6);
    QTRY_COMPARE(shownTexts(rig.home()), stored + QStringList{QStringLiteral("Второй ответ")});
    ConversationMessageCard *newest = rig.home()->messageCards().back();
    QVERIFY(newest->message().streaming);
    QVERIFY(newest->findChild<QLabel *>(QStringLiteral("message-typing")));
    QCOMPARE(rig.controller->project()->messages.size(), std::size_t(6));

    // A full redraw shows the same cards, each once.
    rig.home()->refresh();
    QCOMPARE(shownTexts(rig.home()), stored + QStringList{QStringLiteral("Второй ответ")});
    QCOMPARE(rig.home()->messageCards().back(), newest);
    coachtest::shot(rig.app.get(), QStringLiteral("repeated-item-ids"));
}

void LongChatTest::answerUnderAnEarlierAnswersIdComesLast()
{
    // A provider that gives every answer the same message id; the oldest
    // answer was kept before messages recorded their turn.
    Json messages = Json::array({Json{{"role", "user"}, {"text", "Старый вопрос"}, {"itemId", "user-0"}},
                                 Json{{"role", "assistant"}, {"text", "Старый ответ"}, {"itemId", "msg_same"}},
                                 liveMessage("user", "Первый вопрос", "turn-1", "user-1"),
                                 liveMessage("assistant", "Первый ответ", "turn-1", "msg_same"),
                                 liveMessage("user", "Второй вопрос", "turn-2", "user-2")});
    Rig rig(chatOf(messages));
    const QStringList stored{QStringLiteral("Старый вопрос"), QStringLiteral("Старый ответ"),
                             QStringLiteral("Первый вопрос"), QStringLiteral("Первый ответ"),
                             QStringLiteral("Второй вопрос")};
    QTRY_COMPARE(shownTexts(rig.home()), stored);

    rig.turnStarted("turn-2");
    rig.delta("turn-2", "msg_same", "Второй");
    rig.delta("turn-2", "msg_same", " ответ");
    const QStringList all = stored + QStringList{QStringLiteral("Второй ответ")};
    QTRY_COMPARE(shownTexts(rig.home()), all);
    QVERIFY(rig.home()->messageCards().back()->message().streaming);
    QVERIFY(rig.home()->messageCards().back()->findChild<QLabel *>(QStringLiteral("message-typing")));
    coachtest::shot(rig.app.get(), QStringLiteral("repeated-id-streaming"));

    // Each message once, the newest last, after a restart too.
    rig.restart();
    QTRY_COMPARE(shownTexts(rig.home()), all);
    QCOMPARE(rig.controller->project()->messages.size(), std::size_t(6));
}

// A long chat's first frame shows its newest messages; the older ones
// follow, and then the list is the whole chat: its scroll range, its end and
// its oldest message as if it had been listed at once.
void LongChatTest::aLongChatListsItsOlderMessagesAfterItsFirstFrame()
{
    Rig rig(chatOf(longChat(3000)));
    ConversationList *list = rig.list();
    QVERIFY(list->painted());
    QVERIFY(list->count() >= 200);
    QTRY_COMPARE(list->count(), std::size_t(3000));
    QVERIFY(list->atEnd());
    QScrollBar *bar = list->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    const std::vector<ConversationMessageCard *> cards = rig.home()->messageCards();
    QCOMPARE(cardText(cards.back()), QStringLiteral("Сообщение 2999\nвторая строка ответа"));
    QVERIFY(cards.back()->geometry().bottom() <= list->viewport()->height());
    QVERIFY(cards.back()->geometry().bottom() > list->viewport()->height() - 40);
    QVERIFY(cards.size() < 80);

    // The same chat listed at once: the same range, but for the cards in
    // sight, which its plainer cards measure a few pixels apart.
    ConversationList whole([](const ConversationListItem &item, QWidget *parent) {
        return new ConversationMessageCard(item.message, nullptr, parent);
    });
    whole.setFont(list->font());
    whole.resize(list->size());
    const Json &stored = rig.controller->project()->messages;
    std::vector<ConversationListItem> all;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        ConversationListItem item;
        item.key = list->key(i);
        item.setUtf8Text(stored[i]["text"].get<std::string>());
        item.message.fromOwner = stored[i]["role"] == "user";
        if (stored[i].contains("phase"))
            item.message.phase = QString::fromStdString(stored[i]["phase"].get<std::string>());
        all.push_back(std::move(item));
    }
    whole.replaceFrom(0, std::move(all));
    whole.show();
    QTRY_VERIFY(whole.verticalScrollBar()->isVisible());
    QCoreApplication::processEvents();
    QVERIFY2(std::abs(bar->maximum() - whole.verticalScrollBar()->maximum()) < 100,
             qPrintable(QStringLiteral("%1, %2").arg(bar->maximum()).arg(whole.verticalScrollBar()->maximum())));

    // A whole redraw finds every key as made: no card is made again.
    const int made = list->cardsMade();
    rig.home()->refresh();
    QCoreApplication::processEvents();
    QCOMPARE(rig.home()->messageCards(), cards);
    QCOMPARE(list->cardsMade(), made);

    // Dragged to the top: the oldest message.
    bar->setValue(0);
    QCOMPARE(cardText(rig.home()->messageCards().front()), QStringLiteral("Сообщение 0"));
    QCOMPARE(rig.home()->messageCards().front()->geometry().top(), 0);
    QVERIFY(!list->atEnd());
}

// Items put before the first keep the one in sight where it is, and the
// end stays the end.
void LongChatTest::olderItemsKeepTheViewWhereItIs()
{
    auto items = [](int from, int to) {
        std::vector<ConversationListItem> some;
        for (int i = from; i < to; ++i) {
            ConversationListItem item;
            item.key = QString::number(i);
            item.setUtf8Text("Сообщение " + std::to_string(i) + "\nвторая строка");
            some.push_back(std::move(item));
        }
        return some;
    };
    ConversationList list([](const ConversationListItem &item, QWidget *parent) {
        return new ConversationMessageCard(item.message, nullptr, parent);
    });
    list.resize(600, 400);
    list.replaceFrom(0, items(300, 400));
    list.show();
    QTRY_VERIFY(list.painted());
    QVERIFY(list.atEnd());
    auto topText = [&list] {
        for (ConversationMessageCard *card : list.cards()) {
            if (card->geometry().top() <= 0 && card->geometry().bottom() >= 0)
                return card->message().text;
        }
        return QString();
    };
    // At the end: the newest stays at the bottom.
    list.prepend(items(200, 300));
    QCOMPARE(list.count(), std::size_t(200));
    QVERIFY(list.atEnd());
    QCOMPARE(list.cards().back()->message().text, QStringLiteral("Сообщение 399\nвторая строка"));
    QVERIFY(list.cards().back()->geometry().bottom() <= list.viewport()->height());
    QVERIFY(list.cards().back()->geometry().bottom() > list.viewport()->height() - 40);

    // Scrolled up: the same message at the top after older ones came.
    list.scrollToItem(120);
    const QString shown = topText();
    QCOMPARE(shown, QStringLiteral("Сообщение 320\nвторая строка"));
    list.verticalScrollBar()->setValue(list.verticalScrollBar()->value() + 30);
    const QString moved = topText();
    const int value = list.verticalScrollBar()->value();
    list.prepend(items(0, 200));
    QCOMPARE(list.count(), std::size_t(400));
    QVERIFY(!list.atEnd());
    QCOMPARE(topText(), moved);
    QVERIFY(list.verticalScrollBar()->value() > value);
    list.scrollToItem(0);
    QCOMPARE(list.cards().front()->message().text, QStringLiteral("Сообщение 0\nвторая строка"));
}

// A stored identity that an older message repeats: once all are listed,
// the older message has the plain key and the newer one its position, as
// a chat listed at once gives them.
void LongChatTest::anIdentityRepeatedAcrossPiecesIsKeyedInOrder()
{
    Json messages = longChat(1200);
    messages[5]["archive_item_id"] = "запись-повтор";
    messages[1150]["archive_item_id"] = "запись-повтор";
    Rig rig(chatOf(messages));
    ConversationList *list = rig.list();
    QTRY_COMPARE(list->count(), std::size_t(1200));
    const QChar unit(0x1F);
    QTRY_VERIFY2(list->key(5).endsWith(unit + QStringLiteral("запись-повтор") + unit + QLatin1Char('0')),
                 qPrintable(list->key(5)));
    QVERIFY2(list->key(1150).endsWith(unit + QStringLiteral("1150")), qPrintable(list->key(1150)));
    QCOMPARE(cardText(rig.home()->messageCards().back()), QStringLiteral("Сообщение 1199\nвторая строка ответа"));
    list->scrollToItem(5);
    QVERIFY(shownTexts(rig.home()).contains(QStringLiteral("Сообщение 5\nвторая строка ответа")));
}

// An answer that streams in before the older messages are all listed comes
// last, once, and the oldest message is still reached.
void LongChatTest::anAnswerStreamedWhileOlderMessagesComeEndsTheList()
{
    Rig rig(chatOf(longChat(10000)));
    ConversationList *list = rig.list();
    rig.delta("turn-9", "answer-9", "Первая часть");
    QTRY_VERIFY(cardText(rig.home()->messageCards().back()) == QStringLiteral("Первая часть"));
    rig.delta("turn-9", "answer-9", " и вторая");
    QTRY_COMPARE(cardText(rig.home()->messageCards().back()), QStringLiteral("Первая часть и вторая"));
    QTRY_COMPARE(list->count(), std::size_t(10001));
    QVERIFY(list->atEnd());
    QCOMPARE(rig.controller->project()->messages.size(), std::size_t(10001));
    QCOMPARE(shownTexts(rig.home()).filter(QStringLiteral("Первая часть")).size(), 1);
    list->scrollToItem(0);
    QCOMPARE(cardText(rig.home()->messageCards().front()), QStringLiteral("Сообщение 0"));
}

ZELVORA_TEST(LongChatTest)
#include "long_chat_test.moc"
