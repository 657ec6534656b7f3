/*
 * Drives the automation settings page and its add dialog against a real controller, and checks the
 * state text worked out for a job. Profile puts the JSON files on disk first and then creates and
 * loads the controller, so the page starts from stored data. The tests find widgets by object
 * name, click them, and read back labels, error texts or the controller's job list.
 */
#include "test_support.h"
#include "await_task.h"

#include "automation_engine.h"
#include "automation_settings.h"
#include "workspace.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTimeZone>

using namespace quillon;

namespace {

Json project(const char *id, const char *thread)
{
    return Json{{"id", id}, {"name", id}, {"threadId", thread}};
}

// A profile with two chats, the first one selected.
struct Profile {
    // Must stay the first member: folder is initialised from it, and the controller, declared
    // last, is destroyed before it.
    zelvora::test::TempHome home;
    QString folder = home.dataDir() + QStringLiteral("/studio");
    std::unique_ptr<BrennikController> controller;
    explicit Profile(const Json &automations = Json())
    {
        QDir().mkpath(folder);
        const Json environment{{"schema", 2},
                               {"selectedId", "alpha"},
                               {"projects", Json::array({project("alpha", "thr-a"), project("beta", "thr-b")})}};
        zelvora::test::writeFile(folder + QStringLiteral("/environment.json"), QByteArray::fromStdString(environment.dump()));
        // A null argument means no automations.json at all, which is how
        // addDialogRefusesAChangedChat starts with an empty schedule.
        if (!automations.is_null())
            zelvora::test::writeFile(folder + QStringLiteral("/automations.json"),
                                     QByteArray::fromStdString(automations.dump()));
        controller = std::make_unique<BrennikController>(folder);
        zelvora::test::awaitTask(controller->load(false));
    }
};

// A null interval makes a one-time job, a number of seconds a repeating one.
Json job(const char *id, const char *projectId, const char *thread, Json interval, bool enabled)
{
    return Json{{"id", id},           {"title", std::string("Задание ") + id},
                {"prompt", "Проверь, что сборка проходит, и перечисли предупреждения"},
                {"project_id", projectId}, {"thread_id", thread}, {"next_at", "2030-03-01T09:05:00.000Z"},
                {"interval_seconds", interval}, {"enabled", enabled}};
}

// The start time also fills due_at, so passing an unreadable text spoils both times of the run.
Json run(const char *id, const char *jobId, const char *status, const char *started = "2026-03-01T09:05:00.000Z")
{
    return Json{{"id", id},         {"job_id", jobId},      {"title", std::string("Задание ") + jobId},
                {"thread_id", "thr-a"}, {"turn_id", nullptr}, {"due_at", started},
                {"started_at", started}, {"status", status}};
}

// Labels come in the order findChildren() meets them, and the callers' indexes rely on that order
// matching the page.
QStringList texts(QWidget &page, const char *name)
{
    QStringList found;
    for (QLabel *label : page.findChildren<QLabel *>(QString::fromLatin1(name)))
        found << label->text();
    return found;
}

} // namespace

class AutomationSettingsTest : public QObject {
    Q_OBJECT
private slots:
    // The rows fix which fact wins: an enabled job shows as enabled despite a completed run, and
    // an unknown result shows even on a paused job. An expired run is named only for a one-time
    // job; a repeating one is simply paused.
    void jobStates_data()
    {
        QTest::addColumn<bool>("repeating");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("state");
        QTest::newRow("one-time completed") << false << false << QStringLiteral("completed") << QStringLiteral("Завершено");
        QTest::newRow("one-time expired") << false << false << QStringLiteral("expired") << QStringLiteral("Время пропущено");
        QTest::newRow("repeating paused after expiry") << true << false << QStringLiteral("expired") << QStringLiteral("На паузе");
        QTest::newRow("unknown") << true << false << QStringLiteral("unknown") << QStringLiteral("Результат неизвестен");
        QTest::newRow("enabled") << true << true << QStringLiteral("completed") << QStringLiteral("Включено");
        QTest::newRow("no run, paused") << false << false << QString() << QStringLiteral("На паузе");
    }
    void jobStates()
    {
        QFETCH(bool, repeating);
        QFETCH(bool, enabled);
        QFETCH(QString, status);
        QFETCH(QString, state);
        ScheduledJob value = ScheduledJob::read(job("j", "alpha", "thr-a", repeating ? Json(3600) : Json(nullptr), enabled));
        std::vector<Json> runs;
        if (!status.isEmpty())
            runs.push_back(run("r", "j", status.toStdString().c_str()));
        // Runs are passed newest first, so this older unknown run must not affect the answer. For
        // the row with an empty status the list is emptied again, which tests a job that has never
        // run.
        runs.push_back(run("older", "j", "unknown"));
        if (status.isEmpty())
            runs.clear();
        QCOMPARE(automationJobState(value, runs), state);
    }

    void pageShowsJobsAndJournal()
    {
        // Job one belongs to the selected project alpha and has an unknown run with an unreadable
        // time; job two belongs to beta and has a completed run.
        Profile profile(Json{{"schema", 1},
                             {"jobs", Json::array({job("one", "alpha", "thr-a", 3600, true),
                                                   job("two", "beta", "thr-b", nullptr, false)})},
                             {"runs", Json::array({run("r1", "two", "completed"), run("r2", "one", "unknown", "not a time")})}});
        AutomationSettings page(*profile.controller);
        page.resize(640, 720);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const QStringList details = texts(page, "automationJobDetails");
        QCOMPARE(details.size(), 2);
        // The interval is stored in seconds and shown in minutes: 3600 / 60 = 60.
        QVERIFY(details[0].contains(QStringLiteral("каждые 60 мин")));
        QVERIFY(details[0].endsWith(QStringLiteral("Текущий чат")));
        QVERIFY(details[1].endsWith(QStringLiteral("Ждёт выбора своего чата")));
        QVERIFY(details[1].startsWith(QStringLiteral("Завершено · ")));
        const QStringList journal = texts(page, "automationRunText");
        QCOMPARE(journal.size(), 2);
        // r2 is stored after r1 but shown before it, as the journal lists the newest run first.
        QVERIFY(journal[0].startsWith(QStringLiteral("Задание one · Результат неизвестен\nВремя неизвестно")));
        // Of the two runs only the unknown one can be acknowledged, hence a single button.
        QCOMPARE(page.findChildren<QPushButton *>(QStringLiteral("automationAcknowledge")).size(), 1);
        page.grab().save(QDir::tempPath() + QStringLiteral("/zelvora_automation_settings.png"));
        // The refusal of the scheduler lands at the top of the page.
        page.findChildren<QToolButton *>(QStringLiteral("automationJobRemove")).front()->click();
        // The unknown run has not been acknowledged, so the removal is refused; the page puts its
        // own prefix before the scheduler's text.
        QCOMPARE(page.pageError().value_or(QString()), QStringLiteral("Ошибка: Результат ещё не проверен"));
    }

    void addDialogRefusesAChangedChat()
    {
        Profile profile;
        AutomationSettings page(*profile.controller);
        page.show();
        page.findChild<QPushButton *>(QStringLiteral("automationAdd"))->click();
        AutomationJobDialog *dialog = page.addDialog();
        QVERIFY(dialog);
        dialog->findChild<QLineEdit *>(QStringLiteral("automationTitle"))->setText(QStringLiteral("Отчёт"));
        dialog->findChild<QPlainTextEdit *>(QStringLiteral("automationPrompt"))->setPlainText(QStringLiteral("Проверь"));
        dialog->grab().save(QDir::tempPath() + QStringLiteral("/zelvora_automation_dialog.png"));
        // The chat changes while the form is open, so the form no longer matches the selected chat
        // when it is submitted.
        zelvora::test::awaitTask(profile.controller->selectProject(QStringLiteral("beta")));
        dialog->findChild<QPushButton *>(QStringLiteral("automationCreate"))->click();
        QVERIFY(dialog->error().value_or(QString()).endsWith(QStringLiteral("Открытый чат изменился. Откройте форму заново.")));
        // The refused form stays open with its fields, which the second attempt below submits
        // without retyping. No time is set here, so the dialog's preset one has to be acceptable.
        QVERIFY(dialog->isVisible());
        QVERIFY(profile.controller->automations().jobs().empty());
        // Back in its chat the same form creates the job.
        zelvora::test::awaitTask(profile.controller->selectProject(QStringLiteral("alpha")));
        dialog->findChild<QPushButton *>(QStringLiteral("automationCreate"))->click();
        QCOMPARE(profile.controller->automations().jobs().size(), std::size_t(1));
        QCOMPARE(profile.controller->automations().jobs().front().threadId, QStringLiteral("thr-a"));
    }

    void noChatDisablesAdd()
    {
        // Profile is not used because it would write an environment.json with a selected chat.
        zelvora::test::TempHome home;
        BrennikController controller(home.dataDir() + QStringLiteral("/studio"));
        zelvora::test::awaitTask(controller.load(false));
        AutomationSettings page(controller);
        QVERIFY(!page.findChild<QPushButton *>(QStringLiteral("automationAdd"))->isEnabled());
    }
};

ZELVORA_TEST(AutomationSettingsTest)
#include "automation_settings_test.moc"
