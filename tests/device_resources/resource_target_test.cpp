#include "resource_rig.h"
#include "wake_host_fake.h"

#include "platform/power.h"
#include "platform/voice_recorder.h"

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <mutex>

using namespace zelvora::test;
using quillon::DeviceResources;
using quillon::Json;

namespace {

const std::string kAction = "resource-peer-00000000001";

Json intentFor(ResourceRig &r, const std::string &action, const Json &value, const std::string &id = kAction)
{
    Json intent = Json::object();
    intent["version"] = 1;
    intent["kind"] = "desktop-command";
    intent["network"] = "net-1";
    intent["sender"] = "host-1";
    intent["target"] = "dev-1";
    intent["id"] = id;
    intent["action"] = action;
    intent["value"] = value.dump();
    intent["issued"] = r.now() - 2;
    intent["expires"] = r.now() + 40;
    return intent;
}

Json eventFor(ResourceRig &r, const Json &intent, const QByteArray *seed = nullptr)
{
    Json event = Json::object();
    event["type"] = "resource_command";
    event["job_id"] = "job-7";
    event["command_id"] = intent.value("id", Json(""));
    event["sender_id"] = "host-1";
    event["text"] = quillon::goJson(intent);
    event["security"] = trust_fixtures::signedRecord(seed ? *seed : r.peer.seed, intent).dump();
    event["project_id"] = "resource-native-v1";
    event["full_access"] = false;
    return event;
}

struct Frames {
    std::vector<Json> sent;
    std::function<void(const Json &)> sink() { return [this](const Json &m) { sent.push_back(m); }; }
    QStringList states() const
    {
        QStringList out;
        for (const Json &m : sent)
            out << QString::fromStdString(m["state"].get<std::string>());
        return out;
    }
    QString detail(std::size_t i) const { return QString::fromStdString(sent.at(i)["detail"].get<std::string>()); }
};

// The body of the signed answer that frame `i` carries.
Json answerBody(const Frames &frames, std::size_t i)
{
    const Json detail = Json::parse(frames.detail(i).toStdString());
    return trust_fixtures::bodyOf(detail["signed_resource_result"]);
}

void allow(ResourceRig &r, const char *flag)
{
    Json settings = r.store().settings();
    settings[flag] = true;
    r.store().save(settings);
}

int journalFiles(ResourceRig &r)
{
    return int(QDir(r.store().root() + QStringLiteral("/actions")).entryList(QDir::Files).size());
}

// Twenty seconds of silence in the one form targets accept.
QByteArray recording(int samples = 16000)
{
    QByteArray bytes = platform::voiceWavHeader(quint32(samples * 2));
    bytes.append(QByteArray(samples * 2, '\x01'));
    return bytes;
}

} // namespace

class ResourceTargetTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void admission_data();
    void admission();
    void answerIsSignedForTheRequest();
    void secondDeliveryGetsTheStoredAnswer();
    void secondDeliveryAfterAStopIsUnknown();
    void oneActionAtATime();
    void voiceMessageIsPlayed();
    void voiceRefusals_data();
    void voiceRefusals();
    void mediatorActionsWithoutTheMediatorSwitch();
    void powerActionsReachTheirHandlers_data();
    void powerActionsReachTheirHandlers();
    void preparedTestIsToldOfItsReply();
    void powerValueChecks_data();
    void powerValueChecks();
    void powerTrustAdmitsPowerActionsOnly();
};

void ResourceTargetTest::admission_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("failure");
    const QString context = QStringLiteral("resource_context_denied");
    QTest::newRow("admitted") << "none" << QString();
    QTest::newRow("eleventh key") << "eleventh" << context;
    QTest::newRow("valid for 46 s") << "validity 46" << context;
    QTest::newRow("issued 6 s ahead") << "ahead 6" << context;
    QTest::newRow("45 s issued 5 s ahead") << "ahead 5" << QString();
    QTest::newRow("expired") << "expired" << context;
    QTest::newRow("full_access absent") << "full access" << context;
    QTest::newRow("other project") << "project" << context;
    QTest::newRow("other network") << "network" << context;
    QTest::newRow("claimed text differs") << "claimed" << context;
    QTest::newRow("unknown action") << "action" << context;
    QTest::newRow("event id differs") << "command id" << context;
    QTest::newRow("signed by another key") << "signature" << "resource_signature_denied";
    QTest::newRow("unpaired sender") << "unpaired" << "Подключите устройство по его защищённому коду";
    QTest::newRow("id with a slash") << "id slash" << "resource_id_invalid";
    QTest::newRow("id with dots") << "id dots" << "resource_id_invalid";
    QTest::newRow("security not JSON") << "security" << "Некорректный формат данных";
}

void ResourceTargetTest::admission()
{
    QFETCH(QString, change);
    QFETCH(QString, failure);
    ResourceRig r;
    Json intent = intentFor(r, "file.resources", Json::object());
    const KeyPair stranger;
    const QByteArray *seed = nullptr;
    if (change == "eleventh")
        intent["extra"] = 1;
    else if (change == "validity 46")
        intent["expires"] = intent["issued"].get<qint64>() + 46;
    else if (change == "ahead 6")
        intent["issued"] = r.now() + 6, intent["expires"] = r.now() + 40;
    else if (change == "ahead 5")
        intent["issued"] = r.now() + 5, intent["expires"] = r.now() + 50;
    else if (change == "expired")
        intent["issued"] = r.now() - 50, intent["expires"] = r.now() - 10;
    else if (change == "network")
        intent["network"] = "net-2";
    else if (change == "action")
        intent["action"] = "file.delete";
    else if (change == "id slash")
        intent["id"] = "resource/../../../escape";
    else if (change == "id dots")
        intent["id"] = "..................";
    else if (change == "signature")
        seed = &stranger.seed;
    Json event = eventFor(r, intent, seed);
    if (change == "full access")
        event.erase("full_access");
    else if (change == "project")
        event["project_id"] = "ai-workspace";
    else if (change == "claimed")
        event["text"] = intentFor(r, "file.list", Json::object()).dump();
    else if (change == "command id")
        event["command_id"] = "resource-peer-00000000002";
    else if (change == "unpaired")
        event["sender_id"] = "host-2";
    else if (change == "security")
        event["security"] = "{";

    DeviceResources resources(*r.link);
    Frames frames;
    awaitTask(resources.receive(event, frames.sink()));
    QVERIFY(!resources.busy());
    if (failure.isEmpty()) {
        QCOMPARE(frames.states(), QStringList({"accepted", "completed"}));
        QCOMPARE(journalFiles(r), 1);
        return;
    }
    QCOMPARE(frames.states(), QStringList({"failed"}));
    QCOMPARE(frames.detail(0), failure);
    JSON_COMPARE(frames.sent[0]["job_id"], Json("job-7"));
    JSON_COMPARE(frames.sent[0]["response_kind"], Json("resource-result-v1"));
    QCOMPARE(journalFiles(r), 0);
    QVERIFY(!QDir(r.rig.profile + QStringLiteral("/device-resources/escape")).exists());
}

void ResourceTargetTest::answerIsSignedForTheRequest()
{
    ResourceRig r;
    const QString documents = r.rig.home.file(QStringLiteral("documents"));
    QDir().mkpath(documents);
    r.store().addRoot(documents);
    const Json root = r.store().settings()["roots"][0];
    Json value = Json::object();
    value["resource"] = root["id"];
    value["path"] = "../..";
    const Json intent = intentFor(r, "file.list", value);
    const Json event = eventFor(r, intent);
    DeviceResources resources(*r.link);
    Frames frames;
    awaitTask(resources.receive(event, frames.sink()));
    QCOMPARE(frames.states(), QStringList({"accepted", "failed"}));
    const Json detail = Json::parse(frames.detail(1).toStdString());
    const Json answer = detail["signed_resource_result"];
    QVERIFY(quillon::verifySignedRecord(answer, QString::fromStdString(r.ownKey)));
    const Json body = trust_fixtures::bodyOf(answer);
    std::vector<std::string> keys;
    for (const auto &[key, item] : body.items())
        keys.push_back(key);
    QVERIFY((keys == std::vector<std::string>{"version", "kind", "network", "sender", "target", "id", "request_sha256",
                                               "state", "result", "error", "issued"}));
    JSON_COMPARE(body["request_sha256"],
                 Json(DeviceResources::requestDigest(intent, event["security"].get<std::string>()).toStdString()));
    JSON_COMPARE(body["target"], Json("host-1"));
    JSON_COMPARE(body["error"], Json("invalid_relative_path"));
    const Json journal = Json::parse(
        readFile(r.store().root() + QStringLiteral("/actions/") + QString::fromStdString(kAction) + QStringLiteral(".json"))
            .toStdString());
    JSON_COMPARE(journal["state"], Json("failed"));
    JSON_COMPARE(journal["signed"], answer);
}

void ResourceTargetTest::secondDeliveryGetsTheStoredAnswer()
{
    ResourceRig r;
    const Json event = eventFor(r, intentFor(r, "file.resources", Json::object()));
    DeviceResources resources(*r.link);
    Frames first;
    awaitTask(resources.receive(event, first.sink()));
    DeviceResources fresh(*r.link);
    Frames second;
    awaitTask(fresh.receive(event, second.sink()));
    QCOMPARE(second.states(), QStringList({"accepted", "completed"}));
    QCOMPARE(second.detail(1), first.detail(1));

    // The same id for another request is refused.
    Json other = eventFor(r, intentFor(r, "file.list", Json::object()));
    Frames third;
    awaitTask(fresh.receive(other, third.sink()));
    QCOMPARE(third.states(), QStringList({"accepted", "failed"}));
    QCOMPARE(third.detail(1), QStringLiteral("action_id_changed"));
}

void ResourceTargetTest::secondDeliveryAfterAStopIsUnknown()
{
    ResourceRig r;
    const Json intent = intentFor(r, "voice.play", Json::object());
    const Json event = eventFor(r, intent);
    const QString actions = r.store().root() + QStringLiteral("/actions");
    QDir().mkpath(actions);
    Json journal = Json::object();
    journal["digest"] = DeviceResources::requestDigest(intent, event["security"].get<std::string>()).toStdString();
    journal["state"] = "attempted";
    writeFile(actions + u'/' + QString::fromStdString(kAction) + QStringLiteral(".json"), QByteArray::fromStdString(journal.dump()));
    DeviceResources resources(*r.link);
    Frames frames;
    awaitTask(resources.receive(event, frames.sink()));
    QCOMPARE(frames.states(), QStringList({"accepted", "unknown"}));
    QCOMPARE(frames.detail(1), QStringLiteral("Предыдущий запуск не подтверждён; повторного воспроизведения нет"));
}

void ResourceTargetTest::oneActionAtATime()
{
    ResourceRig r;
    Json settings = r.store().settings();
    settings["voice_messages"] = true;
    r.store().save(settings);
    const QString audio(40, u'a');
    Json slow = route(QStringLiteral("GET"), QStringLiteral("/api/resource-audio/") + audio, 404, Json::object());
    slow["delay_ms"] = 800;
    Json routes = accountRoutes();
    routes.push_back(slow);
    r.relay.setRoutes(routes);
    Json value = Json::object();
    value["audio_id"] = audio.toStdString();
    value["sha256"] = std::string(64, 'b');
    value["size"] = 100;
    DeviceResources &service = r.link->resourceService();
    Frames first;
    Outcome<bool> running;
    auto runner = captureVoid(service.receive(eventFor(r, intentFor(r, "voice.play", value)), first.sink()), &running);
    QVERIFY(waitUntil([&] { return first.states().contains("accepted"); }));
    QVERIFY(service.busy());
    Frames second;
    awaitTask(service.receive(eventFor(r, intentFor(r, "file.resources", Json::object(), "resource-peer-00000000002")),
                              second.sink()));
    QCOMPARE(second.states(), QStringList({"failed"}));
    QCOMPARE(second.detail(0), QStringLiteral("Ресурсный исполнитель занят"));
    QVERIFY(waitUntil([&] { return running.done; }));
    QCOMPARE(first.states(), QStringList({"accepted", "failed"}));
    QCOMPARE(journalFiles(r), 1);
    QVERIFY(!service.busy());
}

void ResourceTargetTest::voiceMessageIsPlayed()
{
    ResourceRig r;
    Json settings = r.store().settings();
    settings["voice_messages"] = true;
    r.store().save(settings);
    const QByteArray wave = recording();
    const QString served = r.rig.home.file(QStringLiteral("served.wav"));
    writeFile(served, wave);
    const QString audio(40, u'c');
    Json download = route(QStringLiteral("GET"), QStringLiteral("/api/resource-audio/") + audio, 200, Json());
    download["file"] = served.toStdString();
    Json routes = accountRoutes();
    routes.push_back(download);
    r.relay.setRoutes(routes);

    auto heard = std::make_shared<std::vector<QByteArray>>();
    auto lock = std::make_shared<std::mutex>();
    quillon::useWavePlayer([heard, lock](const QString &path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const std::lock_guard<std::mutex> hold(*lock);
        heard->push_back(file.readAll());
        return true;
    });
    Json value = Json::object();
    value["audio_id"] = audio.toStdString();
    value["sha256"] = quillon::resourceHash(wave).toStdString();
    value["size"] = qint64(wave.size());
    Frames frames;
    awaitTask(r.link->resourceService().receive(eventFor(r, intentFor(r, "voice.play", value)), frames.sink()));
    quillon::useWavePlayer({});
    QCOMPARE(frames.states(), QStringList({"accepted", "completed"}));
    const Json body = trust_fixtures::bodyOf(Json::parse(frames.detail(1).toStdString())["signed_resource_result"]);
    JSON_COMPARE(body["result"], Json::parse(R"({"playback_completed": true, "heard_by_person": false})"));
    QCOMPARE(heard->size(), std::size_t(1));
    QCOMPARE(heard->front(), wave);
    QCOMPARE(QDir(r.store().root() + QStringLiteral("/actions")).entryList({QStringLiteral("*.wav")}).size(), 0);
    const Json log = r.relay.log();
    QCOMPARE(QString::fromStdString(log.back()["headers"]["authorization"].get<std::string>()),
             QStringLiteral("Bearer token-0123456789abcdef"));
}

void ResourceTargetTest::voiceRefusals_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("failure");
    QTest::newRow("voice messages off") << "off" << "voice_messages_not_granted";
    QTest::newRow("fourth key") << "key" << "invalid_voice_metadata";
    QTest::newRow("upper-case id") << "id" << "invalid_voice_metadata";
    QTest::newRow("too large") << "size" << "invalid_voice_metadata";
    QTest::newRow("other digest") << "digest" << "voice_hash_mismatch";
    QTest::newRow("not the canonical form") << "form" << "voice_pcm_required";
}

void ResourceTargetTest::voiceRefusals()
{
    QFETCH(QString, change);
    QFETCH(QString, failure);
    ResourceRig r;
    Json settings = r.store().settings();
    settings["voice_messages"] = change != "off";
    r.store().save(settings);
    QByteArray wave = recording(100);
    if (change == "form")
        wave[22] = 2;
    const QString served = r.rig.home.file(QStringLiteral("served.wav"));
    writeFile(served, wave);
    const QString audio(40, u'd');
    Json download = route(QStringLiteral("GET"), QStringLiteral("/api/resource-audio/") + audio, 200, Json());
    download["file"] = served.toStdString();
    Json routes = accountRoutes();
    routes.push_back(download);
    r.relay.setRoutes(routes);
    auto played = std::make_shared<std::atomic<int>>(0);
    quillon::useWavePlayer([played](const QString &) { return ++*played > 0; });
    Json value = Json::object();
    value["audio_id"] = change == "id" ? QString(40, u'D').toStdString() : audio.toStdString();
    value["sha256"] = change == "digest" ? std::string(64, 'e') : quillon::resourceHash(wave).toStdString();
    value["size"] = change == "size" ? qint64(1'920'045) : qint64(wave.size());
    if (change == "key")
        value["name"] = "x";
    Frames frames;
    awaitTask(r.link->resourceService().receive(eventFor(r, intentFor(r, "voice.play", value)), frames.sink()));
    quillon::useWavePlayer({});
    QCOMPARE(frames.states(), QStringList({"accepted", "failed"}));
    const Json body = trust_fixtures::bodyOf(Json::parse(frames.detail(1).toStdString())["signed_resource_result"]);
    JSON_COMPARE(body["error"], Json(failure.toStdString()));
    QCOMPARE(played->load(), 0);
    QCOMPARE(QDir(r.store().root() + QStringLiteral("/actions")).entryList({QStringLiteral("*.wav")}).size(), 0);
}

void ResourceTargetTest::mediatorActionsWithoutTheMediatorSwitch()
{
    ResourceRig r;
    // The link's own wake host: this computer may not pass a signal on.
    const QString notSetUp = QStringLiteral("Передача сигнала не разрешена");
    Frames reserve;
    awaitTask(r.link->resourceService().receive(eventFor(r, intentFor(r, "power.reserve", Json::object())), reserve.sink()));
    QCOMPARE(reserve.states(), QStringList({"accepted", "failed"}));
    JSON_COMPARE(answerBody(reserve, 1)["error"], Json(notSetUp.toStdString()));
    Frames signal;
    awaitTask(r.link->resourceService().receive(
        eventFor(r, intentFor(r, "power.signal", Json::object(), "resource-peer-00000000003")), signal.sink()));
    QCOMPARE(signal.states(), QStringList({"accepted", "unknown"}));
    JSON_COMPARE(answerBody(signal, 1)["error"], Json(notSetUp.toStdString()));
    QVERIFY(!r.link->resourceService().busy());
}

void ResourceTargetTest::powerActionsReachTheirHandlers_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("handler");
    QTest::addColumn<bool>("signedIntent");
    QTest::addColumn<QString>("state");
    QTest::newRow("shutdown") << "power.shutdown" << QByteArray(R"({"after": 5})") << "prepareShutdown" << false << "failed";
    QTest::newRow("signal") << "power.signal" << QByteArray(R"({"profile": "p"})") << "signal" << true << "unknown";
    QTest::newRow("reserve") << "power.reserve" << QByteArray(R"({"profile": "p"})") << "reserve" << true << "failed";
    QTest::newRow("offer") << "power.offer" << QByteArray("{}") << "offer" << false << "failed";
    QTest::newRow("configure") << "power.configure" << QByteArray(R"({"enabled": true})") << "configure" << true << "failed";
    QTest::newRow("routes") << "power.routes" << QByteArray("{}") << "routes" << true << "failed";
    QTest::newRow("prepare") << "power.prepare" << QByteArray(R"({"mode": "sleep"})") << "prepare" << false << "failed";
}

void ResourceTargetTest::powerActionsReachTheirHandlers()
{
    QFETCH(QString, action);
    QFETCH(QByteArray, value);
    QFETCH(QString, handler);
    QFETCH(bool, signedIntent);
    QFETCH(QString, state);
    ResourceRig r;
    auto *host = new RecordingWakeHost(*r.link);
    const Json intent = intentFor(r, action.toStdString(), Json::parse(value.toStdString()));
    const Json event = eventFor(r, intent);
    Frames frames;
    awaitTask(r.link->resourceService().receive(event, frames.sink()));
    QCOMPARE(frames.states(), QStringList({"accepted", state}));
    QCOMPARE(host->calls.size(), std::size_t(1));
    const RecordingWakeHost::Call &call = host->calls.front();
    QCOMPARE(call.handler, handler);
    JSON_COMPARE(call.intent, intent);
    if (!call.value.is_null())
        JSON_COMPARE(call.value, Json::parse(value.toStdString()));
    JSON_COMPARE(call.signedIntent, signedIntent ? Json::parse(event["security"].get<std::string>()) : Json());
    const Json body = answerBody(frames, 1);
    JSON_COMPARE(body["error"], Json("отказ: " + handler.toStdString()));
    JSON_COMPARE(body["result"], Json::object());
    QCOMPARE(host->cancels, 1);
    QVERIFY(host->replies.isEmpty());
}

void ResourceTargetTest::preparedTestIsToldOfItsReply()
{
    ResourceRig r;
    auto *host = new RecordingWakeHost(*r.link);
    const Json prepared = Json::parse(R"({"prepared": true, "test_id": "test-000000000001"})");
    host->results[QStringLiteral("prepare")] = prepared;
    host->results[QStringLiteral("prepareShutdown")] = Json::parse(R"({"prepared": false})");
    Frames frames;
    std::size_t sentAtReply = 0;
    host->onReply = [&] { sentAtReply = frames.sent.size(); };
    awaitTask(r.link->resourceService().receive(eventFor(r, intentFor(r, "power.prepare", Json::object())), frames.sink()));
    QCOMPARE(frames.states(), QStringList({"accepted", "completed"}));
    JSON_COMPARE(answerBody(frames, 1)["result"], prepared);
    QCOMPARE(host->replies, QStringList({"test-000000000001"}));
    QCOMPARE(sentAtReply, std::size_t(2));

    Frames shutdown;
    awaitTask(r.link->resourceService().receive(
        eventFor(r, intentFor(r, "power.shutdown", Json::object(), "resource-peer-00000000004")), shutdown.sink()));
    QCOMPARE(shutdown.states(), QStringList({"accepted", "completed"}));
    QCOMPARE(host->replies.size(), 1);

    // Every action ends by cancelling a test whose reply did not go out,
    // a refused one too.
    Json refused = eventFor(r, intentFor(r, "power.prepare", Json::object(), "resource-peer-00000000005"));
    refused["project_id"] = "other";
    Frames third;
    awaitTask(r.link->resourceService().receive(refused, third.sink()));
    QCOMPARE(third.states(), QStringList({"failed"}));
    QCOMPARE(host->cancels, 3);
}

void ResourceTargetTest::powerValueChecks_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("allowed");
    QTest::addColumn<QString>("error");
    const QByteArray nonce = QByteArray(R"({"nonce": ")") + QByteArray(48, 'a') + R"("})";
    // The inspector runs the interpreter stand-in, which fails the script.
    const QString inspector = QStringLiteral("Не удалось прочитать системные возможности Linux");
    QTest::newRow("offer with a value") << "power.offer" << QByteArray(R"({"a": 1})") << "" << "wake_offer_invalid";
    QTest::newRow("routes with a value") << "power.routes" << QByteArray(R"({"a": 1})") << "" << "wake_routes_invalid";
    QTest::newRow("inspect not allowed") << "power.inspect" << QByteArray("{}") << ""
                                         << "Разрешите проверку удалённого запуска на самом компьютере";
    QTest::newRow("inspect with a value") << "power.inspect" << QByteArray(R"({"a": 1})") << "wake_diagnostics"
                                          << "wake_probe_invalid";
    QTest::newRow("probe without nonce") << "power.probe" << QByteArray("{}") << "wake_enabled" << "wake_probe_invalid";
    QTest::newRow("probe short nonce") << "power.probe" << QByteArray(R"({"nonce": ")") + QByteArray(47, 'a') + R"("})"
                                       << "wake_diagnostics" << "wake_probe_invalid";
    QTest::newRow("probe upper-case nonce") << "power.probe" << QByteArray(R"({"nonce": ")") + QByteArray(48, 'A') + R"("})"
                                            << "wake_diagnostics" << "wake_probe_invalid";
    QTest::newRow("probe with more") << "power.probe" << QByteArray(R"({"nonce": ")") + QByteArray(48, 'a') + R"(", "x": 1})"
                                     << "wake_diagnostics" << "wake_probe_invalid";
    QTest::newRow("inspect") << "power.inspect" << QByteArray("{}") << "wake_diagnostics" << inspector;
    QTest::newRow("probe") << "power.probe" << nonce << "wake_enabled" << inspector;
}

void ResourceTargetTest::powerValueChecks()
{
    QFETCH(QString, action);
    QFETCH(QByteArray, value);
    QFETCH(QString, allowed);
    QFETCH(QString, error);
    ResourceRig r;
    // Nothing of this machine is read: a power folder of the test's own and
    // an interpreter stand-in that fails.
    const platform::PowerSettings saved = platform::powerSettings();
    const auto restore = qScopeGuard([&] { platform::powerSettings() = saved; });
    QTemporaryDir machine;
    QDir(machine.path()).mkpath(QStringLiteral("power"));
    zelvora::test::writeFile(machine.path() + QStringLiteral("/power/state"), "freeze mem\n");
    platform::powerSettings().sysRoot = machine.path();
    platform::powerSettings().interpreter = zelvora::test::peerPath(QStringLiteral("wake_interpreter"));
    platform::powerSettings().interpreterArguments = {QStringLiteral("-c"), QStringLiteral("#standin exit 1")};
    if (!allowed.isEmpty())
        allow(r, allowed.toUtf8().constData());
    auto *host = new RecordingWakeHost(*r.link);
    Frames frames;
    awaitTask(r.link->resourceService().receive(eventFor(r, intentFor(r, action.toStdString(), Json::parse(value.toStdString()))),
                                                frames.sink()));
    QCOMPARE(frames.states(), QStringList({"accepted", "failed"}));
    JSON_COMPARE(answerBody(frames, 1)["error"], Json(error.toStdString()));
    QVERIFY(host->calls.empty());
}

void ResourceTargetTest::powerTrustAdmitsPowerActionsOnly()
{
    ResourceRig r;
    const KeyPair lamp;
    Json routes = accountRoutes();
    routes.push_back(r.membershipRoute({{"lamp-1", lamp.publicKey()}}));
    r.relay.setRoutes(routes);
    auto *host = new RecordingWakeHost(*r.link);
    const auto fromLamp = [&](const std::string &action, const std::string &id) {
        Json intent = intentFor(r, action, Json::object(), id);
        intent["sender"] = "lamp-1";
        Json event = eventFor(r, intent, &lamp.seed);
        event["sender_id"] = "lamp-1";
        Frames frames;
        awaitTask(r.link->resourceService().receive(event, frames.sink()));
        return frames;
    };
    const QString unpaired = QStringLiteral("Подключите устройство по его защищённому коду");

    Frames off = fromLamp("power.reserve", "resource-peer-00000000011");
    QCOMPARE(off.states(), QStringList({"failed"}));
    QCOMPARE(off.detail(0), unpaired);

    allow(r, "power_network_enabled");
    Frames on = fromLamp("power.reserve", "resource-peer-00000000012");
    QCOMPARE(on.states(), QStringList({"accepted", "failed"}));
    JSON_COMPARE(answerBody(on, 1)["error"], Json("отказ: reserve"));
    QCOMPARE(host->calls.size(), std::size_t(1));

    Frames folders = fromLamp("file.resources", "resource-peer-00000000013");
    QCOMPARE(folders.states(), QStringList({"failed"}));
    QCOMPARE(folders.detail(0), unpaired);
    QCOMPARE(journalFiles(r), 1);
}

ZELVORA_TEST(ResourceTargetTest)
#include "resource_target_test.moc"
