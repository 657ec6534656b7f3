#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

class QThread;

namespace quillon {

using FailureReporter = std::function<void(const QString &)>;

// Text of the exception in flight: the user text of a UserError, else what().
QString currentFailureText();

// Runs a task without awaiting it. A failure is never dropped: it goes to
// the reporter, or to standard error when none is given.
void runDetached(QCoro::Task<> task, FailureReporter report = {});

// Starts the thread and completes once it has finished. Its end is watched
// from before its start, so a thread that ends at once is not missed.
QCoro::Task<> startAndAwait(QThread &thread);

// Runs the job on a thread of its own and completes when it has ended; its
// failure is thrown here. The job must touch nothing the event loop uses.
QCoro::Task<> runOffLoop(std::function<void()> job);

} // namespace quillon
