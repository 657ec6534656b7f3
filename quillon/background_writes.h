#pragma once

#include <functional>

namespace quillon {

// Disk writes the event loop does not wait for: a file's flushes can hold a
// thread for milliseconds, which a screen being drawn cannot spare. One
// thread of its own takes the writes in the order they were handed over, so a
// later write of a file always lands after an earlier one. Writes handed over
// before the program ends are made before it exits, even when it exits right
// after. A write reports its own failures; one that throws is reported to
// standard error and the next one still runs.
void writeInBackground(std::function<void()> write);

// Blocks the calling thread until every write handed over before the call has
// been made.
void waitForBackgroundWrites();

} // namespace quillon
