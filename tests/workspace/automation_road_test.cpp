/*
 * Checks that a due scheduled job becomes a read-only turn in its chat, and that nothing is sent
 * when the chat or the run does not fit. The sending tests bring up a controller with ready(); the
 * scheduler ones then add a job with addDueSoon(), move the wall clock to its due time and run
 * tick() by hand. They judge by the turn/start requests and the entries in runs().
 */
#include "road_support.h"

#include "automation_engine.h"

#include <QTimeZone>

using namespace quillon;
using road::failureOf;
using road::Road;

namespace {

Json answersWithTurn()
{
    Json answers = road::signedInAnswers();
    // The run takes its turn_id from this answer, and the turn/completed event later names the
    // same turn-1.
    answers["turn/start"] = Json::array({{{"result", {{"turn", {{"id", "turn-1"}}}}}}});
    return answers;
}

void ready(Road &road)
{
    // addDueSoon reads the id of the project made here, so ready() has to run before it.
    road.scenario(Json{{"answers", answersWithTurn()}});
    QCOMPARE(failureOf(road.controller->createProject(QStringLiteral("Проект"))), QString());
    road.connect();
    QVERIFY(road.controller->connected());
}

ScheduledJob addDueSoon(Road &road, const QString &thread = QStringLiteral("thr-1"))
{
    // The tests move the wall clock by the same 60'000 ms, which brings the job exactly to its due
    // time.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(road.clock.wallMillis() + 60'000, QTimeZone::utc());
    return road.controller->automations().add(QStringLiteral("Проверка"), QStringLiteral("Проверь проект"),
                                              road.controller->project()->id, thread, at, 3600);
}

} // namespace

class AutomationRoadTest : public QObject {
    Q_OBJECT
private slots:
    void loadStartsTheSchedulerOnlyWhenAsked()
    {
        Road road;
        QVERIFY(!road.controller->automations().started());
        BrennikController second(road.profile + QStringLiteral("2"), road.clock);
        zelvora::test::awaitTask(second.load(true));
        QVERIFY(second.automations().started());
        second.dispose();
        // Both controllers share the clock, so zero also means that dispose() left no timer of the
        // started scheduler behind.
        QCOMPARE(road.clock.activeTimers(), 0);
    }

    void scheduledRunSendsInReviewModeAndFollowsTheTurn()
    {
        Road road;
        ready(road);
        const ScheduledJob job = addDueSoon(road);
        // Wall time only: the engine link's own timers stay put.
        road.clock.setWallMillis(road.clock.wallMillis() + 60'000);
        AutomationEngine &engine = road.controller->automations();
        zelvora::test::awaitTask(engine.tick());
        const auto starts = road.requests("turn/start");
        QCOMPARE(starts.size(), std::size_t(1));
        JSON_COMPARE(starts[0]["params"]["sandboxPolicy"]["type"], Json("readOnly"));
        JSON_COMPARE(starts[0]["params"]["input"][0]["text"], Json("Проверь проект"));
        JSON_COMPARE(engine.runs()[0]["status"], Json("running"));
        JSON_COMPARE(engine.runs()[0]["turn_id"], Json("turn-1"));
        road.controller->_event(Json{{"method", "turn/completed"},
                                     {"params", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}, {"status", "completed"}}}}}});
        JSON_COMPARE(engine.runs()[0]["status"], Json("completed"));
        QVERIFY(engine.jobs().front().enabled); // a repeating job moves on
    }

    void notReadyWhileAnotherChatIsSelected()
    {
        Road road;
        ready(road);
        // The job is due but bound to a chat that is not selected. The tick must not even record a
        // run for it.
        addDueSoon(road, QStringLiteral("thr-other"));
        // Wall time only: the engine link's own timers stay put.
        road.clock.setWallMillis(road.clock.wallMillis() + 60'000);
        zelvora::test::awaitTask(road.controller->automations().tick());
        QVERIFY(road.controller->automations().runs().empty());
        QVERIFY(road.requests("turn/start").empty());
    }

    void sendRefusesARunTheSchedulerDoesNotAdmit()
    {
        Road road;
        ready(road);
        // The last argument names the run the send belongs to. The scheduler has no such run, so
        // the send is refused with an error before a request goes out.
        const bool sent = zelvora::test::awaitTask(road.controller->send(
            QStringLiteral("Проверь"), {}, false, true, std::nullopt, QStringLiteral("not-a-run")));
        QVERIFY(!sent);
        QCOMPARE(road.controller->error().value_or(QString()),
                 QStringLiteral("Расписание не разрешает запуск в изменившемся чате"));
        QVERIFY(road.requests("turn/start").empty());
    }
};

ZELVORA_TEST(AutomationRoadTest)
#include "automation_road_test.moc"
