#include "host_rig.h"

#include "remote_wake.h"
#include "remote_wake_vault.h"
#include "remote_wake_permission.h"
#include "device_vault.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;

namespace {

QString failureOfTask(QCoro::Task<Json> task) { return failureOf(std::move(task)); }

Json decodeBody(const Json &signedRecord) { return quillon::decodeRecordBody(signedRecord.at("body")); }

QStringList requestLines(RelayStandIn &relay, const QString &prefix)
{
    return relay.requests().filter(prefix);
}

std::optional<Json> journalRecord(HostRig &rig, const QString &id)
{
    quillon::VaultWakeJournal journal = rig.host->journal();
    return awaitTask(journal.read(id));
}

} // namespace

class WakeHostTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void configureRefusals_data();
    void configureRefusals();
    void configureServesItselfWithoutTheMediatorSwitch();
    void configureKeepsTheRevisionOfUnchangedInputs();
    void theSixtyFifthProfileIsStoredButNotListed();
    void reservationAndSignal();
    void aSignalLeftUnknownIsNeverSentAgain();
    void aSignalWithinTheCooldownIsRefused();
    void aNewerPermissionRotatesTheRevision();
    void prepareRefusals();
    void offerListsTheWakeableAddresses();
    void publishing();
    void signaturesAreReusedForADayOnly();
    void twoPublicationsShareOneFlight();
};

void WakeHostTest::configureRefusals_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no mediator") << "mediator" << "На этом устройстве не разрешена передача сигнала пробуждения";
    QTest::newRow("issued 66 s ago") << "old" << "wake_offer_expired";
    QTest::newRow("issued 6 s ahead") << "ahead" << "wake_offer_expired";
    QTest::newRow("expires 66 s ahead") << "long" << "wake_offer_expired";
    QTest::newRow("17 interfaces") << "seventeen" << "wake_offer_expired";
    QTest::newRow("signed by another key") << "signer" << "wake_offer_signature";
    QTest::newRow("a third payload key") << "extra" << "wake_offer_invalid";
    QTest::newRow("disabled permission") << "disabled" << "Удалённый запуск выключен на целевом компьютере";
    QTest::newRow("no common subnet") << "subnet" << "Устройства не имеют подходящего общего сетевого подключения";
}

void WakeHostTest::configureRefusals()
{
    QFETCH(QString, row);
    QFETCH(QString, expected);
    HostRig rig;
    const std::string key = rig.console.publicKey();
    Json payload = rig.configurePayload("con-1", key);
    if (row == "mediator")
        rig.settings(false, true);
    if (row == "old")
        payload["offer"] = rig.offerProof("con-1", key, HostRig::targetInterfaces(), -66);
    if (row == "ahead")
        payload["offer"] = rig.offerProof("con-1", key, HostRig::targetInterfaces(), 6);
    if (row == "long")
        payload["offer"] = rig.offerProof("con-1", key, HostRig::targetInterfaces(), 0, 66);
    if (row == "seventeen")
        payload["offer"] = rig.offerProof("con-1", key, HostRig::targetInterfaces(17));
    if (row == "signer")
        payload["offer"] = rig.offerProof("con-1", key, HostRig::targetInterfaces(), 0, 60, &rig.console);
    if (row == "extra")
        payload["more"] = true;
    if (row == "disabled")
        payload["policy"] = rig.permission(1, false);
    if (row == "subnet") {
        Json far = HostRig::targetInterfaces();
        far[0]["address"] = "10.0.0.30";
        payload["offer"] = rig.offerProof("con-1", key, far);
    }
    const auto [intent, signedIntent] = rig.intent("con-1", "power.configure");
    QCOMPARE(failureOfTask(rig.host->configure(payload, intent, signedIntent)), expected);
    QVERIFY(!journalRecord(rig, QStringLiteral("configured-profiles-v2")));
}

void WakeHostTest::configureServesItselfWithoutTheMediatorSwitch()
{
    HostRig rig;
    rig.settings(false, true);
    // This device asks itself: it is the requester, the target signed for it.
    Json payload = Json::object();
    payload["offer"] = rig.offerProof("dev-1", rig.res.ownKey, HostRig::targetInterfaces());
    payload["policy"] = rig.permission();
    Json intent = rig.intent("con-1", "power.configure").first;
    intent["sender"] = "dev-1";
    const Json reply = awaitTask(rig.host->configure(payload, intent, Json::object()));
    JSON_COMPARE(reply["configured"], Json(true));
    JSON_COMPARE(reply["method"], Json("wol"));
    const Json routes = awaitTask(rig.host->routes(intent, Json::object()));
    QCOMPARE(routes["profiles"].size(), std::size_t(1));
    // The same listing from another device is refused.
    const auto [other, signedOther] = rig.intent("con-1", "power.routes");
    QCOMPARE(failureOfTask(rig.host->routes(other, signedOther)), QStringLiteral("Передача сигнала не разрешена"));
}

void WakeHostTest::configureKeepsTheRevisionOfUnchangedInputs()
{
    HostRig rig;
    const Json first = rig.configure("con-1");
    QVERIFY(quillon::isWakeHex64(QString::fromStdString(first["revision"].get<std::string>())));
    JSON_COMPARE(first["profile"], Json(quillon::wakeDigest(Json::array({"net-1", "tgt-1", "wol"})).toStdString()));
    const Json again = rig.configure("con-1");
    JSON_COMPARE(again["revision"], first["revision"]);
    const Json profile = *journalRecord(rig, QStringLiteral("profile-") + QString::fromStdString(first["profile"].get<std::string>()));
    JSON_COMPARE(profile["pair"]["address"], Json("192.168.1.20"));
    JSON_COMPARE(profile["pair"]["target_address"], Json("192.168.1.30"));

    // A second requester makes a new revision; the first one's stops working.
    const Json second = rig.configure("host-1");
    QVERIFY(second["revision"] != first["revision"]);
    const auto [i, s] = rig.intent("con-1", "power.reserve");
    const QString signalId = QStringLiteral("signal-0123456789abcdef");
    QCOMPARE(failureOfTask(rig.host->reserve(rig.reservePayload(first, signalId, rig.permission()), i, s)),
             QStringLiteral("wake_profile_denied"));
    const Json routes = awaitTask(rig.host->routes(rig.intent("con-1", "power.routes").first, Json::object()));
    QCOMPARE(routes["profiles"].size(), std::size_t(1));
    JSON_COMPARE(routes["profiles"][0]["revision"], second["revision"]);
    JSON_COMPARE(routes["profiles"][0]["cooldown_seconds"], Json(0));
    // A sender in no allowed list sees nothing.
    const auto [stranger, signedStranger] = rig.intent("tgt-1", "power.routes");
    JSON_COMPARE(awaitTask(rig.host->routes(stranger, signedStranger))["profiles"], Json::array());
}

void WakeHostTest::theSixtyFifthProfileIsStoredButNotListed()
{
    HostRig rig;
    Json items = Json::array();
    for (int i = 0; i < 64; ++i)
        items.push_back(quillon::wakeDigest(Json(i)).toStdString());
    Json list = Json::object();
    list["items"] = items;
    quillon::VaultWakeJournal journal = rig.host->journal();
    awaitTask(journal.write(QStringLiteral("configured-profiles-v2"), list));
    const auto [i, s] = rig.intent("con-1", "power.configure");
    QCOMPARE(failureOfTask(rig.host->configure(rig.configurePayload("con-1", rig.console.publicKey()), i, s)),
             QStringLiteral("Достигнут предел настроенных целей"));
    const QString id = quillon::wakeDigest(Json::array({"net-1", "tgt-1", "wol"}));
    QVERIFY(journalRecord(rig, QStringLiteral("profile-") + id));
    QCOMPARE((*journalRecord(rig, QStringLiteral("configured-profiles-v2")))["items"].size(), std::size_t(64));
    JSON_COMPARE(awaitTask(rig.host->routes(i, s))["profiles"], Json::array());
}

void WakeHostTest::reservationAndSignal()
{
    HostRig rig;
    rig.configure("con-1");
    const Json profile = rig.configure("host-1");
    const QString signalId = QStringLiteral("signal-0123456789abcdef");
    const Json policy = rig.permission();

    const auto [reserving, signedReserving] = rig.intent("con-1", "power.reserve");
    const Json held = awaitTask(rig.host->reserve(rig.reservePayload(profile, signalId, policy), reserving, signedReserving));
    JSON_COMPARE(held["reserved"], Json(true));
    JSON_COMPARE(held["expires"], Json(rig.now() + 40));
    rig.res.rig.clock.advance(10'000);
    const Json same = awaitTask(rig.host->reserve(rig.reservePayload(profile, signalId, policy), reserving, signedReserving));
    JSON_COMPARE(same["expires"], held["expires"]);

    // A reservation that expires this very second still counts.
    rig.res.rig.clock.advance(30'000);
    QCOMPARE(qint64(held["expires"].get<qint64>()), rig.now());
    const auto [other, signedOther] = rig.intent("host-1", "power.reserve");
    QCOMPARE(failureOfTask(rig.host->reserve(rig.reservePayload(profile, QStringLiteral("signal-other-0123456789"), policy),
                                             other, signedOther)),
             QStringLiteral("wake_reservation_busy"));

    const auto [wrong, signedWrong] = rig.intent("con-1", "power.signal");
    QCOMPARE(failureOfTask(rig.host->signal(rig.signalPayload(profile), wrong, signedWrong)),
             QStringLiteral("wake_reservation_required"));
    const auto [signalling, signedSignal] = rig.intent("con-1", "power.signal", signalId);
    const Json sent = awaitTask(rig.host->signal(rig.signalPayload(profile), signalling, signedSignal));
    JSON_COMPARE(sent, Json::parse(R"({"state": "signal_accepted", "signal_confirmed": true, "ready": false})"));
    QCOMPARE(rig.packets.size(), std::size_t(1));
    QCOMPARE(rig.packets[0].datagram.size(), 102);
    QCOMPARE(rig.packets[0].from, QStringLiteral("192.168.1.20"));
    QCOMPARE(rig.packets[0].to, QStringLiteral("192.168.1.255"));
    QCOMPARE(rig.packets[0].port, quint16(9));
    QCOMPARE(rig.packets[0].datagram.right(6), QByteArray::fromHex("AABBCC000130"));

    // The same signed intent again: the stored phase, no second packet.
    const Json repeated = awaitTask(rig.host->signal(rig.signalPayload(profile), signalling, signedSignal));
    JSON_COMPARE(repeated, sent);
    QCOMPARE(rig.packets.size(), std::size_t(1));

    // Within 15 s of the signal: no reservation, and the routes say how long.
    const auto [next, signedNext] = rig.intent("con-1", "power.reserve");
    QCOMPARE(failureOfTask(rig.host->reserve(rig.reservePayload(profile, QStringLiteral("signal-next-0123456789"), policy),
                                             next, signedNext)),
             QStringLiteral("wake_cooldown"));
    const Json routes = awaitTask(rig.host->routes(rig.intent("con-1", "power.routes").first, Json::object()));
    QVERIFY(routes["profiles"][0]["cooldown_seconds"].get<qint64>() > 0);
    rig.res.rig.clock.advance(16'000);
    JSON_COMPARE(awaitTask(rig.host->routes(rig.intent("con-1", "power.routes").first, Json::object()))["profiles"][0]["cooldown_seconds"],
                 Json(0));
    const Json later = awaitTask(rig.host->reserve(rig.reservePayload(profile, QStringLiteral("signal-next-0123456789"), policy),
                                                   next, signedNext));
    JSON_COMPARE(later["reserved"], Json(true));
}

// A signal of the same profile sent after this reservation was made (by
// another process of the profile) starts the cooldown: the reserved signal
// is refused with the spaced wait text and sends nothing.
void WakeHostTest::aSignalWithinTheCooldownIsRefused()
{
    HostRig rig;
    rig.configure("con-1");
    const Json profile = rig.configure("host-1");
    const QString signalId = QStringLiteral("signal-cooldown-0123456789");
    const auto [reserving, signedReserving] = rig.intent("con-1", "power.reserve");
    JSON_COMPARE(awaitTask(rig.host->reserve(rig.reservePayload(profile, signalId, rig.permission()), reserving, signedReserving))["reserved"],
                 Json(true));
    Json spent = Json::object();
    spent["time"] = rig.res.rig.clock.wallMillis();
    quillon::VaultWakeJournal journal = rig.host->journal();
    awaitTask(journal.write(QStringLiteral("cooldown-") + QString::fromStdString(profile["profile"].get<std::string>()), spent));
    const auto [signalling, signedSignal] = rig.intent("con-1", "power.signal", signalId);
    QCOMPARE(failureOfTask(rig.host->signal(rig.signalPayload(profile), signalling, signedSignal)),
             QStringLiteral("Подождите 15 сек перед следующим сигналом"));
    QVERIFY(rig.packets.empty());
}

void WakeHostTest::aSignalLeftUnknownIsNeverSentAgain()
{
    HostRig rig;
    const Json profile = rig.configure("con-1");
    const QString signalId = QStringLiteral("signal-0123456789abcdef");
    const auto [reserving, signedReserving] = rig.intent("con-1", "power.reserve");
    awaitTask(rig.host->reserve(rig.reservePayload(profile, signalId, rig.permission()), reserving, signedReserving));
    // The run stops right after its "unknown" claim: the packet never leaves.
    rig.host->datagramSender = [](const QString &, const QString &, quint16, const QByteArray &) -> qint64 {
        throw std::runtime_error("stopped");
    };
    const auto [signalling, signedSignal] = rig.intent("con-1", "power.signal", signalId);
    QVERIFY(failureOfTask(rig.host->signal(rig.signalPayload(profile), signalling, signedSignal)) != QStringLiteral("<no failure>"));

    // A fresh host on the same profile answers the repeat from the journal.
    quillon::RemoteWakeHost fresh(quillon::NativeWakeInspector(), *rig.res.link,
                                  [link = rig.res.link.get()](QString device) { return quillon::powerPeerKey(*link, device); },
                                  [&rig] { return rig.res.store().settings(); });
    int sent = 0;
    fresh.datagramSender = [&sent](const QString &, const QString &, quint16, const QByteArray &bytes) {
        ++sent;
        return qint64(bytes.size());
    };
    const Json repeated = awaitTask(fresh.signal(rig.signalPayload(profile), signalling, signedSignal));
    JSON_COMPARE(repeated, Json::parse(R"({"state": "unknown", "signal_confirmed": false, "ready": false})"));
    QCOMPARE(sent, 0);
    // Another intent under the same id is refused.
    const auto [changed, signedChanged] = rig.intent("con-1", "power.signal", signalId);
    Json moved = changed;
    moved["expires"] = changed["expires"].get<qint64>() + 1;
    QCOMPARE(failureOfTask(fresh.signal(rig.signalPayload(profile), moved,
                                        trust_fixtures::signedRecord(rig.console.seed, moved))),
             QStringLiteral("wake_request_changed"));
    QCOMPARE(sent, 0);
}

void WakeHostTest::aNewerPermissionRotatesTheRevision()
{
    HostRig rig;
    const Json profile = rig.configure("con-1");
    const auto [i, s] = rig.intent("con-1", "power.reserve");
    QCOMPARE(failureOfTask(rig.host->reserve(rig.reservePayload(profile, QStringLiteral("signal-0123456789abcdef"),
                                                                rig.permission(2)), i, s)),
             QStringLiteral("Разрешение изменилось. Повторите проверку"));
    const Json routes = awaitTask(rig.host->routes(i, s));
    QVERIFY(routes["profiles"][0]["revision"] != profile["revision"]);
    // The older permission is stale now.
    Json rotated = profile;
    rotated["revision"] = routes["profiles"][0]["revision"];
    QCOMPARE(failureOfTask(rig.host->reserve(rig.reservePayload(rotated, QStringLiteral("signal-0123456789abcdef"),
                                                                rig.permission(1)), i, s)),
             QStringLiteral("wake_permission_stale"));
    JSON_COMPARE(awaitTask(rig.host->reserve(rig.reservePayload(rotated, QStringLiteral("signal-0123456789abcdef"),
                                                                rig.permission(2)), i, s))["reserved"],
                 Json(true));
}

void WakeHostTest::prepareRefusals()
{
    HostRig rig;
    const Json inspection = awaitTask(quillon::NativeWakeInspector().inspect());
    Json payload = Json::object();
    payload["test_id"] = "wake-" + std::string(48, 'a');
    payload["mode"] = "shutdown";
    payload["nonce"] = std::string(48, 'b');
    payload["configuration"] = inspection["configuration"];
    payload["owner_present"] = true;
    const auto [i, s] = rig.intent("con-1", "power.prepare");
    QCOMPARE(failureOfTask(rig.host->prepare(payload, i)), QStringLiteral("wake_prepare_invalid"));
    payload["mode"] = "sleep";

    // An action of unknown outcome blocks the sleep; the current one does not count.
    const QString actions = rig.res.store().root() + QStringLiteral("/actions");
    QDir().mkpath(actions);
    writeFile(actions + u'/' + QString::fromStdString(i["id"].get<std::string>()) + QStringLiteral(".json"),
              R"({"digest": "x", "state": "attempted"})");
    writeFile(actions + QStringLiteral("/resource-earlier-0123456789.json"), R"({"digest": "y", "state": "completed"})");
    const Json prepared = awaitTask(rig.host->prepare(payload, i));
    JSON_COMPARE(prepared["prepared"], Json(true));
    // While the test is armed the account stays as it is.
    QVERIFY(rig.res.link->accountChangeBlocked());
    rig.host->cancelBeforeReply();
    QVERIFY(!rig.res.link->accountChangeBlocked());
    QVERIFY(!rig.controller().powerTestId());

    writeFile(actions + QStringLiteral("/resource-other-0123456789.json"), R"({"digest": "z", "state": "attempted"})");
    QCOMPARE(failureOfTask(rig.host->prepare(payload, i)),
             QStringLiteral("Есть действие с неизвестным результатом. Сон пока заблокирован"));
    QVERIFY(!rig.controller().powerTestId());
    QVERIFY(!rig.host->pendingTestId());

    payload["configuration"] = std::string(64, '0');
    QCOMPARE(failureOfTask(rig.host->prepare(payload, i)),
             QStringLiteral("Настройки компьютера изменились. Повторите проверку"));
}

void WakeHostTest::offerListsTheWakeableAddresses()
{
    HostRig rig;
    Json addresses = Json::array();
    addresses.push_back(Json::array({"192.168.7.5", 24}));
    addresses.push_back(Json::array({"10.1.2.3", 31}));
    rig.machine.adapter(QStringLiteral("wlan0"), QStringLiteral("0000:02:00.0"), QStringLiteral("01:00:5E:00:00:01"), addresses);
    rig.machine.save();
    const auto [i, s] = rig.intent("con-1", "power.offer");
    const Json offer = awaitTask(rig.host->offer(i));
    JSON_COMPARE(offer["kind"], Json("wake-offer"));
    JSON_COMPARE(offer["requester_key"], Json(rig.console.publicKey()));
    JSON_COMPARE(offer["expires"], Json(rig.now() + 60));
    // The multicast MAC's adapter and a /31 address give nothing.
    QCOMPARE(offer["interfaces"].size(), std::size_t(1));
    JSON_COMPARE(offer["interfaces"][0], Json::parse(R"({"address": "192.168.1.20", "mac": "AA:BB:CC:00:00:20", "mask": "255.255.255.0"})"));
    // The offer needed a confirmed publication.
    QCOMPARE(requestLines(rig.res.relay, QStringLiteral("POST /api/wake-permission")).size(), 1);
    rig.settings(true, false);
    QCOMPARE(failureOfTask(rig.host->offer(i)), QStringLiteral("Разрешите удалённый запуск на самом компьютере"));
}

void WakeHostTest::publishing()
{
    HostRig rig;
    rig.settings(true, false);
    QVERIFY(!awaitTask(rig.host->publishPermission()));
    QVERIFY(!journalRecord(rig, QStringLiteral("owner-permission-v2")));
    QVERIFY(requestLines(rig.res.relay, QStringLiteral("POST /api/wake-permission")).isEmpty());

    rig.settings(true, true);
    QVERIFY(awaitTask(rig.host->publishPermission()));
    Json record = *journalRecord(rig, QStringLiteral("owner-permission-v2"));
    JSON_COMPARE(record["generation"], Json(1));
    JSON_COMPARE(record["enabled"], Json(true));
    JSON_COMPARE(record["pending"], Json(false));
    // What the relay keeps verifies as this device's permission.
    const Json kept = rig.res.relay.state()["wake_permissions"]["dev-1"];
    JSON_COMPARE(kept, record["signed"]);
    const Json permission = awaitTask(quillon::verifyWakePermission(kept, rig.res.link->deviceVault(),
                                                                    QString::fromStdString(rig.res.ownKey),
                                                                    QStringLiteral("net-1"), QStringLiteral("dev-1"),
                                                                    rig.res.rig.clock));
    JSON_COMPARE(permission["configuration"], record["configuration"]);

    // Switching off: the next generation, published disabled.
    awaitTask(rig.host->setOwnerPermission(false));
    record = *journalRecord(rig, QStringLiteral("owner-permission-v2"));
    JSON_COMPARE(record["generation"], Json(2));
    JSON_COMPARE(record["pending"], Json(false));
    JSON_COMPARE(decodeBody(rig.res.relay.state()["wake_permissions"]["dev-1"])["result"]["enabled"], Json(false));

    // A relay that holds another generation leaves the record pending.
    Json routes = accountRoutes();
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/wake-permission"), 200,
                           Json::parse(R"({"saved": true, "generation": 1})")));
    rig.res.relay.setRoutes(routes);
    awaitTask(rig.host->setOwnerPermission(true));
    record = *journalRecord(rig, QStringLiteral("owner-permission-v2"));
    JSON_COMPARE(record["generation"], Json(3));
    JSON_COMPARE(record["pending"], Json(true));
    QVERIFY(!awaitTask(rig.host->publishPermission()));

    // A changed configuration: the next generation, signed anew.
    rig.machine.rename(QStringLiteral("eth0"), QStringLiteral("eth1"));
    rig.machine.save();
    Json saving = accountRoutes();
    saving.push_back(actionRoute("/api/wake-permission", "wake_permission_post"));
    rig.res.relay.setRoutes(saving);
    QVERIFY(awaitTask(rig.host->publishPermission()));
    const Json moved = *journalRecord(rig, QStringLiteral("owner-permission-v2"));
    JSON_COMPARE(moved["generation"], Json(4));
    QVERIFY(moved["configuration"] != record["configuration"]);
}

void WakeHostTest::signaturesAreReusedForADayOnly()
{
    HostRig rig;
    QVERIFY(awaitTask(rig.host->publishPermission()));
    const Json first = *journalRecord(rig, QStringLiteral("owner-permission-v2"));
    // 25 h before its expiry the signature stands; the relay is not asked again.
    rig.res.rig.clock.setWallMillis((first["expires"].get<qint64>() - 25 * 3600) * 1000);
    QVERIFY(awaitTask(rig.host->publishPermission()));
    JSON_COMPARE((*journalRecord(rig, QStringLiteral("owner-permission-v2")))["signed"], first["signed"]);
    QCOMPARE(requestLines(rig.res.relay, QStringLiteral("POST /api/wake-permission")).size(), 1);
    // 23 h before: signed again with the same generation and published.
    rig.res.rig.clock.setWallMillis((first["expires"].get<qint64>() - 23 * 3600) * 1000);
    QVERIFY(awaitTask(rig.host->publishPermission()));
    const Json second = *journalRecord(rig, QStringLiteral("owner-permission-v2"));
    QVERIFY(second["signed"] != first["signed"]);
    JSON_COMPARE(second["generation"], first["generation"]);
    QVERIFY(second["expires"].get<qint64>() > first["expires"].get<qint64>());
    QCOMPARE(requestLines(rig.res.relay, QStringLiteral("POST /api/wake-permission")).size(), 2);
}

void WakeHostTest::twoPublicationsShareOneFlight()
{
    HostRig rig;
    Outcome<bool> a;
    Outcome<bool> b;
    auto first = capture(rig.host->publishPermission(), &a);
    auto second = capture(rig.host->publishPermission(), &b);
    finish(a);
    finish(b);
    QVERIFY(*a.value);
    QVERIFY(*b.value);
    QCOMPARE(requestLines(rig.res.relay, QStringLiteral("POST /api/wake-permission")).size(), 1);
    JSON_COMPARE((*journalRecord(rig, QStringLiteral("owner-permission-v2")))["generation"], Json(1));
}

ZELVORA_TEST(WakeHostTest)
#include "wake_host_test.moc"
