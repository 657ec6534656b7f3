#include "../coach_app/coach_helpers.h"
#include "../network/link_rig.h"

#include "appearance_theme.h"
#include "coach_app.h"
#include "course.h"
#include "desktop_shared_conversation.h"
#include "empty_console_page.h"
#include "progress.h"

#include <QAction>
#include <QTextDocument>
#include <QToolButton>

using namespace zelvora::test;
using coachtest::click;
using coachtest::shot;
using coachtest::shown;
using quillon::Json;

namespace {

const QString kCurrent = QStringLiteral("GET /api/conversations/current");

// The studio's home on a link that is signed in and trusted as "dev-1",
// whose relay names the network's current conversation hosted by `host`.
struct HomeRig {
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<quillon::AppearanceController> appearance = quillon::AppearanceController::memory();
    std::unique_ptr<quillon::ProgressController> progress;
    QPointer<quillon::CoachHome> home;
    std::unique_ptr<quillon::AppearanceApp> root;

    explicit HomeRig(const char *host)
    {
        Json routes = accountRoutes();
        Json current = Json::object();
        current["conversation_id"] = "conv-7";
        current["host_id"] = host;
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/conversations/current"), 200, current));
        relay.setRoutes(routes);
        awaitTask(rig.controller.load(false));
        progress = std::make_unique<quillon::ProgressController>(quillon::Progress{},
                                                                 quillon::ProgressStore(rig.home.dataDir() + "/brennik"));
        auto *link = new quillon::NetworkLink(rig.controller, relay.base());
        awaitTask(link->adoptIdentity(signInResult()));
        home = new quillon::CoachHome(rig.controller, quillon::Course{}, *progress, link);
    }
    ~HomeRig()
    {
        root.reset();
        delete home.data();
        rig.controller.dispose();
    }
    void show()
    {
        root = std::make_unique<quillon::AppearanceApp>(appearance.get(), home, quillon::studioBaseTheme(),
                                                        QStringLiteral("Зельвора"));
        root->resize(1100, 720);
        root->show();
    }
    quillon::DesktopSharedConversation *view() const { return home->sharedConversation(); }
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
        QCOMPARE(r.asks(), 1);
    }

    // With text in the composer the home stays; the top bar's "Общий чат
    // сети" switches all the same, and the text is there on return.
    void typedTextStaysUntilAsked()
    {
        HomeRig r("host-2");
        r.home->input()->setPlainText(QStringLiteral("Черновик задачи"));
        r.show();
        QTRY_VERIFY(r.view()->isVisible());
        awaitTask(r.view()->inspect());
        QCOMPARE(r.asks(), 0);
        QVERIFY(r.homeShown());
        shot(r.root.get(), QStringLiteral("shared_typed_home"));

        auto *button = shown<QToolButton>(r.home, QStringLiteral("topSharedChat"));
        QVERIFY(button);
        QCOMPARE(button->toolTip(), QStringLiteral("Общий чат сети"));
        click(r.home, QStringLiteral("topSharedChat"));
        QTRY_VERIFY_WITH_TIMEOUT(r.view()->sharedShown(), 10000);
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
        QTRY_VERIFY_WITH_TIMEOUT(r.asks() == 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!r.view()->state().inspecting, 10000);
        QVERIFY(!r.view()->sharedShown());
        QVERIFY(r.homeShown());
        click(r.home, QStringLiteral("topSharedChat"));
        QTRY_VERIFY_WITH_TIMEOUT(r.view()->sharedShown(), 10000);
        QCOMPARE(r.asks(), 2);
    }

    // A controller whose previous task is not reconciled keeps the home,
    // even on the owner's request.
    void uncertainControllerKeepsHome()
    {
        HomeRig r("host-2");
        r.rig.controller.setUncertain(true);
        r.show();
        QTRY_VERIFY(r.view()->isVisible());
        click(r.home, QStringLiteral("topSharedChat"));
        awaitTask(r.view()->showShared());
        QCOMPARE(r.asks(), 0);
        QVERIFY(r.homeShown());
    }
};

ZELVORA_TEST(SharedConversationHomeTest)
#include "home_test.moc"
