#include "await_task.h"
#include "test_support.h"
#include "wake_machine.h"

#include "quillon/errors.h"
#include "quillon/remote_wake_native.h"
#include "quillon/remote_wake.h"
#include "quillon/remote_wake_vault.h"
#include "quillon/strict_json.h"

using quillon::Json;
using zelvora::test::awaitTask;

namespace {

Json addresses(std::initializer_list<std::pair<const char *, int>> list)
{
    Json out = Json::array();
    for (const auto &[address, prefix] : list)
        out.push_back(Json::array({address, prefix}));
    return out;
}

Json inspect()
{
    try {
        return awaitTask(quillon::NativeWakeInspector().inspect());
    } catch (const quillon::UserError &error) {
        qWarning() << "inspection failed:" << error.text();
        throw;
    }
}

QString inspectionFailure()
{
    try {
        inspect();
    } catch (const quillon::FormatError &error) {
        return error.detail();
    }
    return QString();
}

// Two physical adapters reported B first, a virtual one, and one down.
void standardMachine(WakeMachine &machine)
{
    machine.adapter(QStringLiteral("enp3s0"), QStringLiteral("0000:03:00.0"), QStringLiteral("aa:bb:cc:dd:ee:02"),
                    addresses({{"192.168.1.3", 24}, {"192.168.1.20", 24}}), "pumbg", "g");
    machine.adapter(QStringLiteral("enp2s0"), QStringLiteral("0000:02:00.0"), QStringLiteral("aa:bb:cc:dd:ee:01"),
                    addresses({{"10.0.0.5", 8}}), "pumbg", "d");
    machine.virtualAdapter(QStringLiteral("docker0"));
    machine.save();
}

} // namespace

class WakeInspectionTest : public QObject {
    Q_OBJECT
private slots:
    void inspectsThisMachine()
    {
        WakeMachine machine;
        standardMachine(machine);
        const Json record = inspect();
        QCOMPARE(record["protocol"].get<int>(), 1);
        QCOMPARE(record["os_major"].get<int>(), 6);
        QCOMPARE(record["architecture"].get<std::string>(), std::string("x86_64"));
        QCOMPARE(record["interfaces"].size(), std::size_t(2));
        // Sorted by id, then the addresses by their text.
        QCOMPARE(record["interfaces"][0]["id"].get<std::string>(), std::string("0000:02:00.0"));
        QCOMPARE(record["interfaces"][1]["id"].get<std::string>(), std::string("0000:03:00.0"));
        QCOMPARE(record["interfaces"][1]["addresses"].dump(),
                 std::string(R"([{"address":"192.168.1.20","prefix":24},{"address":"192.168.1.3","prefix":24}])"));
        QCOMPARE(record["interfaces"][1]["mac"].get<std::string>(), std::string("AA:BB:CC:DD:EE:02"));
        QCOMPARE(record["interfaces"][0]["wake_magic"].get<std::string>(), std::string("Disabled"));
        QCOMPARE(record["interfaces"][1]["wake_magic"].get<std::string>(), std::string("Enabled"));
        QCOMPARE(record["power_modes"].dump(), std::string(R"(["sleep","hibernate"])"));
        QCOMPARE(record["minimum"].dump(),
                 std::string(R"({"channel":"modern-desktop","supported":true,"os":"linux","architecture":"x64","reason":""})"));
        QCOMPARE(QString::fromStdString(record["boot"].get<std::string>()), quillon::wakeDigest(Json("4f1c2e9a-0000-4000-8000-000000000001")));
        const Json digested = Json::array({record["minimum"], record["interfaces"], record["windows_power"]});
        QCOMPARE(QString::fromStdString(record["configuration"].get<std::string>()), quillon::wakeDigest(digested));
        QVERIFY(record["sleep_counter"].is_null());
        QCOMPARE(record["hardware_management"].get<std::string>(), std::string("not_provisioned"));
    }

    void digestsFollowTheMachine()
    {
        WakeMachine machine;
        standardMachine(machine);
        const Json first = inspect();
        const Json second = inspect();
        QVERIFY(second["configuration"] == first["configuration"]);
        QVERIFY(second["boot"] == first["boot"]);

        machine.rename(QStringLiteral("enp2s0"), QStringLiteral("lan0"));
        machine.save();
        const Json renamed = inspect();
        QVERIFY(renamed["configuration"] != first["configuration"]);
        QVERIFY(renamed["boot"] == first["boot"]);

        machine.state["adapters"]["lan0"]["wake"] = "g";
        machine.save();
        const Json switched = inspect();
        QVERIFY(switched["configuration"] != renamed["configuration"]);

        machine.setBoot("4f1c2e9a-0000-4000-8000-000000000002");
        const Json restarted = inspect();
        QVERIFY(restarted["boot"] != first["boot"]);
        QVERIFY(restarted["configuration"] == switched["configuration"]);
    }

    void wakeSettingOfEachAdapter_data()
    {
        QTest::addColumn<QString>("supports");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("expected");
        QTest::newRow("unsupported") << "pumb" << false << "Unsupported";
        QTest::newRow("no wake data") << QString() << false << "Unknown";
        QTest::newRow("ethtool fails") << "pumbg" << true << "Unknown";
    }
    void wakeSettingOfEachAdapter()
    {
        QFETCH(QString, supports);
        QFETCH(bool, fails);
        QFETCH(QString, expected);
        WakeMachine machine;
        const QByteArray supportText = supports.toUtf8();
        machine.adapter(QStringLiteral("eth0"), QStringLiteral("0000:01:00.0"), QStringLiteral("aa:bb:cc:dd:ee:01"),
                        addresses({}), supports.isNull() ? nullptr : supportText.constData());
        machine.state["adapters"]["eth0"]["ethtool_fails"] = fails;
        machine.save();
        QCOMPARE(QString::fromStdString(inspect()["interfaces"][0]["wake_magic"].get<std::string>()), expected);
    }

    void anOldOrSmallMachineIsNotSupported_data()
    {
        QTest::addColumn<QString>("machineName");
        QTest::addColumn<QString>("release");
        QTest::newRow("i686") << "i686" << "6.1.0";
        QTest::newRow("kernel 4") << "x86_64" << "4.19.0";
    }
    void anOldOrSmallMachineIsNotSupported()
    {
        QFETCH(QString, machineName);
        QFETCH(QString, release);
        WakeMachine machine;
        machine.state["machine"] = machineName.toStdString();
        machine.state["release"] = release.toStdString();
        machine.save();
        const Json minimum = inspect()["minimum"];
        QCOMPARE(minimum["supported"].get<bool>(), false);
        QCOMPARE(QString::fromStdString(minimum["reason"].get<std::string>()),
                 QStringLiteral("Этому настольному каналу нужны Linux x64 или Windows 10/11 x64. Проверка Win7-пульта проводится отдельно."));
    }

    void unreadableOrOversizedOutputFails()
    {
        WakeMachine machine;
        machine.save();
        const QString text = QStringLiteral("Не удалось прочитать системные возможности Linux");
        QFile::remove(machine.file(QStringLiteral("bin/uname")));
        QCOMPARE(inspectionFailure(), text);

        // 65,537 bytes of valid JSON (the line feed counted) are refused; 65,536 pass.
        platform::powerSettings().interpreter = zelvora::test::peerPath(QStringLiteral("wake_interpreter"));
        const auto output = [](std::size_t bytes) -> QString {
            Json padded = Json::object();
            padded["protocol"] = 1;
            padded["pad"] = "";
            padded["pad"] = std::string(bytes - 1 - padded.dump().size(), 'x');
            return QStringLiteral("#standin text ") + QString::fromStdString(padded.dump());
        };
        try {
            awaitTask(quillon::NativeWakeInspector::inspectWith(output(65'537)));
            QFAIL("65,537 bytes passed");
        } catch (const quillon::FormatError &error) {
            QCOMPARE(error.detail(), text);
        }
        QCOMPARE(awaitTask(quillon::NativeWakeInspector::inspectWith(output(65'536)))["protocol"].get<int>(), 1);
    }

    // A digest of the version before, which left "wake_lasting" out, is told
    // from a real change of the computer.
    void digestOfTheVersionBeforeIsTold_data()
    {
        QTest::addColumn<QString>("earlier");
        QTest::addColumn<bool>("told");
        QTest::newRow("same computer, digest of the version before") << "before" << true;
        QTest::newRow("digest as it is now") << "now" << false;
        QTest::newRow("an adapter renamed as well") << "renamed" << false;
        QTest::newRow("inspection changed after its digest") << "tampered" << false;
    }
    void digestOfTheVersionBeforeIsTold()
    {
        QFETCH(QString, earlier);
        QFETCH(bool, told);
        WakeMachine machine;
        standardMachine(machine);
        Json inspection = inspect();
        QVERIFY(inspection["interfaces"].size() > 0);
        QVERIFY(inspection["interfaces"][0].contains("wake_lasting"));
        // The version before took the same readings without the kept setting.
        const auto versionBefore = [](Json record) {
            for (Json &entry : record["interfaces"])
                entry.erase("wake_lasting");
            const Json power = record["windows_power"];
            return QString::fromStdString(quillon::completeWakeInspection(record, power)["configuration"].get<std::string>());
        };
        QString digest = versionBefore(inspection);
        if (earlier == QLatin1String("now")) {
            digest = QString::fromStdString(inspection["configuration"].get<std::string>());
        } else if (earlier == QLatin1String("renamed")) {
            Json renamed = inspection;
            renamed["interfaces"][0]["name"] = "lan9";
            digest = versionBefore(renamed);
        } else if (earlier == QLatin1String("tampered")) {
            inspection["interfaces"][0]["mac"] = "00:00:00:00:00:01";
            digest = versionBefore(inspection);
        }
        QCOMPARE(quillon::wakeConfigurationGainedLasting(digest, inspection), told);
    }

    void capabilitiesFailTheInspection()
    {
        WakeMachine machine;
        machine.save();
        QFile::remove(machine.file(QStringLiteral("sys/power/state")));
        QCOMPARE(inspectionFailure(), QStringLiteral("wake_windows_capabilities_unavailable"));
    }
};

ZELVORA_TEST(WakeInspectionTest)
#include "wake_inspection_test.moc"
