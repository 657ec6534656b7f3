/*
 * Drives the assistant settings page inside the home screen and checks that the text on show
 * agrees with the state of the engine behind it. A slot sets the relay variable, builds a road,
 * scripts its answers and connects where the case needs it, and only then opens the app, so the
 * page starts from a known state. It then clicks widgets by object name, waits for others to
 * appear and compares their labels. The app is torn down first, while the road and the variable it
 * ran with are still there.
 */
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

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>

#include "quota_card.h"
#include "json_metatype.h"

using namespace quillon;
using coachtest::click;
using coachtest::shown;

// The owner reaches the page from the chat sidebar of the home screen.
class AssistantSettingsWayTest : public QObject {
    Q_OBJECT
private slots:
    void sidebarEntryOpensThePage()
    {
        // The environment belongs to the whole process, so the variable is set before the road and
        // the app exist and removed only after the app is gone.
        qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
        road::Road road;
        coachtest::HomeOnRoad opened(road);
        auto &app = opened.app;
        CoachHome *home = app->home();
        // QTRY_VERIFY runs the event loop and looks the button up again until it is shown or the
        // wait times out.
        QTRY_VERIFY(shown<QPushButton>(home, QStringLiteral("sidebar-settings")));
        QCOMPARE(shown<QPushButton>(home, QStringLiteral("sidebar-settings"))->text(),
                 QStringLiteral("Настройки помощника"));
        click(home, QStringLiteral("sidebar-settings"));
        AssistantSettings *page = nullptr;
        // The assignment sits inside the condition, so each retry looks the page up afresh and the
        // pointer is non-null once the check passes. The extra parentheses mark the assignment as
        // intended.
        QTRY_VERIFY((page = shown<AssistantSettings>(home, QStringLiteral("assistantSettings"))));
        QCOMPARE(page->c(), road.controller.get());
        QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("assistantConnect")));
        coachtest::shot(app.get(), QStringLiteral("assistant-from-sidebar"));

        click(home, QStringLiteral("networkPageBack"));
        QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("homePage")));
        // No waiting here: by the time the home page is shown, the settings page must already be
        // out of sight.
        QVERIFY(!shown<AssistantSettings>(home, QStringLiteral("assistantSettings")));
        app.reset();
        qunsetenv("BRENNIK_RELAY_URL");
    }

    // The limits card and the connection card below it tell one state.
    void limitsCardAgreesWithTheConnection_data()
    {
        QTest::addColumn<bool>("connect");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("limits");
        QTest::newRow("connected, no limits reported") << true << QStringLiteral("Codex подключён") << QuotaCard::kNotReported;
        QTest::newRow("not connected") << false << QStringLiteral("Нет подключения") << QuotaCard::kNotConnected;
    }
    void limitsCardAgreesWithTheConnection()
    {
        QFETCH(bool, connect);
        QFETCH(QString, title);
        QFETCH(QString, limits);
        qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
        road::Road road;
        // Both rows script the same signed-in answers, so the call to connect is the only
        // difference between them.
        road.scenario(Json{{"answers", road::signedInAnswers()}});
        if (connect) {
            road.connect();
            // Checked before the page opens, so a failed sign-in is reported here and not as a
            // wrong label later.
            QVERIFY(road.controller->authenticated());
        }
        coachtest::HomeOnRoad opened(road);
        CoachHome *home = opened.app->home();
        click(home, QStringLiteral("sidebar-settings"));
        AssistantSettings *page = nullptr;
        QTRY_VERIFY((page = shown<AssistantSettings>(home, QStringLiteral("assistantSettings"))));
        QTRY_VERIFY(shown<QLabel>(page, QStringLiteral("quotaEmpty")));
        QCOMPARE(shown<QLabel>(page, QStringLiteral("quotaEmpty"))->text(), limits);
        // The title is looked for by its text, not by object name. Hidden labels are left out,
        // since a title the user cannot see would prove nothing.
        QStringList texts;
        for (QLabel *label : page->findChildren<QLabel *>())
            if (label->isVisibleTo(page))
                texts << label->text();
        QVERIFY2(texts.contains(title), qPrintable(texts.join(u'|')));
        // Spaces in the row name become dashes: "not connected" gives
        // "assistant-limits-not-connected".
        coachtest::shot(opened.app.get(), QStringLiteral("assistant-limits-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
        opened.app.reset();
        qunsetenv("BRENNIK_RELAY_URL");
    }

    // An engine signed in with an API key answers tasks but reports no
    // address and no limits: the tab says that once, as it is.
    void keySignInToldOnce_data()
    {
        QTest::addColumn<Json>("account");
        QTest::addColumn<QString>("refusal");
        // The pinned engine's own answers for the two ways of a key.
        QTest::newRow("signed in with a key")
            << Json{{"account", {{"type", "apiKey"}}}, {"requiresOpenaiAuth", true}}
            << QStringLiteral("chatgpt authentication required to read rate limits");
        // Here the account is null and no sign-in is demanded, yet the page must show the same key
        // line as in the row above.
        QTest::newRow("provider key of the configuration")
            << Json{{"account", nullptr}, {"requiresOpenaiAuth", false}}
            << QStringLiteral("codex account authentication required to read rate limits");
    }
    void keySignInToldOnce()
    {
        QFETCH(Json, account);
        QFETCH(QString, refusal);
        qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
        road::Road road;
        Json answers = road::signedInAnswers();
        // Each method name maps to an array of answers. These two entries replace the signed-in
        // ones: the account read gives a result, the limits read gives an error carrying the row's
        // refusal text.
        answers["account/read"] = Json::array({{{"result", account}}});
        answers["account/rateLimits/read"] =
            Json::array({{{"error", {{"code", -32600}, {"message", refusal.toStdString()}}}}});
        road.scenario(Json{{"answers", answers}});
        road.connect();
        QVERIFY(road.controller->authenticated());
        coachtest::HomeOnRoad opened(road);
        CoachHome *home = opened.app->home();
        click(home, QStringLiteral("topSettings"));
        AssistantSettings *page = nullptr;
        QTRY_VERIFY((page = shown<AssistantSettings>(home, QStringLiteral("assistantSettings"))));
        QTRY_VERIFY(shown<QLabel>(page, QStringLiteral("accountLine")));
        // The label may appear before its final text does, so the comparison is retried too.
        QTRY_COMPARE(shown<QLabel>(page, QStringLiteral("accountLine"))->text(), QStringLiteral("Вход по API-ключу"));
        QTRY_VERIFY(shown<QLabel>(page, QStringLiteral("quotaEmpty")));
        QCOMPARE(shown<QLabel>(page, QStringLiteral("quotaEmpty"))->text(), QuotaCard::kKeySignIn);
        QStringList texts;
        for (QLabel *label : page->findChildren<QLabel *>())
            if (label->isVisibleTo(page))
                texts << label->text();
        // The list is searched for whole label texts, so a label that merely contains one of these
        // phrases inside a longer sentence does not count.
        for (const QString &contrary : {QuotaCard::kNotReported, QStringLiteral("Не удалось обновить лимиты Codex"),
                                        QStringLiteral("Аккаунт не подтверждён")})
            QVERIFY2(!texts.contains(contrary), qPrintable(contrary));
        coachtest::shot(opened.app.get(), QStringLiteral("assistant-key-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
        opened.app.reset();
        qunsetenv("BRENNIK_RELAY_URL");
    }

    // «Проверить» on the «Аккаунт Codex» card says what the check found,
    // beside the button.
    void accountCheckSaysWhatItFound_data()
    {
        QTest::addColumn<bool>("connect");
        QTest::addColumn<QString>("found");
        // Only the end of the message is given; the fixed opening is checked apart, and whatever
        // stands between them is not compared.
        QTest::newRow("signed in") << true << QStringLiteral(": Codex вошёл в аккаунт.");
        QTest::newRow("not connected") << false
                                       << QStringLiteral(": Codex не подключён — подключите его, затем проверьте вход.");
    }
    void accountCheckSaysWhatItFound()
    {
        QFETCH(bool, connect);
        QFETCH(QString, found);
        qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
        road::Road road;
        road.scenario(Json{{"answers", road::signedInAnswers()}});
        if (connect)
            road.connect();
        coachtest::HomeOnRoad opened(road);
        CoachHome *home = opened.app->home();
        click(home, QStringLiteral("sidebar-settings"));
        AssistantSettings *page = nullptr;
        QTRY_VERIFY((page = shown<AssistantSettings>(home, QStringLiteral("assistantSettings"))));
        QPushButton *check = nullptr;
        QTRY_VERIFY((check = shown<QPushButton>(page, QStringLiteral("accountCheck"))));
        // A disabled button emits no clicked signal, so the click has to wait for this.
        QTRY_VERIFY(check->isEnabled());
        // The result label must be absent now, or its presence later would not show that the click
        // produced it.
        QVERIFY(!shown<QLabel>(page, QStringLiteral("accountChecked")));
        // Scrolled into view, as the owner does, before the click.
        for (QWidget *up = check->parentWidget(); up; up = up->parentWidget())
            if (auto *scroll = qobject_cast<QScrollArea *>(up)) {
                // The walk up the parents stops at the nearest scroll area.
                scroll->ensureWidgetVisible(check);
                break;
            }
        // mouseClick aims at the middle of the widget by default, so that very point must be
        // unclipped.
        QTRY_VERIFY(check->visibleRegion().contains(check->rect().center()));
        QSignalSpy clicked(check, &QPushButton::clicked);
        QTest::mouseClick(check, Qt::LeftButton);
        // Tells a click that missed the button from a check that gave no answer.
        QCOMPARE(clicked.count(), 1);
        QLabel *checked = nullptr;
        QTRY_VERIFY((checked = shown<QLabel>(page, QStringLiteral("accountChecked"))));
        QTRY_VERIFY2(checked->text().endsWith(found), qPrintable(checked->text()));
        QVERIFY(checked->text().startsWith(QStringLiteral("Проверено в ")));
        coachtest::shot(opened.app.get(), QStringLiteral("assistant-account-check-")
                                              + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
        opened.app.reset();
        qunsetenv("BRENNIK_RELAY_URL");
    }
};

ZELVORA_TEST(AssistantSettingsWayTest)
#include "assistant_settings_way_test.moc"
