#pragma once

// The bridge state a link keeps beside its published fields.

#include "clock.h"
#include "network.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebSocket>

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace quillon {

// The one-shot wait of a connection attempt for "ready". The attempt learns
// of the end from the event loop, as of a socket's signals; a link that goes
// away ends the wait at once instead: no loop may run after it (the program
// ending), and the attempt, seeing the link disposed, then finishes while
// the link still exists.
class BridgeReadyWaiter : public QObject {
    Q_OBJECT
public:
    const std::optional<QString> &failure() const { return _failure; }
    void complete() { settle(std::nullopt); }
    void fail(const QString &text) { settle(text); }
    void abandon(const QString &text)
    {
        settle(text);
        resumeWaiter();
    }

    auto operator co_await() noexcept
    {
        struct Awaiter {
            BridgeReadyWaiter &owner;
            bool await_ready() const noexcept { return owner._settled; }
            void await_suspend(std::coroutine_handle<> waiter) noexcept { owner._waiter = waiter; }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }

private:
    void settle(const std::optional<QString> &failure)
    {
        if (_settled)
            return;
        _settled = true;
        _failure = failure;
        QMetaObject::invokeMethod(this, [this] { resumeWaiter(); }, Qt::QueuedConnection);
    }
    void resumeWaiter()
    {
        if (std::coroutine_handle<> waiter = std::exchange(_waiter, {}))
            waiter.resume();
    }

    bool _settled = false;
    std::optional<QString> _failure;
    std::coroutine_handle<> _waiter;
};

class NetworkLink::Bridge {
public:
    QPointer<QWebSocket> socket;
    qint64 epoch = 0;
    std::optional<qint64> lastMessage;
    std::optional<qint64> nextAttempt;
    int failures = 0;
    bool reconnecting = false;
    bool resourceProtocol = false;
    std::shared_ptr<BridgeReadyWaiter> waiter;
    // The 20 s snapshot-and-ping duty and the socket's protocol ping.
    std::unique_ptr<Timer> dutyTimer;
    std::unique_ptr<Timer> protocolPing;
    std::unique_ptr<Timer> changeTimer;
    // The incoming-files pass, while the bridge is ready.
    std::unique_ptr<Timer> filesTimer;
    // The dictation pass, while the bridge is ready.
    std::unique_ptr<Timer> dictationsTimer;

    bool questionCapability = false;
    std::optional<QString> questionScope;
    std::optional<qint64> questionCheckedAt;
    bool questionChecking = false;
};

} // namespace quillon
