/*
 * Tests the practice course at three levels: the asset shipped with the app, the parsing rules of
 * Course and Lesson on small hand-written JSON, and the way application start-up uses them.
 * Parsing tests write a file into a temporary home and load it with loadFrom(), which waits for
 * the asynchronous load and lets its exceptions through. Start-up tests go through StartupRig,
 * which prepares a data folder and runs AppStartup inside this process. Files that a start should
 * find must be written before rig.start().
 */
#include "test_support.h"

#include "await_task.h"
#include "clock.h"
#include "coach_app.h"
#include "course.h"
#include "errors.h"
#include "main.h"
#include "progress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>

#include <set>

using namespace quillon;

namespace {

// The rig writes this as the saved start-up choice, so a start without arguments goes on to Studio
// mode.
const QByteArray kAssistantDone =
    R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,"full_access":false})";
// Refused assets share this text whatever the cause, and the recovery screen begins its details
// with it.
const QString kUnreadable = QStringLiteral("Не удалось загрузить курс практики");

// A missing asset ends the whole test run, so callers never mistake an empty array for a course.
// The recovery test also uses these bytes to mend its broken file.
QByteArray shippedAsset()
{
    QFile file(Course::kAssetPath);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("the course asset is not in the app");
    return file.readAll();
}

Course loadFrom(const QString &path)
{
    return zelvora::test::awaitTask(Course::load(path));
}

// Cards without a type, or with one that is not a string, are skipped, since get<std::string>()
// would throw on them.
std::set<std::string> cardTypes(const Lesson &lesson)
{
    std::set<std::string> types;
    for (const Json &card : lesson.cards()) {
        if (card.contains("type") && card["type"].is_string())
            types.insert(card["type"].get<std::string>());
    }
    return types;
}

// Start-ups in this process over one data folder.
struct StartupRig {
    // Has to stay the first member, because the initializer of program already asks it for a path.
    zelvora::test::TempHome home;
    TestClock clock;
    QString program = home.file(QStringLiteral("install/zelvora_network"));
    // AppStartup takes its window by reference, so the rig keeps the windows alive. A startup
    // object must be gone before the rig is; the tests declare it after the rig for that reason.
    std::vector<std::unique_ptr<QWidget>> windows;

    StartupRig()
    {
        zelvora::test::writeFile(program, "program");
        zelvora::test::writeFile(home.dataDir() + QStringLiteral("/desktop-startup.json"), kAssistantDone);
    }
    // Without a courseAsset the shipped course is used. Each call makes a new window over the same
    // data folder, and the call returns once main() has finished.
    std::unique_ptr<AppStartup> start(const std::optional<QString> &courseAsset, const QStringList &arguments = {})
    {
        windows.push_back(std::make_unique<QWidget>());
        StartupOptions options;
        options.clock = &clock;
        options.programPath = program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Removed so that a value set on the machine running the tests cannot change how the start
        // goes.
        environment.remove(QStringLiteral("BRENNIK_AUTOCONNECT"));
        options.environment = environment;
        options.applicationSupportFolder = home.file(QStringLiteral("support"));
        // Replaced so that a request to exit does not end the test process.
        options.exitProcess = [](int) {};
        options.writeError = [](const QString &) {};
        options.courseAsset = courseAsset;
        auto startup = std::make_unique<AppStartup>(*windows.back(), arguments, options);
        QCoro::waitFor(startup->main());
        return startup;
    }
};

} // namespace

class CourseTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void shippedCourse();
    void practiceFilesThatThePromptsName();
    void loadRefusals_data();
    void loadRefusals();
    void smallestCourse();
    void lessonChecksAndPrompt();
    void studioStartLoadsCourseAndProgress();
    void brokenAssetEndsOnTheRecoveryScreen();
    void consoleRunDoesNotLoadTheCourse();
};

void CourseTest::shippedCourse()
{
    const Course course = loadFrom(Course::kAssetPath);
    QCOMPARE(course.version(), QStringLiteral("2.0.0"));
    QCOMPARE(course.lessons().size(), std::size_t(8));
    for (std::size_t i = 0; i < course.lessons().size(); ++i) {
        const Lesson &lesson = course.lessons()[i];
        // Ids follow the position: index 0 must be L01 and index 7 L08. Reordering lessons without
        // renumbering them fails here.
        QCOMPARE(lesson.id(), QStringLiteral("L0") + QString::number(i + 1));
        QVERIFY2(validId(lesson.id()), qPrintable(lesson.id()));
        QVERIFY(!lesson.goal().isEmpty() && !lesson.why().isEmpty());
        QVERIFY2(!lesson.checks().isEmpty() && lesson.checks().size() <= 10, qPrintable(lesson.id()));
        QVERIFY2(!lesson.prompt().isEmpty(), qPrintable(lesson.id()));
        const std::set<std::string> types = cardTypes(lesson);
        for (const char *type : {"explain", "steps", "checklist", "prompt", "challenge"})
            QVERIFY2(types.count(type), qPrintable(lesson.id() + QStringLiteral(" lacks ") + QLatin1String(type)));
        // Every card is in the form the lesson page draws.
        for (const Json &card : lesson.object()["cards"]) {
            // The loop goes over the raw array because cards() leaves out entries that are not
            // objects, and such an entry would then go unnoticed.
            QVERIFY(card.is_object() && card["type"].is_string());
            if (card.contains("title"))
                QVERIFY(card["title"].is_string());
            if (card["type"] == "checklist")
                for (const Json &item : card["items"])
                    QVERIFY(item.is_string());
            if (card["type"] == "prompt")
                QVERIFY(card["code"].is_string());
            // A card needs at least one kind of content, otherwise it would have nothing to draw
            // beyond its title.
            QVERIFY(card.contains("text") || card.contains("paragraphs") || card.contains("items") || card.contains("code"));
        }
    }
    for (const char *section : {"intro", "appendices"}) {
        QVERIFY(course.asset()[section].is_array() && !course.asset()[section].empty());
        for (const Json &card : course.asset()[section])
            QVERIFY(card.is_object() && card["title"].is_string());
    }
    QVERIFY(!course.asset()["sources"].empty());
    for (const Json &source : course.asset()["sources"]) {
        QVERIFY(source["id"].is_string() && source["title"].is_string());
        QVERIFY(source["url"].get<std::string>().starts_with("https://"));
    }
}

void CourseTest::practiceFilesThatThePromptsName()
{
    // Every «практикум»/... path of the course text lies in the installed folder.
    static const QRegularExpression named(QStringLiteral("«практикум»/([A-Za-z0-9_./-]*[A-Za-z0-9_])"));
    // The search runs over the raw JSON text. The pattern must end in a letter, digit or
    // underscore, so a full stop closing a sentence is left out: after the folder name, "a/b.csv."
    // gives "a/b.csv".
    const QString text = QString::fromUtf8(shippedAsset());
    const QString practice = zelvora::test::sourcePath(QStringLiteral("quillon/course_assets/practice"));
    QStringList paths;
    for (auto it = named.globalMatch(text); it.hasNext();)
        paths << it.next().captured(1);
    // Guards the loop below, which would pass without checking anything if the pattern stopped
    // matching. Repeated paths are counted each time they occur.
    QVERIFY(paths.size() >= 8);
    for (const QString &path : paths)
        QVERIFY2(QFileInfo::exists(practice + u'/' + path), qPrintable(path));
    // Every assignment points at the folder's samples.
    const Course course = loadFrom(Course::kAssetPath);
    for (const Lesson &lesson : course.lessons())
        QVERIFY2(lesson.prompt().contains(QStringLiteral("«практикум»/")), qPrintable(lesson.id()));
    // The installation carries the folder beside the program.
    const QString install = zelvora::test::sourcePath(QStringLiteral("cmake/ZelvoraInstall.cmake"));
    // Looks for the text in the install script; nothing is installed by this test.
    QVERIFY(zelvora::test::readFile(install).contains("DESTINATION \"практикум\""));
}

void CourseTest::loadRefusals_data()
{
    QTest::addColumn<QByteArray>("asset"); // empty: no file at all
    QTest::newRow("missing") << QByteArray();
    QTest::newRow("not JSON") << QByteArray("{\"version\": \"1\",");
    // The object inside would load as a course by itself; the array around it is the reason for
    // the refusal.
    QTest::newRow("top level an array") << QByteArray(R"([{"version":"1","lessons":[]}])");
    QTest::newRow("no version") << QByteArray(R"({"lessons":[]})");
    QTest::newRow("version a number") << QByteArray(R"({"version":2,"lessons":[]})");
    QTest::newRow("no lessons") << QByteArray(R"({"version":"1"})");
    QTest::newRow("lessons an object") << QByteArray(R"({"version":"1","lessons":{}})");
    // One lesson of the right form does not save the list: a single entry that is not an object
    // refuses the whole asset.
    QTest::newRow("a lesson not an object") << QByteArray(R"({"version":"1","lessons":[{"id":"L01"},"L02"]})");
}

void CourseTest::loadRefusals()
{
    QFETCH(QByteArray, asset);
    zelvora::test::TempHome home;
    const QString path = home.file(QStringLiteral("course.json"));
    // The "missing" row leaves the file unwritten, so the load meets a path that does not exist.
    if (!asset.isEmpty())
        zelvora::test::writeFile(path, asset);
    try {
        loadFrom(path);
        QFAIL("the asset was taken");
    } catch (const FormatError &e) {
        // The user's text is the same in each row, while the cause goes into detail(), which must
        // not be empty.
        QCOMPARE(e.text(), kUnreadable);
        QVERIFY(!e.detail().isEmpty());
    }
}

void CourseTest::smallestCourse()
{
    zelvora::test::TempHome home;
    const QString path = home.file(QStringLiteral("course.json"));
    // Holds just the two required fields plus keys the loader does not know, at the top and inside
    // a lesson. Unknown top-level keys stay readable through asset().
    zelvora::test::writeFile(path, R"({"version":"0.9","lessons":[{"id":"L01","other":1},{}],"later":true})");
    const Course course = loadFrom(path);
    QCOMPARE(course.version(), QStringLiteral("0.9"));
    QCOMPARE(course.lessons().size(), std::size_t(2));
    QVERIFY(!course.asset().contains("intro") && course.asset()["later"] == true);
    const Lesson &empty = course.lessons()[1];
    // A lesson may be an empty object: absent fields read as empty values and do not refuse the
    // course.
    QVERIFY(empty.id().isEmpty() && empty.cards().empty() && empty.checks().isEmpty() && empty.prompt().isEmpty());
}

void CourseTest::lessonChecksAndPrompt()
{
    const Lesson lesson(Json::parse(R"({
        "id": "L03", "goal": "цель", "why": "зачем",
        "cards": [
            {"type": "checklist", "items": ["первая", "вторая"]},
            {"type": "prompt", "code": "сделай раз"},
            {"type": "checklist"},
            {"type": "checklist", "items": null},
            {"type": "explain", "items": ["не проверка"]},
            {"type": "checklist", "items": ["третья"]},
            {"type": "prompt", "code": "сделай два"},
            "не карточка"
        ]})"));
    QCOMPARE(lesson.id(), QStringLiteral("L03"));
    QCOMPARE(lesson.goal(), QStringLiteral("цель"));
    QCOMPARE(lesson.why(), QStringLiteral("зачем"));
    // Eight entries go in and seven come out, because the bare string at the end is not an object.
    QCOMPARE(lesson.cards().size(), std::size_t(7));
    // The second list continues the numbering of the first.
    QCOMPARE(lesson.checks(), (QStringList{QStringLiteral("первая"), QStringLiteral("вторая"), QStringLiteral("третья")}));
    // Prompt cards are joined in card order with a blank line between them.
    QCOMPARE(lesson.prompt(), QStringLiteral("сделай раз\n\nсделай два"));

    const Lesson plain(Json::parse(R"({"id":"L01","cards":[{"type":"explain","text":"т"}]})"));
    QVERIFY(plain.checks().isEmpty());
    QCOMPARE(plain.prompt(), QString());
}

void CourseTest::studioStartLoadsCourseAndProgress()
{
    StartupRig rig;
    Progress saved;
    saved.lastLesson = QStringLiteral("L05");
    saved.exercises.insert(QStringLiteral("L02"));
    // The file must exist before the start, since progress is read while the application opens.
    zelvora::test::writeFile(rig.home.dataDir() + QStringLiteral("/brennik/progress.json"),
                             QByteArray::fromStdString(saved.toJson().dump()));
    auto startup = rig.start(std::nullopt);
    QCOMPARE(startup->mode(), AppStartup::Mode::Studio);
    QVERIFY(!startup->recoveryShown());
    CoachApp *app = startup->coachApp();
    QVERIFY(app);
    QCOMPARE(app->course().lessons().size(), std::size_t(8));
    QCOMPARE(app->course().version(), QStringLiteral("2.0.0"));
    QVERIFY(app->progress().progress() == saved);
    QCOMPARE(app->progress().store().folder(), rig.home.dataDir() + QStringLiteral("/brennik"));
    // Loading saved progress is no change of its own: the revision stays at 0 and no save is
    // running.
    QVERIFY(!app->progress().saving() && app->progress().revision() == 0);
}

void CourseTest::brokenAssetEndsOnTheRecoveryScreen()
{
    StartupRig rig;
    const QString asset = rig.home.file(QStringLiteral("course.json"));
    // The version is fine but lessons is a string, so the load is refused and the start must end
    // without a CoachApp.
    zelvora::test::writeFile(asset, R"({"version":"2.0.0","lessons":"нет"})");
    auto startup = rig.start(asset);
    QVERIFY(startup->recoveryShown());
    QVERIFY(!startup->coachApp());
    QVERIFY(startup->mode() != AppStartup::Mode::Studio);
    // Compared by its beginning only, since further detail may follow the common text.
    QVERIFY(startup->failureText().startsWith(kUnreadable));
    QWidget *window = rig.windows.back().get();
    QVERIFY(window->findChild<QWidget *>(QStringLiteral("recoveryScreen")));
    auto *title = window->findChild<QLabel *>(QStringLiteral("recoveryTitle"));
    QVERIFY(title);
    QCOMPARE(title->text(), QStringLiteral("Зельвора открыта в режиме восстановления"));
    auto *toggle = window->findChild<QToolButton *>(QStringLiteral("recoveryDetailsToggle"));
    QCOMPARE(toggle->text(), QStringLiteral("Подробности"));
    toggle->click();
    auto *details = window->findChild<QLabel *>(QStringLiteral("recoveryDetails"));
    // isHidden() tells the label's own state; isVisible() would also be false whenever a parent
    // window is not shown.
    QVERIFY(details && !details->isHidden());
    QVERIFY(details->text().startsWith(kUnreadable));

    // With the asset mended, the retry opens the studio with its course.
    zelvora::test::writeFile(asset, shippedAsset());
    auto *retry = window->findChild<QPushButton *>(QStringLiteral("recoveryRetry"));
    QCOMPARE(retry->text(), QStringLiteral("Повторить открытие"));
    // The same AppStartup reads the same path again, now with good content. The click does not
    // wait for the result, hence the QTRY checks after it.
    retry->click();
    QTRY_COMPARE(startup->mode(), AppStartup::Mode::Studio);
    QVERIFY(!startup->recoveryShown());
    QTRY_VERIFY(startup->coachApp());
    QCOMPARE(startup->coachApp()->course().lessons().size(), std::size_t(8));
}

void CourseTest::consoleRunDoesNotLoadTheCourse()
{
    StartupRig rig;
    // This file is never created, so an attempt to load the course would fail and bring up the
    // recovery screen.
    const QString asset = rig.home.file(QStringLiteral("absent-course.json"));
    auto startup = rig.start(asset, {QStringLiteral("--remote-ui")});
    QCOMPARE(startup->mode(), AppStartup::Mode::Console);
    QVERIFY(!startup->recoveryShown());
    // The progress folder belongs to the studio, so a console run must not create it either.
    QVERIFY(!QFileInfo::exists(rig.home.dataDir() + QStringLiteral("/brennik")));
}

ZELVORA_TEST(CourseTest)
#include "course_test.moc"
