#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <memory>

class QThread;

namespace quillon {

using FailureReporter = std::function<void(const QString &)>;

// Text of the exception in flight: the user text of a UserError, else what().
QString currentFailureText();

// Runs a task without awaiting it. A failure is never dropped: it goes to
// the reporter, or to standard error when none is given.
void runDetached(QCoro::Task<> task, FailureReporter report = {});

namespace detail {
struct SignalWaitState {
    // Lives in the waiting thread, so the end is delivered there.
    std::unique_ptr<QObject> relay = std::make_unique<QObject>();
    std::coroutine_handle<> waiter;
    bool ended = false;
    bool emitted = false;
    QMetaObject::Connection onSignal;
    QMetaObject::Connection onGone;
    void end(bool byEmission);
};
} // namespace detail

// One wait for the next emission of a sender's signal, watched from its
// construction on; co_await gives true for the emission and false when the
// sender was destroyed first (or was gone already), so no waiter is left
// suspended on an object that no longer exists. The end is delivered from
// the event loop of the thread that made the wait. The slot takes none of
// the signal's arguments: signals with Qt's private tag (QTimer::timeout,
// QProcess::stateChanged) are waited for without binding that tag, which Qt
// passes as a null pointer.
class SignalWait {
public:
    template <typename Sender, typename Signal>
    SignalWait(Sender *sender, Signal signal) : _state(std::make_shared<detail::SignalWaitState>())
    {
        if (!sender) {
            _state->ended = true;
            return;
        }
        // Queued to the waiter's own relay, not the sender, so a sender that
        // is destroyed right after it emitted still ends the wait.
        QObject *loop = _state->relay.get();
        std::weak_ptr<detail::SignalWaitState> weak = _state;
        _state->onSignal = QObject::connect(
            sender, signal, loop, [weak] { if (auto state = weak.lock()) state->end(true); }, Qt::QueuedConnection);
        _state->onGone = QObject::connect(
            sender, &QObject::destroyed, loop, [weak] { if (auto state = weak.lock()) state->end(false); },
            Qt::QueuedConnection);
    }
    SignalWait(const SignalWait &) = delete;
    SignalWait &operator=(const SignalWait &) = delete;
    ~SignalWait();

    auto operator co_await() const noexcept
    {
        struct Awaiter {
            std::shared_ptr<detail::SignalWaitState> state;
            bool await_ready() const noexcept { return state->ended; }
            void await_suspend(std::coroutine_handle<> waiter) noexcept { state->waiter = waiter; }
            bool await_resume() const noexcept { return state->emitted; }
        };
        return Awaiter{_state};
    }

private:
    std::shared_ptr<detail::SignalWaitState> _state;
};

// Starts the thread and completes once it has finished. Its end is watched
// from before its start, so a thread that ends at once is not missed.
QCoro::Task<> startAndAwait(QThread &thread);

// Runs the job on a thread of its own and completes when it has ended; its
// failure is thrown here. The job must touch nothing the event loop uses.
QCoro::Task<> runOffLoop(std::function<void()> job);

} // namespace quillon
