#include "idle_work.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace quillon {

namespace {

using Clock = std::chrono::steady_clock;

struct Holds {
    std::mutex mutex;
    std::condition_variable released;
    int count = 0;
    Clock::time_point until; // the latest limit of the holds taken
};

Holds &holds()
{
    static Holds instance;
    return instance;
}

bool inForce(const Holds &state) { return state.count > 0 && Clock::now() < state.until; }

} // namespace

IdleWorkHold::IdleWorkHold(std::chrono::milliseconds limit)
{
    Holds &state = holds();
    std::lock_guard lock(state.mutex);
    const Clock::time_point end = Clock::now() + limit;
    state.until = state.count == 0 ? end : std::max(state.until, end);
    ++state.count;
}

IdleWorkHold::~IdleWorkHold() { release(); }

void IdleWorkHold::release()
{
    if (!_held)
        return;
    _held = false;
    Holds &state = holds();
    {
        std::lock_guard lock(state.mutex);
        --state.count;
    }
    state.released.notify_all();
}

bool idleWorkHeld()
{
    Holds &state = holds();
    std::lock_guard lock(state.mutex);
    return inForce(state);
}

void giveWayToIdleWorkHolds()
{
    Holds &state = holds();
    std::unique_lock lock(state.mutex);
    // A hold taken meanwhile may move the limit on: it is read again each time.
    while (inForce(state))
        state.released.wait_until(lock, state.until);
}

} // namespace quillon
