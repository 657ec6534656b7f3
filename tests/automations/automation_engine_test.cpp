/*
 * Runs the automation scheduler against a clock moved by hand and checks which jobs start, what
 * the run journal records and when the scheduler halts. Bench supplies the readiness and launch
 * callbacks, so a test decides whether a job may go and what happens while it is being sent. A
 * test usually writes automations.json, calls make(), then tick(), and compares the engine's lists
 * with the file on disk. make() must come before tick(); load() may be left out, as several tests
 * rely on the first use reading the file.
 */
#include "test_support.h"
#include "await_task.h"

#include "automation_engine.h"
#include "clock.h"
#include "errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

using namespace quillon;

// Json has no test printer of its own: compared through its text.
#define JSON_COMPARE(actual, expected)                                                                              \
    QCOMPARE(QString::fromStdString(::quillon::Json(actual).dump()), QString::fromStdString(::quillon::Json(expected).dump()))

namespace {

constexpr qint64 kStart = 1'772'355'900'000; // 2026-03-01T09:05:00Z

// Uses the program's own formatter, so expected times can be compared as text with those the
// engine stores.
QString iso(qint64 millis) { return automationTime(QDateTime::fromMSecsSinceEpoch(millis, QTimeZone::utc())); }

Json job(const char *id, qint64 nextAtMillis, Json interval = nullptr, bool enabled = true)
{
    return Json{{"id", id},
                {"title", "Отчёт"},
                {"prompt", "Проверь сборку"},
                {"project_id", "p1"},
                {"thread_id", "thr-1"},
                {"next_at", iso(nextAtMillis).toStdString()},
                {"interval_seconds", interval},
                {"enabled", enabled}};
}

// due_at is deliberately no time at all: files with such runs still load without a halt, so
// nothing here may rely on that field being readable.
Json run(const char *id, const char *jobId, const char *status, Json turn = nullptr)
{
    return Json{{"id", id},        {"job_id", jobId}, {"title", "Отчёт"}, {"thread_id", "thr-1"}, {"turn_id", turn},
                {"due_at", "x"},   {"started_at", "2026-03-01T09:05:00.000Z"}, {"status", status}};
}

QByteArray fileText(const Json &jobs, const Json &runs = Json::array())
{
    return QByteArray::fromStdString(Json{{"schema", 1}, {"jobs", jobs}, {"runs", runs}}.dump());
}

// Returns an empty string when the action throws nothing, so a comparison with a refusal text also
// fails if the call wrongly succeeds. Exceptions of other types pass through to the test.
QString failureOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const UserError &error) {
        return error.text();
    }
    return QString();
}

// One profile, the test clock, and a scheduler whose readiness and launch the test scripts.
struct Bench {
    zelvora::test::TempHome home;
    TestClock clock{kStart};
    QString profile = home.dataDir() + QStringLiteral("/studio");
    bool ready = true;
    // When set, it decides for each job separately and ready is ignored.
    std::function<bool(const ScheduledJob &)> readiness;
    // Holds run ids, while launchedJobs holds the matching job ids at the same index.
    std::vector<QString> launched;
    std::vector<QString> launchedJobs;
    std::function<void(const QString &runId)> onLaunch;
    // Declared last so that it is destroyed first: its callbacks use the members above, and it is
    // given the clock.
    std::unique_ptr<AutomationEngine> engine;

    Bench() { QDir().mkpath(profile); }
    QString path() const { return profile + QStringLiteral("/automations.json"); }
    void write(const QByteArray &bytes) { zelvora::test::writeFile(path(), bytes); }
    Json stored() const
    {
        const QByteArray bytes = zelvora::test::readFile(path());
        return Json::parse(bytes.toStdString());
    }
    AutomationEngine &make()
    {
        // Any reference from an earlier make() dangles once the new engine is stored. The 50
        // passed last is the timer period that timerTicksEveryPeriod steps through.
        engine = std::make_unique<AutomationEngine>(
            profile, [this](const ScheduledJob &job) { return readiness ? readiness(job) : ready; },
            [this](ScheduledJob job, QString runId) -> QCoro::Task<> {
                launched.push_back(runId);
                launchedJobs.push_back(job.id);
                if (onLaunch)
                    onLaunch(runId);
                // Makes the lambda a coroutine. If onLaunch has not bound a turn by this point,
                // the run ends as unknown.
                co_return;
            },
            clock, 50);
        return *engine;
    }
    void tick() { zelvora::test::awaitTask(engine->tick()); }
};

} // namespace

class AutomationEngineTest : public QObject {
    Q_OBJECT
private slots:
    void unfinishedRunIsUnknownAfterRestart_data()
    {
        QTest::addColumn<QString>("status");
        QTest::newRow("accepted") << QStringLiteral("accepted");
        QTest::newRow("running") << QStringLiteral("running");
    }
    void unfinishedRunIsUnknownAfterRestart()
    {
        QFETCH(QString, status);
        Bench bench;
        // The job is enabled and one second overdue, so tick() would launch it if load() left
        // everything as stored.
        bench.write(fileText(Json::array({job("j1", kStart - 1000, 3600)}),
                             Json::array({run("r1", "j1", status.toStdString().c_str())})));
        AutomationEngine &engine = bench.make();
        engine.load();
        QVERIFY(!engine.haltMessage());
        QCOMPARE(QString::fromStdString(engine.runs().front()["status"].get<std::string>()), QStringLiteral("unknown"));
        QVERIFY(!engine.jobs().front().enabled);
        // Rewritten at once, not on the next change.
        JSON_COMPARE(bench.stored()["runs"][0]["status"], Json("unknown"));
        JSON_COMPARE(bench.stored()["jobs"][0]["enabled"], Json(false));
        // Nothing starts until the owner has checked the result.
        bench.tick();
        QVERIFY(bench.launched.empty());
        QCOMPARE(failureOf([&] { engine.enable(QStringLiteral("j1"), true); }),
                 QStringLiteral("Сначала проверьте предыдущий результат"));
        QCOMPARE(failureOf([&] { engine.remove(QStringLiteral("j1")); }), QStringLiteral("Результат ещё не проверен"));
        engine.acknowledgeUnknown(QStringLiteral("r1"));
        // The first call moved the run from unknown to acknowledged, and only an unknown run can
        // be acknowledged.
        QCOMPARE(failureOf([&] { engine.acknowledgeUnknown(QStringLiteral("r1")); }),
                 QStringLiteral("Нельзя подтверждать активное задание"));
        engine.remove(QStringLiteral("j1"));
        QVERIFY(engine.jobs().empty());
        // The run outlives its job: removing the job leaves the journal entry in place.
        JSON_COMPARE(bench.stored()["runs"][0]["status"], Json("acknowledged"));
    }

    // The limit is inclusive: 900'000 ms late still starts, 900'001 ms expires. The row that is
    // not ready shows that expiry does not wait for readiness; within the limit such a job just
    // keeps waiting, as waitsForItsChatThenLaterReadyJobGoes shows.
    void lateLimit_data()
    {
        QTest::addColumn<qint64>("lateMs");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("status");
        QTest::newRow("exactly 900 s late, ready") << qint64(900'000) << true << QStringLiteral("accepted");
        QTest::newRow("900 s and 1 ms late") << qint64(900'001) << true << QStringLiteral("expired");
        QTest::newRow("late and not ready") << qint64(901'000) << false << QStringLiteral("expired");
        QTest::newRow("due now, ready") << qint64(0) << true << QStringLiteral("accepted");
    }
    void lateLimit()
    {
        QFETCH(qint64, lateMs);
        QFETCH(bool, ready);
        QFETCH(QString, status);
        Bench bench;
        bench.write(fileText(Json::array({job("j1", kStart - lateMs)})));
        bench.ready = ready;
        QString journalled;
        // Reads the file while the launch is under way, because by the end of tick() the status
        // has already moved on to unknown.
        bench.onLaunch = [&](const QString &) {
            journalled = QString::fromStdString(bench.stored()["runs"][0]["status"].get<std::string>());
        };
        AutomationEngine &engine = bench.make();
        bench.tick();
        const std::vector<Json> runs = engine.runs();
        QCOMPARE(runs.size(), std::size_t(1));
        QVERIFY(!engine.jobs().front().enabled); // a one-time job runs once
        if (status == QLatin1String("accepted")) {
            QCOMPARE(bench.launched.size(), std::size_t(1));
            QCOMPARE(journalled, QStringLiteral("accepted")); // in the journal before the send
            // No turn was bound: the outcome is unknown and never repeated.
            JSON_COMPARE(runs[0]["status"], Json("unknown"));
        } else {
            QVERIFY(bench.launched.empty());
            JSON_COMPARE(runs[0]["status"], Json("expired"));
        }
        // due_at keeps the planned time and started_at the clock's time, even for an expired run
        // that was never sent.
        JSON_COMPARE(runs[0]["due_at"], Json(iso(kStart - lateMs).toStdString()));
        JSON_COMPARE(runs[0]["started_at"], Json(iso(kStart).toStdString()));
    }

    void waitsForItsChatThenLaterReadyJobGoes()
    {
        Bench bench;
        Json early = job("j1", kStart - 60'000);
        early["thread_id"] = "other";
        bench.write(fileText(Json::array({early, job("j2", kStart - 30'000)})));
        // j1 is 60 s late and j2 30 s, both well within the 900 s limit, so only readiness keeps
        // j1 back.
        bench.readiness = [](const ScheduledJob &j) { return j.threadId == QLatin1String("thr-1"); };
        bench.make();
        bench.tick();
        QCOMPARE(bench.launchedJobs, std::vector<QString>{QStringLiteral("j2")});
        QVERIFY(bench.engine->jobs().front().enabled); // j1 still waits for its chat
    }

    void hourlyJobAfterLongOff()
    {
        Bench bench;
        // Due 3 h 10 min ago, at 05:55 with the clock at 09:05, so far beyond the 900 s limit.
        const qint64 due = kStart - (3 * 3600 + 600) * 1000;
        bench.write(fileText(Json::array({job("j1", due, 3600)})));
        AutomationEngine &engine = bench.make();
        bench.tick();
        // One expired run stands for all the missed hours, not one for each.
        QCOMPARE(engine.runs().size(), std::size_t(1));
        JSON_COMPARE(engine.runs()[0]["status"], Json("expired"));
        // The next time stays on the job's own hourly grid: due + 3 h is 08:55 and already past,
        // so due + 4 h, 09:55, is taken.
        QCOMPARE(engine.jobs().front().nextAt.toMSecsSinceEpoch(), due + 4 * 3600 * 1000);
        QVERIFY(engine.jobs().front().enabled);
    }

    void turnBoundAndCompleted()
    {
        Bench bench;
        bench.write(fileText(Json::array({job("j1", kStart, 3600)})));
        AutomationEngine &engine = bench.make();
        bench.onLaunch = [&](const QString &runId) {
            QVERIFY(engine.admits(runId, QStringLiteral("p1"), QStringLiteral("thr-1")));
            // The run id alone is not enough; the project has to match as well.
            QVERIFY(!engine.admits(runId, QStringLiteral("p2"), QStringLiteral("thr-1")));
            // The engine reports the end before the send path binds the turn.
            engine.complete(QStringLiteral("thr-1"), QStringLiteral("t1"), QStringLiteral("failed"));
            // Only this call ties the run to t1, so the engine has to remember the earlier end and
            // apply it here; otherwise the run would stay running.
            engine.bind(runId, QStringLiteral("thr-1"), QStringLiteral("t1"));
        };
        bench.tick();
        JSON_COMPARE(engine.runs()[0]["status"], Json("failed"));
        JSON_COMPARE(engine.runs()[0]["turn_id"], Json("t1"));
        QVERIFY(engine.runs()[0].contains("finished_at"));
        // A failed run pauses even a repeating job.
        QVERIFY(!engine.jobs().front().enabled);
        JSON_COMPARE(bench.stored()["runs"][0]["status"], Json("failed"));
    }

    void restartAfterEachJournalWrite()
    {
        // Stopped right after the run was journalled: a fresh scheduler sends nothing again.
        Bench bench;
        bench.write(fileText(Json::array({job("j1", kStart, 3600)})));
        AutomationEngine &first = bench.make();
        bench.onLaunch = [&](const QString &runId) {
            // Binds the turn but never completes it, so the file is left with a running entry, as
            // after a sudden stop.
            first.bind(runId, QStringLiteral("thr-1"), QStringLiteral("t1"));
        };
        bench.tick();
        JSON_COMPARE(bench.stored()["runs"][0]["status"], Json("running"));
        // Destroyed before its successor is made, so that two schedulers never share the file.
        bench.engine.reset();
        bench.launched.clear();
        // The old callback refers to the first engine, which no longer exists.
        bench.onLaunch = {};
        // One full interval later the hourly job would be due again, so only the unresolved run
        // keeps the new engine from launching it.
        bench.clock.advance(3600'000);
        AutomationEngine &second = bench.make();
        bench.tick();
        QVERIFY(bench.launched.empty());
        JSON_COMPARE(second.runs()[0]["status"], Json("unknown"));
        // The late end of the turn is still recorded.
        second.complete(QStringLiteral("thr-1"), QStringLiteral("t1"), QStringLiteral("completed"));
        JSON_COMPARE(second.runs()[0]["status"], Json("completed"));
        QVERIFY(!second.unresolved());
    }

    void damagedFileHalts_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("damaged");
        // The accepted intervals run from 300 to 31'536'000 seconds, both ends included; the rows
        // test each end and its neighbour outside.
        QTest::newRow("interval 299") << fileText(Json::array({job("j1", kStart, 299)})) << true;
        QTest::newRow("interval 300") << fileText(Json::array({job("j1", kStart, 300)})) << false;
        QTest::newRow("interval 31536000") << fileText(Json::array({job("j1", kStart, 31'536'000)})) << false;
        QTest::newRow("interval 31536001") << fileText(Json::array({job("j1", kStart, 31'536'001)})) << true;
        // 300.0 lies within the range, so it is refused only for being written as a fraction
        // rather than an integer.
        QTest::newRow("interval 5.0") << fileText(Json::array({job("j1", kStart, 300.0)})) << true;
        QTest::newRow("duplicate ids") << fileText(Json::array({job("j1", kStart), job("j1", kStart)})) << true;
        // Two spaces are not an empty string, so the check has to look past whitespace.
        QTest::newRow("blank title") << fileText(Json::array({[] { Json j = job("j1", kStart); j["title"] = "  "; return j; }()}))
                                     << true;
        QTest::newRow("schema 2") << QByteArray(R"({"schema":2,"jobs":[],"runs":[]})") << true;
        QTest::newRow("bad status") << fileText(Json::array(), Json::array({run("r1", "j1", "done")})) << true;
        QTest::newRow("not json") << QByteArray("{") << true;
        QByteArray padded = fileText(Json::array());
        // Spaces after the JSON leave it valid, so only the size separates the next two rows:
        // exactly kMaxFileBytes is accepted, one byte more is not.
        padded.append(QByteArray(AutomationEngine::kMaxFileBytes - padded.size(), ' '));
        QTest::newRow("1048576 bytes") << padded << false;
        QTest::newRow("1048577 bytes") << padded + ' ' << true;
    }
    void damagedFileHalts()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, damaged);
        Bench bench;
        bench.write(bytes);
        AutomationEngine &engine = bench.make();
        engine.load();
        QCOMPARE(engine.haltMessage().value_or(QString()), damaged ? AutomationEngine::kDamaged : QString());
        if (!damaged)
            return;
        bench.tick();
        // Several rows contain no job j1 at all, yet the answer is the halt text: the halt is
        // checked before the job is looked up.
        QCOMPARE(failureOf([&] { engine.remove(QStringLiteral("j1")); }), AutomationEngine::kDamaged);
        QVERIFY(!engine.admits(QStringLiteral("r"), QStringLiteral("p1"), QStringLiteral("thr-1")));
        // Neither the tick nor the refused removal may rewrite a file the engine could not read.
        QCOMPARE(zelvora::test::readFile(bench.path()), bytes); // the original is kept
    }

    void linkedFileHalts()
    {
        Bench bench;
        const QString target = bench.home.file(QStringLiteral("elsewhere.json"));
        // The content is valid, so the link itself must be what causes the halt.
        zelvora::test::writeFile(target, fileText(Json::array()));
        QVERIFY(QFile::link(target, bench.path()));
        AutomationEngine &engine = bench.make();
        engine.load();
        QCOMPARE(engine.haltMessage().value_or(QString()), AutomationEngine::kDamaged);
    }

    void failedSaveKeepsTheJournal()
    {
        Bench bench;
        const QByteArray original = fileText(Json::array({job("j1", kStart + 3600'000)}));
        bench.write(original);
        AutomationEngine &engine = bench.make();
        engine.load();
        // A save that cannot finish its write must leave the old journal whole.
        QVERIFY(QDir().mkpath(bench.path() + QStringLiteral(".tmp/blocker")));
        // The journal's name with .tmp added is now a directory with something in it, which can be
        // neither opened as a file nor replaced by one, so a save going through that name fails.
        const QString failure = failureOf([&] {
            engine.add(QStringLiteral("Новое"), QStringLiteral("Сделай"), QStringLiteral("p1"), QStringLiteral("thr-1"),
                       QDateTime::fromMSecsSinceEpoch(kStart + 60'000, QTimeZone::utc()), std::nullopt);
        });
        QVERIFY(!failure.isEmpty());
        QCOMPARE(engine.haltMessage().value_or(QString()), AutomationEngine::kSaveFailed);
        QCOMPARE(zelvora::test::readFile(bench.path()), original);
        // The halt outlasts the call that caused it: later changes are refused with the same text.
        QCOMPARE(failureOf([&] { engine.enable(QStringLiteral("j1"), false); }), AutomationEngine::kSaveFailed);
    }

    void ownerRefusals()
    {
        Bench bench;
        AutomationEngine &engine = bench.make();
        // Equal to the clock's present time, not earlier, so the refusal shows that a new job must
        // lie strictly in the future.
        const QDateTime past = QDateTime::fromMSecsSinceEpoch(kStart, QTimeZone::utc());
        QString text;
        try {
            engine.add(QStringLiteral("Отчёт"), QStringLiteral("Сделай"), QStringLiteral("p1"), QStringLiteral("thr-1"), past,
                       std::nullopt);
        } catch (const FormatError &error) {
            text = error.text();
        }
        QCOMPARE(text, QStringLiteral("Выберите будущее время"));
        QCOMPARE(failureOf([&] {
                     engine.add(QStringLiteral("  "), QStringLiteral("Сделай"), QStringLiteral("p1"), QStringLiteral("thr-1"),
                                past.addSecs(60), std::nullopt);
                 }),
                 QStringLiteral("Неверное задание расписания"));
        const ScheduledJob added = engine.add(QStringLiteral(" Отчёт "), QStringLiteral("Сделай"), QStringLiteral("p1"),
                                              QStringLiteral("thr-1"), past.addSecs(60), std::nullopt);
        // The spaces around the title are trimmed before it is stored.
        QCOMPARE(added.title, QStringLiteral("Отчёт"));
        QCOMPARE(added.id.size(), 32);
        JSON_COMPARE(bench.stored()["jobs"][0], added.toJson());
        QCOMPARE(QString::fromStdString(added.toJson()["next_at"].get<std::string>()), iso(kStart + 60'000));
        bench.clock.advance(60'000);
        bench.tick();
        QCOMPARE(bench.launched.size(), std::size_t(1));
        // Nothing bound a turn, so the run is unknown. Left unacknowledged, it would make enable()
        // refuse for that reason and not for the past time checked next.
        engine.acknowledgeUnknown(QString::fromStdString(engine.runs()[0]["id"].get<std::string>()));
        QCOMPARE(failureOf([&] { engine.enable(added.id, true); }),
                 QStringLiteral("Создайте новое расписание с будущим временем"));
        // Starts at 1 because the spent one-time job still counts: 1 + 49 = 50, and the next add
        // is one too many.
        for (int i = 1; i < 50; ++i)
            engine.add(QStringLiteral("Отчёт"), QStringLiteral("Сделай"), QStringLiteral("p1"), QStringLiteral("thr-1"),
                       past.addSecs(3600), 3600);
        QCOMPARE(failureOf([&] {
                     engine.add(QStringLiteral("Отчёт"), QStringLiteral("Сделай"), QStringLiteral("p1"),
                                QStringLiteral("thr-1"), past.addSecs(3600), 3600);
                 }),
                 QStringLiteral("Не более 50 заданий"));
    }

    void runJournalKeepsTheNewest200()
    {
        Bench bench;
        Json runs = Json::array();
        // Their job "old" is not in the file, which is allowed: runs may refer to jobs that are
        // gone.
        for (int i = 0; i < 200; ++i)
            runs.push_back(run(QString::number(i).toStdString().c_str(), "old", "completed"));
        bench.write(fileText(Json::array({job("j1", kStart)}), runs));
        AutomationEngine &engine = bench.make();
        bench.tick();
        QCOMPARE(engine.runs().size(), std::size_t(200));
        // The file lists runs oldest first and runs() newest first. The new run pushes out id 0,
        // so id 1 is now the oldest and comes last.
        JSON_COMPARE(engine.runs().back()["id"], Json("1"));
        JSON_COMPARE(engine.runs().front()["job_id"], Json("j1"));
    }

    void timerTicksEveryPeriod()
    {
        Bench bench;
        // Due after two timer periods: the tick at 50 finds it too early, the one at 100 finds it
        // due to the millisecond.
        bench.write(fileText(Json::array({job("j1", kStart + 100)})));
        AutomationEngine &engine = bench.make();
        engine.start();
        QVERIFY(engine.started());
        bench.clock.advance(50);
        QVERIFY(bench.launched.empty()); // not due yet
        bench.clock.advance(50);
        QCOMPARE(bench.launched.size(), std::size_t(1));
        engine.dispose();
        // dispose() has to give its timer back to the clock, or ticks would go on after it.
        QCOMPARE(bench.clock.activeTimers(), 0);
    }
};

ZELVORA_TEST(AutomationEngineTest)
#include "automation_engine_test.moc"
