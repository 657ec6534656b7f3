#include "coach_helpers.h"

#include "appearance_theme.h"
#include "async.h"
#include "chat_list_model.h"
#include "clock.h"
#include "coach_app.h"
#include "conversation_sidebar.h"
#include "course.h"
#include "progress.h"
#include "project_sidebar.h"
#include "workspace.h"

#include "item_views.h"

#include <QDir>
#include <QListView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimer>

#include <qcoro/qcorotask.h>

using namespace quillon;
using zelvora::test::clickRow;
using zelvora::test::rowWith;

namespace {

// Chats of the studio's store: some with a folder, one with a long name,
// the fourth one open.
Json storedChats(int count)
{
    Json projects = Json::array();
    for (int i = 0; i < count; ++i) {
        Json project{{"id", "p-" + std::to_string(i)},
                     {"name", "Проект " + std::to_string(i)},
                     {"title", i == 1 ? "Очень длинное имя чата о сайте пекарни, которое не помещается в одну строку"
                                      : "Чат о проекте " + std::to_string(i)},
                     {"messages", Json::array()}};
        if (i % 3 == 0)
            project["directory"] = "/home/owner/projects/site-" + std::to_string(i);
        projects.push_back(std::move(project));
    }
    return Json{{"schema", 2}, {"selectedId", "p-3"}, {"projects", std::move(projects)}};
}

// The studio over a loaded controller of a fresh profile, at the size of a
// desktop window.
struct ChatsHome {
    zelvora::test::TempHome temp;
    TestClock clock;
    QString profile = temp.dataDir() + QStringLiteral("/studio");
    std::unique_ptr<AppearanceController> appearance = AppearanceController::memory();
    std::unique_ptr<BrennikController> controller;
    std::unique_ptr<ProgressController> progress;
    std::unique_ptr<CoachApp> app;

    explicit ChatsHome(const Json &environment, const QString &palette = {})
    {
        qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
        QDir().mkpath(profile);
        zelvora::test::writeFile(profile + QStringLiteral("/environment.json"), QByteArray::fromStdString(environment.dump()));
        controller = std::make_unique<BrennikController>(profile, clock);
        QCoro::waitFor(controller->load(false));
        progress = std::make_unique<ProgressController>(Progress{}, ProgressStore(temp.dataDir() + "/brennik"));
        if (!palette.isEmpty())
            QCoro::waitFor(appearance->apply(palette));
        app = std::make_unique<CoachApp>(std::nullopt, appearance.get(), *controller, Course{}, *progress);
        app->resize(1320, 900);
        app->show();
        QCoreApplication::processEvents();
    }
    ~ChatsHome()
    {
        app.reset();
        controller->dispose();
        qunsetenv("BRENNIK_RELAY_URL");
    }
    CoachHome *home() const { return app->home(); }
    ConversationSidebar *chats() const { return home()->sidebar()->chatList(); }
};

// The home drew the last change it gathered: its frame timer waits no more.
bool homeDrawn(const CoachHome *home)
{
    for (const QTimer *timer : home->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (timer->timerType() == Qt::PreciseTimer && timer->isSingleShot() && timer->isActive())
            return false;
    }
    return true;
}

} // namespace

// The chat list of the studio's home, as the owner sees and uses it.
class HomeChatListTest : public QObject {
    Q_OBJECT
private slots:
    void looksTheSameInEachPalette_data();
    void looksTheSameInEachPalette();
    void aRefreshOfTheControllerKeepsTheListsPlace();
};

void HomeChatListTest::looksTheSameInEachPalette_data()
{
    QTest::addColumn<QString>("palette");
    QTest::newRow("light") << QString();
    QTest::newRow("dark") << QStringLiteral("graphite");
}

void HomeChatListTest::looksTheSameInEachPalette()
{
    QFETCH(QString, palette);
    ChatsHome rig(storedChats(14), palette);
    QVERIFY(QTest::qWaitForWindowExposed(rig.app.get()));
    QTRY_COMPARE(rig.chats()->shownRows().size(), std::size_t(14));
    QVERIFY(rig.chats()->isVisible());
    coachtest::shot(rig.app.get(), QStringLiteral("home-chats-") + QString::fromLatin1(QTest::currentDataTag()));
}

// The owner scrolled the list to its middle: a refresh of the controller
// that changed nothing tells the list nothing, and opening another chat
// redraws the two rows whose check moved; the list stays where it was.
void HomeChatListTest::aRefreshOfTheControllerKeepsTheListsPlace()
{
    ChatsHome rig(storedChats(60));
    QVERIFY(QTest::qWaitForWindowExposed(rig.app.get()));
    QListView *list = rig.chats()->listView();
    QTRY_VERIFY(list->isVisible() && rig.chats()->model()->rowCount() == 60);
    list->scrollTo(rowWith(list, QStringLiteral("p-30"), ChatListModel::IdRole), QAbstractItemView::PositionAtTop);
    QTRY_VERIFY(list->verticalScrollBar()->value() > 0);
    const int place = list->verticalScrollBar()->value();
    QSignalSpy changed(rig.chats()->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(rig.chats()->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(rig.chats()->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(rig.chats()->model(), &QAbstractItemModel::rowsMoved);
    QSignalSpy reset(rig.chats()->model(), &QAbstractItemModel::modelReset);

    rig.controller->notifyListeners();
    QTRY_VERIFY(homeDrawn(rig.home()));
    QCOMPARE(changed.size() + inserted.size() + removed.size() + moved.size() + reset.size(), 0);

    clickRow(list, rowWith(list, QStringLiteral("p-32"), ChatListModel::IdRole));
    QTRY_COMPARE(rig.controller->selectedId(), std::optional<QString>(QStringLiteral("p-32")));
    QTRY_VERIFY(rowWith(list, QStringLiteral("p-32"), ChatListModel::IdRole).data(ChatListModel::SelectedRole).toBool());
    QTRY_VERIFY(homeDrawn(rig.home()));
    // While the chat opens every row is drawn as not taking presses; what a
    // row shows changed only in the two.
    QList<int> rows;
    for (const QList<QVariant> &told : changed) {
        if (told[2].value<QList<int>>() == QList<int>{ChatListModel::EnabledRole})
            continue;
        for (int row = told[0].toModelIndex().row(); row <= told[1].toModelIndex().row(); ++row)
            if (!rows.contains(row))
                rows << row;
    }
    std::sort(rows.begin(), rows.end());
    QCOMPARE(rows, (QList<int>{3, 32}));
    QCOMPARE(inserted.size() + removed.size() + moved.size() + reset.size(), 0);
    QCOMPARE(list->verticalScrollBar()->value(), place);
    coachtest::shot(rig.app.get(), QStringLiteral("home-chats-scrolled"));
}

ZELVORA_TEST(HomeChatListTest)
#include "chat_list_test.moc"
