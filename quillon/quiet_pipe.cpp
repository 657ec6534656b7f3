#include "quiet_pipe.h"

#include <pthread.h>
#include <time.h>

namespace quillon {

namespace {

sigset_t pipeSignal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool pipeSignalPending()
{
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

} // namespace

QuietPipeWrites::QuietPipeWrites()
{
    const sigset_t set = pipeSignal();
    pthread_sigmask(SIG_BLOCK, &set, &_previous);
    _wasPending = pipeSignalPending();
}

QuietPipeWrites::~QuietPipeWrites()
{
    // A signal raised by the writes while blocked is taken here, so that
    // unblocking does not deliver it; one pending before is left as it was.
    if (!_wasPending && pipeSignalPending()) {
        const sigset_t set = pipeSignal();
        const timespec now{0, 0};
        sigtimedwait(&set, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
}

} // namespace quillon
