/*
 * Checks the functions that build wake requests and read the replies, calling them directly with
 * plain values and no rig. On the request side, the path and the payloads are compared as exact
 * text. On the reply side there are two styles of refusal: observationOf throws a FormatError with
 * a code, while reservationEnd, signalConfirmed and prepareConfirmed return an empty value or
 * false. The probe rows each start from goodProbe and change at most one key, so a failure points
 * to that key.
 */
#include "wake_fixtures.h"

#include "../support/json_metatype.h"
#include "../support/test_support.h"

#include "device_resources.h"
#include "errors.h"
#include "remote_wake_transport.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;

namespace {

// The nonce that stands for the current probe: goodProbe echoes it, and observationOf is given it
// to compare.
const QString kProbeNonce = QString(48, u'9');

Json goodProbe()
{
    Json reply = Json::object();
    reply["protocol"] = 1;
    reply["boot"] = std::string(64, '1');
    reply["configuration"] = std::string(64, 'c');
    reply["nonce"] = kProbeNonce.toStdString();
    reply["probe_completed"] = true;
    reply["ready"] = true;
    // Only the sleep counter is present. The missing hibernate counter must come out as an empty
    // optional, not as zero.
    reply["sleep_counter"] = 4;
    reply["prepared_test"] = "wake-x";
    reply["confirmed_mode"] = "hibernate";
    return reply;
}

} // namespace

class PowerCatalogueTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void permissionPathEscapesTheId_data();
    void permissionPathEscapesTheId();
    void payloadsKeepTheirOrder();
    void probeReplies_data();
    void probeReplies();
    void reservationAndSignalReplies();
};

void PowerCatalogueTest::permissionPathEscapesTheId_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("path");
    QTest::newRow("plain id") << QStringLiteral("host-1_A") << QStringLiteral("/api/wake-permission/host-1_A");
    // Escaping the slash keeps the id inside one path segment, so "../devices" can't lead to
    // another route; the dots themselves stay as they are.
    QTest::newRow("slash") << QStringLiteral("../devices") << QStringLiteral("/api/wake-permission/..%2Fdevices");
    // Left raw, the question mark would start a query and, in the next row, the hash would start a
    // fragment, cutting the id short.
    QTest::newRow("query") << QStringLiteral("x?all=1") << QStringLiteral("/api/wake-permission/x%3Fall%3D1");
    QTest::newRow("hash and space") << QStringLiteral("a #b") << QStringLiteral("/api/wake-permission/a%20%23b");
}

void PowerCatalogueTest::permissionPathEscapesTheId()
{
    QFETCH(QString, device);
    QFETCH(QString, path);
    QCOMPARE(quillon::wakePermissionPath(device), path);
}

void PowerCatalogueTest::payloadsKeepTheirOrder()
{
    const quillon::WakeRoute route = sampleRoute();
    const Json policy = Json::parse(R"({"body": "b", "signature": "s"})");
    // Comparing the dumped text pins the order of the keys, which a comparison of values could
    // miss. The policy goes in whole, with its own order kept.
    QCOMPARE(QString::fromStdString(quillon::reservePayload(route, QStringLiteral("wake-1234567890abcdef"), policy).dump()),
             QStringLiteral(R"({"profile":"%1","revision":"%2","signal_id":"wake-1234567890abcdef","policy":{"body":"b","signature":"s"}})")
                 .arg(route.id, route.revision));
    // owner_present is not among the arguments; the function adds it as true.
    QCOMPARE(QString::fromStdString(quillon::preparePayload(QStringLiteral("wake-t"), quillon::WakeMode::hibernate,
                                                            kProbeNonce, QStringLiteral("cfg"))
                                        .dump()),
             QStringLiteral(R"({"test_id":"wake-t","mode":"hibernate","nonce":"%1","configuration":"cfg","owner_present":true})")
                 .arg(kProbeNonce));
    QCOMPARE(QString::fromStdString(quillon::configurePayload(Json("offer"), policy).dump()),
             QStringLiteral(R"({"offer":"offer","policy":{"body":"b","signature":"s"}})"));
    const QString id = quillon::reserveCommandId(QStringLiteral("wake-1234567890abcdef"), route);
    // The derived id must also pass the general check for command ids, so a change in its length
    // or characters shows up here.
    QCOMPARE(id.size(), 72);
    QVERIFY(quillon::DeviceResources::validCommandId(id));
}

void PowerCatalogueTest::probeReplies_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<Json>("value"); // null: the key is removed
    QTest::addColumn<QString>("failure");
    const QString invalid = QStringLiteral("wake_probe_invalid");
    // An empty key leaves the reply as it is.
    QTest::newRow("good") << QString() << Json() << QString();
    QTest::newRow("protocol 2") << QStringLiteral("protocol") << Json(2) << invalid;
    // 1.0 equals 1 as a number but is refused, so the protocol has to be stored as an integer.
    QTest::newRow("protocol 1.0") << QStringLiteral("protocol") << Json(1.0) << invalid;
    QTest::newRow("another nonce") << QStringLiteral("nonce") << Json(std::string(48, '8')) << invalid;
    QTest::newRow("no boot") << QStringLiteral("boot") << Json() << invalid;
    QTest::newRow("configuration a number") << QStringLiteral("configuration") << Json(5) << invalid;
    // The reply holds a test error in all rows, and power_test_nonce decides whether it counts:
    // with this probe's nonce it is raised, while with another nonce, or with none as in the
    // "good" row, it is ignored.
    QTest::newRow("test error of this probe") << QStringLiteral("power_test_nonce") << Json(kProbeNonce.toStdString())
                                              << QStringLiteral("wake_power_test_failed");
    QTest::newRow("test error of another probe") << QStringLiteral("power_test_nonce") << Json(std::string(48, '7'))
                                                 << QString();
}

void PowerCatalogueTest::probeReplies()
{
    QFETCH(QString, key);
    QFETCH(Json, value);
    QFETCH(QString, failure);
    Json reply = goodProbe();
    reply["power_test_error"] = "wake_power_test_failed";
    if (!key.isEmpty()) {
        if (value.is_null())
            reply.erase(key.toStdString());
        else
            reply[key.toStdString()] = value;
    }
    const quillon::WakeRoute route = sampleRoute();
    try {
        const quillon::WakeObservation seen = quillon::observationOf(reply, route, kProbeNonce);
        // Reached only if observationOf did not throw, so a row that expects a failure code stops
        // here. The rows that do throw are compared in the catch below.
        QCOMPARE(QString(), failure);
        QCOMPARE(seen.target, route.target);
        QCOMPARE(seen.targetKey, route.targetKey);
        QCOMPARE(seen.boot, QString(64, u'1'));
        QVERIFY(seen.ready && seen.probeCompleted);
        QCOMPARE(seen.sleepCounter, std::optional<qint64>(4));
        QVERIFY(!seen.hibernateCounter);
        QCOMPARE(seen.preparedTest, std::optional<QString>(QStringLiteral("wake-x")));
        QVERIFY(seen.confirmedMode == quillon::WakeMode::hibernate);
    } catch (const quillon::FormatError &e) {
        QCOMPARE(e.text(), failure);
    }
}

void PowerCatalogueTest::reservationAndSignalReplies()
{
    const QString id = QStringLiteral("wake-1234567890abcdef");
    Json reserved = Json::parse(R"({"reserved": true, "signal_id": "wake-1234567890abcdef", "expires": 1005})");
    // At 1000 the reservation has 5 s left and its end is returned; at 1001 only 4 s are left and
    // the result is empty. Another signal id, or the text "true" in place of the boolean, is
    // refused as well.
    QCOMPARE(quillon::reservationEnd(reserved, id, 1000), std::optional<qint64>(1005));
    QVERIFY(!quillon::reservationEnd(reserved, id, 1001));
    QVERIFY(!quillon::reservationEnd(reserved, QStringLiteral("wake-other-0000000"), 1000));
    reserved["reserved"] = "true";
    QVERIFY(!quillon::reservationEnd(reserved, id, 1000));

    // Both fields are needed: an accepted state without the confirmation is refused, and so is a
    // confirmation with a state that was only attempted.
    QVERIFY(quillon::signalConfirmed(Json::parse(R"({"state": "signal_accepted", "signal_confirmed": true})")));
    QVERIFY(!quillon::signalConfirmed(Json::parse(R"({"state": "signal_accepted"})")));
    QVERIFY(!quillon::signalConfirmed(Json::parse(R"({"state": "signal_attempted", "signal_confirmed": true})")));
    QVERIFY(quillon::prepareConfirmed(Json::parse(R"({"prepared": true, "test_id": "wake-t"})"), QStringLiteral("wake-t")));
    // A reply that says prepared but names another test doesn't count for this one.
    QVERIFY(!quillon::prepareConfirmed(Json::parse(R"({"prepared": true, "test_id": "wake-u"})"), QStringLiteral("wake-t")));
}

ZELVORA_TEST(PowerCatalogueTest)
#include "power_catalogue_test.moc"
