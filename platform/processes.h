#pragma once

#include <QtGlobal>

namespace platform {

// Processes known only by their id, such as a detached start that this
// program does not wait for.

// True while the process exists and has not ended (an ended one that its
// parent has not reaped yet counts as gone).
bool processRunning(qint64 processId);
// Asks the process to end (it may clean up first).
void terminateProcess(qint64 processId);
// Ends the process at once.
void killProcess(qint64 processId);

} // namespace platform
