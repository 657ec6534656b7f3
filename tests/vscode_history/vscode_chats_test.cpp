/*
 * Drives the VscodeChats page through its widgets and reads the cards back through the model of
 * its list. The Page fixture supplies the snapshot and the callbacks, and a test steers later
 * loads by changing the fixture's catalog and failLoads. Snapshot and catalog are merged into one
 * list, so most checks ask which of the two a card took its text from. Periodic refreshes follow
 * the TestClock and come when a test advances it. Loads are coroutines, so their effects are
 * polled for with the QTRY macros, while setSnapshot and the search field act at once.
 */
#include "await_task.h"
#include "clock.h"
#include "errors.h"
#include "item_views.h"
#include "test_support.h"
#include "vscode_chats.h"
#include "vscode_history_reader.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <memory>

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
using quillon::VscodeChats;

namespace {

// Writes a picture only when ZELVORA_SCREENSHOTS names a folder; with the variable unset or empty
// it returns before touching the widget, so the tests that call it do not depend on it.
void shot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    // Cards fit their texts after their first layout.
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// The id is Json and not text so that a test can pass either 7 or "7". An empty last text gives a
// chat with no messages at all, not a chat with one empty message.
Json chat(const Json &id, const std::string &name, const std::string &last = {})
{
    Json entry = Json{{"id", id}, {"name", name}, {"last_turn_status", "completed"}, {"updated_at", 1765000000}};
    entry["messages"] = last.empty() ? Json::array() : Json::array({Json{{"role", "assistant"}, {"text", last}}});
    return entry;
}

// A default Json() is null, so an omitted error or check time is still present in the snapshot as
// a null value.
Json snapshot(const Json &chats, const Json &error = Json(), const Json &checkedAt = Json())
{
    return Json{{"vscode_chats", chats}, {"vscode_error", error}, {"vscode_checked_at", checkedAt}};
}

QAbstractItemView *chatList(QWidget *page) { return page->findChild<QAbstractItemView *>(QStringLiteral("vscode-chats-list")); }

// What one line of every card says ("name", "archived", "last", "status",
// "time"), from the cards that have that line.
QStringList cardTexts(QWidget *page, const char *line)
{
    const QAbstractItemView *list = chatList(page);
    const int role = list->model()->roleNames().key(QByteArray(line), -1);
    QStringList texts;
    // Cards without the line add nothing, so the result can be shorter than the list. A position
    // in it equals the row number only when no card was skipped.
    for (int row = 0; row < list->model()->rowCount(); ++row)
        if (const QVariant text = list->model()->index(row, 0).data(role); text.isValid())
            texts << text.toString();
    return texts;
}

// The lambdas given to the page capture this, so a Page has to stay where it was built. The clock
// is declared before the page and therefore outlives it. The pushed pointers are plain ones: the
// fixture deletes no reader, and an entry dangles once its reader is gone.
struct Page {
    quillon::TestClock clock;
    int loads = 0;
    bool failLoads = false;
    Json catalog = Json::array();
    int continued = 0;
    std::unique_ptr<VscodeChats> page;
    std::vector<QWidget *> pushed;

    // With withCatalog false the page gets a default-constructed loader, and loads stays 0. Such
    // tests see the snapshot alone and need not wait for a load.
    explicit Page(Json snap, bool withCatalog = true)
    {
        VscodeChats::LoadCatalog load;
        if (withCatalog) {
            load = [this]() -> QCoro::Task<Json> {
                // Counted before the failure check, so loads includes the attempts that throw.
                ++loads;
                if (failLoads)
                    throw quillon::UserError(QStringLiteral("сеть недоступна"));
                Json copy = catalog;
                co_return copy;
            };
        }
        // Gives every chat the same two messages, whatever the entry holds. The source's id is the
        // dumped Json, which works for numbers and texts alike: 7 becomes 7, while "a" keeps its
        // quotes.
        auto open = [](Json entry) -> QCoro::Task<quillon::VscodeHistorySource> {
            Json messages = Json::array({Json{{"item_id", "a"}, {"role", "user"}, {"text", "Вопрос"}},
                                         Json{{"item_id", "b"}, {"role", "assistant"}, {"text", "Ответ"}}});
            co_return quillon::VscodeHistorySource::local(QString::fromStdString(entry["id"].dump()), messages,
                                                          [] { return true; }, nullptr);
        };
        auto continueChat = [](Json) -> QCoro::Task<bool> { co_return true; };
        // Two separate callbacks take part in continuing a chat: continueChat answers true, and
        // the counter goes up only when the page then makes its own call.
        page = std::make_unique<VscodeChats>(std::move(snap), load, open, continueChat, [this] { ++continued; }, clock);
        // The page only hands the reader over in a signal, so the fixture plays the part of the
        // window that would show it. With the page as context object the connection ends together
        // with the page.
        QObject::connect(page.get(), &VscodeChats::pageRequested, page.get(), [this](QWidget *reader) {
            pushed.push_back(reader);
            reader->resize(600, 500);
            reader->show();
        });
        page->resize(560, 640);
        page->show();
    }
};

} // namespace

class VscodeChatsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void chatTimeReadsSecondsAndTexts_data();
    void chatTimeReadsSecondsAndTexts();
    void catalogOverlaysSnapshotEntries();
    void searchLooksAtNamesAndMessages();
    void emptyTexts();
    void cardsShowStatusAndArchive_data();
    void cardsShowStatusAndArchive();
    void failedLoadsKeepOneErrorAndTheList();
    void tapOpensTheReaderAndContinueCallsBack();
    void refreshesKeepTheFocusedChatAndTheScroll();
    void screenshots();
};

void VscodeChatsTest::chatTimeReadsSecondsAndTexts_data()
{
    // The value column holds Json source, so a text carries its own quotes inside the string and a
    // number does not.
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");
    const QDateTime at = QDateTime::fromSecsSinceEpoch(1772701620); // 2026-03-05 09:07 UTC
    // The expected text is built in the local time zone, so the rows hold on a machine in any
    // zone; a fixed "09:07" would pass only under UTC.
    const QString local = at.toLocalTime().toString(QStringLiteral("dd.MM.yyyy · HH:mm"));
    QTest::newRow("seconds") << QStringLiteral("1772701620") << local;
    QTest::newRow("fractional seconds") << QStringLiteral("1772701620.4") << local;
    QTest::newRow("date-time text") << QStringLiteral("\"2026-03-05T09:07:00Z\"") << local;
    // A text that is no date and a null both give an empty string instead of an error.
    QTest::newRow("not a date") << QStringLiteral("\"вчера\"") << QString();
    QTest::newRow("null") << QStringLiteral("null") << QString();
}

void VscodeChatsTest::chatTimeReadsSecondsAndTexts()
{
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QCOMPARE(quillon::chatTime(Json::parse(value.toStdString())), expected);
}

void VscodeChatsTest::catalogOverlaysSnapshotEntries()
{
    // The number 7 here and the text "7" in the catalog must count as the same chat. The third
    // element is not an object and must get no card.
    Page p(snapshot(Json::array({chat(7, "Семь из снимка"), chat("b", "Второй"), "не запись"})));
    p.catalog = Json::array({Json{{"id", "7"}, {"name", "Семь из каталога"}}, chat("c", "Новый из каталога")});
    awaitTask(p.page->refreshCatalog());
    // Snapshot chats come first in their own order, and chats that only the catalog knows follow.
    // Chat 7 keeps its first place but takes the catalog's name.
    QTRY_COMPARE(cardTexts(p.page.get(), "name"),
                 (QStringList{QStringLiteral("Семь из каталога"), QStringLiteral("Второй"), QStringLiteral("Новый из каталога")}));
    const std::vector<Json> merged = p.page->merged();
    JSON_COMPARE(merged[0]["last_turn_status"], Json("completed")); // the snapshot's own fields stay

    // A new snapshot keeps the catalog.
    p.page->setSnapshot(snapshot(Json::array({chat("z", "Только снимок")})));
    // Chat 7 has left the snapshot, so it now stands behind "z" as a catalog entry. Chat "b" was
    // known from the old snapshot alone and disappears with it.
    QCOMPARE(cardTexts(p.page.get(), "name"),
             (QStringList{QStringLiteral("Только снимок"), QStringLiteral("Семь из каталога"), QStringLiteral("Новый из каталога")}));
}

void VscodeChatsTest::searchLooksAtNamesAndMessages()
{
    Page p(snapshot(Json::array({chat("a", "Отчёт", "готовим сводку по бюджету"), chat("b", "Бюджет")})), false);
    auto *search = p.page->findChild<QLineEdit *>(QStringLiteral("vscode-chats-search"));
    auto *clear = p.page->findChild<QToolButton *>(QStringLiteral("vscode-chats-clear"));
    // isHidden() reads the widget's own state and, unlike isVisible(), does not depend on its
    // parents being on screen.
    QVERIFY(clear->isHidden());
    // Spaces around the query and the case of its letters must not matter. The word occurs only in
    // the message of chat "a", so this match cannot come from a name.
    search->setText(QStringLiteral("  СВОДКУ "));
    QCOMPARE(cardTexts(p.page.get(), "name"), QStringList{QStringLiteral("Отчёт")});
    QVERIFY(!clear->isHidden());
    // One chat matches by its message, where the query is the start of "бюджету", and the other by
    // its name, so both stay.
    search->setText(QStringLiteral("бюджет"));
    QCOMPARE(cardTexts(p.page.get(), "name").size(), 2);
    search->setText(QStringLiteral("нет такого"));
    QCOMPARE(p.page->findChild<QLabel *>(QStringLiteral("vscode-chats-empty"))->text(), QStringLiteral("По этому запросу чатов нет."));
    clear->click();
    QCOMPARE(search->text(), QString());
    QCOMPARE(cardTexts(p.page.get(), "name").size(), 2);
}

void VscodeChatsTest::emptyTexts()
{
    // The list is empty, yet the snapshot brings an error and a check time: the empty text, the
    // warning and the time are shown side by side, and none replaces another.
    Page p(snapshot(Json::array(), "Codex не отвечает", "2026-03-05T09:07:00Z"), false);
    auto *empty = p.page->findChild<QLabel *>(QStringLiteral("vscode-chats-empty"));
    QCOMPARE(empty->text(), QStringLiteral("Нет доступных чатов VS Code. Подключите Codex на компьютере и обновите список."));
    QVERIFY(!empty->isHidden());
    auto *warning = p.page->findChild<QLabel *>(QStringLiteral("vscode-chats-warning"));
    QCOMPARE(warning->text(), QStringLiteral("Codex не отвечает"));
    QVERIFY(!warning->isHidden());
    auto *checked = p.page->findChild<QLabel *>(QStringLiteral("vscode-chats-checked"));
    QVERIFY(checked->text().startsWith(QStringLiteral("Данные проверены: ")));
    QVERIFY(checked->text().endsWith(quillon::chatTime(Json("2026-03-05T09:07:00Z"))));
    // Without a loader the page must neither try to load nor show progress.
    QCOMPARE(p.loads, 0);
    QVERIFY(p.page->findChild<QWidget *>(QStringLiteral("vscode-chats-progress"))->isHidden());
}

void VscodeChatsTest::cardsShowStatusAndArchive_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("shown");
    QTest::newRow("completed") << QStringLiteral("completed") << QStringLiteral("завершён");
    QTest::newRow("interrupted") << QStringLiteral("interrupted") << QStringLiteral("прерван");
    QTest::newRow("failed") << QStringLiteral("failed") << QStringLiteral("ошибка");
    QTest::newRow("inProgress") << QStringLiteral("inProgress") << QStringLiteral("был в работе");
    // A status outside the four above gets the "no data" text rather than its raw name.
    QTest::newRow("cancelled") << QStringLiteral("cancelled") << QStringLiteral("нет данных");
}

void VscodeChatsTest::cardsShowStatusAndArchive()
{
    QFETCH(QString, status);
    QFETCH(QString, shown);
    Json entry = chat("a", "Чат", "последнее");
    entry["last_turn_status"] = status.toStdString();
    entry["archived"] = true;
    // A date that cannot be read must leave the time line out altogether. An empty line would
    // still show up in cardTexts as one empty string.
    entry["updated_at"] = "не дата";
    Page p(snapshot(Json::array({entry})), false);
    QCOMPARE(cardTexts(p.page.get(), "status"), QStringList{QStringLiteral("Последний записанный ход: ") + shown});
    QCOMPARE(cardTexts(p.page.get(), "archived"), QStringList{QStringLiteral("Архивный чат")});
    QCOMPARE(cardTexts(p.page.get(), "last"), QStringList{QStringLiteral("последнее")});
    QVERIFY(cardTexts(p.page.get(), "time").isEmpty());
}

void VscodeChatsTest::failedLoadsKeepOneErrorAndTheList()
{
    Page p(snapshot(Json::array({chat("a", "Из снимка")})));
    // The first load starts without any call from the test. Waiting for it before the catalog is
    // filled means that it returned an empty array, so the second card can only come from the
    // timed refresh.
    QTRY_COMPARE(p.loads, 1);
    p.catalog = Json::array({chat("c", "Из каталога")});
    p.clock.advance(VscodeChats::kCatalogRefreshMs);
    QTRY_COMPARE(p.loads, 2);
    QTRY_COMPARE(cardTexts(p.page.get(), "name").size(), 2);

    p.failLoads = true;
    // Two failures in a row, loads 3 and 4, must leave one error text. Each round waits for its
    // own load before the clock moves again.
    for (int i = 0; i < 2; ++i) {
        p.clock.advance(VscodeChats::kCatalogRefreshMs);
        QTRY_COMPARE(p.loads, 3 + i);
    }
    auto *error = p.page->findChild<QLabel *>(QStringLiteral("vscode-chats-error"));
    // The label shows the page's own sentence and not the text of the thrown UserError. The cards
    // from load 2 stay, since a failed load does not count as an empty catalog.
    QTRY_COMPARE(error->text(), QStringLiteral("Не удалось обновить полный каталог. Повторите подключение."));
    QVERIFY(!error->isHidden());
    QCOMPARE(cardTexts(p.page.get(), "name"), (QStringList{QStringLiteral("Из снимка"), QStringLiteral("Из каталога")}));
    auto *retry = p.page->findChild<QPushButton *>(QStringLiteral("vscode-chats-retry"));
    QVERIFY(!retry->isHidden());
    shot(p.page.get(), QStringLiteral("vscode_chats_error"));

    p.failLoads = false;
    // The clock stands still here, so load 5 comes from the button alone.
    retry->click();
    QTRY_VERIFY(!p.page->errorText());
    QTRY_VERIFY(error->isHidden());
    QCOMPARE(p.loads, 5);
}

void VscodeChatsTest::tapOpensTheReaderAndContinueCallsBack()
{
    Page p(snapshot(Json::array({chat("a", "Первый", "Ответ")})), false);
    clickRow(chatList(p.page.get()), chatList(p.page.get())->model()->index(0, 0));
    QCOMPARE(p.pushed.size(), std::size_t(1));
    auto *reader = qobject_cast<quillon::VscodeHistoryReader *>(p.pushed[0]);
    QVERIFY(reader);
    // The reader is deleted after a successful continue. The QPointer turns null then, while the
    // plain pointer would dangle.
    QPointer<quillon::VscodeHistoryReader> watched(reader);
    auto *continueButton = reader->findChild<QPushButton *>(QStringLiteral("history-continue"));
    // Opening the source is a coroutine, so the button is pressed only after the reader has
    // finished opening.
    QTRY_VERIFY(!reader->opening());
    shot(reader, QStringLiteral("vscode_chats_reader"));
    continueButton->click();
    QTRY_COMPARE(p.continued, 1);
    QTRY_VERIFY(!watched);

    // A reader whose list is gone refuses to continue.
    clickRow(chatList(p.page.get()), chatList(p.page.get())->model()->index(0, 0));
    // The first entry of pushed still points at the deleted reader, so only the new entry may be
    // used.
    auto *second = qobject_cast<quillon::VscodeHistoryReader *>(p.pushed[1]);
    QTRY_VERIFY(!second->opening());
    // Hiding is enough for the list to count as gone, although the page object itself still lives.
    p.page->hide();
    second->findChild<QPushButton *>(QStringLiteral("history-continue"))->click();
    QTRY_COMPARE(second->errorText().value_or(QString()), QStringLiteral("Источник чата изменился. Откройте его заново."));
    QCOMPARE(p.continued, 1);
    // A refused reader stays open to show its error, and the fixture deletes nothing, so the test
    // does it.
    delete second;
}

// The catalog is read again every 10 s and the snapshot comes again: the
// same chats say nothing, so the focused card and the list's place stay; a
// chat the catalog renames redraws its own card alone.
void VscodeChatsTest::refreshesKeepTheFocusedChatAndTheScroll()
{
    // Thirty cards are more than the page can show at once, which gives the list something to
    // scroll. The ids equal the row numbers, so the chat with id "5" is row 5.
    Json chats = Json::array();
    for (int i = 0; i < 30; ++i)
        chats.push_back(chat(std::to_string(i), "Чат " + std::to_string(i), "Ответ " + std::to_string(i)));
    Page p(snapshot(chats));
    QTRY_COMPARE(p.loads, 1);
    QAbstractItemView *list = chatList(p.page.get());
    QTRY_COMPARE(list->model()->rowCount(), 30);
    list->setFocus(Qt::TabFocusReason);
    const QPersistentModelIndex focused = list->model()->index(20, 0);
    list->setCurrentIndex(focused);
    QScrollBar *bar = list->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    // Set after setCurrentIndex(), which may scroll the list by itself to bring row 20 into view.
    bar->setValue(bar->maximum() / 2);
    const int readAt = bar->value();
    // The spies start only now, after the first load and the filling of the list, so what they
    // count comes from the refreshes below.
    QSignalSpy changed(list->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(list->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(list->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(list->model(), &QAbstractItemModel::modelReset);
    QSignalSpy layout(list->model(), &QAbstractItemModel::layoutChanged);
    const auto said = [&] { return changed.size() + inserted.size() + removed.size() + reset.size() + layout.size(); };

    p.clock.advance(VscodeChats::kCatalogRefreshMs);
    QTRY_COMPARE(p.loads, 2);
    // loads goes up when a load begins, before its result is merged. Checking for silence without
    // this wait could pass before the page had done anything.
    QTRY_VERIFY(!p.page->refreshing());
    p.page->setSnapshot(snapshot(chats));
    QCOMPARE(said(), 0);
    QCOMPARE(list->currentIndex(), QModelIndex(focused));
    QCOMPARE(bar->value(), readAt);

    // The entry carries only an id and a name. The other 29 chats are missing from the catalog and
    // must stay as the snapshot has them.
    p.catalog = Json::array({Json{{"id", "5"}, {"name", "Переименованный чат"}}});
    p.clock.advance(VscodeChats::kCatalogRefreshMs);
    QTRY_COMPARE(p.loads, 3);
    QTRY_COMPARE(changed.size(), 1);
    // One dataChanged and a total of one means that no row was inserted or removed and the model
    // was not reset, any of which could move the focus or the scroll position.
    QCOMPARE(said(), 1);
    QCOMPARE(changed.at(0).at(0).value<QModelIndex>().row(), 5);
    QCOMPARE(cardTexts(p.page.get(), "name").at(5), QStringLiteral("Переименованный чат"));
    QCOMPARE(list->currentIndex(), QModelIndex(focused));
    QCOMPARE(QApplication::focusWidget(), list);
    QCOMPARE(bar->value(), readAt);
}

void VscodeChatsTest::screenshots()
{
    // A title too long for one line, an archived chat and a running one put the less common card
    // layouts into one picture.
    Json archived = chat("b", "Перенос сборки на новый сервер с длинным названием, которое не помещается в одну строку карточки",
                         "Сборка проходит, осталось проверить выкладку на тестовом стенде и обновить описание в README.");
    archived["archived"] = true;
    archived["last_turn_status"] = "interrupted";
    Json running = chat("c", "Исправить вход", "Ищу, где теряется токен");
    running["last_turn_status"] = "inProgress";
    Page p(snapshot(Json::array({chat("a", "Расписание команды", "Готово: таблица обновлена."), archived, running}),
                    Json(), "2026-03-05T09:07:00Z"),
           false);
    shot(p.page.get(), QStringLiteral("vscode_chats"));
    // Gives the test something to check when no screenshot folder is set.
    QCOMPARE(cardTexts(p.page.get(), "name").size(), 3);
}

ZELVORA_TEST(VscodeChatsTest)

#include "vscode_chats_test.moc"
