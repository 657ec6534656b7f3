/*
 * Settles a runtime switch once, as done or failed, and makes the controller's callers wait for
 * that result. A waiter suspends on done() and then either continues or gets the stored failure
 * rethrown.
 */
#include "runtime_switch.h"

#include "workspace.h"

#include "async.h"
#include "errors.h"

namespace quillon {

void RuntimeSwitch::complete()
{
    if (_settled)
        return;
    _settled = true;
    Q_EMIT done();
}

void RuntimeSwitch::fail(std::exception_ptr failure)
{
    if (_settled)
        return;
    // Both members are set before done() so a directly connected slot already sees them.
    _settled = true;
    _failure = std::move(failure);
    Q_EMIT done();
}

void BrennikController::setRuntimeSwitch(std::shared_ptr<RuntimeSwitch> pending) { _runtimeSwitch = std::move(pending); }

QCoro::Task<> BrennikController::waitForRuntime()
{
    // The local copy keeps the switch alive during the wait, even if setRuntimeSwitch() replaces
    // the member.
    const std::shared_ptr<RuntimeSwitch> pending = _runtimeSwitch;
    if (!pending)
        co_return;
    if (!pending->settled()) {
        SignalWait wait(pending.get(), &RuntimeSwitch::done);
        co_await wait;
    }
    if (!pending->settled())
        throw UserError(QStringLiteral("Не подтверждено состояние разговора. Поручение не запущено."));
    if (pending->failure())
        std::rethrow_exception(pending->failure());
}

} // namespace quillon
