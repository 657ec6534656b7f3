#include "../network/link_rig.h"

#include "crypto.h"
#include "network.h"
#include "provider_session_rotation.h"
#include "relay_stand_in.h"

#include <QTest>

using namespace zelvora::test;
using quillon::BrennikProject;
using quillon::Json;
using quillon::NetworkLink;
using quillon::ProviderSessionRotation;

namespace {

Json storedEnvironment()
{
    BrennikProject project(QStringLiteral("p-1"), QStringLiteral("Проект"));
    project.threadId = QStringLiteral("thr-1");
    return Json{{"schema", 2},
                {"projectRoots", Json::array()},
                {"selectedId", "p-1"},
                {"model", nullptr},
                {"projects", Json::array({project.toJson()})}};
}

// A trusted host with the selected chat p-1 on thr-1, its bridge ready, and
// an owner process that answers through the test.
struct DriverRig {
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<NetworkLink> link;
    std::vector<Json> ownerRequests;
    Json ownerStatus{{"conversation_rollover_protocol", 0}};
    Json ownerSource;

    explicit DriverRig(const Json &extraRoutes = Json::array(), bool controlOnly = false)
    {
        // The environment has to be on disk before the controller loads, and the routes and the
        // owner callback have to be in place before adoptIdentity can lead to a request.
        writeFile(rig.file(QStringLiteral("environment.json")), QByteArray::fromStdString(storedEnvironment().dump()));
        awaitTask(rig.controller.load(false));
        Json routes = accountRoutes();
        for (const Json &extra : extraRoutes)
            routes.push_back(extra);
        relay.setRoutes(routes);
        link = rig.link(relay.base(), controlOnly);
        link->ownerSessionCall = [this](Json request) -> QCoro::Task<Json> {
            ownerRequests.push_back(request);
            if (request.value("op", std::string()) == "memory.source.get")
                co_return ownerSource;
            co_return ownerStatus;
        };
        awaitTask(link->adoptIdentity(signInResult()));
        if (!controlOnly) {
            bridgeOpened(relay);
            relay.bridgeSend(Json{{"type", "ready"}});
            waitUntil([&] { return link->bridgeReady(); });
        }
    }

    // The pilot's hash, the journal's path and its scope member all come from here, so they agree.
    // A link without a memory scope gives an empty string.
    QString scope() const { return link->memoryScope().value_or(QString()); }
    QString journal() const { return ProviderSessionRotation::statePath(rig.profile, scope(), QStringLiteral("p-1")); }
    void pilot()
    {
        const Json file{{"schema", 1},
                        {"scope_sha256", quillon::resourceHash(scope().toUtf8()).toStdString()},
                        {"device", "dev-1"},
                        {"project", "p-1"},
                        {"source_thread", "thr-1"},
                        {"request", "one-working-chat-transition-v1"}};
        writeFile(rig.file(QStringLiteral("runtime-rollover-pilot.json")), QByteArray::fromStdString(file.dump()));
    }
    // Replaces the journal with a move from thr-1 to thr-2 that stands at the given phase; nothing
    // else varies. rejectedRouteCheck uses the same conv-1, mem-1 and rotate-abc, so change them
    // together.
    void writeJournal(const char *phase)
    {
        const Json state{{"version", 1},
                         {"scope", scope().toStdString()},
                         {"request_id", "rotate-abc"},
                         {"plan",
                          {{"source", {{"provider", "codex"}, {"project", "p-1"}, {"thread", "thr-1"}}},
                           {"relay_conversation", "conv-1"},
                           {"epoch", 0},
                           {"memory_conversation", "mem-1"}}},
                         {"phase", phase},
                         {"next_source", {{"provider", "codex"}, {"project", "p-1"}, {"thread", "thr-2"}}}};
        writeFile(journal(), QByteArray::fromStdString(state.dump()));
    }
    Json trace() const
    {
        return Json::parse(readFile(rig.file(QStringLiteral("runtime-maintenance.json"))).toStdString());
    }
    // Status calls of the driver's own runs (the link's question check asks too).
    int driverStatusCalls = 0;
    int statusCalls() const { return driverStatusCalls; }
    // Counts status requests before and after the awaited run and adds the difference: with two
    // recorded before and three after, 1 is added. Requests made between runs stay out of the sum.
    void runOnce()
    {
        auto count = [this] {
            return int(std::count_if(ownerRequests.begin(), ownerRequests.end(),
                                     [](const Json &request) { return request.value("op", std::string()) == "status"; }));
        };
        const int before = count();
        awaitTask(link->_maybeRotateRuntime());
        driverStatusCalls += count() - before;
    }
};

} // namespace

class RolloverDriverTest : public QObject {
    Q_OBJECT
private slots:
    // No pilot file is written, so the run ends after recording eligibility. That stage is not an
    // outcome, hence the null, and the owner is not asked.
    void pilotOffRecordsOnlyEligibility()
    {
        DriverRig d;
        QVERIFY(d.link->bridgeReady());
        d.runOnce();
        const Json trace = d.trace();
        QCOMPARE(QString::fromStdString(trace["stage"].get<std::string>()), QStringLiteral("eligibility"));
        QVERIFY(trace["last_outcome"].is_null());
        QCOMPARE(trace["turns"].get<int>(), 0);
        QCOMPARE(trace["linked"].get<bool>(), true);
        QCOMPARE(d.statusCalls(), 0);
    }

    // The pilot file is present and fits, so it is the control-only link that holds the run back.
    // The trace is written all the same.
    void controlOnlyLinkDoesNoRolloverWork()
    {
        DriverRig d(Json::array(), true);
        d.pilot();
        d.runOnce();
        QVERIFY(d.trace()["last_outcome"].is_null());
        QCOMPARE(d.statusCalls(), 0);
    }

    // No token usage was reported, so the budget is unknown rather than low, and that holds the
    // run too. The hold comes before the owner is asked for its status.
    void budgetBelowTheMarkHolds()
    {
        DriverRig d;
        d.pilot();
        d.runOnce();
        const Json trace = d.trace();
        QCOMPARE(QString::fromStdString(trace["stage"].get<std::string>()), QStringLiteral("context_budget_hold"));
        QCOMPARE(trace["known"].get<bool>(), false);
        QCOMPARE(trace["reserve_percent"].get<int>(), 25);
        QCOMPARE(d.statusCalls(), 0);
    }

    // A prepared journal leads to an attempt although no token usage was reported. With the first
    // attempt at T, a run at T+14,000 ms leaves the time alone and one at T+15,000 ms sets it
    // anew, so the limit itself is enough.
    void unsettledJournalRunsAtMostEvery15Seconds()
    {
        DriverRig d;
        d.pilot();
        d.writeJournal("prepared");
        d.runOnce();
        // Zero is possible: a run started by a publish may have made the attempt already, and the
        // spacing then holds this one.
        QVERIFY(d.statusCalls() <= 1);
        QVERIFY(d.link->lastRotationAttempt().has_value());
        const qint64 first = *d.link->lastRotationAttempt();
        // The owner status went out with no network member of its own.
        QCOMPARE(QString::fromStdString(d.ownerRequests.back().dump()), QStringLiteral(R"({"op":"status"})"));
        // Publishes of the link start runs too: whoever runs, the spacing holds.
        d.rig.clock.advance(14'000);
        d.runOnce();
        QCOMPARE(*d.link->lastRotationAttempt(), first);
        d.rig.clock.advance(1'000);
        d.runOnce();
        QCOMPARE(*d.link->lastRotationAttempt(), first + 15'000);
        QVERIFY(!d.link->rotating());
    }

    // At relay_attempting the outcome of the move is not known, so rotationSource throws instead
    // of naming a source. Once the file says activated, the same controller returns an empty
    // result.
    void sendHookRefusesAnUnsettledJournal()
    {
        DriverRig d;
        d.pilot();
        d.writeJournal("relay_attempting");
        bool uncertain = false;
        try {
            d.rig.controller.rotationSource();
        } catch (const quillon::RotationUncertain &) {
            uncertain = true;
        }
        QVERIFY(uncertain);
        d.writeJournal("activated");
        QVERIFY(!d.rig.controller.rotationSource());
    }

    // A 404 gives true if the owner's runtime is still current. A 200 means the relay has the
    // request and a 500 proves nothing either way, so both give false.
    void rejectedRouteCheck_data()
    {
        QTest::addColumn<int>("lookupStatus");
        QTest::addColumn<bool>("runtimeCurrent");
        QTest::addColumn<bool>("routed");
        QTest::newRow("relay never saw the request") << 404 << true << true;
        QTest::newRow("relay knows the request") << 200 << true << false;
        QTest::newRow("relay failed otherwise") << 500 << true << false;
        QTest::newRow("owner moved on") << 404 << false << false;
    }
    void rejectedRouteCheck()
    {
        QFETCH(int, lookupStatus);
        QFETCH(bool, runtimeCurrent);
        QFETCH(bool, routed);
        Json routes = Json::array();
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/conversations/conv-1/runtime"), 200,
                               Json{{"thread_id", "thr-1"}, {"project_id", "p-1"}, {"epoch", 0}}));
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/conversations/conv-1/runtime/rotate-abc"),
                               lookupStatus, Json{{"detail", "x"}}));
        DriverRig d(routes);
        d.writeJournal("rejected");
        d.ownerSource = Json{{"allowed", true}, {"bound", true}, {"runtime_current", runtimeCurrent}, {"conversation", "mem-1"}};
        quillon::RotationOperations operations;
        NetworkLink *link = d.link.get();
        // The link is captured as a bare pointer; d is declared before operations and rotation, so
        // it outlives both.
        operations.isCurrent = [link] { return link->signedIn(); };
        auto rotation = std::make_shared<ProviderSessionRotation>(d.journal(), d.scope(), operations);
        QCOMPARE(awaitTask(d.rig.controller.rejectedRouteCheck(rotation)), routed);
        // In the other rows the last owner request may be a different one, so it is checked just
        // for 404. Unlike the status request, this one names its network.
        if (lookupStatus == 404) {
            const Json &asked = d.ownerRequests.back();
            QCOMPARE(QString::fromStdString(asked["op"].get<std::string>()), QStringLiteral("memory.source.get"));
            QCOMPARE(QString::fromStdString(asked["network"].get<std::string>()), QStringLiteral("net-1"));
        }
    }
};

ZELVORA_TEST(RolloverDriverTest)

#include "rollover_driver_test.moc"
