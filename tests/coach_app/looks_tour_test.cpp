/*
 * Drives the coach window with simulated clicks, saves a picture of each screen it reaches, and
 * checks that switching the palette on a live window gives the same pixels as starting in it. Each
 * home test builds a road, which supplies the controller and the temporary home, and then an
 * Opened on top of it, so the road must outlive the window. Widgets are found by object name and
 * awaited with QTRY macros, because pages appear only as the event loop runs. The first-run test
 * goes through AppStartup instead and keeps its startup task pending while it clicks through the
 * wizard.
 */
#include "coach_helpers.h"
#include "../workspace/road_support.h"

#include "appearance_theme.h"
#include "coach_app.h"
#include "progress.h"

#include "assistant_settings_page.h"
#include "automation_settings.h"
#include "browser_settings.h"
#include "clock.h"
#include "course.h"
#include "desktop_onboarding_page.h"
#include "legacy_course.h"
#include "main.h"
#include "messaging_settings.h"

#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>

#include <qcoro/qcorotask.h>

using namespace quillon;
using coachtest::click;
using coachtest::shown;

namespace {

// Stored state with three projects, p-0 to p-2. Only p-0 has messages and it is also the selected
// one, so a home opened on this state has message cards to wait for.
Json chats()
{
    Json projects = Json::array();
    const char *names[] = {"Сайт пекарни", "Меню кафе", "Письмо поставщику"};
    for (int p = 0; p < 3; ++p) {
        Json messages = Json::array();
        if (p == 0) {
            messages.push_back({{"role", "user"}, {"text", "Сделай страницу меню с ценами и фото."}});
            messages.push_back({{"role", "assistant"}, {"phase", "commentary"}, {"text", "Смотрю файлы проекта."}});
            messages.push_back({{"role", "assistant"},
                                {"phase", "final_answer"},
                                {"text", "Готово: страница menu.html, цены в таблице, фото в папке img."}});
            messages.push_back({{"role", "user"}, {"text", "Спасибо! Добавь ещё раздел с напитками."}});
        }
        // The array can be moved from because each turn of the loop declares a fresh one; for p-1
        // and p-2 it is still empty here.
        projects.push_back({{"id", "p-" + std::to_string(p)},
                            {"name", names[p]},
                            {"threadId", "th-" + std::to_string(p)},
                            {"title", names[p]},
                            {"messages", std::move(messages)}});
    }
    return Json{{"schema", 2}, {"selectedId", "p-0"}, {"projects", std::move(projects)}};
}

const QSize kWindow(1320, 900);

// Saves a picture once the layouts the last step asked for are done.
void shot(QWidget *widget, const QString &name)
{
    // Handling one layout request can post another for a parent or child, so a single pass may
    // leave the picture half laid out. The null receiver delivers the pending requests of every
    // widget.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
    // The qualification matters: a plain shot() here would call this function again without end.
    coachtest::shot(widget, name);
}

// The home over a road's controller with the bundled course, in a palette.
struct Opened {
    // Declaration order is a rule here: members are destroyed in reverse, so the app goes first,
    // while the appearance controller and the progress it was given still exist.
    std::unique_ptr<AppearanceController> appearance = AppearanceController::memory();
    ProgressController progress;
    std::unique_ptr<CoachApp> app;

    Opened(road::Road &road, const QString &palette)
        : progress(Progress{}, ProgressStore(road.home.dataDir() + "/brennik"))
    {
        // Applied before the app is constructed, so the window is built in this palette and not
        // switched to it. An empty name leaves the default look.
        if (!palette.isEmpty())
            QCoro::waitFor(appearance->apply(palette));
        app = std::make_unique<CoachApp>(std::nullopt, appearance.get(), *road.controller, QCoro::waitFor(Course::load()),
                                         progress);
        app->resize(kWindow);
        app->show();
    }
    CoachHome *home() const { return app->home(); }
};

} // namespace

// The owner's way through the home, its settings and the first run, in the
// default look and in a dark palette, each screen pictured on the way.
class LooksTourTest : public QObject {
    Q_OBJECT
private slots:
    void homeAndSettings_data();
    void homeAndSettings();
    // Qt Test looks up rows by the slot's name plus _data, so this forwards to the same default
    // and dark rows.
    void firstRun_data() { homeAndSettings_data(); }
    void firstRun();
    void switchedWhileShown_data();
    void switchedWhileShown();
};

void LooksTourTest::switchedWhileShown_data()
{
    QTest::addColumn<bool>("withChats");
    QTest::newRow("empty store") << false;
    QTest::newRow("chats") << true;
}

// A home switched to the dark palette while shown looks as one built in it:
// no part keeps the light look (or the toolkit's grey) it was drawn in first.
void LooksTourTest::switchedWhileShown()
{
    QFETCH(bool, withChats);
    qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
    // The result goes out through a reference because the QTRY macros return without a value on
    // failure, which needs a void lambda. An empty `after` means no switch takes place once the
    // window is shown.
    const auto picture = [withChats](const QString &before, const QString &after, QImage &now) {
        road::Road road(withChats ? chats() : Json());
        Opened opened(road, before);
        CoachHome *home = opened.home();
        // The two stores settle on different screens: message cards when a chat is selected, the
        // welcome card when the store is empty.
        if (withChats)
            QTRY_VERIFY(!home->messageCards().empty());
        else
            QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("welcomeCard")));
        if (!after.isEmpty())
            QCoro::waitFor(opened.appearance->apply(after));
        // Settled: two grabs in a row agree.
        QImage last;
        now = opened.app->grab().toImage();
        // `last` starts as a null image, so at least one 20 ms wait takes place. The loop ends at
        // the first two equal grabs or after 50 rounds, about a second of waiting.
        for (int i = 0; i < 50 && now != last; ++i) {
            QTest::qWait(20);
            last = now;
            now = opened.app->grab().toImage();
        }
        // Taken after the compared grab, so the events handled while saving the picture can't
        // change `now`.
        shot(opened.app.get(), QStringLiteral("switched-%1-%2").arg(withChats ? u"chats" : u"empty", after.isEmpty() ? u"built" : u"switched"));
    };
    QImage built;
    QImage switched;
    picture(QStringLiteral("graphite"), QString(), built);
    picture(QString(), QStringLiteral("graphite"), switched);
    // Sizes are compared first so that a mismatch is reported with its numbers; the image
    // comparison below only says yes or no.
    QCOMPARE(switched.size(), built.size());
    QVERIFY(switched == built);
    qunsetenv("BRENNIK_RELAY_URL");
}

void LooksTourTest::homeAndSettings_data()
{
    QTest::addColumn<QString>("palette");
    QTest::newRow("default") << QString();
    QTest::newRow("dark") << QStringLiteral("graphite");
}

void LooksTourTest::homeAndSettings()
{
    QFETCH(QString, palette);
    // Prefix for the picture names, which keeps the default and dark rows from overwriting each
    // other's files.
    const QString look = palette.isEmpty() ? QStringLiteral("default") : palette;
    qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
    {
        // The empty home lives in its own scope, so its window and road are gone before the one
        // with chats is opened.
        road::Road road;
        Opened opened(road, palette);
        QTRY_VERIFY(shown<QWidget>(opened.home(), QStringLiteral("homePage")));
        shot(opened.app.get(), look + QStringLiteral("-home-empty"));
    }
    road::Road road(chats());
    Opened opened(road, palette);
    CoachHome *home = opened.home();
    QTRY_VERIFY(!home->messageCards().empty());
    shot(opened.app.get(), look + QStringLiteral("-home-conversation"));

    click(home, QStringLiteral("topSettings"));
    QTabBar *tabs = nullptr;
    // The assignment sits inside the polled condition, so the pointer is refreshed on each try and
    // holds the found widget once the wait succeeds.
    QTRY_VERIFY((tabs = shown<QTabBar>(home, QStringLiteral("networkTabs"))));
    for (int i = 0; i < tabs->count(); ++i) {
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(i).center());
        QTRY_COMPARE(tabs->currentIndex(), i);
        shot(opened.app.get(), look + QStringLiteral("-network-tab-%1").arg(i));
    }

    // The gallery's sample below its cards, for the computer and the phone.
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(5).center());
    QScrollArea *gallery = nullptr;
    QTRY_VERIFY((gallery = shown<QScrollArea>(home, QStringLiteral("appearanceGallery"))));
    gallery->verticalScrollBar()->setValue(gallery->verticalScrollBar()->maximum());
    shot(opened.app.get(), look + QStringLiteral("-gallery-sample"));
    click(home, QStringLiteral("appearance-progress-toggle"));
    QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("appearance-progress-steps")));
    click(home, QStringLiteral("appearancePreviewPhone"));
    // The maximum is read again because the opened steps and the phone preview can change the
    // height of the content.
    gallery->verticalScrollBar()->setValue(gallery->verticalScrollBar()->maximum());
    shot(opened.app.get(), look + QStringLiteral("-gallery-phone"));
    click(home, QStringLiteral("appearancePreviewComputer"));
    gallery->verticalScrollBar()->setValue(0);

    // The pages the settings open, each and back.
    struct Way {
        // Index of the settings tab that holds the entry. The two names are object names and also
        // serve as the failure messages of the waits below.
        int tab;
        const char *entry;
        const char *page;
    };
    const Way ways[] = {{0, "automationSettingsLink", "automationSettings"},
                        {0, "messagingSettingsLink", "messagingSettings"},
                        {0, "browserSettingsLink", "browserSettings"}};
    for (const Way &way : ways) {
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(way.tab).center());
        QWidget *entry = nullptr;
        QTRY_VERIFY2((entry = shown<QWidget>(home, QString::fromLatin1(way.entry))), way.entry);
        // An entry may be a button or another kind of widget. The latter gets a real mouse click
        // 12 pixels from its left edge at half height: a height of 40 gives the point (12, 20).
        if (auto *button = qobject_cast<QAbstractButton *>(entry))
            button->click();
        else
            QTest::mouseClick(entry, Qt::LeftButton, {}, QPoint(12, entry->height() / 2));
        QTRY_VERIFY2(shown<QWidget>(home, QString::fromLatin1(way.page)), way.page);
        shot(opened.app.get(), look + QLatin1Char('-') + QString::fromLatin1(way.page));
        click(home, QStringLiteral("pushedPageBack"));
        // The pushed page has to be gone before the next round clicks the tabs beneath it.
        QTRY_VERIFY(!shown<QWidget>(home, QString::fromLatin1(way.page)));
    }
    click(home, QStringLiteral("networkPageBack"));
    QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("homePage")));

    click(home, QStringLiteral("tabLearn"));
    shot(opened.app.get(), look + QStringLiteral("-learn-tab"));
    click(home, QStringLiteral("learningOpenCourse"));
    // The null check comes first because the wait may poll before the course page exists.
    QTRY_VERIFY(home->coursePage() && home->coursePage()->isVisible());
    shot(opened.app.get(), look + QStringLiteral("-course"));
    QWidget *lesson = nullptr;
    QTRY_VERIFY((lesson = shown<QWidget>(home, QStringLiteral("courseLessonCard0"))));
    QTest::mouseClick(lesson, Qt::LeftButton);
    QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("lessonGoPractice")));
    shot(opened.app.get(), look + QStringLiteral("-course-lesson"));
    click(home, QStringLiteral("lessonTabPractice"));
    shot(opened.app.get(), look + QStringLiteral("-course-lesson-practice"));
    click(home, QStringLiteral("lessonTabWhy"));
    // Several sections can share this name, including hidden ones, so the first visible header is
    // clicked and the rest stay as they are.
    for (QWidget *section : home->coursePage()->findChildren<QWidget *>(QStringLiteral("expandableHeader"))) {
        if (section->isVisible()) {
            QTest::mouseClick(section, Qt::LeftButton);
            break;
        }
    }
    shot(opened.app.get(), look + QStringLiteral("-course-lesson-why"));
    // Every lesson's trainer: each its own exercise.
    for (int i = 1; i < 8; ++i) {
        // Starts at 1 because lesson 0 was opened from its card above; together they cover lessons
        // 0 to 7.
        click(home, QStringLiteral("navLesson%1").arg(i));
        QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("lessonGoPractice")));
        shot(opened.app.get(), look + QStringLiteral("-course-trainer-%1").arg(i));
    }
    BrennikShell *shell = home->coursePage()->shell();
    QDialog *exported = shell->exportProgress();
    QTRY_VERIFY(exported->isVisible());
    shot(exported, look + QStringLiteral("-course-export"));
    exported->close();
    QDialog *imported = shell->importProgress();
    QTRY_VERIFY(imported->isVisible());
    // A lone opening brace is not valid JSON, which gives the import something to refuse.
    imported->findChild<QPlainTextEdit *>(QStringLiteral("courseImportText"))->setPlainText(QStringLiteral("{"));
    click(imported, QStringLiteral("courseImportApply"));
    shot(imported, look + QStringLiteral("-course-import-refused"));
    imported->close();
    // A narrow window shows the route in a drawer over the page.
    opened.app->resize(700, 900);
    click(home, QStringLiteral("courseNavMenu"));
    QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("courseDrawer")));
    shot(opened.app.get(), look + QStringLiteral("-course-drawer"));
    opened.app->resize(kWindow);
    // Closes the window while the relay variable is still set and the road is alive. `home` points
    // into the app and must not be used after this.
    opened.app.reset();
    qunsetenv("BRENNIK_RELAY_URL");
}

void LooksTourTest::firstRun()
{
    QFETCH(QString, palette);
    const QString look = palette.isEmpty() ? QStringLiteral("default") : palette;
    zelvora::test::TempHome home;
    TestClock clock;
    const QString program = home.file(QStringLiteral("install/zelvora_network"));
    zelvora::test::writeFile(program, "program");
    // AppStartup is not handed an appearance controller here, so the palette is put in the
    // settings file, before startup is created. The dark row writes "graphite" as the theme; the
    // default row writes no file.
    if (!palette.isEmpty())
        zelvora::test::writeFile(home.dataDir() + QLatin1Char('/') + AppearanceController::fileName(),
                                 QStringLiteral(R"({"schema":1,"theme":"%1"})").arg(palette).toUtf8());
    QWidget window;
    window.resize(kWindow);
    window.show();
    const StartupOptions options = coachtest::startupOptions(clock, program, home);
    auto startup = std::make_unique<AppStartup>(window, QStringList(), options);
    // The task is kept and not awaited yet: it finishes only after the wizard is submitted, so
    // waiting here would block the clicks below.
    auto pass = startup->main();
    QTRY_VERIFY(startup->firstRun() && startup->firstRun()->isVisible());
    DesktopFirstRun *wizard = startup->firstRun();
    shot(&window, look + QStringLiteral("-first-run-language"));
    click(wizard, QStringLiteral("firstRunContinue"));
    QCOMPARE(wizard->step(), 1);
    shot(&window, look + QStringLiteral("-first-run-assistant"));
    click(wizard, QStringLiteral("firstRunConsole"));
    shot(&window, look + QStringLiteral("-first-run-console"));
    click(wizard, QStringLiteral("firstRunSubmit"));
    // Submitting lets the startup task run to its end; the mode is compared only after that.
    QCoro::waitFor(std::move(pass));
    QCOMPARE(startup->mode(), AppStartup::Mode::Console);
}

// This and the moc include come after the class: a Q_OBJECT class defined in a .cpp file needs its
// generated meta-object code in the same file, or linking fails.
ZELVORA_TEST(LooksTourTest)
#include "looks_tour_test.moc"
