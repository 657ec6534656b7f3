#pragma once

#include "errors.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace zelvora::test {

// Outcome of a task run to its end on the test's loop. A test that returns
// early (a failed check) leaves its task running: the task then finds its
// outcome gone instead of writing into the test's ended frame.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    std::shared_ptr<Outcome *> slot = std::make_shared<Outcome *>(this);

    Outcome() = default;
    Outcome(const Outcome &) = delete;
    Outcome &operator=(const Outcome &) = delete;
    ~Outcome() { *slot = nullptr; }
};

template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, Outcome<T> *out)
{
    const std::shared_ptr<Outcome<T> *> slot = out->slot;
    std::optional<T> value;
    std::exception_ptr failure;
    try {
        value = co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (Outcome<T> *still = *slot) {
        still->value = std::move(value);
        still->failure = failure;
        still->done = true;
    }
}

inline QCoro::Task<> captureVoid(QCoro::Task<> task, Outcome<bool> *out)
{
    const std::shared_ptr<Outcome<bool> *> slot = out->slot;
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (Outcome<bool> *still = *slot) {
        if (!failure)
            still->value = true;
        still->failure = failure;
        still->done = true;
    }
}

// Sleeps on the loop until it has an event to handle or `ms` passed, and
// handles what came. The timed processEvents never sleeps: a wait made of it
// keeps a core busy, which on a small machine is the core the stand-in being
// waited for needs.
inline void waitForEvents(int ms)
{
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(ms);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Runs the loop until the outcome is in (a minute at most, so a broken
// link cannot hang a test) and rethrows its failure.
template <typename T>
void finish(const Outcome<T> &out)
{
    QDeadlineTimer deadline(60'000);
    while (!out.done && !deadline.hasExpired())
        waitForEvents(50);
    if (!out.done)
        throw std::runtime_error("task did not finish");
    if (out.failure)
        std::rethrow_exception(out.failure);
}

// Runs a task to its end on this thread's loop and gives its value or
// rethrows its failure.
template <typename T>
T awaitTask(QCoro::Task<T> task)
{
    Outcome<T> out;
    auto runner = capture(std::move(task), &out);
    finish(out);
    return std::move(*out.value);
}

inline void awaitTask(QCoro::Task<> task)
{
    Outcome<bool> out;
    auto runner = captureVoid(std::move(task), &out);
    finish(out);
}

inline QString failureText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const quillon::UserError &e) {
        return e.text();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

} // namespace zelvora::test
