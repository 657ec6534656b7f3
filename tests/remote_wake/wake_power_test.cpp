#include "await_task.h"
#include "json_metatype.h"
#include "test_support.h"
#include "wake_machine.h"

#include "quillon/errors.h"
#include "quillon/remote_wake_native.h"
#include "quillon/remote_wake_windows.h"
#include "quillon/strict_json.h"

using quillon::Json;
using zelvora::test::awaitTask;
using namespace std::chrono_literals;

namespace {

Json powerEvent(int id, qint64 record, Json data = Json::object(), qint64 pid = 0, const char *provider = "systemd-sleep")
{
    Json out = Json::object();
    out["id"] = id;
    out["record"] = record;
    out["provider"] = provider;
    out["channel"] = "journal";
    out["pid"] = pid;
    out["data"] = std::move(data);
    return out;
}

Json states(const char *target, const char *effective)
{
    Json out = Json::object();
    out["TargetState"] = target;
    out["EffectiveState"] = effective;
    return out;
}

Json snapshot(const char *boot, Json events)
{
    Json out = Json::object();
    out["boot"] = boot;
    out["events"] = std::move(events);
    return out;
}

QString failureText(const std::function<void()> &call)
{
    try {
        call();
    } catch (const quillon::FormatError &error) {
        return error.detail();
    } catch (const quillon::UserError &error) {
        return error.text();
    }
    return QString();
}

// One sleep-service record as journalctl -o json prints it; the stand-in
// drops __SEQNUM unless the machine plays a systemd that prints it.
Json journalEntry(bool entering, const char *sleep, qint64 seqnum, const char *uid = "0", const char *comm = "systemd-sleep")
{
    Json out = Json::object();
    out["__CURSOR"] = QStringLiteral("s=6a1f0c2e9b5d4e7f8a9b0c1d2e3f4a5b;i=%1;b=4f1c2e9a000040008000000000000001;m=%2;t=60a24181e4000;x=1f2e3d4c5b6a7988")
                          .arg(seqnum, 0, 16)
                          .arg(seqnum * 1000, 0, 16)
                          .toStdString();
    out["__REALTIME_TIMESTAMP"] = std::to_string(1700000000000000 + seqnum);
    out["__MONOTONIC_TIMESTAMP"] = std::to_string(seqnum * 1000);
    out["__SEQNUM"] = std::to_string(seqnum);
    out["_BOOT_ID"] = "4f1c2e9a000040008000000000000001";
    out["MESSAGE_ID"] = entering ? "6bbd95ee977941e497c48be27c254128" : "8811e6df2a8e40f58a94cea26f8ebf14";
    out["MESSAGE"] = entering ? std::string("Entering sleep state ") + sleep + "..." : std::string("System returned from sleep state.");
    out["SLEEP"] = sleep;
    out["_COMM"] = comm;
    out["_UID"] = uid;
    out["_TRANSPORT"] = "journal";
    return out;
}

} // namespace

class WakePowerTest : public QObject {
    Q_OBJECT
private slots:
    void capabilities_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("memSleep");
        QTest::addColumn<QString>("resume");
        QTest::addColumn<QString>("expected");
        QTest::newRow("deep") << "freeze mem" << "[deep]" << "0:0"
                              << R"({"sleep":true,"hibernate":false,"modern_standby":false,"sleep_states":[4]})";
        QTest::newRow("s2idle and deep") << "freeze mem disk" << "s2idle [deep]" << "259:2"
                                         << R"({"sleep":true,"hibernate":true,"modern_standby":false,"sleep_states":[4]})";
        QTest::newRow("s2idle only") << "freeze mem" << "[s2idle]" << "0:0"
                                     << R"({"sleep":true,"hibernate":false,"modern_standby":true,"sleep_states":[]})";
        QTest::newRow("standby") << "standby mem" << "shallow deep" << "0:0"
                                 << R"({"sleep":true,"hibernate":false,"modern_standby":false,"sleep_states":[2,4]})";
        QTest::newRow("disk without resume device") << "disk" << "" << "0:0"
                                                    << R"({"sleep":false,"hibernate":false,"modern_standby":false,"sleep_states":[]})";
        QTest::newRow("disk with resume device") << "disk" << "" << "8:3"
                                                 << R"({"sleep":false,"hibernate":true,"modern_standby":false,"sleep_states":[]})";
    }
    void capabilities()
    {
        QFETCH(QString, state);
        QFETCH(QString, memSleep);
        QFETCH(QString, resume);
        QFETCH(QString, expected);
        WakeMachine machine;
        machine.power(state.toUtf8().constData(), memSleep.toUtf8().constData(), "[platform] shutdown", resume.toUtf8().constData());
        QCOMPARE(QString::fromStdString(quillon::windowsPowerCapabilities().dump()), expected);
    }

    void capabilitiesNeedTheStateFile()
    {
        WakeMachine machine;
        QFile::remove(machine.file(QStringLiteral("sys/power/state")));
        QCOMPARE(failureText([] { quillon::windowsPowerCapabilities(); }), QStringLiteral("wake_windows_capabilities_unavailable"));
    }

    void suspendedTimeIsNotNegative() { QVERIFY(quillon::nativeSuspendedMilliseconds() >= 0); }

    void evidence_data()
    {
        QTest::addColumn<Json>("before");
        QTest::addColumn<Json>("after");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<qint64>("suspended");
        QTest::addColumn<bool>("modernStandby");
        QTest::addColumn<bool>("proven");
        const Json base = snapshot("b1", Json::array({powerEvent(42, 10, states("4", "4")), powerEvent(107, 11)}));
        const Json sleepPair = snapshot("b1", Json::array({powerEvent(42, 10, states("4", "4")), powerEvent(107, 11),
                                                           powerEvent(42, 20, states("4", "3")), powerEvent(107, 21)}));
        QTest::newRow("sleep") << base << sleepPair << "sleep" << qint64(5000) << false << true;
        QTest::newRow("399 ms") << base << sleepPair << "sleep" << qint64(399) << false << false;
        QTest::newRow("sleep states are no hibernation") << base << sleepPair << "hibernate" << qint64(5000) << false << false;
        const Json hibernation = snapshot("b1", Json::array({powerEvent(42, 20, states("5", "5")), powerEvent(107, 21)}));
        QTest::newRow("hibernate") << base << hibernation << "hibernate" << qint64(5000) << false << true;
        QTest::newRow("changed boot") << base << snapshot("b2", hibernation["events"]) << "hibernate" << qint64(5000) << false << false;
        QTest::newRow("before the baseline") << base << base << "sleep" << qint64(5000) << false << false;
        QTest::newRow("other process")
            << base << snapshot("b1", Json::array({powerEvent(42, 20, states("4", "4"), 1000), powerEvent(107, 21, Json::object(), 1000)}))
            << "sleep" << qint64(5000) << false << false;
        QTest::newRow("other provider")
            << base << snapshot("b1", Json::array({powerEvent(42, 20, states("4", "4"), 0, "evil"), powerEvent(107, 21)})) << "sleep"
            << qint64(5000) << false << false;
        QTest::newRow("return before entry")
            << base << snapshot("b1", Json::array({powerEvent(107, 20), powerEvent(42, 21, states("4", "4"))})) << "sleep" << qint64(5000)
            << false << false;
        const Json idle = snapshot("b1", Json::array({powerEvent(506, 20), powerEvent(507, 21)}));
        QTest::newRow("modern standby") << base << idle << "sleep" << qint64(5000) << true << true;
        QTest::newRow("idle without modern standby") << base << idle << "sleep" << qint64(5000) << false << false;
        Json many = Json::array();
        for (int i = 0; i < 65; ++i)
            many.push_back(powerEvent(107, 30 + i));
        QTest::newRow("65 events") << base << snapshot("b1", many) << "sleep" << qint64(5000) << false << false;
    }
    void evidence()
    {
        QFETCH(Json, before);
        QFETCH(Json, after);
        QFETCH(QString, mode);
        QFETCH(qint64, suspended);
        QFETCH(bool, modernStandby);
        QFETCH(bool, proven);
        QCOMPARE(quillon::windowsWakePowerEvidence(before, after, mode, suspended, modernStandby), proven);
    }

    // The journal script over a stand-in journal: entries and returns of
    // this boot's sleep service become events that the evidence rules prove,
    // numbered alike from systemd 252's cursor and a newer one's __SEQNUM.
    void journalSnapshotProvesASleep_data()
    {
        QTest::addColumn<bool>("seqnum");
        QTest::newRow("systemd 252") << false;
        QTest::newRow("with __SEQNUM") << true;
    }
    void journalSnapshotProvesASleep()
    {
        QFETCH(bool, seqnum);
        WakeMachine machine;
        machine.state["journal_seqnum"] = seqnum;
        machine.state["journal"] = Json::array({journalEntry(true, "suspend", 900), journalEntry(false, "suspend", 901)});
        machine.save();
        const Json before = snapshot("4f1c2e9a-0000-4000-8000-000000000001", Json::array());
        const Json after = awaitTask(quillon::windowsWakePowerSnapshot());
        QCOMPARE(QString::fromStdString(after["boot"].get<std::string>()), QStringLiteral("4f1c2e9a-0000-4000-8000-000000000001"));
        QCOMPARE(after["events"].size(), std::size_t(2));
        QCOMPARE(after["events"][0]["id"].get<int>(), 42);
        QCOMPARE(after["events"][0]["record"].get<int>(), 900);
        QVERIFY(quillon::windowsWakePowerEvidence(before, after, QStringLiteral("sleep"), 5000, false));
        QVERIFY(!quillon::windowsWakePowerEvidence(before, after, QStringLiteral("hibernate"), 5000, false));
        // The same records seen before the run prove nothing new.
        QVERIFY(!quillon::windowsWakePowerEvidence(after, after, QStringLiteral("sleep"), 5000, false));

        machine.state["journal"] = Json::array({journalEntry(true, "hibernate", 910), journalEntry(false, "hibernate", 911)});
        machine.save();
        QVERIFY(quillon::windowsWakePowerEvidence(after, awaitTask(quillon::windowsWakePowerSnapshot()), QStringLiteral("hibernate"), 5000, false));

        // A user's own process writing the same message proves nothing.
        machine.state["journal"] = Json::array({journalEntry(true, "suspend", 920, "1000", "python3"), journalEntry(false, "suspend", 921, "1000", "python3")});
        machine.save();
        QVERIFY(!quillon::windowsWakePowerEvidence(before, awaitTask(quillon::windowsWakePowerSnapshot()), QStringLiteral("sleep"), 5000, false));

        // A record with neither number is left out, not a failure.
        Json unnumbered = journalEntry(false, "suspend", 941);
        unnumbered.erase("__CURSOR");
        unnumbered.erase("__SEQNUM");
        machine.state["journal"] = Json::array({journalEntry(true, "suspend", 940), unnumbered});
        machine.save();
        const Json partial = awaitTask(quillon::windowsWakePowerSnapshot());
        QCOMPARE(partial["events"].size(), std::size_t(1));
        QVERIFY(!quillon::windowsWakePowerEvidence(before, partial, QStringLiteral("sleep"), 5000, false));

        // Suspend to idle maps onto the modern-standby pair.
        machine.power("freeze mem", "[s2idle]", "", "0:0");
        machine.state["journal"] = Json::array({journalEntry(true, "suspend", 930), journalEntry(false, "suspend", 931)});
        machine.save();
        const Json idle = awaitTask(quillon::windowsWakePowerSnapshot());
        QCOMPARE(idle["events"][0]["id"].get<int>(), 506);
        QVERIFY(quillon::windowsWakePowerEvidence(before, idle, QStringLiteral("sleep"), 5000, true));
    }

    void suspendRunsTheCommandInAWorker_data()
    {
        QTest::addColumn<bool>("hibernate");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("suspend") << false << 0;
        QTest::newRow("hibernate refused") << true << 1;
    }
    void suspendRunsTheCommandInAWorker()
    {
        QFETCH(bool, hibernate);
        QFETCH(int, exitCode);
        WakeMachine machine;
        machine.state["systemctl_exit"] = exitCode;
        machine.save();
        QCOMPARE(awaitTask(quillon::_windowsSuspend(hibernate)), exitCode == 0);
        QVERIFY(machine.calls().contains(hibernate ? R"(["systemctl", "hibernate"])" : R"(["systemctl", "suspend"])"));
        QFile::remove(machine.file(QStringLiteral("bin/systemctl")));
        QVERIFY(!awaitTask(quillon::_windowsSuspend(hibernate)));
    }

    void journalFailures()
    {
        WakeMachine machine;
        machine.save();
        QFile::remove(machine.file(QStringLiteral("bin/journalctl")));
        QCOMPARE(failureText([] { awaitTask(quillon::windowsWakePowerSnapshot()); }),
                 QStringLiteral("Система не предоставила подтверждение питания"));
        // A user outside the journal's groups is told which group to join.
        QFile::link(zelvora::test::sourcePath(QStringLiteral("tests/peers/wake_tools/wake_tools.py")), machine.file(QStringLiteral("bin/journalctl")));
        machine.state["journal_hidden"] = true;
        machine.save();
        const QString hidden = failureText([] { awaitTask(quillon::windowsWakePowerSnapshot()); });
        QVERIFY2(hidden.contains(QStringLiteral("добавьте пользователя в группу systemd-journal")), qPrintable(hidden));
        Json events = Json::array();
        for (int i = 0; i < 65; ++i)
            events.push_back(powerEvent(107, i));
        const QString many = QString::fromStdString(snapshot("b1", events).dump());
        QCOMPARE(failureText([&] { quillon::parseWakePowerSnapshot(many); }), QStringLiteral("wake_windows_journal_invalid"));
        events.erase(events.begin());
        QCOMPARE(quillon::parseWakePowerSnapshot(QString::fromStdString(snapshot("b1", events).dump()))["events"].size(), std::size_t(64));
        QCOMPARE(failureText([] { quillon::parseWakePowerSnapshot(QStringLiteral("{\"boot\":1,\"events\":[]}")); }), QStringLiteral("wake_windows_journal_invalid"));
    }
};

ZELVORA_TEST(WakePowerTest)
#include "wake_power_test.moc"
