/*
 * Checks the hand-driven test clock and the coroutine helpers built around waiting. Timers, wall
 * time and sleeps on TestClock move only through advance(), so those tests need no real time. The
 * signal and thread tests run on the real event loop instead, which the QTRY macros keep turning.
 * Coroutines started with runDetached() write their outcome into locals of the test, so each test
 * waits for that outcome before it returns.
 */
#include "test_support.h"

#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>

#include "async.h"
#include "clock.h"
#include "errors.h"

#include <QSignalSpy>

using namespace quillon;

class ClockTest : public QObject {
    Q_OBJECT
private slots:
    void timersFireInOrderWhenAdvanced()
    {
        TestClock clock;
        auto once = clock.createTimer();
        auto periodic = clock.createTimer();
        QStringList fired;
        connect(once.get(), &Timer::timeout, this, [&] { fired << QStringLiteral("once@%1").arg(clock.monotonicMillis()); });
        connect(periodic.get(), &Timer::timeout, this,
                [&] { fired << QStringLiteral("tick@%1").arg(clock.monotonicMillis()); });
        once->start(3000, false);
        periodic->start(2000, true);
        clock.advance(1999);
        QVERIFY(fired.isEmpty());
        // The first step stopped 1 ms short of the first tick; this one goes on to 6000. Timers
        // that fall due on the way fire in order of due time, and each handler reads the clock at
        // its own moment, such as 3000, not at the end of the step.
        clock.advance(4001);
        QCOMPARE(fired, (QStringList{"tick@2000", "once@3000", "tick@4000", "tick@6000"}));
        QVERIFY(!once->isActive());
        QVERIFY(periodic->isActive());
        periodic->stop();
        clock.advance(10000);
        QCOMPARE(fired.size(), 4);
    }

    void wallTimeMovesWithTheClock()
    {
        TestClock clock(1'765'000'000'000);
        QCOMPARE(clock.unixSeconds(), 1'765'000'000);
        QCOMPARE(clock.isoUtc(), QStringLiteral("2025-12-06T05:46:40Z"));
        clock.advance(1500);
        QCOMPARE(clock.wallMillis(), 1'765'000'001'500);
        QCOMPARE(clock.isoUtcMillis(), QStringLiteral("2025-12-06T05:46:41.500Z"));
        // Monotonic time starts at zero whatever the wall time was, so it shows just the 1500 ms
        // advanced.
        QCOMPARE(clock.monotonicMillis(), 1500);
    }

    void sleepResumesOnlyWhenDue()
    {
        TestClock clock;
        bool done = false;
        // The lambda captures nothing and takes references as parameters, because a coroutine's
        // captures live in the lambda object, which is gone once this statement ends. The
        // parameters live in the coroutine frame and refer to locals that outlast it.
        runDetached([](Clock &c, bool &flag) -> QCoro::Task<> {
            co_await c.sleep(5000);
            flag = true;
        }(clock, done));
        clock.advance(4999);
        QVERIFY(!done);
        clock.advance(1);
        QVERIFY(done);
    }

    void detachedFailureIsReportedWithItsText()
    {
        TestClock clock;
        QString reported;
        runDetached(
            [](Clock &c) -> QCoro::Task<> {
                co_await c.sleep(10);
                throw UserError(QStringLiteral("Связь с Codex закрылась (3)"));
            }(clock),
            [&](const QString &text) { reported = text; });
        QVERIFY(reported.isEmpty());
        // The sleep ends inside advance(), so the throw and the report have both happened when it
        // returns.
        clock.advance(10);
        QCOMPARE(reported, QStringLiteral("Связь с Codex закрылась (3)"));
    }

    // A signal with Qt's private tag, a sender destroyed first and one gone
    // already: every wait ends, and says which way.
    void signalWaitsEndOnEmissionOrLoss()
    {
        std::vector<bool> ends;
        QTimer timer;
        timer.setSingleShot(true);
        auto *doomed = new QTimer;
        QPointer<QTimer> gone;
        runDetached([](QTimer *timer, QTimer *doomed, QPointer<QTimer> gone, std::vector<bool> &ends) -> QCoro::Task<> {
            // The wait is set up before the timer starts, so the emission can't come before anyone
            // listens.
            SignalWait fired(timer, &QTimer::timeout);
            timer->start(0);
            ends.push_back(co_await fired);
            SignalWait lost(doomed, &QTimer::timeout);
            doomed->deleteLater();
            ends.push_back(co_await lost);
            // The QPointer was never assigned, so the sender is null from the start and the wait
            // must end with false instead of hanging.
            SignalWait never(gone.data(), &QTimer::timeout);
            ends.push_back(co_await never);
        }(&timer, doomed, gone, ends));
        QTRY_COMPARE(ends.size(), std::size_t(3));
        QCOMPARE(ends, (std::vector<bool>{true, false, false}));
    }

    // Threads that end before their waiter looks are still seen as ended.
    void threadsThatEndAtOnceAreSeen()
    {
        int finished = 0;
        runDetached([](int &count) -> QCoro::Task<> {
            for (int i = 0; i < 300; ++i) {
                // Every other one ends at once; the rest take a moment.
                std::atomic<bool> ran = false;
                std::unique_ptr<QThread> thread(QThread::create([&ran, i] {
                    if (i % 2)
                        QThread::usleep(200);
                    ran = true;
                }));
                // The thread's lambda refers to a flag in this loop iteration, so the thread has
                // to be over before the iteration ends and both are destroyed.
                co_await startAndAwait(*thread);
                if (ran && thread->isFinished())
                    ++count;
            }
        }(finished));
        QTRY_COMPARE_WITH_TIMEOUT(finished, 300, 20000);
    }
};

ZELVORA_TEST(ClockTest)
#include "clock_test.moc"
