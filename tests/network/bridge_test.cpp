#include "link_rig.h"

#include "crypto.h"
#include "network_bridge.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace {

// Compared whole with connectionStatus(), so a new wording in the link needs the same change here.
const QString kReady = QStringLiteral("Пульт подключён");

Json frame(const char *type)
{
    Json message = Json::object();
    message["type"] = type;
    return message;
}

// The frames of one type the relay received, in order.
std::vector<Json> framesOf(RelayStandIn &relay, const char *type)
{
    std::vector<Json> found;
    for (const Json &message : relay.bridgeFrames()) {
        // Not every logged frame has a type: the token frame has none, and the null default then
        // matches no name. The is_object() test comes first because value() throws on other kinds
        // of JSON.
        if (message.is_object() && message.value("type", Json()) == type)
            found.push_back(message);
    }
    return found;
}

// A trusted host signed in on the stand-in, its bridge open and waiting.
struct BridgeRig {
    // Declared ahead of the link because members are destroyed in reverse order: the link goes
    // first, while its relay and clock still exist.
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<NetworkLink> link;

    BridgeRig()
    {
        relay.setRoutes(accountRoutes());
        link = rig.link(relay.base());
        awaitTask(link->adoptIdentity(signInResult()));
        // A channel that fails to open is merely logged and the constructor returns as usual; the
        // checks in the test body are what fail.
        if (!bridgeOpened(relay))
            qWarning() << "bridge did not open:" << link->connectionStatus() << link->statusDetail();
    }
    // Counts the snapshots before sending, so an older one cannot pass for the answer: with one
    // already logged, it waits for a second. Returns false when the wait runs out, hence the
    // QVERIFY around its calls.
    bool ready()
    {
        const std::size_t before = framesOf(relay, "snapshot").size();
        relay.bridgeSend(frame("ready"));
        // The snapshot that answers "ready" has reached the relay.
        return waitUntil([&] { return link->bridgeReady() && framesOf(relay, "snapshot").size() > before; });
    }
};

} // namespace

class BridgeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void addressOfTheBase_data();
    void addressOfTheBase();
    void tokenFrameThenReadyAndSnapshot();
    void closeCodes_data();
    void closeCodes();
    void challengeWindow_data();
    void challengeWindow();
    void consoleMessagesAreRefused();
    void aLinkThatGoesEndsTheAttemptWaitingForReady();
    void fileReceiveErrorReachesListeners();
};

// The scheme turns from https to wss and from http to ws, while port and folder stay. A base with
// or without its final slash gives the same address, with one slash before "bridge".
void BridgeTest::addressOfTheBase_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("address");
    QTest::newRow("https root") << QStringLiteral("https://relay.test/") << QStringLiteral("wss://relay.test/bridge");
    QTest::newRow("https no path") << QStringLiteral("https://relay.test") << QStringLiteral("wss://relay.test/bridge");
    QTest::newRow("https folder") << QStringLiteral("https://relay.test/brennik/")
                                  << QStringLiteral("wss://relay.test/brennik/bridge");
    QTest::newRow("http loopback") << QStringLiteral("http://127.0.0.1:8080/")
                                   << QStringLiteral("ws://127.0.0.1:8080/bridge");
}

void BridgeTest::addressOfTheBase()
{
    QFETCH(QString, base);
    QFETCH(QString, address);
    QCOMPARE(NetworkLink::bridgeAddress(QUrl(base)).toString(), address);
}

void BridgeTest::tokenFrameThenReadyAndSnapshot()
{
    BridgeRig b;
    // Read without a wait: the rig's constructor must not return before the token frame has
    // reached the relay.
    const std::vector<Json> sent = b.relay.bridgeFrames();
    QVERIFY(!sent.empty());
    JSON_COMPARE(sent.front(), Json::parse(R"({"token": "token-0123456789abcdef"})"));
    QVERIFY(!b.link->bridgeReady());
    QVERIFY(b.ready());
    QCOMPARE(b.link->connectionStatus(), kReady);
    // One snapshot in total. Had another gone out before "ready", ready() would have waited for a
    // second and the count would be past 1.
    QVERIFY(waitUntil([&] { return framesOf(b.relay, "snapshot").size() == 1; }));
    const Json snapshot = framesOf(b.relay, "snapshot").front();
    JSON_COMPARE(snapshot["app_version"], Json("0.28.9+320"));
    QCOMPARE(b.relay.requests().filter(QStringLiteral("WS ")).first(), QStringLiteral("WS /bridge"));
}

void BridgeTest::closeCodes_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("retries");
    QTest::newRow("4003") << 4003 << QStringLiteral("Доступ отключён — проверьте вход и доверие") << false;
    QTest::newRow("4009") << 4009 << QStringLiteral("Прежний канал ещё занят. Ждём и подключаемся автоматически…")
                          << true;
}

// Closes a ready channel with the row's code, then checks the status shown, whether access is
// stopped, and whether a new channel is asked for as the clock moves.
void BridgeTest::closeCodes()
{
    QFETCH(int, code);
    QFETCH(QString, status);
    QFETCH(bool, retries);
    BridgeRig b;
    QVERIFY(b.ready());
    // The log still holds the "WS /bridge" of the first opening, which would be taken for a retry
    // below.
    b.relay.clearLog();
    QCOMPARE(b.relay.bridgeClose(code), 1);
    QVERIFY(waitUntil([&] { return !b.link->bridgeReady(); }));
    QCOMPARE(b.link->connectionStatus(), status);
    QCOMPARE(b.link->accessStopped(), !retries);
    // The test clock moves by advance() alone, so the due time can be compared exactly. A missing
    // plan reads as -1 and fails the comparison.
    if (retries)
        QCOMPARE(b.link->nextBridgeAttempt().value_or(-1), b.rig.clock.monotonicMillis() + 2'000);
    // The watchdog's steps: nothing before 2 s, a new channel after.
    b.rig.clock.advance(1'999);
    // Gives the event loop time to carry out a retry that came too early; without it the next
    // check would look before such a request could arrive.
    QTest::qWait(50);
    QVERIFY(!b.relay.requests().contains(QStringLiteral("WS /bridge")));
    // Now 1'999 + 3'001 = 5'000 ms after the close, past the 2'000 ms at which the retry is due.
    b.rig.clock.advance(3'001);
    // With 4003 the wait is meant to run out, so it is kept short; with 4009 it ends as soon as
    // the request is seen.
    QCOMPARE(waitUntil([&] { return b.relay.requests().contains(QStringLiteral("WS /bridge")); }, retries ? 10000 : 1500), retries);
}

void BridgeTest::challengeWindow_data()
{
    QTest::addColumn<int>("window");
    QTest::addColumn<bool>("answered");
    QTest::newRow("60 s") << 60 << true;
    QTest::newRow("61 s") << 61 << false;
}

// A challenge that lives 60 s is answered with a proof and the channel stays; at 61 s the link
// drops the channel and sends no proof.
void BridgeTest::challengeWindow()
{
    QFETCH(int, window);
    QFETCH(bool, answered);
    BridgeRig b;
    QVERIFY(b.ready());
    const QString key = awaitTask(b.link->deviceVault().publicKey());
    // Taken from the rig's clock, as the link judges time by it, not by the system's.
    const qint64 issued = b.rig.clock.unixSeconds();
    // The fields are the same in both rows and describe the current sign-in, so the refusal at 61
    // s can come from the window alone.
    Json context = Json::object();
    context["version"] = 1;
    context["kind"] = "remembered-session";
    context["purpose"] = "bridge";
    context["device"] = "dev-1";
    context["network"] = "net-1";
    context["audience"] = b.relay.base().toString().toStdString();
    context["public_key"] = key.toStdString();
    context["result_key_hash"] = quillon::resourceHash(QByteArray("token-0123456789abcdef")).toStdString();
    context["issued"] = issued;
    context["expires"] = issued + window;
    Json challenge = frame("remembered_challenge");
    challenge["context"] = context;
    b.relay.bridgeSend(challenge);
    if (answered) {
        QVERIFY(waitUntil([&] { return !framesOf(b.relay, "remembered_proof").empty(); }));
        const Json proof = framesOf(b.relay, "remembered_proof").front()["proof"];
        QVERIFY(quillon::verifySignedRecord(proof, key));
        QVERIFY(b.link->bridgeReady());
    } else {
        // The channel's end shows that the challenge was handled; before that, a missing proof
        // would mean nothing.
        QVERIFY(waitUntil([&] { return !b.link->bridgeReady(); }));
        QVERIFY(framesOf(b.relay, "remembered_proof").empty());
    }
}

// Sends three messages without a signed request. Each changes the status detail, but just the
// plain command for job-3 is also answered with a failed job_state.
void BridgeTest::consoleMessagesAreRefused()
{
    const QString refusal = QStringLiteral("Проверка безопасности: команда не подтверждена. Нужен обновлённый "
                                           "привязанный пульт; при потере ответа не повторяйте автоматически.");
    BridgeRig b;
    QVERIFY(b.ready());
    Json stop = frame("stop");
    stop["job_id"] = "job-1";
    stop["sender_id"] = "phone-1";
    b.relay.bridgeSend(stop);
    QVERIFY(waitUntil([&] { return b.link->statusDetail() == refusal; }));

    // The "followup-v1:" request id gets this command a refusal of its own. That text also
    // replaces the one left by "stop", so the later wait for the general refusal sees a new one.
    Json followUp = frame("command");
    followUp["job_id"] = "job-2";
    followUp["request_id"] = "followup-v1:job-2:turn-1:1";
    b.relay.bridgeSend(followUp);
    QVERIFY(waitUntil([&] {
        return b.link->statusDetail() == QStringLiteral("Дополнение нельзя преобразовать в новое поручение");
    }));

    Json command = frame("command");
    command["job_id"] = "job-3";
    command["sender_id"] = "phone-1";
    command["text"] = "Сделай сайт";
    b.relay.bridgeSend(command);
    QVERIFY(waitUntil([&] { return !framesOf(b.relay, "job_state").empty(); }));
    QVERIFY(waitUntil([&] { return b.link->statusDetail() == refusal; }));
    const std::vector<Json> states = framesOf(b.relay, "job_state");
    QCOMPARE(states.size(), std::size_t(1));
    Json expected = frame("job_state");
    expected["job_id"] = "job-3";
    expected["state"] = "failed";
    expected["detail"] = refusal.toStdString();
    JSON_COMPARE(states.front(), expected);
}

// No event loop may run after a link is gone (the program ending): an
// attempt it left waiting for "ready" would stay suspended for good, so it
// ends before the link does.
void BridgeTest::aLinkThatGoesEndsTheAttemptWaitingForReady()
{
    BridgeRig b;
    // The attempt of the sign-in ends with the channel; the next is the test's own.
    QCOMPARE(b.relay.bridgeClose(4009), 1);
    // Shows that the sign-in's attempt has ended; the log may be cleared only after that, or its
    // frames could be taken for the next attempt's.
    QVERIFY(waitUntil([&] { return b.link->bridgeFailures() == 1; }));
    b.relay.clearLog();
    QCoro::Task<> attempt = b.link->recoverConnection(true);
    // Its token frame is out: it waits for "ready", which never comes.
    QVERIFY(waitUntil([&] { return !b.relay.bridgeFrames().empty(); }));
    QVERIFY(!attempt.isReady());
    b.link.reset();
    // No event loop runs between the reset and this check, so destroying the link must itself
    // finish the attempt.
    QVERIFY(attempt.isReady());
    awaitTask(std::move(attempt));
}

// The files page redraws on the link's notice: a failed receive shows at
// once, and so does its clearing.
void BridgeTest::fileReceiveErrorReachesListeners()
{
    BridgeRig b;
    // Holds the error a listener reads at each notice. Comparing the last entry with the current
    // value shows that the notice came after the change, not before it.
    std::vector<std::optional<QString>> seen;
    QObject::connect(b.link.get(), &NetworkLink::changed, b.link.get(),
                     [&] { seen.push_back(b.link->fileReceiveError()); });
    Json routes = accountRoutes();
    // Kept as the last route, since the second half of the test edits it through back().
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/transfers"), 500, Json{{"detail", "Сбой"}}));
    b.relay.setRoutes(routes);
    QVERIFY(b.ready());
    QVERIFY(waitUntil([&] { return b.link->fileReceiveError().has_value(); }));
    QVERIFY(b.link->fileReceiveError()->startsWith(QStringLiteral("Не удалось принять файл: ")));
    QVERIFY(!seen.empty() && seen.back() == b.link->fileReceiveError());

    routes.back()["status"] = 200;
    routes.back()["body"] = Json{{"items", Json::array()}};
    b.relay.setRoutes(routes);
    // No call here asks for another receive: the clock's step is what brings the link to ask
    // again, and the empty list then clears the error.
    b.rig.clock.advance(5'000);
    QVERIFY(waitUntil([&] { return !b.link->fileReceiveError().has_value(); }));
    QVERIFY(!seen.back().has_value());
}

ZELVORA_TEST(BridgeTest)

#include "bridge_test.moc"
