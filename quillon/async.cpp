#include "async.h"

#include "errors.h"

#include <QDebug>
#include <QThread>

#include <exception>
#include <memory>
#include <utility>

namespace quillon {

QString currentFailureText()
{
    try {
        throw;
    } catch (const UserError &e) {
        return e.text();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Неизвестная ошибка");
    }
}

namespace {
QCoro::Task<> reported(QCoro::Task<> task, FailureReporter report)
{
    try {
        co_await std::move(task);
    } catch (...) {
        const QString text = currentFailureText();
        if (report)
            report(text);
        else
            qWarning().noquote() << "background task failed:" << text;
    }
}
} // namespace

void runDetached(QCoro::Task<> task, FailureReporter report)
{
    // The wrapper coroutine owns the task; QCoro keeps its frame alive until done.
    [[maybe_unused]] auto detached = reported(std::move(task), std::move(report));
}

void detail::SignalWaitState::end(bool byEmission)
{
    if (ended)
        return;
    ended = true;
    emitted = byEmission;
    QObject::disconnect(onSignal);
    QObject::disconnect(onGone);
    if (std::coroutine_handle<> resumed = std::exchange(waiter, {}))
        resumed.resume();
}

SignalWait::~SignalWait()
{
    // A frame destroyed while it waits must not be resumed afterwards.
    _state->waiter = {};
    QObject::disconnect(_state->onSignal);
    QObject::disconnect(_state->onGone);
}

QCoro::Task<> startAndAwait(QThread &thread)
{
    SignalWait finished(&thread, &QThread::finished);
    thread.start();
    co_await finished;
}

QCoro::Task<> runOffLoop(std::function<void()> job)
{
    // A local copy: this compiler mishandles a coroutine parameter that a
    // lambda captures.
    const std::function<void()> work = std::move(job);
    std::exception_ptr failure;
    std::unique_ptr<QThread> thread(QThread::create([&work, &failure] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }));
    co_await startAndAwait(*thread);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace quillon
