#include "async.h"

#include "errors.h"

#include <QDebug>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include <exception>
#include <memory>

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

QCoro::Task<> startAndAwait(QThread &thread)
{
    bool finished = false;
    QTimer wake;
    wake.setSingleShot(true);
    // Queued to this thread: it runs only while this coroutine waits below.
    QObject::connect(&thread, &QThread::finished, &wake, [&finished, &wake] {
        finished = true;
        wake.start(0);
    });
    thread.start();
    while (!finished)
        co_await qCoro(&wake, &QTimer::timeout);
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
