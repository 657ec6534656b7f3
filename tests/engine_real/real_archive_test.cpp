#include "loopback_engine.h"

#include "../network/link_rig.h"

#include "conversation_archive_sync.h"

using namespace quillon;
using realengine::LoopbackEngine;

// A real turn on a host that is signed in to the relay stand-in: once the
// turn has completed, the archive receives its visible messages.
class RealArchiveTest : public QObject {
    Q_OBJECT
private slots:
    void finishedTurnReachesTheArchive();
};

void RealArchiveTest::finishedTurnReachesTheArchive()
{
    zelvora::test::TempHome home;
    // One response is enough for the single turn below; its text must come back as the assistant
    // message in the archived batch.
    const Json responses = Json::array(
        {Json{{"output", Json::array({Json{{"type", "message"}, {"text", "Страница готова."}}})}}});
    LoopbackEngine engine(home, responses);
    // start() sets CODEX_HOME in this process's environment, so it has to run before connect()
    // launches the engine, which then finds the loopback provider's configuration.
    QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    const QString folder = home.file(QStringLiteral("site"));
    QDir().mkpath(folder);

    zelvora::test::RelayStandIn relay;
    Json routes = zelvora::test::accountRoutes();
    routes.push_back(zelvora::test::route(QStringLiteral("POST"), QStringLiteral("/api/conversations/archive"), 200,
                                          Json{{"id", "archive-1"}}));
    relay.setRoutes(routes);
    // The device store is set through a static call and outlives this test's objects, so it is
    // replaced before the link is created and cleared again at the end.
    NetworkLink::useDeviceStore(std::make_shared<MemoryDeviceStore>());

    BrennikController controller(profile, systemClock());
    zelvora::test::awaitTask(controller.load(false));
    // failureOf() turns the outcome into text, so a failing step shows its own message in the
    // comparison instead of a bare false.
    QCOMPARE(zelvora::test::failureOf(controller.addProjectRoot(home.path())), QStringLiteral("<no failure>"));
    QCOMPARE(zelvora::test::failureOf(controller.openDirectory(folder)), QStringLiteral("<no failure>"));
    QCOMPARE(zelvora::test::failureOf(controller.connect(realengine::enginePath())), QStringLiteral("<no failure>"));
    QVERIFY(controller.project() && controller.project()->threadId);
    // Copied now, to be compared later with the thread named in the archived batch.
    const QString threadId = *controller.project()->threadId;
    {
        NetworkLink link(controller, relay.base());
        zelvora::test::awaitTask(link.adoptIdentity(zelvora::test::signInResult()));
        QVERIFY(link.signedIn() && link.trusted());

        QVERIFY(zelvora::test::awaitTask(controller.send(QStringLiteral("Сделай страницу пекарни"))));
        // send() having succeeded is not taken as the end of the turn: the test waits until the
        // controller is idle, then checks that no error was left.
        QTRY_VERIFY_WITH_TIMEOUT(!controller.busy(), 60000);
        QCOMPARE(controller.error(), std::nullopt);
        // The link's publish runs the archive duty; here the test publishes
        // on each controller change from the finished turn on.
        QObject::connect(&controller, &BrennikController::changed, &link, [&link] { link._archiveDuty(); });
        // The turn's own changes came before the connection above was made, so the first pass is
        // started by hand; later changes repeat it.
        QVERIFY(link._archiveDuty());

        std::vector<Json> posts;
        // Each poll rebuilds posts from the whole relay log, so repeated polling adds no
        // duplicates, and the list from the last poll stays available for the checks below.
        QTRY_VERIFY_WITH_TIMEOUT(!(posts = [&] {
                                       std::vector<Json> found;
                                       for (const Json &entry : relay.log())
                                           if (entry.value("path", "") == "/api/conversations/archive")
                                               found.push_back(Json::parse(entry.value("body", "")));
                                       return found;
                                   }()).empty(),
                                 30000);
        // Exactly one request is expected at this point, although the duty may have run several
        // times.
        QCOMPARE(posts.size(), std::size_t(1));
        const Json &batch = posts.front();
        QCOMPARE(QString::fromStdString(batch.value("thread_id", "")), threadId);
        QCOMPARE(QString::fromStdString(batch.value("project_id", "")), controller.project()->id);
        const Json messages = batch["messages"];
        QCOMPARE(messages.size(), std::size_t(2));
        QCOMPARE(messages[0].value("role", ""), std::string("user"));
        QCOMPARE(messages[0].value("text", ""), std::string("Сделай страницу пекарни"));
        QCOMPARE(messages[1].value("role", ""), std::string("assistant"));
        QCOMPARE(messages[1].value("text", ""), std::string("Страница готова."));
        // Only the length of the identifier is checked, 64 characters, not its value.
        QCOMPARE(messages[1].value("item_id", "").size(), std::size_t(64));
        // The claim bound the profile to this network.
        QVERIFY(QFileInfo::exists(profile + QStringLiteral("/conversation-source-owner.json")));
        // A request in the relay's log does not show that the link has handled the answer yet, so
        // the synced key is polled separately.
        QTRY_VERIFY_WITH_TIMEOUT(link.conversationArchive().syncedKey().has_value(), 10000);
        link.dispose();
    }
    // By now the link is destroyed, and its connection to the changed signal went with it, so
    // nothing the controller emits here can reach the link.
    controller.dispose();
    NetworkLink::useDeviceStore({});
}

ZELVORA_TEST(RealArchiveTest)
#include "real_archive_test.moc"
