/*
 * Runs the opening and closing of a binding as coroutines, with at most one pass at a time per
 * object. reconcile() starts pass() and emits ended() after it; an overlapping call just waits for
 * that signal. pass() compares the held binding with the wanted scope, closes the old one first,
 * then opens the new one and stores either the binding or the failure. A failed close stops later
 * passes for good, and dispose() waits for the running pass before it closes what is left.
 */
#pragma once

#include "async.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace quillon {

// Milliseconds of a process-wide monotonic stopwatch started at its first use.
qint64 ownerBindingStopwatch();

// The non-generic half: the end-of-pass notice, the failure texts.
class OwnerBindingLifecycleBase : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kRetryHoldMs = 5'000;
    static const QString kFallback;
    static const QString kCloseFailed;

    // The failure's own text when it is a format failure on the list of texts
    // the owner may see as they are; the fallback for everything else.
    static QString safeFailure(std::exception_ptr error);

Q_SIGNALS:
    void ended();
};

// Keeps one owner binding in line with a memory scope: opens it when a scope
// comes, replaces it when the scope moves, closes it when the scope goes, and
// holds a failed scope back for 5 s. Never passes an error to its caller.
template <typename Binding>
class OwnerBindingLifecycle final : public OwnerBindingLifecycleBase {
public:
    using Scope = std::optional<QString>;
    using Open = std::function<QCoro::Task<Binding>(QString scope)>;
    using Close = std::function<QCoro::Task<>(Binding binding)>;

    explicit OwnerBindingLifecycle(std::function<qint64()> clock = ownerBindingStopwatch)
        : _clock(std::move(clock)) {}

    const std::optional<Binding> &binding() const { return _binding; }
    const Scope &boundScope() const { return _boundScope; }
    bool closeFailed() const { return _closeFailed; }
    bool running() const { return _running; }

    QCoro::Task<> reconcile(std::function<bool()> blocked, std::function<void()> changed, Close close,
                            std::function<Scope()> scope, Open open)
    {
        if (_disposed || _closeFailed)
            co_return;
        // The object can be destroyed while a coroutine is suspended, so members are touched after
        // an await only if this guard is still set.
        QPointer<OwnerBindingLifecycleBase> self(this);
        // An overlapping call gets no pass of its own and its callbacks stay unused; it returns
        // once the running pass has ended.
        if (_running) {
            co_await waitForRun();
            co_return;
        }
        _running = true;
        try {
            co_await pass(blocked, changed, close, scope, open);
        } catch (...) {
        }
        if (!self)
            co_return;
        _running = false;
        Q_EMIT ended();
    }

    // A failed close outranks a scope's own failure and is reported for whatever scope is asked,
    // an empty one included.
    Scope failureFor(const Scope &scope) const
    {
        if (_closeFailed)
            return kCloseFailed;
        if (scope && _failedScope == scope)
            return _failure;
        return std::nullopt;
    }

    QCoro::Task<> dispose(Close close)
    {
        // Set before the wait, so a pass in progress sees it after its next await and keeps no new
        // binding.
        _disposed = true;
        QPointer<OwnerBindingLifecycleBase> self(this);
        co_await waitForRun();
        if (!self)
            co_return;
        std::optional<Binding> binding = std::exchange(_binding, std::nullopt);
        _boundScope.reset();
        if (binding)
            co_await close(std::move(*binding));
    }

private:
    QCoro::Task<> waitForRun()
    {
        QPointer<OwnerBindingLifecycleBase> self(this);
        // Checked again after each signal, since another pass may have begun before this waiter
        // resumes.
        while (self && _running) {
            SignalWait next(this, &OwnerBindingLifecycleBase::ended);
            if (!co_await next)
                co_return;
        }
    }

    QCoro::Task<> pass(std::function<bool()> blocked, std::function<void()> changed, Close close,
                       std::function<Scope()> scope, Open open)
    {
        QPointer<OwnerBindingLifecycleBase> self(this);
        if (blocked())
            co_return;
        const Scope wanted = scope();
        if (_binding && _boundScope == wanted)
            co_return;
        if (_binding) {
            // Taken out of the members before the await, so binding() does not offer a binding
            // that is being closed.
            Binding old = std::move(*_binding);
            _binding.reset();
            _boundScope.reset();
            bool failed = false;
            try {
                co_await close(std::move(old));
            } catch (...) {
                failed = true;
            }
            if (!self)
                co_return;
            if (failed) {
                _closeFailed = true;
                if (!_disposed)
                    changed();
                co_return;
            }
            if (_disposed)
                co_return;
            changed();
        }
        // close() and changed() may have taken time or altered things, so the scope read at the
        // start is compared afresh.
        if (_disposed || blocked() || !wanted || scope() != wanted)
            co_return;
        if (_failedScope == wanted && _clock() < _retryAt)
            co_return;
        std::optional<Binding> opened;
        std::exception_ptr failure;
        try {
            opened = co_await open(*wanted);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        // open() may end after the scope has moved; a binding for an outdated scope is closed
        // below and not stored.
        const bool stillWanted = !_disposed && !blocked() && scope() == wanted;
        if (opened && stillWanted) {
            _binding = std::move(opened);
            _boundScope = wanted;
            _failedScope.reset();
            _failure.reset();
            changed();
            co_return;
        }
        if (opened) {
            try {
                co_await close(std::move(*opened));
            } catch (...) {
                if (self)
                    _closeFailed = true;
            }
            co_return;
        }
        if (_disposed || scope() != wanted)
            co_return;
        const QString text = safeFailure(failure);
        // The same failure again renews the hold without another changed() call.
        const bool news = _failedScope != wanted || _failure != text;
        _failedScope = wanted;
        _failure = text;
        // A failure at 12000 sets 17000: a pass at 16999 returns without opening, one at 17000
        // tries again.
        _retryAt = _clock() + kRetryHoldMs;
        if (news)
            changed();
    }

    std::function<qint64()> _clock;
    std::optional<Binding> _binding;
    Scope _boundScope;
    Scope _failedScope;
    Scope _failure;
    qint64 _retryAt = 0;
    bool _disposed = false;
    bool _closeFailed = false;
    bool _running = false;
};

} // namespace quillon
