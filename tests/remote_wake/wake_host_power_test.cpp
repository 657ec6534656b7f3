#include "host_rig.h"

#include "remote_wake_vault.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;

namespace {

Json powerRecord(HostRig &rig)
{
    quillon::VaultWakeJournal journal = rig.host->journal();
    const std::optional<Json> record = awaitTask(journal.read(rig.host->physicalSlot()));
    return record ? *record : Json();
}

Json preparePayload(const Json &inspection, const char *mode = "sleep")
{
    Json payload = Json::object();
    payload["test_id"] = "wake-" + std::string(48, 'a');
    payload["mode"] = mode;
    payload["nonce"] = std::string(48, 'b');
    payload["configuration"] = inspection["configuration"];
    payload["owner_present"] = true;
    return payload;
}

const QString kTestId = QStringLiteral("wake-") + QString(48, u'a');

// Arms the test, lets the reply "go out" and waits until the run has ended;
// `armed` changes the machine between the arming and the run.
void armAndRun(HostRig &rig, qint64 beforeStartMs = 0, const std::function<void()> &armed = {})
{
    const Json inspection = awaitTask(quillon::NativeWakeInspector().inspect());
    const auto [intent, signedIntent] = rig.intent("con-1", "power.prepare");
    const Json prepared = awaitTask(rig.host->prepare(preparePayload(inspection), intent));
    JSON_COMPARE(prepared["prepared"], Json(true));
    if (armed)
        armed();
    rig.res.rig.clock.advance(beforeStartMs);
    rig.host->afterReply(kTestId);
    rig.host->cancelBeforeReply();
    QVERIFY(rig.controller().powerTestId());
    rig.res.rig.clock.advance(700);
    QVERIFY(waitUntil([&] { return !rig.host->transitionScheduled(); }, 90'000));
}

Json shutdownRequest(HostRig &rig)
{
    Json request = rig.intent("con-1", "power.shutdown").first;
    return request;
}

} // namespace

class WakeHostPowerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aVerifiedSleepRaisesTheCounter();
    void aLateStartIsCancelledAndReleased();
    void aSleepWithoutEvidenceKeepsTheHold();
    void aRunFailingBeforeTheSuspendLeavesNoHold_data();
    void aRunFailingBeforeTheSuspendLeavesNoHold();
    void notificationsStartOneRecoveryAtATime();
    void aRestartAfterEachWriteRunsNoSecondTransition();
    void reconcilingEndsAPendingTest();
    void shutdownRefusals();
    void shutdownOutcomes_data();
    void shutdownOutcomes();
    void aNewBootSettlesTheShutdown();
};

void WakeHostPowerTest::aVerifiedSleepRaisesTheCounter()
{
    HostRig rig;
    rig.machine.state["sleep_works"] = true;
    rig.machine.save();
    platform::powerSettings().suspendedTimeFile = rig.machine.file(QStringLiteral("suspended_ms"));
    writeFile(rig.machine.file(QStringLiteral("suspended_ms")), "0");
    armAndRun(rig);
    const Json record = powerRecord(rig);
    JSON_COMPARE(record["phase"], Json("verified"));
    JSON_COMPARE(record["sleep_counter"], Json(1));
    JSON_COMPARE(record["hibernate_counter"], Json(0));
    QVERIFY(!rig.controller().powerTestId());
    QVERIFY(rig.machine.calls().contains(R"(["systemctl", "suspend"])"));
    // The status tells the requester which test was proven.
    const Json status = awaitTask(rig.host->augment(awaitTask(quillon::NativeWakeInspector().inspect())));
    JSON_COMPARE(status["prepared_test"], Json(kTestId.toStdString()));
    JSON_COMPARE(status["confirmed_mode"], Json("sleep"));
    JSON_COMPARE(status["sleep_counter"], Json(1));
    // The next arming in the same boot carries the counter.
    armAndRun(rig);
    JSON_COMPARE(powerRecord(rig)["sleep_counter"], Json(2));
}

void WakeHostPowerTest::aLateStartIsCancelledAndReleased()
{
    HostRig rig;
    armAndRun(rig, 31'000);
    const Json record = powerRecord(rig);
    JSON_COMPARE(record["phase"], Json("failed"));
    JSON_COMPARE(record["error"], Json("Проверка отменена: состояние компьютера изменилось"));
    QVERIFY(!rig.controller().powerTestId());
    QVERIFY(!rig.machine.calls().contains("suspend"));
    const Json status = awaitTask(rig.host->augment(awaitTask(quillon::NativeWakeInspector().inspect())));
    JSON_COMPARE(status["power_test_error"], Json("Проверка отменена: состояние компьютера изменилось"));
}

void WakeHostPowerTest::aSleepWithoutEvidenceKeepsTheHold()
{
    HostRig rig;
    platform::powerSettings().suspendedTimeFile = rig.machine.file(QStringLiteral("suspended_ms"));
    writeFile(rig.machine.file(QStringLiteral("suspended_ms")), "0");
    armAndRun(rig);
    const Json record = powerRecord(rig);
    JSON_COMPARE(record["phase"], Json("failed"));
    JSON_COMPARE(record["error"], Json("Система не подтвердила точный режим и возврат из него"));
    JSON_COMPARE(record["sleep_counter"], Json(0));
    QCOMPARE(rig.controller().powerTestId().value_or(QString()), kTestId);
    QVERIFY(!rig.controller().powerTransitionRunning());
    QCOMPARE(rig.controller().error().value_or(QString()),
             QStringLiteral("Результат проверки питания неизвестен. Завершите её на этом компьютере"));
}

void WakeHostPowerTest::aRunFailingBeforeTheSuspendLeavesNoHold_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("error");
    QTest::newRow("hidden journal") << "hidden" << "добавьте пользователя в группу systemd-journal";
    QTest::newRow("no journal tool") << "no journalctl" << "Система не предоставила подтверждение питания";
    QTest::newRow("mode gone") << "no sleep" << "Этот режим питания не поддержан системой";
}

void WakeHostPowerTest::aRunFailingBeforeTheSuspendLeavesNoHold()
{
    QFETCH(QString, cause);
    QFETCH(QString, error);
    HostRig rig;
    armAndRun(rig, 0, [&] {
        if (cause == QLatin1String("hidden")) {
            rig.machine.state["journal_hidden"] = true;
            rig.machine.save();
        } else if (cause == QLatin1String("no journalctl")) {
            QFile::remove(rig.machine.file(QStringLiteral("bin/journalctl")));
        } else {
            rig.machine.power("disk", "", "[platform] shutdown", "0:0");
        }
    });
    const Json record = powerRecord(rig);
    JSON_COMPARE(record["phase"], Json("failed"));
    QVERIFY2(QString::fromStdString(record["error"].get<std::string>()).contains(error), record["error"].dump().c_str());
    QVERIFY(!rig.machine.calls().contains("suspend"));
    // The computer never slept: the desktop is free for the next task.
    QVERIFY(!rig.controller().powerTestId());
    QVERIFY(!rig.controller().powerTransitionRunning());
    QVERIFY(rig.controller().error().value_or(QString()) != QStringLiteral("Результат проверки питания неизвестен. Завершите её на этом компьютере"));
}

void WakeHostPowerTest::notificationsStartOneRecoveryAtATime()
{
    HostRig rig;
    rig.settings(true, true, true);
    const Json request = shutdownRequest(rig);
    awaitTask(rig.host->prepareShutdown(Json::object(), request));
    const QString testId = QStringLiteral("shutdown-") + QString::fromStdString(request["id"].get<std::string>());
    rig.host->afterReply(testId);
    rig.res.rig.clock.advance(700);
    QVERIFY(waitUntil([&] { return !rig.host->transitionScheduled(); }, 20'000));
    QVERIFY(rig.controller().powerTestId());
    const auto inspections = [&] { return rig.machine.calls().count(R"(["uname", "-r"])"); };
    const qsizetype before = inspections();
    for (int i = 0; i < 5; ++i)
        rig.res.link->notifyListeners();
    QVERIFY(rig.host->recoveringShutdown());
    QVERIFY(waitUntil([&] { return !rig.host->recoveringShutdown(); }, 20'000));
    QCOMPARE(inspections() - before, qsizetype(1));
    // The next notification, after the last one ended, inspects again.
    rig.res.link->notifyListeners();
    QVERIFY(waitUntil([&] { return !rig.host->recoveringShutdown(); }, 20'000));
    QCOMPARE(inspections() - before, qsizetype(2));
    JSON_COMPARE(powerRecord(rig)["phase"], Json("shutdown_requested"));
}

void WakeHostPowerTest::aRestartAfterEachWriteRunsNoSecondTransition()
{
    for (const char *phase : {"armed", "power_requested"}) {
        HostRig rig;
        const Json inspection = awaitTask(quillon::NativeWakeInspector().inspect());
        const auto [intent, signedIntent] = rig.intent("con-1", "power.prepare");
        awaitTask(rig.host->prepare(preparePayload(inspection), intent));
        Json record = powerRecord(rig);
        record["phase"] = phase;
        quillon::VaultWakeJournal journal = rig.host->journal();
        awaitTask(journal.write(rig.host->physicalSlot(), record));
        // After the restart a new controller reads the journal and a new host knows no armed test.
        quillon::BrennikController restarted(rig.res.rig.profile, rig.res.rig.clock);
        QCOMPARE(restarted.powerTestId().value_or(QString()), kTestId);
        quillon::RemoteWakeHost fresh(quillon::NativeWakeInspector(), *rig.res.link,
                                      [link = rig.res.link.get()](QString device) { return quillon::powerPeerKey(*link, device); },
                                      [&rig] { return rig.res.store().settings(); });
        fresh.afterReply(kTestId);
        QVERIFY(!fresh.transitionScheduled());
        awaitTask(fresh._runTransition(kTestId));
        QVERIFY2(!rig.machine.calls().contains("suspend"), phase);
    }
}

void WakeHostPowerTest::reconcilingEndsAPendingTest()
{
    HostRig rig;
    awaitTask(rig.host->reconcileLocal());
    QVERIFY(powerRecord(rig).is_null());
    platform::powerSettings().suspendedTimeFile = rig.machine.file(QStringLiteral("suspended_ms"));
    writeFile(rig.machine.file(QStringLiteral("suspended_ms")), "0");
    armAndRun(rig);
    QVERIFY(rig.controller().powerTestId());
    awaitTask(rig.host->reconcileLocal());
    JSON_COMPARE(powerRecord(rig)["phase"], Json("cancelled"));
    QVERIFY(!rig.controller().powerTestId());
}

void WakeHostPowerTest::shutdownRefusals()
{
    HostRig rig;
    const Json request = shutdownRequest(rig);
    QCOMPARE(failureOf(rig.host->prepareShutdown(Json::object(), request)),
             QStringLiteral("Выключение из сети не разрешено на этом компьютере"));
    rig.settings(true, true, true);
    QCOMPARE(failureOf(rig.host->prepareShutdown(Json::parse(R"({"now": true})"), request)),
             QStringLiteral("Выключение из сети не разрешено на этом компьютере"));
    rig.controller().setUncertain(true);
    QCOMPARE(failureOf(rig.host->prepareShutdown(Json::object(), request)), QStringLiteral("Компьютер занят: выключение отложено"));
    QVERIFY(powerRecord(rig).is_null());
    QVERIFY(!rig.controller().powerTestId());
}

void WakeHostPowerTest::shutdownOutcomes_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("hang");
    QTest::addColumn<QString>("phase");
    QTest::newRow("exit 0") << 0 << false << "shutdown_requested";
    QTest::newRow("exit 1") << 1 << false << "unknown";
    QTest::newRow("hang") << 0 << true << "unknown";
}

void WakeHostPowerTest::shutdownOutcomes()
{
    QFETCH(int, exitCode);
    QFETCH(bool, hang);
    QFETCH(QString, phase);
    HostRig rig;
    rig.settings(true, true, true);
    rig.machine.state["poweroff_exit"] = exitCode;
    rig.machine.state["poweroff_hang"] = hang;
    rig.machine.save();
    // A hang meets a short limit, long enough for a loaded machine to start
    // the stand-in; the others end on their own.
    if (hang) {
        rig.host->transition().shutdownLimitMs = 1'500;
        rig.host->transition().killGraceMs = 300;
    }
    const Json request = shutdownRequest(rig);
    const Json reply = awaitTask(rig.host->prepareShutdown(Json::object(), request));
    const QString testId = QStringLiteral("shutdown-") + QString::fromStdString(request["id"].get<std::string>());
    JSON_COMPARE(reply, Json::parse(R"({"prepared": true, "test_id": ")" + testId.toStdString()
                                    + R"(", "operation": "shutdown", "powered_off_verified": false})"));
    rig.host->afterReply(testId);
    rig.res.rig.clock.advance(700);
    QVERIFY(waitUntil([&] { return !rig.host->transitionScheduled(); }, 20'000));
    const Json record = powerRecord(rig);
    JSON_COMPARE(record["phase"], Json(phase.toStdString()));
    JSON_COMPARE(record["powered_off_verified"], Json(false));
    QCOMPARE(rig.machine.calls().count(R"(["systemctl", "poweroff"])"), 1);
    // Handed to the system: the hold stays until a new boot or the owner settles it.
    QCOMPARE(rig.controller().powerTestId().value_or(QString()), testId);
    QCOMPARE(rig.controller().error().value_or(QString()),
             QStringLiteral("Результат проверки питания неизвестен. Завершите её на этом компьютере"));
}

void WakeHostPowerTest::aNewBootSettlesTheShutdown()
{
    HostRig rig;
    rig.settings(true, true, true);
    const Json request = shutdownRequest(rig);
    awaitTask(rig.host->prepareShutdown(Json::object(), request));
    const QString testId = QStringLiteral("shutdown-") + QString::fromStdString(request["id"].get<std::string>());
    rig.host->afterReply(testId);
    rig.res.rig.clock.advance(700);
    QVERIFY(waitUntil([&] { return !rig.host->transitionScheduled(); }, 20'000));
    QVERIFY(rig.controller().powerTestId());
    // The same boot: nothing changes.
    awaitTask(rig.host->recoverShutdownAfterBoot());
    JSON_COMPARE(powerRecord(rig)["phase"], Json("shutdown_requested"));
    rig.machine.setBoot("4f1c2e9a-0000-4000-8000-000000000002");
    // The link's next notification settles it.
    rig.res.link->notifyListeners();
    QVERIFY(waitUntil([&] { return !rig.controller().powerTestId(); }, 10'000));
    JSON_COMPARE(powerRecord(rig)["phase"], Json("ended_on_new_boot"));
}

ZELVORA_TEST(WakeHostPowerTest)
#include "wake_host_power_test.moc"
