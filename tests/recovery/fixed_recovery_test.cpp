/*
 * Drives the fixed recovery client against an in-memory emergency service and checks what it sends
 * and what it leaves in the vault. A request is journalled under a request id before it is sent;
 * an accepted reply is then stored in the same record as its result and phase. Later calls work
 * from that record: a poll looks up an answered attempt by its number and sends an unanswered one
 * again under its old id. Several tests build a new client for each step, so the attempt has to
 * survive through the stored state and not through the client object.
 */
#include "recovery_rig.h"

#include "fixed_recovery_client.h"

#include <QTest>

using namespace recovery_test;
using namespace zelvora::test;
using quillon::FixedRecoveryClient;
using quillon::Json;

namespace {

const QString kRequests = QStringLiteral("/api/emergency/recovery/v1/requests");
const std::string kKey = "net-1/dev-1/host-7";

// The emergency service: one attempt per request id, numbered from 1.
struct EmergencyServer {
    std::map<std::string, Json> attempts;
    // Changes the reply before it goes out (a reply for another attempt ...).
    std::function<void(Json &)> tamper;

    Json operator()(const QString &path, const Json &body)
    {
        Json reply;
        if (path == kRequests) {
            const std::string id = body["request_id"].get<std::string>();
            // A known id gets its existing attempt back, so sending one id twice leaves a single
            // attempt. The number is taken before the insert: with an empty map it is 0 + 1 = 1,
            // and the lookup path then ends in "/1".
            if (!attempts.contains(id)) {
                Json attempt = Json::object();
                attempt["id"] = qint64(attempts.size()) + 1;
                attempt["request_id"] = id;
                attempt["target"] = body["target"];
                attempt["operation"] = body["operation"];
                attempt["phase"] = "pending";
                attempt["code"] = "busy_or_unknown";
                attempt["details"] = Json::object({{"stage", "received"}});
                attempts[id] = attempt;
            }
            reply = attempts[id];
        } else {
            for (const auto &[id, attempt] : attempts)
                if (kRequests + u'/' + QString::number(attempt["id"].get<qint64>()) == path)
                    reply = attempt;
            if (reply.is_null())
                throw quillon::RelayFailure(404, QStringLiteral("Попытка не найдена"));
        }
        // The reply is a copy, so tampering changes this one answer while the attempt kept in the
        // map stays intact for later calls.
        if (tamper)
            tamper(reply);
        return reply;
    }

    // Moves the service's side only. The client's stored record keeps its old phase until a poll
    // fetches the new one.
    void setPhase(const char *phase)
    {
        for (auto &[id, attempt] : attempts)
            attempt["phase"] = phase;
    }
};

struct FixedRig : RecoveryRig {
    EmergencyServer service;
    // The reference keeps one shared service. With a copy, a later change to the phase or to
    // tamper would not reach the calls.
    FixedRig() { server = std::ref(service); }

    // Each call takes a fresh vault, so two clients from one rig share the stored state but no
    // client object, much like two runs of the program.
    FixedRecoveryClient client()
    {
        return FixedRecoveryClient(freshVault(), QStringLiteral("dev-1"), QStringLiteral("net-1"),
                                   QStringLiteral("host-7"), call());
    }
    Json stored() { return state()["fixed_recovery"][kKey]; }
    // Fits only sends whose body carries a request_id. A lookup by number sends a null body, so
    // its index must not be used here.
    std::string sentId(std::size_t index) const { return sent.at(index).second["request_id"].get<std::string>(); }
};

// An empty string means the request succeeded. The client is held by value, so it stays alive
// until awaitTask has finished its coroutine.
QString failureOfRequest(FixedRecoveryClient client, bool startNew = false)
{
    try {
        awaitTask(client.request(startNew));
    } catch (const std::exception &) {
        return failureText(std::current_exception());
    }
    return QString();
}

QString failureOfPoll(FixedRecoveryClient client)
{
    try {
        awaitTask(client.poll());
    } catch (const std::exception &) {
        return failureText(std::current_exception());
    }
    return QString();
}

} // namespace

class FixedRecoveryTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void requestIsJournalledAndRepeatedUnderItsId();
    void startNewAfterTheEnd_data();
    void startNewAfterTheEnd();
    void refusesAReplyForAnotherAttempt_data();
    void refusesAReplyForAnotherAttempt();
    void pollFollowsTheStoredAttempt();
    void pollRefusals();
    void resendsAfterACrashOrALostAnswer_data();
    void resendsAfterACrashOrALostAnswer();
    void anotherAttemptReplacedItMeanwhile();
};

void FixedRecoveryTest::requestIsJournalledAndRepeatedUnderItsId()
{
    FixedRig rig;
    FixedRecoveryClient client = rig.client();
    QCOMPARE(client.key(), QString::fromStdString(kKey));
    QVERIFY(!awaitTask(client.snapshot()));
    const Json first = awaitTask(client.request());
    const Json second = awaitTask(client.request());
    QCOMPARE(rig.sent.size(), std::size_t(2));
    QCOMPARE(rig.sentId(0), rig.sentId(1));
    const QString id = QString::fromStdString(rig.sentId(0));
    // The prefix "recovery-" takes 9 characters, which leaves 24 for the part that tells ids
    // apart.
    QCOMPARE(id.size(), 33);
    QVERIFY(id.startsWith(QStringLiteral("recovery-")));
    Json body = Json::object();
    body["target"] = "host-7";
    body["operation"] = "recover-control-v1";
    body["request_id"] = rig.sentId(0);
    // The whole body is compared, so an additional member would fail the test as surely as a wrong
    // one.
    JSON_COMPARE(rig.sent[0].second, body);
    JSON_COMPARE(first, second);
    const Json stored = rig.stored();
    JSON_COMPARE(stored["result"], first);
    JSON_COMPARE(stored["phase"], Json("pending"));
    JSON_COMPARE(*awaitTask(client.snapshot()), stored);
}

void FixedRecoveryTest::startNewAfterTheEnd_data()
{
    QTest::addColumn<QString>("phase");
    QTest::addColumn<bool>("newAttempt");
    // The last column tells whether the phase ends an attempt. One that requires review has not
    // ended, so startNew must not replace it.
    QTest::newRow("pending") << "pending" << false;
    QTest::newRow("requires_review") << "requires_review" << false;
    QTest::newRow("completed") << "completed" << true;
    QTest::newRow("failed") << "failed" << true;
    QTest::newRow("expired_not_started") << "expired_not_started" << true;
}

void FixedRecoveryTest::startNewAfterTheEnd()
{
    QFETCH(QString, phase);
    QFETCH(bool, newAttempt);
    FixedRig rig;
    awaitTask(rig.client().request());
    rig.service.setPhase(phase.toUtf8().constData());
    // The poll is what carries the phase into the stored record. Without it the next request would
    // still find "pending" there and reuse the id in all five rows.
    awaitTask(rig.client().poll());
    awaitTask(rig.client().request(true));
    // The sends are request, poll and request, at indexes 0, 1 and 2. Index 1 is the lookup and
    // has no request id, so the ids at 0 and 2 are compared.
    QCOMPARE(rig.sent.size(), std::size_t(3));
    QCOMPARE(rig.sentId(2) != rig.sentId(0), newAttempt);
    JSON_COMPARE(rig.stored()["request_id"], Json(rig.sentId(2)));
    // Without startNew the stored attempt goes out again, whatever its phase.
    awaitTask(rig.client().request());
    QCOMPARE(rig.sentId(3), rig.sentId(2));
}

void FixedRecoveryTest::refusesAReplyForAnotherAttempt_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("valueJson");
    QTest::newRow("another request id") << "request_id" << R"("recovery-someone-else")";
    QTest::newRow("another target") << "target" << R"("host-8")";
    QTest::newRow("another operation") << "operation" << R"("restart")";
    // 1.0 has the same value as the true id 1 but parses as a floating-point number, so this row
    // tests the JSON type alone.
    QTest::newRow("id not an integer") << "id" << "1.0";
    QTest::newRow("phase not a text") << "phase" << "null";
}

void FixedRecoveryTest::refusesAReplyForAnotherAttempt()
{
    QFETCH(QString, key);
    QFETCH(QString, valueJson);
    FixedRig rig;
    const Json value = Json::parse(valueJson.toStdString());
    const std::string member = key.toStdString();
    rig.service.tamper = [&](Json &reply) { reply[member] = value; };
    QCOMPARE(failureOfRequest(rig.client()), QStringLiteral("Не совпал запрос восстановления."));
    // The refused reply must leave no trace. A stored result would make the next poll look up an
    // attempt by a number taken from a reply that did not match.
    const Json stored = rig.stored();
    QVERIFY(!stored.contains("result"));
    JSON_COMPARE(stored["phase"], Json("pending"));
    // The attempt stays unanswered: polling sends the same request id again.
    rig.service.tamper = nullptr;
    awaitTask(rig.client().poll());
    QCOMPARE(rig.sent.size(), std::size_t(2));
    // The path shows which way the poll went: the plain requests path is a resend, while a stored
    // result would have led to the path ending in "/1".
    QCOMPARE(rig.sent[1].first, kRequests);
    QCOMPARE(rig.sentId(1), rig.sentId(0));
}

void FixedRecoveryTest::pollFollowsTheStoredAttempt()
{
    FixedRig rig;
    awaitTask(rig.client().request());
    rig.service.setPhase("completed");
    const Json reply = awaitTask(rig.client().poll());
    QCOMPARE(rig.sent.back().first, kRequests + QStringLiteral("/1"));
    // A lookup carries no body; the number in the path is all that names the attempt.
    JSON_COMPARE(rig.sent.back().second, Json());
    JSON_COMPARE(reply["phase"], Json("completed"));
    JSON_COMPARE(rig.stored()["phase"], Json("completed"));
    JSON_COMPARE(rig.stored()["result"], reply);
}

void FixedRecoveryTest::pollRefusals()
{
    FixedRig rig;
    QCOMPARE(failureOfPoll(rig.client()), QStringLiteral("Нет сохранённой попытки восстановления"));
    // With nothing journalled there is no id to ask about, so the poll must fail before it reaches
    // the service.
    QVERIFY(rig.sent.empty());

    awaitTask(rig.client().request());
    const Json answered = rig.stored();
    rig.service.tamper = [](Json &reply) { reply["request_id"] = "recovery-other"; };
    QCOMPARE(failureOfPoll(rig.client()), QStringLiteral("Изменилась попытка восстановления"));
    // A lookup that answers for another request must not overwrite the good result stored earlier.
    JSON_COMPARE(rig.stored(), answered);

    rig.service.tamper = nullptr;
    Json state = rig.state();
    // Attempt numbers start at 1, so 0 cannot name one. The number is checked before the path is
    // built and sent, hence the unchanged call count below.
    state["fixed_recovery"][kKey]["result"]["id"] = 0;
    rig.save(state);
    const std::size_t calls = rig.sent.size();
    QCOMPARE(failureOfPoll(rig.client()), QStringLiteral("Неверный номер попытки"));
    QCOMPARE(rig.sent.size(), calls);
}

void FixedRecoveryTest::resendsAfterACrashOrALostAnswer_data()
{
    QTest::addColumn<bool>("crash"); // else the answer is lost on the way
    QTest::newRow("stopped after the journal save") << true;
    QTest::newRow("answer lost") << false;
}

void FixedRecoveryTest::resendsAfterACrashOrALostAnswer()
{
    QFETCH(bool, crash);
    FixedRig rig;
    // The vault is used once before the counter is cleared, so that write 1 is the client's own
    // journal save.
    awaitTask(rig.vault->alias());
    rig.store->stateWrites = 0;
    if (crash) {
        rig.store->crashAfterStateWrite = 1;
    } else {
        rig.server = [&rig](const QString &path, const Json &body) -> Json {
            // The service handles the request before the timeout is thrown, so the attempt exists
            // there although the client never hears of it.
            rig.service(path, body);
            throw quillon::RelayTransportError(quillon::RelayTransportError::Kind::Timeout,
                                               QStringLiteral("Сервер не ответил"));
        };
    }
    QVERIFY(!failureOfRequest(rig.client()).isEmpty());
    QCOMPARE(rig.sent.size(), std::size_t(crash ? 0 : 1));
    // Both rows must already have the id in the journal, because the retry below can only be
    // matched to the first try through it.
    const std::string id = rig.stored()["request_id"].get<std::string>();

    rig.store->crashAfterStateWrite = 0;
    rig.server = std::ref(rig.service);
    const Json reply = awaitTask(rig.client().poll());
    JSON_COMPARE(reply["request_id"], Json(id));
    // After the crash the poll creates the attempt; after the lost answer it finds the one already
    // made. A new id in the second row would give 2 here.
    QCOMPARE(rig.service.attempts.size(), std::size_t(1));
    JSON_COMPARE(rig.stored()["result"], reply);
}

void FixedRecoveryTest::anotherAttemptReplacedItMeanwhile()
{
    FixedRig rig;
    awaitTask(rig.vault->alias());
    rig.server = [&rig](const QString &path, const Json &body) -> Json {
        // The reply is made before the stored id changes, so it matches what was sent. Only
        // reading the record again after the wait can reveal the replacement.
        const Json reply = rig.service(path, body);
        // Another page's request with a new id lands while this one waits.
        Json state = rig.state();
        state["fixed_recovery"][kKey]["request_id"] = "recovery-newer";
        rig.save(state);
        return reply;
    };
    QCOMPARE(failureOfRequest(rig.client()), QStringLiteral("Проверяется другая попытка"));
    JSON_COMPARE(rig.stored()["request_id"], Json("recovery-newer"));
    // Storing the late reply here would attach the older attempt's result to the newer id.
    QVERIFY(!rig.stored().contains("result"));
}

// The Q_OBJECT class is defined in this .cpp file, so its moc output has to be included below,
// after the class; otherwise its meta-object code would not be linked.
ZELVORA_TEST(FixedRecoveryTest)

#include "fixed_recovery_test.moc"
