#include "agent_rig.h"
#include "await_task.h"
#include "../service_tools/service_kits.h"

#include "quillon/network.h"
#include "quillon/service_connections/agent_runtime.h"
#include "quillon/service_connections/tool_binding.h"
#include "quillon/workspace.h"

#include <QDeadlineTimer>

using namespace quillon;
using namespace zelvora::test;

namespace {

// The same text answers a call with no owner signer and a call whose task is not current, so a
// test that expects it has to establish by other checks which of the two it met.
const QString kUpdateLocal = QStringLiteral("Обновите локальную службу для подключения сервисов");

// Polls until the condition holds or the time runs out. The condition is tested before the
// deadline, so one that is already true returns at once, and one that comes true during the last
// wait still counts.
bool settles(const std::function<bool()> &condition, int ms = 10'000)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        zelvora::test::waitForEvents(20);
    }
    return true;
}

// The device and network ids here have to agree with signInResult, the owner's status and scope();
// change one and the others must follow.
Json relayRoutes()
{
    const Json me = Json{{"id", "dev-1"}, {"network_id", "net-1"}, {"username", "owner"}, {"trusted", true}};
    Json routes = Json::array();
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/me"), 200, me));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, Json::array()));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 404, Json{{"detail", "Не найдено"}}));
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/auto-host/pulse"), 200, Json::object()));
    return routes;
}

Json signInResult()
{
    return Json{{"token", "token-0123456789abcdef"},
                {"device", Json{{"id", "dev-1"}, {"trusted", true}}},
                {"network_id", "net-1"},
                {"username", "owner"}};
}

// An engine stand-in that starts one thread and turns it never ends.
Json engineAnswers()
{
    // Start and resume return this same thread, with no turns in it. Its id is the one the
    // turn/completed event must carry later.
    const Json thread = Json{{"thread", {{"id", "thr-1"}, {"turns", Json::array()}}}};
    const Json model = Json{{"model", "m-1"}, {"isDefault", true}, {"hidden", false},
                            {"defaultReasoningEffort", "medium"},
                            {"supportedReasoningEfforts", Json::array({{{"reasoningEffort", "medium"}}})}};
    // Keyed by engine method, each with a list of replies; every list here holds one.
    Json answers = Json::object();
    answers["initialize"] = Json::array({{{"result", Json::object()}}});
    answers["account/read"] = Json::array({{{"result", {{"account", {{"type", "chatgpt"}, {"email", "o@example.test"}}}}}}});
    answers["model/list"] = Json::array({{{"result", {{"data", Json::array({model})}}}}});
    answers["account/rateLimits/read"] = Json::array({{{"result", Json::object()}}});
    answers["thread/start"] = Json::array({{{"result", thread}}});
    answers["thread/resume"] = Json::array({{{"result", thread}}});
    // Acknowledges the turn without completing it, so the controller stays busy until a test feeds
    // in turn/completed itself.
    answers["turn/start"] = Json::array({{{"result", {{"turn", {{"id", "turn-1"}}}}}}});
    return answers;
}

} // namespace

// A studio profile, a link signed in at the relay stand-in with the owner
// runtime stand-in bound (signing admissions with the device's seed), and
// the service-tools kit in the data folder as the link's kit finder sees it.
struct ServiceLink {
    // Declared first because profile and owner take their paths from it, and so it is also
    // destroyed last.
    TempHome home;
    TestClock clock;
    QString profile = home.dataDir() + QStringLiteral("/studio");
    std::shared_ptr<MemoryDeviceStore> deviceStore = std::make_shared<MemoryDeviceStore>();
    RelayStandIn relay;
    OwnerRuntimeStandIn owner{home.file(QStringLiteral("owner"))};
    std::unique_ptr<BrennikController> controller;
    // Built on a reference to the controller, so it is declared after it and must go before it.
    std::unique_ptr<NetworkLink> link;

    // Without the owner runtime the link signs with the device key alone.
    explicit ServiceLink(bool console = false, bool ownerRuntime = true)
    {
        // The order counts: the static hooks on NetworkLink and the relay's routes are in place
        // before the link is constructed, while the owner's scenario can be written only
        // afterwards, since it needs the link's own key and seed.
        QDir().mkpath(profile);
        QDir().mkpath(owner.profile());
        NetworkLink::useDeviceStore(deviceStore);
        if (ownerRuntime)
            NetworkLink::useOwnerRuntime(owner.paths(), owner.manifestPath());
        servicekit::programKit(home.dataDir());
        ServiceToolRoots roots;
        roots.data = home.dataDir();
        // Captures roots by copy, as the loader outlives this constructor.
        NetworkLink::useServiceToolLoader([roots] { return ServiceToolBinding::load(roots); });
        relay.setRoutes(relayRoutes());
        controller = std::make_unique<BrennikController>(profile, clock);
        awaitTask(controller->load(false));
        link = std::make_unique<NetworkLink>(*controller, relay.base(), console);
        const QString key = awaitTask(link->deviceVault().publicKey());
        // Dereferenced without a check: the rig relies on the vault holding a seed by now.
        const QByteArray seed = *awaitTask(link->deviceVault().seedRecord());
        // The owner reports the same device, public key and network as the link, and gets the
        // device's seed to sign with.
        const Json status = Json{{"device", "dev-1"}, {"device_key", key.toStdString()}, {"networks", Json::array({"net-1"})}};
        owner.setScenario(Json{{"status", status}, {"desktop", Json{{"seed", toBase64(seed).toStdString()}}}});
    }
    // Takes the link down first, waiting for its owner binding to close before freeing it, and
    // then the controller it refers to. The hooks are process-wide, so they are cleared to keep
    // one test's store, owner and loader out of the next.
    ~ServiceLink()
    {
        if (link) {
            link->dispose();
            // The result is ignored: a binding that stays open costs up to ten seconds here but
            // does not fail the test.
            settles([&] { return link->ownerBindingClosed(); });
            link.reset();
        }
        controller->dispose();
        NetworkLink::useOwnerRuntime({}, {});
        NetworkLink::useServiceToolLoader({});
        NetworkLink::useDeviceStore({});
    }

    // Relay address, network id and device id joined by bars, so it ends in "|net-1|dev-1".
    QString scope() const { return relay.base().toString() + QStringLiteral("|net-1|dev-1"); }

    // Adopting the identity is not enough, as the owner is bound some time later; this waits for
    // it. A rig made without the owner runtime must call adoptIdentity directly, or the wait would
    // run out.
    void signIn()
    {
        awaitTask(link->adoptIdentity(signInResult()));
        QVERIFY(settles([&] { return link->serviceNativeOwner() != nullptr; }));
    }

    // One engine turn started through the link's agent: the task it made.
    ServiceToolTaskPtr startTurn()
    {
        const QString scenario = home.file(QStringLiteral("engine.json"));
        writeFile(scenario, QByteArray::fromStdString(Json{{"answers", engineAnswers()}}.dump()));
        // Set just before the engine is connected and removed right after, because the environment
        // belongs to the whole process.
        qputenv("FAKE_ENGINE_SCENARIO", scenario.toUtf8());
        awaitTask(controller->createProject(QStringLiteral("Проект")));
        awaitTask(controller->connect(peerPath(QStringLiteral("fake_engine"))));
        qunsetenv("FAKE_ENGINE_SCENARIO");
        // Null means the message was not accepted; the line below also gives null when the link
        // has no agent or the agent has no task.
        if (!awaitTask(controller->send(QStringLiteral("Прочитай почту"))))
            return nullptr;
        return link->serviceAgent() ? link->serviceAgent()->task() : nullptr;
    }

    // One tool call as the endpoint hands it to the agent.
    QCoro::Task<Json> dispatch(const QString &operation, const QString &account, const Json &args,
                               const QString &requestId = QStringLiteral("request-0001"))
    {
        // Not a coroutine itself: the arguments are copied into the call before the agent's task
        // is returned, so callers may pass temporaries and await later. It needs an agent with an
        // open tool session, hence a started turn. Two calls that leave the request id at its
        // default are the same request to the agent.
        Json call = Json::object();
        call["version"] = 1;
        call["lease"] = link->serviceAgent()->toolSession()->lease.toStdString();
        call["operation"] = operation.toStdString();
        call["account"] = account.toStdString();
        call["request_id"] = requestId.toStdString();
        call["args"] = args;
        return link->serviceAgent()->_dispatch(std::move(call));
    }

    // Counts the desktop.prepare requests in the owner's log. Parsing runs without exceptions, so
    // a line that is not valid JSON gives a discarded value and is skipped. One status call adds
    // two and a new draft three.
    int admissions() const
    {
        int count = 0;
        for (const QString &line : owner.lines()) {
            const Json request = Json::parse(line.toStdString(), nullptr, false);
            if (request.is_object() && request.value("op", "") == "desktop.prepare")
                ++count;
        }
        return count;
    }
};

class LinkAgentTest : public QObject {
    Q_OBJECT

private slots:
    // The agent of a host link holds the engine link's one extension slot
    // until the link goes; a console link, or a link that finds the slot
    // taken, makes none.
    void onlyAHostLinkMakesTheAgent()
    {
        {
            ServiceLink console(true);
            QVERIFY(!console.link->serviceAgent());
            QVERIFY(!console.controller->bridge()->extension());
            // A later notification must not bring the agent into being either.
            console.link->notifyListeners();
            QVERIFY(!console.link->serviceAgent());
        }

        ServiceLink host;
        ServiceAgentRuntime *agent = host.link->serviceAgent();
        QVERIFY(agent);
        QVERIFY(host.controller->bridge()->extension() == agent);
        // A second host link on the same controller finds the slot taken. Disposing it must leave
        // the first link's agent in place, which is checked below.
        NetworkLink second(*host.controller, host.relay.base());
        QVERIFY(!second.serviceAgent());
        second.dispose();
        QVERIFY(host.controller->bridge()->extension() == agent);
        // The rig's destructor disposes this link again, so dispose has to bear being called
        // twice.
        host.link->dispose();
        QVERIFY(!host.link->serviceAgent());
        QVERIFY(!host.controller->bridge()->extension());
    }

    void aCallNeedsTheLocalOwnerAndTheCurrentTask()
    {
        ServiceLink rig;
        // Made by hand with the right scope, so that once signed in, the one thing wrong with it
        // is that the agent did not create it.
        auto task = std::make_shared<ServiceToolTask>();
        task->scope = rig.scope();
        const ServiceAgentCall status(QString(), Json::object(), QStringLiteral("status"), QStringLiteral("request-0001"));
        // Signed out: no owner signer.
        QCOMPARE(failureOf(rig.link->_executeServiceTool(task, status)), kUpdateLocal);
        rig.signIn();
        // Bound, but the task is not the agent's current one.
        QCOMPARE(failureOf(rig.link->_executeServiceTool(task, status)), kUpdateLocal);
        // Both refusals came before the owner was asked anything.
        QCOMPARE(rig.admissions(), 0);
    }

    // Signed in, trusted and in the agent's current turn, but signing with the
    // device key alone.
    void aCallInTheCurrentTurnStillNeedsTheLocalOwner()
    {
        const ServiceAgentCall status(QString(), Json::object(), QStringLiteral("status"), QStringLiteral("request-0001"));
        ServiceLink plain(false, false);
        // Used in place of signIn, which would wait for an owner that this rig does not have.
        awaitTask(plain.link->adoptIdentity(signInResult()));
        QCOMPARE(plain.link->memoryScope(), std::optional<QString>(plain.scope()));
        QVERIFY(!plain.link->serviceNativeOwner());
        const ServiceToolTaskPtr current = plain.startTurn();
        QVERIFY(current);
        // With the scope and the task both shown to be right, the refusal below can come only from
        // the missing owner.
        QVERIFY(plain.link->_serviceTaskCurrent(*current));
        QCOMPARE(failureOf(plain.link->_executeServiceTool(current, status)), kUpdateLocal);
        QCOMPARE(plain.admissions(), 0);
    }

    void aTurnsCallsAreAdmittedAndRunOnTheAccounts()
    {
        ServiceLink rig;
        rig.signIn();
        const ServiceToolTaskPtr task = rig.startTurn();
        QVERIFY(task);
        QCOMPARE(task->scope, rig.scope());
        QCOMPARE(task->turnId, QStringLiteral("turn-1"));
        QVERIFY(rig.link->_serviceTaskCurrent(*task));

        const Json status = awaitTask(rig.dispatch(QStringLiteral("status"), QString(), Json::object()));
        // Parsed and dumped again so that spacing and escaping match the answer's.
        QCOMPARE(status.dump(), Json::parse(R"({"state":"ok","accounts":[],"external_actions":"только после подтверждения владельца"})")
                                    .dump());
        QCOMPARE(rig.admissions(), 2);

        // An API mail account the assistant may draft on: a new draft is admitted a third time.
        ConnectionStore store(rig.link->deviceVault().store(), rig.scope(), [&] { return rig.link->_serviceScope(); },
                              rig.clock);
        const QString account = awaitTask(store.retain(ServiceProvider::microsoft, QStringLiteral("acct-1"),
                                                       QStringLiteral("Почта"), QStringLiteral("acct-1@example.com"),
                                                       QStringLiteral("at-1"), QStringLiteral("rt-1"),
                                                       rig.clock.wallMillis() + 3'600'000, {QStringLiteral("mail.draft")}));
        awaitTask(store.setAssistantAllowed(account, true));
        const Json draft = Json{{"operation", "mail.send"},
                                {"payload", Json{{"to", "friend@example.com"}, {"subject", "Встреча"}, {"text", "Привет"}}}};
        // A fresh request id is needed: a repeated one would be given the earlier answer.
        const Json proposal = awaitTask(rig.dispatch(QStringLiteral("draft"), account, draft, QStringLiteral("request-0002")));
        QVERIFY(proposal["state"] == "draft");
        QVERIFY(proposal["requires_owner_confirmation"] == true);
        // Two from the status call and three from the draft.
        QCOMPARE(rig.admissions(), 5);
        // The message is held as a draft awaiting the owner's confirmation.
        QCOMPARE(awaitTask(store.drafts()).size(), std::size_t(1));

        // The turn ends: the task is no longer current and a call is refused before any admission.
        rig.controller->_event(Json{{"method", "turn/completed"},
                                    {"params", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}, {"status", "completed"}}}}}});
        QVERIFY(settles([&] { return !rig.controller->busy(); }));
        QVERIFY(!rig.link->_serviceTaskCurrent(*task));
        // Goes to the link directly with the old task, which the shared pointer keeps alive after
        // the turn.
        QCOMPARE(failureOf(rig.link->_executeServiceTool(task, ServiceAgentCall(QString(), Json::object(),
                                                                                 QStringLiteral("status"),
                                                                                 QStringLiteral("request-0003")))),
                 kUpdateLocal);
        QCOMPARE(rig.admissions(), 5);
    }

    // The engine sends the call again while the owner still admits the
    // first: the repeat takes the first's answer, and the owner is asked
    // for one call's admissions only.
    void aRepeatWhileTheOwnerAdmitsIsAnsweredOnce()
    {
        ServiceLink rig;
        rig.signIn();
        QVERIFY(rig.startTurn());
        // Read back and extended, so that the status and seed written by the constructor remain.
        Json scenario = Json::parse(readFile(rig.owner.scenarioPath()).toStdString());
        scenario["desktop"]["delay_ms"] = 1'500;
        rig.owner.setScenario(scenario);
        Outcome<Json> first;
        // Starts the call without waiting for it; the outcome is filled in when it finishes.
        auto firstRunner = capture(rig.dispatch(QStringLiteral("status"), QString(), Json::object()), &first);
        // Waits for the owner to log the first request, so the repeat lands inside the delay and
        // not before the first call has got that far.
        QVERIFY(settles([&] { return rig.admissions() >= 1; }, 30'000));
        Outcome<Json> repeat;
        auto repeatRunner = capture(rig.dispatch(QStringLiteral("status"), QString(), Json::object()), &repeat);
        QVERIFY(settles([&] { return first.done && repeat.done; }, 30'000));
        // Compares texts rather than testing for null, so that a failure prints its reason.
        QCOMPARE(repeat.failure ? failureText(repeat.failure) : QString(), QString());
        QVERIFY(first.value && repeat.value);
        QCOMPARE(QString::fromStdString(repeat.value->dump()), QString::fromStdString(first.value->dump()));
        QVERIFY((*first.value)["state"] == "ok");
        // Once more after the answer: the same, and still no admission of its own.
        const Json late = awaitTask(rig.dispatch(QStringLiteral("status"), QString(), Json::object()));
        QCOMPARE(QString::fromStdString(late.dump()), QString::fromStdString(first.value->dump()));
        // Three calls with one request id cost what a single status call does.
        QCOMPARE(rig.admissions(), 2);
    }

    // Signing out while a call waits for the owner: the admission sees it.
    void aScopeChangeDuringTheCallEndsIt()
    {
        ServiceLink rig;
        rig.signIn();
        const ServiceToolTaskPtr task = rig.startTurn();
        QVERIFY(task);
        Json scenario = Json::parse(readFile(rig.owner.scenarioPath()).toStdString());
        // Long enough that a loaded machine still signs out before the answer.
        scenario["desktop"]["delay_ms"] = 4'000;
        rig.owner.setScenario(scenario);
        Outcome<Json> out;
        auto runner = capture(rig.dispatch(QStringLiteral("status"), QString(), Json::object()), &out);
        // The change has to fall while the owner is holding its answer, so the request must be
        // logged first.
        QVERIFY(settles([&] { return rig.admissions() >= 1; }, 30'000));
        // Changes the controller's state and then has the link notify, in that order, so whoever
        // is notified sees the new state.
        rig.controller->setUncertain(true);
        rig.link->notifyListeners();
        QString failure;
        try {
            finish(out);
        } catch (...) {
            failure = failureText(std::current_exception());
        }
        // A different text from kUpdateLocal: the call had passed the opening checks and was ended
        // on the way.
        QCOMPARE(failure, QStringLiteral("Доверие к устройству или аккаунт изменились"));
        // The agent has let go of the turn's task as well, so later calls cannot use it.
        QVERIFY(!rig.link->serviceAgent()->task());
    }
};

ZELVORA_TEST(LinkAgentTest)

#include "link_agent_test.moc"
