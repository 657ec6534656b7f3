#include "../coach_app/coach_helpers.h"
#include "../workspace/road_support.h"
#include "../coach_app/home_on_road.h"

#include "appearance_theme.h"
#include "assistant_settings_page.h"
#include "coach_app.h"
#include "course.h"
#include "network.h"
#include "progress.h"
#include "workspace.h"

#include <QPushButton>

using namespace quillon;
using coachtest::click;
using coachtest::shown;

// The owner reaches the page from the chat sidebar of the home screen.
class AssistantSettingsWayTest : public QObject {
    Q_OBJECT
private slots:
    void sidebarEntryOpensThePage()
    {
        qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
        road::Road road;
        coachtest::HomeOnRoad opened(road);
        auto &app = opened.app;
        CoachHome *home = app->home();
        QTRY_VERIFY(shown<QPushButton>(home, QStringLiteral("sidebar-settings")));
        QCOMPARE(shown<QPushButton>(home, QStringLiteral("sidebar-settings"))->text(),
                 QStringLiteral("Настройки помощника"));
        click(home, QStringLiteral("sidebar-settings"));
        AssistantSettings *page = nullptr;
        QTRY_VERIFY((page = shown<AssistantSettings>(home, QStringLiteral("assistantSettings"))));
        QCOMPARE(page->c(), road.controller.get());
        QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("assistantConnect")));
        coachtest::shot(app.get(), QStringLiteral("assistant-from-sidebar"));

        click(home, QStringLiteral("networkPageBack"));
        QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("homePage")));
        QVERIFY(!shown<AssistantSettings>(home, QStringLiteral("assistantSettings")));
        app.reset();
        qunsetenv("BRENNIK_RELAY_URL");
    }
};

ZELVORA_TEST(AssistantSettingsWayTest)
#include "assistant_settings_way_test.moc"
