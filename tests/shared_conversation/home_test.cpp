#include "../coach_app/coach_helpers.h"
#include "../network/link_rig.h"

#include "appearance_theme.h"
#include "coach_app.h"
#include "course.h"
#include "desktop_shared_conversation.h"
#include "empty_console_page.h"
#include "progress.h"
#include "json_metatype.h"

#include <QAction>
#include <QLabel>
#include <QTextDocument>
#include <QToolButton>

using namespace zelvora::test;
using coachtest::click;
using coachtest::shot;
using coachtest::shown;
using quillon::Json;

namespace {

// Method and path joined by one space, the form in which asks() looks requests up in the relay's
// record.
const QString kCurrent = QStringLiteral("GET /api/conversations/current");

// The studio's home on a link that is signed in and trusted as "dev-1",
// whose relay names the network's current conversation hosted by `host`.
struct HomeRig {
    // Members are destroyed from the last to the first, so progress and appearance, which the home
    // and the window hold by reference or pointer, are declared before them.
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<quillon::AppearanceController> appearance = quillon::AppearanceController::memory();
    std::unique_ptr<quillon::ProgressController> progress;
    // Becomes null by itself if the window deletes the home, which lets the destructor delete it
    // without knowing who went first.
    QPointer<quillon::CoachHome> home;
    std::unique_ptr<quillon::AppearanceApp> root;

    // hostedBy is static, so it can build the route before the object exists.
    explicit HomeRig(const char *host) : HomeRig(hostedBy(host)) {}

    // The relay answers the current conversation with `current`; three
    // devices of the network are online.
    explicit HomeRig(const Json &current)
    {
        Json routes = accountRoutes();
        // The body is replaced by position, so this depends on the device list being the second
        // entry of accountRoutes(). "dev-1" is the rig's own device.
        routes[1]["body"] = Json::parse(R"([
            {"id": "dev-1", "name": "Этот ПК", "kind": "host", "trusted": true, "online": true},
            {"id": "host-2", "name": "Рабочий ПК", "kind": "host", "trusted": true, "online": true},
            {"id": "phone-1", "name": "Пульт", "kind": "phone", "trusted": true, "online": true}])");
        // Added before setRoutes, so that the relay receives the list with the tested answer in
        // it.
        routes.push_back(current);
        relay.setRoutes(routes);
        awaitTask(rig.controller.load(false));
        progress = std::make_unique<quillon::ProgressController>(quillon::Progress{},
                                                                 quillon::ProgressStore(rig.home.dataDir() + "/brennik"));
        auto *link = new quillon::NetworkLink(rig.controller, relay.base());
        // Awaited before the home is built, so the home starts on a link that already has its
        // identity.
        awaitTask(link->adoptIdentity(signInResult()));
        home = new quillon::CoachHome(rig.controller, quillon::Course{}, *progress, link);
    }
    static Json hostedBy(const char *host)
    {
        Json current = Json::object();
        current["conversation_id"] = "conv-7";
        current["host_id"] = host;
        return route(QStringLiteral("GET"), QStringLiteral("/api/conversations/current"), 200, current);
    }
    ~HomeRig()
    {
        // The window goes first. If it took the home with it, the pointer is null and the delete
        // does nothing; if show() was never called, the delete ends the home here. The controller
        // is disposed last because the home refers to it.
        root.reset();
        delete home.data();
        rig.controller.dispose();
    }
    // Kept apart from the constructor so a test can type text or mark the controller uncertain
    // before the home first appears.
    void show()
    {
        root = std::make_unique<quillon::AppearanceApp>(appearance.get(), home, quillon::studioBaseTheme(),
                                                        QStringLiteral("Зельвора"));
        root->resize(1100, 720);
        root->show();
    }
    quillon::DesktopSharedConversation *view() const { return home->sharedConversation(); }
    // Counts from the rig's creation and is never reset, so later checks in a test compare running
    // totals.
    int asks() { return int(relay.requests().count(kCurrent)); }
    bool homeShown() const { return shown<QWidget>(home, QStringLiteral("homePage")) != nullptr; }
    void returnToLocal()
    {
        auto *entry = view()->sharedPage()->findChild<QAction *>(QStringLiteral("showLocal"));
        QVERIFY(entry);
        entry->trigger();
    }
};

} // namespace

// Every test builds its own HomeRig, so the ask counts start at zero each time.
class SharedConversationHomeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // These tests count the view's own asks.
    void initTestCase() { leaveConsolePageEmpty(); }

    // Another computer hosts the current conversation: the idle home gives
    // way to the shared chat by itself, and "Локальные чаты этого
    // компьютера" brings the same home back.
    void idleHomeFollowsAnotherHost()
    {
        HomeRig r("host-2");
        r.show();
        QTRY_VERIFY_WITH_TIMEOUT(r.view()->sharedShown(), 10000);
        QTRY_VERIFY(!r.homeShown());
        QVERIFY(shown<QWidget>(r.home, QStringLiteral("sharedNetworkPage")));
        auto *menu = shown<QToolButton>(r.home, QStringLiteral("workModeMenu"));
        QVERIFY(menu && menu->isEnabled());
        QCOMPARE(menu->text(), QStringLiteral("Рабочий режим"));
        shot(r.root.get(), QStringLiteral("shared_view"));

        r.returnToLocal();
        QTRY_VERIFY(r.homeShown());
        QVERIFY(!r.view()->sharedShown());
        shot(r.root.get(), QStringLiteral("shared_returned"));
        // Still the one ask that led to the switch: returning to the home has not sent another by
        // this point.
        QCOMPARE(r.asks(), 1);
    }

    // With text in the composer the home stays; the top bar's "Общий чат
    // сети" switches all the same, and the text is there on return.
    void typedTextStaysUntilAsked()
    {
        HomeRig r("host-2");
        // Typed before the home is shown, so the view's first automatic check already meets a
        // filled composer.
        r.home->input()->setPlainText(QStringLiteral("Черновик задачи"));
        r.show();
        QTRY_VERIFY(r.view()->isVisible());
        // Runs the check to its end, so the zero below means that it declined to ask, not that it
        // had yet to run.
        awaitTask(r.view()->inspect());
        QCOMPARE(r.asks(), 0);
        QVERIFY(r.homeShown());
        shot(r.root.get(), QStringLiteral("shared_typed_home"));

        auto *button = shown<QToolButton>(r.home, QStringLiteral("topSharedChat"));
        QVERIFY(button);
        QCOMPARE(button->toolTip(), QStringLiteral("Общий чат сети"));
        click(r.home, QStringLiteral("topSharedChat"));
        QTRY_VERIFY_WITH_TIMEOUT(r.view()->sharedShown(), 10000);
        // The automatic check sent nothing, so this single ask comes from the click.
        QCOMPARE(r.asks(), 1);
        QTRY_VERIFY(!r.homeShown());

        r.returnToLocal();
        QTRY_VERIFY(r.homeShown());
        QCOMPARE(r.home->input()->toPlainText(), QStringLiteral("Черновик задачи"));
    }

    // This computer hosts the conversation: the home stays by itself, and
    // the owner's request opens it.
    void thisDeviceHostsNoAutomaticSwitch()
    {
        HomeRig r("dev-1");
        r.show();
        // The ask is awaited before the inspecting flag, because the flag may also be clear before
        // the check begins. Once the ask is counted, a clear flag means the answer has been dealt
        // with.
        QTRY_VERIFY_WITH_TIMEOUT(r.asks() == 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!r.view()->state().inspecting, 10000);
        QVERIFY(!r.view()->sharedShown());
        QVERIFY(r.homeShown());
        click(r.home, QStringLiteral("topSharedChat"));
        QTRY_VERIFY_WITH_TIMEOUT(r.view()->sharedShown(), 10000);
        // One automatic ask and one for the click: the request asks the relay again instead of
        // reusing the earlier answer.
        QCOMPARE(r.asks(), 2);
    }

    // A controller whose previous task is not reconciled keeps the home,
    // even on the owner's request, and says so.
    void uncertainControllerKeepsHome()
    {
        HomeRig r("host-2");
        r.rig.controller.setUncertain(true);
        r.show();
        QTRY_VERIFY(r.view()->isVisible());
        click(r.home, QStringLiteral("topSharedChat"));
        // The click hands back no task, so showShared() is also called directly to read the text
        // of its failure.
        QCOMPARE(failureOf(r.view()->showShared()),
                 QStringLiteral("Общий чат откроется, когда на этом компьютере закончится текущая задача."));
        // Neither the click nor the direct call reached the relay, so the refusal comes before any
        // request.
        QCOMPARE(r.asks(), 0);
        QVERIFY(r.homeShown());
    }

    void topBarSaysWhyNoSharedChat_data()
    {
        QTest::addColumn<Json>("current");
        QTest::addColumn<bool>("uncertain");
        QTest::addColumn<QString>("said");
        const Json none = Json::parse(R"({"method": "GET", "pattern": "/api/conversations/current", "action": "phone"})");
        const Json failing = route(QStringLiteral("GET"), QStringLiteral("/api/conversations/current"), 500,
                                   Json::parse(R"({"detail": "Сервер перегружен"})"));
        // A conversation without host_id is reported in the same words as no conversation at all.
        const Json hostless = route(QStringLiteral("GET"), QStringLiteral("/api/conversations/current"), 200,
                                    Json::parse(R"({"conversation_id": "conv-7"})"));
        const QString noChat =
            QStringLiteral("В сети пока нет общего чата: он появляется, когда на пульте выбирают компьютер и его папку.");
        QTest::newRow("no current chat") << none << false << noChat;
        QTest::newRow("no host named") << hostless << false << noChat;
        // The text after the colon is the "detail" field of the relay's 500 answer.
        QTest::newRow("relay failing") << failing << false
                                       << QStringLiteral("Не удалось узнать общий чат сети: Сервер перегружен");
        // The route is the one from the first row, yet the unsettled task is what gets reported,
        // so that reason takes precedence.
        QTest::newRow("task unsettled") << none << true
                                        << QStringLiteral("Общий чат откроется, когда на этом компьютере закончится "
                                                          "текущая задача.");
    }

    // Signed in with three devices online, the top bar's "Общий чат сети"
    // that opens nothing says why in the home's snack bar.
    void topBarSaysWhyNoSharedChat()
    {
        QFETCH(Json, current);
        QFETCH(bool, uncertain);
        QFETCH(QString, said);
        HomeRig r(current);
        if (uncertain)
            r.rig.controller.setUncertain(true);
        r.show();
        QTRY_VERIFY(r.view()->isVisible());
        // Waits out the view's own check, so the click does not land in the middle of it.
        QTRY_VERIFY_WITH_TIMEOUT(!r.view()->state().inspecting, 10000);
        QVERIFY(r.home->network()->devices().size() == 3);
        click(r.home, QStringLiteral("topSharedChat"));
        QLabel *snack = nullptr;
        // The macro evaluates the expression repeatedly, so the label is looked up anew until it
        // appears, and snack keeps the last result.
        QTRY_VERIFY_WITH_TIMEOUT((snack = shown<QLabel>(r.home, QStringLiteral("snackBar"))), 10000);
        QCOMPARE(snack->text(), said);
        QVERIFY(r.homeShown());
        QVERIFY(!r.view()->sharedShown());
        // The row's name becomes part of the picture's name, so "no host named" gives
        // shared_top_bar_no_host_named and rows do not overwrite each other.
        shot(r.root.get(), QStringLiteral("shared_top_bar_") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_'));
    }
};

ZELVORA_TEST(SharedConversationHomeTest)
#include "home_test.moc"
