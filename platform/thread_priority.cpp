#include "thread_priority.h"

#include <sched.h>

namespace platform {

bool lowerThreadToIdle()
{
    // Process id 0 names the calling thread, not the whole process.
    const sched_param param{};
    return ::sched_setscheduler(0, SCHED_IDLE, &param) == 0;
}

} // namespace platform
