#include "../network/link_rig.h"

#include "desktop_shared_conversation.h"
#include "empty_console_page.h"

#include <QLabel>
#include <QStackedLayout>
#include <QTest>
#include <QVBoxLayout>

using namespace zelvora::test;
using quillon::DesktopSharedConversation;
using quillon::Json;

namespace {

const QString kCurrent = QStringLiteral("GET /api/conversations/current");
// What the owner's request says while this computer's work holds the switch.
const QString kViewBusy = QStringLiteral("Общий чат откроется, когда на этом компьютере закончится текущая задача.");

Json currentReply(const char *host)
{
    Json reply = Json::object();
    reply["conversation_id"] = "conv-7";
    reply["host_id"] = host;
    return reply;
}

// A signed-in, trusted link whose relay names a current conversation, and
// the view over a local content, shown in a window.
struct ViewRig {
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<quillon::NetworkLink> link;
    bool automatic = true;
    bool asked = true;
    QWidget window;
    QLabel *local = nullptr;
    DesktopSharedConversation *view = nullptr;

    explicit ViewRig(const Json &current, int status = 200, int delayMs = 0)
    {
        serve(current, status, delayMs);
        link = rig.link(relay.base(), true);
        awaitTask(link->adoptIdentity(signInResult()));
        relay.clearLog();
        local = new QLabel(QStringLiteral("Локальные чаты"));
        view = new DesktopSharedConversation(
            link.get(), [this] { return automatic; }, [this] { return asked; }, local, &window);
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(view);
        window.resize(700, 500);
    }

    void serve(const Json &current, int status = 200, int delayMs = 0, const char *network = "net-1")
    {
        Json routes = accountRoutes();
        routes[0]["body"]["network_id"] = network;
        Json conversation = route(QStringLiteral("GET"), QStringLiteral("/api/conversations/current"), status, current);
        if (delayMs > 0)
            conversation["delay_ms"] = delayMs;
        routes.push_back(conversation);
        relay.setRoutes(routes);
    }

    int asks() { return int(relay.requests().count(kCurrent)); }
    // Shown, the view asks once on its own; waits until that answer is in.
    void showAndSettle()
    {
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(asks() == 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!view->state().inspecting, 10000);
    }
    bool localShown() const { return local->isVisibleTo(&window); }
};

// Refuses every change of the account while it is registered.
struct AccountHold {
    quillon::NetworkLink &link;
    explicit AccountHold(quillon::NetworkLink &link) : link(link)
    {
        link.registerAccountGuard(this, [] { return true; });
    }
    ~AccountHold() { link.unregisterAccountGuard(this); }
};

} // namespace

class SharedConversationViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // These tests count the view's own asks.
    void initTestCase() { leaveConsolePageEmpty(); }

    // Another computer hosts the current conversation: the idle desktop
    // switches by itself to the console-form page, the local content stays
    // alive underneath; the way back keeps it local on later notices.
    void switchesToAnotherHostAndReturns()
    {
        ViewRig r(currentReply("host-2"));
        QVERIFY(!r.view->sharedShown());
        r.showAndSettle();
        QTRY_VERIFY(r.view->sharedShown());
        QVERIFY(r.view->sharedPage());
        QVERIFY(r.view->sharedPage()->consoleOwn());
        QCOMPARE(r.view->sharedPage()->initialSection(), 1);
        QVERIFY(r.view->sharedPage()->isVisibleTo(&r.window));
        QVERIFY(!r.localShown());
        QVERIFY(r.local); // kept, not rebuilt
        QCOMPARE(r.view->state().shownScope, quillon::sharedConversationScope(*r.link));

        // The back key does not leave the shared chat.
        QTest::keyClick(r.view, Qt::Key_Escape);
        QVERIFY(r.view->sharedShown());

        r.view->showLocal();
        QVERIFY(!r.view->sharedShown());
        QVERIFY(r.localShown());
        QVERIFY(r.view->sharedPage()); // still available for an explicit request
        r.link->notifyListeners();
        awaitTask(r.view->inspect());
        QVERIFY(!r.view->sharedShown());
        QCOMPARE(r.asks(), 1);

        // Asked again by the owner, the same conversation comes back.
        awaitTask(r.view->showShared());
        QCOMPARE(r.asks(), 2);
        QVERIFY(r.view->sharedShown());
    }

    // The page's own menu entry returns to the local chats, but not while
    // the account must not change.
    void menuEntryReturnsUnlessAccountHeld()
    {
        ViewRig r(currentReply("host-2"));
        r.showAndSettle();
        QTRY_VERIFY(r.view->sharedShown());
        auto *local = r.view->sharedPage()->findChild<QAction *>(QStringLiteral("showLocal"));
        QVERIFY(local);
        QCOMPARE(local->text(), QStringLiteral("Локальные чаты этого компьютера"));
        {
            AccountHold hold(*r.link);
            r.link->notifyListeners();
            auto *menu = r.view->sharedPage()->findChild<QWidget *>(QStringLiteral("workModeMenu"));
            QTRY_VERIFY(menu && !menu->isEnabled());
            r.view->showLocal();
            QVERIFY(r.view->sharedShown());
        }
        local->trigger();
        QVERIFY(!r.view->sharedShown());
        QVERIFY(r.localShown());
    }

    // This computer hosts the current conversation: no switch by itself,
    // and no second automatic request for the scope; the owner's request
    // switches all the same.
    void noAutomaticSwitchWhenThisDeviceHosts()
    {
        ViewRig r(currentReply("dev-1"));
        r.showAndSettle();
        QVERIFY(!r.view->sharedShown());
        QCOMPARE(r.view->state().inspectedScope, quillon::sharedConversationScope(*r.link));
        r.link->notifyListeners();
        awaitTask(r.view->inspect());
        QCOMPARE(r.asks(), 1);
        QVERIFY(r.localShown());

        awaitTask(r.view->showShared());
        QCOMPARE(r.asks(), 2);
        QVERIFY(r.view->sharedShown());
    }

    // The home's activity: with text typed no automatic switch, though the
    // owner's request still switches; while it works, neither asks at all.
    void activityHoldsTheSwitch()
    {
        ViewRig r(currentReply("host-2"));
        r.automatic = false;
        r.window.show();
        QTRY_VERIFY(r.view->isVisible());
        awaitTask(r.view->inspect());
        QCOMPARE(r.asks(), 0);
        QVERIFY(!r.view->state().inspectedScope); // asked again once allowed

        r.asked = false;
        QCOMPARE(failureOf(r.view->showShared()), kViewBusy);
        QCOMPARE(r.asks(), 0);

        {
            // The account held: the owner's request asks nothing either,
            // and says why.
            AccountHold hold(*r.link);
            r.asked = true;
            QCOMPARE(failureOf(r.view->showShared()), kViewBusy);
            QCOMPARE(r.asks(), 0);
        }
        awaitTask(r.view->showShared());
        QCOMPARE(r.asks(), 1);
        QVERIFY(r.view->sharedShown());
    }

    // Once the composer is empty again, the next notice asks by itself.
    void asksOnceAllowed()
    {
        ViewRig r(currentReply("host-2"));
        r.automatic = false;
        r.window.show();
        QTRY_VERIFY(r.view->isVisible());
        awaitTask(r.view->inspect());
        r.automatic = true;
        r.view->schedule();
        QTRY_VERIFY_WITH_TIMEOUT(r.view->sharedShown(), 10000);
        QCOMPARE(r.asks(), 1);
    }

    // Answers that name no host or no conversation text never switch, and
    // are not asked again by themselves for that scope.
    void oddAnswersNeverSwitch_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("no host") << R"({"conversation_id": "conv-7"})";
        QTest::newRow("conversation number") << R"({"conversation_id": 7, "host_id": "host-2"})";
        QTest::newRow("empty list") << R"([])";
    }
    void oddAnswersNeverSwitch()
    {
        QFETCH(QString, answer);
        ViewRig r(Json::parse(answer.toStdString()));
        r.showAndSettle();
        r.link->notifyListeners();
        awaitTask(r.view->inspect());
        QCOMPARE(r.asks(), 1);
        QCOMPARE(failureOf(r.view->showShared()),
                 QStringLiteral("В сети пока нет общего чата: он появляется, когда на пульте выбирают компьютер и его "
                                "папку."));
        QVERIFY(!r.view->sharedShown());
        QVERIFY(r.localShown());
    }

    // A refused or failing relay leaves the local content, silently; the
    // scope is not asked again by itself, and nothing waits on.
    void relayFailureKeepsLocal_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("server error") << 500;
        QTest::newRow("not found") << 404;
        QTest::newRow("signed out") << 401;
    }
    void relayFailureKeepsLocal()
    {
        QFETCH(int, status);
        Json detail = Json::object();
        detail["detail"] = "Сервер недоступен";
        ViewRig r(detail, status);
        r.showAndSettle();
        QVERIFY(!r.view->sharedShown());
        QVERIFY(r.localShown());
        QVERIFY(r.view->state().inspectedScope);
        awaitTask(r.view->inspect());
        QCOMPARE(r.asks(), 1);

        // Once the relay answers, the owner's request still switches.
        r.serve(currentReply("host-2"));
        awaitTask(r.view->showShared());
        QVERIFY(r.view->sharedShown());
    }

    // A relay that does not answer: the call's own time-out (on the link's
    // clock) ends the wait, and the owner can ask again.
    void unansweredRequestEnds()
    {
        ViewRig r(currentReply("host-2"), 200, 60000);
        r.window.show();
        QTRY_VERIFY_WITH_TIMEOUT(r.asks() == 1, 10000);
        QVERIFY(r.view->state().inspecting);
        r.rig.clock.advance(20'000);
        QTRY_VERIFY_WITH_TIMEOUT(!r.view->state().inspecting, 10000);
        QVERIFY(!r.view->sharedShown());
        QVERIFY(r.localShown());

        r.serve(currentReply("host-2"));
        awaitTask(r.view->showShared());
        QVERIFY(r.view->sharedShown());
    }

    // Every condition is checked again when the answer comes: the home
    // began to work meanwhile, so no switch, and the next notice asks again.
    void answerAfterActivityStartedDoesNotSwitch()
    {
        ViewRig r(currentReply("host-2"), 200, 400);
        r.window.show();
        QTRY_VERIFY_WITH_TIMEOUT(r.view->state().inspecting, 10000);
        r.automatic = false;
        QTRY_VERIFY_WITH_TIMEOUT(!r.view->state().inspecting, 10000);
        QVERIFY(!r.view->sharedShown());
        QVERIFY(!r.view->state().inspectedScope);

        r.automatic = true;
        r.link->notifyListeners();
        QTRY_VERIFY_WITH_TIMEOUT(r.view->sharedShown(), 10000);
        QCOMPARE(r.asks(), 2);
    }

    // Signing out returns to the local content at the next notice;
    // signing in to another network is a new scope, asked again.
    void signOutReturnsAndNewNetworkAsksAgain()
    {
        ViewRig r(currentReply("host-2"));
        r.showAndSettle();
        QTRY_VERIFY(r.view->sharedShown());
        r.view->showLocal();
        awaitTask(r.link->logout());
        QTRY_VERIFY(!r.view->state().shownScope);
        QVERIFY(!r.view->sharedPage());
        QVERIFY(r.localShown());

        r.serve(currentReply("host-2"), 200, 0, "net-2");
        Json other = signInResult();
        other["network_id"] = "net-2";
        awaitTask(r.link->adoptIdentity(other));
        QCOMPARE(r.link->networkId(), QStringLiteral("net-2"));
        QTRY_VERIFY_WITH_TIMEOUT(r.view->sharedShown(), 10000);
        QCOMPARE(r.asks(), 2);
        QVERIFY(r.view->state().shownScope->contains(QStringLiteral("|net-2|")));
    }

    // Signed out while shown: back to the local content.
    void signOutWhileShown()
    {
        ViewRig r(currentReply("host-2"));
        r.showAndSettle();
        QTRY_VERIFY(r.view->sharedShown());
        awaitTask(r.link->logout());
        QTRY_VERIFY(!r.view->sharedShown());
        // The layers are switched by the redraw that follows the link's notice.
        QTRY_VERIFY(r.localShown());
    }

    // A new link object: the old one is no longer followed, and the new one
    // is asked for its scope.
    void replacedLinkIsFollowed()
    {
        ViewRig r(currentReply("dev-1"));
        r.showAndSettle();
        auto second = r.rig.link(r.relay.base(), true);
        awaitTask(second->adoptIdentity(signInResult()));
        r.view->setNetwork(second.get());
        QCOMPARE(r.view->network(), second.get());
        QTRY_VERIFY_WITH_TIMEOUT(r.asks() == 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!r.view->state().inspecting, 10000);
        r.link->notifyListeners();
        awaitTask(r.view->inspect());
        QCOMPARE(r.asks(), 2);
        r.view->setNetwork(r.link.get());
        second.reset();
        QTRY_VERIFY_WITH_TIMEOUT(r.asks() == 3, 10000);
    }

    // A reply that arrives after the view closed changes nothing.
    void answerAfterCloseIsDropped()
    {
        ViewRig r(currentReply("host-2"), 200, 300);
        QPointer<DesktopSharedConversation> view = r.view;
        r.window.show();
        QTRY_VERIFY_WITH_TIMEOUT(r.view->state().inspecting, 10000);
        delete r.view;
        r.view = nullptr;
        // A later request of the same delay: its answer comes after the first.
        const QString path = QStringLiteral("/api/conversations/current");
        const Json later = awaitTask(r.link->call(path));
        JSON_COMPARE(later["host_id"], Json("host-2"));
        QCoreApplication::processEvents();
        QVERIFY(!view);
        QCOMPARE(r.asks(), 2);
    }
};

ZELVORA_TEST(SharedConversationViewTest)
#include "view_test.moc"
