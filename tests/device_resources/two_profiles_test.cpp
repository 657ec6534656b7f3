#include "resource_rig.h"

#include "file_exchange.h"
#include "platform/voice_recorder.h"

#include <QTest>

#include <mutex>

using namespace zelvora::test;
using quillon::DeviceResources;
using quillon::Json;
using quillon::NetworkLink;

namespace {

Json actionRoute(const char *method, const QString &pathOrPattern, const char *action, bool pattern = false)
{
    Json r = Json::object();
    r["method"] = method;
    r[pattern ? "pattern" : "path"] = pathOrPattern.toStdString();
    r["action"] = action;
    return r;
}

// Both devices' clocks move on together, as the two computers' would.
template <typename T>
void drive(Outcome<T> &out, quillon::TestClock &clock, quillon::TestClock &other)
{
    QDeadlineTimer deadline(60'000);
    while (!out.done && !deadline.hasExpired()) {
        // One poll step per tenth of a second of real time, so the host's
        // bridge does not fall silent on its clock meanwhile.
        QTest::qWait(100);
        clock.advance(700);
        other.advance(700);
    }
    QVERIFY(out.done);
    if (out.failure)
        QFAIL(qPrintable(failureText(out.failure)));
}

} // namespace

class TwoProfilesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void consoleUsesTheHost();
};

void TwoProfilesTest::consoleUsesTheHost()
{
    RelayStandIn relay;
    Json state = Json::object();
    state["bridge_ready"] = true;
    state["devices_by_token"]["token-host-0123456789abcdef"] = profileAccount("host-1");
    state["devices_by_token"]["token-console-0123456789abcdef"] = profileAccount("console-1");
    relay.setState(state);
    Json routes = Json::array();
    routes.push_back(actionRoute("GET", QStringLiteral("/api/me"), "me"));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, Json::array()));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 404, Json::parse(R"({"detail": "Не найдено"})")));
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/auto-host/pulse"), 200, Json::object()));
    routes.push_back(actionRoute("POST", QStringLiteral("/api/resource-actions"), "resource_post"));
    routes.push_back(actionRoute("GET", QStringLiteral("/api/resource-actions/[A-Za-z0-9_-]+"), "resource_poll", true));
    routes.push_back(actionRoute("GET", QStringLiteral("/api/resource-capabilities/[a-z0-9-]+"), "resource_online", true));
    routes.push_back(actionRoute("POST", QStringLiteral("/api/transfers"), "transfer_announce"));
    routes.push_back(actionRoute("*", QStringLiteral("/api/transfers/[a-f0-9]{40}/content"), "transfer_content", true));
    routes.push_back(actionRoute("GET", QStringLiteral("/api/transfers\\?host_id=.*"), "transfer_list", true));
    routes.push_back(actionRoute("POST", QStringLiteral("/api/transfers/[a-f0-9]{40}/receipt"), "transfer_receipt", true));
    routes.push_back(actionRoute("POST", QStringLiteral("/api/resource-audio"), "audio_create"));
    routes.push_back(actionRoute("*", QStringLiteral("/api/resource-audio/[a-f0-9]{40}"), "audio_content", true));
    relay.setRoutes(routes);

    LinkRig hostRig;
    std::unique_ptr<NetworkLink> host = hostRig.link(relay.base(), false);
    host->setCallTimeouts(600'000, 600'000);
    awaitTask(host->adoptIdentity(profileIdentity("token-host-0123456789abcdef", "host-1")));
    LinkRig consoleRig;
    std::unique_ptr<NetworkLink> console = consoleRig.link(relay.base(), true);
    console->setCallTimeouts(600'000, 600'000);
    awaitTask(console->adoptIdentity(profileIdentity("token-console-0123456789abcdef", "console-1")));
    QCOMPARE(host->deviceId().value_or(QString()), QStringLiteral("host-1"));
    QCOMPARE(console->deviceId().value_or(QString()), QStringLiteral("console-1"));

    const KeyPair owner;
    const std::string hostKey = awaitTask(host->deviceVault().publicKey()).toStdString();
    const std::string consoleKey = awaitTask(console->deviceVault().publicKey()).toStdString();
    pairPeer(*console, "console-1", consoleKey, "host-1", hostKey, owner, consoleRig.clock.unixSeconds());
    pairPeer(*host, "host-1", hostKey, "console-1", consoleKey, owner, hostRig.clock.unixSeconds());
    QVERIFY(waitUntil([&] { return host->bridgeReady(); }, 15'000));

    // The host allows one folder and voice messages.
    const QString documents = hostRig.home.file(QStringLiteral("documents"));
    QDir().mkpath(documents);
    writeFile(documents + QStringLiteral("/план.txt"), "пункт 1");
    DeviceResources hostSide(*host);
    hostSide.local().addRoot(documents);
    Json access = hostSide.local().settings();
    access["voice_messages"] = true;
    hostSide.local().save(access);

    DeviceResources consoleSide(*console);
    Outcome<Json> roots;
    auto asking = capture(consoleSide.request(QStringLiteral("host-1"), QStringLiteral("file.resources"), Json::object()), &roots);
    drive(roots, consoleRig.clock, hostRig.clock);
    QCOMPARE((*roots.value)["roots"].size(), std::size_t(1));
    Json value = Json::object();
    value["resource"] = (*roots.value)["roots"][0]["id"];
    Outcome<Json> page;
    auto listing = capture(consoleSide.request(QStringLiteral("host-1"), QStringLiteral("file.list"), value), &page);
    drive(page, consoleRig.clock, hostRig.clock);
    JSON_COMPARE((*page.value)["entries"], Json::parse(R"([{"name": "план.txt", "directory": false, "size": 12}])"));

    // A file from the console lands in the host's received files.
    const QString notes = consoleRig.home.file(QStringLiteral("notes.txt"));
    writeFile(notes, "заметки для хоста");
    quillon::FileExchange exchange(*console);
    const Json sent = awaitTask(exchange.send(notes, QStringLiteral("заметки.txt"), QStringLiteral("host-1"), {}));
    JSON_COMPARE(relay.state()["transfers"][sent["id"].get<std::string>()]["direction"], Json("to_host"));
    awaitTask(host->receiveFiles());
    QVERIFY2(!host->fileReceiveError(), qPrintable(host->fileReceiveError().value_or(QString())));
    const QString landed = hostRig.profile + QStringLiteral("/received_files/") + QString::fromStdString(sent["id"].get<std::string>())
                           + QStringLiteral("/заметки.txt");
    QCOMPARE(readFile(landed), QByteArray("заметки для хоста"));
    JSON_COMPARE(relay.state()["transfers"][sent["id"].get<std::string>()]["state"], Json("delivered"));

    // A voice message is played on the host in the canonical form.
    QByteArray recording = platform::voiceWavHeader(3200);
    recording.append(QByteArray(3200, '\x02'));
    QByteArray withList = recording.left(12) + QByteArray("LIST\x04\x00\x00\x00" "INFO", 12) + recording.mid(12);
    withList.replace(4, 4, QByteArray::fromRawData("\x00\x00\x00\x00", 4));
    const quint32 riff = quint32(withList.size() - 8);
    withList[4] = char(riff & 0xFF);
    withList[5] = char((riff >> 8) & 0xFF);
    withList[6] = char((riff >> 16) & 0xFF);
    withList[7] = char((riff >> 24) & 0xFF);
    const QString voice = consoleRig.home.file(QStringLiteral("voice.wav"));
    writeFile(voice, withList);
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
    Outcome<Json> played;
    auto playing = capture(consoleSide.uploadVoice(QStringLiteral("host-1"), voice), &played);
    drive(played, consoleRig.clock, hostRig.clock);
    quillon::useWavePlayer({});
    JSON_COMPARE(*played.value, Json::parse(R"({"playback_completed": true, "heard_by_person": false})"));
    QCOMPARE(heard->size(), std::size_t(1));
    QCOMPARE(heard->front(), recording);
}

ZELVORA_TEST(TwoProfilesTest)
#include "two_profiles_test.moc"
