#include "async.h"

#include "errors.h"

#include <QDebug>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include <exception>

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

} // namespace quillon
