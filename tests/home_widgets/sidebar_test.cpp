/*
 * Drives the two sidebar widgets as a user would and watches both what they show and what they
 * call. ConversationSidebar is fed rows through setRows; its tests tap rows through the list's
 * viewport and observe the model's signals, the delegate's paint record and coroutine actions
 * supplied by the test. ProjectSidebar is run through a harness whose callbacks write to plain
 * lists, with the state changed by hand and then applied by refresh. Much of the work finishes in
 * the event loop, so outcomes are mostly awaited with the QTRY macros.
 */
#include "await_task.h"
#include "test_support.h"
#include "widget_helpers.h"

#include "appearance_theme.h"
#include "async.h"
#include "chat_list_delegate.h"
#include "chat_list_model.h"
#include "codex_bridge.h"
#include "errors.h"
#include "item_views.h"
#include "project_sidebar.h"
#include "workspace.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextDocument>
#include <QToolButton>
#include <QToolTip>

using namespace quillon;
using homewidgets::shot;
using zelvora::test::clickRow;
using zelvora::test::clickRowArea;
using zelvora::test::rowWith;

namespace {

// One row of each kind the tests need: a project with a folder, a project without one, and an
// editor chat, which is marked by from_vscode and carries its own vscode_id.
std::vector<Json> sampleRows()
{
    return {Json{{"id", "p1"}, {"label", "Отчёт по продажам"}, {"directory", "/home/owner/sales"}},
            Json{{"id", "p2"}, {"label", "Сайт"}, {"directory", nullptr}},
            Json{{"id", "ide:v1"}, {"label", "Чат VS Code"}, {"directory", "/src/app"}, {"vscode_id", "v1"},
                 {"from_vscode", true}}};
}

// Ids and labels follow the row number, so p7 starts out in row 7 and a test can work out which
// rows to expect.
std::vector<Json> manyRows(int count)
{
    std::vector<Json> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back(Json{{"id", "p" + std::to_string(i)}, {"label", "Проект " + std::to_string(i)}, {"directory", nullptr}});
    return rows;
}

// The chat's row as the list shows it.
QModelIndex chatRow(const ConversationSidebar &sidebar, const QString &id)
{
    return rowWith(sidebar.listView(), id, ChatListModel::IdRole);
}

// QVERIFY2 returns from this helper alone: a missing row is recorded as a failure, but the calling
// test carries on to its next line.
void tapRow(ConversationSidebar &sidebar, const QString &id)
{
    const QModelIndex row = chatRow(sidebar, id);
    QVERIFY2(row.isValid(), qPrintable(id));
    clickRow(sidebar.listView(), row);
}

// The parts are computed from the row's rectangle and the list's font as they are at this moment,
// so they must be asked for again after a resize, a scroll or a new font.
ChatListDelegate::Parts partsOf(const ConversationSidebar &sidebar, const QModelIndex &row)
{
    return sidebar.delegate()->partsOf(sidebar.listView()->visualRect(row), sidebar.listView()->font(), row);
}

// The ids of the rows painted since the last look.
QStringList paintedIds(const ConversationSidebar &sidebar)
{
    // Taking the record also empties it, so tests that wait for a paint add each result to a list
    // of their own. A row removed since it was painted would appear as an empty id.
    QStringList ids;
    for (const QPersistentModelIndex &row : sidebar.delegate()->takePainted())
        ids << row.data(ChatListModel::IdRole).toString();
    return ids;
}

// Whatever the model tells its view.
struct ModelTold {
    // Each spy records from its construction on, so creating this object marks the point from
    // which changes count. Signals sent earlier, such as those of the first filling, are not
    // included.
    QSignalSpy changed, inserted, removed, moved, reset, layout;
    explicit ModelTold(QAbstractItemModel *model)
        : changed(model, &QAbstractItemModel::dataChanged), inserted(model, &QAbstractItemModel::rowsInserted),
          removed(model, &QAbstractItemModel::rowsRemoved), moved(model, &QAbstractItemModel::rowsMoved),
          reset(model, &QAbstractItemModel::modelReset), layout(model, &QAbstractItemModel::layoutChanged)
    {
    }
    int total() const
    {
        return int(changed.size() + inserted.size() + removed.size() + moved.size() + reset.size() + layout.size());
    }
    // The rows each dataChanged named.
    QList<int> changedRows() const
    {
        // A dataChanged signal names its first and last row, both included, so a signal for rows 3
        // to 5 adds 3, 4 and 5. Rows stay in the order they were told and a row told twice appears
        // twice, which lets a comparison catch needless repeats.
        QList<int> rows;
        for (const QList<QVariant> &told : changed)
            for (int row = told[0].toModelIndex().row(); row <= told[1].toModelIndex().row(); ++row)
                rows << row;
        return rows;
    }
};

} // namespace

// The tests build their own sidebar each time and share nothing, so their order does not matter.
class ConversationSidebarTest : public QObject {
    Q_OBJECT
private slots:
    void searchAndEmptyTexts();
    void openRunsOnlyWhenSwitchingIsAllowed();
    void failuresAndWriterConflict();
    void rowsAreKeptUnlessTheyChange();
    void theFirstRowsFillTheListsHeight();
    void longPathsStayInsideTheSidebar();
    void aNewLookRecoloursTheRowsItHas();
    void rowLabelsMeasureAgainAfterANewLook();
    void aNameIsAsHighAsItsLaidOutText();
    void aPressHeldThroughARefreshStillCounts();
    void aRefreshKeepsThePlaceAndRepaintsOnlyWhatChanged();
};

void ConversationSidebarTest::searchAndEmptyTexts()
{
    // The arguments are the rows, the id of the open chat, whether switching is allowed, and the
    // actions. Empty actions are enough here because nothing is opened.
    ConversationSidebar sidebar({}, std::nullopt, true, {});
    sidebar.show();
    auto *empty = sidebar.findChild<QLabel *>(QStringLiteral("sidebar-empty"));
    QCOMPARE(empty->text(), QStringLiteral("Чатов пока нет. Подключите помощника и обновите список."));
    sidebar.setRows(sampleRows(), QStringLiteral("p1"), true);
    QCOMPARE(sidebar.shownRows().size(), std::size_t(3));
    auto *search = sidebar.findChild<QLineEdit *>(QStringLiteral("sidebar-chat-search"));
    QCOMPARE(search->placeholderText(), QStringLiteral("Найти чат или папку"));
    // The blanks around the word and its capitals are ignored. The match comes from p1's folder,
    // /home/owner/sales, since its label holds no such text.
    QTest::keyClicks(search, QStringLiteral(" SALES "));
    QCOMPARE(sidebar.shownRows().size(), std::size_t(1));
    JSON_COMPARE(sidebar.shownRows()[0]["id"], Json("p1"));
    // A search without a match has a different text from a list that has no chats at all, although
    // both use the same label.
    search->setText(QStringLiteral("нет такого"));
    QVERIFY(empty->isVisible());
    QCOMPARE(empty->text(), QStringLiteral("Чаты не найдены"));
    search->clear();
    // Rows come back to the view through the event loop, hence the wait before their geometry is
    // asked for.
    QTRY_VERIFY(chatRow(sidebar, QStringLiteral("p1")).isValid());
    QVERIFY(sidebar.listView()->isVisible());
    // The open chat shows its check; an editor chat its history button.
    QVERIFY(!partsOf(sidebar, chatRow(sidebar, QStringLiteral("p1"))).check.isNull());
    QVERIFY(partsOf(sidebar, chatRow(sidebar, QStringLiteral("p2"))).check.isNull());
    const QModelIndex editor = chatRow(sidebar, QStringLiteral("ide:v1"));
    QVERIFY(!sidebar.delegate()->areaRect(sidebar.listView()->visualRect(editor), editor, QStringLiteral("history")).isEmpty());
    const QModelIndex project = chatRow(sidebar, QStringLiteral("p1"));
    // An empty rectangle means that the row does not offer the area. A project's row has no
    // history button, so only the editor chat's may give a real one.
    QVERIFY(sidebar.delegate()->areaRect(sidebar.listView()->visualRect(project), project, QStringLiteral("history")).isEmpty());
}

void ConversationSidebarTest::rowsAreKeptUnlessTheyChange()
{
    std::vector<Json> rows = manyRows(200);
    ConversationSidebar sidebar(rows, QStringLiteral("p0"), true, {});
    sidebar.delegate()->watchPaints();
    sidebar.resize(320, 700);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    // A long list draws the rows in sight, not all of them.
    QStringList painted;
    QTRY_VERIFY((painted += paintedIds(sidebar), !painted.isEmpty()));
    // Paints still pending after the first batch are let through and added, so that the count
    // below covers the whole first display.
    QCoreApplication::processEvents();
    painted += paintedIds(sidebar);
    painted.removeDuplicates();
    // The bound is loose on purpose, as row heights depend on the font: a list 700 pixels high
    // must stay well under its 200 rows.
    QVERIFY2(painted.size() < 50, qPrintable(QString::number(painted.size())));
    ModelTold told(sidebar.model());
    sidebar.setRows(rows, QStringLiteral("p0"), true);
    // Setting equal rows again must not send a single signal of the six kinds watched.
    QCOMPARE(told.total(), 0);

    // One renamed chat and a new selection: only those rows are told.
    rows[7]["label"] = "Новое имя";
    sidebar.setRows(rows, QStringLiteral("p1"), true);
    // Equal totals mean that dataChanged was the only kind of signal: no reset, layout change,
    // insertion or removal came with it.
    QCOMPARE(told.total(), int(told.changed.size()));
    // Row 0 loses the open chat's mark, row 1 gains it and row 7 has the new label.
    QCOMPARE(told.changedRows(), (QList<int>{0, 1, 7}));
    QCOMPARE(chatRow(sidebar, QStringLiteral("p7")).data().toString(), QStringLiteral("Новое имя"));
    QVERIFY(chatRow(sidebar, QStringLiteral("p5")).isValid());

    // A new chat on top: one more row, the others move along.
    QPersistentModelIndex fifth = chatRow(sidebar, QStringLiteral("p5"));
    rows.insert(rows.begin(), Json{{"id", "p-new"}, {"label", "Свежий"}, {"directory", nullptr}});
    sidebar.setRows(rows, QStringLiteral("p1"), true);
    QCOMPARE(told.inserted.size(), 1);
    // Argument 1 of rowsInserted is the first new row, here the top one.
    QCOMPARE(told.inserted[0][1].toInt(), 0);
    // Besides the one insertion only dataChanged is allowed. A reset would lose the view's place
    // and the persistent index checked next.
    QCOMPARE(told.total(), int(told.changed.size()) + 1);
    QCOMPARE(fifth.data(ChatListModel::IdRole).toString(), QStringLiteral("p5"));
    // The persistent index follows its chat: p5 stood in row 5 and the row added above moves it to
    // 6.
    QCOMPARE(fifth.row(), 6);
    QTRY_VERIFY(sidebar.listView()->visualRect(chatRow(sidebar, QStringLiteral("p-new"))).top()
                < sidebar.listView()->visualRect(chatRow(sidebar, QStringLiteral("p1"))).top());
}

// The rows in sight are drawn as the list is first shown; those out of
// sight wait until they are scrolled to.
void ConversationSidebarTest::theFirstRowsFillTheListsHeight()
{
    std::vector<Json> rows;
    for (int i = 0; i < 200; ++i) {
        Json row{{"id", "p" + std::to_string(i)}, {"label", "Проект " + std::to_string(i)}, {"directory", nullptr}};
        // Rows 0, 3, 6 and so on have a folder and the others do not, so the list is filled by
        // rows of both kinds.
        if (i % 3 == 0)
            row["directory"] = "/home/owner/project-" + std::to_string(i);
        rows.push_back(std::move(row));
    }
    ConversationSidebar sidebar(rows, QStringLiteral("p0"), true, {});
    sidebar.delegate()->watchPaints();
    // Nothing may be painted before the list is shown.
    QVERIFY(sidebar.delegate()->takePainted().isEmpty());
    sidebar.resize(320, 700);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    QListView *list = sidebar.listView();
    QStringList painted;
    QTRY_VERIFY((painted += paintedIds(sidebar), !painted.isEmpty()));
    painted.removeDuplicates();
    QVERIFY(painted.size() > 5);
    int lowest = 0;
    for (const QString &id : painted) {
        const QRect row = list->visualRect(chatRow(sidebar, id));
        // Every row drawn is at least partly in sight.
        QVERIFY2(row.top() < list->viewport()->height(), qPrintable(QStringLiteral("%1: %2").arg(id).arg(row.top())));
        // QRect::bottom() is the last pixel inside the row, so the first pixel below it is one
        // more.
        lowest = std::max(lowest, row.bottom() + 1);
    }
    // The rows drawn have to reach the viewport's lower edge, or the first picture would have a
    // gap at the bottom.
    QVERIFY2(lowest >= list->viewport()->height(), qPrintable(QString::number(lowest)));
    // Rows are drawn from p0 without gaps, so n painted rows are p0 to p(n-1). With 12 painted the
    // last is p11, and p12 must not be among them.
    QVERIFY(!painted.contains(QStringLiteral("p%1").arg(painted.size())));
    // Scrolled to its end, the list draws its last rows.
    list->scrollToBottom();
    QTRY_VERIFY((painted += paintedIds(sidebar), painted.contains(QStringLiteral("p199"))));
}

void ConversationSidebarTest::openRunsOnlyWhenSwitchingIsAllowed()
{
    std::vector<QString> opened, read;
    int after = 0, refreshed = 0;
    // The gate holds the open action in the middle, which keeps the sidebar busy for as long as
    // the test needs to look at it.
    homewidgets::Gate gate;
    ConversationSidebarActions actions;
    // The row is taken by value, so it lives in the coroutine's frame and is still there after the
    // wait.
    actions.open = [&](Json row) -> QCoro::Task<bool> {
        opened.push_back(QString::fromStdString(row["id"].get<std::string>()));
        co_await gate.wait();
        co_return true;
    };
    // A false result means that no chat was opened, and afterOpen must then not run.
    actions.read = [&](Json row) -> QCoro::Task<bool> {
        read.push_back(QString::fromStdString(row["id"].get<std::string>()));
        co_return false;
    };
    actions.refresh = [&]() -> QCoro::Task<> {
        ++refreshed;
        co_return;
    };
    actions.afterOpen = [&] { ++after; };
    // Switching starts out forbidden, so the note is shown and the refresh button is off.
    ConversationSidebar sidebar(sampleRows(), std::nullopt, false, actions);
    sidebar.resize(260, 500);
    sidebar.show();
    QVERIFY(sidebar.findChild<QLabel *>(QStringLiteral("sidebar-note"))->isVisible());
    QVERIFY(!sidebar.findChild<QToolButton *>(QStringLiteral("sidebar-refresh"))->isEnabled());
    tapRow(sidebar, QStringLiteral("p2"));
    // The tap reached the row, yet the open action was not called.
    QCOMPARE(opened.size(), std::size_t(0));
    // Reading an editor chat stays possible.
    QVERIFY(clickRowArea(sidebar.listView(), chatRow(sidebar, QStringLiteral("ide:v1")), QStringLiteral("history")));
    QTRY_COMPARE(read.size(), std::size_t(1));
    // Reading finished with false, so the step that follows an opened chat was left out.
    QCOMPARE(after, 0);

    sidebar.setRows(sampleRows(), std::nullopt, true);
    QVERIFY(!sidebar.findChild<QLabel *>(QStringLiteral("sidebar-note"))->isVisible());
    tapRow(sidebar, QStringLiteral("p2"));
    QTRY_COMPARE(opened.size(), std::size_t(1));
    // The action is now waiting at the gate, and busy lasts until it ends.
    QVERIFY(sidebar.busy());
    QVERIFY(sidebar.findChild<QProgressBar *>(QStringLiteral("sidebar-progress"))->isVisible());
    shot(&sidebar, QStringLiteral("sidebar-busy"));
    // A second tap during the wait is dropped and not queued: the count is still 1, and after the
    // gate opens afterOpen runs once.
    tapRow(sidebar, QStringLiteral("p1"));
    QCOMPARE(opened.size(), std::size_t(1));
    gate.open();
    QTRY_COMPARE(after, 1);
    QVERIFY(!sidebar.busy());
    sidebar.findChild<QToolButton *>(QStringLiteral("sidebar-refresh"))->click();
    QTRY_COMPARE(refreshed, 1);
    // Refreshing the list opens nothing, so afterOpen keeps its count.
    QCOMPARE(after, 1);
}

void ConversationSidebarTest::failuresAndWriterConflict()
{
    int reads = 0;
    ConversationSidebarActions actions;
    actions.open = [&](Json row) -> QCoro::Task<bool> {
        // The row tapped chooses the failure: the editor chat has a vscode_id and gives the writer
        // conflict, a project gives an ordinary error.
        if (row.contains("vscode_id"))
            throw ThreadWriterConflict();
        throw FormatError(QStringLiteral("repeated cursor"), QStringLiteral("Неверная страница каталога"));
        // This line is never reached, but it makes the lambda a coroutine. Without it the
        // exceptions would be thrown at the call itself and not when the task is awaited.
        co_return false;
    };
    actions.read = [&](Json) -> QCoro::Task<bool> {
        ++reads;
        co_return false;
    };
    ConversationSidebar sidebar(sampleRows(), std::nullopt, true, actions);
    sidebar.resize(260, 500);
    sidebar.show();
    auto *error = sidebar.findChild<QLabel *>(QStringLiteral("sidebar-error"));
    auto *conflict = sidebar.findChild<QPushButton *>(QStringLiteral("writer-conflict-read"));
    tapRow(sidebar, QStringLiteral("p1"));
    // The error shown is FormatError's second text, the one written for the user; the first,
    // technical one does not appear.
    QTRY_COMPARE(sidebar.errorText().value_or(QString()), QStringLiteral("Неверная страница каталога"));
    QVERIFY(error->isVisible());
    // An ordinary failure offers no reading button. Only a writer conflict does, and the sidebar
    // then remembers the row concerned in conflictRow.
    QVERIFY(!conflict->isVisible());
    tapRow(sidebar, QStringLiteral("ide:v1"));
    QTRY_VERIFY(sidebar.conflictRow().has_value());
    QVERIFY(conflict->isVisible());
    shot(&sidebar, QStringLiteral("sidebar-writer-conflict"));
    conflict->click();
    QTRY_COMPARE(reads, 1);
    // Choosing to read settles the conflict: the error and its button go away even though the read
    // action returned false.
    QVERIFY(!sidebar.errorText());
    QVERIFY(!conflict->isVisible());
}

void ConversationSidebarTest::longPathsStayInsideTheSidebar()
{
    // The path is 12 + 8 × 17 + 11 = 159 characters long, far more than a sidebar 260 pixels wide
    // can show.
    const QString path = QStringLiteral("/home/owner/") + QStringLiteral("projects/clients/").repeated(8)
                         + QStringLiteral("bakery-site");
    ConversationSidebar sidebar({Json{{"id", "p1"}, {"label", "Сайт"}, {"directory", path.toStdString()}}},
                                QStringLiteral("p1"), true, {});
    sidebar.resize(260, 400);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    QListView *list = sidebar.listView();
    const QModelIndex row = chatRow(sidebar, QStringLiteral("p1"));
    QVERIFY(row.isValid());
    // The text is worked out anew at each call, from the folder part's present width, so the same
    // lambda serves before and after the resize.
    const auto shownPath = [&] {
        const QRect folder = partsOf(sidebar, row).directory;
        return sidebar.delegate()->directoryShown(list->font(), path, folder.width());
    };
    QTRY_VERIFY(shownPath().contains(QStringLiteral("…")));
    // The path is shortened before its end, so the last folder's name stays readable.
    QVERIFY(shownPath().endsWith(QStringLiteral("site")));
    const QRect folder = partsOf(sidebar, row).directory;
    // The width is measured in the folder line's own font, which the delegate derives from the
    // list's and which need not be the same.
    QVERIFY(QFontMetrics(sidebar.delegate()->directoryFont(list->font())).horizontalAdvance(shownPath()) <= folder.width());
    // The right edge is counted in the viewport, so it is mapped to the sidebar before it is
    // compared with the sidebar's width, less a margin of 8 pixels.
    const int right = list->viewport()->mapTo(&sidebar, QPoint(folder.right() + 1, 0)).x();
    QVERIFY2(right <= sidebar.width() - 8, qPrintable(QString::number(right)));
    // The whole path is the folder's tip.
    QHelpEvent tip(QEvent::ToolTip, folder.center(), list->viewport()->mapToGlobal(folder.center()));
    // Sending the event directly spares the test the hover delay and does not depend on where the
    // pointer really is.
    QApplication::sendEvent(list->viewport(), &tip);
    QTRY_COMPARE(QToolTip::text(), path);
    shot(&sidebar, QStringLiteral("sidebar-long-path"));
    // Given room, the whole path shows.
    sidebar.resize(1600, 400);
    QTRY_COMPARE(shownPath(), path);
}

void ConversationSidebarTest::aNewLookRecoloursTheRowsItHas()
{
    auto *sidebar = new ConversationSidebar(sampleRows(), QStringLiteral("p1"), true, {});
    sidebar->delegate()->watchPaints();
    std::unique_ptr<AppearanceApp> root = homewidgets::rooted(sidebar);
    root->resize(300, 400);
    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root.get()));
    // The delegate's colours are the default ones passed through skinColor for this widget, so the
    // expected values are computed and not written out.
    QCOMPARE(sidebar->delegate()->look().ink, skinColor(sidebar, QColor(defaultLook::darkInk)));
    const QColor before = sidebar->delegate()->look().ink;
    ModelTold told(sidebar->model());
    // Outstanding paints are handled and their record dropped, so that a paint seen later can only
    // come from the new look.
    QCoreApplication::processEvents();
    (void)sidebar->delegate()->takePainted();

    runDetached(root->controller()->apply(QStringLiteral("graphite")));
    // The look is applied by a detached task, so the change of ink is awaited. The other colours
    // are compared once it has arrived.
    QTRY_VERIFY(sidebar->delegate()->look().ink != before);
    QCOMPARE(sidebar->delegate()->look().ink, skinColor(sidebar, QColor(defaultLook::darkInk)));
    QCOMPARE(sidebar->delegate()->look().muted, skinColor(sidebar, QColor(defaultLook::mutedText)));
    QCOMPARE(sidebar->delegate()->look().selected, skinColor(sidebar, QColor(defaultLook::paleGreen)));
    // The rows drawn are the same rows, drawn anew.
    QCOMPARE(told.total(), 0);
    QStringList painted;
    QTRY_VERIFY((painted += paintedIds(*sidebar), !painted.isEmpty()));
    shot(root.get(), QStringLiteral("sidebar-graphite"));
}

// A row's height follows its name and its look: the list's height for a row
// is what a delegate measuring afresh gives for it.
void ConversationSidebarTest::rowLabelsMeasureAgainAfterANewLook()
{
    const QString name = QStringLiteral("Очень длинное имя чата, которое не помещается в одну строку");
    ConversationSidebar sidebar({Json{{"id", "p1"}, {"label", name.toStdString()}, {"directory", nullptr}},
                                 Json{{"id", "p2"}, {"label", "Второй"}, {"directory", nullptr}}},
                                std::nullopt, true, {});
    sidebar.resize(320, 400);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    QListView *list = sidebar.listView();
    // Gives an empty text when all heights agree and otherwise names the first row that differs,
    // with its actual and its expected height.
    const auto mismatch = [&]() -> QString {
        // The twin has measured nothing before, so it cannot repeat a height that the sidebar's
        // delegate kept too long. It needs the same spacing because that is part of a row's
        // height.
        ChatListDelegate twin;
        twin.setSpacing(sidebar.delegate()->spacing());
        for (int row = 0; row < sidebar.model()->rowCount(); ++row) {
            const QModelIndex index = sidebar.model()->index(row);
            QStyleOptionViewItem option;
            option.initFrom(list);
            option.font = list->font();
            // Only the width matters for the hint; the height is what is being asked for, so it is
            // given as 0.
            option.rect = QRect(0, 0, list->viewport()->width(), 0);
            const int fresh = twin.sizeHint(option, index).height();
            if (list->visualRect(index).height() != fresh)
                return QStringLiteral("row %1: %2, not %3").arg(row).arg(list->visualRect(index).height()).arg(fresh);
        }
        return {};
    };
    QTRY_VERIFY2(mismatch().isEmpty(), qPrintable(mismatch()));
    const int before = list->visualRect(chatRow(sidebar, QStringLiteral("p1"))).height();

    // The rule reaches the list through its object name and makes the font larger, so the heights
    // measured for the old font no longer apply.
    sidebar.setStyleSheet(QStringLiteral("QListView#sidebar-chat-list { font-size: 22px; }"));
    QTRY_VERIFY2(mismatch().isEmpty(), qPrintable(mismatch()));
    // The twin's agreement alone could hold if neither had noticed the new font, so the growth is
    // checked as well.
    QVERIFY(list->visualRect(chatRow(sidebar, QStringLiteral("p1"))).height() > before);

    // The added width lets a long name wrap later or not at all, so its height has to be measured
    // again.
    sidebar.resize(600, 400);
    QTRY_VERIFY2(mismatch().isEmpty(), qPrintable(mismatch()));

    // The ids stay while the long name moves from p1 to p2, which also gains a folder. A height
    // kept by id alone would now be wrong for both rows.
    sidebar.setRows({Json{{"id", "p1"}, {"label", "Короткое"}, {"directory", nullptr}},
                     Json{{"id", "p2"}, {"label", name.toStdString()}, {"directory", "/home/owner/site"}}},
                    std::nullopt, true);
    QTRY_VERIFY2(mismatch().isEmpty(), qPrintable(mismatch()));
}

// A name's height is that of its text laid out in its width, however the
// delegate comes to it: for names that fit, that nearly fit and that wrap,
// in scripts it knows and others, in small, large and bold fonts.
void ConversationSidebarTest::aNameIsAsHighAsItsLaidOutText()
{
    // The names include kerned pairs, ligature letters, combining accents, an emoji, blanks at the
    // edges and one word with no place to break, cases where adding up single letter widths can
    // differ from the laid-out text.
    const QStringList names = {QStringLiteral("Чат о проекте 17"),
                               QStringLiteral("Сайт"),
                               QStringLiteral("AVAVAVAV Wavy Tokyo"),
                               QStringLiteral("office fiffle ffi"),
                               QStringLiteral("Ελληνικά γράμματα ΆΈ"),
                               QStringLiteral("Ωмега x ÆØÅ ß"),
                               QStringLiteral("名前のチャット"),
                               QStringLiteral("ракета 🚀 запуск"),
                               QStringLiteral("cafe\u0301 e\u0301te\u0301"),
                               QStringLiteral("   пробелы   по краям   "),
                               QStringLiteral("Очень длинное имя чата, которое не помещается в одну строку"),
                               QString(40, u'Ш')};
    std::vector<Json> rows;
    for (int i = 0; i < names.size(); ++i)
        rows.push_back(Json{{"id", "p" + std::to_string(i)}, {"label", names[i].toStdString()}, {"directory", nullptr}});
    ConversationSidebar sidebar(rows, std::nullopt, true, {});
    QFont small = sidebar.listView()->font();
    small.setPixelSize(13);
    QFont large = small;
    large.setPixelSize(22);
    QFont bold = small;
    bold.setBold(true);
    for (const QFont &font : {small, large, bold}) {
        const QFontMetrics metrics(font);
        for (int row = 0; row < names.size(); ++row) {
            const QModelIndex index = sidebar.model()->index(row);
            // Steps of 3 from 40 end at 418, which makes 127 widths. With 12 names and 3 fonts
            // that is 4572 comparisons, enough to meet the widths where a name only just fits.
            for (int width = 40; width <= 420; width += 3) {
                // A new delegate for each width starts without earlier measurements, so each
                // result stands on its own.
                ChatListDelegate fresh;
                const QRect label = fresh.partsOf(QRect(0, 0, width, 0), font, index).label;
                // The height is that of the wrapped text, limited to two lines and 2 pixels: with
                // a line spacing of 16 the limit is 34. A width below 1 is raised to 1 so that the
                // layout rectangle is never empty.
                const int laidOut = std::min(
                    metrics.boundingRect(QRect(0, 0, std::max(label.width(), 1), 2000),
                                         Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, names[row])
                        .height(),
                    metrics.lineSpacing() * 2 + 2);
                QVERIFY2(label.height() == laidOut, qPrintable(QStringLiteral("%1 at %2 in %3 px: %4, not %5")
                                                                   .arg(names[row])
                                                                   .arg(width)
                                                                   .arg(font.pixelSize())
                                                                   .arg(label.height())
                                                                   .arg(laidOut)));
            }
        }
    }
}

// A press on a row's button that a refresh overtakes still reads the chat
// when it is let go: the refresh redraws the row, it does not replace it.
void ConversationSidebarTest::aPressHeldThroughARefreshStillCounts()
{
    int reads = 0;
    ConversationSidebarActions actions;
    actions.read = [&](Json) -> QCoro::Task<bool> {
        ++reads;
        co_return false;
    };
    std::vector<Json> rows = sampleRows();
    ConversationSidebar sidebar(rows, QStringLiteral("p1"), true, actions);
    sidebar.resize(260, 500);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    QListView *list = sidebar.listView();
    const QModelIndex editor = chatRow(sidebar, QStringLiteral("ide:v1"));
    // The button's place is taken before the refresh, as the press has to land on the row where it
    // stands now.
    const QPoint button = sidebar.delegate()->areaRect(list->visualRect(editor), editor, QStringLiteral("history")).center();
    QTest::mousePress(list->viewport(), Qt::LeftButton, Qt::NoModifier, button);
    // The refresh does both things that could lose the press: it renames the pressed chat and,
    // with a new row on top, moves it from row 2 to row 3.
    rows[2]["label"] = "Чат VS Code, новое имя";
    rows.insert(rows.begin(), Json{{"id", "p0"}, {"label", "Новый"}, {"directory", nullptr}});
    sidebar.setRows(rows, QStringLiteral("p1"), true);
    // The same rows again: a refresh that changes nothing must not drop the press either.
    sidebar.setRows(rows, QStringLiteral("p1"), true);
    QCoreApplication::processEvents();
    // The earlier index is not persistent and still names row 2, so the chat is looked up again by
    // its id.
    const QModelIndex moved = chatRow(sidebar, QStringLiteral("ide:v1"));
    // The release goes to the button's new place, as press and release have to meet the same
    // chat's area.
    const QPoint movedButton = sidebar.delegate()->areaRect(list->visualRect(moved), moved, QStringLiteral("history")).center();
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, Qt::NoModifier, movedButton);
    QTRY_COMPARE(reads, 1);
}

// A list scrolled to its middle keeps its place through refreshes; one that
// changed nothing tells nothing and draws nothing, one that renamed a chat in
// sight draws that row alone.
void ConversationSidebarTest::aRefreshKeepsThePlaceAndRepaintsOnlyWhatChanged()
{
    std::vector<Json> rows = manyRows(200);
    ConversationSidebar sidebar(rows, QStringLiteral("p0"), true, {});
    sidebar.delegate()->watchPaints();
    sidebar.resize(320, 600);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    QListView *list = sidebar.listView();
    // With p100 at the top there are rows above and below, so a view that jumped to either end
    // would be noticed.
    list->scrollTo(chatRow(sidebar, QStringLiteral("p100")), QAbstractItemView::PositionAtTop);
    QTRY_VERIFY(list->verticalScrollBar()->value() > 0);
    QStringList painted;
    QTRY_VERIFY((painted += paintedIds(sidebar), painted.contains(QStringLiteral("p100"))));
    // Paints caused by the scrolling are handled and dropped here, or they would be taken for
    // paints of the refresh.
    QCoreApplication::processEvents();
    (void)paintedIds(sidebar);
    const int place = list->verticalScrollBar()->value();
    // A point just inside the corner identifies the top row. No row is inserted or removed in this
    // test, so this plain index can be compared again at the end.
    const QModelIndex top = list->indexAt(QPoint(4, 4));
    ModelTold told(sidebar.model());

    sidebar.setRows(rows, QStringLiteral("p0"), true);
    QCoreApplication::processEvents();
    QCOMPARE(told.total(), 0);
    // Without a change there is neither a signal nor a paint.
    QCOMPARE(paintedIds(sidebar), QStringList());

    // Row 102 is two below the top row and so in sight. A row out of sight would not be painted
    // and the wait below would run out.
    rows[102]["label"] = "Проект сто два, новое имя";
    sidebar.setRows(rows, QStringLiteral("p0"), true);
    painted.clear();
    QTRY_VERIFY((painted += paintedIds(sidebar), !painted.isEmpty()));
    // One more round of the event loop gives a needless repaint of other rows the chance to show
    // up before the list is compared.
    QCoreApplication::processEvents();
    painted += paintedIds(sidebar);
    painted.removeDuplicates();
    QCOMPARE(painted, QStringList{QStringLiteral("p102")});
    QCOMPARE(told.changedRows(), QList<int>{102});
    // The scroll position and the row in the corner are both checked, since the same scroll value
    // could show another row if heights above had changed.
    QCOMPARE(list->verticalScrollBar()->value(), place);
    QCOMPARE(list->indexAt(QPoint(4, 4)), top);
}
// Covers what ProjectSidebar adds around the chat list: one composer text per chat, the dialogs
// and their questions, and buttons that follow the state. Each test makes its own SidebarHarness
// and compares the order and wording of the calls it recorded.
class ProjectSidebarTest : public QObject {
    Q_OBJECT
private slots:
    void chatSwitchKeepsEachComposerText();
    void editorChatAsksFirst();
    void newProjectDialog();
    void connectFolderDialog();
    void goneSidebarEndsItsDialogWaits();
    void controlsFollowTheController();
};

namespace {

// The sidebar receives the addresses of input and chatInputs, and its callbacks use this object.
// It is therefore declared last, so that it is destroyed first, while all it refers to still
// exists.
struct SidebarHarness {
    QTextDocument input;
    ChatInputs chatInputs;
    ProjectSidebarState state;
    std::vector<QString> calls;
    std::vector<QString> guarded;
    int tabSwitches = 0, published = 0;
    std::unique_ptr<ProjectSidebar> sidebar;

    SidebarHarness()
    {
        state.connected = true;
        state.authenticated = true;
        BrennikProject a(QStringLiteral("pa"), QStringLiteral("Проект А"));
        // Project A has a title but no folder or thread. Project B has both, which the tests for
        // editor chats need to match a chat to it.
        a.title = QStringLiteral("Продажи");
        BrennikProject b(QStringLiteral("pb"), QStringLiteral("Проект Б"));
        b.directory = QStringLiteral("/home/owner/site");
        b.threadId = QStringLiteral("thread-b");
        state.projectRows = {projectSidebarRow(a), projectSidebarRow(b)};
        state.selectedId = QStringLiteral("pa");
        ProjectSidebarActions actions;
        // The sidebar asks for the state and gets a copy. A test that changes state has to call
        // refresh before the controls show it.
        actions.state = [this] { return state; };
        actions.selectProject = [this](QString id) -> QCoro::Task<> {
            calls.push_back(QStringLiteral("select ") + id);
            state.selectedId = id;
            co_return;
        };
        // Continuing a chat leaves project B selected whatever id was passed, which fits the one
        // editor chat that the tests use.
        actions.continueVscodeChat = [this](QString id, QString directory) -> QCoro::Task<> {
            calls.push_back(QStringLiteral("continue ") + id + QLatin1Char(' ') + directory);
            state.selectedId = QStringLiteral("pb");
            co_return;
        };
        // This name stands for a refusal. The exception is raised inside the coroutine and so
        // reaches whoever awaits it, here the guard.
        actions.createProject = [this](QString name) -> QCoro::Task<> {
            if (name == QStringLiteral("занято"))
                throw UserError(QStringLiteral("Сначала остановите текущую задачу"));
            calls.push_back(QStringLiteral("create ") + name);
            co_return;
        };
        actions.addProjectRoot = [this](QString path) -> QCoro::Task<> {
            calls.push_back(QStringLiteral("root ") + path);
            co_return;
        };
        actions.openDirectory = [this](QString path) -> QCoro::Task<> {
            calls.push_back(QStringLiteral("open ") + path);
            co_return;
        };
        actions.disconnect = [this]() -> QCoro::Task<> {
            calls.push_back(QStringLiteral("disconnect"));
            co_return;
        };
        actions.settings = [this]() -> QCoro::Task<> {
            calls.push_back(QStringLiteral("settings"));
            co_return;
        };
        // Writes one entry per guarded action, "ok" or the failure's text, and lets no exception
        // out. The size of guarded therefore tells how many actions have finished, and tests wait
        // on it.
        actions.guard = [this](std::function<QCoro::Task<>()> action) -> QCoro::Task<> {
            try {
                co_await action();
                guarded.push_back(QStringLiteral("ok"));
            } catch (...) {
                guarded.push_back(currentFailureText());
            }
        };
        actions.showWorkspaceTab = [this] { ++tabSwitches; };
        actions.publishSnapshot = [this] { ++published; };
        sidebar = std::make_unique<ProjectSidebar>(&input, &chatInputs, std::move(actions));
        // As the screen does once it made the sidebar.
        sidebar->refresh();
        sidebar->resize(260, 560);
        sidebar->show();
    }

    // The chat's row, once the list shows it.
    QModelIndex row(const QString &id) const
    {
        // The result of the wait is dropped because the index tells the same: after a timeout it
        // may be invalid, and the caller checks it. The list must be visible too, since a hidden
        // one cannot be tapped.
        QModelIndex found;
        (void)QTest::qWaitFor([&] {
            found = chatRow(*sidebar->chatList(), id);
            return found.isValid() && sidebar->chatList()->listView()->isVisible();
        });
        return found;
    }
    void tap(const QString &id) const
    {
        const QModelIndex found = row(id);
        QVERIFY2(found.isValid(), qPrintable(id));
        clickRow(sidebar->chatList()->listView(), found);
    }
};

} // namespace

void ProjectSidebarTest::chatSwitchKeepsEachComposerText()
{
    SidebarHarness h;
    // The text is typed while project A is selected, so it belongs to A's chat.
    h.input.setPlainText(QStringLiteral("x"));
    h.tap(QStringLiteral("pb"));
    QTRY_COMPARE(h.calls.size(), std::size_t(1));
    // The snapshot is published late in the switch, so the composer is compared only after this
    // wait.
    QTRY_COMPARE(h.published, 1);
    QCOMPARE(h.calls[0], QStringLiteral("select pb"));
    // Chat B has no text stored yet and so starts with an empty composer; the x is kept for A.
    QCOMPARE(h.input.toPlainText(), QString());
    QCOMPARE(h.tabSwitches, 1);
    h.input.setPlainText(QStringLiteral("y"));
    // The list is waited for again, as the switch may still be settling when the next tap is due.
    QTRY_VERIFY(h.row(QStringLiteral("pa")).isValid());
    h.tap(QStringLiteral("pa"));
    QTRY_COMPARE(h.published, 2);
    // Returning to A brings back its x, while the y is stored under B's id.
    QCOMPARE(h.input.toPlainText(), QStringLiteral("x"));
    QCOMPARE(h.chatInputs[QStringLiteral("pb")], QStringLiteral("y"));
    shot(h.sidebar.get(), QStringLiteral("project-sidebar"));
}

void ProjectSidebarTest::editorChatAsksFirst()
{
    SidebarHarness h;
    // The editor chat matched to project B opens through the question.
    h.state.vscodeChats = {Json{{"id", "thread-b"}, {"name", "из редактора"}, {"directory", "/src/b"}}};
    // Thread-b is also project B's thread id, so the chat joins B's row and gives it no second
    // one.
    h.sidebar->refresh();
    h.input.setPlainText(QStringLiteral("черновик"));
    h.tap(QStringLiteral("pb"));
    QDialog *dialog = nullptr;
    // The dialog opens from a task, so it is looked for until found. The extra parentheses allow
    // the assignment inside the macro.
    QTRY_VERIFY((dialog = homewidgets::openDialog(QStringLiteral("open-source-chat-dialog"))));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Открыть исходный чат?"));
    dialog->findChild<QPushButton *>(QStringLiteral("open-source-chat-cancel"))->click();
    // The open action ends only once the dialog is answered, so an idle list shows that the
    // cancelled attempt is over and the checks below are final.
    QTRY_VERIFY(!h.sidebar->chatList()->busy());
    QVERIFY(h.calls.empty());
    QCOMPARE(h.input.toPlainText(), QStringLiteral("черновик"));

    QTRY_VERIFY(h.row(QStringLiteral("pb")).isValid());
    h.tap(QStringLiteral("pb"));
    QTRY_VERIFY((dialog = homewidgets::openDialog(QStringLiteral("open-source-chat-dialog"))));
    // The question names project B's own folder, not the chat's /src/b, and the same folder is
    // passed on when the chat is continued.
    QVERIFY(dialog->findChildren<QLabel *>().back()->text().endsWith(QStringLiteral("папке:\n/home/owner/site")));
    shot(dialog, QStringLiteral("open-source-chat-dialog"));
    dialog->findChild<QPushButton *>(QStringLiteral("open-source-chat-confirm"))->click();
    QTRY_COMPARE(h.calls.size(), std::size_t(1));
    QCOMPARE(h.calls[0], QStringLiteral("continue thread-b /home/owner/site"));
    QTRY_COMPARE(h.published, 1);
}

void ProjectSidebarTest::newProjectDialog()
{
    SidebarHarness h;
    h.input.setPlainText(QStringLiteral("пропадёт"));
    h.sidebar->findChild<QPushButton *>(QStringLiteral("sidebar-new-project"))->click();
    QDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = homewidgets::openDialog(QStringLiteral("new-project-dialog"))));
    auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("new-project-name"));
    QCOMPARE(name->placeholderText(), QStringLiteral("Например: расписание моей команды"));
    // The field takes 80 characters, so the 81st key has no effect.
    QTest::keyClicks(name, QString(81, QLatin1Char('a')));
    QCOMPARE(name->text().size(), 80);
    // A name of blanks keeps the dialog open and creates nothing.
    name->setText(QStringLiteral("   "));
    dialog->findChild<QPushButton *>(QStringLiteral("new-project-create"))->click();
    QVERIFY(dialog->isVisible());
    name->setText(QStringLiteral("  Расписание  "));
    shot(dialog, QStringLiteral("new-project-dialog"));
    dialog->findChild<QPushButton *>(QStringLiteral("new-project-create"))->click();
    // The guard's entry comes after the action has ended, so the composer and the tab can be
    // checked from here on.
    QTRY_COMPARE(h.guarded.size(), std::size_t(1));
    QCOMPARE(h.calls, std::vector<QString>{QStringLiteral("create Расписание")});
    QCOMPARE(h.input.toPlainText(), QString());
    QCOMPARE(h.tabSwitches, 1);
    // The old text is discarded on success and not stored under the previous chat.
    QVERIFY(h.chatInputs.empty());

    // A refusal reaches the guard; the composer stays as it was.
    h.input.setPlainText(QStringLiteral("остаётся"));
    h.sidebar->findChild<QPushButton *>(QStringLiteral("sidebar-new-project"))->click();
    QTRY_VERIFY((dialog = homewidgets::openDialog(QStringLiteral("new-project-dialog"))));
    dialog->findChild<QLineEdit *>(QStringLiteral("new-project-name"))->setText(QStringLiteral("занято"));
    dialog->findChild<QPushButton *>(QStringLiteral("new-project-create"))->click();
    // The second entry is the refusal. The composer is not cleared and the tab count stays at 1,
    // so both steps must come after a successful creation.
    QTRY_COMPARE(h.guarded.size(), std::size_t(2));
    QCOMPARE(h.guarded[1], QStringLiteral("Сначала остановите текущую задачу"));
    QCOMPARE(h.input.toPlainText(), QStringLiteral("остаётся"));
    QCOMPARE(h.tabSwitches, 1);
}

// A sidebar destroyed over its open dialogs ends their waits at once: the
// waiting code finishes without acting, and nothing stays suspended.
void ProjectSidebarTest::goneSidebarEndsItsDialogWaits()
{
    SidebarHarness h;
    h.state.vscodeChats = {Json{{"id", "thread-b"}, {"name", "из редактора"}, {"directory", "/src/b"}}};
    h.sidebar->refresh();
    // Two waits are opened in different ways: this one by a tap through the list, the other by
    // calling newProject directly.
    h.tap(QStringLiteral("pb"));
    QTRY_VERIFY(homewidgets::openDialog(QStringLiteral("open-source-chat-dialog")));
    zelvora::test::Outcome<bool> named;
    // The returned task is kept in a variable while it waits, and its ending is written to named,
    // which is declared first and so outlives it.
    auto naming = zelvora::test::captureVoid(h.sidebar->newProject(), &named);
    QTRY_VERIFY(homewidgets::openDialog(QStringLiteral("new-project-dialog")));
    // A QPointer becomes null when its object is destroyed, which shows below that the inner list
    // went with the sidebar.
    QPointer<QWidget> chatList = h.sidebar->chatList();
    h.sidebar.reset();
    // The wait has to end without an answer from the user and without a failure. Nothing was
    // called and the guard was not entered, so the ended dialog counts as a cancelled one.
    QTRY_VERIFY(named.done);
    QVERIFY(!named.failure);
    QVERIFY(!chatList);
    QVERIFY(h.calls.empty());
    QVERIFY(h.guarded.empty());
}

void ProjectSidebarTest::connectFolderDialog()
{
    SidebarHarness h;
    h.sidebar->findChild<QPushButton *>(QStringLiteral("sidebar-open-directory"))->click();
    QDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = homewidgets::openDialog(QStringLiteral("open-directory-dialog"))));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Подключить существующий проект"));
    // Wide enough for the title as the window system shows it, program name included.
    QFont bold = dialog->font();
    // Title bars often use bold text, so the width is measured in bold as the wider case.
    bold.setBold(true);
    QVERIFY(dialog->width() >= QFontMetrics(bold).horizontalAdvance(dialog->windowTitle() + QStringLiteral(" — ")
                                                                      + QGuiApplication::applicationDisplayName()));
    dialog->findChild<QLineEdit *>(QStringLiteral("open-directory-path"))->setText(QStringLiteral("   "));
    dialog->findChild<QPushButton *>(QStringLiteral("open-directory-connect"))->click();
    // A blank path closes the dialog and does nothing more, unlike a blank project name, which
    // keeps its dialog open.
    QTRY_VERIFY(!dialog->isVisible());
    // Pending work gets a turn first, so that a call made late would still be seen.
    QCoreApplication::processEvents();
    QVERIFY(h.calls.empty());
    QVERIFY(h.guarded.empty());

    h.input.setPlainText(QStringLiteral("текст"));
    h.sidebar->findChild<QPushButton *>(QStringLiteral("sidebar-open-directory"))->click();
    QTRY_VERIFY((dialog = homewidgets::openDialog(QStringLiteral("open-directory-dialog"))));
    dialog->findChild<QLineEdit *>(QStringLiteral("open-directory-path"))->setText(QStringLiteral(" /home/owner/site "));
    shot(dialog, QStringLiteral("open-directory-dialog"));
    dialog->findChild<QPushButton *>(QStringLiteral("open-directory-connect"))->click();
    // One entry stands for both calls below, so they run inside a single guarded action and a
    // failure of the first would keep the second from running.
    QTRY_COMPARE(h.guarded.size(), std::size_t(1));
    // The blanks around the path are removed, and the folder is added as a root before it is
    // opened.
    QCOMPARE(h.calls, (std::vector<QString>{QStringLiteral("root /home/owner/site"), QStringLiteral("open /home/owner/site")}));
    QCOMPARE(h.input.toPlainText(), QString());
}

void ProjectSidebarTest::controlsFollowTheController()
{
    SidebarHarness h;
    auto *status = h.sidebar->findChild<QLabel *>(QStringLiteral("sidebar-status"));
    auto *disconnect = h.sidebar->findChild<QPushButton *>(QStringLiteral("sidebar-disconnect"));
    auto *newProject = h.sidebar->findChild<QPushButton *>(QStringLiteral("sidebar-new-project"));
    auto *openFolder = h.sidebar->findChild<QPushButton *>(QStringLiteral("sidebar-open-directory"));
    // The harness starts connected and authenticated, and this text needs both.
    QCOMPARE(status->text(), QStringLiteral("Codex на связи"));
    QVERIFY(disconnect->isVisible());

    h.state.authenticated = false;
    h.sidebar->refresh();
    QCOMPARE(status->text(), QStringLiteral("Связь не установлена"));
    // The icon follows connected alone, so it stays on while the text already reports no link.
    QVERIFY(h.sidebar->findChild<QLabel *>(QStringLiteral("sidebar-status-icon"))->property("connected").toBool());

    // While connecting, the disconnect button is hidden and both project buttons stay usable, but
    // a tap on a chat does nothing.
    h.state.connecting = true;
    h.state.connected = false;
    h.sidebar->refresh();
    QVERIFY(!disconnect->isVisible());
    QVERIFY(newProject->isEnabled());
    QVERIFY(openFolder->isEnabled());
    QTRY_VERIFY(h.row(QStringLiteral("pb")).isValid());
    h.tap(QStringLiteral("pb"));
    QCoreApplication::processEvents();
    QVERIFY(h.calls.empty());

    h.state.connecting = false;
    h.state.connected = true;
    // A running task keeps the disconnect button in sight but off, so it does not vanish from the
    // layout.
    h.state.busy = true;
    h.sidebar->refresh();
    QVERIFY(!newProject->isEnabled());
    QVERIFY(!openFolder->isEnabled());
    QVERIFY(disconnect->isVisible());
    QVERIFY(!disconnect->isEnabled());
    h.state.busy = false;
    // A running switch blocks only the folder button, while a new project may still be started.
    h.state.switchingProject = true;
    h.sidebar->refresh();
    QVERIFY(newProject->isEnabled());
    QVERIFY(!openFolder->isEnabled());
    // openSidebarChat itself refuses while a switch runs.
    bool opened = true;
    const Json row = Json{{"id", "pb"}};
    runDetached([&]() -> QCoro::Task<> { opened = co_await h.sidebar->openSidebarChat(row); }());
    // The variable started as true, so false shows that the call has answered and has refused.
    QTRY_VERIFY(!opened);
    h.state.switchingProject = false;
    h.sidebar->refresh();
    disconnect->click();
    h.sidebar->findChild<QPushButton *>(QStringLiteral("sidebar-settings"))->click();
    // Both buttons reach their action, in the order they were clicked, but the single guard entry
    // shows that only one of them goes through the guard.
    QTRY_COMPARE(h.calls, (std::vector<QString>{QStringLiteral("disconnect"), QStringLiteral("settings")}));
    QCOMPARE(h.guarded.size(), std::size_t(1));
}

// Both classes declare Q_OBJECT in a source file, so their generated code has to be included at
// its end, where the classes are complete.
ZELVORA_TEST(ConversationSidebarTest)
ZELVORA_TEST(ProjectSidebarTest)
#include "sidebar_test.moc"
