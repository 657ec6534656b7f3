/*
 * Drives the mail-and-services screen through the studio's real widgets, from a signed-out link to
 * an owner scope and back. Each test builds its own Studio, opens the settings on a tab and clicks
 * on as the owner would, then checks which page is visible and what session or store stands behind
 * it. The same kind of screen is reached in two ways, as a tab of the network page and as a page
 * pushed by a tile, so the tests compare object pointers to tell the two apart.
 */
#include "pages_rig.h"

#include "service_connections/browser_services.h"

using namespace pages;
using quillon::NetworkPageView;
using quillon::ServiceConnectionsPage;
using quillon::ServiceConnectionsScreen;

namespace {

const QString kSignInFirst = QStringLiteral("Сначала войдите в свой аккаунт Зельворы. Затем выберите Google, Яндекс или "
                                            "Mail и войдите в почту в отдельном окне сервиса.");
const QString kConfirmFirst = QStringLiteral("Сначала подтвердите это устройство в своей сети Зельворы. Подключения "
                                             "другого владельца не открываются.");

// Finds a screen by visibility as well as by name. The tab's screen and a pushed one share the
// object name, so the result depends on which of them is on top at the time of the call.
ServiceConnectionsScreen *shownScreen(QWidget *home)
{
    return shown<ServiceConnectionsScreen>(home, QStringLiteral("serviceConnectionsScreen"));
}

} // namespace

// The mail-and-services tile and tab of the network page: the notice until
// the link has an owner scope, then the browser page for good.
class ServiceScreenTest : public QObject {
    Q_OBJECT
private slots:
    void signedOutTheNoticeLeadsToTheAccountSection()
    {
        // Signed out, the link has no owner, so the section has to open on the notice.
        Studio studio(false);
        NetworkPageView *view = studio.settings(quillon::kServicesSection);
        QVERIFY(view);
        QWidget *notice = nullptr;
        QTRY_VERIFY((notice = shown(studio.home, QStringLiteral("service-login-required"))));
        QCOMPARE(lineOf(notice, QStringLiteral("serviceLoginHint")), kSignInFirst);
        QVERIFY(textsOf(notice).contains(QStringLiteral("Google · Яндекс · Mail")));
        shot(studio.window.get(), QStringLiteral("service-screen-signed-out"));
        press(shown<QPushButton>(notice, QStringLiteral("serviceOpenSignIn")));
        QCOMPARE(view->desktopSection(), int(quillon::kNetworkSection));

        // The tile on "Помощник" pushes its own screen, which leaves before the section shows.
        auto *tabs = view->findChild<QTabBar *>(QStringLiteral("networkTabs"));
        // The section constants double as tab indexes, which is why one can be passed to tabRect
        // here and compared with desktopSection above.
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(quillon::kAssistantSection).center());
        shot(studio.window.get(), QStringLiteral("service-tile-assistant"));
        press(shown<QPushButton>(studio.home, QStringLiteral("services-settings-entry")));
        ServiceConnectionsScreen *pushed = nullptr;
        QTRY_VERIFY((pushed = shownScreen(studio.home)));
        QVERIFY(!shown(studio.home, QStringLiteral("networkPageView")));
        // The screen is expected to be destroyed, so it is watched through a QPointer; the raw
        // pointer could not be tested afterwards.
        QPointer<ServiceConnectionsScreen> gone(pushed);
        press(shown<QPushButton>(pushed, QStringLiteral("serviceOpenSignIn")));
        QTRY_VERIFY(!gone);
        // Comparing with the view from the start shows that the network page was only covered by
        // the pushed screen and not built again.
        QTRY_VERIFY(shown(studio.home, QStringLiteral("networkPageView")) == view);
        QCOMPARE(view->desktopSection(), int(quillon::kNetworkSection));
    }

    void signedInButNotTrustedAsksToConfirmTheDevice()
    {
        // Signed in but untrusted: signing in alone must not open the browser page, and the hint
        // differs from the signed-out one.
        Studio studio(true, false);
        QVERIFY(studio.link->signedIn());
        studio.settings(quillon::kServicesSection);
        QWidget *notice = nullptr;
        QTRY_VERIFY((notice = shown(studio.home, QStringLiteral("service-login-required"))));
        QCOMPARE(lineOf(notice, QStringLiteral("serviceLoginHint")), kConfirmFirst);
        QVERIFY(!shown(studio.home, QStringLiteral("browserServicesPage")));
    }

    // The page comes with the scope, stays after a sign-out, and the tile's
    // screen shares the tab's browser session of that folder and scope.
    void theBrowserPageComesWithTheScopeAndStays()
    {
        Studio studio(false);
        NetworkPageView *view = studio.settings(quillon::kServicesSection);
        QTRY_VERIFY(shown(studio.home, QStringLiteral("service-login-required")));
        awaitTask(studio.link->adoptIdentity(signInResult(true)));
        QTRY_VERIFY(shown(studio.home, QStringLiteral("browserServicesPage")));
        QVERIFY(!shown(studio.home, QStringLiteral("service-login-required")));
        // Kept for the whole test: the pushed screen must differ from it, and the tab must still
        // show it after the sign-out.
        ServiceConnectionsScreen *tab = shownScreen(studio.home);
        const auto session = tab->page()->services()->session();
        QCOMPARE(session->scope(), studio.scope());
        QCOMPARE(QDir::cleanPath(session->directory()), QDir::cleanPath(studio.rig.home.dataDir() + QStringLiteral("/browser")));
        shot(studio.window.get(), QStringLiteral("service-screen-browser-page"));

        auto *tabs = view->findChild<QTabBar *>(QStringLiteral("networkTabs"));
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(quillon::kAssistantSection).center());
        press(shown<QPushButton>(studio.home, QStringLiteral("services-settings-entry")));
        ServiceConnectionsScreen *pushed = nullptr;
        // The tab's screen may still be the visible one while the push is under way, so the wait
        // also asks for a different screen that already has its page.
        QTRY_VERIFY((pushed = shownScreen(studio.home)) && pushed != tab && pushed->page());
        // Compares the session objects themselves, as two separate sessions could have the same
        // scope and folder.
        QCOMPARE(pushed->page()->services()->session().get(), session.get());
        press(shown<QPushButton>(studio.home, QStringLiteral("pushedPageBack")));

        awaitTask(studio.link->logout());
        // With the scope gone, a screen that followed it would return to the notice. The checks
        // below show that the same screen keeps its browser page instead.
        QVERIFY(!studio.link->memoryScope());
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(quillon::kServicesSection).center());
        QTRY_VERIFY(shownScreen(studio.home) == tab);
        QVERIFY(shown(tab, QStringLiteral("browserServicesPage")));
        QVERIFY(!shown(tab, QStringLiteral("service-login-required")));
    }

    // "Другие подключения" opens a new API page on a new store of the same
    // scope each time.
    void otherConnectionsOpensTheApiPageAnewEachTime()
    {
        Studio studio;
        ServiceConnectionsPage *first = studio.servicePage();
        QVERIFY(first);
        QCOMPARE(lineOf(first, QStringLiteral("servicePageTitle")), QStringLiteral("Подключения сервисов"));
        // Copied before the page goes, since the page and its store cannot be asked once it is
        // closed.
        const QString key = first->store().key();
        QCOMPARE(first->store().scope(), studio.scope());
        QPointer<ServiceConnectionsPage> old(first);
        press(shown<QPushButton>(studio.home, QStringLiteral("pushedPageBack")));
        // Waiting for the first page to be destroyed ensures that the page found below is a new
        // one.
        QTRY_VERIFY(!old);
        QTRY_VERIFY(shown<QPushButton>(studio.home, QStringLiteral("browserOtherConnections")));
        press(shown<QPushButton>(studio.home, QStringLiteral("browserOtherConnections")));
        ServiceConnectionsPage *second = nullptr;
        QTRY_VERIFY((second = shown<ServiceConnectionsPage>(studio.home, QStringLiteral("serviceConnectionsPage"))));
        // The same key means that the new store works on the same vault record, although the first
        // page and its store are gone.
        QCOMPARE(second->store().key(), key);
        QVERIFY(!second->store().closed());
    }
};

ZELVORA_TEST(ServiceScreenTest)
#include "screen_test.moc"
