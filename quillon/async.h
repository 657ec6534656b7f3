#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace quillon {

using FailureReporter = std::function<void(const QString &)>;

// Text of the exception in flight: the user text of a UserError, else what().
QString currentFailureText();

// Runs a task without awaiting it. A failure is never dropped: it goes to
// the reporter, or to standard error when none is given.
void runDetached(QCoro::Task<> task, FailureReporter report = {});

} // namespace quillon
