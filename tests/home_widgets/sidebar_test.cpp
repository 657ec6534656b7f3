#include "await_task.h"
#include "test_support.h"
#include "widget_helpers.h"

#include "appearance_theme.h"
#include "async.h"
#include "codex_bridge.h"
#include "errors.h"
#include "project_sidebar.h"
#include "workspace.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QToolButton>

using namespace quillon;
using homewidgets::shot;

namespace {

void tap(QWidget *widget)
{
    QVERIFY(widget);
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
}

std::vector<Json> sampleRows()
{
    return {Json{{"id", "p1"}, {"label", "Отчёт по продажам"}, {"directory", "/home/owner/sales"}},
            Json{{"id", "p2"}, {"label", "Сайт"}, {"directory", nullptr}},
            Json{{"id", "ide:v1"}, {"label", "Чат VS Code"}, {"directory", "/src/app"}, {"vscode_id", "v1"},
                 {"from_vscode", true}}};
}

} // namespace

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
};

void ConversationSidebarTest::searchAndEmptyTexts()
{
    ConversationSidebar sidebar({}, std::nullopt, true, {});
    sidebar.show();
    auto *empty = sidebar.findChild<QLabel *>(QStringLiteral("sidebar-empty"));
    QCOMPARE(empty->text(), QStringLiteral("Чатов пока нет. Подключите помощника и обновите список."));
    sidebar.setRows(sampleRows(), QStringLiteral("p1"), true);
    QCOMPARE(sidebar.shownRows().size(), std::size_t(3));
    auto *search = sidebar.findChild<QLineEdit *>(QStringLiteral("sidebar-chat-search"));
    QCOMPARE(search->placeholderText(), QStringLiteral("Найти чат или папку"));
    QTest::keyClicks(search, QStringLiteral(" SALES "));
    QCOMPARE(sidebar.shownRows().size(), std::size_t(1));
    JSON_COMPARE(sidebar.shownRows()[0]["id"], Json("p1"));
    search->setText(QStringLiteral("нет такого"));
    QVERIFY(empty->isVisible());
    QCOMPARE(empty->text(), QStringLiteral("Чаты не найдены"));
    search->clear();
    QTRY_VERIFY(sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-p1")));
    QVERIFY(sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-p1"))->findChild<QLabel *>(QStringLiteral("sidebar-row-check")));
    QVERIFY(!sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-p2"))->findChild<QLabel *>(QStringLiteral("sidebar-row-check")));
    QVERIFY(sidebar.findChild<QToolButton *>(QStringLiteral("sidebar-history-ide:v1")));
    QVERIFY(!sidebar.findChild<QToolButton *>(QStringLiteral("sidebar-history-p1")));
}

void ConversationSidebarTest::rowsAreKeptUnlessTheyChange()
{
    std::vector<Json> rows;
    for (int i = 0; i < 200; ++i)
        rows.push_back(Json{{"id", "p" + std::to_string(i)}, {"label", "Проект " + std::to_string(i)}, {"directory", nullptr}});
    ConversationSidebar sidebar(rows, QStringLiteral("p0"), true, {});
    // A long list is made in steps after it is painted, not all at once.
    QVERIFY(sidebar.rowsMade() < 200);
    sidebar.resize(320, 700);
    sidebar.show();
    QTRY_COMPARE(sidebar.rowsMade(), 200);
    sidebar.setRows(rows, QStringLiteral("p0"), true);
    QCOMPARE(sidebar.rowsMade(), 200);

    // One renamed chat and a new selection: only those rows are made again.
    rows[7]["label"] = "Новое имя";
    sidebar.setRows(rows, QStringLiteral("p1"), true);
    QCOMPARE(sidebar.rowsMade(), 203);
    QVERIFY(sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-p5")));
    QTRY_COMPARE(sidebar.findChildren<QWidget *>(QStringLiteral("sidebar-chat-p7")).size(), 1);
    QCOMPARE(sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-p7"))
                 ->findChild<QLabel *>(QStringLiteral("sidebar-row-label"))
                 ->text(),
             QStringLiteral("Новое имя"));

    // A new chat on top: one more row, the others move along.
    rows.insert(rows.begin(), Json{{"id", "p-new"}, {"label", "Свежий"}, {"directory", nullptr}});
    sidebar.setRows(rows, QStringLiteral("p1"), true);
    QCOMPARE(sidebar.rowsMade(), 204);
    QCOMPARE(sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-p5"))->parentWidget()->layout()->itemAt(0)->widget(),
             sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-p-new")));
    QTRY_VERIFY(sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-p-new"))->geometry().top()
                < sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-p1"))->geometry().top());
}

// The rows in sight are made as the list is first shown, laid out before
// anything is painted; those out of sight wait for the steps after it.
void ConversationSidebarTest::theFirstRowsFillTheListsHeight()
{
    std::vector<Json> rows;
    for (int i = 0; i < 200; ++i) {
        Json row{{"id", "p" + std::to_string(i)}, {"label", "Проект " + std::to_string(i)}, {"directory", nullptr}};
        if (i % 3 == 0)
            row["directory"] = "/home/owner/project-" + std::to_string(i);
        rows.push_back(std::move(row));
    }
    ConversationSidebar sidebar(rows, QStringLiteral("p0"), true, {});
    QCOMPARE(sidebar.rowsMade(), 0);
    sidebar.resize(320, 700);
    sidebar.show();
    auto *list = sidebar.findChild<QScrollArea *>(QStringLiteral("sidebar-chat-list"));
    const int made = sidebar.rowsMade();
    QVERIFY(made > 5);
    int lowest = 0;
    for (int i = 0; i < made; ++i) {
        QWidget *row = sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-p%1").arg(i));
        QVERIFY(row && row->isVisible());
        const int top = row->mapTo(list->viewport(), QPoint(0, 0)).y();
        // Every row made is at least partly in sight.
        QVERIFY2(top < list->viewport()->height(), qPrintable(QStringLiteral("%1: %2").arg(i).arg(top)));
        lowest = std::max(lowest, top + row->height());
    }
    QVERIFY2(lowest >= list->viewport()->height(), qPrintable(QString::number(lowest)));
    QVERIFY(!sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-p%1").arg(made)));
    QTRY_COMPARE(sidebar.rowsMade(), 200);
}

void ConversationSidebarTest::openRunsOnlyWhenSwitchingIsAllowed()
{
    std::vector<QString> opened, read;
    int after = 0, refreshed = 0;
    homewidgets::Gate gate;
    ConversationSidebarActions actions;
    actions.open = [&](Json row) -> QCoro::Task<bool> {
        opened.push_back(QString::fromStdString(row["id"].get<std::string>()));
        co_await gate.wait();
        co_return true;
    };
    actions.read = [&](Json row) -> QCoro::Task<bool> {
        read.push_back(QString::fromStdString(row["id"].get<std::string>()));
        co_return false;
    };
    actions.refresh = [&]() -> QCoro::Task<> {
        ++refreshed;
        co_return;
    };
    actions.afterOpen = [&] { ++after; };
    ConversationSidebar sidebar(sampleRows(), std::nullopt, false, actions);
    sidebar.resize(260, 500);
    sidebar.show();
    QVERIFY(sidebar.findChild<QLabel *>(QStringLiteral("sidebar-note"))->isVisible());
    QVERIFY(!sidebar.findChild<QToolButton *>(QStringLiteral("sidebar-refresh"))->isEnabled());
    tap(sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-p2")));
    QCOMPARE(opened.size(), std::size_t(0));
    // Reading an editor chat stays possible.
    sidebar.findChild<QToolButton *>(QStringLiteral("sidebar-history-ide:v1"))->click();
    QTRY_COMPARE(read.size(), std::size_t(1));
    QCOMPARE(after, 0);

    sidebar.setRows(sampleRows(), std::nullopt, true);
    QVERIFY(!sidebar.findChild<QLabel *>(QStringLiteral("sidebar-note"))->isVisible());
    tap(sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-p2")));
    QTRY_COMPARE(opened.size(), std::size_t(1));
    QVERIFY(sidebar.busy());
    QVERIFY(sidebar.findChild<QProgressBar *>(QStringLiteral("sidebar-progress"))->isVisible());
    tap(sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-p1")));
    QCOMPARE(opened.size(), std::size_t(1));
    gate.open();
    QTRY_COMPARE(after, 1);
    QVERIFY(!sidebar.busy());
    sidebar.findChild<QToolButton *>(QStringLiteral("sidebar-refresh"))->click();
    QTRY_COMPARE(refreshed, 1);
    QCOMPARE(after, 1);
}

void ConversationSidebarTest::failuresAndWriterConflict()
{
    int reads = 0;
    ConversationSidebarActions actions;
    actions.open = [&](Json row) -> QCoro::Task<bool> {
        if (row.contains("vscode_id"))
            throw ThreadWriterConflict();
        throw FormatError(QStringLiteral("repeated cursor"), QStringLiteral("Неверная страница каталога"));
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
    tap(sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-p1")));
    QTRY_COMPARE(sidebar.errorText().value_or(QString()), QStringLiteral("Неверная страница каталога"));
    QVERIFY(error->isVisible());
    QVERIFY(!conflict->isVisible());
    tap(sidebar.findChild<QWidget *>(QStringLiteral("sidebar-chat-ide:v1")));
    QTRY_VERIFY(sidebar.conflictRow().has_value());
    QVERIFY(conflict->isVisible());
    shot(&sidebar, QStringLiteral("sidebar-writer-conflict"));
    conflict->click();
    QTRY_COMPARE(reads, 1);
    QVERIFY(!sidebar.errorText());
    QVERIFY(!conflict->isVisible());
}

void ConversationSidebarTest::longPathsStayInsideTheSidebar()
{
    const QString path = QStringLiteral("/home/owner/") + QStringLiteral("projects/clients/").repeated(8)
                         + QStringLiteral("bakery-site");
    ConversationSidebar sidebar({Json{{"id", "p1"}, {"label", "Сайт"}, {"directory", path.toStdString()}}},
                                QStringLiteral("p1"), true, {});
    sidebar.resize(260, 400);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    auto *folder = sidebar.findChild<QLabel *>(QStringLiteral("sidebar-row-directory"));
    QVERIFY(folder);
    QTRY_VERIFY(folder->text().contains(QStringLiteral("…")));
    QVERIFY(folder->text().endsWith(QStringLiteral("site")));
    QCOMPARE(folder->toolTip(), path);
    QVERIFY(folder->fontMetrics().horizontalAdvance(folder->text()) <= folder->contentsRect().width());
    QVERIFY2(folder->mapTo(&sidebar, QPoint(folder->width(), 0)).x() <= sidebar.width() - 8,
             qPrintable(QString::number(folder->mapTo(&sidebar, QPoint(folder->width(), 0)).x())));
    shot(&sidebar, QStringLiteral("sidebar-long-path"));
    // Given room, the whole path shows.
    sidebar.resize(1600, 400);
    QTRY_COMPARE(folder->text(), path);
}

void ConversationSidebarTest::aNewLookRecoloursTheRowsItHas()
{
    auto *sidebar = new ConversationSidebar(sampleRows(), QStringLiteral("p1"), true, {});
    std::unique_ptr<AppearanceApp> root = homewidgets::rooted(sidebar);
    root->resize(300, 400);
    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root.get()));
    const int made = sidebar->rowsMade();
    QPointer<QLabel> label = sidebar->findChild<QWidget *>(QStringLiteral("sidebar-chat-p2"))
                                 ->findChild<QLabel *>(QStringLiteral("sidebar-row-label"));
    QPointer<QLabel> folder = sidebar->findChild<QWidget *>(QStringLiteral("sidebar-chat-p1"))
                                  ->findChild<QLabel *>(QStringLiteral("sidebar-row-directory"));
    QVERIFY(label && folder);
    QCOMPARE(label->palette().color(QPalette::WindowText), skinColor(sidebar, QColor(defaultLook::darkInk)));
    const QColor before = label->palette().color(QPalette::WindowText);

    runDetached(root->controller()->apply(QStringLiteral("graphite")));
    QTRY_VERIFY(label && label->palette().color(QPalette::WindowText) != before);
    QCOMPARE(label->palette().color(QPalette::WindowText), skinColor(sidebar, QColor(defaultLook::darkInk)));
    QCOMPARE(folder->palette().color(QPalette::WindowText), skinColor(sidebar, QColor(defaultLook::mutedText)));
    QCOMPARE(sidebar->rowsMade(), made);
    shot(root.get(), QStringLiteral("sidebar-graphite"));
}

// A row's label keeps the heights it measured only while its text and look
// stay the same: a twin label beside it, measured afresh, gives the same.
void ConversationSidebarTest::rowLabelsMeasureAgainAfterANewLook()
{
    const QString name = QStringLiteral("Очень длинное имя чата, которое не помещается в одну строку");
    ConversationSidebar sidebar({Json{{"id", "p1"}, {"label", name.toStdString()}, {"directory", nullptr}}}, std::nullopt,
                                true, {});
    sidebar.resize(320, 400);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    auto *label = sidebar.findChild<QLabel *>(QStringLiteral("sidebar-row-label"));
    QVERIFY(label);
    auto *twin = new QLabel(name, label->parentWidget());
    twin->setObjectName(QStringLiteral("sidebar-row-label"));
    twin->setTextFormat(Qt::PlainText);
    twin->setWordWrap(true);
    twin->setAlignment(label->alignment());
    twin->hide();
    const auto mismatch = [&]() -> QString {
        twin->ensurePolished();
        for (int width : {60, 120, 400}) {
            if (label->heightForWidth(width) != twin->heightForWidth(width))
                return QStringLiteral("height at %1: %2, not %3")
                    .arg(width)
                    .arg(label->heightForWidth(width))
                    .arg(twin->heightForWidth(width));
        }
        if (label->sizeHint() != twin->sizeHint())
            return QStringLiteral("size hint");
        if (label->minimumSizeHint() != twin->minimumSizeHint())
            return QStringLiteral("minimum size hint");
        return {};
    };
    QVERIFY2(mismatch().isEmpty(), qPrintable(mismatch()));
    const int before = label->heightForWidth(120);

    sidebar.setStyleSheet(QStringLiteral("QLabel#sidebar-row-label { font-size: 22px; }"));
    QVERIFY2(mismatch().isEmpty(), qPrintable(mismatch()));
    QVERIFY(label->heightForWidth(120) > before);

    sidebar.setStyleSheet(QStringLiteral("QLabel#sidebar-row-label { font-size: 22px; padding: 9px; }"));
    QVERIFY2(mismatch().isEmpty(), qPrintable(mismatch()));

    label->setText(QStringLiteral("Короткое"));
    twin->setText(QStringLiteral("Короткое"));
    QVERIFY2(mismatch().isEmpty(), qPrintable(mismatch()));
}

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
        a.title = QStringLiteral("Продажи");
        BrennikProject b(QStringLiteral("pb"), QStringLiteral("Проект Б"));
        b.directory = QStringLiteral("/home/owner/site");
        b.threadId = QStringLiteral("thread-b");
        state.projectRows = {projectSidebarRow(a), projectSidebarRow(b)};
        state.selectedId = QStringLiteral("pa");
        ProjectSidebarActions actions;
        actions.state = [this] { return state; };
        actions.selectProject = [this](QString id) -> QCoro::Task<> {
            calls.push_back(QStringLiteral("select ") + id);
            state.selectedId = id;
            co_return;
        };
        actions.continueVscodeChat = [this](QString id, QString directory) -> QCoro::Task<> {
            calls.push_back(QStringLiteral("continue ") + id + QLatin1Char(' ') + directory);
            state.selectedId = QStringLiteral("pb");
            co_return;
        };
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

    // The row now shown (redrawn rows leave their old widgets for deletion).
    QWidget *row(const QString &id) const
    {
        QWidget *found = nullptr;
        const bool shown = QTest::qWaitFor([&] {
            for (QWidget *widget : sidebar->findChildren<QWidget *>(QStringLiteral("sidebar-chat-") + id)) {
                if (widget->isVisible())
                    found = widget;
            }
            return found != nullptr;
        });
        return shown ? found : nullptr;
    }
};

} // namespace

void ProjectSidebarTest::chatSwitchKeepsEachComposerText()
{
    SidebarHarness h;
    h.input.setPlainText(QStringLiteral("x"));
    tap(h.row(QStringLiteral("pb")));
    QTRY_COMPARE(h.calls.size(), std::size_t(1));
    QTRY_COMPARE(h.published, 1);
    QCOMPARE(h.calls[0], QStringLiteral("select pb"));
    QCOMPARE(h.input.toPlainText(), QString());
    QCOMPARE(h.tabSwitches, 1);
    h.input.setPlainText(QStringLiteral("y"));
    QTRY_VERIFY(h.row(QStringLiteral("pa")));
    tap(h.row(QStringLiteral("pa")));
    QTRY_COMPARE(h.published, 2);
    QCOMPARE(h.input.toPlainText(), QStringLiteral("x"));
    QCOMPARE(h.chatInputs[QStringLiteral("pb")], QStringLiteral("y"));
    shot(h.sidebar.get(), QStringLiteral("project-sidebar"));
}

void ProjectSidebarTest::editorChatAsksFirst()
{
    SidebarHarness h;
    // The editor chat matched to project B opens through the question.
    h.state.vscodeChats = {Json{{"id", "thread-b"}, {"name", "из редактора"}, {"directory", "/src/b"}}};
    h.sidebar->refresh();
    h.input.setPlainText(QStringLiteral("черновик"));
    tap(h.row(QStringLiteral("pb")));
    QDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = homewidgets::openDialog(QStringLiteral("open-source-chat-dialog"))));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Открыть исходный чат?"));
    dialog->findChild<QPushButton *>(QStringLiteral("open-source-chat-cancel"))->click();
    QTRY_VERIFY(!h.sidebar->chatList()->busy());
    QVERIFY(h.calls.empty());
    QCOMPARE(h.input.toPlainText(), QStringLiteral("черновик"));

    QTRY_VERIFY(h.row(QStringLiteral("pb")));
    tap(h.row(QStringLiteral("pb")));
    QTRY_VERIFY((dialog = homewidgets::openDialog(QStringLiteral("open-source-chat-dialog"))));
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
    QTest::keyClicks(name, QString(81, QLatin1Char('a')));
    QCOMPARE(name->text().size(), 80);
    name->setText(QStringLiteral("   "));
    dialog->findChild<QPushButton *>(QStringLiteral("new-project-create"))->click();
    QVERIFY(dialog->isVisible());
    name->setText(QStringLiteral("  Расписание  "));
    shot(dialog, QStringLiteral("new-project-dialog"));
    dialog->findChild<QPushButton *>(QStringLiteral("new-project-create"))->click();
    QTRY_COMPARE(h.guarded.size(), std::size_t(1));
    QCOMPARE(h.calls, std::vector<QString>{QStringLiteral("create Расписание")});
    QCOMPARE(h.input.toPlainText(), QString());
    QCOMPARE(h.tabSwitches, 1);
    QVERIFY(h.chatInputs.empty());

    // A refusal reaches the guard; the composer stays as it was.
    h.input.setPlainText(QStringLiteral("остаётся"));
    h.sidebar->findChild<QPushButton *>(QStringLiteral("sidebar-new-project"))->click();
    QTRY_VERIFY((dialog = homewidgets::openDialog(QStringLiteral("new-project-dialog"))));
    dialog->findChild<QLineEdit *>(QStringLiteral("new-project-name"))->setText(QStringLiteral("занято"));
    dialog->findChild<QPushButton *>(QStringLiteral("new-project-create"))->click();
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
    tap(h.row(QStringLiteral("pb")));
    QTRY_VERIFY(homewidgets::openDialog(QStringLiteral("open-source-chat-dialog")));
    zelvora::test::Outcome<bool> named;
    auto naming = zelvora::test::captureVoid(h.sidebar->newProject(), &named);
    QTRY_VERIFY(homewidgets::openDialog(QStringLiteral("new-project-dialog")));
    QPointer<QWidget> chatList = h.sidebar->chatList();
    h.sidebar.reset();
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
    bold.setBold(true);
    QVERIFY(dialog->width() >= QFontMetrics(bold).horizontalAdvance(dialog->windowTitle() + QStringLiteral(" — ")
                                                                      + QGuiApplication::applicationDisplayName()));
    dialog->findChild<QLineEdit *>(QStringLiteral("open-directory-path"))->setText(QStringLiteral("   "));
    dialog->findChild<QPushButton *>(QStringLiteral("open-directory-connect"))->click();
    QTRY_VERIFY(!dialog->isVisible());
    QCoreApplication::processEvents();
    QVERIFY(h.calls.empty());
    QVERIFY(h.guarded.empty());

    h.input.setPlainText(QStringLiteral("текст"));
    h.sidebar->findChild<QPushButton *>(QStringLiteral("sidebar-open-directory"))->click();
    QTRY_VERIFY((dialog = homewidgets::openDialog(QStringLiteral("open-directory-dialog"))));
    dialog->findChild<QLineEdit *>(QStringLiteral("open-directory-path"))->setText(QStringLiteral(" /home/owner/site "));
    shot(dialog, QStringLiteral("open-directory-dialog"));
    dialog->findChild<QPushButton *>(QStringLiteral("open-directory-connect"))->click();
    QTRY_COMPARE(h.guarded.size(), std::size_t(1));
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
    QCOMPARE(status->text(), QStringLiteral("Codex на связи"));
    QVERIFY(disconnect->isVisible());

    h.state.authenticated = false;
    h.sidebar->refresh();
    QCOMPARE(status->text(), QStringLiteral("Связь не установлена"));
    QVERIFY(h.sidebar->findChild<QLabel *>(QStringLiteral("sidebar-status-icon"))->property("connected").toBool());

    h.state.connecting = true;
    h.state.connected = false;
    h.sidebar->refresh();
    QVERIFY(!disconnect->isVisible());
    QVERIFY(newProject->isEnabled());
    QVERIFY(openFolder->isEnabled());
    QTRY_VERIFY(h.row(QStringLiteral("pb")));
    tap(h.row(QStringLiteral("pb")));
    QCoreApplication::processEvents();
    QVERIFY(h.calls.empty());

    h.state.connecting = false;
    h.state.connected = true;
    h.state.busy = true;
    h.sidebar->refresh();
    QVERIFY(!newProject->isEnabled());
    QVERIFY(!openFolder->isEnabled());
    QVERIFY(disconnect->isVisible());
    QVERIFY(!disconnect->isEnabled());
    h.state.busy = false;
    h.state.switchingProject = true;
    h.sidebar->refresh();
    QVERIFY(newProject->isEnabled());
    QVERIFY(!openFolder->isEnabled());
    // openSidebarChat itself refuses while a switch runs.
    bool opened = true;
    const Json row = Json{{"id", "pb"}};
    runDetached([&]() -> QCoro::Task<> { opened = co_await h.sidebar->openSidebarChat(row); }());
    QTRY_VERIFY(!opened);
    h.state.switchingProject = false;
    h.sidebar->refresh();
    disconnect->click();
    h.sidebar->findChild<QPushButton *>(QStringLiteral("sidebar-settings"))->click();
    QTRY_COMPARE(h.calls, (std::vector<QString>{QStringLiteral("disconnect"), QStringLiteral("settings")}));
    QCOMPARE(h.guarded.size(), std::size_t(1));
}

ZELVORA_TEST(ConversationSidebarTest)
ZELVORA_TEST(ProjectSidebarTest)
#include "sidebar_test.moc"
