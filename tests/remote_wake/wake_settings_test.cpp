#include "await_task.h"
#include "test_support.h"
#include "wake_machine.h"

#include "quillon/remote_wake_settings.h"
#include "quillon/remote_wake_windows.h"

using quillon::Json;
using zelvora::test::awaitTask;
using namespace std::chrono_literals;

namespace {

Json noAddresses() { return Json::array(); }

// Counts the inspections and hands back the real one of the fake machine.
struct CountingInspect {
    int calls = 0;
    quillon::WakeInspect function()
    {
        return [this]() -> QCoro::Task<Json> {
            ++calls;
            return quillon::NativeWakeInspector().inspect();
        };
    }
};

const QString kNotConfirmed = QStringLiteral("Система не подтвердила настройку сетевого адаптера.");
const QString kNoAgent = QStringLiteral("Для подтверждения прав нужен агент аутентификации polkit рабочего стола "
                                        "(он входит в GNOME, KDE, Xfce и другие среды). Запустите приложение в сеансе "
                                        "рабочего стола с таким агентом и повторите.");

} // namespace

class WakeSettingsTest : public QObject {
    Q_OBJECT
private slots:
    void enablesEverySupportingAdapter()
    {
        WakeMachine machine;
        machine.adapter(QStringLiteral("enp2s0"), QStringLiteral("0000:02:00.0"), QStringLiteral("aa:bb:cc:dd:ee:01"), noAddresses(), "pumbg", "d");
        machine.adapter(QStringLiteral("enp3s0"), QStringLiteral("0000:03:00.0"), QStringLiteral("aa:bb:cc:dd:ee:02"), noAddresses(), "pumb", "d");
        machine.save();
        CountingInspect inspect;
        const Json result = awaitTask(quillon::configureWindowsWake(true, inspect.function(), false));
        QCOMPARE(QString::fromStdString(result.dump()), QStringLiteral(R"({"configured":true,"verified":false,"needs_authorization":false})"));
        QCOMPARE(inspect.calls, 2);
        const Json state = machine.load();
        QCOMPARE(state["adapters"]["enp2s0"]["wake"].get<std::string>(), std::string("g"));
        QVERIFY(!machine.calls().contains(R"(["ethtool", "-s", "enp3s0")"));
        QVERIFY(QFile::exists(machine.file(QStringLiteral("etc/systemd/network/70-zelvora-wake-aabbccddee01.link"))));
        QVERIFY(!QFile::exists(machine.file(QStringLiteral("etc/systemd/network/70-zelvora-wake-aabbccddee02.link"))));

        const Json off = awaitTask(quillon::configureWindowsWake(false, inspect.function(), false));
        QCOMPARE(off["configured"].get<bool>(), true);
        QCOMPARE(machine.load()["adapters"]["enp2s0"]["wake"].get<std::string>(), std::string("d"));
        QVERIFY(!QFile::exists(machine.file(QStringLiteral("etc/systemd/network/70-zelvora-wake-aabbccddee01.link"))));
    }

    // Wake on magic packet is kept the way the network is managed, read back
    // by the inspection, and a reset shows as a changed configuration.
    void wakeLastsTheWayTheNetworkIsManaged_data()
    {
        QTest::addColumn<QString>("manager");
        QTest::addColumn<bool>("linkFile");
        QTest::newRow("NetworkManager") << "connected" << false;
        QTest::newRow("unmanaged by NetworkManager") << "unmanaged" << true;
        QTest::newRow("no NetworkManager") << "" << true;
    }
    void wakeLastsTheWayTheNetworkIsManaged()
    {
        QFETCH(QString, manager);
        QFETCH(bool, linkFile);
        WakeMachine machine;
        machine.adapter(QStringLiteral("enp2s0"), QStringLiteral("0000:02:00.0"), QStringLiteral("AA:BB:CC:DD:EE:01"), noAddresses(), "pumbg", "d");
        if (!manager.isEmpty()) {
            Json device = Json::object();
            device["state"] = manager.toStdString();
            device["uuid"] = manager == QLatin1String("connected") ? "5903ac99-e03f-46a8-8806-0a7a8424497e" : "";
            device["wake_on_lan"] = "default";
            machine.state["nm"]["enp2s0"] = device;
        }
        machine.save();
        const QString link = machine.file(QStringLiteral("etc/systemd/network/70-zelvora-wake-aabbccddee01.link"));
        const Json before = awaitTask(quillon::NativeWakeInspector().inspect());
        QCOMPARE(before["interfaces"][0]["wake_lasting"].get<bool>(), false);
        CountingInspect inspect;
        const Json result = awaitTask(quillon::configureWindowsWake(true, inspect.function(), false));
        QCOMPARE(result["configured"].get<bool>(), true);
        QCOMPARE(QFile::exists(link), linkFile);
        if (linkFile) {
            const QByteArray text = zelvora::test::readFile(link);
            QVERIFY(text.contains("\nMACAddress=aa:bb:cc:dd:ee:01\n"));
            QVERIFY(text.contains("\nWakeOnLan=magic\n"));
            QVERIFY(text.contains("\nNamePolicy=keep kernel database onboard slot path\n"));
        } else {
            QCOMPARE(machine.load()["nm"]["enp2s0"]["wake_on_lan"].get<std::string>(), std::string("magic"));
        }
        const Json kept = awaitTask(quillon::NativeWakeInspector().inspect());
        QCOMPARE(kept["interfaces"][0]["wake_lasting"].get<bool>(), true);

        // The owner's network tool or a hand puts it back: a changed configuration.
        if (linkFile) {
            QVERIFY(QFile::remove(link));
        } else {
            machine.state = machine.load();
            machine.state["nm"]["enp2s0"]["wake_on_lan"] = "default";
            machine.save();
        }
        const Json reset = awaitTask(quillon::NativeWakeInspector().inspect());
        QCOMPARE(reset["interfaces"][0]["wake_lasting"].get<bool>(), false);
        QVERIFY(reset["configuration"] != kept["configuration"]);
        QCOMPARE(reset["interfaces"][0]["wake_magic"].get<std::string>(), std::string("Enabled"));
    }

    // Switched on for now but not kept: not a confirmed setting.
    void aWakeThatIsNotKeptIsNotConfirmed()
    {
        WakeMachine machine;
        machine.adapter(QStringLiteral("enp2s0"), QStringLiteral("0000:02:00.0"), QStringLiteral("aa:bb:cc:dd:ee:01"), noAddresses(), "pumbg", "d");
        Json device = Json::object();
        device["state"] = "connected";
        device["uuid"] = "5903ac99-e03f-46a8-8806-0a7a8424497e";
        machine.state["nm"]["enp2s0"] = device;
        machine.save();
        // NetworkManager refuses the change of the connection.
        zelvora::test::writeFile(machine.file(QStringLiteral("bin/nmcli-refusing")), "#!/bin/sh\ncase \"$*\" in *modify*) echo 'Error: Failed to modify connection.' >&2; exit 1;; esac\nexec \"$(dirname \"$0\")/nmcli\" \"$@\"\n");
        QFile::setPermissions(machine.file(QStringLiteral("bin/nmcli-refusing")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        platform::powerSettings().nmcli = machine.file(QStringLiteral("bin/nmcli-refusing"));
        CountingInspect inspect;
        const Json result = awaitTask(quillon::configureWindowsWake(true, inspect.function(), false));
        QCOMPARE(result["configured"].get<bool>(), false);
        QCOMPARE(QString::fromStdString(result["reason"].get<std::string>()), kNotConfirmed);
    }

    void modernStandbyIsManagedByTheSystem()
    {
        WakeMachine machine;
        machine.power("freeze mem", "[s2idle]", "", "0:0");
        machine.adapter(QStringLiteral("enp2s0"), QStringLiteral("0000:02:00.0"), QStringLiteral("aa:bb:cc:dd:ee:01"), noAddresses());
        machine.save();
        CountingInspect inspect;
        const Json result = awaitTask(quillon::configureWindowsWake(true, inspect.function(), false));
        QCOMPARE(QString::fromStdString(result.dump()),
                 QStringLiteral(R"({"configured":true,"managed_by_os":true,"needs_authorization":false,"verified":false})"));
        QCOMPARE(inspect.calls, 1);
        QVERIFY(!machine.calls().contains("\"-s\""));
    }

    void unconfirmedRuns_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("elevated");
        QTest::addColumn<bool>("needsAuthorization");
        QTest::addColumn<QString>("reason");
        QTest::newRow("all unsupported, exit 0") << "unsupported" << false << false << kNotConfirmed;
        QTest::newRow("no adapter, exit 2") << "none" << false << true << kNotConfirmed;
        QTest::newRow("failed plain run") << "set_fails" << false << true << kNotConfirmed;
        QTest::newRow("failed elevated run") << "set_fails" << true << false << kNotConfirmed;
        QTest::newRow("elevation declined") << "deny" << true << false << kNotConfirmed;
        QTest::newRow("elevation dismissed") << "dismiss" << true << false << kNotConfirmed;
        QTest::newRow("no polkit agent") << "no_agent" << true << false << kNoAgent;
    }
    void unconfirmedRuns()
    {
        QFETCH(QString, scenario);
        QFETCH(bool, elevated);
        QFETCH(bool, needsAuthorization);
        QFETCH(QString, reason);
        WakeMachine machine;
        if (scenario != QLatin1String("none"))
            machine.adapter(QStringLiteral("enp2s0"), QStringLiteral("0000:02:00.0"), QStringLiteral("aa:bb:cc:dd:ee:01"), noAddresses(),
                            scenario == QLatin1String("unsupported") ? "pumb" : "pumbg");
        machine.state["adapters"]["enp2s0"]["set_fails"] = scenario == QLatin1String("set_fails");
        const bool refused = scenario == QLatin1String("deny") || scenario == QLatin1String("dismiss") || scenario == QLatin1String("no_agent");
        machine.state["pkexec"] = refused ? scenario.toStdString() : std::string("allow");
        if (scenario == QLatin1String("none"))
            machine.state["adapters"] = Json::object();
        machine.save();
        CountingInspect inspect;
        const Json result = awaitTask(quillon::configureWindowsWake(true, inspect.function(), elevated));
        QCOMPARE(result["configured"].get<bool>(), false);
        QCOMPARE(result["needs_authorization"].get<bool>(), needsAuthorization);
        QCOMPARE(QString::fromStdString(result["reason"].get<std::string>()), reason);
        QCOMPARE(result.value("agent_missing", false), reason == kNoAgent);
    }

    void anElevatedRunGoesThroughPkexecOfTheFixedInterpreter()
    {
        WakeMachine machine;
        machine.adapter(QStringLiteral("enp2s0"), QStringLiteral("0000:02:00.0"), QStringLiteral("aa:bb:cc:dd:ee:01"), noAddresses());
        machine.save();
        CountingInspect inspect;
        const Json result = awaitTask(quillon::configureWindowsWake(true, inspect.function(), true));
        QCOMPARE(result["configured"].get<bool>(), true);
        const QByteArray calls = machine.calls();
        QVERIFY(calls.contains(R"(["pkexec", "/usr/bin/python3", "-E", "-s", "-c")"));
        QVERIFY(zelvora::test::readFile(machine.file(QStringLiteral("elevated"))).contains("wol"));
    }

    void aCyrillicScriptReachesTheElevatedInterpreterUnchanged()
    {
        WakeMachine machine;
        machine.save();
        const QString script = QStringLiteral("print('Проверка пробуждения ✓')\n");
        const auto result = awaitTask(quillon::runWindowsWakeScript(quillon::windowsWakeElevationWrapper(script), 20s));
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.standardOutput, QStringLiteral("Проверка пробуждения ✓\n"));
        QCOMPARE(QString::fromUtf8(zelvora::test::readFile(machine.file(QStringLiteral("elevated")))), script);
    }

    void aRunPastTheLimitHasAnUnknownOutcome()
    {
        WakeMachine machine;
        machine.adapter(QStringLiteral("enp2s0"), QStringLiteral("0000:02:00.0"), QStringLiteral("aa:bb:cc:dd:ee:01"), noAddresses());
        machine.save();
        const Json first = awaitTask(quillon::NativeWakeInspector().inspect());
        // The interpreter stand-in hangs on the configuration script.
        platform::powerSettings().interpreter = zelvora::test::peerPath(QStringLiteral("wake_interpreter"));
        platform::powerSettings().interpreterArguments = {QStringLiteral("-c"), QStringLiteral("#standin hang")};
        const quillon::WakeInspect hangingInspect = [first]() -> QCoro::Task<Json> { co_return first; };
        const Json timedOut = awaitTask(quillon::configureWindowsWake(true, hangingInspect, false, 200ms));
        QCOMPARE(QString::fromStdString(timedOut.dump()),
                 QStringLiteral(R"({"configured":false,"verified":false,"needs_authorization":false,"outcome_unknown":true,"reason":"Ответ системы не получен. Проверьте текущую настройку; повтор автоматически не запускается."})"));
    }

    void theScriptHoldsItsDeadline()
    {
        const QString script = quillon::windowsWakeConfigurationScript(true, 1'700'000'085);
        QVERIFY(script.contains(QStringLiteral("DEADLINE = 1700000085\n")));
        QVERIFY(script.contains(QStringLiteral("WOL = 'g'\n")));
        // A passed deadline ends the script with exit code 3.
        WakeMachine machine;
        machine.adapter(QStringLiteral("enp2s0"), QStringLiteral("0000:02:00.0"), QStringLiteral("aa:bb:cc:dd:ee:01"), noAddresses());
        machine.save();
        QCOMPARE(awaitTask(quillon::runWindowsWakeScript(quillon::windowsWakeConfigurationScript(true, 1), 20s)).exitCode, 3);
    }
};

ZELVORA_TEST(WakeSettingsTest)
#include "wake_settings_test.moc"
