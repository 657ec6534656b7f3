/*
 * Drives a studio controller through whole tasks, with the real transport and signer talking to a
 * scripted owner runtime. The fixture opens the transport first, attaches the signer to it, and
 * then gives the controller a source of chat handles that use that signer. Time moves through a
 * test clock, so each poll happens when the test asks for it. What was sent is read back from the
 * lines the owner runtime logged, and what the user sees is read from the controller.
 */
#include "await_task.h"
#include "owner_runtime_stand_in.h"
#include "test_support.h"

#include "clock.h"
#include "device_vault.h"
#include "local_owner_signer.h"
#include "native_task_chat.h"
#include "owner_transport.h"
#include "workspace.h"

#include <QDir>

using namespace quillon;
using zelvora::test::awaitTask;

namespace {

const QString kServer = QStringLiteral("https://relay.example.test/brennik/");
// The scope joins server, network and device with bars. The same network and device ids are passed
// to the transport, the signer and the chat handle.
const QString kScope = QStringLiteral("https://relay.example.test/brennik/|network-1|device-1");

// The stand-in owner runtime behind the real transport and signer, and a
// studio controller whose task chat goes through them.
struct OwnerStudio {
    // Members are initialised in this order, and later ones depend on earlier ones: the owner
    // needs the home path, the profile needs the data directory, and the vault needs the profile.
    zelvora::test::TempHome home;
    zelvora::test::OwnerRuntimeStandIn owner{home.path()};
    TestClock clock;
    QString profile = home.dataDir() + QStringLiteral("/studio");
    DeviceVault vault{profile, kServer, std::make_shared<MemoryDeviceStore>()};
    std::shared_ptr<ProcessOwnerTransport> transport;
    std::shared_ptr<LocalOwnerPeerSigner> signer;
    std::unique_ptr<BrennikController> controller;
    std::shared_ptr<NativeTaskChat> chat;
    QString chatKey;

    OwnerStudio()
    {
        QDir().mkpath(profile);
        QDir().mkpath(owner.profile());
        // The status announces the vault's own public key as the device key, so the owner runtime
        // and the vault describe the same device.
        Json status{{"device", "device-1"}, {"device_key", awaitTask(vault.publicKey()).toStdString()},
                    {"networks", Json::array({"network-1"})}, {"native_task_chat_protocol", 1},
                    {"native_task_stop_protocol", 1}};
        // The scenario has to be set before startOwner, which is where the transport is opened.
        owner.setScenario(Json{{"status", status}, {"task_reads", 3}});
        startOwner();
        startController();
        awaitTask(controller->createProject(QStringLiteral("Отчёты")));
    }
    ~OwnerStudio()
    {
        // The controller is disposed while the transport is still open, since its chat handle
        // sends through that transport.
        controller->dispose();
        if (transport)
            awaitTask(transport->close());
    }

    // Also used for a restart: it replaces both the transport and the signer, because a signer is
    // bound to the transport it was attached to.
    void startOwner()
    {
        PlatformOwnerTransport platform(owner.paths(), owner.manifestPath(), systemClock());
        transport = awaitTask(platform.open(QStringLiteral("device-1"), vault, [] { return true; },
                                            QStringLiteral("network-1")));
        signer = awaitTask(LocalOwnerPeerSigner::attach([] { return std::optional<QString>(kScope); },
                                                        QStringLiteral("device-1"), transport,
                                                        QStringLiteral("network-1"), kScope, vault));
    }
    void startController()
    {
        controller = std::make_unique<BrennikController>(profile, clock);
        awaitTask(controller->load(false));
        // The old handle holds the previous signer and a raw pointer to the previous controller,
        // so it is dropped here. Clearing the key makes the next lookup build a new one.
        chat.reset();
        chatKey.clear();
        // One handle per project and chat thread, as the network link keeps it.
        controller->nativeChatSource = [this]() -> std::shared_ptr<NativeTaskChat> {
            const BrennikProject *selected = controller->project();
            if (!selected)
                return nullptr;
            // The thread falls back in three steps: the native chat thread, the project's thread
            // id, then a name made from the project id. A project "p1" with neither thread set
            // gets "logical-p1", and its key is "p1|logical-p1".
            const QString thread = selected->nativeChatThread.value_or(
                selected->threadId.value_or(QStringLiteral("logical-") + selected->id));
            const QString key = selected->id + u'|' + thread;
            if (key != chatKey) {
                chatKey = key;
                const QString id = selected->id;
                BrennikController *studio = controller.get();
                chat = std::make_shared<NativeTaskChat>(signer, QStringLiteral("network-1"), QStringLiteral("device-1"),
                                                        id, thread, [studio, id, thread] {
                                                            // The id and thread are captured by value, so a
                                                            // handle stays tied to the chat it was made for.
                                                            // Once the selected project or its thread differs,
                                                            // this returns false.
                                                            const BrennikProject *now = studio->project();
                                                            return now && now->id == id
                                                                   && now->nativeChatThread.value_or(now->threadId.value_or(
                                                                          QStringLiteral("logical-") + id))
                                                                          == thread;
                                                        });
            }
            return chat;
        };
    }
    // One poll of the controller, waited for until the stand-in answered it.
    void poll()
    {
        // The count is taken before the clock moves. Taken afterwards, it could already include
        // the new read, and the wait below would then hang until it timed out.
        const int reads = count("task.chat.state");
        clock.advance(BrennikController::kNativeChatPollMs);
        QTRY_VERIFY(count("task.chat.state") > reads);
        // An answered read is not enough: the controller must either have finished or have its
        // next poll pending, or the next clock step could come too early.
        QTRY_VERIFY(!controller->busy() || controller->nativeChatPollPending());
    }
    int count(const QString &op) const { return int(owner.ops().count(op)); }
    QStringList submittedIds() const
    {
        QStringList ids;
        for (const QString &line : owner.lines()) {
            // Parsing runs without exceptions. A line that is not JSON yields a discarded value,
            // which fails the object test and is skipped.
            const Json request = Json::parse(line.toStdString(), nullptr, false);
            if (request.is_object() && request.value("op", Json()) == "task.chat.submit")
                ids << QString::fromStdString(request["task_submission"]["request_id"].get<std::string>());
        }
        return ids;
    }
    QStringList texts() const
    {
        QStringList found;
        for (const Json &message : controller->project()->messages)
            found << QString::fromStdString(message.value("text", std::string()));
        return found;
    }
};

} // namespace

class NativeChatEndToEndTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void studioTaskThroughTheOwnerRuntime()
    {
        OwnerStudio studio;

        // A task runs to its end, followed by the 700 ms poll.
        QVERIFY(awaitTask(studio.controller->send(QStringLiteral("Сделай отчёт"))));
        QVERIFY(studio.controller->busy());
        QVERIFY(studio.controller->project()->nativeChatRequired);
        // With task_reads at 3, the first two polls leave the task running and the user's own
        // message alone in the chat. The third poll, after the loop, brings the answer.
        for (int read = 1; read < 3; ++read) {
            studio.poll();
            QVERIFY(studio.controller->busy());
            QCOMPARE(studio.texts().size(), 1);
        }
        studio.poll();
        QTRY_VERIFY(!studio.controller->busy());
        QCOMPARE(studio.controller->phase(), QStringLiteral("Помощник завершил задачу"));
        QCOMPARE(studio.texts(), (QStringList{QStringLiteral("Сделай отчёт"), QStringLiteral("Готово: Сделай отчёт")}));

        // A second task is stopped.
        QVERIFY(awaitTask(studio.controller->send(QStringLiteral("Долгая задача"))));
        QVERIFY(studio.controller->busy());
        // The stop finishes within the awaited call, so the outcome is checked without another
        // poll.
        awaitTask(studio.controller->interrupt());
        QCOMPARE(studio.controller->phase(), QStringLiteral("Задача остановлена"));
        QCOMPARE(studio.controller->nativeOutcome().value_or(QString()), QStringLiteral("interrupted"));
        QVERIFY(!studio.controller->busy());
        QCOMPARE(studio.count(QStringLiteral("task.chat.stop")), 1);

        // A third one is under way when the app and the owner process restart.
        QVERIFY(awaitTask(studio.controller->send(QStringLiteral("Третья задача"))));
        // The id is saved before the controller goes away, to show later that the restarted one
        // resumes the same request instead of making a new one.
        const QString pendingId = studio.controller->nativeRequestId().value_or(QString());
        studio.controller->dispose();
        // The controller is disposed first and the transport closed second, so nothing is left
        // using the old connection when the new one opens.
        awaitTask(studio.transport->close());
        studio.startOwner();
        studio.startController();
        QVERIFY(studio.controller->project()->nativeChatRequired);
        awaitTask(studio.controller->connect());
        // Four submissions are expected: one for each of the first two tasks, and two with the
        // same id for the third, which is sent again on reconnecting.
        QCOMPARE(studio.submittedIds(), (QStringList{studio.submittedIds()[0], studio.submittedIds()[1], pendingId, pendingId}));
        QVERIFY(studio.controller->busy());
        studio.poll();
        studio.poll();
        QTRY_VERIFY(!studio.controller->busy());
        // Sending the request again must not add the user's message to the chat a second time.
        QCOMPARE(studio.texts().count(QStringLiteral("Третья задача")), 1);
        QCOMPARE(studio.texts().last(), QStringLiteral("Готово: Третья задача"));
        QVERIFY(studio.controller->error().value_or(QString()).isEmpty());
    }
};

ZELVORA_TEST(NativeChatEndToEndTest)
#include "native_chat_end_to_end_test.moc"
