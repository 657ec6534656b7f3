#pragma once

#include "errors.h"
#include "json_types.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class Clock;
class SharedFlight;
class Timer;

// The server, network and device a pairing is carried out for.
struct PairingContext {
    QString base;
    QString networkId;
    QString deviceId;
    bool operator==(const PairingContext &other) const = default;
};

// The relay refused the pairing for this account; scanning again will not help.
class PairingBlocked : public UserError {
public:
    explicit PairingBlocked(const QString &text) : UserError(text) {}
};

// The console's side of a pairing after the link was accepted: posts the
// request, polls for the main device's confirmation, adopts the grant and
// lets the link bind the new trust. One step at a time; transient failures
// retry with growing delays.
class PairingRuntime : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kPollDelayMs = 3'000;
    static constexpr qint64 kMaxDelayMs = 30'000;

    struct Operations {
        std::function<std::optional<PairingContext>()> context;
        std::function<QCoro::Task<std::optional<Json>>()> pending;
        std::function<QCoro::Task<Json>(QString id)> result;
        std::function<QCoro::Task<>(Json pending, PairingContext context)> send;
        std::function<QCoro::Task<>(Json packet)> adopt;
        std::function<QCoro::Task<>(PairingContext context)> complete;
        std::function<QCoro::Task<>(QString id)> finish;
        std::function<void()> changed;
    };

    PairingRuntime(Operations operations, Clock &clock, qint64 pollDelayMs = kPollDelayMs,
                   qint64 maxDelayMs = kMaxDelayMs, QObject *parent = nullptr);
    ~PairingRuntime() override;

    void start();
    QCoro::Task<> tick();
    void pause();
    void dispose();

    const QString &phase() const { return _phase; }
    const std::optional<QString> &message() const { return _message; }
    bool disposed() const { return _disposed; }
    int attempts() const { return _attempts; }
    // The delay of the scheduled next step; none when nothing is scheduled.
    std::optional<qint64> scheduledDelay() const;

    // The text of a phase; none for "idle".
    static std::optional<QString> messageOf(const QString &phase);

private:
    void _show(const QString &phase);
    bool _current(const PairingContext &context, quint64 generation) const;
    QCoro::Task<> _step();
    static QCoro::Task<> _run(QPointer<PairingRuntime> self);
    void _schedule();
    void _cancelTimer();

    Operations _ops;
    Clock &_clock;
    qint64 _pollDelayMs;
    qint64 _maxDelayMs;
    std::shared_ptr<SharedFlight> _inFlight;
    std::unique_ptr<Timer> _timer;
    qint64 _timerDelay = 0;
    bool _disposed = false;
    int _attempts = 0;
    quint64 _generation = 0;
    std::optional<PairingContext> _lastContext;
    QString _phase = QStringLiteral("idle");
    std::optional<QString> _message;
};

} // namespace quillon
