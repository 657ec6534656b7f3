#include "resource_rig.h"
#include "wake_host_fake.h"

#include "device_vault.h"
#include "remote_wake_vault.h"

#include <QTest>

using namespace zelvora::test;
using quillon::DeviceResources;
using quillon::Json;

namespace {

const QString kId = QStringLiteral("resource-test-0000000001");

Json listValue()
{
    Json value = Json::object();
    value["resource"] = "abc";
    value["path"] = "";
    return value;
}

Json accepted(const char *job = "job-1")
{
    Json reply = Json::object();
    reply["id"] = job;
    return reply;
}

Json pending()
{
    Json reply = Json::object();
    reply["state"] = "accepted";
    reply["detail"] = "";
    return reply;
}

struct RequestRun {
    Outcome<Json> out;
    QCoro::Task<> runner;
};

// Starts a request; once its journal names the relay's job the relay answers
// the poll with what `answer` makes of the journal.
void runRequest(ResourceRig &r, DeviceResources &resources, Outcome<Json> &out,
                const std::function<Json()> &answer, const Json &value = listValue(),
                const QString &action = QStringLiteral("file.list"))
{
    Json routes = r.capabilityRoutes();
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/resource-actions"), 200, accepted()));
    Json poll = routes;
    poll.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/resource-actions/") + kId, 200, pending()));
    r.relay.setRoutes(poll);
    auto runner = capture(resources.request(QStringLiteral("host-1"), action, value, kId), &out);
    QVERIFY(waitUntil([&] { return out.done || (QFile::exists(r.outbox(kId)) && r.journal(kId).contains("job")); }));
    if (!out.done) {
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/resource-actions/") + kId, 200, answer()));
        r.relay.setRoutes(routes);
        r.drive(out);
    }
    QVERIFY(out.done);
}

int posts(ResourceRig &r) { return int(r.relay.requests().count(QStringLiteral("POST /api/resource-actions"))); }

} // namespace

class DeviceResourcesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void completedRequest();
    void journalIsWrittenBeforeThePost();
    void journalExistsWhileThePostIsOnItsWay();
    void resumesAfterEachJournalWrite_data();
    void resumesAfterEachJournalWrite();
    void resumptionRefusesAnotherRequest_data();
    void resumptionRefusesAnotherRequest();
    void unknownOutcome();
    void noAnswerWithinTheDeadline();
    void answerChecks_data();
    void answerChecks();
    void targetMustBeOnlineAndCurrent_data();
    void targetMustBeOnlineAndCurrent();
    void unpairedTargetAndBadIdFailFirst();
    void ownFoldersAreAnsweredHere();
    void localPowerIsJournalledAndAnsweredOnce();
    void localPowerWithoutAnswerIsNotRepeated();
    void localPowerRefusals_data();
    void localPowerRefusals();
    void localShutdownTakesTheHostPath_data();
    void localShutdownTakesTheHostPath();
    void powerActionsTakeTheMembershipKey();
    void brokerAlwaysFails();
};

void DeviceResourcesTest::completedRequest()
{
    ResourceRig r;
    DeviceResources resources(*r.link);
    Outcome<Json> out;
    const Json result = Json::parse(R"({"entries": [], "next": null, "read_only": true})");
    runRequest(r, resources, out, [&] { return r.jobReply("completed", r.answerFor(kId, "completed", result)); });
    QVERIFY2(!out.failure, qPrintable(outcomeText(out.failure)));
    JSON_COMPARE(*out.value, result);

    const Json log = r.relay.log();
    Json post;
    for (const Json &entry : log)
        if (entry["method"] == "POST" && entry["path"] == "/api/resource-actions")
            post = Json::parse(entry["body"].get<std::string>());
    QCOMPARE(QString::fromStdString(post.dump().substr(0, 15)), QStringLiteral("{\"command_id\":\""));
    JSON_COMPARE(post["host_id"], Json("host-1"));
    const std::string intentText = post["intent"].get<std::string>();
    const Json intent = Json::parse(intentText);
    std::vector<std::string> keys;
    for (const auto &[key, value] : intent.items())
        keys.push_back(key);
    QVERIFY((keys == std::vector<std::string>{"version", "kind", "network", "sender", "target", "id", "action", "value", "issued", "expires"}));
    JSON_COMPARE(intent["value"], Json(listValue().dump()));
    QCOMPARE(intent["expires"].get<qint64>() - intent["issued"].get<qint64>(), qint64(42));
    const Json security = Json::parse(post["security"].get<std::string>());
    QVERIFY(quillon::verifySignedRecord(security, QString::fromStdString(r.ownKey)));
    QCOMPARE(quillon::goJson(intent), intentText);

    const Json journal = r.journal(kId);
    JSON_COMPARE(journal["phase"], Json("completed"));
    JSON_COMPARE(journal["job"], Json("job-1"));
    JSON_COMPARE(journal["key"], Json(r.peer.publicKey()));
    JSON_COMPARE(journal["packet"], post);
    JSON_COMPARE(journal["result"]["result"], result);
    QVERIFY(awaitTask(resources.hasRequest(kId, QStringLiteral("host-1"))));
    QVERIFY(!awaitTask(resources.hasRequest(QStringLiteral("resource-other-00000001"), QStringLiteral("host-1"))));
}

void DeviceResourcesTest::journalIsWrittenBeforeThePost()
{
    ResourceRig r;
    Json routes = r.capabilityRoutes();
    Json refused = Json::object();
    refused["detail"] = "Сбой";
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/resource-actions"), 502, refused));
    r.relay.setRoutes(routes);
    DeviceResources resources(*r.link);
    Outcome<Json> out;
    auto runner = capture(resources.request(QStringLiteral("host-1"), QStringLiteral("file.list"), listValue(), kId), &out);
    QVERIFY(waitUntil([&] { return out.done; }));
    QCOMPARE(outcomeText(out.failure), QStringLiteral("Доставка не подтверждена. Запрос сохранён; повторного исполнения нет."));
    QVERIFY(outcomeUncertain(out.failure));
    const Json journal = r.journal(kId);
    JSON_COMPARE(journal["phase"], Json("attempted"));
    QVERIFY(journal.contains("packet") && journal.contains("key") && !journal.contains("job"));
    QCOMPARE(posts(r), 1);
}

void DeviceResourcesTest::journalExistsWhileThePostIsOnItsWay()
{
    ResourceRig r;
    Json routes = r.capabilityRoutes();
    Json slow = route(QStringLiteral("POST"), QStringLiteral("/api/resource-actions"), 200, accepted());
    slow["delay_ms"] = 1500;
    routes.push_back(slow);
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/resource-actions/") + kId, 200,
                           Json::parse(R"({"state": "unknown", "detail": ""})")));
    r.relay.setRoutes(routes);
    DeviceResources resources(*r.link);
    Outcome<Json> out;
    auto runner = capture(resources.request(QStringLiteral("host-1"), QStringLiteral("file.list"), listValue(), kId), &out);
    QVERIFY(waitUntil([&] { return posts(r) == 1 || out.done; }));
    QVERIFY(!out.done);
    const Json journal = r.journal(kId);
    JSON_COMPARE(journal["phase"], Json("attempted"));
    QVERIFY(journal.contains("packet") && !journal.contains("job"));
    r.drive(out);
    QCOMPARE(outcomeText(out.failure), QStringLiteral("Результат неизвестен. Автоматического повтора нет."));
}

void DeviceResourcesTest::resumesAfterEachJournalWrite_data()
{
    QTest::addColumn<int>("writes");
    QTest::newRow("after the claim") << 1;
    QTest::newRow("after the job id") << 2;
    QTest::newRow("after the terminal state") << 3;
    QTest::newRow("after the verified answer") << 4;
}

void DeviceResourcesTest::resumesAfterEachJournalWrite()
{
    QFETCH(int, writes);
    ResourceRig r;
    const Json result = Json::parse(R"({"entries": [], "next": null, "read_only": true})");
    Json finalReply;
    {
        DeviceResources first(*r.link);
        Outcome<Json> out;
        runRequest(r, first, out, [&] {
            finalReply = r.jobReply("completed", r.answerFor(kId, "completed", result));
            return finalReply;
        });
        QVERIFY(!out.failure);
    }
    // The journal as a stop right after that write left it.
    Json journal = r.journal(kId);
    if (writes < 4)
        journal.erase("result");
    if (writes < 3)
        journal["phase"] = "attempted";
    if (writes < 2)
        journal.erase("job");
    writeFile(r.outbox(kId), QByteArray::fromStdString(journal.dump()));
    QCOMPARE(posts(r), 1);

    DeviceResources fresh(*r.link);
    Outcome<Json> again;
    auto runner = capture(fresh.request(QStringLiteral("host-1"), QStringLiteral("file.list"), listValue(), kId), &again);
    r.drive(again);
    QVERIFY2(!again.failure, qPrintable(outcomeText(again.failure)));
    JSON_COMPARE(*again.value, result);
    QCOMPARE(posts(r), 1);
    JSON_COMPARE(r.journal(kId)["phase"], Json("completed"));
}

void DeviceResourcesTest::resumptionRefusesAnotherRequest_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("another value") << "value";
    QTest::newRow("another action") << "action";
    QTest::newRow("another pairing key") << "key";
}

void DeviceResourcesTest::resumptionRefusesAnotherRequest()
{
    QFETCH(QString, change);
    ResourceRig r;
    {
        DeviceResources first(*r.link);
        Outcome<Json> out;
        runRequest(r, first, out, [&] { return r.jobReply("unknown", Json::object()); });
    }
    Json value = listValue();
    QString action = QStringLiteral("file.list");
    if (change == "value")
        value["path"] = "other";
    else if (change == "action")
        action = QStringLiteral("file.resources");
    else {
        r.peer = KeyPair();
        r.pair("host-1");
    }
    DeviceResources fresh(*r.link);
    QCOMPARE(failureOf(fresh.request(QStringLiteral("host-1"), action, value, kId)), QStringLiteral("resource_id_changed"));
    QCOMPARE(posts(r), 1);
}

void DeviceResourcesTest::unknownOutcome()
{
    ResourceRig r;
    DeviceResources resources(*r.link);
    Outcome<Json> out;
    runRequest(r, resources, out, [&] {
        Json reply = Json::object();
        reply["state"] = "unknown";
        reply["detail"] = "";
        return reply;
    });
    QCOMPARE(outcomeText(out.failure), QStringLiteral("Результат неизвестен. Автоматического повтора нет."));
    QVERIFY(outcomeUncertain(out.failure));
    JSON_COMPARE(r.journal(kId)["phase"], Json("unknown"));
}

void DeviceResourcesTest::noAnswerWithinTheDeadline()
{
    ResourceRig r;
    DeviceResources resources(*r.link);
    Outcome<Json> out;
    const qint64 start = r.rig.clock.monotonicMillis();
    runRequest(r, resources, out, [] { return pending(); });
    QCOMPARE(outcomeText(out.failure), QStringLiteral("Ответ пока не получен. Запрос сохранён, автоматического повтора нет."));
    QVERIFY(outcomeUncertain(out.failure));
    QVERIFY(r.rig.clock.monotonicMillis() - start >= DeviceResources::kPollDeadlineMs);
    JSON_COMPARE(r.journal(kId)["phase"], Json("attempted"));
    QCOMPARE(posts(r), 1);
}

void DeviceResourcesTest::answerChecks_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("uncertain");
    QTest::newRow("signed refusal") << "refusal" << "Устройство отказало: local_root_not_granted" << false;
    QTest::newRow("detail not JSON") << "plain" << "Устройство отказало: сбой на месте" << true;
    QTest::newRow("another digest") << "digest" << "Результат другой команды" << false;
    QTest::newRow("another key") << "key" << "Подпись результата не подтверждена" << false;
}

void DeviceResourcesTest::answerChecks()
{
    QFETCH(QString, answer);
    QFETCH(QString, failure);
    QFETCH(bool, uncertain);
    ResourceRig r;
    DeviceResources resources(*r.link);
    Outcome<Json> out;
    runRequest(r, resources, out, [&] {
        if (answer == "refusal")
            return r.jobReply("failed", r.answerFor(kId, "failed", Json::object(), "local_root_not_granted"));
        if (answer == "digest")
            return r.jobReply("completed", r.answerFor(kId, "completed", Json::object(), "", std::string(64, 'a')));
        if (answer == "key") {
            r.peer = KeyPair();
            return r.jobReply("completed", r.answerFor(kId, "completed", Json::object()));
        }
        Json reply = Json::object();
        reply["state"] = "failed";
        reply["detail"] = "сбой на месте";
        return reply;
    });
    QCOMPARE(outcomeText(out.failure), failure);
    QCOMPARE(outcomeUncertain(out.failure), uncertain);
    QVERIFY(!r.journal(kId).contains("result") || answer == "refusal");
}

void DeviceResourcesTest::targetMustBeOnlineAndCurrent_data()
{
    QTest::addColumn<bool>("online");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QString>("failure");
    QTest::newRow("offline") << false << 1 << "Устройство не в сети";
    QTest::newRow("old protocol") << true << 0 << "Обновите принимающее устройство для папок и голоса";
}

void DeviceResourcesTest::targetMustBeOnlineAndCurrent()
{
    QFETCH(bool, online);
    QFETCH(int, protocol);
    QFETCH(QString, failure);
    ResourceRig r;
    r.relay.setRoutes(r.capabilityRoutes(online, protocol));
    DeviceResources resources(*r.link);
    QCOMPARE(failureOf(resources.request(QStringLiteral("host-1"), QStringLiteral("file.list"), listValue(), kId)), failure);
    QVERIFY(!QFile::exists(r.outbox(kId)));
    QCOMPARE(posts(r), 0);
}

void DeviceResourcesTest::unpairedTargetAndBadIdFailFirst()
{
    ResourceRig r;
    Json routes = r.capabilityRoutes();
    Json caps = Json::parse(R"({"online": true, "protocol": 1})");
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/resource-capabilities/host-2"), 200, caps));
    r.relay.setRoutes(routes);
    DeviceResources resources(*r.link);
    QCOMPARE(failureOf(resources.request(QStringLiteral("host-2"), QStringLiteral("file.list"), listValue(), kId)),
             QStringLiteral("Подключите устройство по его защищённому коду"));
    QVERIFY(!QFile::exists(r.outbox(kId)));
    for (const QString &bad : {QStringLiteral("short"), QStringLiteral("resource/../../escape-1234"), QString(101, u'a')})
        QCOMPARE(failureOf(resources.request(QStringLiteral("host-1"), QStringLiteral("file.list"), listValue(), bad)),
                 QStringLiteral("resource_id_invalid"));
    QCOMPARE(posts(r), 0);
}

void DeviceResourcesTest::ownFoldersAreAnsweredHere()
{
    ResourceRig r;
    const QString documents = r.rig.home.file(QStringLiteral("documents"));
    QDir().mkpath(documents);
    writeFile(documents + QStringLiteral("/a.txt"), "abc");
    r.store().addRoot(documents);
    r.relay.clearLog();
    DeviceResources resources(*r.link);
    Json value = Json::object();
    value["resource"] = r.store().settings()["roots"][0]["id"];
    const Json page = awaitTask(resources.request(QStringLiteral("dev-1"), QStringLiteral("file.list"), value));
    JSON_COMPARE(page["entries"], Json::parse(R"([{"name": "a.txt", "directory": false, "size": 3}])"));
    QCOMPARE(r.relay.requests(), QStringList());
    QVERIFY(!QDir(r.store().root() + QStringLiteral("/outbox")).exists());
}

void DeviceResourcesTest::localPowerIsJournalledAndAnsweredOnce()
{
    ResourceRig r;
    auto *host = new RecordingWakeHost(*r.link);
    const Json sent = Json::parse(R"({"sent": true})");
    host->results[QStringLiteral("signal")] = sent;
    r.relay.clearLog();
    const QString id = QStringLiteral("local-test-000000000001");
    const QString self = QStringLiteral("dev-1");
    DeviceResources resources(*r.link);
    QVERIFY(!awaitTask(resources.hasRequest(id, self)));
    const Json value = Json::parse(R"({"profile": "p"})");
    JSON_COMPARE(awaitTask(resources.request(self, QStringLiteral("power.signal"), value, id)), sent);

    QCOMPARE(host->calls.size(), std::size_t(1));
    const RecordingWakeHost::Call &call = host->calls.front();
    QCOMPARE(call.handler, QStringLiteral("signal"));
    JSON_COMPARE(call.value, value);
    JSON_COMPARE(call.intent["sender"], Json("dev-1"));
    JSON_COMPARE(call.intent["target"], Json("dev-1"));
    JSON_COMPARE(call.intent["id"], Json(id.toStdString()));
    JSON_COMPARE(call.intent["value"], Json(value.dump()));
    QVERIFY(quillon::verifySignedRecord(call.signedIntent, QString::fromStdString(r.ownKey)));
    JSON_COMPARE(trust_fixtures::bodyOf(call.signedIntent), call.intent);

    const std::optional<Json> record = awaitTask(
        resources.localPowerJournal().read(QStringLiteral("local-") + quillon::resourceHash(id.toUtf8())));
    QVERIFY(record);
    JSON_COMPARE((*record)["phase"], Json("completed"));
    JSON_COMPARE((*record)["result"], sent);
    QVERIFY(awaitTask(resources.hasRequest(id, self)));

    // A repeat gives the stored result without a second signal; the same id
    // for another value is refused.
    DeviceResources fresh(*r.link);
    JSON_COMPARE(awaitTask(fresh.request(self, QStringLiteral("power.signal"), value, id)), sent);
    QCOMPARE(host->calls.size(), std::size_t(1));
    QCOMPARE(failureOf(fresh.request(self, QStringLiteral("power.signal"), Json::object(), id)),
             QStringLiteral("resource_id_changed"));
    QCOMPARE(r.relay.requests(), QStringList());
}

void DeviceResourcesTest::localPowerWithoutAnswerIsNotRepeated()
{
    ResourceRig r;
    const QString id = QStringLiteral("local-test-000000000002");
    const QString self = QStringLiteral("dev-1");
    DeviceResources resources(*r.link);
    // The host's own handler refuses the empty payload after the claim.
    QCOMPARE(failureOf(resources.request(self, QStringLiteral("power.reserve"), Json::object(), id)),
             QStringLiteral("wake_reservation_invalid"));
    const std::optional<Json> record = awaitTask(
        resources.localPowerJournal().read(QStringLiteral("local-") + quillon::resourceHash(id.toUtf8())));
    QVERIFY(record);
    JSON_COMPARE((*record)["phase"], Json("unknown"));
    QVERIFY(quillon::verifySignedRecord((*record)["signed"], QString::fromStdString(r.ownKey)));
    QCOMPARE(failureOf(resources.request(self, QStringLiteral("power.reserve"), Json::object(), id)),
             QStringLiteral("Результат прежнего сигнала неизвестен. Автоматического повтора нет"));
}

void DeviceResourcesTest::localShutdownTakesTheHostPath_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("replies");
    QTest::newRow("prepared") << R"({"prepared": true, "test_id": "shutdown-local-test-000000000003", "operation": "shutdown", "powered_off_verified": false})" << 1;
    QTest::newRow("not prepared") << R"({"prepared": false})" << 0;
    QTest::newRow("refused") << "" << 0;
}

// This computer's own shutdown goes through the host's shutdown path: the
// prepared shutdown starts after its local answer is recorded, nothing is
// sent, and an unprepared one is released.
void DeviceResourcesTest::localShutdownTakesTheHostPath()
{
    QFETCH(QString, answer);
    QFETCH(int, replies);
    ResourceRig r;
    auto *host = new RecordingWakeHost(*r.link);
    if (!answer.isEmpty())
        host->results[QStringLiteral("prepareShutdown")] = Json::parse(answer.toStdString());
    r.relay.clearLog();
    const QString id = QStringLiteral("local-test-000000000003");
    DeviceResources resources(*r.link);
    if (answer.isEmpty()) {
        QCOMPARE(failureOf(resources.request(QStringLiteral("dev-1"), QStringLiteral("power.shutdown"), Json::object(), id)),
                 QStringLiteral("отказ: prepareShutdown"));
    } else {
        JSON_COMPARE(awaitTask(resources.request(QStringLiteral("dev-1"), QStringLiteral("power.shutdown"), Json::object(), id)),
                     Json::parse(answer.toStdString()));
    }
    QCOMPARE(host->calls.size(), std::size_t(1));
    QCOMPARE(host->calls.front().handler, QStringLiteral("prepareShutdown"));
    JSON_COMPARE(host->calls.front().intent["target"], Json("dev-1"));
    QCOMPARE(host->replies.size(), qsizetype(replies));
    if (replies)
        QCOMPARE(host->replies.front(), QStringLiteral("shutdown-local-test-000000000003"));
    QCOMPARE(host->cancels, 1);
    QCOMPARE(r.relay.requests().filter(QStringLiteral("resource")), QStringList());
}

void DeviceResourcesTest::localPowerRefusals_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("probe") << "power.probe";
    QTest::newRow("offer") << "power.offer";
}

void DeviceResourcesTest::localPowerRefusals()
{
    QFETCH(QString, action);
    ResourceRig r;
    auto *host = new RecordingWakeHost(*r.link);
    DeviceResources resources(*r.link);
    r.relay.clearLog();
    QCOMPARE(failureOf(resources.request(QStringLiteral("dev-1"), action, Json::object(), kId)),
             QStringLiteral("Недопустимое локальное действие питания"));
    QVERIFY(host->calls.empty());
    QCOMPARE(r.relay.requests().filter(QStringLiteral("resource")), QStringList());
}

void DeviceResourcesTest::powerActionsTakeTheMembershipKey()
{
    ResourceRig r;
    const KeyPair lamp;
    const auto serve = [&](int protocol) {
        Json caps = Json::object();
        caps["online"] = true;
        caps["protocol"] = protocol;
        caps["wake_transport"] = 2;
        Json routes = accountRoutes();
        routes.push_back(r.membershipRoute({{"lamp-1", lamp.publicKey()}}));
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/resource-capabilities/lamp-1"), 200, caps));
        routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/resource-actions"), 200, accepted()));
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/resource-actions/") + kId, 200,
                               Json::parse(R"({"state": "unknown", "detail": ""})")));
        r.relay.setRoutes(routes);
    };
    serve(0);
    DeviceResources resources(*r.link);
    Outcome<Json> out;
    auto runner = capture(resources.request(QStringLiteral("lamp-1"), QStringLiteral("power.reserve"), Json::object(), kId), &out);
    r.drive(out);
    QCOMPARE(outcomeText(out.failure), QStringLiteral("Результат неизвестен. Автоматического повтора нет."));
    JSON_COMPARE(r.journal(kId)["key"], Json(lamp.publicKey()));

    // Folders and voice stay with paired devices.
    serve(1);
    QCOMPARE(failureOf(resources.request(QStringLiteral("lamp-1"), QStringLiteral("file.list"), listValue(),
                                         QStringLiteral("resource-test-0000000002"))),
             QStringLiteral("Подключите устройство по его защищённому коду"));
}

void DeviceResourcesTest::brokerAlwaysFails()
{
    ResourceRig r;
    DeviceResources resources(*r.link);
    QCOMPARE(failureOf(resources.broker(Json::object())),
             QStringLiteral("Нативный ресурсный исполнитель этой установки ещё не готов"));
    // It reads the vault first: a vault it cannot read fails as such.
    const QString alias = awaitTask(r.link->deviceVault().alias());
    awaitTask(r.rig.store->write(alias + QStringLiteral(".state"), QStringLiteral("[")));
    QVERIFY(failureOf(resources.broker(Json::object()))
            != QStringLiteral("Нативный ресурсный исполнитель этой установки ещё не готов"));
}

ZELVORA_TEST(DeviceResourcesTest)
#include "device_resources_test.moc"
