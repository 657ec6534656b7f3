#include "loopback_engine.h"

#include "../network/link_rig.h"

#include "clock.h"
#include "conversation_archive_sync.h"

#include <QDateTime>

using namespace quillon;
using realengine::LoopbackEngine;

namespace {

std::vector<Json> snapshotsOf(zelvora::test::RelayStandIn &relay)
{
    std::vector<Json> found;
    for (const Json &frame : relay.bridgeFrames()) {
        if (frame.is_object() && frame.value("type", Json()) == "snapshot")
            found.push_back(frame);
    }
    return found;
}

std::vector<Json> archivePosts(zelvora::test::RelayStandIn &relay)
{
    std::vector<Json> found;
    for (const Json &entry : relay.log()) {
        if (entry.value("method", "") == "POST" && entry.value("path", "") == "/api/conversations/archive")
            found.push_back(Json::parse(entry.value("body", "")));
    }
    return found;
}

// The texts of a snapshot's messages with this role.
QStringList textsOf(const Json &snapshot, const char *role)
{
    QStringList texts;
    for (const Json &message : snapshot.value("messages", Json::array())) {
        if (message.value("role", Json()) == role)
            texts << QString::fromStdString(message.value("text", ""));
    }
    return texts;
}

} // namespace

// The studio's controller runs a real engine turn while its link is online:
// the consoles' relay follows the turn in the snapshots, and the finished
// turn's messages reach the archive.
class RealBridgeTest : public QObject {
    Q_OBJECT
private slots:
    void onlineTurnIsPublishedAndArchived();
};

void RealBridgeTest::onlineTurnIsPublishedAndArchived()
{
    zelvora::test::TempHome home;
    // The model takes a moment, so the running turn can be published
    // before it ends.
    const Json responses = Json::array(
        {Json{{"output", Json::array({Json{{"type", "message"}, {"text", "Страница пекарни готова."}}})},
              {"delay_ms", 3000}}});
    LoopbackEngine engine(home, responses);
    QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    const QString folder = home.file(QStringLiteral("bakery"));
    QDir().mkpath(folder);

    zelvora::test::RelayStandIn relay;
    Json routes = zelvora::test::accountRoutes();
    routes.push_back(zelvora::test::route(QStringLiteral("POST"), QStringLiteral("/api/conversations/archive"), 200,
                                          Json{{"id", "archive-1"}}));
    relay.setRoutes(routes);
    relay.setState(Json{{"bridge_ready", true}});
    NetworkLink::useDeviceStore(std::make_shared<MemoryDeviceStore>());

    // The link's debounce, duty and archive spacing run on this clock.
    TestClock clock(QDateTime::currentMSecsSinceEpoch());
    BrennikController controller(profile, clock);
    zelvora::test::awaitTask(controller.load(false));
    QCOMPARE(zelvora::test::failureOf(controller.addProjectRoot(home.path())), QStringLiteral("<no failure>"));
    QCOMPARE(zelvora::test::failureOf(controller.openDirectory(folder)), QStringLiteral("<no failure>"));
    QCOMPARE(zelvora::test::failureOf(controller.connect(realengine::enginePath())), QStringLiteral("<no failure>"));
    QVERIFY(controller.project() && controller.project()->threadId);
    const QString threadId = *controller.project()->threadId;
    {
        NetworkLink link(controller, relay.base());
        zelvora::test::awaitTask(link.adoptIdentity(zelvora::test::signInResult()));
        QTRY_VERIFY_WITH_TIMEOUT(link.bridgeReady(), 15000);
        // "ready" published the idle workstation at once.
        QTRY_VERIFY_WITH_TIMEOUT(!snapshotsOf(relay).empty(), 10000);
        const Json idle = snapshotsOf(relay).back();
        QCOMPARE(idle.value("busy", true), false);
        QCOMPARE(QString::fromStdString(idle.value("thread_id", "")), threadId);
        QCOMPARE(idle.value("codex_connected", false), true);
        QVERIFY(textsOf(idle, "user").isEmpty());

        const QString task = QStringLiteral("Сделай страницу пекарни");
        QVERIFY(zelvora::test::awaitTask(controller.send(task)));
        // While the model thinks, the change debounce publishes the running turn.
        QTRY_VERIFY_WITH_TIMEOUT(!engine.requests().empty(), 30000);
        QVERIFY(controller.busy());
        std::size_t before = snapshotsOf(relay).size();
        clock.advance(NetworkLink::kChangeDebounceMs);
        QTRY_VERIFY_WITH_TIMEOUT(snapshotsOf(relay).size() > before, 5000);
        const Json running = snapshotsOf(relay).back();
        QCOMPARE(running.value("busy", false), true);
        QCOMPARE(textsOf(running, "user"), QStringList{task});
        QVERIFY(textsOf(running, "assistant").isEmpty());
        QVERIFY(archivePosts(relay).empty());

        QTRY_VERIFY_WITH_TIMEOUT(!controller.busy(), 60000);
        // On a busy machine the engine may not have written the thread's log
        // when the first history read runs; the periodic refresh reads it again.
        for (int tries = 0; tries < 10 && controller.historyError() && controller.error() == controller.historyError(); ++tries) {
            clock.advance(BrennikController::kHistoryRefreshMs);
            (void)QTest::qWaitFor([&controller] { return !controller.historyError(); }, 3000);
        }
        QCOMPARE(controller.error().value_or(QString()), QString());
        before = snapshotsOf(relay).size();
        clock.advance(NetworkLink::kChangeDebounceMs);
        QTRY_VERIFY_WITH_TIMEOUT(snapshotsOf(relay).size() > before, 5000);
        const Json settled = snapshotsOf(relay).back();
        QCOMPARE(settled.value("busy", true), false);
        QCOMPARE(textsOf(settled, "user"), QStringList{task});
        QCOMPARE(textsOf(settled, "assistant"), QStringList{QStringLiteral("Страница пекарни готова.")});

        // The archive's passes are 15 s apart: the one that "ready" started
        // found nothing; the duty's publish 20 s on sends the finished turn.
        clock.advance(NetworkLink::kBridgeDutyMs);
        QTRY_VERIFY_WITH_TIMEOUT(!archivePosts(relay).empty(), 20000);
        const std::vector<Json> posts = archivePosts(relay);
        QCOMPARE(posts.size(), std::size_t(1));
        const Json &batch = posts.front();
        QCOMPARE(QString::fromStdString(batch.value("thread_id", "")), threadId);
        QCOMPARE(QString::fromStdString(batch.value("project_id", "")), controller.project()->id);
        const Json messages = batch["messages"];
        QCOMPARE(messages.size(), std::size_t(2));
        QCOMPARE(messages[0].value("role", ""), std::string("user"));
        QCOMPARE(messages[0].value("text", ""), task.toStdString());
        QCOMPARE(messages[1].value("role", ""), std::string("assistant"));
        QCOMPARE(messages[1].value("text", ""), std::string("Страница пекарни готова."));
        QTRY_VERIFY_WITH_TIMEOUT(link.conversationArchive().syncedKey().has_value(), 10000);
        link.dispose();
    }
    controller.dispose();
    NetworkLink::useDeviceStore({});
}

ZELVORA_TEST(RealBridgeTest)
#include "real_bridge_test.moc"
