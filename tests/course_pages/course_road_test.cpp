#include "course_helpers.h"

#include "clock.h"
#include "coach_app.h"
#include "exercises/exercises.h"
#include "main.h"

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QToolButton>

using namespace quillon;
using namespace coursepages;

namespace {

const QByteArray kStudioChoice =
    R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,"full_access":false})";

// Studio start-ups in this process over one data folder, each in its own window.
struct StudioRig {
    zelvora::test::TempHome home;
    TestClock clock;
    QString program = home.file(QStringLiteral("install/zelvora_network"));
    std::unique_ptr<QWidget> window;

    StudioRig()
    {
        zelvora::test::writeFile(program, "program");
        zelvora::test::writeFile(home.dataDir() + QStringLiteral("/desktop-startup.json"), kStudioChoice);
    }
    std::unique_ptr<AppStartup> start()
    {
        window = std::make_unique<QWidget>();
        window->resize(1280, 900);
        window->show();
        StartupOptions options;
        options.clock = &clock;
        options.programPath = program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("BRENNIK_AUTOCONNECT"));
        options.environment = environment;
        options.applicationSupportFolder = home.file(QStringLiteral("support"));
        options.exitProcess = [](int) {};
        options.writeError = [](const QString &) {};
        auto startup = std::make_unique<AppStartup>(*window, QStringList{}, options);
        QCoro::waitFor(startup->main());
        return startup;
    }
};

QString noteOf(int position) { return QStringLiteral("Занятие %1 проверено").arg(position + 1); }

} // namespace

class CourseRoadTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void everyLessonFromTheHomeScreen();
    void lessonFiveChipsTickAsTheLearnerChecks();
    void passedTrainersShowOnTheSidebar();

private:
    // Opens the course from the home screen's learn tab; nullptr when a step is missing.
    BrennikShell *openCourse(AppStartup &startup);
    void solve(LessonPage *page, int position);
};

BrennikShell *CourseRoadTest::openCourse(AppStartup &startup)
{
    CoachApp *app = startup.coachApp();
    CoachHome *home = app ? app->home() : nullptr;
    if (!home)
        return nullptr;
    // A screen put into a shown window appears with the next turn of the loop.
    if (!QTest::qWaitFor([home] { return home->isVisible(); }))
        return nullptr;
    if (!press(named(home, QStringLiteral("tabLearn"))))
        return nullptr;
    auto *open = qobject_cast<QPushButton *>(named(home, QStringLiteral("learningOpenCourse")));
    shot(home, QStringLiteral("home-learn-tab"));
    if (!open || open->text() != QStringLiteral("Открыть дополнительные тренажёры и памятки") || !press(open))
        return nullptr;
    BrennikApp *course = home->coursePage();
    return course && course->isVisible() ? course->shell() : nullptr;
}

void CourseRoadTest::solve(LessonPage *page, int position)
{
    QWidget *exercise = page->exercise();
    auto click = [exercise](const char *name) {
        QWidget *control = named(exercise, QString::fromLatin1(name));
        if (auto *box = qobject_cast<QCheckBox *>(control)) {
            QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box->height() / 2));
            return box->isChecked();
        }
        if (auto *radio = qobject_cast<QRadioButton *>(control)) {
            QTest::mouseClick(radio, Qt::LeftButton, Qt::NoModifier, QPoint(8, radio->height() / 2));
            return radio->isChecked();
        }
        return press(control);
    };
    std::vector<const char *> steps;
    switch (position) {
    case 0:
        steps = {"launchCreate", "launchRun", "launchOpen"};
        break;
    case 1: {
        // Each card up to its place with the arrows, then the check.
        auto *order = qobject_cast<OrderExercise *>(exercise);
        QVERIFY(order);
        for (int card = 0; card < 4; ++card) {
            int at = int(std::find(order->order.begin(), order->order.end(), card) - order->order.begin());
            for (; at > card; --at)
                QVERIFY(click(qPrintable(QStringLiteral("orderUp%1").arg(at))));
        }
        steps = {"orderCheck"};
        break;
    }
    case 2:
        steps = {"gitCommit", "gitEdit", "gitTest", "gitRestore", "gitTest"};
        break;
    case 3:
        steps = {"filterById", "filterDelete0"};
        break;
    case 4:
        steps = {"dataPersistent", "dataReload", "dataExport", "dataClear", "dataImport", "dataImportWrong"};
        break;
    case 6:
        steps = {"deployPush", "deployPublish", "deployStop", "deployUpdate", "deployRollback", "deployOpen"};
        break;
    default:
        steps = {"decisionOption1", "decisionOption0", "decisionOption1"};
        break;
    }
    for (const char *step : steps)
        QVERIFY2(click(step), step);
    auto *feedback = qobject_cast<FeedbackLine *>(named(exercise, QStringLiteral("exerciseFeedback")));
    QVERIFY(feedback && feedback->positive());
}

void CourseRoadTest::everyLessonFromTheHomeScreen()
{
    StudioRig rig;
    auto startup = rig.start();
    QCOMPARE(startup->mode(), AppStartup::Mode::Studio);
    BrennikShell *shell = openCourse(*startup);
    QVERIFY(shell);
    CoachHome *home = startup->coachApp()->home();
    QPointer<CoachHome> homeAlive(home);
    QCOMPARE(rig.window->windowTitle(), BrennikApp::kTitle);
    QTRY_VERIFY(shell->sideColumn()->isVisible());
    shot(rig.window.get(), QStringLiteral("course-dashboard"));
    ProgressController &controller = shell->controller();

    for (int position = 0; position < 8; ++position) {
        // The first lesson from its card, the others by the previous one's last button.
        if (position == 0) {
            QWidget *card = named(shell, QStringLiteral("courseLessonCard0"));
            QVERIFY(card && card->isVisible());
            QTest::mouseClick(card, Qt::LeftButton);
        }
        LessonPage *page = shell->lessonPage();
        QVERIFY(page && page->index() == position);
        const QString id = page->lesson().id();
        QCOMPARE(named(shell, QStringLiteral("courseHeading"))->property("text").toString(),
                 QStringLiteral("Занятие %1 / 8").arg(position + 1));
        solve(page, position);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(controller.progress().exercises.contains(id));
        FIND(line, QLabel, page, "lessonTrainerLine");
        QCOMPARE(line->text(), QStringLiteral("Тренажёр пройден. Теперь свой проект."));
        shot(page, QStringLiteral("lesson-%1-trainer-solved").arg(position + 1));

        QVERIFY(press(named(page, QStringLiteral("lessonGoPractice"))));
        QCOMPARE(page->tab(), 1);
        const int checks = int(page->lesson().checks().size());
        QVERIFY(checks > 0);
        for (int i = 0; i < checks; ++i) {
            auto *box = qobject_cast<QCheckBox *>(named(page, QStringLiteral("lessonCheck%1").arg(i)));
            QVERIFY(box && box->isVisible());
            QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box->height() / 2));
            QVERIFY(box->isChecked());
        }
        FIND(challenge, QCheckBox, page, "lessonChallenge");
        QTest::mouseClick(challenge, Qt::LeftButton, Qt::NoModifier, QPoint(8, challenge->height() / 2));
        FIND(note, QPlainTextEdit, page, "lessonNote");
        note->setFocus();
        typeText(note, noteOf(position));
        QCOMPARE(note->toPlainText(), noteOf(position));
        QCOMPARE(*controller.progress().notes.find(id), noteOf(position));
        FIND(feedback, FeedbackLine, page, "lessonFeedback");
        QVERIFY(feedback->positive());
        QCOMPARE(feedback->text(), QStringLiteral("Занятие завершено по вашим отметкам: тренажёр, приёмка и "
                                                  "самостоятельное задание."));
        if (position == 0) {
            shot(page, QStringLiteral("lesson-1-tab-practice"));
            QVERIFY(press(named(page, QStringLiteral("lessonTabWhy"))));
            shot(page, QStringLiteral("lesson-1-tab-why"));
            QVERIFY(press(named(page, QStringLiteral("lessonTabTrainer"))));
            shot(page, QStringLiteral("lesson-1-tab-trainer"));
            QVERIFY(press(named(page, QStringLiteral("lessonTabPractice"))));
        }
        QVERIFY(press(named(page, QStringLiteral("lessonNext"))));
    }
    QCOMPARE(shell->selected(), -1);
    FIND(footer, QLabel, shell->navigation(false), "courseFooter");
    QCOMPARE(footer->text(), QStringLiteral("8 из 8 занятий завершено"));
    for (int position = 0; position < 8; ++position) {
        QVERIFY(shell->lessonCompleted(position));
        FIND(state, QLabel, named(shell, QStringLiteral("courseLessonCard%1").arg(position)), "courseCardState");
        QCOMPARE(state->text(), QStringLiteral("✓ Тренажёр и практика завершены"));
    }
    shot(rig.window.get(), QStringLiteral("course-dashboard-complete"));
    // Every keystroke of the notes is a save of its own, flushed to disk: an
    // instrumented build on a loaded machine takes over a minute for them.
    QTRY_VERIFY_WITH_TIMEOUT(!controller.saving(), 240000);
    QVERIFY(!controller.saveError());

    // The back control returns to the home screen, which lived on beneath.
    QVERIFY(homeAlive);
    QVERIFY(press(named(shell, QStringLiteral("courseBack"))));
    QVERIFY(home->isVisible());
    QCOMPARE(home->tab(), 1);
    QCOMPARE(rig.window->windowTitle(), QStringLiteral("Зельвора · ваши идеи с Codex"));
    QTRY_VERIFY(!home->coursePage());

    // A second start-up on the same data folder finds every mark again.
    startup.reset();
    auto second = rig.start();
    BrennikShell *again = openCourse(*second);
    QVERIFY(again);
    FIND(footerAgain, QLabel, again->navigation(false), "courseFooter");
    QCOMPARE(footerAgain->text(), QStringLiteral("8 из 8 занятий завершено"));
    for (int position = 0; position < 8; ++position) {
        again->select(position);
        LessonPage *page = again->lessonPage();
        QVERIFY(page);
        page->setTab(1);
        for (int i = 0; i < int(page->lesson().checks().size()); ++i)
            QVERIFY(qobject_cast<QCheckBox *>(named(page, QStringLiteral("lessonCheck%1").arg(i)))->isChecked());
        QVERIFY(qobject_cast<QCheckBox *>(named(page, QStringLiteral("lessonChallenge")))->isChecked());
        QCOMPARE(page->notes()->toPlainText(), noteOf(position));
        QVERIFY(qobject_cast<FeedbackLine *>(named(page, QStringLiteral("lessonFeedback")))->positive());
    }
    QTRY_VERIFY_WITH_TIMEOUT(!again->controller().saving(), 60000);
}

void CourseRoadTest::lessonFiveChipsTickAsTheLearnerChecks()
{
    StudioRig rig;
    auto startup = rig.start();
    BrennikShell *shell = openCourse(*startup);
    QVERIFY(shell);
    QTRY_VERIFY(shell->sideColumn()->isVisible());
    QWidget *card = named(shell, QStringLiteral("courseLessonCard4"));
    QVERIFY(card && card->isVisible());
    QTest::mouseClick(card, Qt::LeftButton);
    LessonPage *page = shell->lessonPage();
    QVERIFY(page && page->index() == 4);
    auto *exercise = qobject_cast<DataExercise *>(page->exercise());
    QVERIFY(exercise && exercise->isVisible());

    const char *const chipNames[] = {"dataChipReload", "dataChipRestored", "dataChipBadFile"};
    const QString labels[] = {QStringLiteral("Перезапуск"), QStringLiteral("Восстановление"),
                              QStringLiteral("Плохой файл")};
    std::vector<CheckChip *> chips;
    for (int i = 0; i < 3; ++i) {
        auto *chip = qobject_cast<CheckChip *>(named(exercise, QString::fromLatin1(chipNames[i])));
        QVERIFY(chip && chip->isVisible());
        QCOMPARE(chip->label(), labels[i]);
        chips.push_back(chip);
    }
    auto doneNow = [&chips] {
        QString marks;
        for (CheckChip *chip : chips)
            marks += chip->done() ? u'1' : u'0';
        return marks;
    };
    auto click = [exercise](const char *name) {
        QWidget *control = named(exercise, QString::fromLatin1(name));
        if (auto *box = qobject_cast<QCheckBox *>(control)) {
            QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box->height() / 2));
            return true;
        }
        return press(control);
    };
    QCOMPARE(doneNow(), QStringLiteral("000"));
    shot(exercise, QStringLiteral("lesson-5-chips-none"));

    // Each step with the chips it leaves done: a restart only counts with
    // the storage on (without it the list is gone), a restore only into an
    // emptied list.
    const std::pair<const char *, QString> steps[] = {
        {"dataReload", QStringLiteral("000")},     {"dataAdd", QStringLiteral("000")},
        {"dataPersistent", QStringLiteral("000")},
        {"dataReload", QStringLiteral("100")},     {"dataExport", QStringLiteral("100")},
        {"dataImport", QStringLiteral("100")},     {"dataClear", QStringLiteral("100")},
        {"dataImport", QStringLiteral("110")},     {"dataImportWrong", QStringLiteral("111")},
    };
    auto *feedback = qobject_cast<FeedbackLine *>(named(exercise, QStringLiteral("exerciseFeedback")));
    QVERIFY(feedback);
    for (const auto &[step, marks] : steps) {
        QVERIFY2(click(step), step);
        QCOMPARE(doneNow(), marks);
        QCOMPARE(feedback->positive(), marks == QStringLiteral("111"));
    }
    shot(exercise, QStringLiteral("lesson-5-chips-all"));
    QVERIFY(shell->controller().progress().exercises.contains(page->lesson().id()));
    QTRY_VERIFY_WITH_TIMEOUT(!shell->controller().saving(), 60000);
}

// Two trainers passed, no lesson finished: the sidebar says so and what a
// finished lesson takes.
void CourseRoadTest::passedTrainersShowOnTheSidebar()
{
    StudioRig rig;
    auto startup = rig.start();
    BrennikShell *shell = openCourse(*startup);
    QVERIFY(shell);
    QTRY_VERIFY(shell->sideColumn()->isVisible());
    FIND(counts, QLabel, shell->navigation(false), "courseCounts");
    QCOMPARE(counts->text(), QStringLiteral("Тренажёров пройдено: 0 из 8. Занятие засчитывается, когда пройдены "
                                            "тренажёр, приёмка и самостоятельное задание."));
    for (int position : {0, 1}) {
        auto *entry = qobject_cast<QPushButton *>(named(shell->navigation(false), QStringLiteral("navLesson%1").arg(position)));
        QVERIFY(entry);
        // The column is laid out with the next turn of the loop.
        QTRY_VERIFY(entry->height() > 0);
        QVERIFY(press(entry));
        LessonPage *page = nullptr;
        QTRY_VERIFY((page = shell->lessonPage()) && page->index() == position);
        solve(page, position);
    }
    FIND(footer, QLabel, shell->navigation(false), "courseFooter");
    QCOMPARE(footer->text(), QStringLiteral("0 из 8 занятий завершено"));
    QCOMPARE(counts->text(), QStringLiteral("Тренажёров пройдено: 2 из 8. Занятие засчитывается, когда пройдены "
                                            "тренажёр, приёмка и самостоятельное задание."));
    shot(rig.window.get(), QStringLiteral("course-two-trainers"));
}

ZELVORA_TEST(CourseRoadTest)
#include "course_road_test.moc"
