// The power test and the shutdown on the host: arming a shutdown, the run
// 700 ms after the reply, the recovery after a new boot and the owner's
// local reconciliation; and the system transition beneath them.

#include "remote_wake_power.h"

#include "async.h"
#include "clock.h"
#include "errors.h"
#include "local_resource_store.h"
#include "network.h"
#include "platform/power.h"
#include "remote_wake_checks.h"
#include "remote_wake_host.h"
#include "remote_wake_windows.h"
#include "workspace.h"

#include <QProcess>
#include <QTimer>

namespace quillon {

namespace {

using wake_checks::integerOf;
using wake_checks::kChanged;
using wake_checks::refuse;
using wake_checks::textOf;

// Shared by the whole process: run() sets it just before it asks the system to suspend and clears
// it on every way out after that. A second run() is refused while it is set, and safeToRelease()
// reports its negation.
bool gTransitionInProgress = false;

// A shutdown the owner asked for at this computer (the local power road,
// whose intent this device sends to itself; the target side refuses any
// such intent from the network) is no network shutdown: the switches of a
// shutdown from the network do not govern it. Any other needs both.
bool shutdownAllowed(const Json &settings, const QString &sender, const NetworkLink *link)
{
    // An empty sender never counts as the owner, so a request or record without a sender falls
    // through to the two network switches instead of matching this device's id.
    const bool askedHere = link && link->deviceId() && !sender.isEmpty() && sender == *link->deviceId();
    return askedHere
           || (accessFlag(settings, "power_network_enabled") && accessFlag(settings, "power_shutdown_enabled"));
}

// Waits on the event loop without blocking the thread. A negative delay is raised to 0, and the
// wait object is made before the timer starts so that it already listens when the timeout comes.
QCoro::Task<> pause(qint64 ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    SignalWait done(&timer, &QTimer::timeout);
    timer.start(int(std::max<qint64>(ms, 0)));
    co_await done;
}

} // namespace

bool NativePowerTransition::transitionInProgress() { return gTransitionInProgress; }

// reconcileLocal() asks this before it lifts a held transition, so a hold cannot be lifted while a
// suspend request is still being proven.
QCoro::Task<bool> NativePowerTransition::safeToRelease() const { co_return !gTransitionInProgress; }

// Works in two stages. Whatever fails before the suspend request is wrapped in
// PowerTransitionNotStarted; whatever fails after it is thrown as it is. _runTransition() relies
// on that difference to choose between ending the transition and holding it.
QCoro::Task<> NativePowerTransition::run(WakeMode mode)
{
    Json capabilities;
    Json snapshot;
    qint64 before = 0;
    const QString name = wakeModeName(mode);
    try {
        if (mode == WakeMode::shutdown)
            refuse(QStringLiteral("Для запуска после выключения ещё не подтверждён фоновый исполнитель"));
        // The baseline for the suspended time, taken before the request. With 5000 here and 65000
        // after the return, the evidence check below gets 60000 ms.
        before = nativeSuspendedMilliseconds();
        if (gTransitionInProgress)
            refuse(QStringLiteral("Переход питания уже выполняется"));
        capabilities = windowsPowerCapabilities();
        // Only a JSON boolean true passes: a missing key gives null, which differs from true, and
        // the mode is refused.
        if (capabilities.value(name.toStdString(), Json()) != true)
            refuse(QStringLiteral("Этот режим питания не поддержан системой"));
        QCoro::Task<Json> snapping = windowsWakePowerSnapshot();
        snapshot = co_await std::move(snapping);
    } catch (...) {
        // The original exception travels inside the wrapper, so the caller can rethrow it and keep
        // its text.
        throw PowerTransitionNotStarted(std::current_exception());
    }
    gTransitionInProgress = true;
    try {
        QCoro::Task<bool> suspending = _windowsSuspend(mode == WakeMode::hibernate);
        if (!co_await std::move(suspending))
            refuse(QStringLiteral("Система не разрешила переход питания"));
        const bool modern = capabilities.value("modern_standby", Json()) == true;
        // The first look comes at once and the pause only before later ones, so evidence that
        // appears late after the return is still accepted. One matching pass is enough.
        for (int pass = 0; pass < kEvidencePolls; ++pass) {
            if (pass > 0) {
                QCoro::Task<> waiting = pause(evidencePauseMs);
                co_await std::move(waiting);
            }
            QCoro::Task<Json> after = windowsWakePowerSnapshot();
            const Json later = co_await std::move(after);
            const qint64 suspended = nativeSuspendedMilliseconds() - before;
            if (windowsWakePowerEvidence(snapshot, later, name, suspended, modern)) {
                // Success leaves without passing through the catch below, so the flag has to be
                // cleared here as well.
                gTransitionInProgress = false;
                co_return;
            }
        }
        // The request was made but no pass proved it. This error is not wrapped, so the caller
        // treats the transition as started.
        refuse(QStringLiteral("Система не подтвердила точный режим и возврат из него"));
    } catch (...) {
        gTransitionInProgress = false;
        throw;
    }
}

QCoro::Task<> NativePowerTransition::shutdown()
{
    // The fixed power-off command of the platform layer, never a program
    // the environment names.
    const QStringList command = platform::powerOffCommand();
    // The three standard streams go to the null device: the command cannot wait for input, and its
    // output needs no reader.
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // One zero timer gathers both reasons to wake, a change of process state and the time limit.
    // The loops below wait for this timer alone and then test the conditions themselves. It is
    // also the context of both connections and is destroyed before the process, so its slots no
    // longer run when the process object is torn down.
    QTimer wake;
    wake.setSingleShot(true);
    QObject::connect(&process, &QProcess::stateChanged, &wake, [&wake] { wake.start(0); });
    QTimer limit;
    limit.setSingleShot(true);
    bool over = false;
    QObject::connect(&limit, &QTimer::timeout, &wake, [&wake, &over] {
        over = true;
        wake.start(0);
    });
    process.start(command.front(), command.mid(1));
    limit.start(int(shutdownLimitMs));
    // Control does not return to the event loop between testing the condition and making the wait,
    // so a state change cannot slip in between and be missed.
    while (process.state() != QProcess::NotRunning && !over) {
        SignalWait woken(&wake, &QTimer::timeout);
        co_await woken;
    }
    // Must come before the exit code is looked at: a process that never started has no exit of its
    // own, and QProcess's initial values, a normal exit with code 0, would read as success.
    if (process.error() == QProcess::FailedToStart)
        refuse(QStringLiteral("ОС не разрешила штатное выключение"));
    // The command ended within the limit, so its exit tells the outcome. A zero code means that
    // the system took the request, not that the power is off.
    if (!over) {
        if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            co_return;
        refuse(QStringLiteral("ОС не разрешила штатное выключение"));
    }
    // Past the limit the command is first asked to end and gets killGraceMs to do so. The same
    // flag and timer serve this second wait, hence the reset.
    process.terminate();
    over = false;
    limit.start(int(killGraceMs));
    while (process.state() != QProcess::NotRunning && !over) {
        SignalWait woken(&wake, &QTimer::timeout);
        co_await woken;
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        // No limit applies after the kill: the loop stays until the process is gone, so the object
        // is not destroyed with a running child.
        while (process.state() != QProcess::NotRunning) {
            SignalWait woken(&wake, &QTimer::timeout);
            co_await woken;
        }
    }
    // Reached on every path past the limit, even if the command then ended by itself: the request
    // may already have been accepted, so neither success nor refusal can be reported.
    refuse(QStringLiteral("Результат запроса выключения неизвестен"));
}

// --- the host's side -----------------------------------------------------------

QCoro::Task<Json> RemoteWakeHost::prepareShutdown(Json payload, Json request)
{
    // Nothing is switched off here: the method checks the conditions, writes an armed record and
    // replies. The payload must be an empty object. The host may be destroyed during any wait, so
    // this pointer is tested after the inspection before members are used again.
    QPointer<RemoteWakeHost> self(this);
    const QString scope = this->scope();
    const Json settings = _settings();
    if (!payload.is_object() || !payload.empty() || !shutdownAllowed(settings, textOf(request, "sender"), _link))
        refuse(QStringLiteral("Выключение из сети не разрешено на этом компьютере"));
    if (!idle())
        refuse(QStringLiteral("Компьютер занят: выключение отложено"));
    _requireKnownResourceOutcomes(textOf(request, "id"));
    check(scope);
    QCoro::Task<Json> inspecting = _inspect();
    const Json inspection = co_await std::move(inspecting);
    if (!self)
        refuse(kChanged);
    check(scope);
    // Idleness is asked a second time because work may have begun during the inspection. An empty
    // boot value is refused because later steps tell sessions apart by comparing it.
    if (textOf(inspection, "boot").isEmpty() || !idle())
        refuse(QStringLiteral("Не подтверждена готовность к выключению"));
    // The id follows from the request: request "a1" gives "shutdown-a1". The record, the
    // controller and the reply all carry the same value.
    const QString testId = QStringLiteral("shutdown-") + textOf(request, "id");
    Json record = Json::object();
    record["scope"] = scope.toStdString();
    record["mode"] = "shutdown";
    record["test_id"] = testId.toStdString();
    record["request_id"] = request.value("id", Json(""));
    record["sender"] = request.value("sender", Json(""));
    // Read in two opposite ways later: _runShutdown() goes on only if the boot is still this one,
    // recoverShutdownAfterBoot() only if it has changed.
    record["boot"] = inspection["boot"];
    record["phase"] = "armed";
    // A request without an expiry gets 0, which lies before the present time, so _runShutdown()
    // refuses it as expired.
    record["expires"] = request.value("expires", Json(0));
    QCoro::Task<> arming = _armTransition(testId, scope, record);
    co_await std::move(arming);
    Json reply = Json::object();
    reply["prepared"] = true;
    reply["test_id"] = testId.toStdString();
    reply["operation"] = "shutdown";
    reply["powered_off_verified"] = false;
    co_return reply;
}

// The power transition starts and its armed record is written; a failure on
// the way ends the transition again.
QCoro::Task<> RemoteWakeHost::_armTransition(QString testId, QString scope, Json record)
{
    // The controller enters the transition before the journal write, so it is already in that
    // state while the write is awaited. The check after the write sits inside the try, so a
    // changed scope also ends the transition.
    QPointer<RemoteWakeHost> self(this);
    BrennikController &controller = _link->controller();
    controller.beginPowerTransition(testId);
    QPointer<BrennikController> owner(&controller);
    try {
        VaultWakeJournal journal = this->journal();
        QCoro::Task<> writing = journal.write(physicalSlot(), record);
        co_await std::move(writing);
        if (!self)
            refuse(kChanged);
        check(scope);
    } catch (...) {
        // The controller may have gone during the write, so it is reached through the weak
        // pointer. The failure itself is passed on to the caller.
        if (owner)
            owner->endPowerTransition(testId);
        throw;
    }
    // Set only once the record is written. The sleep and hibernate run refuses to start if this id
    // is not its own.
    _pendingTestId = testId;
}

// Reads the armed record and hands a shutdown to _runShutdown(); sleep and hibernation run here.
// Failures are not thrown to the caller: they end up in the record where possible and in the
// controller's state, ended or held.
QCoro::Task<> RemoteWakeHost::_runTransition(QString testId)
{
    QPointer<RemoteWakeHost> self(this);
    if (!_link)
        co_return;
    QPointer<BrennikController> controller(&_link->controller());
    std::optional<Json> first;
    try {
        VaultWakeJournal journal = this->journal();
        QCoro::Task<std::optional<Json>> reading = journal.read(physicalSlot());
        first = co_await std::move(reading);
    } catch (...) {
        if (self) {
            _pendingTestId.reset();
            _transitionScheduled = false;
        }
        // With the record unreadable, nothing shows what state the test is in, so the transition
        // is held rather than ended.
        if (controller)
            controller->holdPowerTransition(testId);
        co_return;
    }
    if (!self)
        co_return;
    if (first && textOf(*first, "test_id") == testId && textOf(*first, "mode") == QLatin1String("shutdown")) {
        QCoro::Task<> shutting = _runShutdown(testId, *first);
        co_await std::move(shutting);
        co_return;
    }

    const QString scope = this->scope();
    bool started = false;
    bool proven = false;
    std::exception_ptr failure;
    try {
        VaultWakeJournal journal = this->journal();
        // The slot is read afresh, and all conditions are judged on this copy. A record of another
        // test, a phase other than "armed" or a missing expiry, taken as 0, stops the run before
        // any power request.
        QCoro::Task<std::optional<Json>> reading = journal.read(physicalSlot());
        const std::optional<Json> armed = co_await std::move(reading);
        if (!self || !controller)
            refuse(kChanged);
        const BrennikController &c = *controller;
        if (!armed || textOf(*armed, "test_id") != testId || textOf(*armed, "phase") != QLatin1String("armed")
            || textOf(*armed, "scope") != scope || integerOf(*armed, "expires").value_or(0) < _nowSeconds()
            || !accessFlag(_settings(), "wake_enabled") || _pendingTestId != testId || !c.powerTestId()
            || c.busy() || c.uncertain() || c.journalPending() || _link->activeJob())
            refuse(QStringLiteral("Проверка отменена: состояние компьютера изменилось"));
        Json record = *armed;
        check(scope);
        // Written before the request: if the run is cut off, the record no longer says "armed" and
        // cannot start a second transition.
        record["phase"] = "power_requested";
        QCoro::Task<> writing = journal.write(physicalSlot(), record);
        co_await std::move(writing);
        if (!self)
            refuse(kChanged);
        check(scope);
        const WakeMode mode = textOf(record, "mode") == QLatin1String("sleep") ? WakeMode::sleep : WakeMode::hibernate;
        // The owner may have turned the setting off while the record was being written, so it is
        // read again right before the request.
        if (!accessFlag(_settings(), "wake_enabled"))
            refuse(QStringLiteral("Проверка питания отменена на этом компьютере"));
        check(scope);
        // Set before the call, so any failure inside run() counts as started unless it is
        // explicitly reported as not started.
        started = true;
        try {
            QCoro::Task<> running = _transition->run(mode);
            co_await std::move(running);
        } catch (const PowerTransitionNotStarted &notStarted) {
            // The computer never slept: the run ends without the hold.
            started = false;
            // Rethrows the wrapped cause, so the record's error text names the real reason.
            std::rethrow_exception(notStarted.cause());
        }
        if (!self)
            refuse(kChanged);

        QCoro::Task<Json> inspecting = _inspect();
        Json inspection = co_await std::move(inspecting);
        // With the inspection above this makes at most 30 looks and 29 pauses. A configuration
        // that still differs gets more time; a different boot ends the loop at once, since waiting
        // cannot bring the old session back.
        for (int pass = 1; pass < 30; ++pass) {
            if (!self)
                refuse(kChanged);
            if (inspection.value("boot", Json()) != record["boot"]
                || inspection.value("configuration", Json()) == record["configuration"])
                break;
            QCoro::Task<> waiting = _link->controller().clock().sleep(inspectionPauseMs);
            co_await std::move(waiting);
            if (!self || this->scope() != scope || !_link->signedIn() || !_link->trusted())
                refuse(kChanged);
            QCoro::Task<Json> again = _inspect();
            inspection = co_await std::move(again);
        }
        if (!self)
            refuse(kChanged);
        check(scope);
        if (inspection.value("boot", Json()) != record["boot"]
            || inspection.value("configuration", Json()) != record["configuration"])
            refuse(QStringLiteral("После пробуждения изменилась установка или сеть"));
        record["phase"] = "verified";
        // Each mode counts its own proven returns: a missing counter becomes 1, and 4 becomes 5.
        const char *counter = mode == WakeMode::sleep ? "sleep_counter" : "hibernate_counter";
        record[counter] = integerOf(record, counter).value_or(0) + 1;
        QCoro::Task<> verifying = journal.write(physicalSlot(), record);
        co_await std::move(verifying);
        // Comes after the write, so a return that could not be recorded does not count as proven
        // and leads to the hold.
        proven = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // The record is read again and changed only if it still belongs to this test. An error here is
    // dropped so that the state below is released in any case.
    if (failure && self && this->scope() == scope) {
        try {
            VaultWakeJournal journal = this->journal();
            QCoro::Task<std::optional<Json>> reading = journal.read(physicalSlot());
            std::optional<Json> record = co_await std::move(reading);
            if (self && record && textOf(*record, "test_id") == testId) {
                (*record)["phase"] = "failed";
                (*record)["error"] = formatTextOr(failure, QStringLiteral("ОС не подтвердила переход питания")).toStdString();
                QCoro::Task<> writing = journal.write(physicalSlot(), *record);
                co_await std::move(writing);
            }
        } catch (...) {
        }
    }
    if (self) {
        _pendingTestId.reset();
        _transitionScheduled = false;
    }
    // A proven return, or a request that never reached the system, ends the transition. A started
    // one without proof stays held until reconcileLocal() lifts it.
    if (controller) {
        if (proven || !started)
            controller->endPowerTransition(testId);
        else
            controller->holdPowerTransition(testId);
    }
}

// Repeats the checks made when arming, since the computer may have changed since the reply, then
// marks the attempt, runs the command and notes the result. The flag `started` decides how a
// failure is recorded and whether the controller is held.
QCoro::Task<> RemoteWakeHost::_runShutdown(QString testId, Json record)
{
    QPointer<RemoteWakeHost> self(this);
    QPointer<BrennikController> controller(&_link->controller());
    bool started = false;
    std::exception_ptr failure;
    std::exception_ptr writeFailure;
    try {
        const QString scope = this->scope();
        if (!record.contains("scope") || !record["scope"].is_string())
            refuse(kChanged);
        check(textOf(record, "scope"));
        Json settings = _settings();
        const BrennikController &c = *controller;
        const QString sender = textOf(record, "sender");
        if (textOf(record, "phase") != QLatin1String("armed") || integerOf(record, "expires").value_or(0) < _nowSeconds()
            || !shutdownAllowed(settings, sender, _link) || c.busy() || c.uncertain() || c.connecting() || c.switchingProject() || c.journalPending())
            refuse(QStringLiteral("Условия выключения изменились"));
        // The key itself is not used: the call matters only because a failure in it throws and
        // stops the shutdown.
        QCoro::Task<QString> keying = _checkedPeerKey(textOf(record, "sender"));
        co_await std::move(keying);
        if (!self || !controller)
            refuse(kChanged);
        _requireKnownResourceOutcomes(textOf(record, "request_id"));
        check(scope);
        QCoro::Task<Json> inspecting = _inspect();
        const Json inspection = co_await std::move(inspecting);
        if (!self || !controller)
            refuse(kChanged);
        if (inspection.value("boot", Json()) != record["boot"])
            refuse(QStringLiteral("Изменился сеанс ОС"));
        check(scope);
        // Stored before the command, because the computer may go down before anything else can be
        // written. A record in this phase is no longer "armed", so it does not run again.
        record["phase"] = "attempted";
        VaultWakeJournal journal = this->journal();
        QCoro::Task<> writing = journal.write(physicalSlot(), record);
        co_await std::move(writing);
        if (!self || !controller)
            refuse(kChanged);
        // Settings, expiry and the controller's state may have changed during the write, so they
        // are checked once more with nothing awaited between them and the command.
        settings = _settings();
        check(scope);
        if (!shutdownAllowed(settings, sender, _link) || integerOf(record, "expires").value_or(0) < _nowSeconds() || controller->busy() || controller->uncertain()
            || controller->journalPending())
            refuse(QStringLiteral("Выключение отменено изменением состояния"));
        // From here on any failure, even a command that could not start, is recorded as "unknown"
        // and leaves the transition held.
        started = true;
        QCoro::Task<> shutting = _transition->shutdown();
        co_await std::move(shutting);
        if (!self)
            refuse(kChanged);
        record["phase"] = "shutdown_requested";
        record["powered_off_verified"] = false;
        QCoro::Task<> noting = journal.write(physicalSlot(), record);
        co_await std::move(noting);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure before the command becomes "failed", one after it "unknown". An error of this
    // write is kept aside so that the pending state and the controller are settled first.
    if (failure && self) {
        try {
            record["phase"] = started ? "unknown" : "failed";
            record["powered_off_verified"] = false;
            VaultWakeJournal journal = this->journal();
            QCoro::Task<> writing = journal.write(physicalSlot(), record);
            co_await std::move(writing);
        } catch (...) {
            writeFailure = std::current_exception();
        }
    }
    if (self) {
        _pendingTestId.reset();
        _transitionScheduled = false;
    }
    // A started shutdown is held even when the command succeeded, since the request alone does not
    // prove its outcome. A new boot or the owner's reconciliation lifts the hold.
    if (controller) {
        if (started)
            controller->holdPowerTransition(testId);
        else
            controller->endPowerTransition(testId);
    }
    // Only a failed journal write reaches the caller; other failures are already in the record.
    if (writeFailure)
        std::rethrow_exception(writeFailure);
}

// Lifts the hold of a shutdown once a different boot is seen. It acts only if the controller has a
// held test and the record agrees in mode, id and scope; otherwise it returns and changes nothing.
QCoro::Task<> RemoteWakeHost::recoverShutdownAfterBoot()
{
    QPointer<RemoteWakeHost> self(this);
    if (!_link)
        co_return;
    const QString scope = this->scope();
    BrennikController &controller = _link->controller();
    if (!controller.powerTestId() || controller.powerTransitionRunning())
        co_return;
    const QString pending = *controller.powerTestId();
    VaultWakeJournal journal = this->journal();
    QCoro::Task<std::optional<Json>> reading = journal.read(physicalSlot());
    std::optional<Json> record = co_await std::move(reading);
    if (!self)
        co_return;
    check(scope);
    if (!record || textOf(*record, "mode") != QLatin1String("shutdown") || textOf(*record, "test_id") != pending
        || textOf(*record, "scope") != scope)
        co_return;
    QCoro::Task<Json> inspecting = _inspect();
    const Json inspection = co_await std::move(inspecting);
    if (!self)
        co_return;
    check(scope);
    // A record from boot "A" is closed when the system now reports "B". The same value means that
    // the session never ended, and an empty one proves nothing, so both leave the hold in place.
    if (textOf(inspection, "boot").isEmpty() || inspection["boot"] == (*record).value("boot", Json()))
        co_return;
    (*record)["phase"] = "ended_on_new_boot";
    (*record)["powered_off_verified"] = false;
    // The record is written before the hold is lifted: if the write throws, the transition stays
    // held and recovery can be tried again.
    QCoro::Task<> writing = journal.write(physicalSlot(), *record);
    co_await std::move(writing);
    if (!self)
        co_return;
    check(scope);
    _link->controller().endPowerTransition(pending);
}

// Lifts a held transition in any mode without proof of its outcome. It refuses while the
// controller still runs the transition or the system layer is still inside one, and does nothing
// if no test is pending.
QCoro::Task<> RemoteWakeHost::reconcileLocal()
{
    QPointer<RemoteWakeHost> self(this);
    if (!_link)
        refuse(kChanged);
    BrennikController &controller = _link->controller();
    if (controller.powerTransitionRunning())
        refuse(QStringLiteral("Проверка ещё выполняется"));
    if (!controller.powerTestId())
        co_return;
    const QString pending = *controller.powerTestId();
    QCoro::Task<bool> asking = _transition->safeToRelease();
    if (!co_await std::move(asking))
        refuse(QStringLiteral("ОС ещё выполняет переход питания"));
    if (!self)
        refuse(kChanged);
    VaultWakeJournal journal = this->journal();
    QCoro::Task<std::optional<Json>> reading = journal.read(physicalSlot());
    std::optional<Json> record = co_await std::move(reading);
    if (!self)
        refuse(kChanged);
    // An empty slot does not stop the release: there is simply nothing to mark as cancelled.
    if (record) {
        (*record)["phase"] = "cancelled";
        QCoro::Task<> writing = journal.write(physicalSlot(), *record);
        co_await std::move(writing);
        if (!self)
            refuse(kChanged);
    }
    // Comes last, so a failed write or a host destroyed on the way leaves the transition held.
    _link->controller().endPowerTransition(pending);
}

} // namespace quillon
