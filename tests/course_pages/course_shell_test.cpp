/*
 * Drives the course interface with simulated clicks and compares its labels, the open page, the
 * progress held by the controller and the JSON saved on disk. A press changes the controller's
 * progress at once and starts a save that ends later, so file contents are read after the save has
 * settled, and texts that depend on it are polled. The slots build their own window or page with a
 * store of its own, so progress does not pass from one slot to the next. Lesson numbers in object
 * names count from zero, while lesson ids and headings count from one.
 */
#include "course_helpers.h"

#include "async.h"
#include "errors.h"
#include "exercises/exercises.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>

#include <qcoro/qcorosignal.h>

using namespace quillon;
using namespace coursepages;

namespace {

// Begins with a full stop because it is joined directly to the name of the system, and ends with a
// blank line because the assignment follows it. With Windows chosen the clipboard reads "Моя ОС:
// Windows", then this text, then the prompt.
const QString kPreamble =
    QStringLiteral(". Определи фактическое окружение выполнения и доступные инструменты.\n\n");

// Reads back what the store wrote, not what the controller holds in memory. An empty or
// half-written document makes the parse throw, so callers wait for the save to end first.
Json savedJson(const CourseRig &rig)
{
    // Kept in a variable because both pointers given to the parser must point into the same
    // buffer; two separate calls of saved() would not form a valid range.
    const QByteArray bytes = rig.saved();
    return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

// Holds every save of a store until opened.
class SaveGate : public QObject {
    Q_OBJECT
public:
    // Stays true after the first release, so saves that begin later pass without waiting.
    bool open = false;
    // Lets the waiting save go on. The flag is set before the signal is sent, so a save that
    // begins while the signal is being delivered finds the gate open and does not wait for a
    // second signal.
    void release()
    {
        open = true;
        Q_EMIT opened();
    }
Q_SIGNALS:
    void opened();
};

// The pointer is taken by value so that it lives in the coroutine's own frame for as long as the
// save is suspended; a reference could outlive the caller's variable.
QCoro::Task<> passSaveGate(QPointer<SaveGate> gate)
{
    // A destroyed gate reads as null here and counts as open, so a save made after the gate is
    // gone still finishes.
    if (!gate || gate->open)
        co_return;
    co_await qCoro(gate.data(), &SaveGate::opened);
}

// Finds a dialog among the top-level windows by its object name. Visibility is part of the test
// because a closed dialog may still exist under the same name until its deletion is carried out.
// The result is null when nothing matches or when the widget of that name is not a QDialog, so
// callers verify it before use.
QDialog *shownDialog(const QString &name)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible())
            return qobject_cast<QDialog *>(widget);
    }
    return nullptr;
}

} // namespace

// Qt Test runs these slots in the order declared here, and a slot ending in _data supplies the
// rows for the slot of the same name without the ending.
class CourseShellTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void navigationByWidth_data();
    void navigationByWidth();
    void saveStateFollowsTheSave();
    void drawerEntryClosesTheDrawer();
    void openingALessonSavesIt();
    void lastLessonReturnsToTheDashboard();
    void copiedAssignmentNamesTheSystem();
    void lessonWithoutPromptCopiesItsGoal();
    void importRefusesAndReplaces();
    void failingSaveOffersTheExport();
    void repeatStartsTheSituationAgain();
    void libraryAndAbout();
    void noteAndChecksKeepTheirForm();
    void paletteReachesTheCourse();
};

// The widths lie on both sides of two limits. Between 600 and 601 the save state appears, and
// between 979 and 980 the drawer gives way to the column, so a limit moved by one pixel fails a
// row.
void CourseShellTest::navigationByWidth_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("column");
    QTest::addColumn<bool>("saveState");
    QTest::newRow("600: drawer, no save state") << 600 << false << false;
    QTest::newRow("601: drawer, save state") << 601 << false << true;
    QTest::newRow("979: drawer") << 979 << false << true;
    QTest::newRow("980: column") << 980 << true << true;
}

// Column and menu button stand in for each other: the row's flag must hold for one and its
// opposite for the other, so a width that shows both or neither fails.
void CourseShellTest::navigationByWidth()
{
    QFETCH(int, width);
    QFETCH(bool, column);
    QFETCH(bool, saveState);
    CourseRig rig(Progress{}, width);
    // The new size may arrive after the constructor returns. The visibility checks below mean
    // something once the shell has the width under test.
    QTRY_COMPARE(rig.shell()->width(), width);
    QCOMPARE(rig.shell()->sideColumn()->isVisible(), column);
    // The width of the column is compared just where it is shown; at 600, 601 and 979 a hidden
    // column has no width worth checking.
    if (column)
        QCOMPARE(rig.shell()->sideColumn()->width(), 248);
    FIND(menu, QToolButton, rig.app.get(), "courseNavMenu");
    QCOMPARE(menu->isVisible(), !column);
    QCOMPARE(menu->toolTip(), QStringLiteral("Маршрут"));
    FIND(state, QLabel, rig.app.get(), "courseSaveState");
    QCOMPARE(state->isVisible(), saveState);
    // Holds at 600 as well, where the label is hidden: the narrow layout hides the label but
    // leaves its text in place.
    QCOMPARE(state->text(), QStringLiteral("Прогресс на устройстве"));
    FIND(appMenu, QToolButton, rig.app.get(), "courseAppMenu");
    QCOMPARE(appMenu->toolTip(), QStringLiteral("Прогресс и приложение"));
    FIND(back, QPushButton, rig.app.get(), "courseBack");
    QVERIFY(back->isVisible());
    QCOMPARE(back->text(), QStringLiteral("На главную"));
    FIND(heading, QLabel, rig.app.get(), "courseHeading");
    QCOMPARE(heading->text(), QStringLiteral("Учиться через действие"));
}

// Holds the write back so that the state in between can be observed, then lets it finish.
void CourseShellTest::saveStateFollowsTheSave()
{
    CourseRig rig(Progress{}, 1200);
    SaveGate gate;
    // The gate is declared after the rig and so is destroyed before it. The hook keeps a QPointer,
    // which turns null at that moment, so a later save would not reach a dead object.
    QPointer<SaveGate> held(&gate);
    // Installed before the click, since a save that began earlier would not pass through the gate.
    rig.store.setBeforeWrite([held] { return passSaveGate(held); });
    FIND(state, QLabel, rig.app.get(), "courseSaveState");
    FIND(card, QWidget, rig.app.get(), "courseLessonCard2");
    QTest::mouseClick(card, Qt::LeftButton);
    // Compared without polling: the label has to change within the click itself, and the closed
    // gate keeps it from moving on to the finished text.
    QCOMPARE(state->text(), QStringLiteral("Сохраняем…"));
    FIND(heading, QLabel, rig.app.get(), "courseHeading");
    // The page opens while the save is still held back. The card with index 2 is the third lesson,
    // hence 3 of 8.
    QCOMPARE(heading->text(), QStringLiteral("Занятие 3 / 8"));
    gate.release();
    // The suspended save needs the event loop to run after the release, so the final text is
    // polled.
    QTRY_COMPARE(state->text(), QStringLiteral("Прогресс на устройстве"));
}

void CourseShellTest::drawerEntryClosesTheDrawer()
{
    // 800 is below the 980 at which the column appears, so the navigation is reached through the
    // drawer.
    CourseRig rig(Progress{}, 800);
    FIND(menu, QToolButton, rig.app.get(), "courseNavMenu");
    QVERIFY(press(menu));
    QVERIFY(rig.shell()->drawer()->isVisible());
    shot(rig.app.get(), QStringLiteral("course-drawer"));
    // The drawer and the column have lists with the same object names, so the parent decides which
    // entry is found: true gives the drawer's list, false the column's.
    FIND(entry, QPushButton, rig.shell()->navigation(true), "navLesson4");
    QVERIFY(press(entry));
    QVERIFY(!rig.shell()->drawer()->isVisible());
    // page() is null while the dashboard is shown, so it is tested before its index is read. Index
    // 4 belongs to the id L05 compared below.
    QVERIFY(rig.page() && rig.page()->index() == 4);
    QCOMPARE(rig.controller->progress().lastLesson, QStringLiteral("L05"));
}

// The hero button, a lesson card and a navigation entry all record the opened lesson as the last
// one; going back to the dashboard records nothing.
void CourseShellTest::openingALessonSavesIt()
{
    // A fresh learner: the hero offers the first launch and opens lesson 1.
    {
        // The inner block destroys this rig before the second one is built with different
        // progress.
        CourseRig rig;
        FIND(hero, QPushButton, rig.app.get(), "courseHeroButton");
        QCOMPARE(hero->text(), QStringLiteral("Попробовать первый запуск"));
        QVERIFY(press(hero));
        QVERIFY(rig.page() && rig.page()->index() == 0);
        // The press just starts the save, and reading the file too early could find it absent or
        // old. The wait ends as soon as the save does, so 60000 ms is a ceiling and not a delay.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.controller->saving(), 60000);
        QCOMPARE(QString::fromStdString(savedJson(rig)["lastLesson"].get<std::string>()), QStringLiteral("L01"));
    }
    Progress progress;
    // With L04 as the last lesson the hero continues there, which is index 3. L02 has its trainer
    // solved but nothing ticked in practice, so card 1 shows the state halfway, while card 0 is
    // untouched.
    progress.lastLesson = QStringLiteral("L04");
    progress.exercises.insert(QStringLiteral("L02"));
    CourseRig rig(progress);
    FIND(hero, QPushButton, rig.app.get(), "courseHeroButton");
    QCOMPARE(hero->text(), QStringLiteral("Продолжить практику"));
    FIND(card1, QWidget, rig.app.get(), "courseLessonCard1");
    FIND(state1, QLabel, card1, "courseCardState");
    QCOMPARE(state1->text(), QStringLiteral("Тренажёр пройден · практика впереди"));
    FIND(card0, QWidget, rig.app.get(), "courseLessonCard0");
    FIND(state0, QLabel, card0, "courseCardState");
    QCOMPARE(state0->text(), QStringLiteral("Открыть ситуацию →"));
    QVERIFY(press(hero));
    QCOMPARE(rig.page()->index(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.controller->saving(), 60000);
    QCOMPARE(QString::fromStdString(savedJson(rig)["lastLesson"].get<std::string>()), QStringLiteral("L04"));

    // The route saves nothing; a card and an entry of the navigation do.
    FIND(route, QPushButton, rig.shell()->navigation(false), "navDashboard");
    // Taken after the save has settled, so a difference found below could come just from pressing
    // the route.
    const int before = rig.controller->revision();
    QVERIFY(press(route));
    // A selection of -1 stands for the dashboard, with no lesson open.
    QCOMPARE(rig.shell()->selected(), -1);
    QCOMPARE(rig.controller->revision(), before);
    FIND(card6, QWidget, rig.app.get(), "courseLessonCard6");
    // The card is a plain widget and not a button, so it gets a mouse event.
    QTest::mouseClick(card6, Qt::LeftButton);
    QCOMPARE(rig.page()->index(), 6);
    // The progress in memory changes within the click, so this needs no wait. L07 may still be on
    // its way to disk when the next entry is pressed; the file checked at the end must hold the
    // later L02.
    QCOMPARE(rig.controller->progress().lastLesson, QStringLiteral("L07"));
    FIND(entry, QPushButton, rig.shell()->navigation(false), "navLesson1");
    QVERIFY(press(entry));
    QCOMPARE(rig.page()->index(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.controller->saving(), 60000);
    QCOMPARE(QString::fromStdString(savedJson(rig)["lastLesson"].get<std::string>()), QStringLiteral("L02"));
}

// The same button leads to the next lesson from index 2 and back to the dashboard from index 7,
// the last of eight, and its text tells the two cases apart.
void CourseShellTest::lastLessonReturnsToTheDashboard()
{
    CourseRig rig;
    FIND(entry, QPushButton, rig.shell()->navigation(false), "navLesson2");
    QVERIFY(press(entry));
    FIND(practice, QPushButton, rig.page(), "lessonTabPractice");
    QVERIFY(press(practice));
    FIND(next, QPushButton, rig.page(), "lessonNext");
    QCOMPARE(next->text(), QStringLiteral("Следующее занятие"));
    QVERIFY(press(next));
    QCOMPARE(rig.page()->index(), 3);

    FIND(last, QPushButton, rig.shell()->navigation(false), "navLesson7");
    QVERIFY(press(last));
    // Looked up again through rig.page(), because the practice tab and the button found above came
    // from the page of lesson index 2.
    FIND(lastPractice, QPushButton, rig.page(), "lessonTabPractice");
    QVERIFY(press(lastPractice));
    FIND(back, QPushButton, rig.page(), "lessonNext");
    QCOMPARE(back->text(), QStringLiteral("Вернуться к маршруту"));
    QVERIFY(press(back));
    QCOMPARE(rig.shell()->selected(), -1);
    QVERIFY(rig.shell()->dashboard()->isVisible());
    // Leaving the last lesson does more than show the dashboard over it: the shell no longer
    // reports a page.
    QCOMPARE(rig.page(), nullptr);
}

// The copied text is made of the system's name, the fixed preamble and the lesson's prompt.
// Copying before and after a change of system shows that it is put together anew at the press.
void CourseShellTest::copiedAssignmentNamesTheSystem()
{
    Progress progress;
    progress.os = QStringLiteral("Windows");
    CourseRig rig(progress);
    FIND(entry, QPushButton, rig.shell()->navigation(false), "navLesson0");
    QVERIFY(press(entry));
    FIND(practice, QPushButton, rig.page(), "lessonTabPractice");
    QVERIFY(press(practice));
    FIND(os, QComboBox, rig.page(), "lessonOs");
    // The choice comes from the progress given to the rig, not from the system the test runs on.
    QCOMPARE(os->currentText(), QStringLiteral("Windows"));
    FIND(copy, QPushButton, rig.page(), "lessonCopy");
    FIND(copied, QLabel, rig.page(), "lessonCopied");
    QVERIFY(!copied->isVisible());
    QVERIFY(press(copy));
    const QString prompt = rig.course.lessons()[0].prompt();
    // A lesson with no prompt copies its goal, so an empty prompt here would turn the comparison
    // below into a test of the wrong case.
    QVERIFY(!prompt.isEmpty());
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Моя ОС: Windows") + kPreamble + prompt);
    QVERIFY(copied->isVisible());
    QCOMPARE(copied->text(), QStringLiteral("Поручение скопировано. Вставьте его в Codex."));

    // Setting the index from code emits the change signal just as a user's choice does. If the
    // name were missing, findText would return -1, the selection would be cleared and the next
    // comparison would fail.
    os->setCurrentIndex(os->findText(QStringLiteral("macOS")));
    QCOMPARE(rig.controller->progress().os, QStringLiteral("macOS"));
    QVERIFY(press(copy));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Моя ОС: macOS") + kPreamble + prompt);
    shot(rig.page(), QStringLiteral("lesson-1-practice"));
}

// Builds a single page without the shell, from a course of one lesson that has neither a prompt
// nor checks. The goal must take the prompt's place, and the missing checks must not keep the
// lesson from being completed.
void CourseShellTest::lessonWithoutPromptCopiesItsGoal()
{
    // Holds both the course file and the store's folder. It is declared first and so destroyed
    // last, after the page and the controller that use it.
    zelvora::test::TempHome home;
    const QString asset = home.file(QStringLiteral("course.json"));
    zelvora::test::writeFile(asset, R"({"version":"2.0.0","lessons":[{"id":"L01","goal":"Цель без поручения",)"
                                    R"("why":"Почему","cards":[{"type":"explain","text":"Текст"}]}]})");
    const Course course = zelvora::test::awaitTask(Course::load(asset));
    ProgressController controller(Progress{}, ProgressStore(home.dataDir() + QStringLiteral("/brennik")));
    LessonPage page(course.lessons()[0], 0, controller, {});
    page.resize(900, 800);
    page.show();
    // Tab 1 is the practice side with the assignment and the checkboxes; tab 0 is the trainer.
    page.setTab(1);
    FIND(text, QLabel, &page, "lessonAssignment");
    QCOMPARE(text->text(), QStringLiteral("Цель без поручения"));
    FIND(copy, QPushButton, &page, "lessonCopy");
    QVERIFY(press(copy));
    // The progress names no system here, and the copied text then says Linux.
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("Моя ОС: Linux") + kPreamble + QStringLiteral("Цель без поручения"));
    // No checks: the trainer and the own task complete the lesson.
    FIND(challenge, QCheckBox, &page, "lessonChallenge");
    // A checkbox reacts on its indicator and label text. The default click lands in the middle of
    // the widget, which in a wide row can lie beyond the text, so the click is aimed at the
    // indicator near the left edge.
    QTest::mouseClick(challenge, Qt::LeftButton, Qt::NoModifier, QPoint(8, challenge->height() / 2));
    QVERIFY(controller.progress().challenges.contains(QStringLiteral("L01")));
    FIND(feedback, FeedbackLine, &page, "lessonFeedback");
    // The own task is ticked but the trainer is not solved yet, so one of the two conditions is
    // still open.
    QVERIFY(!feedback->positive());
    page.setTab(0);
    FIND(open, QPushButton, page.exercise(), "launchCreate");
    QVERIFY(press(open));
    QVERIFY(press(named(page.exercise(), QStringLiteral("launchRun"))));
    QVERIFY(press(named(page.exercise(), QStringLiteral("launchOpen"))));
    // The third step solves the trainer. The order does not matter: the task was ticked first, and
    // the line turns positive when the later condition is met.
    QVERIFY(feedback->positive());
    // Lets the last save end before the controller and the temporary folder are destroyed at the
    // end of the slot.
    QTRY_VERIFY_WITH_TIMEOUT(!controller.saving(), 60000);
}

// A refused text must leave everything as it was: the dialog and its input, the revision, the
// bytes on disk and the open lesson. A valid text then replaces the progress in the same dialog.
void CourseShellTest::importRefusesAndReplaces()
{
    CourseRig rig;
    FIND(entry, QPushButton, rig.shell()->navigation(false), "navLesson2");
    QVERIFY(press(entry));
    // Opening the lesson started a save of its own; without this wait it could change the file
    // after the bytes were noted below.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.controller->saving(), 60000);
    const QByteArray before = rig.saved();
    const int revision = rig.controller->revision();

    auto *importing = rig.app->findChild<QAction *>(QStringLiteral("courseImport"));
    QVERIFY(importing);
    // Returns while the dialog is still open, so the slot can go on to type into it.
    importing->trigger();
    QDialog *dialog = shownDialog(QStringLiteral("courseImportDialog"));
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Восстановить прогресс"));
    FIND(field, QPlainTextEdit, dialog, "courseImportText");
    FIND(apply, QPushButton, dialog, "courseImportApply");
    FIND(error, QLabel, dialog, "courseImportError");
    QVERIFY(error->text().isEmpty());
    // Well-formed JSON, but an array where progress is an object, so it gets past the parser and
    // has to be turned down for its shape.
    QTest::keyClicks(field, QStringLiteral("[]"));
    QVERIFY(press(apply));
    QCOMPARE(error->text(), QStringLiteral("Неподдерживаемая версия прогресса"));
    QVERIFY(dialog->isVisible());
    QCOMPARE(field->toPlainText(), QStringLiteral("[]"));
    QCOMPARE(rig.controller->revision(), revision);
    QCOMPARE(rig.saved(), before);
    QCOMPARE(rig.page()->index(), 2);

    Progress imported;
    imported.notes[QStringLiteral("L03")] = QStringLiteral("Перенесённая заметка");
    imported.exercises.insert(QStringLiteral("L01"));
    // Replaces the refused input as a whole; typed keys would be added to the brackets still in
    // the field.
    field->setPlainText(QString::fromStdString(imported.toJson().dump(2)));
    QVERIFY(press(apply));
    QVERIFY(!dialog->isVisible());
    QCOMPARE(rig.shell()->selected(), -1);
    // One import counts as one generation, and the refused attempt before it did not count.
    QCOMPARE(rig.shell()->generation(), 1);
    QVERIFY(rig.shell()->dashboard()->isVisible());
    // Compared as a whole: the imported progress takes the place of the old one and is not merged
    // with what opening the lesson had recorded.
    QVERIFY(rig.controller->progress() == imported);
    // The dialog is hidden by now but not necessarily deleted. The pointer turns null on deletion,
    // which the polling below gives the event loop time to do.
    QPointer<QDialog> released(dialog);
    QTRY_VERIFY(!released);

    FIND(again, QPushButton, rig.shell()->navigation(false), "navLesson2");
    QVERIFY(press(again));
    // navLesson2 opens L03, so the field must be filled from the imported note and not from a page
    // built before the import.
    QCOMPARE(rig.page()->notes()->toPlainText(), QStringLiteral("Перенесённая заметка"));
}

// Makes the store's folder unwritable, follows the learner's way to a copy of the progress, then
// repairs the folder and checks that the next save clears the error.
void CourseShellTest::failingSaveOffersTheExport()
{
    CourseRig rig;
    // The folder has to exist before the first save, so that its permissions and contents can be
    // prepared.
    QVERIFY(QDir().mkpath(rig.brennik));
    // Read-only keeps a learner's save out; a folder in place of the
    // temporary file does so even for the superuser the tests may run as.
    QFile::setPermissions(rig.brennik, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QVERIFY(QDir().mkpath(rig.brennik + QStringLiteral("/progress.tmp")));
    FIND(state, QLabel, rig.app.get(), "courseSaveState");
    FIND(banner, QWidget, rig.app.get(), "courseSaveBanner");
    QVERIFY(!banner->isVisible());
    FIND(entry, QPushButton, rig.shell()->navigation(false), "navLesson1");
    QVERIFY(press(entry));
    QTRY_COMPARE(state->text(), QStringLiteral("Ошибка сохранения"));
    QVERIFY(banner->isVisible());
    FIND(text, QLabel, banner, "courseSaveBannerText");
    // Just the beginning is fixed, as the rest carries the cause of the failure. The full text is
    // printed if the check fails.
    QVERIFY2(text->text().startsWith(QStringLiteral("Не удалось сохранить прогресс: ")), qPrintable(text->text()));
    FIND(copy, QPushButton, banner, "courseCopyProgress");
    QCOMPARE(copy->text(), QStringLiteral("Скопировать прогресс"));
    shot(rig.app.get(), QStringLiteral("course-save-failed"));
    // The banner's button opens the export dialog; the clipboard is filled by the button inside
    // that dialog.
    QVERIFY(press(copy));
    QDialog *exported = shownDialog(QStringLiteral("courseExportDialog"));
    QVERIFY(exported);
    FIND(json, QPlainTextEdit, exported, "courseExportJson");
    // The export comes from the progress in memory, since the disk could not take it. It is
    // indented by two spaces, the form that the import test pastes back.
    QCOMPARE(json->toPlainText(), QString::fromStdString(rig.controller->progress().toJson().dump(2)));
    FIND(copyJson, QPushButton, exported, "courseExportCopy");
    QVERIFY(press(copyJson));
    QCOMPARE(QGuiApplication::clipboard()->text(), json->toPlainText());
    FIND(copied, QLabel, exported, "courseExportCopied");
    QVERIFY(copied->isVisible());
    QVERIFY(press(named(exported, QStringLiteral("courseExportClose"))));

    // Both go once a later change is saved.
    QFile::setPermissions(rig.brennik, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY(QDir().rmdir(rig.brennik + QStringLiteral("/progress.tmp")));
    FIND(practice, QPushButton, rig.page(), "lessonTabPractice");
    QVERIFY(press(practice));
    FIND(check, QCheckBox, rig.page(), "lessonCheck0");
    QTest::mouseClick(check, Qt::LeftButton, Qt::NoModifier, QPoint(8, check->height() / 2));
    QTRY_COMPARE(state->text(), QStringLiteral("Прогресс на устройстве"));
    QVERIFY(!banner->isVisible());
    // The lesson with index 1 is L02, and its first check is stored as index 0. Dumping without an
    // indent gives the compact form compared here.
    QCOMPARE(savedJson(rig)["checks"].dump(), std::string(R"({"L02":[0]})"));
}

// Completes a lesson in full, then repeats its trainer. The repeat takes back the trainer's mark,
// and with it the completion of the lesson, and puts a new exercise in place of the solved one.
void CourseShellTest::repeatStartsTheSituationAgain()
{
    CourseRig rig;
    FIND(entry, QPushButton, rig.shell()->navigation(false), "navLesson0");
    QVERIFY(press(entry));
    LessonPage *page = rig.page();
    FIND(line, QLabel, page, "lessonTrainerLine");
    QCOMPARE(line->text(), QStringLiteral("Все действия здесь — модель, а не команды компьютеру."));
    // The steps depend on each other: running needs the files, and opening needs the running
    // process.
    for (const char *step : {"launchCreate", "launchRun", "launchOpen"})
        QVERIFY(press(named(page->exercise(), QString::fromLatin1(step))));
    QVERIFY(rig.controller->progress().exercises.contains(QStringLiteral("L01")));
    QCOMPARE(line->text(), QStringLiteral("Тренажёр пройден. Теперь свой проект."));
    // Solving it again saves once.
    const int revision = rig.controller->revision();
    // L01 is already among the solved exercises, so another success changes nothing and the
    // revision stays.
    QVERIFY(press(named(page->exercise(), QStringLiteral("launchOpen"))));
    QCOMPARE(rig.controller->revision(), revision);

    page->setTab(1);
    // The number of checks comes from the loaded course, so the loop follows the course when
    // checks are added or removed.
    for (int i = 0; i < rig.course.lessons()[0].checks().size(); ++i) {
        auto *box = qobject_cast<QCheckBox *>(named(page, QStringLiteral("lessonCheck%1").arg(i)));
        QVERIFY(box);
        QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box->height() / 2));
    }
    FIND(challenge, QCheckBox, page, "lessonChallenge");
    QTest::mouseClick(challenge, Qt::LeftButton, Qt::NoModifier, QPoint(8, challenge->height() / 2));
    // Trainer, checks and own task are now done; this is the completion that the repeat has to
    // undo.
    QVERIFY(rig.shell()->lessonCompleted(0));
    FIND(footer, QLabel, rig.shell()->navigation(false), "courseFooter");
    QCOMPARE(footer->text(), QStringLiteral("1 из 8 занятий завершено"));

    page->setTab(0);
    // Watches the solved exercise, which the page must delete and not just hide.
    QPointer<QWidget> first(page->exercise());
    FIND(repeat, QPushButton, page, "lessonRepeat");
    QVERIFY(press(repeat));
    QCOMPARE(line->text(), QStringLiteral("Все действия здесь — модель, а не команды компьютеру."));
    QVERIFY(!rig.controller->progress().exercises.contains(QStringLiteral("L01")));
    QVERIFY(!rig.shell()->lessonCompleted(0));
    QCOMPARE(footer->text(), QStringLiteral("0 из 8 занятий завершено"));
    QCOMPARE(page->attempt(), 1);
    // The old exercise may be deleted later than the press, so this is polled before the new one
    // is examined.
    QTRY_VERIFY(!first);
    // Fetched anew from the page, as the earlier exercise no longer exists. Its model has to begin
    // with no files created and no page opened.
    auto *fresh = qobject_cast<LaunchExercise *>(page->exercise());
    QVERIFY(fresh && !fresh->filesCreated && !fresh->pageOpened);
}

void CourseShellTest::libraryAndAbout()
{
    CourseRig rig;
    FIND(entry, QPushButton, rig.shell()->navigation(false), "navLibrary");
    QCOMPARE(entry->text(), QStringLiteral("Памятки Codex"));
    QVERIFY(press(entry));
    QDialog *library = shownDialog(QStringLiteral("courseLibrary"));
    QVERIFY(library);
    QCOMPARE(library->windowTitle(), QStringLiteral("Памятки · по мере необходимости"));
    const auto sections = library->findChildren<ExpandableSection *>();
    const Json &asset = rig.course.asset();
    // One section for each introduction and each appendix of the course, plus one for the sources,
    // which comes last.
    QCOMPARE(sections.size(), qsizetype(asset["intro"].size() + asset["appendices"].size() + 1));
    ExpandableSection *sources = sections.back();
    QCOMPARE(sources->header()->text(), QStringLiteral("Источники курса 2.0"));
    QVERIFY(press(sources->header()));
    const Json &first = asset["sources"][0];
    FIND(code, QLabel, sources, "cardCode");
    // The first source is laid out as id, title and address over two lines, followed by a blank
    // line. Further sources come after it, so just the beginning is compared.
    QVERIFY(code->text().startsWith(QString::fromStdString(first["id"].get<std::string>() + " · " +
                                                            first["title"].get<std::string>() + "\n" +
                                                            first["url"].get<std::string>() + "\n\n")));
    shot(library, QStringLiteral("course-library"));
    QVERIFY(press(named(library, QStringLiteral("courseLibraryClose"))));

    QString aboutText;
    // The about box blocks its caller until it is closed, so what reads and closes it is queued
    // beforehand. The timer fires inside the box's own event loop, while aboutText is still alive.
    QTimer::singleShot(0, this, [&aboutText] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        // Read before accept(), since the box may be gone once about() returns.
        aboutText = box->text();
        box->accept();
    });
    auto *about = rig.app->findChild<QAction *>(QStringLiteral("courseAbout"));
    QVERIFY(about);
    rig.shell()->about();
    QVERIFY(aboutText.contains(QStringLiteral("0.1 · курс 2.0.0")));
    QVERIFY(aboutText.contains(QStringLiteral("Отметки практики — самооценка, а не проверка файлов агентом.")));
}

void CourseShellTest::noteAndChecksKeepTheirForm()
{
    CourseRig rig;
    FIND(entry, QPushButton, rig.shell()->navigation(false), "navLesson3");
    QVERIFY(press(entry));
    LessonPage *page = rig.page();
    page->setTab(1);
    // A note of 10,000 code units takes no further character.
    page->notes()->setPlainText(QString(Progress::kMaxNoteLength, u'з'));
    page->notes()->moveCursor(QTextCursor::End);
    typeText(page->notes(), QStringLiteral("ы"));
    QCOMPARE(page->notes()->toPlainText().size(), Progress::kMaxNoteLength);
    // The lesson with index 3 is L04. The controller has to hold the shortened note as well, not
    // just the field.
    QCOMPARE(rig.controller->progress().notes.find(QStringLiteral("L04"))->size(), Progress::kMaxNoteLength);
    // Nor is a pair of surrogates cut in two at the limit.
    page->notes()->setPlainText(QString(Progress::kMaxNoteLength - 1, u'з') + QStringLiteral("😀"));
    QCOMPARE(page->notes()->toPlainText().size(), Progress::kMaxNoteLength - 1);

    // Unticking every check keeps an empty list for the lesson.
    FIND(check, QCheckBox, page, "lessonCheck1");
    // Two clicks tick the box and untick it again, which is how the list comes to exist and then
    // be empty.
    QTest::mouseClick(check, Qt::LeftButton, Qt::NoModifier, QPoint(8, check->height() / 2));
    QTest::mouseClick(check, Qt::LeftButton, Qt::NoModifier, QPoint(8, check->height() / 2));
    QVERIFY(!check->isChecked());
    QTRY_VERIFY_WITH_TIMEOUT(!rig.controller->saving(), 60000);
    const Json saved = savedJson(rig);
    QCOMPARE(saved["checks"].dump(), std::string(R"({"L04":[]})"));
    // The string read from JSON is UTF-8, where this Cyrillic letter takes two bytes: 9999 letters
    // give 19998.
    QCOMPARE(saved["notes"]["L04"].get<std::string>().size(), std::size_t(2 * (Progress::kMaxNoteLength - 1)));
}

// Switches to a dark palette while the dashboard is open, then opens a lesson, so both existing
// widgets and a page built after the switch are covered.
void CourseShellTest::paletteReachesTheCourse()
{
    CourseRig rig;
    const AppearancePalette &dark = appearancePalettes().back();
    QVERIFY(dark.dark);
    // The change is started and not awaited, so its effect is polled on the shell.
    runDetached(rig.app->root()->controller()->apply(dark.id));
    // Compared by address: the shell has to use the very entry of the palette list, and a copy
    // with equal colours would not pass.
    QTRY_VERIFY(appliedAppearance(rig.shell()) == &dark);
    FIND(hero, Panel, rig.app.get(), "courseHero");
    // A panel is filled with its palette's window colour.
    QTRY_COMPARE(hero->palette().color(QPalette::Window), dark.accent);
    FIND(card, Panel, rig.app.get(), "courseLessonCard0");
    QCOMPARE(card->palette().color(QPalette::Window), dark.surface);
    QCOMPARE(skinAccentBackground(hero), dark.accent);
    shot(rig.app.get(), QStringLiteral("course-dashboard-dark"));
    FIND(entry, QPushButton, rig.shell()->navigation(false), "navLesson6");
    QVERIFY(press(entry));
    // This page is created after the switch and has to start out with the dark colours.
    FIND(scheme, Panel, rig.page(), "deployScheme");
    QCOMPARE(scheme->palette().color(QPalette::Window), dark.accent);
    shot(rig.page(), QStringLiteral("lesson-7-dark"));
}

ZELVORA_TEST(CourseShellTest)
#include "course_shell_test.moc"
