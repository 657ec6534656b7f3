/*
 * Runs AppStartup in this process, and the real program for some refusals, to check which mode a
 * start ends in and what it locks, writes and leaves alone. A Rig supplies a temporary data
 * folder, a test clock, and captured exits and error lines. Its start() waits until main() has
 * finished, while tests that act in the middle of a start use make() and hold on to the task that
 * main() returns. Starts on one Rig share its data folder, so an earlier one must be destroyed
 * before a later one can take the profile lock.
 */
#include "test_support.h"

#include "../network/link_rig.h"
// Both helper headers define it the same way; the workspace one is kept.
#undef JSON_COMPARE

#include "../workspace/road_support.h"

#include "appearance_theme.h"
#include "background_node.h"
#include "clock.h"
#include "coach_app.h"
#include "desktop_onboarding_page.h"
#include "desktop_paths.h"
#include "main.h"
#include "messaging_settings.h"
#include "network_page.h"
#include "node_storage.h"
#include "workspace.h"
#include "interrupted_task_card.h"
#include "visible_messages.h"
#include "workspace_panels.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabBar>
#include <QScopeGuard>
#include <QTimer>
#include <QToolButton>

#include <qcoro/qcorotask.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace quillon;

namespace {

// Expected both as the recovery text of a windowed start and as the refusal of a background node,
// so the two paths have to keep the same wording.
const QString kBusy = QStringLiteral(
    "Этот профиль уже открыт другим окном или фоновым узлом. Используйте пульт; второй агент не запущен.");
const QString kUpdate = QStringLiteral("Пелликор обновляется. Дождитесь завершения и откройте его снова.");
const QByteArray kAssistantDone =
    R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,"full_access":false})";
// The wizard test compares the file with these bytes after a refused save, so even a rewrite with
// the same meaning would fail it.
const QByteArray kConsoleChoice =
    R"({"schema":1,"language":"ru","mode":"control","activation_complete":true,"full_access":false})";

// Plays another process that holds a lock file. An flock belongs to the open file description, so
// it conflicts with a second open of the same file even inside one process, which lets the
// start-up under test run here too.
class ExclusiveHolder {
public:
    explicit ExclusiveHolder(const QString &path)
    {
        // A missing file is created and an existing one keeps its content, but the folder must be
        // there already. LOCK_NB makes a lock held by someone else fail at once instead of hanging
        // the test.
        _fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (_fd < 0 || ::flock(_fd, LOCK_EX | LOCK_NB) != 0)
            qFatal("cannot hold %s", qPrintable(path));
    }
    // Closing the only descriptor releases the lock; the file itself stays on disk.
    ~ExclusiveHolder() { ::close(_fd); }

private:
    int _fd = -1;
};

Json readJson(const QString &path)
{
    const QByteArray bytes = zelvora::test::readFile(path);
    return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

// A data folder, a program folder and captured exits for start-ups in this process.
struct Rig {
    // Declared first because program takes its path from it while the members are being
    // initialised.
    zelvora::test::TempHome home;
    TestClock clock;
    QString program = home.file(QStringLiteral("install/zelvora_network"));
    QProcessEnvironment environment;
    std::vector<int> exits;
    QStringList errors;
    // The windows belong to the Rig, not to the start-ups. Tests declare the Rig before their
    // start-ups, so each window outlives the AppStartup that draws into it.
    std::vector<std::unique_ptr<QWidget>> windows;

    Rig()
    {
        // The content does not matter here. The path does: its folder "install" is where the tests
        // put the engine runtime, and the update lock is named after that folder.
        zelvora::test::writeFile(program, "program");
        environment = QProcessEnvironment::systemEnvironment();
        // Removed so that the machine running the tests cannot switch autoconnect on or off; a
        // test that needs a value inserts its own before calling make().
        environment.remove(QStringLiteral("BRENNIK_AUTOCONNECT"));
    }
    QString data() const { return home.dataDir(); }
    QString studio() const { return home.dataDir() + QStringLiteral("/studio"); }
    QString control() const { return home.dataDir() + QStringLiteral("/control"); }

    std::unique_ptr<AppStartup> make(const QStringList &arguments)
    {
        // A fresh window for each start-up, so two of them can stand side by side on one profile,
        // as in the second-window test.
        windows.push_back(std::make_unique<QWidget>());
        StartupOptions options;
        options.clock = &clock;
        options.programPath = program;
        options.environment = environment;
        options.applicationSupportFolder = home.file(QStringLiteral("support"));
        // The exit code is recorded and control returns to the start-up, where a real exit would
        // end the test run. Both lambdas capture this, so the Rig must stay in place for as long
        // as the start-up lives.
        options.exitProcess = [this](int code) { exits.push_back(code); };
        options.writeError = [this](const QString &line) { errors << line; };
        return std::make_unique<AppStartup>(*windows.back(), arguments, options);
    }
    std::unique_ptr<AppStartup> start(const QStringList &arguments = {})
    {
        auto startup = make(arguments);
        // Spins the event loop until the pass is over. A start that opens the first-run wizard
        // would not return from here, because nobody could submit the wizard.
        QCoro::waitFor(startup->main());
        return startup;
    }
    QWidget *windowOf(const AppStartup &startup) const
    {
        for (const auto &window : windows) {
            // Matches by the screen and not by position in the list, so it also works after
            // further starts. A start-up without a screen, such as a refused node, gives null.
            if (window->isAncestorOf(startup.screen()))
                return window.get();
        }
        return nullptr;
    }
};

void writePendingJournal(const QString &profile, const char *thread, const char *turn)
{
    Json journal = Json::object();
    journal["schema"] = 1;
    journal["pending"] = true;
    journal["thread_id"] = thread;
    // A null turn is written as "turn_id":null, the form the journal has between beginning a task
    // and learning its turn.
    journal["turn_id"] = turn ? Json(turn) : Json(nullptr);
    zelvora::test::writeFile(profile + QStringLiteral("/node-turn.json"), QByteArray::fromStdString(journal.dump()));
}

void writeEnvironmentWithThread(const QString &profile, const char *thread)
{
    // One selected project with a thread id and no messages is enough for the start-up to decide
    // whether a pending journal belongs to the selected chat.
    Json project = Json::object();
    project["id"] = "p-1";
    project["name"] = "Проект";
    project["threadId"] = thread;
    Json state = Json::object();
    state["schema"] = 2;
    state["selectedId"] = "p-1";
    state["projects"] = Json::array({project});
    zelvora::test::writeFile(profile + QStringLiteral("/environment.json"), QByteArray::fromStdString(state.dump()));
}

QStringList labelTexts(const QWidget *root)
{
    QStringList texts;
    // The search is recursive and includes hidden labels, so finding a text here does not prove
    // that it is visible.
    for (const QLabel *label : root->findChildren<QLabel *>())
        texts << label->text();
    return texts;
}

struct ProgramRun {
    // Stays -1 when the program had to be killed or crashed, which cannot be taken for the
    // expected 78.
    int exitCode = -1;
    QString standardError;
};

ProgramRun runProgram(const zelvora::test::TempHome &home, const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Data, home and runtime folders all point into the temporary home, so the child process works
    // on the test's profile and not on the user's. The offscreen platform lets it run without a
    // display.
    environment.insert(QStringLiteral("BRENNIK_DATA_DIR"), home.dataDir());
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("BRENNIK_AUTOCONNECT"));
    process.setProcessEnvironment(environment);
    process.start(zelvora::test::binPath(QStringLiteral("zelvora_network")), arguments);
    // Waiting again after kill() reaps the child before QProcess is destroyed. The default result
    // then reports the failure through its exit code.
    if (!process.waitForFinished(60'000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    // exitCode() has a meaning only after a normal exit, hence the check of the status first.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardError())};
}

} // namespace

class StartupTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bothModesRefused();
    void remoteUiOpensTheConsole();
    void consoleTilesOpenTheirPages();
    void storedConsoleChoiceIsAConsoleRun();
    void studioOpensTheHomeScreen();
    void messagingSettingsOnly();
    void updateInProgressShowsRecovery();
    void pendingJournalOpensUncertain_data();
    void pendingJournalOpensUncertain();
    void interruptedTaskAfterRestart();
    void damagedJournalBlocksForTheProcess();
    void journalHooksDriveTheJournal();
    void secondWindowOnTheSameProfile();
    void twoFirstRuns();
    void wizardRefusesAChoiceMadeElsewhere();
    void firstActivationThenAutoconnect();
    void openingScreenDrawnBeforeTheLoad();
    void openingScreenStaysLiveWhileManyChatsLoad();
    void autoconnectRule_data();
    void autoconnectRule();
    void studioAutoconnect();
    void backgroundNodeRunsAndStops();
    void backgroundNodeRefusals_data();
    void backgroundNodeRefusals();
    void realProgramAsBackgroundNode_data();
    void realProgramAsBackgroundNode();
};

void StartupTest::bothModesRefused()
{
    Rig rig;
    auto startup = rig.start({QStringLiteral("--background-node"), QStringLiteral("--remote-ui")});
    // The refusal goes out through the captured exit and error line, and it comes before any
    // profile is touched: the studio folder does not exist afterwards.
    QCOMPARE(rig.exits, std::vector<int>{78});
    QCOMPARE(rig.errors, QStringList{QStringLiteral("PELLICOR node startup blocked: Выберите один режим: узел или пульт")});
    QCOMPARE(startup->screen(), nullptr); // no opening screen for a node
    QVERIFY(!QFileInfo::exists(rig.studio()));
}

void StartupTest::remoteUiOpensTheConsole()
{
    Rig rig;
    // Text that is not JSON shows that the flag alone decides: reading the stored choice would
    // fail, and rewriting it would change the bytes compared below.
    zelvora::test::writeFile(rig.data() + QStringLiteral("/desktop-startup.json"), "not read");
    // The mode flag comes second on purpose, so it has to be found among other arguments.
    auto startup = rig.start({QStringLiteral("--documents"), QStringLiteral("--remote-ui")});
    QCOMPARE(startup->mode(), AppStartup::Mode::Console);
    QVERIFY(!startup->recoveryShown());
    // The start-up reports the resolved path, so the expected one is resolved as well; otherwise a
    // temporary folder reached through a symbolic link would compare unequal.
    QCOMPARE(startup->profileFolder(), QFileInfo(rig.control()).canonicalFilePath());
    QVERIFY(startup->holdsProfileLock() && startup->holdsInstallationLock());
    QCOMPARE(zelvora::test::readFile(rig.data() + QStringLiteral("/desktop-startup.json")), QByteArray("not read"));
    QCOMPARE(startup->journal(), nullptr);
    QVERIFY(!QFileInfo::exists(rig.control() + QStringLiteral("/node-turn.json")));
    // The hooks are tested for being set and are not called. A console keeps no turn journal, so
    // it leaves them empty, and it starts no scheduler either.
    QVERIFY(!startup->controller()->turnJournalPending && !startup->controller()->turnJournalBegin);
    QVERIFY(!startup->controller()->schedulerStartRequested());
    QVERIFY(startup->link()->controlOnly());
    QCOMPARE(rig.windowOf(*startup)->windowTitle(), QStringLiteral("pellicor"));
    auto *page = rig.windowOf(*startup)->findChild<NetworkPage *>();
    QVERIFY(page && page->consoleOwn());
    QCOMPARE(page->initialSection(), 1);
    QVERIFY(!QFileInfo::exists(rig.studio()));
}

// The console's tiles push their pages over its network page, each with its
// way back.
void StartupTest::consoleTilesOpenTheirPages()
{
    Rig rig;
    auto startup = rig.start({QStringLiteral("--remote-ui")});
    QCOMPARE(startup->mode(), AppStartup::Mode::Console);
    QWidget *window = rig.windowOf(*startup);
    // Size and visibility come first: the clicks below aim at real positions, and isVisible() is
    // false for every child of a window that was not shown.
    window->resize(900, 700);
    window->show();
    auto *navigator = window->findChild<QStackedWidget *>(QStringLiteral("consoleNavigator"));
    QVERIFY(navigator);
    auto *page = window->findChild<NetworkPage *>();
    QCOMPARE(navigator->currentWidget(), page);
    auto *tabs = window->findChild<QTabBar *>(QStringLiteral("consoleNavigation"));
    QVERIFY(tabs);
    // A tab bar has no child widget per tab, so the click is aimed at the middle of the rectangle
    // of tab 2, which holds the settings list.
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(2).center());
    auto *list = window->findChild<QWidget *>(QStringLiteral("settingsList"));
    QVERIFY(list && list->isVisible());
    auto *tile = list->findChild<QPushButton *>(QStringLiteral("services-settings-entry"));
    QVERIFY(tile && tile->isVisible());
    QTest::mouseClick(tile, Qt::LeftButton);
    // Opening a tile changes the navigator's current widget to a holder around the page, and Back
    // must bring the very same network page to the front again, not a new one.
    QWidget *holder = navigator->currentWidget();
    QCOMPARE(holder->objectName(), QStringLiteral("consolePushedPage"));
    QVERIFY(holder->findChild<QWidget *>(QStringLiteral("serviceConnectionsScreen")));
    auto *back = holder->findChild<QPushButton *>(QStringLiteral("consolePushedPageBack"));
    QVERIFY(back && back->isVisible());
    QTest::mouseClick(back, Qt::LeftButton);
    QCOMPARE(navigator->currentWidget(), page);

    // The screen's way to the sign-in closes it first.
    QTest::mouseClick(tile, Qt::LeftButton);
    auto *signIn = navigator->currentWidget()->findChild<QPushButton *>(QStringLiteral("serviceOpenSignIn"));
    QVERIFY(signIn && signIn->isVisible());
    QTest::mouseClick(signIn, Qt::LeftButton);
    // Tab 2 was already selected before the tile was opened, so going to the sign-in both closes
    // the pushed page and leaves the tab where it was.
    QTRY_COMPARE(navigator->currentWidget(), page);
    QCOMPARE(tabs->currentIndex(), 2);
}

void StartupTest::storedConsoleChoiceIsAConsoleRun()
{
    Rig rig;
    zelvora::test::writeFile(rig.data() + QStringLiteral("/desktop-startup.json"), kConsoleChoice);
    auto startup = rig.start();
    QCOMPARE(startup->mode(), AppStartup::Mode::Console);
    QCOMPARE(startup->profileFolder(), QFileInfo(rig.control()).canonicalFilePath());
    // The setup lock guards the first-run wizard. With a choice already stored there is no wizard,
    // so neither the lock nor its folder may appear.
    QVERIFY(!startup->holdsSetupEntryLock());
    QVERIFY(!QFileInfo::exists(rig.data() + QStringLiteral("/setup-entry")));
}

void StartupTest::studioOpensTheHomeScreen()
{
    Rig rig;
    zelvora::test::writeFile(rig.data() + QStringLiteral("/desktop-startup.json"), kAssistantDone);
    const QString root = QDir(rig.home.file(QStringLiteral("work"))).absolutePath();
    // Made before the root is resolved below, because canonicalFilePath() gives an empty string
    // for a path that does not exist. One root with one subfolder is what the expected count of
    // two rests on.
    QDir().mkpath(root + QStringLiteral("/site"));
    Json environment = Json::object();
    environment["schema"] = 2;
    environment["projects"] = Json::array();
    environment["projectRoots"] = Json::array({QFileInfo(root).canonicalFilePath().toStdString()});
    QDir().mkpath(rig.studio());
    zelvora::test::writeFile(rig.studio() + QStringLiteral("/environment.json"), QByteArray::fromStdString(environment.dump()));
    auto startup = rig.start();
    QCOMPARE(startup->mode(), AppStartup::Mode::Studio);
    QVERIFY(!startup->uncertain() && !startup->activationPending());
    QCOMPARE(startup->profileFolder(), QFileInfo(rig.studio()).canonicalFilePath());
    QVERIFY(startup->journal() && !startup->journal()->pending());
    QVERIFY(startup->controller()->schedulerStartRequested());
    QVERIFY(startup->projectRefreshStarted());
    // The folders of the stored root were looked at without being asked.
    QTRY_COMPARE(startup->controller()->directoryProjects().size(), std::size_t(2));
    QVERIFY(!startup->autoconnectStarted()); // no engine runtime folder beside the program
    // The store has a value while the first activation is pending, as twoFirstRuns shows. With
    // activation complete it is empty and the home screen opens directly.
    QVERIFY(startup->coachApp() && !startup->coachApp()->store());
    QCOMPARE(startup->controller()->phase(), BrennikController::kInitialPhase);
    QCOMPARE(rig.windowOf(*startup)->windowTitle(), QStringLiteral("Зельвора · ваши идеи с Codex"));
    // This file is written when the wizard saves a choice, so an ordinary start must not create
    // it.
    QVERIFY(!QFileInfo::exists(rig.studio() + QStringLiteral("/desktop-input.json")));
}

void StartupTest::messagingSettingsOnly()
{
    Rig rig;
    auto startup = rig.start({QStringLiteral("--messaging-settings")});
    QCOMPARE(startup->mode(), AppStartup::Mode::MessagingSettings);
    // No controller, no profile lock and no profile folder: this mode can be opened while another
    // window has the profile.
    QCOMPARE(startup->controller(), nullptr);
    QVERIFY(!startup->holdsProfileLock());
    QVERIFY(!QFileInfo::exists(rig.studio()) && !QFileInfo::exists(rig.control()));
    auto *page = rig.windowOf(*startup)->findChild<MessagingSettings *>();
    QVERIFY(page);
    QCOMPARE(page->folder(), rig.data() + QStringLiteral("/messaging"));
    QCOMPARE(rig.windowOf(*startup)->windowTitle(), QStringLiteral("Зельвора"));
}

void StartupTest::updateInProgressShowsRecovery()
{
    Rig rig;
    // The lock sits beside the program's folder and is named after it: "install" gives
    // "install.update.lock". It must be held before the start, which tries to share the
    // installation.
    ExclusiveHolder updater(rig.home.file(QStringLiteral("install.update.lock")));
    auto startup = rig.start();
    QVERIFY(startup->recoveryShown());
    QCOMPARE(startup->failureText(), kUpdate);
    QVERIFY(!startup->holdsInstallationLock());
    QVERIFY(!QFileInfo::exists(rig.studio()));
    // A windowed start answers a refusal with the recovery screen and stays open; the background
    // node is the one that exits.
    QVERIFY(rig.exits.empty());
}

void StartupTest::pendingJournalOpensUncertain_data()
{
    QTest::addColumn<QString>("projectThread");
    QTest::addColumn<QVariant>("activeTurn");
    // The journal names thread th-1 in both rows. In the first the selected chat has that thread,
    // so its turn becomes the active one; in the second the invalid QVariant stands for no active
    // turn, though the start is uncertain all the same.
    QTest::newRow("the selected chat's turn") << QStringLiteral("th-1") << QVariant(QStringLiteral("tu-1"));
    QTest::newRow("another chat") << QStringLiteral("th-other") << QVariant();
}

void StartupTest::pendingJournalOpensUncertain()
{
    QFETCH(QString, projectThread);
    QFETCH(QVariant, activeTurn);
    Rig rig;
    // No start-up file: the profile's files make an activated assistant.
    writeEnvironmentWithThread(rig.studio(), projectThread.toUtf8().constData());
    writePendingJournal(rig.studio(), "th-1", "tu-1");
    auto startup = rig.start();
    QCOMPARE(startup->mode(), AppStartup::Mode::Studio);
    QVERIFY(!startup->recoveryShown());
    QCOMPARE(startup->firstRun(), nullptr);
    BrennikController *controller = startup->controller();
    QVERIFY(controller->uncertain());
    QCOMPARE(controller->phase(), QStringLiteral("Требуется проверка предыдущего задания"));
    QCOMPARE(controller->error(),
             QStringLiteral("Приложение открыто. Результат предыдущего задания пока неизвестен. История и настройки "
                            "доступны; новые задания заблокированы до сверки."));
    // Presence is compared first, so the optional is dereferenced below just when both sides have
    // a turn.
    QCOMPARE(controller->activeTurnId().has_value(), activeTurn.isValid());
    if (activeTurn.isValid())
        QCOMPARE(*controller->activeTurnId(), activeTurn.toString());
    QCOMPARE(controller->projects().size(), std::size_t(1)); // history stays readable
    QVERIFY(controller->journalPending());
    // While the earlier result is unknown, nothing that could begin new work is started: neither
    // the scheduler nor the refresh of the project folders.
    QVERIFY(!controller->schedulerStartRequested());
    QVERIFY(!startup->projectRefreshStarted());
    // The mode was worked out from the profile's files, and that conclusion is not saved as if the
    // owner had chosen it.
    QVERIFY(!QFileInfo::exists(rig.data() + QStringLiteral("/desktop-startup.json")));
}

// The program closed during a task: started again, the chat says the task
// was cut off, shows what the engine's history kept, and offers the next
// steps; nothing goes to the engine again by itself.
void StartupTest::interruptedTaskAfterRestart()
{
    Rig rig;
    const QString prompt = QStringLiteral("Сделай страницу меню");
    Json project = Json::object();
    project["id"] = "p-1";
    project["name"] = "Кафе";
    project["threadId"] = "th-1";
    // An answer cut off in the middle: still marked as streaming, with a short text, and tied to
    // its thread and item.
    Json streamed = {{"role", "assistant"}, {"text", "Начал делать"}, {"streaming", true}, {"provider_thread_id", "th-1"},
                     {"itemId", "a-1"}};
    // Adds the turn and item identity to the stored message. The engine's history below uses the
    // same ids, which lets the fragment be recognised as the same message.
    streamed.update(nativeMessageIdentity(Json("tu-1"), Json("agentMessage"), Json("a-1")));
    project["messages"] = Json::array({
        Json{{"role", "user"}, {"text", prompt.toStdString()}, {"provider_thread_id", "th-1"}},
        streamed,
    });
    Json state = Json::object();
    state["schema"] = 2;
    state["selectedId"] = "p-1";
    state["projects"] = Json::array({project});
    zelvora::test::writeFile(rig.studio() + QStringLiteral("/environment.json"), QByteArray::fromStdString(state.dump()));
    // Names the same thread and turn as the stored chat. Without this pending journal the start
    // would have no open task to report.
    writePendingJournal(rig.studio(), "th-1", "tu-1");

    auto startup = rig.start();
    QCOMPARE(startup->mode(), AppStartup::Mode::Studio);
    QWidget *window = rig.windowOf(*startup);
    QVERIFY(window);
    window->resize(1100, 760);
    window->show();
    CoachHome *home = startup->coachApp()->home();
    QFrame *card = nullptr;
    // The lookup is inside the polled condition because the card may not exist yet on the first
    // try; each poll searches again.
    QTRY_VERIFY((card = home->findChild<QFrame *>(QStringLiteral("interruptedTask"))) && card->isVisibleTo(home));
    QCOMPARE(card->findChild<QLabel *>(QStringLiteral("interruptedText"))->text(), InterruptedTaskCard::kText);

    // The engine's history keeps the part of the answer that was written.
    zelvora::test::TempHome engineHome;
    Json answers = road::signedInAnswers();
    // The same turn and item as the stored fragment, now with the status "interrupted" and a
    // longer text. The status settles what became of the task, and the longer text shows which of
    // the two versions is on screen.
    const Json thread = Json::parse(R"({"thread": {"id": "th-1", "turns": [{"id": "tu-1", "status": "interrupted", "items": [
        {"type": "userMessage", "id": "u-1", "content": [{"type": "text", "text": "Сделай страницу меню"}]},
        {"type": "agentMessage", "id": "a-1", "text": "Начал делать страницу меню: шапка готова"}]}]}})");
    answers["thread/resume"] = Json::array({Json{{"result", thread}}});
    const QString scenario = engineHome.file(QStringLiteral("scenario.json"));
    const QString record = engineHome.file(QStringLiteral("record.jsonl"));
    zelvora::test::writeFile(scenario, QByteArray::fromStdString(Json{{"answers", answers}}.dump()));
    // Set before connect(), since the fake engine is a child process and takes its environment
    // when it starts. The guard clears both variables even when a check returns early.
    qputenv("FAKE_ENGINE_SCENARIO", scenario.toUtf8());
    qputenv("FAKE_ENGINE_RECORD", record.toUtf8());
    const auto unset = qScopeGuard([] {
        qunsetenv("FAKE_ENGINE_SCENARIO");
        qunsetenv("FAKE_ENGINE_RECORD");
    });
    BrennikController *controller = startup->controller();
    zelvora::test::awaitTask(controller->connect(zelvora::test::peerPath(QStringLiteral("fake_engine"))));
    QTRY_VERIFY(controller->connected());
    // Connecting alone does not settle the journal; it stops being pending once the thread's
    // history has told how the turn ended. That arrives later, hence the polling.
    QTRY_VERIFY(!controller->journalPending());
    const auto answerShown = [home] {
        for (ConversationMessageCard *message : home->messageCards()) {
            // The profile held only "Начал делать", so an exact match with the longer text proves
            // that it came from the engine.
            if (message->message().text == QStringLiteral("Начал делать страницу меню: шапка готова"))
                return true;
        }
        return false;
    };
    QTRY_VERIFY(answerShown());
    QVERIFY(card->isVisibleTo(home));
    const auto lines = [&record](const char *method) {
        int count = 0;
        // Counts requests in the engine's record by their compact JSON. The closing quote is part
        // of the pattern, so a method whose name merely begins the same way is not counted. The
        // file is read anew on each call.
        for (const QByteArray &line : zelvora::test::readFile(record).split('\n'))
            count += line.contains(QByteArray("\"method\":\"").append(method).append('"')) ? 1 : 0;
        return count;
    };
    // How many reads the connection itself makes is not fixed here, so the count is kept as a
    // baseline and the check below expects exactly one more.
    const int reads = lines("thread/resume");
    QVERIFY(reads >= 1);

    // «Отправить снова» only puts the task back into the composer.
    QTest::mouseClick(card->findChild<QPushButton *>(QStringLiteral("interruptedResend")), Qt::LeftButton);
    QCOMPARE(home->input()->toPlainText(), prompt);
    QCOMPARE(lines("turn/start"), 0);
    // «Проверить» reads the chat's thread from the engine again.
    QTest::mouseClick(card->findChild<QPushButton *>(QStringLiteral("interruptedCheck")), Qt::LeftButton);
    QTRY_COMPARE(lines("thread/resume"), reads + 1);
    QCOMPARE(lines("turn/start"), 0);
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (!folder.isEmpty()) {
        QDir().mkpath(folder);
        // Lets pending layout and paint events run before the picture is taken. The step is
        // skipped unless the variable names a folder.
        QCoreApplication::processEvents();
        window->grab().save(QDir(folder).filePath(QStringLiteral("interrupted-task-after-restart.png")));
    }
    // Put aside, the note leaves the chat.
    QTest::mouseClick(card->findChild<QPushButton *>(QStringLiteral("interruptedDismiss")), Qt::LeftButton);
    // Accepts both outcomes, a card that was deleted and one that was only hidden, and looks it up
    // afresh because the old pointer may no longer be valid.
    QTRY_VERIFY(!home->findChild<QFrame *>(QStringLiteral("interruptedTask")) ||
                !home->findChild<QFrame *>(QStringLiteral("interruptedTask"))->isVisibleTo(home));
    // engineHome was declared after startup and is destroyed before it, so the connection to the
    // engine is ended here while its script and record still exist.
    controller->dispose();
}

void StartupTest::damagedJournalBlocksForTheProcess()
{
    Rig rig;
    zelvora::test::writeFile(rig.data() + QStringLiteral("/desktop-startup.json"), kAssistantDone);
    // An empty array is valid JSON but not the object a journal must be, so the parse succeeds and
    // the check of its shape has to refuse it.
    zelvora::test::writeFile(rig.studio() + QStringLiteral("/node-turn.json"), "[]");
    auto startup = rig.start();
    QCOMPARE(startup->mode(), AppStartup::Mode::Studio);
    QVERIFY(startup->journalUnavailable());
    QVERIFY(startup->controller()->uncertain());
    // The pending hook is set and answers true, which keeps new tasks blocked. The hooks that
    // would write are left empty, so the damaged file stays as it was for inspection.
    QVERIFY(startup->controller()->turnJournalPending && startup->controller()->turnJournalPending());
    QVERIFY(!startup->controller()->turnJournalBegin && !startup->controller()->turnJournalComplete);
    QCOMPARE(zelvora::test::readFile(rig.studio() + QStringLiteral("/node-turn.json")), QByteArray("[]"));
}

void StartupTest::journalHooksDriveTheJournal()
{
    Rig rig;
    zelvora::test::writeFile(rig.data() + QStringLiteral("/desktop-startup.json"), kAssistantDone);
    auto startup = rig.start();
    BrennikController *controller = startup->controller();
    const QString file = rig.studio() + QStringLiteral("/node-turn.json");
    QVERIFY(!controller->turnJournalPending());
    // Begin knows just the thread, so the turn is stored as null until it is bound. The file is
    // the record that a restarted program reads, so the steps are checked on disk as well as
    // through the hooks.
    controller->turnJournalBegin(QStringLiteral("t1"));
    QVERIFY(controller->turnJournalPending());
    // A turn started elsewhere while one is pending does not replace it.
    controller->turnJournalStarted(QStringLiteral("t2"), QStringLiteral("u2"));
    QCOMPARE(zelvora::test::readFile(file),
             QByteArray(R"({"schema":1,"pending":true,"thread_id":"t1","turn_id":null})"));
    // Bind fills in the turn for t1, and Complete names the same pair. The finished journal keeps
    // no ids, only "pending":false.
    controller->turnJournalBind(QStringLiteral("t1"), QStringLiteral("u1"));
    controller->turnJournalComplete(QStringLiteral("t1"), QStringLiteral("u1"));
    QCOMPARE(zelvora::test::readFile(file), QByteArray(R"({"schema":1,"pending":false})"));
    // With nothing pending the same call is accepted, and it writes thread and turn in one step.
    controller->turnJournalStarted(QStringLiteral("t3"), QStringLiteral("u3"));
    QCOMPARE(zelvora::test::readFile(file),
             QByteArray(R"({"schema":1,"pending":true,"thread_id":"t3","turn_id":"u3"})"));
}

void StartupTest::secondWindowOnTheSameProfile()
{
    Rig rig;
    zelvora::test::writeFile(rig.data() + QStringLiteral("/desktop-startup.json"), kAssistantDone);
    auto first = rig.start();
    auto second = rig.start();
    QCOMPARE(first->mode(), AppStartup::Mode::Studio);
    // The lock works between two start-ups of one process too, so the second one is refused just
    // as a second program would be.
    QVERIFY(first->holdsProfileLock());
    QVERIFY(second->recoveryShown());
    QCOMPARE(second->failureText(), kBusy);
    QWidget *window = rig.windowOf(*second);
    QVERIFY(labelTexts(window).contains(QStringLiteral("Зельвора открыта в режиме восстановления")));
    QVERIFY(labelTexts(window).contains(QStringLiteral("Не удалось завершить запуск. Сохранённые данные не сброшены.")));
    QCOMPARE(window->windowTitle(), QStringLiteral("Зельвора"));
    auto *details = window->findChild<QLabel *>(QStringLiteral("recoveryDetails"));
    // isHidden() tells whether the label itself was hidden. The window is not shown in this test,
    // so isVisible() would be false before and after the toggle.
    QVERIFY(details && details->isHidden());
    QCOMPARE(details->text(), kBusy);
    QVERIFY(details->textInteractionFlags() & Qt::TextSelectableByMouse);
    auto *toggle = window->findChild<QToolButton *>(QStringLiteral("recoveryDetailsToggle"));
    QCOMPARE(toggle->text(), QStringLiteral("Подробности"));
    toggle->click();
    QVERIFY(!details->isHidden());
    // The first window ends; the retry takes the locks again and opens the studio.
    first.reset();
    auto *retry = window->findChild<QPushButton *>(QStringLiteral("recoveryRetry"));
    QCOMPARE(retry->text(), QStringLiteral("Повторить открытие"));
    // Taken before the retry, so it can tell whether the refused pass had left a controller
    // behind.
    QPointer<BrennikController> failedController = second->controller();
    // The click only begins the retry, which runs on the event loop; its result is therefore
    // polled for.
    retry->click();
    QTRY_COMPARE(second->mode(), AppStartup::Mode::Studio);
    QVERIFY(!second->recoveryShown());
    QVERIFY(second->holdsProfileLock());
    QVERIFY(!failedController); // none was made by the failed pass
}

void StartupTest::twoFirstRuns()
{
    Rig rig;
    // Forced on, so that the missing autoconnect below can be put down to the pending activation
    // and not to the setting.
    rig.environment.insert(QStringLiteral("BRENNIK_AUTOCONNECT"), QStringLiteral("1"));
    auto first = rig.make({});
    // The pass stops at the wizard and main() returns its unfinished task. The task has to be
    // kept, since the rest of the start runs in it after the choice is submitted.
    auto firstPass = first->main();
    QVERIFY(first->firstRun());
    QVERIFY(first->holdsSetupEntryLock());
    QCOMPARE(rig.windowOf(*first)->windowTitle(), QStringLiteral("Зельвора"));

    // The first start holds the setup lock, so this one ends in recovery instead of offering a
    // second wizard, and that is why it can be awaited to its end.
    auto second = rig.start();
    QVERIFY(second->recoveryShown());
    QCOMPARE(second->failureText(), kBusy);
    QVERIFY(!second->holdsSetupEntryLock());

    // The first argument picks the console and the second grants full access: (false, true) stores
    // mode "assistant" with full access. Submitting wakes the first pass, which is then awaited to
    // its end.
    QCoro::waitFor(first->firstRun()->submit(false, true));
    QCoro::waitFor(std::move(firstPass));
    QCOMPARE(first->mode(), AppStartup::Mode::Studio);
    // The setup lock covers the time in which the choice is open; once it is saved the profile
    // lock takes over.
    QVERIFY(!first->holdsSetupEntryLock());
    QVERIFY(first->activationPending());
    QCOMPARE(zelvora::test::readFile(rig.data() + QStringLiteral("/desktop-startup.json")),
             QByteArray(R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":false,)"
                        R"("full_access":true,"native_bootstrap_required":false})"));
    // Full access is written twice, in the start-up choice and in this file inside the profile.
    QCOMPARE(zelvora::test::readFile(rig.studio() + QStringLiteral("/desktop-input.json")),
             QByteArray(R"({"full_access":true})"));
    QVERIFY(!first->autoconnectStarted()); // never while the first activation is pending
    QVERIFY(first->coachApp()->store().has_value());

    // After the first window ended, the second's retry finds the choice.
    first.reset();
    QCoro::waitFor(second->retry());
    QCOMPARE(second->mode(), AppStartup::Mode::Studio);
    QCOMPARE(second->firstRun(), nullptr);
    // The choice was saved with "activation_complete":false, so the second start skips the wizard
    // but still has the activation before it.
    QVERIFY(second->activationPending());
}

void StartupTest::wizardRefusesAChoiceMadeElsewhere()
{
    Rig rig;
    auto startup = rig.make({});
    auto pass = startup->main();
    DesktopFirstRun *wizard = startup->firstRun();
    QVERIFY(wizard);
    // Written while the wizard is open, as another program would do it. Submitting must then fail
    // instead of overwriting the other choice.
    zelvora::test::writeFile(rig.data() + QStringLiteral("/desktop-startup.json"), kConsoleChoice);
    QCoro::waitFor(wizard->submit(false, false));
    QCOMPARE(wizard->errorText(), DesktopFirstRun::kSaveFailed);
    // The wizard takes input again and the pass is still waiting in it, so the mode is not decided
    // yet.
    QVERIFY(!wizard->busy());
    QCOMPARE(startup->mode(), AppStartup::Mode::Unknown);
    QCOMPARE(zelvora::test::readFile(rig.data() + QStringLiteral("/desktop-startup.json")), kConsoleChoice);
    // Once the other choice is gone the same wizard goes on; a console choice
    // stores no full access.
    QVERIFY(QFile::remove(rig.data() + QStringLiteral("/desktop-startup.json")));
    QCoro::waitFor(wizard->submit(true, true));
    QCoro::waitFor(std::move(pass));
    // A console choice needs no activation step, so "activation_complete" is true from the start,
    // unlike the assistant's choice in twoFirstRuns.
    QCOMPARE(startup->mode(), AppStartup::Mode::Console);
    QCOMPARE(zelvora::test::readFile(rig.data() + QStringLiteral("/desktop-startup.json")),
             QByteArray(R"({"schema":1,"language":"ru","mode":"control","activation_complete":true,)"
                        R"("full_access":false,"native_bootstrap_required":false})"));
}

// A stand-in engine named by BRENNIK_CODEX_BIN, signed in, for one test.
struct SignedInEngine {
    // Both variables belong to the process and the script lies in the given folder, so the object
    // must live as long as any engine started from it, and the folder longer still.
    explicit SignedInEngine(const zelvora::test::TempHome &home)
    {
        const QString scenario = home.file(QStringLiteral("scenario.json"));
        zelvora::test::writeFile(scenario, QByteArray::fromStdString(Json{{"answers", road::signedInAnswers()}}.dump()));
        qputenv("FAKE_ENGINE_SCENARIO", scenario.toUtf8());
        qputenv("BRENNIK_CODEX_BIN", zelvora::test::peerPath(QStringLiteral("fake_engine")).toUtf8());
    }
    ~SignedInEngine()
    {
        qunsetenv("FAKE_ENGINE_SCENARIO");
        qunsetenv("BRENNIK_CODEX_BIN");
    }
};

void StartupTest::firstActivationThenAutoconnect()
{
    Rig rig;
    SignedInEngine engine(rig.home);
    zelvora::test::RelayStandIn relay;
    relay.setRoutes(zelvora::test::accountRoutes());
    // The bridge is ready before the link first asks, so the sign-in below can go through to
    // bridgeReady().
    relay.setState(Json{{"bridge_ready", true}});
    qputenv("BRENNIK_RELAY_URL", relay.base().toString().toUtf8());
    NetworkLink::useDeviceStore(std::make_shared<MemoryDeviceStore>());
    // Declared before both start-ups, so it runs after they are gone and no link loses its device
    // store while in use.
    const auto restore = qScopeGuard([] {
        qunsetenv("BRENNIK_RELAY_URL");
        NetworkLink::useDeviceStore({});
    });
    // The installation carries the engine, so an activated studio connects by itself.
    QDir().mkpath(rig.home.file(QStringLiteral("install/data/codex-runtime")));
    const QString file = rig.data() + QStringLiteral("/desktop-startup.json");
    {
        // The block ends the first start-up before the second begins; otherwise the second would
        // find the profile lock taken and show recovery.
        auto first = rig.make({});
        auto pass = first->main();
        QVERIFY(first->firstRun());
        QCoro::waitFor(first->firstRun()->submit(false, false));
        QCoro::waitFor(std::move(pass));
        QVERIFY(first->activationPending());
        // The runtime folder is in place, so the rule for autoconnect is met; it is held back by
        // the unfinished activation alone.
        QVERIFY(!first->autoconnectStarted());
        CoachApp *app = first->coachApp();
        QVERIFY(app->store().has_value());
        // The owner sees the device setup, not the home screen.
        QVERIFY(app->setupSession() && !app->home() && !app->activation());
        QVERIFY(app->root()->isAncestorOf(app->setupSession()));
        QVERIFY(!first->controller()->connected());

        // Signed in and trusted with the bridge ready, the engine step opens.
        NetworkLink &link = app->setupSession()->network();
        QCoro::waitFor(link.adoptIdentity(zelvora::test::signInResult()));
        QTRY_VERIFY_WITH_TIMEOUT(link.bridgeReady(), 15000);
        app->setupSession()->wizard()->setStep(2);
        // The activation object does not exist until this step opens, as the check before the
        // sign-in shows, so it must not be fetched earlier.
        QVERIFY(app->activation());
        QCoro::waitFor(app->activation()->connectEngine());
        // The link's bridge reconnect may have started the same connection first.
        QTRY_VERIFY2_WITH_TIMEOUT(first->controller()->connected() && first->controller()->authenticated(),
                                  qPrintable(first->controller()->error().value_or(first->controller()->phase())), 15000);
        QCoro::waitFor(app->activation()->complete());
        QTRY_VERIFY(app->home());
        QTRY_COMPARE(app->activation(), nullptr);
        QVERIFY(app->root()->isAncestorOf(app->home()));
        QCOMPARE(app->home()->network(), &link);
        // Completing the activation drops the store and sets "activation_complete" in the file,
        // and that flag is what lets the next start connect by itself.
        QVERIFY(!app->store());
        QCOMPARE(zelvora::test::readFile(file),
                 QByteArray(R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,)"
                            R"("full_access":false,"native_bootstrap_required":false})"));
    }
    // The next start opens the home screen and connects without a click.
    auto second = rig.start();
    QCOMPARE(second->mode(), AppStartup::Mode::Studio);
    QVERIFY(!second->activationPending());
    QVERIFY(second->autoconnectStarted());
    QVERIFY(second->coachApp()->home() && !second->coachApp()->setupSession());
    QTRY_VERIFY(second->controller()->connected());
    QVERIFY(second->controller()->authenticated());
}

void StartupTest::openingScreenDrawnBeforeTheLoad()
{
    Rig rig;
    zelvora::test::writeFile(rig.data() + QStringLiteral("/desktop-startup.json"), kAssistantDone);
    writeEnvironmentWithThread(rig.studio(), "th-1");
    auto startup = rig.make({});
    QWidget *window = rig.windows.back().get();
    // The window must be shown before main() runs: a hidden window is not painted, and the pass
    // waits for the first frame of its opening screen.
    window->resize(640, 480);
    window->show();

    // What the start-up had done when the opening screen was first drawn,
    // and whether the loop turned while the controller was loading.
    struct Watch : QObject {
        AppStartup *startup = nullptr;
        std::optional<bool> controllerAtFirstFrame;
        bool loopTurnedDuringLoad = false;
        // Only observes: returning false lets each event go on to its receiver. The optional stays
        // empty if the screen is not drawn at all, and keeps the state at the first paint because
        // later paints find it set.
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() == QEvent::Paint && watched->objectName() == QLatin1String("openingScreen")
                && !controllerAtFirstFrame)
                controllerAtFirstFrame = startup->controller() != nullptr;
            return false;
        }
    } watch;
    watch.startup = startup.get();
    // A filter on the application sees the events of all its widgets, so the opening screen can be
    // watched although it does not exist yet.
    qApp->installEventFilter(&watch);
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
        BrennikController *controller = startup->controller();
        // True just between the making of the controller and the arrival of its projects. A
        // zero-interval timer fires when the event loop turns, so a tick in that span proves that
        // loading did not block the loop.
        if (controller && controller->projects().empty() && !startup->coachApp())
            watch.loopTurnedDuringLoad = true;
    });
    tick.start(0);

    auto pass = startup->main();
    // The pass waits for the frame: nothing beyond the opening screen yet.
    QCOMPARE(startup->screen()->objectName(), QStringLiteral("openingScreen"));
    QCOMPARE(startup->controller(), nullptr);
    QVERIFY(!startup->holdsProfileLock());
    QCoro::waitFor(std::move(pass));
    // The filter and the timer both use locals of this test, so they are stopped before the
    // results are read.
    qApp->removeEventFilter(&watch);
    tick.stop();
    QCOMPARE(startup->mode(), AppStartup::Mode::Studio);
    // Presence is checked before the value: first that the screen was painted, then that no
    // controller existed at that moment.
    QVERIFY(watch.controllerAtFirstFrame.has_value());
    QVERIFY(!*watch.controllerAtFirstFrame);
    QVERIFY(watch.loopTurnedDuringLoad);
    QCOMPARE(startup->controller()->projects().size(), std::size_t(1));
}

void StartupTest::openingScreenStaysLiveWhileManyChatsLoad()
{
    Rig rig;
    zelvora::test::writeFile(rig.data() + QStringLiteral("/desktop-startup.json"), kAssistantDone);
    // 200 chats of 50 messages each: a profile that takes a while to read.
    Json projects = Json::array();
    // Ten thousand messages in all, with the user on even numbers and the assistant on odd ones.
    // The amount gives the load enough work for the event loop to turn in between.
    for (int p = 0; p < 200; ++p) {
        Json messages = Json::array();
        for (int m = 0; m < 50; ++m)
            messages.push_back(Json{{"role", m % 2 ? "assistant" : "user"},
                                    {"text", "Сообщение " + std::to_string(m) + " чата " + std::to_string(p)}});
        projects.push_back(Json{{"id", "p-" + std::to_string(p)},
                                {"name", "Проект " + std::to_string(p)},
                                {"messages", std::move(messages)}});
    }
    const Json state{{"schema", 2}, {"selectedId", "p-0"}, {"projects", projects}};
    zelvora::test::writeFile(rig.studio() + QStringLiteral("/environment.json"), QByteArray::fromStdString(state.dump()));
    auto startup = rig.make({});
    QWidget *window = rig.windows.back().get();
    window->resize(640, 480);
    window->show();

    // Paints of the opening screen, and loop turns, before the chats are in.
    struct Watch : QObject {
        AppStartup *startup = nullptr;
        int paintsBeforeChats = 0;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() == QEvent::Paint && watched->objectName() == QLatin1String("openingScreen")
                && (!startup->controller() || startup->controller()->projects().empty()))
                ++paintsBeforeChats;
            return false;
        }
    } watch;
    watch.startup = startup.get();
    qApp->installEventFilter(&watch);
    int turnsDuringLoad = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
        BrennikController *controller = startup->controller();
        if (controller && controller->projects().empty() && !startup->coachApp())
            ++turnsDuringLoad;
    });
    tick.start(0);

    auto pass = startup->main();
    QCoro::waitFor(std::move(pass));
    qApp->removeEventFilter(&watch);
    tick.stop();
    QVERIFY(watch.paintsBeforeChats >= 1);
    // One turn is enough. A higher number would depend on the speed of the machine; the message
    // shows the count when the check fails.
    QVERIFY2(turnsDuringLoad >= 1, qPrintable(QString::number(turnsDuringLoad)));
    QCOMPARE(startup->controller()->projects().size(), std::size_t(200));
    QVERIFY(startup->coachApp() && startup->coachApp()->home());
}

void StartupTest::autoconnectRule_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("runtimeFolder");
    QTest::addColumn<bool>("expected");
    // An invalid QVariant leaves the variable out of the environment. The rows add up to this
    // rule: "1" turns autoconnect on, "0" turns it off, and otherwise the runtime folder decides.
    QTest::newRow("unset, no runtime") << QVariant() << false << false;
    QTest::newRow("unset, runtime") << QVariant() << true << true;
    QTest::newRow("1, no runtime") << QVariant(QStringLiteral("1")) << false << true;
    QTest::newRow("0, runtime") << QVariant(QStringLiteral("0")) << true << false;
    QTest::newRow("other, runtime") << QVariant(QStringLiteral("yes")) << true << true;
    QTest::newRow("empty, no runtime") << QVariant(QString()) << false << false;
}

void StartupTest::autoconnectRule()
{
    QFETCH(QVariant, value);
    QFETCH(bool, runtimeFolder);
    QFETCH(bool, expected);
    zelvora::test::TempHome home;
    const QString program = home.file(QStringLiteral("install"));
    QDir().mkpath(program);
    if (runtimeFolder)
        QDir().mkpath(program + QStringLiteral("/data/codex-runtime"));
    // Starts out empty and not as a copy of the system's, so nothing but the row's value reaches
    // the rule.
    QProcessEnvironment environment;
    if (value.isValid())
        environment.insert(QStringLiteral("BRENNIK_AUTOCONNECT"), value.toString());
    QCOMPARE(autoconnectWanted(environment, program), expected);
}

void StartupTest::studioAutoconnect()
{
    Rig rig;
    zelvora::test::writeFile(rig.data() + QStringLiteral("/desktop-startup.json"), kAssistantDone);
    // An empty runtime folder satisfies the rule for autoconnect but gives the connection nothing
    // to run, so the expected error can come only from a connect that was really tried.
    QDir().mkpath(rig.home.file(QStringLiteral("install/data/codex-runtime")));
    auto startup = rig.start();
    QVERIFY(startup->autoconnectStarted());
    // The connect really ran: this runtime folder holds no engine.
    QTRY_COMPARE(startup->controller()->error().value_or(QString()),
                 QStringLiteral("Движок Codex отсутствует в установке. Переустановите настольный клиент."));
}

void StartupTest::backgroundNodeRunsAndStops()
{
    Rig rig;
    // Even with autoconnect forced on, a node does not start it; the check below would fail if the
    // windowed rule were applied here.
    rig.environment.insert(QStringLiteral("BRENNIK_AUTOCONNECT"), QStringLiteral("1"));
    zelvora::test::writeFile(rig.data() + QStringLiteral("/desktop-startup.json"), "never read");
    auto startup = rig.start({QStringLiteral("--background-node")});
    QCOMPARE(startup->mode(), AppStartup::Mode::BackgroundNode);
    QVERIFY(rig.exits.empty());
    QCOMPARE(startup->profileFolder(), QFileInfo(rig.studio()).canonicalFilePath());
    QVERIFY(!startup->autoconnectStarted());
    QVERIFY(startup->link() && !startup->link()->controlOnly());
    QVERIFY(startup->controller()->schedulerStartRequested());
    // The status file carries the id of the running instance, which the stop request below has to
    // name.
    const Json status = readJson(rig.studio() + QStringLiteral("/node-runtime.json"));
    QCOMPARE(QString::fromStdString(status["instance_id"].get<std::string>()), startup->node()->instanceId());

    Json request = Json::object();
    request["schema"] = 1;
    request["command"] = "stop";
    request["instance_id"] = startup->node()->instanceId().toStdString();
    // Taken from the test clock, the same clock the node runs on, so the request is current from
    // the node's point of view.
    request["issued_at"] = rig.clock.isoUtc().toStdString();
    zelvora::test::writeFile(rig.studio() + QStringLiteral("/node-stop.json"), QByteArray::fromStdString(request.dump()));
    // No real time passes: moving the clock runs the node's timers, so the exit has been recorded
    // by the time the call returns.
    rig.clock.advance(5000);
    QCOMPARE(rig.exits, std::vector<int>{0});
    QVERIFY(!startup->holdsProfileLock());
    QVERIFY(startup->controller()->disposed());
    // Taking the lock from outside proves that it was really released, beyond what the start-up
    // says about itself. The temporary gives it back at the end of the statement.
    QVERIFY(ProfileOwnership::acquire(rig.studio()).isHeld());
    QVERIFY(rig.errors.isEmpty());
}

void StartupTest::backgroundNodeRefusals_data()
{
    QTest::addColumn<QByteArray>("journal");
    QTest::addColumn<bool>("holdProfile");
    QTest::addColumn<QString>("message");
    QTest::newRow("pending journal")
        << QByteArray(R"({"schema":1,"pending":true,"thread_id":"t","turn_id":null})") << false
        << QStringLiteral("Предыдущее задание не имеет подтверждённого результата. Запуск остановлен для сверки; "
                          "повтор не выполнен.");
    // Well-formed JSON that fails on its schema number alone. It must not be read as "nothing
    // pending", although it says so.
    QTest::newRow("damaged journal") << QByteArray(R"({"schema":2,"pending":false})") << false
                                     << QStringLiteral("Повреждён журнал восстановления узла");
    QTest::newRow("profile held") << QByteArray() << true << kBusy;
}

void StartupTest::backgroundNodeRefusals()
{
    QFETCH(QByteArray, journal);
    QFETCH(bool, holdProfile);
    QFETCH(QString, message);
    Rig rig;
    // A null array means that no journal is written, which differs from writing one with no
    // content.
    if (!journal.isNull())
        zelvora::test::writeFile(rig.studio() + QStringLiteral("/node-turn.json"), journal);
    // Holds nothing until it is assigned. It is declared outside the if so that a lock taken there
    // lasts through the start.
    ProfileOwnership holder;
    if (holdProfile)
        holder = ProfileOwnership::acquire(rig.studio());
    auto startup = rig.start({QStringLiteral("--background-node")});
    QCOMPARE(rig.exits, std::vector<int>{78});
    QCOMPARE(rig.errors, QStringList{QStringLiteral("PELLICOR node startup blocked: ") + message});
    // The refusal comes before the controller and the status file are made, and the journal keeps
    // its bytes, so the owner can still sort out the earlier task.
    QCOMPARE(startup->controller(), nullptr);
    QVERIFY(!QFileInfo::exists(rig.studio() + QStringLiteral("/node-runtime.json")));
    if (!journal.isNull())
        QCOMPARE(zelvora::test::readFile(rig.studio() + QStringLiteral("/node-turn.json")), journal);
}

void StartupTest::realProgramAsBackgroundNode_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("journal");
    QTest::addColumn<QString>("setup"); // "", "profile", "update"
    QTest::addColumn<QString>("message");
    const QStringList node{QStringLiteral("--background-node")};
    QTest::newRow("both modes") << QStringList{QStringLiteral("--background-node"), QStringLiteral("--remote-ui")}
                                << QByteArray() << QString() << QStringLiteral("Выберите один режим: узел или пульт");
    QTest::newRow("pending journal")
        << node << QByteArray(R"({"schema":1,"pending":true,"thread_id":"t","turn_id":"u"})") << QString()
        << QStringLiteral("Предыдущее задание не имеет подтверждённого результата. Запуск остановлен для сверки; "
                          "повтор не выполнен.");
    // This one is not even JSON, so it fails in the parser and gives the general format message,
    // unlike the wrong schema in the test above.
    QTest::newRow("damaged journal") << node << QByteArray("{") << QString()
                                     << QStringLiteral("Некорректный формат данных");
    QTest::newRow("profile open elsewhere") << node << QByteArray() << QStringLiteral("profile") << kBusy;
    QTest::newRow("update in progress") << node << QByteArray() << QStringLiteral("update") << kUpdate;
}

void StartupTest::realProgramAsBackgroundNode()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, journal);
    QFETCH(QString, setup);
    QFETCH(QString, message);
    zelvora::test::TempHome home;
    const QString studio = home.dataDir() + QStringLiteral("/studio");
    if (!journal.isNull())
        zelvora::test::writeFile(studio + QStringLiteral("/node-turn.json"), journal);
    ProfileOwnership profile;
    if (setup == QLatin1String("profile"))
        profile = ProfileOwnership::acquire(studio);
    // A pointer, because the lock is taken in one row only and is given up before the end of the
    // test.
    std::unique_ptr<ExclusiveHolder> updater;
    if (setup == QLatin1String("update")) {
        // Follows symbolic links to the folder that really holds the program, since the name of
        // the lock is made from that folder.
        const QString folder = QFileInfo(zelvora::test::binPath(QStringLiteral("zelvora_network"))).canonicalPath();
        updater = std::make_unique<ExclusiveHolder>(folder + QStringLiteral(".update.lock"));
    }
    const ProgramRun run = runProgram(home, arguments);
    // This lock lies beside the real program folder, which other runs share, so it is released as
    // soon as the program has ended.
    updater.reset();
    QCOMPARE(run.exitCode, 78);
    // A format failure carries its detail after the message.
    const QString line = QStringLiteral("PELLICOR node startup blocked: ") + message;
    const QStringList lines = run.standardError.split(QLatin1Char('\n'));
    // Looks for the refusal among the lines, because the program may print others to standard
    // error. On failure the whole output is shown.
    QVERIFY2(std::any_of(lines.begin(), lines.end(),
                         [&](const QString &l) { return l == line || l.startsWith(line + QStringLiteral(": ")); }),
             qPrintable(run.standardError));
    // The separate process has to leave the journal as it found it, just as the start inside this
    // process does.
    if (!journal.isNull())
        QCOMPARE(zelvora::test::readFile(studio + QStringLiteral("/node-turn.json")), journal);
}

ZELVORA_TEST(StartupTest)
#include "startup_test.moc"
