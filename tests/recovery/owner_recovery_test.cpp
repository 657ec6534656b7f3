/*
 * Tests the owner recovery that enrols a device again: begin fetches a challenge, the device signs
 * it, finish delivers the proof, and a receipt replaces the pending record in the vault. Progress
 * is saved between these steps, so a run that stops can be continued by a later one with a fresh
 * vault. Once the record says that finish was sent, a run asks for the result instead of sending
 * the proof again. The tests cover the checks on the challenge, a stop after each save, the
 * answers of the result step and records that belong to another installation.
 */
#include "recovery_rig.h"

#include "crypto.h"
#include "go_json.h"

#include <QTest>

using namespace recovery_test;
using namespace zelvora::test;
using quillon::Json;

namespace {

const QString kNotMatching = QStringLiteral("Восстановление не соответствует ключу и сети этого устройства");
const QString kBadContext = QStringLiteral("Некорректный контекст восстановления");
const QString kOpen = QStringLiteral("Результат пока не известен. Проверьте тот же запрос позже.");

// The members stand in alphabetical order without spaces. The hash covers these exact bytes, so
// moving a member or adding a space gives a different hash.
QString bindingText(const QString &key)
{
    return QStringLiteral(R"({"device":"dev-1","inherits_native_grants":false,"kind":"local-reenrollment-v1",)"
                          R"("network":"net-1","public_key":"%1","scope":"self-directory-membership","version":1})")
        .arg(key);
}

// Builds a challenge of 13 members that passes every check, so a test can spoil one of them at a
// time. The window from issued to expires is 60 s, the longest that is accepted.
Json validContext(const QString &requestId, const QString &key, qint64 now)
{
    Json context = Json::object();
    context["version"] = 1;
    context["kind"] = "remembered-session";
    context["purpose"] = "bridge";
    context["audience"] = kServer.toStdString();
    context["network"] = "net-1";
    context["device"] = "dev-1";
    context["request_id"] = requestId.toStdString();
    context["public_key"] = key.toStdString();
    context["nonce"] = quillon::toBase64Url(quillon::secureRandom(32)).toStdString();
    context["generation"] = 0;
    context["result_key_hash"] = quillon::resourceHash(bindingText(key).toUtf8()).toStdString();
    context["issued"] = now;
    context["expires"] = now + 60;
    return context;
}

// Takes the id as Json, so a value from a sent body can be passed on unchanged. The result-step
// tests show that inherits_native_grants has to be false for the receipt to be accepted.
Json receiptFor(const Json &requestId)
{
    Json receipt = Json::object();
    receipt["request_id"] = requestId;
    receipt["device"] = "dev-1";
    receipt["network"] = "net-1";
    receipt["restored"] = true;
    receipt["scope"] = "self-directory-membership";
    receipt["inherits_native_grants"] = false;
    return receipt;
}

// The relay's side of the re-enrollment: a challenge per request, the
// proof's signature checked, a receipt once the proof was taken.
struct RecoveryServer {
    RecoveryServer(RecoveryRig &rig, QString key) : rig(rig), key(std::move(key)) {}

    // A reference, because the challenge needs the rig's current clock. The rig must therefore
    // outlive the server.
    RecoveryRig &rig;
    QString key;
    std::map<std::string, Json> contexts;
    std::map<std::string, bool> admitted;
    bool loseFinishAnswer = false;

    Json operator()(const QString &path, const Json &body)
    {
        const std::string id = body.value("request_id", "");
        if (path.endsWith(QLatin1String("/begin"))) {
            // A repeated begin for the same id replaces the challenge with one that has a new
            // nonce, so a proof signed for the older one would no longer match.
            contexts[id] = validContext(QString::fromStdString(id), key, rig.clock.unixSeconds());
            Json reply = Json::object();
            reply["context"] = contexts[id];
            return reply;
        }
        if (path.endsWith(QLatin1String("/finish"))) {
            const Json proof = body.value("proof", Json());
            const QByteArray signedBytes = quillon::fromBase64(QByteArray::fromStdString(proof.value("body", "")));
            // Two things must hold: the signature fits the device key, and the signed bytes equal
            // the Go-style JSON of the issued challenge. The second test stops a valid signature
            // over some other text from being admitted.
            if (!quillon::ed25519Verify(quillon::fromBase64(key.toLatin1()), signedBytes,
                                        quillon::fromBase64(QByteArray::fromStdString(proof.value("signature", ""))))
                || signedBytes.toStdString() != quillon::goJson(contexts.at(id)))
                throw quillon::RelayFailure(403, QStringLiteral("Подпись не подтверждена"));
            // Set before the answer can be lost, so the relay counts the proof as taken even
            // though the device sees a timeout.
            admitted[id] = true;
            // The exchange clears the flag as it reads it, so one finish answer is lost and later
            // ones get through.
            if (std::exchange(loseFinishAnswer, false))
                throw quillon::RelayTransportError(quillon::RelayTransportError::Kind::Timeout,
                                                   QStringLiteral("Сервер не ответил"));
            return receiptFor(Json(id));
        }
        Json reply = Json::object();
        // An id that was never admitted gets a false entry from the lookup, which leads to the
        // "not_admitted" answer below.
        if (admitted[id]) {
            reply["phase"] = "complete";
            reply["receipt"] = receiptFor(Json(id));
        } else {
            reply["phase"] = "not_admitted";
            reply["no_effect"] = true;
            reply["request_id"] = id;
            reply["device"] = "dev-1";
            reply["network"] = "net-1";
        }
        return reply;
    }
};

// The vault is passed by value, so the coroutine holds its own share across suspensions. The rig
// is only referenced and has to live until the task ends.
QCoro::Task<> recover(RecoveryRig &rig, std::shared_ptr<quillon::DeviceVault> vault)
{
    co_await quillon::recoverLegacyMembership(rig.call(), QStringLiteral("dev-1"), QStringLiteral("net-1"),
                                              std::move(vault), rig.clock);
}

// Runs one recovery to its end and returns the failure's text; an empty string means it succeeded.
QString failureOfRun(RecoveryRig &rig, std::shared_ptr<quillon::DeviceVault> vault)
{
    try {
        awaitTask(recover(rig, std::move(vault)));
    } catch (const std::exception &) {
        return failureText(std::current_exception());
    }
    return QString();
}

const QString kBegin = QStringLiteral("/api/auth/owner-recovery/begin");
const QString kFinish = QStringLiteral("/api/auth/owner-recovery/finish");
const QString kResult = QStringLiteral("/api/auth/owner-recovery/result");

} // namespace

class OwnerRecoveryTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bindingHashOverSortedKeys();
    void refusesAChallenge_data();
    void refusesAChallenge();
    void recoversAndKeepsTheReceipt();
    void resumesAfterEachSave_data();
    void resumesAfterEachSave();
    void answersOfTheResultStep_data();
    void answersOfTheResultStep();
    void recordOfAnotherInstallation_data();
    void recordOfAnotherInstallation();
};

void OwnerRecoveryTest::bindingHashOverSortedKeys()
{
    QCOMPARE(quillon::ownerRecoveryBindingHash(QStringLiteral("net-1"), QStringLiteral("dev-1"), QStringLiteral("KEY")),
             quillon::resourceHash(bindingText(QStringLiteral("KEY")).toUtf8()));
    const QString unsorted = QStringLiteral(
        R"({"version":1,"kind":"local-reenrollment-v1","network":"net-1","device":"dev-1","public_key":"KEY",)"
        R"("scope":"self-directory-membership","inherits_native_grants":false})");
    // The same members and values in another order must not give the same hash. This pins the
    // order, which the first comparison alone would not explain when it fails.
    QVERIFY(quillon::ownerRecoveryBindingHash(QStringLiteral("net-1"), QStringLiteral("dev-1"), QStringLiteral("KEY"))
            != quillon::resourceHash(unsorted.toUtf8()));
}

void OwnerRecoveryTest::refusesAChallenge_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("valueJson"); // the member's new value; absent: removed
    QTest::addColumn<QString>("failure");   // empty: accepted
    // Gives JSON text, quotes included, since the column is parsed later. The byte count is that
    // of the decoded nonce, not of its text.
    const auto nonceOf = [](int bytes) {
        return QStringLiteral("\"%1\"").arg(quillon::toBase64Url(QByteArray(bytes, 'n')));
    };
    QTest::newRow("as sent") << "nonce" << nonceOf(32) << QString();
    // 32 bytes are two more than a multiple of three, so their base64 ends with one "=". The nonce
    // is accepted with or without it.
    QTest::newRow("padded nonce") << "nonce" << QStringLiteral("\"%1=\"").arg(quillon::toBase64Url(QByteArray(32, 'n')))
                                  << QString();
    // From here two failures are told apart: the wrong shape (number of members, nonce length,
    // range of generation) and a well-formed value that does not match this device.
    QTest::newRow("14th key") << "extra" << "true" << kBadContext;
    QTest::newRow("missing key") << "generation" << QString() << kBadContext;
    QTest::newRow("nonce of 31 bytes") << "nonce" << nonceOf(31) << kBadContext;
    QTest::newRow("nonce of 33 bytes") << "nonce" << nonceOf(33) << kBadContext;
    QTest::newRow("negative generation") << "generation" << "-1" << kBadContext;
    // The range is 0 to 2^53 - 1, where a double still holds each integer exactly. The next row
    // takes the upper end and is accepted.
    QTest::newRow("generation of 2^53") << "generation" << "9007199254740992" << kBadContext;
    QTest::newRow("largest generation") << "generation" << "9007199254740991" << QString();
    QTest::newRow("version 2") << "version" << "2" << kNotMatching;
    QTest::newRow("login purpose") << "purpose" << "\"login\"" << kNotMatching;
    QTest::newRow("other audience") << "audience" << "\"https://other.test/\"" << kNotMatching;
    QTest::newRow("other request") << "request_id" << "\"recover-other\"" << kNotMatching;
    QTest::newRow("other network") << "network" << "\"net-2\"" << kNotMatching;
    QTest::newRow("other device") << "device" << "\"dev-2\"" << kNotMatching;
    QTest::newRow("other key") << "public_key" << "\"b3RoZXI=\"" << kNotMatching;
    // The text is just a placeholder; the test replaces it with a real hash over the unsorted
    // members.
    QTest::newRow("hash of another order") << "result_key_hash" << "\"unsorted\"" << kNotMatching;
    // A leading plus marks an offset from the clock. An issue time of now + 1 is refused, so there
    // is no allowance for a relay clock that runs ahead.
    QTest::newRow("issued a second ahead") << "issued" << "+1" << kNotMatching;
    // With expires equal to now the challenge counts as over; it has to lie in the future.
    QTest::newRow("expires now") << "expires" << "+0" << kNotMatching;
    QTest::newRow("61 s window") << "issued" << "-1" << kNotMatching;
}

void OwnerRecoveryTest::refusesAChallenge()
{
    QFETCH(QString, key);
    QFETCH(QString, valueJson);
    QFETCH(QString, failure);
    quillon::TestClock clock;
    const qint64 now = clock.unixSeconds();
    const QString publicKey = quillon::toBase64(QByteArray(32, 'k'));
    Json context = validContext(QStringLiteral("recover-1"), publicKey, now);
    const std::string member = key.toStdString();
    // Empty text removes the member, and an offset is added to the clock. "-1" is an offset only
    // for issued: for generation the same text is a plain value and must reach the JSON parser.
    if (valueJson.isEmpty()) {
        context.erase(member);
    } else if (valueJson.startsWith(u'+') || (member == "issued" && valueJson == QLatin1String("-1"))) {
        // Times relative to the device clock: issued or expires moved by seconds.
        context[member] = now + valueJson.toLongLong();
        // Issued at now - 1 and expiring at now + 60, the challenge lasts 61 s. Both times are
        // fine in themselves, so it is the length that is refused.
        if (member == "issued" && valueJson == QLatin1String("-1"))
            context["expires"] = now + 60;
    } else if (member == "result_key_hash") {
        const QString unsorted = QStringLiteral(
            R"({"version":1,"kind":"local-reenrollment-v1","network":"net-1","device":"dev-1","public_key":"%1",)"
            R"("scope":"self-directory-membership","inherits_native_grants":false})")
                                     .arg(publicKey);
        // A genuine hash of the right members, so their order is the one thing wrong with it.
        context[member] = quillon::resourceHash(unsorted.toUtf8()).toStdString();
    } else {
        context[member] = Json::parse(valueJson.toStdString());
    }
    // The expectation is the same in each row; only the challenge varies.
    quillon::OwnerRecoveryExpectation expected{kServer, QStringLiteral("net-1"), QStringLiteral("dev-1"),
                                               QStringLiteral("recover-1"), publicKey};
    QString got;
    try {
        quillon::checkOwnerRecoveryContext(context, expected, clock);
    } catch (const quillon::UserError &e) {
        // Only a UserError counts as a refusal. Another kind of exception leaves the function and
        // fails the test instead of passing for one.
        got = e.text();
    }
    QCOMPARE(got, failure);
}

void OwnerRecoveryTest::recoversAndKeepsTheReceipt()
{
    RecoveryRig rig;
    RecoveryServer server{rig, rig.publicKey()};
    rig.server = std::ref(server);
    awaitTask(recover(rig, rig.vault));
    // When finish answers directly, its receipt is enough and the result step is not called.
    QCOMPARE(rig.sent.size(), std::size_t(2));
    QCOMPARE(rig.sent[0].first, kBegin);
    QCOMPARE(rig.sent[1].first, kFinish);
    const Json state = rig.state();
    QVERIFY(!state.contains("owner_recovery"));
    const Json requestId = rig.sent[0].second["request_id"];
    // The receipt has its own key in the state, so it remains after the pending record is removed.
    JSON_COMPARE(state["owner_recovery_receipt"], receiptFor(requestId));
    const QString id = QString::fromStdString(requestId.get<std::string>());
    // "recover-" is 8 characters long, followed by 24 that differ between requests.
    QCOMPARE(id.size(), 32);
    QVERIFY(id.startsWith(QStringLiteral("recover-")));
    JSON_COMPARE(rig.sent[1].second["request_id"], requestId);
}

void OwnerRecoveryTest::resumesAfterEachSave_data()
{
    QTest::addColumn<int>("crashAfter"); // the vault-state save after which the run stops; 0: none
    QTest::addColumn<bool>("loseFinishAnswer");
    // The rows follow the order of the saves: the request id first, then the signed proof, then
    // the note that finish is being sent.
    QTest::newRow("request made") << 1 << false;
    QTest::newRow("challenge signed") << 2 << false;
    QTest::newRow("proof about to be sent") << 3 << false;
    QTest::newRow("finish answer lost") << 0 << true;
}

void OwnerRecoveryTest::resumesAfterEachSave()
{
    QFETCH(int, crashAfter);
    QFETCH(bool, loseFinishAnswer);
    RecoveryRig rig;
    RecoveryServer server{rig, rig.publicKey()};
    server.loseFinishAnswer = loseFinishAnswer;
    rig.server = std::ref(server);
    // The server's constructor argument has already read the key from the vault. Clearing the
    // counter after that makes save 1 the first one of the recovery itself.
    rig.store->stateWrites = 0;
    rig.store->crashAfterStateWrite = crashAfter;
    QVERIFY(!failureOfRun(rig, rig.vault).isEmpty());
    QVERIFY(rig.state().contains("owner_recovery"));
    // Only the lost-answer row has sent a finish by now. Save 3 comes before the send, so a stop
    // right after it leaves a record that says "sent" although nothing went out.
    QCOMPARE(rig.count(kFinish), crashAfter == 3 ? 0 : crashAfter == 0 ? 1 : 0);
    const int begins = rig.count(kBegin);

    rig.store->crashAfterStateWrite = 0;
    // The fresh vault makes the second run start from the stored state, as after a restart.
    const QString again = failureOfRun(rig, rig.freshVault());
    // Never a second begin for a signed challenge, never a second finish.
    QCOMPARE(rig.count(kBegin), crashAfter == 1 ? 1 : begins);
    QVERIFY(rig.count(kFinish) <= 1);
    if (crashAfter == 3) {
        // The proof never left: the relay says so, the request is archived.
        QCOMPARE(again, QStringLiteral("Запрос истёк. Нажмите восстановление ещё раз; старый запрос сохранён."));
        const Json state = rig.state();
        QVERIFY(!state.contains("owner_recovery"));
        QCOMPARE(state["owner_recovery_archive"].size(), std::size_t(1));
        JSON_COMPARE(state["owner_recovery_archive"][0]["phase"], Json("finish_sent"));
        // With the old request archived, a further run starts over under a new request: this is
        // the second begin, but the first finish that reaches the relay.
        QCOMPARE(failureOfRun(rig, rig.freshVault()), QString());
        QCOMPARE(rig.count(kBegin), 2);
    } else {
        QCOMPARE(again, QString());
        // After a stop at save 1 or 2 the run can still send its first finish. Only a record
        // already marked as sent needs the result step.
        QCOMPARE(rig.count(kResult), loseFinishAnswer ? 1 : 0);
    }
    const Json state = rig.state();
    QVERIFY(!state.contains("owner_recovery"));
    QVERIFY(state.contains("owner_recovery_receipt"));
    // Whatever the interruption, the proof is delivered exactly once over all the runs.
    QCOMPARE(rig.count(kFinish), 1);
}

void OwnerRecoveryTest::answersOfTheResultStep_data()
{
    QTest::addColumn<QString>("replyJson");
    QTest::addColumn<int>("archived");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("recordKept");
    const QString notAdmitted =
        QStringLiteral(R"({"phase":"not_admitted","no_effect":true,"request_id":"recover-000000000000000000000000",)"
                       R"("device":"dev-1","network":"net-1"})");
    // An answer without a clear outcome keeps the record, so the same request can be asked about
    // again later.
    QTest::newRow("still open") << R"({"phase":"pending"})" << 0 << kOpen << true;
    // Without no_effect the relay has not promised that nothing happened, so giving up the request
    // could lose a recovery that took place.
    QTest::newRow("not admitted without no_effect")
        << QStringLiteral(R"({"phase":"not_admitted","request_id":"recover-000000000000000000000000",)"
                          R"("device":"dev-1","network":"net-1"})")
        << 0 << kOpen << true;
    // Copied first, because replace changes the string in place and the original is used again
    // below. A refusal that names another request says nothing about this one.
    QTest::newRow("not admitted for another request")
        << QString(notAdmitted).replace(QStringLiteral("recover-0000"), QStringLiteral("recover-1111")) << 0 << kOpen
        << true;
    QTest::newRow("not admitted") << notAdmitted << 0
                                  << "Запрос истёк. Нажмите восстановление ещё раз; старый запрос сохранён." << false;
    // The archive holds at most eight requests. With eight there, the ninth is refused and the
    // pending record stays, so no history is dropped to make room.
    QTest::newRow("ninth archived") << notAdmitted << 8 << "История восстановления требует проверки" << true;
    QTest::newRow("receipt inheriting grants")
        << QStringLiteral(R"({"phase":"complete","receipt":{"request_id":"recover-000000000000000000000000",)"
                          R"("device":"dev-1","network":"net-1","restored":true,)"
                          R"("scope":"self-directory-membership","inherits_native_grants":true}})")
        << 0 << "Результат восстановления не подтверждён" << true;
    QTest::newRow("receipt") << QStringLiteral(
        R"({"phase":"complete","receipt":{"request_id":"recover-000000000000000000000000",)"
        R"("device":"dev-1","network":"net-1","restored":true,)"
        R"("scope":"self-directory-membership","inherits_native_grants":false}})")
                             << 0 << QString() << false;
}

void OwnerRecoveryTest::answersOfTheResultStep()
{
    QFETCH(QString, replyJson);
    QFETCH(int, archived);
    QFETCH(QString, failure);
    QFETCH(bool, recordKept);
    RecoveryRig rig;
    Json record = Json::object();
    record["request_id"] = "recover-000000000000000000000000";
    record["device"] = "dev-1";
    record["network"] = "net-1";
    record["origin"] = kServer.toStdString();
    record["proof"] = Json::object({{"body", "Ym9keQ=="}, {"signature", "c2ln"}});
    // This phase sends the run straight to the result step, which is why a single call is expected
    // below.
    record["phase"] = "finish_sent";
    Json state = Json::object();
    state["owner_recovery"] = record;
    // The array is created only when it has entries, so the rows with 0 also test archiving into a
    // state that has no archive yet.
    if (archived > 0)
        state["owner_recovery_archive"] = Json::array();
    for (int i = 0; i < archived; ++i)
        state["owner_recovery_archive"].push_back(record);
    rig.save(state);
    const Json reply = Json::parse(replyJson.toStdString());
    rig.server = [reply](const QString &, const Json &) { return reply; };

    QCOMPARE(failureOfRun(rig, rig.vault), failure);
    QCOMPARE(rig.sent.size(), std::size_t(1));
    QCOMPARE(rig.sent[0].first, kResult);
    const Json after = rig.state();
    QCOMPARE(after.contains("owner_recovery"), recordKept);
    if (recordKept)
        JSON_COMPARE(after["owner_recovery"], record);
    const std::size_t archive = after.contains("owner_recovery_archive") ? after["owner_recovery_archive"].size() : 0;
    // One entry is added only when an expired request was dropped: "not admitted" gives 0 + 1 = 1,
    // the full archive stays at 8, and an accepted receipt removes the record without archiving
    // it.
    QCOMPARE(int(archive), archived + (!recordKept && failure.startsWith(QStringLiteral("Запрос истёк")) ? 1 : 0));
    QCOMPARE(after.contains("owner_recovery_receipt"), failure.isEmpty());
}

// Each row changes one of the three values that tie a record to its installation, so every one of
// them has to be compared by itself.
void OwnerRecoveryTest::recordOfAnotherInstallation_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("device") << "device" << "dev-2";
    QTest::newRow("network") << "network" << "net-2";
    QTest::newRow("server") << "origin" << "https://other.test/";
}

void OwnerRecoveryTest::recordOfAnotherInstallation()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    RecoveryRig rig;
    Json record = Json::object();
    record["request_id"] = "recover-000000000000000000000000";
    record["device"] = "dev-1";
    record["network"] = "net-1";
    record["origin"] = kServer.toStdString();
    // Overwrites one of the matching values set above; the other two still fit this device.
    record[key.toStdString()] = value.toStdString();
    Json state = Json::object();
    state["owner_recovery"] = record;
    rig.save(state);
    rig.server = [](const QString &, const Json &) { return Json::object(); };
    QCOMPARE(failureOfRun(rig, rig.vault), QStringLiteral("Восстановление относится к другой установке"));
    // The refusal has to come before the first call: the request id of another installation must
    // not be sent to this server.
    QVERIFY(rig.sent.empty());
    // The foreign record is left as it was and is neither archived nor replaced by a new request.
    JSON_COMPARE(rig.state()["owner_recovery"], record);
}

ZELVORA_TEST(OwnerRecoveryTest)

#include "owner_recovery_test.moc"
