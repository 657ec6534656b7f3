#pragma once

// What the device-network benchmarks share: the loop helpers, the figures of
// a row (median, p99, max, resident memory) and its printing.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace zelvora::bench {

struct Stats {
    double median = 0, p99 = 0, max = 0;
    std::size_t count = 0;
};

inline Stats statsOf(std::vector<double> values)
{
    Stats s;
    s.count = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    s.median = values[values.size() / 2];
    s.p99 = values[std::min(values.size() - 1, std::size_t(double(values.size()) * 0.99))];
    s.max = values.back();
    return s;
}

// VmRSS (now) or VmHWM (the peak so far) of this process in MB.
inline double statusMegabytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}
inline double rssMegabytes() { return statusMegabytes("VmRSS:"); }
inline double peakMegabytes() { return statusMegabytes("VmHWM:"); }

// Forgets the peak, so VmHWM then reports the peak from here on.
inline void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Waits in the loop, which sleeps between events: the overload of
// processEvents with a time limit drops WaitForMoreEvents and would spin,
// and the spinning would count as the CPU time of what is measured.
inline void runUntil(const std::function<bool()> &done, qint64 timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QTimer tick; // wakes the wait now and then, so the limit is looked at
    tick.start(10);
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

template <typename T>
T runToEnd(QCoro::Task<T> task, qint64 timeoutMs = 600'000)
{
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    auto runner = [](QCoro::Task<T> t, std::optional<T> *v, std::exception_ptr *f, bool *d) -> QCoro::Task<> {
        try {
            *v = co_await std::move(t);
        } catch (...) {
            *f = std::current_exception();
        }
        *d = true;
    }(std::move(task), &value, &failure, &done);
    runUntil([&] { return done; }, timeoutMs);
    if (failure)
        std::rethrow_exception(failure);
    if (!value) {
        std::fprintf(stderr, "a step did not finish in time\n");
        std::exit(2);
    }
    return std::move(*value);
}

inline void runToEnd(QCoro::Task<> task, qint64 timeoutMs = 600'000)
{
    runToEnd([](QCoro::Task<> t) -> QCoro::Task<bool> {
        co_await std::move(t);
        co_return true;
    }(std::move(task)), timeoutMs);
}

// This process's CPU time, all its threads, in milliseconds.
inline double cpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

inline double msSince(const QElapsedTimer &clock, qint64 startNs) { return double(clock.nsecsElapsed() - startNs) / 1e6; }

inline void printHeader()
{
    std::printf("%-34s %6s %10s %10s %10s %9s\n", "row", "runs", "median ms", "p99 ms", "max ms", "RSS MB");
}

inline void printRow(const char *name, const std::vector<double> &values, double rss = rssMegabytes())
{
    const Stats s = statsOf(values);
    std::printf("%-34s %6zu %10.2f %10.2f %10.2f %9.1f\n", name, s.count, s.median, s.p99, s.max, rss);
    std::fflush(stdout);
}

// "name: a / b = r (limit)": the ratio of two rows' medians.
inline double printRatio(const char *name, const std::vector<double> &a, const std::vector<double> &b, double limit)
{
    const double ratio = statsOf(b).median > 0 ? statsOf(a).median / statsOf(b).median : 0;
    std::printf("%-34s %.2fx of the median (limit %.1fx): %s\n", name, ratio, limit, ratio <= limit ? "holds" : "MISSED");
    std::fflush(stdout);
    return ratio;
}

} // namespace zelvora::bench
