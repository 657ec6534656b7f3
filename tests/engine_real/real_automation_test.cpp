#include "loopback_engine.h"

#include "../coach_app/coach_helpers.h"
#include "../workspace/road_support.h"

#include "appearance_theme.h"
#include "automation_engine.h"
#include "clock.h"
#include "coach_app.h"
#include "course.h"
#include "progress.h"
#include "result_panel.h"
#include "workspace.h"

#include <QLabel>
#include <QPushButton>
#include <QTimeZone>
#include <QToolButton>

using namespace quillon;
using coachtest::click;
using coachtest::shown;
using realengine::LoopbackEngine;

// A timed assignment over the real engine: due now, it runs its turn at the
// next tick of the test clock, its run follows the turn to its end, and the
// result panel lists what the turn wrote.
class RealAutomationTest : public QObject {
    Q_OBJECT
private slots:
    void dueAssignmentRunsARealTurn();
};

void RealAutomationTest::dueAssignmentRunsARealTurn()
{
    qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
    zelvora::test::TempHome home;
    LoopbackEngine engine(home, realengine::approvalTurn("printf '<h1>Готово</h1>' > index.html", "Страница готова."));
    QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    const QString folder = home.file(QStringLiteral("site"));
    QDir().mkpath(folder);

    TestClock clock(QDateTime::currentMSecsSinceEpoch());
    BrennikController controller(profile, clock);
    // As start-up asks in a studio window.
    zelvora::test::awaitTask(controller.load(true));
    QVERIFY(controller.automations().started());
    QCOMPARE(road::failureOf(controller.addProjectRoot(home.path())), QString());
    QCOMPARE(road::failureOf(controller.openDirectory(folder)), QString());
    QCOMPARE(road::failureOf(controller.connect(realengine::enginePath())), QString());
    QVERIFY(controller.connected() && controller.authenticated());
    QVERIFY(controller.project() && controller.project()->threadId);
    const QString thread = *controller.project()->threadId;

    auto appearance = AppearanceController::memory();
    ProgressController progress(Progress{}, ProgressStore(home.dataDir() + "/brennik"));
    auto app = std::make_unique<CoachApp>(std::nullopt, appearance.get(), controller, Course{}, progress);
    app->resize(1200, 800);
    app->show();
    CoachHome *screen = app->home();
    click(screen, QStringLiteral("pane-details"));
    ResultPanel *panel = screen->resultPanel();
    QTRY_COMPARE(panel->filesFold()->text(), QStringLiteral("Файлы · 0"));

    AutomationEngine &automations = controller.automations();
    const QDateTime due = QDateTime::fromMSecsSinceEpoch(clock.wallMillis() + 600'000, QTimeZone::utc());
    const ScheduledJob job = automations.add(QStringLiteral("Страница"), QStringLiteral("Сделай страницу index.html"),
                                             controller.project()->id, thread, due, std::nullopt);
    // The time comes; nothing starts before the next tick.
    clock.setWallMillis(due.toMSecsSinceEpoch());
    QCoreApplication::processEvents();
    QVERIFY(automations.runs().empty());
    QVERIFY(!controller.busy());
    clock.advance(AutomationEngine::kTickMs);

    QTRY_COMPARE(automations.runs().size(), std::size_t(1));
    const QString runId = QString::fromStdString(automations.runs().front().value("id", ""));
    // The engine asks before the command writes outside the read-only sandbox.
    QTRY_VERIFY_WITH_TIMEOUT(!controller.pendingRequests().empty(), 60000);
    QCOMPARE(automations.runs().front().value("status", ""), std::string("running"));
    QVERIFY(automations.runs().front()["turn_id"].is_string());
    const Json request = controller.pendingRequests().front();
    QVERIFY(request["params"].dump().find("index.html") != std::string::npos);
    controller.answer(request, Json{{"decision", "accept"}});
    QTRY_VERIFY_WITH_TIMEOUT(!controller.busy(), 60000);

    // The run ends with the turn's outcome, in memory and in the journal.
    QTRY_COMPARE(automations.runs().front().value("status", ""), std::string("completed"));
    const Json run = automations.runs().front();
    QCOMPARE(QString::fromStdString(run.value("id", "")), runId);
    QCOMPARE(run.value("job_id", ""), job.id.toStdString());
    QVERIFY(run.contains("finished_at"));
    const Json stored = Json::parse(zelvora::test::readFile(automations.filePath()).toStdString());
    QCOMPARE(stored["runs"].back().value("status", ""), std::string("completed"));
    QCOMPARE(stored["jobs"].front().value("enabled", true), false);
    // The prompt went to the model as the task of the turn.
    const Json first = engine.requests().front();
    QVERIFY(first.dump().find("Сделай страницу index.html") != std::string::npos);

    // The panel lists the file the turn wrote.
    QCOMPARE(zelvora::test::readFile(folder + QStringLiteral("/index.html")), QByteArray("<h1>Готово</h1>"));
    QTRY_COMPARE(panel->filesFold()->text(), QStringLiteral("Файлы · 1"));
    QCOMPARE(shown<QLabel>(panel, QStringLiteral("resultState"))->text(), QStringLiteral("Есть что открыть"));
    panel->filesFold()->click();
    QTRY_VERIFY(shown<QPushButton>(panel, QStringLiteral("fileRow")));
    QCOMPARE(shown<QPushButton>(panel, QStringLiteral("fileRow"))->text(), QStringLiteral("index.html"));
    QTRY_VERIFY(panel->workFold()->text() != QStringLiteral("Что делал Codex · 0"));
    coachtest::shot(app.get(), QStringLiteral("real-automation-result"));

    // One run only: the one-time job is done.
    clock.advance(AutomationEngine::kTickMs);
    QCoreApplication::processEvents();
    QCOMPARE(automations.runs().size(), std::size_t(1));
    app.reset();
    controller.dispose();
    qunsetenv("BRENNIK_RELAY_URL");
}

ZELVORA_TEST(RealAutomationTest)
#include "real_automation_test.moc"
