#include "../network/link_rig.h"
#include "await_task.h"
#include "owner_runtime_stand_in.h"

#include "coach_app.h"
#include "local_owner_signer.h"
#include "main.h"
#include "native_task_chat.h"

#include <QDir>
#include <QFile>
#include <QDeadlineTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace quillon;
using zelvora::test::awaitTask;

namespace {

// A finished assistant setup, stored so that the start goes straight to the studio; the fixture
// treats any other mode as fatal.
const QByteArray kAssistantDone =
    R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,"full_access":false})";

} // namespace

// The studio as the host program starts it: the owner runtime's paths come
// from the host, its manifest ships beside the program where the app reads
// its assets, and the home screen's link hands the owner-admitted chat to
// the controller.
namespace {

struct Studio {
    // The order of these members matters: owner takes its folder from home, and startup is
    // declared after the window, relay and clock it uses, so it would be destroyed before them.
    zelvora::test::TempHome home;
    TestClock clock;
    zelvora::test::RelayStandIn relay;
    zelvora::test::OwnerRuntimeStandIn owner{home.file(QStringLiteral("owner"))};
    QWidget window;
    std::unique_ptr<AppStartup> startup;
    NetworkLink *link = nullptr;

    explicit Studio(bool manifestShipped)
    {
        relay.setRoutes(zelvora::test::accountRoutes());
        // The relay address and the device store are process-wide, so they are set before
        // AppStartup exists and reset in the destructor; otherwise the next test would inherit
        // them.
        qputenv("BRENNIK_RELAY_URL", relay.base().toString().toUtf8());
        NetworkLink::useDeviceStore(std::make_shared<MemoryDeviceStore>());
        QDir().mkpath(owner.profile());
        const QString installation = home.file(QStringLiteral("install"));
        const QString program = installation + QStringLiteral("/zelvora_network");
        zelvora::test::writeFile(program, "program");
        if (manifestShipped)
            zelvora::test::writeFile(ownerManifestPath(installation), zelvora::test::readFile(owner.manifestPath()));
        zelvora::test::writeFile(home.dataDir() + QStringLiteral("/desktop-startup.json"), kAssistantDone);

        StartupOptions options;
        options.clock = &clock;
        options.programPath = program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A value inherited from the shell could make the engine connect by itself, and the first
        // test needs it unconnected.
        environment.remove(QStringLiteral("BRENNIK_AUTOCONNECT"));
        options.environment = environment;
        options.applicationSupportFolder = home.file(QStringLiteral("support"));
        // With exits and error lines swallowed, a refused start comes back here and is caught by
        // the mode check below.
        options.exitProcess = [](int) {};
        options.writeError = [](const QString &) {};
        // The host answers where the owner runtime and its profile are.
        options.ownerRuntimePaths = owner.paths();
        startup = std::make_unique<AppStartup>(window, QStringList{}, options);
        QCoro::waitFor(startup->main());
        // The home screen may appear after main() has finished, so it is waited for. The || keeps
        // coachApp() from being touched unless the mode is Studio.
        if (startup->mode() != AppStartup::Mode::Studio || !waitFor([&] { return startup->coachApp()->home(); }))
            qFatal("the studio did not start");
        link = startup->coachApp()->home()->network();
        window.resize(1200, 800);
        window.show();
    }
    ~Studio()
    {
        // Goes first, while the relay, the runtime and the clock it uses still exist.
        startup.reset();
        // The owner binding closes after the link (the memory runtime is
        // stopped first); it runs on this fixture's clock.
        waitFor([&] {
            // A log entry whose mode contains "session" is a start when it has "args" and an end
            // when it has "end". Equal counts mean that the started sessions have closed; with
            // none started, 0 equals 0 and the wait ends at once.
            int starts = 0;
            int ends = 0;
            for (const Json &entry : owner.log()) {
                const bool session = entry.value("mode", std::string()).find("session") != std::string::npos;
                starts += session && entry.contains("args");
                ends += session && entry.contains("end");
            }
            return starts == ends;
        });
        NetworkLink::useDeviceStore({});
        NetworkLink::useOwnerRuntime({}, {});
        qunsetenv("BRENNIK_RELAY_URL");
    }
    static bool waitFor(const std::function<bool()> &condition)
    {
        QDeadlineTimer deadline(10'000);
        while (!condition() && !deadline.hasExpired())
            zelvora::test::waitForEvents(20);
        // Asked once more after the deadline, so a condition met during the last pause still
        // counts.
        return condition();
    }
    BrennikController &controller() { return *startup->controller(); }
    void signIn(Json scenario = Json::object())
    {
        const std::string key = awaitTask(link->deviceVault().publicKey()).toStdString();
        scenario["status"] = Json{{"device", "dev-1"}, {"device_key", key}, {"networks", Json::array({"net-1"})},
                                  {"native_task_chat_protocol", 1}, {"native_task_stop_protocol", 1}};
        scenario["task_reads"] = 2;
        owner.setScenario(scenario);
        awaitTask(link->adoptIdentity(zelvora::test::signInResult()));
    }
};

} // namespace

class StartupOwnerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The engine is not connected: the task goes to the task chat.
    void studioTaskGoesThroughTheOwnerRuntime()
    {
        Studio studio(true);
        BrennikController &controller = studio.controller();
        awaitTask(controller.createProject(QStringLiteral("Отчёты")));
        studio.signIn();
        QTRY_VERIFY(studio.link->_localOwnerSigner() != nullptr);
        QVERIFY(controller.nativeChatSource);
        QTRY_VERIFY(!controller.nativeSubmitting());
        QVERIFY(!controller.connected());

        QVERIFY(awaitTask(controller.send(QStringLiteral("Сделай отчёт"))));
        QVERIFY(studio.owner.ops().contains(QStringLiteral("task.chat.submit")));
        QVERIFY(controller.busy());
        QVERIFY(controller.project()->nativeChatRequired);
        // Up to four rounds, each waiting for one more state read than before or for the task to
        // end. The clock is advanced repeatedly because an advance made before the timer is armed
        // has nothing to fire.
        for (int i = 0; i < 4 && controller.busy(); ++i) {
            const qsizetype reads = studio.owner.ops().count(QStringLiteral("task.chat.state"));
            // The poll timer is armed again only once the last read is back.
            QDeadlineTimer deadline(20'000);
            while (studio.owner.ops().count(QStringLiteral("task.chat.state")) <= reads && controller.busy()
                   && !deadline.hasExpired()) {
                studio.clock.advance(BrennikController::kNativeChatPollMs);
                QTest::qWait(50);
            }
            QVERIFY(studio.owner.ops().count(QStringLiteral("task.chat.state")) > reads || !controller.busy());
        }
        QTRY_VERIFY(!controller.busy());
        QCOMPARE(controller.phase(), QStringLiteral("Помощник завершил задачу"));
        const std::vector<Json> &messages = controller.project()->messages;
        // The task and its reply; a reply appended again by a later poll would make three.
        QCOMPARE(messages.size(), std::size_t(2));
        QVERIFY(messages.back().value("text", Json()) == "Готово: Сделай отчёт");
    }

    // An installation that ships no owner runtime manifest shows the refusal
    // as the memory status, and nothing is started.
    void installationWithoutTheOwnerRuntime()
    {
        Studio studio(false);
        studio.signIn();
        QTRY_COMPARE(studio.link->memoryAvailabilityLabel(), QStringLiteral("Нет компонента для этой платформы"));
        QVERIFY(!studio.link->_localOwnerSigner());
        QVERIFY(!studio.owner.ops().contains(QStringLiteral("status")));
    }
};

ZELVORA_TEST(StartupOwnerTest)
#include "startup_owner_test.moc"
