#include "codex_bridge.h"
#include "engine_fixture.h"
#include "json_metatype.h"
#include "sigpipe_disposition.h"
#include "test_support.h"

#include <QFile>
#include <QObject>
#include <QTest>

#include <qcoro/qcorotask.h>

using namespace zelvora::test;
using quillon::CodexBridge;
using quillon::Json;
using quillon::RpcFailure;

namespace {

Json initializeAnswer() { return Json{{"initialize", Json::array({{{"result", {{"userAgent", "fake"}}}}})}}; }

Json scenarioWith(Json script, Json answers = Json::object())
{
    Json all = initializeAnswer();
    for (auto it = answers.begin(); it != answers.end(); ++it)
        all[it.key()] = it.value();
    return Json{{"answers", all}, {"script", std::move(script)}};
}

// More than a pipe holds: its writing meets the end of a reader that stopped.
Json pipeFillingParams() { return Json{{"pad", std::string(1 << 20, 'x')}}; }

void startBridge(CodexBridge &bridge, const FakeEngineRun &run)
{
    awaitTask(bridge.start(run.engine(), run.folder()));
}

class RecordingExtension : public quillon::CodexBridgeExtension {
public:
    QStringList methods;
    int disconnects = 0;
    QCoro::Task<Json> request(const QString &method, const Json &params, quillon::EngineRequest passOn) override
    {
        methods << method;
        if (method == QLatin1String("turn/start"))
            throw quillon::UserError(QStringLiteral("Сначала дождитесь завершения текущего поручения"));
        co_return co_await passOn(method, params);
    }
    void disconnected() noexcept override { ++disconnects; }
};

} // namespace

class BridgeTest : public QObject {
    Q_OBJECT
private slots:
    void handshakeIsFirstAndExact_data();
    void handshakeIsFirstAndExact();
    void childEnvironmentAndArguments();
    void idsContinueAcrossRestart();
    void repliesInAnyOrder();
    void replyShapes_data();
    void replyShapes();
    void notificationsAndServerRequestsAreEvents();
    void respondAndUnsupportedWriteExactLines();
    void unusableLinesGiveOneProtocolError_data();
    void unusableLinesGiveOneProtocolError();
    void linesEndAtLfCrLfAndLoneCr();
    void emptyLinesAreSkipped_data();
    void emptyLinesAreSkipped();
    void linesPastTheLimitsAreOneProtocolError_data();
    void linesPastTheLimitsAreOneProtocolError();
    void engineExitFailsPendingAndEmitsOneEvent();
    void writeToAGoneEngineFailsOnTheLink_data();
    void writeToAGoneEngineFailsOnTheLink();
    void destroyingWithAWriteQueuedToAGoneEngineEndsCleanly();
    void closeDuringInitialize();
    void closeDuringSpawnCancels();
    void requestTimesOutAfter45Seconds();
    void goneLinkResumesNoCaller();
    void refusesScriptsAndSecondStart();
    void noProcessMeansNotConnected();
    void extensionSlot();
    void threadConfigLetsTheEngineAsk_data();
    void threadConfigLetsTheEngineAsk();
};

void BridgeTest::handshakeIsFirstAndExact_data()
{
    QTest::addColumn<bool>("experimental");
    QTest::addColumn<QString>("initializeLine");
    QTest::newRow("plain") << false
                           << QStringLiteral(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"ai_brennik","title":"Зельвора","version":"0.2.0"}}})");
    QTest::newRow("experimental")
        << true
        << QStringLiteral(R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"ai_brennik","title":"Зельвора","version":"0.2.0"}}})");
}

void BridgeTest::handshakeIsFirstAndExact()
{
    QFETCH(bool, experimental);
    QFETCH(QString, initializeLine);
    FakeEngineRun run(scenarioWith(Json::array()));
    CodexBridge bridge;
    bridge.experimentalApi = experimental;
    startBridge(bridge, run);
    QTRY_COMPARE(run.recorded().size(), 2);
    QCOMPARE(run.recorded().at(0), initializeLine);
    QCOMPARE(run.recorded().at(1), QStringLiteral(R"({"method":"initialized","params":{}})"));
    bridge.close();
}

void BridgeTest::childEnvironmentAndArguments()
{
    FakeEngineRun run(scenarioWith(Json::array({{{"await", "initialized"}}, {{"report", true}}})));
    qputenv("CODEX_THREAD_ID", "thread-of-the-parent");
    CodexBridge bridge;
    EventLog log(bridge);
    startBridge(bridge, run);
    qunsetenv("CODEX_THREAD_ID");
    QTRY_COMPARE(log.count("fake/started"), 1);
    const Json params = log.events.back()["params"];
    JSON_COMPARE(params["args"], Json::array({"app-server", "--listen", "stdio://"}));
    QVERIFY(params["env"]["CODEX_THREAD_ID"].is_null());
    QCOMPARE(QString::fromStdString(params["cwd"].get<std::string>()), run.folder());
    bridge.close();
}

void BridgeTest::idsContinueAcrossRestart()
{
    FakeEngineRun run(scenarioWith(Json::array(), Json{{"ping", Json::array({{{"result", {{"pong", true}}}}})}}));
    CodexBridge bridge;
    startBridge(bridge, run);
    JSON_COMPARE(awaitTask(bridge.request(QStringLiteral("ping"))), (Json{{"pong", true}}));
    bridge.close();
    startBridge(bridge, run);
    QTRY_COMPARE(run.recorded().size(), 5);
    JSON_COMPARE(Json::parse(run.recorded().at(0).toStdString())["id"], Json(1));
    JSON_COMPARE(Json::parse(run.recorded().at(2).toStdString())["id"], Json(2));
    JSON_COMPARE(Json::parse(run.recorded().at(3).toStdString())["id"], Json(3));
    JSON_COMPARE(Json::parse(run.recorded().at(3).toStdString())["method"], Json("initialize"));
    bridge.close();
}

void BridgeTest::repliesInAnyOrder()
{
    FakeEngineRun run(scenarioWith(Json::array({{{"await", "first"}, {"as", "a"}},
                                                {{"await", "second"}, {"as", "b"}},
                                                {{"write", {{"id", "$b"}, {"result", {{"which", "second"}}}}}},
                                                {{"write", {{"id", "$a"}, {"result", {{"which", "first"}}}}}}})));
    CodexBridge bridge;
    startBridge(bridge, run);
    Outcome<Json> first, second;
    auto a = capture(bridge.request(QStringLiteral("first")), &first);
    auto b = capture(bridge.request(QStringLiteral("second")), &second);
    QTRY_VERIFY(first.done && second.done);
    JSON_COMPARE(*first.value, (Json{{"which", "first"}}));
    JSON_COMPARE(*second.value, (Json{{"which", "second"}}));
    QCOMPARE(bridge.pendingCount(), 0);
    bridge.close();
}

void BridgeTest::replyShapes_data()
{
    QTest::addColumn<QString>("reply"); // "$id" becomes the request id
    QTest::addColumn<QString>("kind");  // result | rpc | writer
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("code"); // 0: none
    QTest::newRow("null result") << R"({"id":$id,"result":null})" << "result" << "{}" << 0;
    QTest::newRow("no result") << R"({"id":$id})" << "result" << "{}" << 0;
    QTest::newRow("error null") << R"({"id":$id,"error":null,"result":{"a":1}})" << "result" << R"({"a":1})" << 0;
    QTest::newRow("error first") << R"({"error":{"code":-32600,"message":"bad"},"id":$id})" << "rpc" << "bad" << -32600;
    QTest::newRow("method not found") << R"({"id":$id,"error":{"code":-32601,"message":"nope"}})" << "rpc" << "nope" << -32601;
    QTest::newRow("text code") << R"({"id":$id,"error":{"code":"x","message":"nope"}})" << "rpc" << "nope" << 0;
    QTest::newRow("float code") << R"({"id":$id,"error":{"code":1.5,"message":"m"}})" << "rpc" << "m" << 0;
    QTest::newRow("message kept untrimmed") << R"({"id":$id,"error":{"message":"  spaced  "}})" << "rpc" << "  spaced  " << 0;
    QTest::newRow("active writer") << R"({"id":$id,"error":{"code":-32000,"message":"  thread th_1-x already has an active writer \n"}})"
                                   << "writer" << "" << 0;
    QTest::newRow("result not an object") << R"({"id":$id,"result":[1]})" << "protocol" << "" << 0;
    QTest::newRow("error not an object") << R"({"id":$id,"error":"boom"})" << "protocol" << "" << 0;
    QTest::newRow("writer with more words") << R"({"id":$id,"error":{"message":"thread t1 already has an active writer now"}})"
                                            << "rpc" << "thread t1 already has an active writer now" << 0;
}

void BridgeTest::replyShapes()
{
    QFETCH(QString, reply);
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    QFETCH(int, code);
    FakeEngineRun run(scenarioWith(Json::array(), Json{{"probe", Json::array({{{"raw", reply.toStdString() + "\n"}}})}}));
    CodexBridge bridge;
    EventLog log(bridge);
    startBridge(bridge, run);
    Outcome<Json> outcome;
    auto task = capture(bridge.request(QStringLiteral("probe")), &outcome);
    if (kind == QLatin1String("protocol")) {
        // The entry was already taken: the request is left to its time-out.
        QTRY_COMPARE(log.count("bridge/protocolError"), 1);
        QVERIFY(!outcome.done);
        QCOMPARE(bridge.pendingCount(), 0);
        bridge.close();
        return;
    }
    QTRY_VERIFY(outcome.done);
    if (kind == QLatin1String("result")) {
        QVERIFY(!outcome.failure);
        JSON_COMPARE(*outcome.value, Json::parse(expected.toStdString()));
    } else {
        QVERIFY(outcome.failure);
        try {
            std::rethrow_exception(outcome.failure);
        } catch (const quillon::ThreadWriterConflict &e) {
            QCOMPARE(kind, QStringLiteral("writer"));
            QVERIFY(e.text().startsWith(QStringLiteral("Этот чат уже открыт в другом окне Codex или VS Code.")));
            QVERIFY(!e.code());
        } catch (const RpcFailure &e) {
            QCOMPARE(kind, QStringLiteral("rpc"));
            QCOMPARE(e.message(), expected);
            QCOMPARE(e.code().has_value(), code != 0);
            if (code)
                QCOMPARE(*e.code(), qint64(code));
        }
    }
    bridge.close();
}

void BridgeTest::notificationsAndServerRequestsAreEvents()
{
    const Json textIdReply = {{"id", "7"}, {"result", {{"x", 1}}}};
    const Json serverRequest = {{"id", 40}, {"method", "item/tool/requestUserInput"}, {"params", {{"q", "?"}}}};
    const Json notification = {{"method", "turn/started"}, {"params", {{"threadId", "t"}}}, {"emittedAtMs", 5}};
    FakeEngineRun run(scenarioWith(Json::array({{{"await", "initialized"}},
                                                {{"write", textIdReply}},
                                                {{"write", serverRequest}},
                                                {{"write", notification}}})));
    CodexBridge bridge;
    EventLog log(bridge);
    startBridge(bridge, run);
    QTRY_COMPARE(log.events.size(), std::size_t(3));
    JSON_COMPARE(log.events[0], textIdReply);
    JSON_COMPARE(log.events[1], serverRequest);
    JSON_COMPARE(log.events[2], notification);
    bridge.close();
}

void BridgeTest::respondAndUnsupportedWriteExactLines()
{
    FakeEngineRun run(scenarioWith(Json::array()));
    CodexBridge bridge;
    startBridge(bridge, run);
    bridge.respond(Json(40), Json{{"answers", {{"q", "да"}}}});
    bridge.unsupported(Json("req-9"));
    QTRY_COMPARE(run.recorded().size(), 4);
    QCOMPARE(run.recorded().at(2), QStringLiteral(R"({"id":40,"result":{"answers":{"q":"да"}}})"));
    QCOMPARE(run.recorded().at(3),
             QStringLiteral(R"({"id":"req-9","error":{"code":-32601,"message":"This client does not support this request. No permission granted."}})"));
    bridge.close();
}

void BridgeTest::unusableLinesGiveOneProtocolError_data()
{
    QTest::addColumn<QByteArray>("bad");
    QTest::newRow("not json") << QByteArray("this is not json\n");
    QTest::newRow("array") << QByteArray("[1,2]\n");
    QTest::newRow("number") << QByteArray("42\n");
    QTest::newRow("broken utf-8") << QByteArray("{\"method\":\"x\",\"params\":{\"t\":\"\xff\"}}\n");
}

void BridgeTest::unusableLinesGiveOneProtocolError()
{
    QFETCH(QByteArray, bad);
    // Sent as hex: a malformed byte cannot travel inside the JSON scenario.
    FakeEngineRun run(scenarioWith(Json::array({{{"await", "initialized"}},
                                                {{"rawHex", bad.toHex().toStdString()}},
                                                {{"write", {{"method", "after"}, {"params", Json::object()}}}}})));
    CodexBridge bridge;
    EventLog log(bridge);
    startBridge(bridge, run);
    QTRY_COMPARE(log.count("after"), 1);
    QCOMPARE(log.events.size(), std::size_t(2));
    JSON_COMPARE(log.events[0], (Json{{"method", "bridge/protocolError"}}));
    bridge.close();
}

void BridgeTest::linesEndAtLfCrLfAndLoneCr()
{
    FakeEngineRun run(scenarioWith(
        Json::array({{{"await", "initialized"}},
                     {{"raw", "{\"method\":\"a\"}\r\n{\"method\":\"b\"}\r{\"method\":\"c\"}\n{\"method\":\"d\"}\r"}},
                     {{"sleepMs", 50}},
                     {{"raw", "{\"method\":\"e\"}\n"}}})));
    CodexBridge bridge;
    EventLog log(bridge);
    startBridge(bridge, run);
    QTRY_COMPARE(log.events.size(), std::size_t(5));
    const char *expected[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 5; ++i)
        JSON_COMPARE(log.events[std::size_t(i)]["method"], Json(expected[i]));
    bridge.close();
}

void BridgeTest::emptyLinesAreSkipped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");
    QTest::newRow("one line feed") << "\n" << 1;
    QTest::newRow("carriage returns and line feeds") << "\r\n\r\r\n\n" << 1;
    QTest::newRow("a mebibyte of line feeds") << "\n" << (1 << 20);
}

void BridgeTest::emptyLinesAreSkipped()
{
    QFETCH(QString, text);
    QFETCH(int, count);
    FakeEngineRun run(scenarioWith(Json::array({{{"await", "initialized"}},
                                                {{"repeat", {{"count", count}, {"text", text.toStdString()}}}},
                                                {{"write", {{"method", "after"}, {"params", Json::object()}}}}})));
    CodexBridge bridge;
    EventLog log(bridge);
    startBridge(bridge, run);
    QTRY_COMPARE(log.count("after"), 1);
    QCOMPARE(log.events.size(), std::size_t(1));
    bridge.close();
}

void BridgeTest::linesPastTheLimitsAreOneProtocolError_data()
{
    // The reply or notification is written by the engine; "$id" becomes the request id.
    QTest::addColumn<QString>("kind");
    QTest::newRow("deep error message in a reply") << "reply";
    QTest::newRow("deep notification params") << "notification";
    QTest::newRow("line longer than the limit") << "oversize";
}

void BridgeTest::linesPastTheLimitsAreOneProtocolError()
{
    QFETCH(QString, kind);
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const Json after = {{"method", "after"}, {"params", Json::object()}};
    Json script = Json::array({{{"await", "initialized"}}});
    Json answers = Json::object();
    if (kind == QLatin1String("reply")) {
        answers["probe"] = Json::array({{{"raw", R"({"id":$id,"error":{"message":)" + deep + "}}\n" + after.dump() + "\n"}}});
    } else if (kind == QLatin1String("notification")) {
        script.push_back({{"raw", R"({"method":"deep","params":)" + deep + "}\n"}});
        script.push_back({{"write", after}});
    } else {
        // A little past the limit, in pieces of 64 KiB, then the line's end.
        const long pieces = long(quillon::kMaxEngineLineBytes / 65536) + 1;
        script.push_back({{"raw", R"({"method":"huge","params":{"text":")"}});
        script.push_back({{"repeat", {{"count", pieces}, {"text", std::string(65536, 'x')}}}});
        script.push_back({{"raw", "\"}}\n"}});
        script.push_back({{"write", after}});
    }
    FakeEngineRun run(scenarioWith(script, answers));
    CodexBridge bridge;
    EventLog log(bridge);
    startBridge(bridge, run);
    Outcome<Json> probe;
    std::optional<QCoro::Task<>> task;
    if (kind == QLatin1String("reply"))
        task.emplace(capture(bridge.request(QStringLiteral("probe")), &probe));
    QTRY_COMPARE_WITH_TIMEOUT(log.count("after"), 1, 30'000);
    QCOMPARE(log.events.size(), std::size_t(2));
    JSON_COMPARE(log.events[0], (Json{{"method", "bridge/protocolError"}}));
    // The unreadable reply settled nothing.
    QVERIFY(!probe.done);
    bridge.close();
    if (task) {
        QTRY_VERIFY(probe.done);
        QCOMPARE(failureText(probe.failure), QStringLiteral("Соединение закрыто"));
    }
}

void BridgeTest::engineExitFailsPendingAndEmitsOneEvent()
{
    FakeEngineRun run(scenarioWith(Json::array({{{"await", "work"}}, {{"await", "more"}}, {{"exit", 3}}})));
    CodexBridge bridge;
    EventLog log(bridge);
    startBridge(bridge, run);
    Outcome<Json> work, more;
    auto a = capture(bridge.request(QStringLiteral("work")), &work);
    auto b = capture(bridge.request(QStringLiteral("more")), &more);
    QTRY_VERIFY(work.done && more.done);
    QCOMPARE(failureText(work.failure), QStringLiteral("Связь с Codex закрылась (3)"));
    QCOMPARE(failureText(more.failure), QStringLiteral("Связь с Codex закрылась (3)"));
    QTRY_COMPARE(log.count("bridge/disconnected"), 1);
    JSON_COMPARE(log.events.back(), (Json{{"method", "bridge/disconnected"}, {"params", {{"code", 3}}}}));
    QVERIFY(!bridge.hasProcess());
    Outcome<Json> later;
    auto c = capture(bridge.request(QStringLiteral("later")), &later);
    QVERIFY(later.done);
    QCOMPARE(failureText(later.failure), QStringLiteral("Codex не подключён"));
    QTest::qWait(50);
    QCOMPARE(log.count("bridge/disconnected"), 1);
}

void BridgeTest::writeToAGoneEngineFailsOnTheLink_data()
{
    QTest::addColumn<Json>("tail");
    QTest::addColumn<QString>("failure");
    QTest::newRow("exits") << Json::array({{{"exitOnInput", 0}}}) << QStringLiteral("Связь с Codex закрылась (0)");
    // Alive but deaf: only the failed write tells, and the link ends it.
    QTest::newRow("stops reading") << Json::array({{{"closeInput", true}}, {{"sleepMs", 60000}}})
                                   << QStringLiteral("Связь с Codex закрылась (-9)");
}

void BridgeTest::writeToAGoneEngineFailsOnTheLink()
{
    QFETCH(Json, tail);
    QFETCH(QString, failure);
    const SigpipeDisposition asTheProgramRuns(SIG_IGN);
    Json script = Json::array({{{"await", "initialized"}}});
    for (const Json &step : tail)
        script.push_back(step);
    FakeEngineRun run(scenarioWith(script));
    quillon::TestClock clock;
    CodexBridge bridge(clock);
    EventLog log(bridge);
    startBridge(bridge, run);
    Outcome<Json> work;
    auto task = capture(bridge.request(QStringLiteral("work"), pipeFillingParams()), &work);
    QTRY_VERIFY(work.done);
    QCOMPARE(failureText(work.failure), failure);
    QTRY_COMPARE(log.count("bridge/disconnected"), 1);
    QVERIFY(!bridge.hasProcess());
}

void BridgeTest::destroyingWithAWriteQueuedToAGoneEngineEndsCleanly()
{
    FakeEngineRun run(scenarioWith(Json::array({{{"await", "initialized"}}, {{"exitOnInput", 0}}})));
    quillon::TestClock clock;
    Outcome<Json> queued;
    auto bridge = std::make_unique<CodexBridge>(clock);
    startBridge(*bridge, run);
    // Nothing ignores the signal from here on (Qt ignores it once, at its
    // first write to a child): a write that raised it would end the test program.
    const SigpipeDisposition unguarded(SIG_DFL);
    // Queued with no turn of the loop between: the destructor's wait is
    // what writes it, to an engine that ends once it begins to come.
    auto waiting = capture(bridge->request(QStringLiteral("queued"), pipeFillingParams()), &queued);
    bridge.reset();
    QTest::qWait(100);
    QVERIFY(!queued.done);
}

void BridgeTest::closeDuringInitialize()
{
    // The engine never answers "initialize".
    FakeEngineRun run(Json{{"script", Json::array()}});
    CodexBridge bridge;
    EventLog log(bridge);
    Outcome<bool> started;
    auto task = captureVoid(bridge.start(run.engine(), run.folder()), &started);
    QTRY_COMPARE(run.recorded().size(), 1);
    bridge.close();
    QTRY_VERIFY(started.done);
    QCOMPARE(failureText(started.failure), QStringLiteral("Соединение закрыто"));
    QTest::qWait(100);
    QCOMPARE(log.count("bridge/disconnected"), 0);
    QVERIFY(!bridge.hasProcess());
}

void BridgeTest::closeDuringSpawnCancels()
{
    FakeEngineRun run(scenarioWith(Json::array()));
    CodexBridge bridge;
    Outcome<bool> started;
    auto task = captureVoid(bridge.start(run.engine(), run.folder()), &started);
    bridge.close();
    QTRY_VERIFY(started.done);
    QCOMPARE(failureText(started.failure), QStringLiteral("Подключение отменено"));
    QVERIFY(!bridge.hasProcess());
    // The link can be started again afterwards.
    startBridge(bridge, run);
    QVERIFY(bridge.hasProcess());
    bridge.close();
}

// Its callers are its owner's code, which goes with it: resuming them would
// run on a dead object.
void BridgeTest::goneLinkResumesNoCaller()
{
    FakeEngineRun run(scenarioWith(Json::array({{{"await", "slow"}, {"as", "slow"}}, {{"sleepMs", 300}},
                                                {{"write", {{"id", "$slow"}, {"result", {{"late", true}}}}}}})));
    quillon::TestClock clock;
    Outcome<Json> slow;
    {
        auto bridge = std::make_unique<CodexBridge>(clock);
        startBridge(*bridge, run);
        auto waiting = capture(bridge->request(QStringLiteral("slow")), &slow);
        QTRY_COMPARE(run.recorded().size(), 3);
        bridge.reset();
        clock.advance(CodexBridge::kRequestTimeoutMs);
        QTest::qWait(500);
    }
    QVERIFY(!slow.done);
}

void BridgeTest::requestTimesOutAfter45Seconds()
{
    FakeEngineRun run(scenarioWith(Json::array({{{"await", "slow"}, {"as", "slow"}},
                                                {{"await", "trigger"}, {"as", "trigger"}},
                                                {{"write", {{"id", "$slow"}, {"result", {{"late", true}}}}}},
                                                {{"write", {{"id", "$trigger"}, {"result", {{"ok", true}}}}}}})));
    quillon::TestClock clock;
    CodexBridge bridge(clock);
    startBridge(bridge, run);
    Outcome<Json> slow;
    auto a = capture(bridge.request(QStringLiteral("slow")), &slow);
    QTRY_COMPARE(run.recorded().size(), 3);
    clock.advance(CodexBridge::kRequestTimeoutMs - 1);
    QTest::qWait(20);
    QVERIFY(!slow.done);
    clock.advance(1);
    QTRY_VERIFY(slow.done);
    bool timedOut = false;
    try {
        std::rethrow_exception(slow.failure);
    } catch (const RpcFailure &) {
        QFAIL("a time-out must not be an RpcFailure");
    } catch (const quillon::RpcTimeout &) {
        timedOut = true;
    }
    QVERIFY(timedOut);
    QCOMPARE(bridge.pendingCount(), 0);
    // The reply that comes after the limit finds nothing and changes nothing.
    JSON_COMPARE(awaitTask(bridge.request(QStringLiteral("trigger"))), (Json{{"ok", true}}));
    QCOMPARE(bridge.pendingCount(), 0);
    bridge.close();
}

void BridgeTest::refusesScriptsAndSecondStart()
{
    FakeEngineRun run(scenarioWith(Json::array()));
    const QString script = run.home().file(QStringLiteral("codex"));
    writeFile(script, "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString marker = run.home().file(QStringLiteral("started"));
    CodexBridge bridge;
    Outcome<bool> refused;
    auto task = captureVoid(bridge.start(script, run.folder()), &refused);
    QVERIFY(refused.done);
    QCOMPARE(failureText(refused.failure), QStringLiteral("Укажите native codex.exe, а не codex.cmd или скрипт."));
    QVERIFY(!bridge.hasProcess());
    QCOMPARE(run.recorded().size(), 0);

    startBridge(bridge, run);
    Outcome<bool> second;
    auto again = captureVoid(bridge.start(run.engine(), run.folder()), &second);
    QVERIFY(second.done);
    QCOMPARE(failureText(second.failure), QStringLiteral("Соединение уже открыто"));
    QVERIFY(bridge.hasProcess());
    bridge.close();
}

void BridgeTest::noProcessMeansNotConnected()
{
    CodexBridge bridge;
    Outcome<Json> outcome;
    auto task = capture(bridge.request(QStringLiteral("thread/list")), &outcome);
    QVERIFY(outcome.done);
    QCOMPARE(failureText(outcome.failure), QStringLiteral("Codex не подключён"));
    QVERIFY_THROWS_EXCEPTION(RpcFailure, bridge.respond(Json(1), Json::object()));
    QVERIFY_THROWS_EXCEPTION(RpcFailure, bridge.unsupported(Json(1)));
    bridge.close(); // safe with nothing running
}

void BridgeTest::extensionSlot()
{
    FakeEngineRun run(scenarioWith(Json::array({{{"await", "initialized"}}, {{"await", "quit"}}, {{"exit", 0}}}),
                                   Json{{"model/list", Json::array({{{"result", {{"data", Json::array()}}}}})}}));
    CodexBridge bridge;
    RecordingExtension extension, other;
    bridge.attachExtension(&extension);
    QVERIFY_THROWS_EXCEPTION(quillon::BridgeStateError, bridge.attachExtension(&other));
    startBridge(bridge, run);
    JSON_COMPARE(awaitTask(bridge.request(QStringLiteral("model/list"))), (Json{{"data", Json::array()}}));
    Outcome<Json> refused;
    auto task = capture(bridge.request(QStringLiteral("turn/start")), &refused);
    QTRY_VERIFY(refused.done);
    QCOMPARE(failureText(refused.failure), QStringLiteral("Сначала дождитесь завершения текущего поручения"));
    QCOMPARE(extension.methods, (QStringList{"initialize", "model/list", "turn/start"}));
    // _request bypasses the extension.
    Outcome<Json> direct;
    auto quit = capture(bridge._request(QStringLiteral("quit")), &direct);
    QTRY_VERIFY(direct.done);
    QCOMPARE(extension.methods.size(), 3);
    QCOMPARE(extension.disconnects, 1); // the engine exited
    bridge.close();
    QCOMPARE(extension.disconnects, 2);
    bridge.detachExtension(&other); // not the one attached: nothing changes
    QCOMPARE(bridge.extension(), &extension);
    bridge.detachExtension(&extension);
    QCOMPARE(bridge.extension(), nullptr);
}

void BridgeTest::threadConfigLetsTheEngineAsk_data()
{
    QTest::addColumn<QString>("tools");
    QTest::addColumn<QString>("config");
    QTest::newRow("no tools") << QStringLiteral("null")
                              << QStringLiteral(R"({"features":{"default_mode_request_user_input":true}})");
    QTest::newRow("tool servers kept first")
        << QStringLiteral(R"({"mcp_servers":{"browser":{"command":"b"}}})")
        << QStringLiteral(R"({"mcp_servers":{"browser":{"command":"b"}},"features":{"default_mode_request_user_input":true}})");
    QTest::newRow("other features kept")
        << QStringLiteral(R"({"features":{"x":false,"default_mode_request_user_input":false}})")
        << QStringLiteral(R"({"features":{"x":false,"default_mode_request_user_input":true}})");
}

void BridgeTest::threadConfigLetsTheEngineAsk()
{
    QFETCH(QString, tools);
    QFETCH(QString, config);
    QCOMPARE(QString::fromStdString(quillon::engineThreadConfig(Json::parse(tools.toStdString())).dump()), config);
}

ZELVORA_TEST(BridgeTest)
#include "bridge_test.moc"
