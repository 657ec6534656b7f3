#include "../coach_app/coach_helpers.h"
#include "../coach_app/home_on_road.h"
#include "../workspace/road_support.h"
#include "await_task.h"
#include "browser_host_stand_in.h"

#include "quillon/assistant_settings_page.h"
#include "quillon/browser_settings.h"
#include "quillon/marlevet.h"

#include <QLabel>
#include <QPushButton>

using namespace std::chrono_literals;
using coachtest::click;
using coachtest::shown;

// The owner reaches the separate browser's page from the home screen: the
// assistant settings of the sidebar, then its tile, on <data>/browser.
class BrowserWayTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fromTheHomeScreen()
    {
        qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
        road::Road road;
        zelvora::test::BrowserHostStandIn host(road.home);
        quillon::Marlevet::installFolder = host.installFolder();
        quillon::MarlevetTimings timings;
        timings.readyLimit = 15s;
        timings.pollInterval = 50ms;
        quillon::Marlevet::timings = timings;
        host.layKit();
        zelvora::test::awaitTask(quillon::Marlevet::ensure(host.browserFolder()));
        QCOMPARE(host.browserFolder(), road.home.dataDir() + QStringLiteral("/browser"));
        {
            coachtest::HomeOnRoad opened(road, QSize(1100, 900));
            quillon::CoachHome *home = opened.home();
            click(home, QStringLiteral("sidebar-settings"));
            QTRY_VERIFY(shown<quillon::AssistantSettings>(home, QStringLiteral("assistantSettings")));
            auto *tile = shown<quillon::BrowserSettingsLink>(home, QStringLiteral("browserSettingsLink"));
            QVERIFY(tile);
            QCOMPARE(tile->findChild<QLabel *>(QStringLiteral("browserLinkTitle"))->text(), QStringLiteral("Отдельный браузер"));
            QCOMPARE(tile->findChild<QLabel *>(QStringLiteral("browserLinkSubtitle"))->text(),
                     QStringLiteral("Разрешённые сайты, вкладки и чтение страниц"));
            QCOMPARE(tile->folder(), road.home.dataDir() + QStringLiteral("/browser"));
            coachtest::shot(opened.app.get(), QStringLiteral("browser-tile"));
            click(home, QStringLiteral("browserSettingsLink"));
            quillon::BrowserSettings *page = nullptr;
            QTRY_VERIFY((page = shown<quillon::BrowserSettings>(home, QStringLiteral("browserSettings"))));
            QTRY_VERIFY(page->loaded());
            QTRY_VERIFY(!page->busy());
            QVERIFY(page->findChild<QWidget *>(QStringLiteral("browserSave"))->isEnabled());
            coachtest::shot(opened.app.get(), QStringLiteral("browser-settings-from-home"));
            click(home, QStringLiteral("pushedPageBack"));
            QTRY_VERIFY(!shown<quillon::BrowserSettings>(home, QStringLiteral("browserSettings")));
        }
        host.endHosts();
        quillon::Marlevet::installFolder.clear();
        quillon::Marlevet::launcherPath.reset();
        quillon::Marlevet::timings = {};
        qunsetenv("BRENNIK_RELAY_URL");
    }
};

ZELVORA_TEST(BrowserWayTest)
#include "browser_way_test.moc"
