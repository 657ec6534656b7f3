/*
 * Supplies time and timers behind one interface, either from the system or from a test that moves
 * time by hand. Code asks a Clock for timers and waits on their timeout signal, or awaits sleep(),
 * which is built on the same timers. TestClock keeps non-owning pointers to the timers it made,
 * each of which points back to it, and advance() picks the due ones and fires them.
 */
#include "clock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include <algorithm>

namespace quillon {

Timer::~Timer() = default;
Clock::~Clock() = default;

// 1500 gives "1970-01-01T00:00:01Z", the fraction dropped, or "1970-01-01T00:00:01.500Z" with
// milliseconds.
QString isoUtcFromMillis(qint64 unixMillis, bool withMillis)
{
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(unixMillis, Qt::UTC);
    return at.toString(withMillis ? QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ") : QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

QString Clock::isoUtc() const { return isoUtcFromMillis(wallMillis()); }
QString Clock::isoUtcMillis() const { return isoUtcFromMillis(wallMillis(), true); }

QCoro::Task<> Clock::sleep(qint64 intervalMs)
{
    // Held in the coroutine's frame across the wait. The timeout comes only from a later event
    // loop turn or advance(), so starting before co_await misses nothing even at zero.
    std::unique_ptr<Timer> timer = createTimer();
    timer->start(std::max<qint64>(0, intervalMs), false);
    co_await qCoro(timer.get(), &Timer::timeout);
}

namespace {

class SystemTimer final : public Timer {
public:
    SystemTimer()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        connect(&_timer, &QTimer::timeout, this, &Timer::timeout);
    }
    void start(qint64 intervalMs, bool repeating) override
    {
        _timer.setSingleShot(!repeating);
        _timer.start(std::chrono::milliseconds(std::max<qint64>(0, intervalMs)));
    }
    void stop() override { _timer.stop(); }
    bool isActive() const override { return _timer.isActive(); }

private:
    QTimer _timer;
};

class SystemClock final : public Clock {
public:
    SystemClock() { _monotonic.start(); }
    qint64 wallMillis() const override { return QDateTime::currentMSecsSinceEpoch(); }
    qint64 monotonicMillis() const override { return _monotonic.elapsed(); }
    std::unique_ptr<Timer> createTimer() override { return std::make_unique<SystemTimer>(); }

private:
    QElapsedTimer _monotonic;
};

} // namespace

Clock &systemClock()
{
    static SystemClock clock;
    return clock;
}

class ManualTimer final : public Timer {
public:
    explicit ManualTimer(TestClock *clock) : _clock(clock) {}
    void start(qint64 intervalMs, bool repeating) override
    {
        _interval = std::max<qint64>(0, intervalMs);
        _repeating = repeating;
        // A test's clock can end before a socket that still holds one of its timers.
        if (!_clock)
            return;
        _due = _clock->_elapsed + _interval;
        _active = true;
    }
    void stop() override { _active = false; }
    bool isActive() const override { return _active; }

    TestClock *_clock;
    qint64 _interval = 0;
    qint64 _due = 0;
    bool _repeating = false;
    bool _active = false;
};

TestClock::TestClock(qint64 wallStartMillis) : _wallStart(wallStartMillis) {}

TestClock::~TestClock()
{
    // Timers belong to their callers and may outlive the clock; with the pointer cleared, a later
    // start() stores its values but does not activate the timer.
    for (const auto &timer : _timers) {
        if (timer)
            timer->_clock = nullptr;
    }
}

std::unique_ptr<Timer> TestClock::createTimer()
{
    auto timer = std::make_unique<ManualTimer>(this);
    _timers.emplace_back(timer.get());
    return timer;
}

int TestClock::activeTimers() const
{
    return int(std::count_if(_timers.begin(), _timers.end(), [](const auto &t) { return t && t->_active; }));
}

std::optional<qint64> TestClock::nextDueIn() const
{
    std::optional<qint64> soonest;
    for (const auto &timer : _timers) {
        if (timer && timer->_active && (!soonest || timer->_due - _elapsed < *soonest))
            soonest = timer->_due - _elapsed;
    }
    return soonest;
}

void TestClock::advance(qint64 ms)
{
    const qint64 target = _elapsed + std::max<qint64>(0, ms);
    QCoreApplication::processEvents();
    for (;;) {
        // Scanned anew for each firing, because a handler may start, stop or destroy timers.
        std::erase_if(_timers, [](const QPointer<ManualTimer> &t) { return t.isNull(); });
        ManualTimer *next = nullptr;
        for (const auto &timer : _timers) {
            // On a tie the strict comparison keeps the timer made first.
            if (timer && timer->_active && timer->_due <= target && (!next || timer->_due < next->_due))
                next = timer.data();
        }
        if (!next)
            break;
        _elapsed = std::max(_elapsed, next->_due);
        // Set before the signal so that a start() or stop() in the handler has the last word. A
        // repeating interval of 10 started at 0 fires at 10 and 20 in advance(25); an interval of
        // 0 counts as 1 here, or the loop would never end.
        if (next->_repeating)
            next->_due = _elapsed + std::max<qint64>(1, next->_interval);
        else
            next->_active = false;
        QPointer<ManualTimer> guard(next);
        Q_EMIT next->timeout();
        QCoreApplication::processEvents();
    }
    _elapsed = target;
    QCoreApplication::processEvents();
}

} // namespace quillon
