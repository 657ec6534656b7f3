#include "../network/link_rig.h"
#include "owner_runtime_stand_in.h"

#include "coach_app.h"
#include "local_owner_signer.h"
#include "main.h"
#include "native_task_chat.h"

#include <QDir>
#include <QFile>
#include <QDeadlineTimer>
#include <QTest>

using namespace quillon;
using zelvora::test::awaitTask;

namespace {

const QByteArray kAssistantDone =
    R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,"full_access":false})";

} // namespace

// The studio as the host program starts it: the owner runtime's paths come
// from the host, its manifest ships beside the program, and the home
// screen's link hands the owner-admitted chat to the controller.
class StartupOwnerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void studioTaskGoesThroughTheOwnerRuntime()
    {
        zelvora::test::TempHome home;
        TestClock clock;
        zelvora::test::RelayStandIn relay;
        relay.setRoutes(zelvora::test::accountRoutes());
        qputenv("BRENNIK_RELAY_URL", relay.base().toString().toUtf8());
        NetworkLink::useDeviceStore(std::make_shared<MemoryDeviceStore>());
        zelvora::test::OwnerRuntimeStandIn owner(home.file(QStringLiteral("owner")));
        QDir().mkpath(owner.profile());
        const QString program = home.file(QStringLiteral("install/zelvora_network"));
        zelvora::test::writeFile(program, "program");
        const QString shipped = home.file(QStringLiteral("install/data/assets/owner_runtime/manifest.json"));
        zelvora::test::writeFile(shipped, zelvora::test::readFile(owner.manifestPath()));
        zelvora::test::writeFile(home.dataDir() + QStringLiteral("/desktop-startup.json"), kAssistantDone);

        QWidget window;
        StartupOptions options;
        options.clock = &clock;
        options.programPath = program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("BRENNIK_AUTOCONNECT"));
        options.environment = environment;
        options.applicationSupportFolder = home.file(QStringLiteral("support"));
        options.exitProcess = [](int) {};
        options.writeError = [](const QString &) {};
        // The host answers where the owner runtime and its profile are.
        options.ownerRuntimePaths = owner.paths();
        auto startup = std::make_unique<AppStartup>(window, QStringList{}, options);
        QCoro::waitFor(startup->main());
        QCOMPARE(startup->mode(), AppStartup::Mode::Studio);
        QTRY_VERIFY(startup->coachApp()->home());
        NetworkLink *link = startup->coachApp()->home()->network();
        BrennikController &controller = *startup->controller();
        QVERIFY(link);
        awaitTask(controller.createProject(QStringLiteral("Отчёты")));

        const std::string key = awaitTask(link->deviceVault().publicKey()).toStdString();
        owner.setScenario(Json{{"status",
                                {{"device", "dev-1"}, {"device_key", key}, {"networks", Json::array({"net-1"})},
                                 {"native_task_chat_protocol", 1}, {"native_task_stop_protocol", 1}}},
                               {"task_reads", 2}});
        awaitTask(link->adoptIdentity(zelvora::test::signInResult()));
        QTRY_VERIFY(link->_localOwnerSigner() != nullptr);
        QVERIFY(controller.nativeChatSource);
        QTRY_VERIFY(!controller.nativeSubmitting());

        QVERIFY(awaitTask(controller.send(QStringLiteral("Сделай отчёт"))));
        QVERIFY(owner.ops().contains(QStringLiteral("task.chat.submit")));
        QVERIFY(controller.busy());
        QVERIFY(controller.project()->nativeChatRequired);
        for (int i = 0; i < 4 && controller.busy(); ++i) {
            const qsizetype reads = owner.ops().count(QStringLiteral("task.chat.state"));
            // The poll timer is armed again only once the last read is back.
            QDeadlineTimer deadline(20'000);
            while (owner.ops().count(QStringLiteral("task.chat.state")) <= reads && controller.busy()
                   && !deadline.hasExpired()) {
                clock.advance(BrennikController::kNativeChatPollMs);
                QTest::qWait(50);
            }
            QVERIFY(owner.ops().count(QStringLiteral("task.chat.state")) > reads || !controller.busy());
        }
        QTRY_VERIFY(!controller.busy());
        QCOMPARE(controller.phase(), QStringLiteral("Помощник завершил задачу"));
        const std::vector<Json> &messages = controller.project()->messages;
        QCOMPARE(messages.size(), std::size_t(2));
        QVERIFY(messages.back().value("text", Json()) == "Готово: Сделай отчёт");

        startup.reset();
        NetworkLink::useDeviceStore({});
        NetworkLink::useOwnerRuntime({}, {});
        qunsetenv("BRENNIK_RELAY_URL");
    }
};

ZELVORA_TEST(StartupOwnerTest)
#include "startup_owner_test.moc"
