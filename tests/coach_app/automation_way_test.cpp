/*
 * Walks by mouse clicks from the home screen's settings to the page of timed assignments and back.
 * Pages appear and go once the event loop has run, so each step waits for its page before the next
 * click.
 */
#include "coach_helpers.h"
#include "home_on_road.h"

#include "../workspace/road_support.h"

#include "appearance_theme.h"
#include "automation_settings.h"
#include "coach_app.h"
#include "course.h"
#include "network.h"
#include "progress.h"
#include "workspace.h"

#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>

using namespace quillon;
using coachtest::click;
using coachtest::shown;

// The owner reaches the timed assignments from the home screen's settings.
class AutomationWayTest : public QObject {
    Q_OBJECT
private slots:
    void settingsLeadToTheAssignmentPage()
    {
        // Set before the screens are built, so that the relay address they pick up is a local one.
        qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
        road::Road road;
        coachtest::HomeOnRoad opened(road);
        auto &app = opened.app;
        CoachHome *home = app->home();

        click(home, QStringLiteral("topSettings"));
        QWidget *link = nullptr;
        // The assignment sits inside the retried condition, so the pointer holds the widget found
        // by the last, successful try.
        QTRY_VERIFY((link = shown<AutomationSettingsLink>(home, QStringLiteral("automationSettingsLink"))));
        // The account page has no such entry.
        QTest::mouseClick(link, Qt::LeftButton);
        AutomationSettings *page = nullptr;
        QTRY_VERIFY((page = shown<AutomationSettings>(home, QStringLiteral("automationSettings"))));
        QVERIFY(!shown<QWidget>(home, QStringLiteral("networkPage")));
        coachtest::shot(app.get(), QStringLiteral("automation-settings-from-home"));

        // Back returns to the settings, and back again to the home page.
        click(home, QStringLiteral("pushedPageBack"));
        QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("networkPage")));
        QTRY_VERIFY(!shown<AutomationSettings>(home, QStringLiteral("automationSettings")));
        click(home, QStringLiteral("networkPageBack"));
        QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("homePage")));

        // Opens the same network page at another section. Waiting until it is visible gives the
        // check for the missing link its meaning.
        home->openNetworkPage(1);
        QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("networkPage")));
        QVERIFY(!shown<AutomationSettingsLink>(home, QStringLiteral("automationSettingsLink")));
        // The app is destroyed while the variable is still set, so nothing of it can read the real
        // setting.
        app.reset();
        qunsetenv("BRENNIK_RELAY_URL");
    }
};

ZELVORA_TEST(AutomationWayTest)
#include "automation_way_test.moc"
