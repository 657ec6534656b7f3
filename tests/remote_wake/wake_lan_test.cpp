#include "json_metatype.h"
#include "test_support.h"

#include "quillon/errors.h"
#include "quillon/remote_wake_native.h"

using quillon::Json;

namespace {

QString failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const quillon::FormatError &error) {
        return error.detail();
    }
    return QString();
}

Json local(const char *name, const char *address, int prefix)
{
    Json entry = Json::object();
    entry["id"] = std::string("id-") + name;
    entry["name"] = name;
    Json one = Json::object();
    one["address"] = address;
    one["prefix"] = prefix;
    entry["addresses"] = Json::array({one});
    return entry;
}

Json target(const char *address, const char *mac = "AA:BB:CC:DD:EE:FF")
{
    Json entry = Json::object();
    entry["address"] = address;
    entry["mask"] = "255.255.255.0";
    entry["mac"] = mac;
    return entry;
}

} // namespace

class WakeLanTest : public QObject {
    Q_OBJECT
private slots:
    void magicPacket_data()
    {
        QTest::addColumn<QString>("mac");
        QTest::addColumn<bool>("valid");
        QTest::newRow("upper") << QStringLiteral("AA:BB:CC:DD:EE:FF") << true;
        QTest::newRow("lower") << QStringLiteral("aa:bb:cc:dd:ee:ff") << true;
        QTest::newRow("dashes") << QStringLiteral("AA-BB-CC-DD-EE-FF") << false;
        QTest::newRow("group bit") << QStringLiteral("01:00:5E:00:00:01") << false;
        QTest::newRow("zero") << QStringLiteral("00:00:00:00:00:00") << false;
        QTest::newRow("line feed") << QStringLiteral("AA:BB:CC:DD:EE:FF\n") << false;
        QTest::newRow("short") << QStringLiteral("AA:BB:CC:DD:EE") << false;
    }
    void magicPacket()
    {
        QFETCH(QString, mac);
        QFETCH(bool, valid);
        if (!valid) {
            QCOMPARE(failureOf([&] { quillon::wakeMagicPacket(mac); }), QStringLiteral("wake_mac_invalid"));
            return;
        }
        const QByteArray packet = quillon::wakeMagicPacket(mac);
        QCOMPARE(packet.size(), 102);
        QCOMPARE(packet.left(6), QByteArray(6, char(0xFF)));
        QCOMPARE(packet.mid(6), QByteArray::fromHex("aabbccddeeff").repeated(16));
    }

    void broadcast_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("mask");
        QTest::addColumn<QString>("expected");
        QTest::newRow("/24") << "192.168.1.20" << "255.255.255.0" << "192.168.1.255";
        QTest::newRow("/30") << "192.168.1.20" << "255.255.255.252" << "192.168.1.23";
        QTest::newRow("/31") << "192.168.1.20" << "255.255.255.254" << "wake_netmask_invalid";
        QTest::newRow("/32") << "192.168.1.20" << "255.255.255.255" << "wake_netmask_invalid";
        QTest::newRow("holes") << "192.168.1.20" << "255.0.255.0" << "wake_netmask_invalid";
        QTest::newRow("zero mask") << "192.168.1.20" << "0.0.0.0" << "wake_netmask_invalid";
        QTest::newRow("0.x") << "0.1.2.3" << "255.255.255.0" << "wake_address_denied";
        QTest::newRow("loopback") << "127.0.0.1" << "255.0.0.0" << "wake_address_denied";
        QTest::newRow("multicast") << "224.0.0.1" << "255.255.255.0" << "wake_address_denied";
        QTest::newRow("mask first") << "127.0.0.1" << "255.255.255.255" << "wake_netmask_invalid";
        QTest::newRow("ipv6") << "fe80::1" << "255.255.255.0" << "wake_ipv4_required";
        QTest::newRow("bad mask") << "192.168.1.20" << "255.255.255" << "wake_ipv4_required";
        QTest::newRow("octet") << "192.168.1.256" << "255.255.255.0" << "wake_ipv4_required";
    }
    void broadcast()
    {
        QFETCH(QString, address);
        QFETCH(QString, mask);
        QFETCH(QString, expected);
        if (expected.startsWith(QLatin1String("wake_")))
            QCOMPARE(failureOf([&] { quillon::wakeBroadcast(address, mask); }), expected);
        else
            QCOMPARE(quillon::wakeBroadcast(address, mask), expected);
    }

    void pairChoice_data()
    {
        QTest::addColumn<Json>("locals");
        QTest::addColumn<Json>("targets");
        QTest::addColumn<Json>("expected"); // null: no pair
        Json pair = Json::object();
        pair["interface"] = "lan";
        pair["address"] = "192.168.1.20";
        pair["mask"] = "255.255.255.0";
        pair["target_address"] = "192.168.1.30";
        pair["target_mac"] = "AA:BB:CC:DD:EE:FF";
        QTest::newRow("one subnet") << Json::array({local("lan", "192.168.1.20", 24)}) << Json::array({target("192.168.1.30")}) << pair;
        QTest::newRow("public")
            << Json::array({local("lan", "8.8.8.20", 24)}) << Json::array({target("8.8.8.30")}) << Json();
        QTest::newRow("other subnet")
            << Json::array({local("lan", "192.168.2.20", 24)}) << Json::array({target("192.168.1.30")}) << Json();
        QTest::newRow("broadcast, network and own address skipped")
            << Json::array({local("lan", "192.168.1.20", 24)})
            << Json::array({target("192.168.1.255"), target("192.168.1.0"), target("192.168.1.20"), target("192.168.1.30")})
            << pair;
        QTest::newRow("bad mac skipped") << Json::array({local("lan", "192.168.1.20", 24)})
                                         << Json::array({target("192.168.1.31", "01:00:5E:00:00:01"), target("192.168.1.30")})
                                         << pair;
        QTest::newRow("prefix 31 and 7 ignored")
            << Json::array({local("a", "192.168.1.20", 31), local("b", "10.1.2.3", 7)})
            << Json::array({target("192.168.1.21"), target("10.1.2.9")}) << Json();
        QTest::newRow("earlier interface wins")
            << Json::array({local("lan", "192.168.1.20", 24), local("wifi", "192.168.1.21", 24)})
            << Json::array({target("192.168.1.30")}) << pair;
        Json own = local("lan", "10.0.0.1", 8);
        own["address"] = "192.168.1.20";
        own["mask"] = "255.255.255.0";
        QTest::newRow("own address and mask first") << Json::array({own}) << Json::array({target("192.168.1.30")}) << pair;
    }
    void pairChoice()
    {
        QFETCH(Json, locals);
        QFETCH(Json, targets);
        QFETCH(Json, expected);
        const auto pair = quillon::selectWakeLANPair(locals, targets);
        if (expected.is_null())
            QVERIFY(!pair);
        else
            QCOMPARE(pair ? pair->dump() : std::string("none"), expected.dump());
    }

    void addressesThatAreNoListAreAnError()
    {
        Json entry = local("lan", "192.168.1.20", 24);
        entry["addresses"] = "192.168.1.20/24";
        QVERIFY(!failureOf([&] { quillon::selectWakeLANPair(Json::array({entry}), Json::array({target("192.168.1.30")})); }).isEmpty());
    }

    void sendsOnePacketToTheBroadcast()
    {
        struct Sent {
            QString from, to;
            quint16 port;
            QByteArray datagram;
        };
        QList<Sent> sent;
        const quillon::WakeDatagramSender recorder = [&](const QString &from, const QString &to, quint16 port,
                                                         const QByteArray &datagram) {
            sent.append({from, to, port, datagram});
            return qint64(datagram.size());
        };
        quillon::sendWakePacket(QStringLiteral("192.168.1.20"), QStringLiteral("255.255.255.0"), QStringLiteral("aa:bb:cc:dd:ee:ff"), recorder);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].from, QStringLiteral("192.168.1.20"));
        QCOMPARE(sent[0].to, QStringLiteral("192.168.1.255"));
        QCOMPARE(sent[0].port, quint16(9));
        QCOMPARE(sent[0].datagram.size(), 102);

        const quillon::WakeDatagramSender shortSend = [](const QString &, const QString &, quint16, const QByteArray &) {
            return qint64(50);
        };
        try {
            quillon::sendWakePacket(QStringLiteral("192.168.1.20"), QStringLiteral("255.255.255.0"), QStringLiteral("AA:BB:CC:DD:EE:FF"), shortSend);
            QFAIL("a short send passed");
        } catch (const quillon::FormatError &) {
            QFAIL("a short send is no format error");
        } catch (const quillon::UserError &error) {
            QCOMPARE(error.text(), QStringLiteral("Отправка сигнала не подтверждена"));
        }
        QCOMPARE(failureOf([&] {
                     quillon::sendWakePacket(QStringLiteral("127.0.0.1"), QStringLiteral("255.0.0.0"), QStringLiteral("AA:BB:CC:DD:EE:FF"), recorder);
                 }),
                 QStringLiteral("wake_address_denied"));
        QCOMPARE(sent.size(), 1);
    }
};

ZELVORA_TEST(WakeLanTest)
#include "wake_lan_test.moc"
