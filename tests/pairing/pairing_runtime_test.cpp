#include "await_task.h"
#include "test_support.h"

#include "clock.h"
#include "pairing_runtime.h"
#include "relay_client.h"

#include <QTest>

#include <deque>

using namespace quillon;
using zelvora::test::awaitTask;

namespace {

const char kInvitation[] = "0123456789abcdef0123456789abcdef";

// The eight operations over scripted answers; every call is counted.
struct Script {
    TestClock clock;
    std::optional<PairingContext> context = PairingContext{QStringLiteral("https://relay.test/"),
                                                           QStringLiteral("net-1"), QStringLiteral("dev-1")};
    std::optional<Json> pending;
    // Each result call takes the next answer; the last one stays.
    std::deque<std::function<Json()>> results;
    std::function<void()> sendEffect = [] {};
    std::function<void()> completeEffect = [] {};
    qint64 resultDelayMs = 0;
    int pendingCalls = 0;
    int resultCalls = 0;
    int sendCalls = 0;
    int adoptCalls = 0;
    int completeCalls = 0;
    int finishCalls = 0;
    int changes = 0;
    std::unique_ptr<PairingRuntime> runtime;

    Script()
    {
        Json p = Json::object();
        p["id"] = kInvitation;
        p["network"] = "net-1";
        p["target"] = "host-1";
        pending = p;
        PairingRuntime::Operations ops;
        ops.context = [this] { return context; };
        ops.pending = [this]() -> QCoro::Task<std::optional<Json>> {
            ++pendingCalls;
            // A copy: GCC 12 moves from a member named in co_return.
            std::optional<Json> copy = pending;
            co_return copy;
        };
        ops.result = [this](QString id) -> QCoro::Task<Json> {
            ++resultCalls;
            if (id != QLatin1String(kInvitation))
                throw UserError(QStringLiteral("other id"));
            if (resultDelayMs)
                co_await clock.sleep(resultDelayMs);
            const std::function<Json()> answer = results.front();
            if (results.size() > 1)
                results.pop_front();
            co_return answer();
        };
        ops.send = [this](Json, PairingContext) -> QCoro::Task<> {
            ++sendCalls;
            sendEffect();
            co_return;
        };
        ops.adopt = [this](Json packet) -> QCoro::Task<> {
            ++adoptCalls;
            if (!packet.contains("body"))
                throw FormatError(QStringLiteral("no body"), QStringLiteral("Подпись владельца сети не подтверждена"));
            co_return;
        };
        ops.complete = [this](PairingContext) -> QCoro::Task<> {
            ++completeCalls;
            completeEffect();
            co_return;
        };
        ops.finish = [this](QString) -> QCoro::Task<> {
            ++finishCalls;
            pending.reset();
            co_return;
        };
        ops.changed = [this] { ++changes; };
        runtime = std::make_unique<PairingRuntime>(ops, clock);
    }

    void answer(std::function<Json()> next) { results.push_back(std::move(next)); }
    void answerPhase(const std::string &phase)
    {
        answer([phase] {
            Json r = Json::object();
            r["phase"] = phase;
            if (phase == "complete")
                r["packet"] = Json::parse(R"({"body": "e30=", "mac": "AA=="})");
            return r;
        });
    }
    void tick() { awaitTask(runtime->tick()); }
    QString phase() const { return runtime->phase(); }
    qint64 delay() const { return runtime->scheduledDelay().value_or(-1); }
};

Json failWith(int status)
{
    throw RelayFailure(status, QStringLiteral("Отказ"));
}

} // namespace

class PairingRuntimeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void outcomes_data();
    void outcomes();
    void waitingPollsEveryThreeSeconds();
    void failuresBackOff();
    void missingResultPostsAndAsksAgain();
    void completeKeepsShowingComplete();
    void deferredCompletionRetriesTheAdoption();
    void pauseDropsTheRunningStep();
    void twoTicksRunOneStep();
    void newContextStartsFromIdle();
};

void PairingRuntimeTest::outcomes_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("phase");
    QTest::addColumn<qint64>("delay");
    QTest::newRow("pending") << "pending" << "waiting" << qint64(3000);
    QTest::newRow("complete") << "complete" << "complete" << qint64(-1);
    QTest::newRow("other phase") << "other" << "invalid_result" << qint64(-1);
    QTest::newRow("complete without packet") << "complete bare" << "invalid_result" << qint64(-1);
    QTest::newRow("403 on the result") << "403" << "review_required" << qint64(-1);
    QTest::newRow("410 on the result") << "410" << "review_required" << qint64(-1);
    QTest::newRow("500 on the result") << "500" << "retrying" << qint64(6000);
    QTest::newRow("409 on the post") << "post 409" << "blocked" << qint64(-1);
    QTest::newRow("refused response") << "bad packet" << "review_required" << qint64(-1);
    QTest::newRow("target is this device") << "own target" << "scope_mismatch" << qint64(-1);
    QTest::newRow("other network") << "other network" << "scope_mismatch" << qint64(-1);
    QTest::newRow("peer is another device") << "other peer" << "scope_mismatch" << qint64(-1);
    QTest::newRow("invitation in capitals") << "capital id" << "scope_mismatch" << qint64(-1);
    QTest::newRow("no pending pairing") << "none" << "idle" << qint64(-1);
}

void PairingRuntimeTest::outcomes()
{
    QFETCH(QString, script);
    QFETCH(QString, phase);
    QFETCH(qint64, delay);
    Script s;
    if (script == "pending" || script == "complete" || script == "other")
        s.answerPhase(script.toStdString());
    else if (script == "complete bare")
        s.answer([] { return Json::parse(R"({"phase": "complete", "packet": "x"})"); });
    else if (script == "403" || script == "410" || script == "500") {
        const int status = script.toInt();
        s.answer([status] {
            // The link's result operation: 401, 403 and 410 need review.
            if (status == 500)
                return failWith(500);
            throw FormatError(QStringLiteral("status"), QStringLiteral("Подключение требует проверки"));
        });
    } else if (script == "post 409") {
        s.answerPhase("missing");
        s.sendEffect = [] { throw PairingBlocked(QStringLiteral("blocked")); };
    } else if (script == "bad packet") {
        s.answer([] { return Json::parse(R"({"phase": "complete", "packet": {"mac": "AA=="}})"); });
    } else {
        s.answerPhase("pending");
        if (script == "own target")
            (*s.pending)["target"] = "dev-1";
        else if (script == "other network")
            (*s.pending)["network"] = "net-2";
        else if (script == "other peer")
            (*s.pending)["peer"] = "dev-2";
        else if (script == "capital id")
            (*s.pending)["id"] = "0123456789ABCDEF0123456789abcdef";
        else if (script == "none")
            s.pending.reset();
    }
    s.tick();
    QCOMPARE(s.phase(), phase);
    QCOMPARE(s.delay(), delay);
    QCOMPARE(s.runtime->message(), PairingRuntime::messageOf(phase));
    if (phase == "complete")
        QCOMPARE(s.finishCalls, 1);
}

void PairingRuntimeTest::waitingPollsEveryThreeSeconds()
{
    Script s;
    s.answerPhase("pending");
    s.runtime->start();
    QTRY_COMPARE(s.resultCalls, 1);
    QCOMPARE(s.phase(), QStringLiteral("waiting"));
    for (int poll = 2; poll <= 4; ++poll) {
        s.clock.advance(2999);
        QCOMPARE(s.resultCalls, poll - 1);
        s.clock.advance(1);
        QTRY_COMPARE(s.resultCalls, poll);
        QCOMPARE(s.delay(), qint64(3000));
    }
    // start with the same context runs nothing.
    s.runtime->start();
    QCoreApplication::processEvents();
    QCOMPARE(s.resultCalls, 4);
}

void PairingRuntimeTest::failuresBackOff()
{
    Script s;
    s.answer([] { return failWith(502); });
    s.tick();
    QCOMPARE(s.phase(), QStringLiteral("retrying"));
    const qint64 expected[] = {6000, 12000, 24000, 30000, 30000};
    for (const qint64 delay : expected) {
        QCOMPARE(s.delay(), delay);
        const int before = s.resultCalls;
        s.clock.advance(delay - 1);
        QCOMPARE(s.resultCalls, before);
        s.clock.advance(1);
        QTRY_COMPARE(s.resultCalls, before + 1);
    }
    QCOMPARE(s.runtime->attempts(), 6);
    s.results.clear();
    s.answerPhase("pending");
    s.clock.advance(30'000);
    QTRY_COMPARE(s.phase(), QStringLiteral("waiting"));
    QCOMPARE(s.runtime->attempts(), 0);
    QCOMPARE(s.delay(), qint64(3000));
}

void PairingRuntimeTest::missingResultPostsAndAsksAgain()
{
    Script s;
    s.answerPhase("missing");
    s.answerPhase("pending");
    s.tick();
    QCOMPARE(s.sendCalls, 1);
    QCOMPARE(s.resultCalls, 2);
    QCOMPARE(s.phase(), QStringLiteral("waiting"));
}

void PairingRuntimeTest::completeKeepsShowingComplete()
{
    Script s;
    s.answerPhase("complete");
    s.tick();
    QCOMPARE(s.phase(), QStringLiteral("complete"));
    QCOMPARE(s.adoptCalls, 1);
    QCOMPARE(s.completeCalls, 1);
    QCOMPARE(s.finishCalls, 1);
    s.tick();
    QCOMPARE(s.pendingCalls, 2);
    QCOMPARE(s.resultCalls, 1);
    QCOMPARE(s.phase(), QStringLiteral("complete"));
}

void PairingRuntimeTest::deferredCompletionRetriesTheAdoption()
{
    Script s;
    s.answerPhase("complete");
    s.completeEffect = [] { throw UserError(QStringLiteral("Завершение подключения временно отложено")); };
    s.tick();
    QCOMPARE(s.phase(), QStringLiteral("retrying"));
    QCOMPARE(s.finishCalls, 0);
    QCOMPARE(s.delay(), qint64(6000));
    s.completeEffect = [] {};
    s.clock.advance(6000);
    QTRY_COMPARE(s.phase(), QStringLiteral("complete"));
    QCOMPARE(s.adoptCalls, 2);
    QCOMPARE(s.finishCalls, 1);
}

void PairingRuntimeTest::pauseDropsTheRunningStep()
{
    Script s;
    s.answerPhase("pending");
    s.resultDelayMs = 1000;
    zelvora::test::Outcome<bool> step;
    auto running = zelvora::test::captureVoid(s.runtime->tick(), &step);
    QCOMPARE(s.phase(), QStringLiteral("checking"));
    // As the owner's cancel does: the pending pairing goes, then the pause.
    s.pending.reset();
    s.runtime->pause();
    QCOMPARE(s.phase(), QStringLiteral("idle"));
    s.clock.advance(1000);
    zelvora::test::finish(step);
    QTRY_COMPARE(s.pendingCalls, 2);
    QCOMPARE(s.phase(), QStringLiteral("idle"));
    QVERIFY(!s.runtime->message());
    QCOMPARE(s.delay(), qint64(-1));
    QCOMPARE(s.resultCalls, 1);
}

void PairingRuntimeTest::twoTicksRunOneStep()
{
    Script s;
    s.answerPhase("pending");
    s.resultDelayMs = 500;
    zelvora::test::Outcome<bool> first;
    zelvora::test::Outcome<bool> second;
    auto a = zelvora::test::captureVoid(s.runtime->tick(), &first);
    auto b = zelvora::test::captureVoid(s.runtime->tick(), &second);
    s.clock.advance(500);
    zelvora::test::finish(first);
    zelvora::test::finish(second);
    QCOMPARE(s.pendingCalls, 1);
    QCOMPARE(s.resultCalls, 1);
    QCOMPARE(s.phase(), QStringLiteral("waiting"));
}

void PairingRuntimeTest::newContextStartsFromIdle()
{
    Script s;
    s.answer([] { return failWith(502); });
    s.tick();
    QCOMPARE(s.runtime->attempts(), 1);
    s.results.clear();
    s.answerPhase("pending");
    s.context->networkId = QStringLiteral("net-2");
    (*s.pending)["network"] = "net-2";
    s.runtime->start();
    QTRY_COMPARE(s.phase(), QStringLiteral("waiting"));
    QCOMPARE(s.runtime->attempts(), 0);
    // Disposed: nothing runs and nothing is shown.
    s.runtime->dispose();
    const int calls = s.resultCalls;
    s.clock.advance(3000);
    s.tick();
    QCOMPARE(s.resultCalls, calls);
}

ZELVORA_TEST(PairingRuntimeTest)
#include "pairing_runtime_test.moc"
