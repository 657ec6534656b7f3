#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace quillon {

// A single-shot or periodic timer created by a Clock. Every interval of the
// system goes through one, so tests can drive time by hand.
class Timer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Timer() override;
    virtual void start(qint64 intervalMs, bool repeating) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;

Q_SIGNALS:
    void timeout();
};

class Clock {
public:
    virtual ~Clock();
    virtual qint64 wallMillis() const = 0;      // Unix milliseconds
    virtual qint64 monotonicMillis() const = 0; // never goes back
    virtual std::unique_ptr<Timer> createTimer() = 0;

    qint64 unixSeconds() const { return wallMillis() / 1000; }
    QString isoUtc() const; // "2026-12-15T03:26:18Z"
    QString isoUtcMillis() const; // "2026-12-15T03:26:18.123Z"

    // Resumes after the interval on this clock.
    QCoro::Task<> sleep(qint64 intervalMs);
};

// The real clock: system wall time, CLOCK_BOOTTIME-free monotonic time and QTimer.
Clock &systemClock();

// Time that moves only when a test advances it; due timers fire in order.
class TestClock final : public Clock {
public:
    explicit TestClock(qint64 wallStartMillis = 1'765'000'000'000);
    ~TestClock() override;
    qint64 wallMillis() const override { return _wallStart + _elapsed; }
    qint64 monotonicMillis() const override { return _elapsed; }
    std::unique_ptr<Timer> createTimer() override;

    // Moves time forward, firing every timer that falls due on the way
    // (and processing queued events after each, so awaiting code resumes).
    void advance(qint64 ms);
    void setWallMillis(qint64 wall) { _wallStart = wall - _elapsed; }
    int activeTimers() const;
    // Time left until the earliest active timer is due, if one is.
    std::optional<qint64> nextDueIn() const;

private:
    friend class ManualTimer;
    qint64 _wallStart;
    qint64 _elapsed = 0;
    std::vector<QPointer<class ManualTimer>> _timers;
};

QString isoUtcFromMillis(qint64 unixMillis, bool withMillis = false);

} // namespace quillon
