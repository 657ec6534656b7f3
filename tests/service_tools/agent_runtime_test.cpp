/*
 * Drives the agent runtime through the life of threads and turns against a scripted engine, and
 * checks when tools are offered, which calls are admitted and when a task is dropped. Requests go
 * through the runtime, which may rewrite them or add others, and end in a sender that records
 * them; turn completions and server status are fed back by hand as events. Tool calls enter
 * separately with the lease of the current session and reach the rig's executor only while a task
 * is current. Callbacks read the rig's fields when called, so a test changes the owner, the link
 * or the kit's state by assigning a field. With a kit present, a thread must be started before its
 * turn.
 */
#include "service_kits.h"

#include "await_task.h"
#include "relay_stand_in.h"

#include "quillon/async.h"
#include "quillon/clock.h"
#include "quillon/codex_bridge.h"
#include "quillon/errors.h"
#include "quillon/service_connections/agent_runtime.h"
#include "quillon/service_connections/browser_services.h"
#include "quillon/service_connections/service_tls.h"
#include "quillon/service_connections/tool_endpoint.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>

#include <deque>

using quillon::Json;
using quillon::ServiceAgentRuntime;
using quillon::ServiceToolBinding;

namespace {

// One text serves several causes, among them a foreign lease, a finished task, a missing owner and
// a second call during a running one. A test that expects it must therefore set up just one of
// them.
const QString kNoAdmission = QStringLiteral("Нет текущего допуска к сервисам. Старое поручение остановлено");
const QString kOwner = QStringLiteral("owner|http://127.0.0.1:1|network-1|device-1");
const QString kThread = QStringLiteral("thread-1");

// The engine as the runtime's sender sees it: scripted replies per method,
// every request recorded.
struct Engine {
    // The parameters are stored as they leave the runtime, after its changes, not as the test
    // passed them.
    struct Sent {
        QString method;
        Json params;
    };
    std::vector<Sent> sent;
    // Replies are used up front first, one per request, and an empty queue falls back to the
    // built-in answers. A reply may throw to play an engine error.
    std::map<QString, std::deque<std::function<Json(const Json &)>>> scripted;
    QTimer gate; // a held turn/start resumes on its timeout
    bool holdTurnStart = false;
    // Moves only when the built-in answer is used, so a scripted turn/start takes no number and
    // the next confirmed turn is still turn-1.
    int turns = 0;

    // Single shot, so that one start releases a held turn once instead of firing again and again.
    Engine() { gate.setSingleShot(true); }

    Json answer(const QString &method, const Json &params)
    {
        auto &queue = scripted[method];
        if (!queue.empty()) {
            // Copied out and popped before it runs: a reply that throws would otherwise stay in
            // the queue and answer the next request too.
            auto reply = queue.front();
            queue.pop_front();
            return reply(params);
        }
        // Echoes the requested thread and falls back to thread-1 when the request names none, so a
        // resume confirms the thread it asked for.
        if (method == QLatin1String("thread/start") || method == QLatin1String("thread/resume"))
            return Json{{"thread", {{"id", params.value("threadId", kThread.toStdString())}}}};
        if (method == QLatin1String("turn/start"))
            return Json{{"turn", {{"id", "turn-" + std::to_string(++turns)}}}};
        if (method == QLatin1String("thread/unsubscribe"))
            return Json{{"status", "unsubscribed"}};
        // Covers the rest, including turn/interrupt, for which the tests need no content in the
        // reply.
        return Json::object();
    }

    // The coroutine still reads its captured pointer and its reference parameters after the wait,
    // so the function object, the arguments and the engine must all outlive a held request.
    quillon::EngineRequest sender()
    {
        Engine *engine = this;
        return [engine](const QString &method, const Json &params) -> QCoro::Task<Json> {
            // Recorded before the wait, so a held turn/start already shows in the list although it
            // has no answer yet.
            engine->sent.push_back({method, params});
            if (method == QLatin1String("turn/start") && engine->holdTurnStart) {
                // The hold flag is not cleared on release, so a further turn/start would wait for
                // the gate again.
                quillon::SignalWait opened(&engine->gate, &QTimer::timeout);
                co_await opened;
            }
            co_return engine->answer(method, params);
        };
    }

    QStringList methods() const
    {
        QStringList list;
        for (const Sent &entry : sent)
            list << entry.method;
        return list;
    }
};

// Members are destroyed in reverse order. The runtime comes last so that it goes first, while the
// bridge, the engine and the fields its callbacks read still exist.
struct Rig {
    zelvora::test::TempHome home;
    quillon::CodexBridge bridge;
    Engine engine;
    // Empty means that no owner is known; threads and turns still go through, but no task is made.
    std::optional<QString> scope = kOwner;
    std::optional<QString> project = QStringLiteral("project-1");
    // Asked through a callback, so clearing it in the middle of a call makes the running task
    // stale.
    bool linkCurrent = true;
    // Filled before the executor can wait or throw, so its size counts the runs that began, not
    // those that succeeded.
    std::vector<std::pair<quillon::ServiceToolTaskPtr, Json>> executed;
    // Runs inside the executor, after the call is recorded and before any hold; a test uses it to
    // throw or to change the rig during a call.
    std::function<void()> duringExecution = [] {};
    QTimer executionGate; // a held execution resumes on its timeout
    bool holdExecution = false;
    std::optional<ServiceToolBinding> binding;
    std::exception_ptr loadFailure;
    int loads = 0;
    std::unique_ptr<ServiceAgentRuntime> runtime;

    explicit Rig(bool withKit = true)
    {
        executionGate.setSingleShot(true);
        const QString data = home.dataDir();
        // Without a kit the binding stays empty, and the loader below then reports that there are
        // no tools.
        if (withKit) {
            servicekit::scriptKit(data);
            quillon::ServiceToolRoots roots;
            roots.data = data;
            roots.copies = home.file(QStringLiteral("tool-copies"));
            binding = ServiceToolBinding::_load(roots);
        }
        // The callbacks hold a pointer to this rig, so it has to stay at the same address for as
        // long as the runtime lives.
        runtime = std::make_unique<ServiceAgentRuntime>(
            bridge, [this](const quillon::ServiceToolTask &) { return linkCurrent; },
            [this](quillon::ServiceToolTaskPtr task, quillon::ServiceAgentCall call) -> QCoro::Task<Json> {
                executed.emplace_back(task, call.descriptor());
                duringExecution();
                if (holdExecution) {
                    quillon::SignalWait opened(&executionGate, &QTimer::timeout);
                    co_await opened;
                }
                co_return Json{{"accounts", Json::array()}};
            },
            [this] { return project; }, [this] { return scope; }, data + QStringLiteral("/studio"),
            quillon::systemClock(), [this]() -> QCoro::Task<std::optional<ServiceToolBinding>> {
                // Counted before a possible failure, so that failed loads show up too.
                ++loads;
                if (loadFailure)
                    std::rethrow_exception(loadFailure);
                // Copies the optional as it is: an empty binding gives an empty result, not a
                // default-made binding.
                co_return std::optional<ServiceToolBinding>(binding);
            });
    }

    // Waits for the request to finish. A request that is held on purpose has to be captured
    // instead, or the test could never reach the line that releases it.
    Json request(const QString &method, Json params = Json::object())
    {
        return zelvora::test::awaitTask(runtime->request(method, params, engine.sender()));
    }
    // A null string means that the request went through, so comparing with QString() asserts
    // success. Errors outside UserError are not caught.
    QString refusal(const QString &method, Json params = Json::object())
    {
        try {
            request(method, std::move(params));
            return QString();
        } catch (const quillon::UserError &e) {
            return e.text();
        }
    }
    // Brings a tool server and a config of its own, so that tests can see the runtime add its
    // entry beside them. The ephemeral key is there so that the resume test can check that it is
    // gone.
    Json startThread()
    {
        Json params = Json::object();
        params["cwd"] = "/tmp";
        params["config"] = quillon::engineThreadConfig(
            Json{{"mcp_servers", {{"pellicor_browser", {{"command", "python3"}}}}}});
        params["ephemeral"] = false;
        return request(QStringLiteral("thread/start"), params);
    }
    Json turnParams(const QString &thread = kThread)
    {
        return Json{{"threadId", thread.toStdString()}, {"input", Json::array()}};
    }
    Json startTurn() { return request(QStringLiteral("turn/start"), turnParams()); }
    // The engine here sends no events of its own, so a turn stays active until a test reports its
    // completion this way.
    void complete(const std::string &turn, const QString &thread = kThread)
    {
        runtime->_event(Json{{"method", "turn/completed"},
                             {"params", {{"threadId", thread.toStdString()}, {"turn", {{"id", turn}, {"status", "completed"}}}}}});
    }
    QString lease() const { return runtime->toolSession() ? runtime->toolSession()->lease : QString(); }

    // Builds the six keys of a valid status call, then applies the extras: {"version": 2} replaces
    // a value, while {"more": 1} adds a seventh key.
    static Json call(const QString &lease, Json extra = Json::object())
    {
        Json call = Json{{"version", 1}, {"lease", lease.toStdString()}, {"operation", "status"}, {"account", ""},
                         {"request_id", "request-0001"}, {"args", Json::object()}};
        for (const auto &[key, value] : extra.items())
            call[key] = value;
        return call;
    }
    QString dispatchRefusal(const Json &call)
    {
        try {
            zelvora::test::awaitTask(runtime->_dispatch(call));
            return QString();
        } catch (const quillon::UserError &e) {
            return e.text();
        }
    }
};

// Use it only on parameters that hold the whole path, since indexing a const Json by a missing key
// is not allowed. It returns a copy, so the result outlives the recorded request.
Json entryOf(const Json &params) { return params["config"]["mcp_servers"]["zelvora_services"]; }

} // namespace

class AgentRuntimeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A provider read in the first turn must not wait for the system's roots
    // where they are read whole (an anchor is trusted beside them).
    void startingReadsTheSystemRootsAhead()
    {
        QTemporaryDir folder;
        quillon::addServiceTrustAnchors(zelvora::test::TestCertificates::make(folder.path()).authority());
        // Atomic because the reader may be called from another thread while this one polls the
        // counter.
        std::atomic<int> reads = 0;
        // Put in place before the rig is built, because the read is expected from construction
        // alone; no request is made in this test.
        quillon::useServiceSystemRoots([&reads] {
            ++reads;
            return QList<QSslCertificate>();
        });
        {
            Rig rig;
            QTRY_COMPARE_WITH_TIMEOUT(reads.load(), 1, 30000);
        }
        // The reader above refers to a local counter, so it has to be replaced before this
        // function returns; a later read would touch a dead variable.
        quillon::useServiceSystemRoots([] { return QSslConfiguration::systemCaCertificates(); });
        QCOMPARE(reads.load(), 1);
    }

    void oneRuntimePerLink()
    {
        Rig rig;
        QString refusal;
        try {
            // Empty callbacks are enough, since the constructor refuses before it needs them. The
            // check below shows that the first runtime stays attached.
            ServiceAgentRuntime second(rig.bridge, {}, {}, {}, {}, rig.home.dataDir(), quillon::systemClock());
        } catch (const quillon::BridgeStateError &e) {
            refusal = e.text();
        }
        QCOMPARE(refusal, QStringLiteral("SDK extension уже подключён"));
        QCOMPARE(rig.bridge.extension(), static_cast<quillon::CodexBridgeExtension *>(rig.runtime.get()));
    }

    void withoutAKitRequestsPassUnchanged()
    {
        Rig rig(false);
        rig.startThread();
        rig.startTurn();
        QCOMPARE(rig.engine.methods(), QStringList({"thread/start", "turn/start"}));
        QVERIFY(!rig.engine.sent[0].params["config"]["mcp_servers"].contains("zelvora_services"));
        QVERIFY(!rig.runtime->task());
        // Two requests but one load: the runtime remembers that there is no kit and does not look
        // again each time.
        QCOMPARE(rig.loads, 1);
    }

    void aTurnGetsTheToolsAndItsCallsRun()
    {
        Rig rig;
        const Json reply = rig.startThread();
        QCOMPARE(QString::fromStdString(reply["thread"]["id"].get<std::string>()), kThread);
        const Json &sent = rig.engine.sent[0].params;
        // The studio's own entries and features stay.
        QVERIFY(sent["config"]["mcp_servers"].contains("pellicor_browser"));
        QVERIFY(sent["config"]["features"]["default_mode_request_user_input"] == Json(true));
        const Json entry = entryOf(sent);
        const QString lease = rig.lease();
        QCOMPARE(lease.size(), 64);
        // Built from the live endpoint address and the current lease, so the entry is compared
        // whole. The approval mode is added by hand because the binding's own config does not
        // decide it.
        Json expected = rig.binding->config(rig.runtime->endpoint().address(), lease);
        expected["default_tools_approval_mode"] = "approve";
        QCOMPARE(QString::fromStdString(entry.dump()), QString::fromStdString(expected.dump()));
        QVERIFY(QString::fromStdString(entry["env"]["ZELVORA_SERVICE_ENDPOINT"].get<std::string>())
                    .startsWith(QStringLiteral("tcp:127.0.0.1:")));
        rig.startTurn();
        QVERIFY(rig.runtime->task());
        QCOMPARE(rig.runtime->task()->turnId, QStringLiteral("turn-1"));
        // The first turn keeps the lease already handed out with thread/start; a new one would not
        // match the environment of the started tools server.
        QCOMPARE(rig.runtime->task()->lease, lease);
        QVERIFY(rig.runtime->browserSession());
        QCOMPARE(rig.runtime->browserSession()->scope(), kOwner);
        QCOMPARE(rig.runtime->browserSession()->directory(), rig.home.dataDir() + QStringLiteral("/browser"));

        const Json result = zelvora::test::awaitTask(rig.runtime->_dispatch(Rig::call(lease)));
        QVERIFY(result == Json({{"accounts", Json::array()}}));
        QCOMPARE(rig.executed.size(), std::size_t(1));
        QVERIFY(rig.executed[0].second["operation"] == Json("status"));
        // The executor gets the very task the runtime holds, not an equal copy.
        QVERIFY(rig.executed[0].first == rig.runtime->task());
        QVERIFY(!rig.runtime->callRunning());
    }

    // Tools get their lease through the thread's config, so the runtime has to leave and resume
    // the thread by itself before the second turn in order to hand over a new one.
    void aSecondTurnRenewsTheLease()
    {
        Rig rig;
        rig.startThread();
        rig.startTurn();
        const QString first = rig.lease();
        rig.complete("turn-1");
        QVERIFY(!rig.runtime->turnActive());
        rig.startTurn();
        // The test asked only for a thread and two turns; the unsubscribe and the resume between
        // them come from the runtime.
        QCOMPARE(rig.engine.methods(),
                 QStringList({"thread/start", "turn/start", "thread/unsubscribe", "thread/resume", "turn/start"}));
        const Json &resume = rig.engine.sent[3].params;
        QVERIFY(resume["threadId"] == Json(kThread.toStdString()));
        // The resume reuses the parameters of the start, such as the studio's own server, but
        // drops this key.
        QVERIFY(!resume.contains("ephemeral"));
        QVERIFY(resume["config"]["mcp_servers"].contains("pellicor_browser"));
        const QString second = rig.lease();
        QVERIFY(second != first);
        QCOMPARE(QString::fromStdString(entryOf(resume)["env"]["ZELVORA_SERVICE_LEASE"].get<std::string>()), second);
        // The thread is the same, yet the lease of the finished turn no longer admits a call.
        QCOMPARE(rig.dispatchRefusal(Rig::call(first)), kNoAdmission);
        QCOMPARE(rig.dispatchRefusal(Rig::call(second)), QString());
    }

    void aTurnWaitsForTheToolsServerToStart()
    {
        Rig rig;
        rig.startThread();
        const auto status = [&rig](const char *value) {
            rig.runtime->_event(Json{{"method", "mcpServer/startupStatus/updated"},
                                     {"params", {{"threadId", kThread.toStdString()}, {"name", "zelvora_services"}, {"status", value}}}});
        };
        // Only a reported "starting" holds the turn back. The other tests send no status, and
        // their turns start at once.
        status("starting");
        zelvora::test::Outcome<Json> out;
        auto runner = zelvora::test::capture(
            rig.runtime->request(QStringLiteral("turn/start"), rig.turnParams(), rig.engine.sender()), &out);
        // Lets the event loop run, so that a turn sent too early would have time to show up in the
        // list.
        QTest::qWait(50);
        QCOMPARE(rig.engine.methods(), QStringList({"thread/start"}));
        status("ready");
        zelvora::test::finish(out);
        QCOMPARE(rig.engine.methods(), QStringList({"thread/start", "turn/start"}));
        QVERIFY(rig.runtime->task());
    }

    void resumingAUsedThreadUnsubscribesFirst()
    {
        Rig rig;
        rig.startThread();
        rig.startTurn();
        rig.complete("turn-1");
        // "notLoaded" is good enough: the engine holds no thread to leave, so the resume goes
        // ahead.
        rig.engine.scripted["thread/unsubscribe"].push_back([](const Json &) { return Json{{"status", "notLoaded"}}; });
        rig.request(QStringLiteral("thread/resume"), Json{{"threadId", kThread.toStdString()}});
        QCOMPARE(rig.engine.methods().mid(2), QStringList({"thread/unsubscribe", "thread/resume"}));
        // "notSubscribed" on the other hand stops the resume. The reply is queued now but meant
        // for the second resume below.
        rig.engine.scripted["thread/unsubscribe"].push_back([](const Json &) { return Json{{"status", "notSubscribed"}}; });
        // The thread was resumed just above and has had no turn since, so this start sends no
        // unsubscribe and leaves the queued reply alone.
        rig.startTurn();
        rig.complete("turn-2");
        QCOMPARE(rig.refusal(QStringLiteral("thread/resume"), Json{{"threadId", kThread.toStdString()}}),
                 QStringLiteral("Не удалось обновить инструменты чата"));
        // The failed request forgot the session.
        QCOMPARE(rig.refusal(QStringLiteral("turn/start"), rig.turnParams()),
                 QStringLiteral("Выберите чат заново, чтобы подключить инструменты сервисов"));
    }

    void aTurnForAnotherThreadIsRefused()
    {
        Rig rig;
        rig.startThread();
        QCOMPARE(rig.refusal(QStringLiteral("turn/start"), rig.turnParams(QStringLiteral("thread-2"))),
                 QStringLiteral("Выберите чат заново, чтобы подключить инструменты сервисов"));
        // A start for another thread replaces the session.
        rig.request(QStringLiteral("thread/start"), Json{{"threadId", "thread-2"}});
        QCOMPARE(rig.refusal(QStringLiteral("turn/start"), rig.turnParams()),
                 QStringLiteral("Выберите чат заново, чтобы подключить инструменты сервисов"));
        // The new session belongs to thread-2, so the turn refused at the beginning is now
        // accepted.
        QCOMPARE(rig.refusal(QStringLiteral("turn/start"), rig.turnParams(QStringLiteral("thread-2"))), QString());
    }

    void aRefusedTurnStartDoesNotBlockTheNext_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("error reply") << 0;
        QTest::newRow("no turn id") << 1;
    }

    void aRefusedTurnStartDoesNotBlockTheNext()
    {
        QFETCH(int, kind);
        Rig rig;
        rig.startThread();
        // Both kinds mean that no turn can be confirmed: an error reply, or a reply without an id
        // that a later completion could match.
        rig.engine.scripted["turn/start"].push_back([kind](const Json &) -> Json {
            if (kind == 0)
                throw quillon::RpcFailure(QStringLiteral("thread not found"), -32600);
            return Json{{"turn", Json::object()}};
        });
        QCOMPARE(rig.refusal(QStringLiteral("turn/start"), rig.turnParams()),
                 kind == 0 ? QStringLiteral("thread not found") : QStringLiteral("Не подтверждено начало поручения"));
        // A definite failure releases the turn at once; a timeout, tested next, does not.
        QVERIFY(!rig.runtime->turnActive());
        QVERIFY(!rig.runtime->task());
        // The scripted reply is used up, so the built-in answer confirms this turn.
        QCOMPARE(rig.refusal(QStringLiteral("turn/start"), rig.turnParams()), QString());
        QVERIFY(rig.runtime->task());
    }

    // After a timeout the engine may still have started the turn, so the runtime counts it as
    // active until a completion arrives.
    void aTimedOutTurnStartWaitsForItsCompletion()
    {
        Rig rig;
        rig.startThread();
        rig.engine.scripted["turn/start"].push_back(
            [](const Json &) -> Json { throw quillon::RpcTimeout(QStringLiteral("turn/start")); });
        // The error is thrown at once; the 45 seconds are only part of its text.
        QCOMPARE(rig.refusal(QStringLiteral("turn/start"), rig.turnParams()), QStringLiteral("Codex не ответил за 45 с"));
        QVERIFY(rig.runtime->turnActive());
        QCOMPARE(rig.refusal(QStringLiteral("turn/start"), rig.turnParams()),
                 QStringLiteral("Сначала дождитесь завершения текущего поручения"));
        rig.complete("turn-x", QStringLiteral("thread-2")); // another thread's turn
        QVERIFY(rig.runtime->turnActive());
        // No id came back from the start, so a completion with any id on the same thread has to
        // end the turn.
        rig.complete("turn-unknown");
        QVERIFY(!rig.runtime->turnActive());
        QCOMPARE(rig.refusal(QStringLiteral("turn/start"), rig.turnParams()), QString());
    }

    // The number of other completions that arrive before the one for turn-1. The runtime remembers
    // sixteen early ones, so with 16 others turn-1 is the seventeenth and is lost.
    void anEarlyCompletionLeavesNoTask_data()
    {
        QTest::addColumn<int>("others");
        QTest::newRow("remembered") << 0;
        QTest::newRow("seventeenth is not remembered") << 16;
    }

    void anEarlyCompletionLeavesNoTask()
    {
        QFETCH(int, others);
        Rig rig;
        rig.startThread();
        rig.engine.holdTurnStart = true;
        zelvora::test::Outcome<Json> out;
        auto runner = zelvora::test::capture(rig.runtime->request(QStringLiteral("turn/start"), rig.turnParams(),
                                                                  rig.engine.sender()),
                                             &out);
        for (int i = 0; i < others; ++i)
            rig.complete("other-" + std::to_string(i));
        // Arrives while the start is still held, before the reply has told the runtime that its
        // turn is turn-1.
        rig.complete("turn-1");
        rig.engine.gate.start(0);
        zelvora::test::finish(out);
        // With no others the early completion is matched, leaving neither an active turn nor a
        // task. With 16 it was not kept, so the turn counts as running and gets its task.
        QCOMPARE(rig.runtime->turnActive(), others > 0);
        QCOMPARE(bool(rig.runtime->task()), others > 0);
    }

    void aCallDuringTheTurnStartWaitsForItsTask()
    {
        Rig rig;
        rig.startThread();
        // The lease is known from the thread start onwards, so a tool can call before the turn's
        // reply has created the task.
        const QString lease = rig.lease();
        rig.engine.holdTurnStart = true;
        zelvora::test::Outcome<Json> turn;
        auto turnRunner = zelvora::test::capture(
            rig.runtime->request(QStringLiteral("turn/start"), rig.turnParams(), rig.engine.sender()), &turn);
        zelvora::test::Outcome<Json> call;
        auto callRunner = zelvora::test::capture(rig.runtime->_dispatch(Rig::call(lease)), &call);
        QTest::qWait(30);
        // Neither run nor refused: the call is waiting for the task.
        QVERIFY(!call.done);
        rig.engine.gate.start(0);
        zelvora::test::finish(turn);
        zelvora::test::finish(call);
        QCOMPARE(rig.executed.size(), std::size_t(1));
    }

    void interruptDropsTheTaskAndKeepsTheTurn()
    {
        Rig rig;
        rig.startThread();
        rig.startTurn();
        rig.request(QStringLiteral("turn/interrupt"), Json{{"threadId", kThread.toStdString()}, {"turnId", "turn-1"}});
        QCOMPARE(rig.engine.methods().last(), QStringLiteral("turn/interrupt"));
        QVERIFY(!rig.runtime->task());
        // An interrupt is only a request, so the task goes at once but the turn stays active until
        // the engine reports its completion.
        QVERIFY(rig.runtime->turnActive());
        QCOMPARE(rig.dispatchRefusal(Rig::call(rig.lease())), kNoAdmission);
        rig.complete("turn-1");
        QVERIFY(!rig.runtime->turnActive());
    }

    void withoutAnOwnerScopeNoTaskIsMade()
    {
        Rig rig;
        rig.scope.reset();
        rig.startThread();
        // The tools are still offered without an owner; what is missing is the task, so their
        // calls are refused.
        QVERIFY(entryOf(rig.engine.sent[0].params).is_object());
        rig.startTurn();
        QVERIFY(!rig.runtime->task());
        QVERIFY(!rig.runtime->browserSession());
        QCOMPARE(rig.dispatchRefusal(Rig::call(rig.lease())), kNoAdmission);
    }

    // Each row changes one thing in a valid status call; the text tells whether admission, the
    // shape of the call or the argument checks stopped it.
    void refusedCalls_data()
    {
        QTest::addColumn<Json>("extra");
        QTest::addColumn<QString>("expected");
        QTest::newRow("seventh key") << Json{{"more", 1}} << kNoAdmission;
        QTest::newRow("version 2") << Json{{"version", 2}} << kNoAdmission;
        // The version must be the integer 1; 1.0 is refused although the two are equal as numbers.
        QTest::newRow("version 1.0") << Json{{"version", 1.0}} << kNoAdmission;
        QTest::newRow("foreign lease") << Json{{"lease", std::string(64, 'f')}} << kNoAdmission;
        QTest::newRow("operation not text") << Json{{"operation", 3}} << QStringLiteral("Некорректный вызов сервисов");
        QTest::newRow("args not a map") << Json{{"args", Json::array()}} << QStringLiteral("Некорректный вызов сервисов");
        // Has the right shape and lease, so it gets as far as the argument checks, where a status
        // call may not name an account.
        QTest::newRow("validation") << Json{{"account", "x"}} << QStringLiteral("Неверный контекст запроса сервиса");
    }

    void refusedCalls()
    {
        QFETCH(Json, extra);
        QFETCH(QString, expected);
        Rig rig;
        rig.startThread();
        rig.startTurn();
        QCOMPARE(rig.dispatchRefusal(Rig::call(rig.lease(), extra)), expected);
        QVERIFY(rig.executed.empty());
    }

    // The same call again (by its request id), while it runs or after: it
    // waits for the first run and takes its outcome; it never runs again.
    void aRepeatedCallTakesTheFirstOutcome()
    {
        Rig rig;
        rig.startThread();
        rig.startTurn();
        rig.holdExecution = true;
        const Json call = Rig::call(rig.lease());
        zelvora::test::Outcome<Json> first;
        auto firstRunner = zelvora::test::capture(rig.runtime->_dispatch(call), &first);
        // The dispatch runs up to the hold without the event loop, so the first run has already
        // begun here and the repeat meets it in progress.
        QCOMPARE(rig.executed.size(), std::size_t(1));
        zelvora::test::Outcome<Json> repeat;
        auto repeatRunner = zelvora::test::capture(rig.runtime->_dispatch(call), &repeat);
        // Another call waits for no one: one call runs at a time.
        QCOMPARE(rig.dispatchRefusal(Rig::call(rig.lease(), Json{{"request_id", "request-0002"}})), kNoAdmission);
        QVERIFY(!repeat.done);
        // One release is enough for both, since the repeat waits for the first run and not for the
        // gate.
        rig.executionGate.start(0);
        zelvora::test::finish(first);
        zelvora::test::finish(repeat);
        QVERIFY(*repeat.value == *first.value);
        // Without a hold, a wrong second run would finish and show in the count below instead of
        // blocking the test.
        rig.holdExecution = false;
        QVERIFY(zelvora::test::awaitTask(rig.runtime->_dispatch(call)) == *first.value);
        QCOMPARE(rig.executed.size(), std::size_t(1));
        // The request id names one call: other content under it is refused.
        const Json other = Json{{"operation", "read"}, {"account", std::string(64, 'a')},
                                {"args", Json{{"capability", "mail.read"}}}};
        // This read would be valid under an id of its own; it is refused because request-0001
        // already belongs to the status call.
        QCOMPARE(rig.dispatchRefusal(Rig::call(rig.lease(), other)),
                 QStringLiteral("Некорректный вызов сервисов"));
        QCOMPARE(rig.executed.size(), std::size_t(1));
        // A new turn starts with no runs.
        rig.complete("turn-1");
        rig.startTurn();
        // The same request id runs again because outcomes are kept per turn, which brings the
        // count to two.
        zelvora::test::awaitTask(rig.runtime->_dispatch(Rig::call(rig.lease())));
        QCOMPARE(rig.executed.size(), std::size_t(2));
    }

    // A failed run is the outcome of its repeats too.
    void aRepeatOfAFailedCallFailsAlike()
    {
        Rig rig;
        rig.startThread();
        rig.startTurn();
        rig.duringExecution = [] {
            throw quillon::FormatError(QStringLiteral("x"), QStringLiteral("Аккаунт недоступен"));
        };
        QCOMPARE(rig.dispatchRefusal(Rig::call(rig.lease())), QStringLiteral("Аккаунт недоступен"));
        // The executor would succeed now, so the second failure can only be the remembered one.
        rig.duringExecution = [] {};
        QCOMPARE(rig.dispatchRefusal(Rig::call(rig.lease())), QStringLiteral("Аккаунт недоступен"));
        QCOMPARE(rig.executed.size(), std::size_t(1));
        QVERIFY(!rig.runtime->callRunning());
    }

    void aTaskThatEndsDuringItsCallGetsNoResult()
    {
        Rig rig;
        rig.startThread();
        rig.startTurn();
        // The link goes stale inside the executor, which still returns normally. The runtime
        // therefore has to check the task again after the run, before it hands out the result.
        rig.duringExecution = [&rig] { rig.linkCurrent = false; };
        QCOMPARE(rig.dispatchRefusal(Rig::call(rig.lease())), QStringLiteral("Поручение остановлено; старый результат не выдан"));
        QVERIFY(!rig.runtime->callRunning());
        // sync drops the task that is no longer current.
        rig.runtime->sync();
        QVERIFY(!rig.runtime->task());
    }

    void aDamagedKitFailsUntilTheEngineReconnects()
    {
        Rig rig;
        rig.loadFailure = std::make_exception_ptr(quillon::FormatError(
            QStringLiteral("kit"), QStringLiteral("Проверка инструментов сервисов не пройдена")));
        QCOMPARE(rig.refusal(QStringLiteral("thread/start")), QStringLiteral("Проверка инструментов сервисов не пройдена"));
        // The failure is remembered: the turn gets the same text without a second load, and
        // neither request reaches the engine.
        QCOMPARE(rig.refusal(QStringLiteral("turn/start"), rig.turnParams()),
                 QStringLiteral("Проверка инструментов сервисов не пройдена"));
        QCOMPARE(rig.loads, 1);
        QVERIFY(rig.engine.sent.empty());
        // A disconnect clears the remembered failure, so the next thread start loads the kit again
        // and the count becomes two.
        rig.runtime->_event(Json{{"method", "bridge/disconnected"}, {"params", {{"code", 1}}}});
        rig.loadFailure = nullptr;
        QCOMPARE(rig.refusal(QStringLiteral("thread/start")), QString());
        QCOMPARE(rig.loads, 2);
    }

    void closingDetachesAndPassesOn()
    {
        Rig rig;
        rig.startThread();
        zelvora::test::awaitTask(rig.runtime->close());
        QVERIFY(rig.bridge.extension() == nullptr);
        // The closed runtime still accepts requests but passes them on untouched, so a start that
        // came without a config reaches the engine without one.
        rig.request(QStringLiteral("thread/start"), Json{{"threadId", "thread-3"}});
        QVERIFY(!rig.engine.sent.back().params.contains("config"));
        QCOMPARE(rig.dispatchRefusal(Rig::call(rig.lease())), kNoAdmission);
        QVERIFY(rig.runtime->endpoint().isClosed());
    }
};

ZELVORA_TEST(AgentRuntimeTest)
#include "agent_runtime_test.moc"
