#pragma once

namespace platform {

// Puts the calling thread in the system's idle class (SCHED_IDLE): it runs
// only on CPU time that no other thread of the machine wants, so long
// background work cannot delay the event loop or a frame. For threads made
// for the work: an unprivileged thread cannot come back from it. False when
// the system refused it; the thread then runs on as it was.
bool lowerThreadToIdle();

} // namespace platform
