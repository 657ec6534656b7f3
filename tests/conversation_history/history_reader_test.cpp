/*
 * Drives a real VscodeHistoryReader widget over a local history source and reads its labels,
 * buttons and message cards by object name. Opened builds the page: the reader calls its open
 * operation, gets generated messages and shows them a page of 40 at a time. Tests then click,
 * scroll, advance the clock or invalidate the source. Loading goes through coroutines and the
 * event loop, so a result is awaited with the QTRY macros before anything that depends on it is
 * checked.
 */
#include "await_task.h"
#include "test_support.h"

#include "clock.h"
#include "conversation_scrollback.h"
#include "vscode_history_reader.h"
#include "workspace_panels.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

using namespace quillon;

namespace {

// Stands for the network link: it only notifies.
class Link : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void changed();
};

// Odd numbers are the user's and even ones the assistant's. The last message alone is pending, and
// a count of 0 gives an empty array, on which back() must not be called.
Json chatMessages(int count)
{
    Json list = Json::array();
    for (int i = 1; i <= count; ++i)
        list.push_back(Json{{"item_id", "m" + std::to_string(i)}, {"role", i % 2 ? "user" : "assistant"},
                            {"text", "Сообщение " + std::to_string(i)}});
    if (!list.empty())
        list.back()["pending"] = true;
    return list;
}

// Texts come in the order of the child widgets, so first() and last() in the tests rely on that
// order being the one on screen.
QStringList shownTexts(const VscodeHistoryReader &reader)
{
    QStringList texts;
    for (auto *card : reader.findChildren<ConversationMessageCard *>())
        texts << card->message().text;
    return texts;
}

// Members are destroyed in reverse order, so the reader goes first, while the clock and link it
// was given still exist. Keep it declared last.
struct Opened {
    TestClock clock;
    Link link;
    // Shared with the source's validity check by copying the pointer, so a test can turn the
    // source invalid after the reader has taken it.
    std::shared_ptr<bool> valid = std::make_shared<bool>(true);
    int continues = 0;
    std::unique_ptr<VscodeHistoryReader> reader;

    explicit Opened(int count, bool withContinue = true)
    {
        auto flag = valid;
        Link *watched = &link;
        auto open = [flag, watched, count](Json) -> QCoro::Task<VscodeHistorySource> {
            co_return VscodeHistorySource::local(QStringLiteral("thr-9"), chatMessages(count), [flag] { return *flag; }, watched);
        };
        VscodeHistoryReader::ContinueOperation proceed;
        if (withContinue)
            proceed = [this](Json entry) -> QCoro::Task<bool> {
                // Counts calls, so a test can tell a refusal before the operation from one inside
                // it. The result is true when the entry given to the reader comes back with its
                // name.
                ++continues;
                co_return entry.value("name", std::string()) == "Чат из редактора";
            };
        reader = std::make_unique<VscodeHistoryReader>(Json{{"name", "Чат из редактора"}}, open, proceed, clock);
        reader->resize(500, 700);
        reader->show();
    }
};

} // namespace

class HistoryReaderTest : public QObject {
    Q_OBJECT
private slots:
    void readsTheNewestPageAndScrollsBack()
    {
        Opened page(100);
        QTRY_VERIFY(!page.reader->opening());
        // The newest page of 100 messages is 61 to 100. One click on the earlier button adds 21 to
        // 60, which makes 80 cards with message 21 first.
        QTRY_COMPARE(shownTexts(*page.reader).size(), 40);
        QCOMPARE(shownTexts(*page.reader).last(), QStringLiteral("Сообщение 100"));
        QCOMPARE(page.reader->findChild<QLabel *>(QStringLiteral("history-status"))->text(),
                 QStringLiteral("Полная сохранённая переписка · 100 сообщений"));
        QVERIFY(!page.reader->findChild<QLabel *>(QStringLiteral("history-pending"))->isHidden());
        QCOMPARE(page.reader->findChild<QLabel *>(QStringLiteral("history-title"))->text(), QStringLiteral("Чат из редактора"));
        page.reader->findChild<QPushButton *>(QStringLiteral("history-earlier"))->click();
        QTRY_COMPARE(shownTexts(*page.reader).size(), 80);
        QCOMPARE(shownTexts(*page.reader).first(), QStringLiteral("Сообщение 21"));
        // The 2 s poll keeps the page current without fetching again.
        page.clock.advance(VscodeHistoryReader::kPollMs);
        QCOMPARE(shownTexts(*page.reader).size(), 80);
        // The picture is not compared with anything, and a failed save does not fail the test.
        page.reader->grab().save(QDir::tempPath() + QStringLiteral("/vscode-history-reader.png"));
    }

    void earlierMessagesKeepTheReadingPosition()
    {
        Opened page(200);
        QTRY_COMPARE(shownTexts(*page.reader).size(), 40);
        auto *list = page.reader->findChild<QScrollArea *>(QStringLiteral("full-vscode-history"));
        QScrollBar *bar = list->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        // The bar has to reach the bottom first: setting it to 0 while it still stands at 0 would
        // emit no valueChanged signal.
        QTRY_COMPARE(bar->value(), bar->maximum());
        auto cardOf = [&](const QString &text) -> QWidget * {
            for (auto *card : page.reader->findChildren<ConversationMessageCard *>())
                if (card->message().text == text)
                    return card;
            return nullptr;
        };
        auto topOf = [&](const QString &text) {
            QWidget *card = cardOf(text);
            // A missing card gives a position no real card has, so the comparison fails instead of
            // dereferencing null.
            return card ? card->mapTo(list->viewport(), QPoint(0, 0)).y() : -100000;
        };
        // Scrolling to the top of the page asks for the page before it; the
        // first message read there is to stay where the scroll put it.
        const int before = topOf(QStringLiteral("Сообщение 161")) + bar->value();
        // A card's y in the viewport is its place in the content minus the bar's value. Adding the
        // value back gives the y expected once the bar is at 0: a card at -3000 with the bar at
        // 3050 belongs at 50.
        bar->setValue(0);
        QTRY_COMPARE(shownTexts(*page.reader).size(), 80);
        QCOMPARE(shownTexts(*page.reader).first(), QStringLiteral("Сообщение 121"));
        // The message read before stays where it was; no further page follows.
        QTRY_COMPARE(topOf(QStringLiteral("Сообщение 161")), before);
        QVERIFY(bar->value() >= VscodeHistoryReader::kOlderDistance);
        // Lets a late page request or scroll correction happen, so that the two checks below would
        // notice it.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        QCOMPARE(shownTexts(*page.reader).size(), 80);
        QCOMPARE(topOf(QStringLiteral("Сообщение 161")), before);
    }

    void accountChangeEmptiesThePage()
    {
        Opened page(3);
        QTRY_COMPARE(shownTexts(*page.reader).size(), 3);
        *page.valid = false;
        // The signal carries no state, so the flag has to be cleared before it is sent.
        Q_EMIT page.link.changed();
        QTRY_COMPARE(shownTexts(*page.reader).size(), 0);
        QCOMPARE(page.reader->errorText().value_or(QString()), QStringLiteral("Изменился аккаунт. Откройте историю заново."));
        QCOMPARE(page.reader->findChild<QLabel *>(QStringLiteral("history-title"))->text(), QStringLiteral("История чата"));
        // Continuing from a source that is no longer valid is refused.
        page.reader->findChild<QPushButton *>(QStringLiteral("history-continue"))->click();
        QTRY_COMPARE(page.reader->errorText().value_or(QString()), QStringLiteral("Изменился аккаунт или источник истории"));
        // Zero calls show that the refusal came before the continue operation was started.
        QCOMPARE(page.continues, 0);
    }

    void continueClosesThePage()
    {
        Opened page(2);
        QTRY_VERIFY(!page.reader->opening());
        QSignalSpy finished(page.reader.get(), &VscodeHistoryReader::finished);
        // The page deletes itself once it has finished, so the unique_ptr must give it up first or
        // it would be deleted twice. The QPointer turns null when that deletion happens.
        VscodeHistoryReader *reader = page.reader.release();
        QPointer<VscodeHistoryReader> watch(reader);
        reader->findChild<QPushButton *>(QStringLiteral("history-continue"))->click();
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QTRY_VERIFY(!watch);
    }

    void noContinueOperationNoButton()
    {
        Opened page(0, false);
        QTRY_VERIFY(!page.reader->opening());
        QVERIFY(page.reader->findChild<QPushButton *>(QStringLiteral("history-continue"))->isHidden());
        QCOMPARE(page.reader->findChild<QLabel *>(QStringLiteral("history-status"))->text(),
                 QStringLiteral("Полная сохранённая переписка · 0 сообщений"));
        QTRY_VERIFY(!page.reader->findChild<QLabel *>(QStringLiteral("history-start"))->isHidden());
    }
};

ZELVORA_TEST(HistoryReaderTest)
#include "history_reader_test.moc"
