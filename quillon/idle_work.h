#pragma once

#include <chrono>

namespace quillon {

// Work in the system's idle class (the engine package's hashing) gives way to
// a screen being drawn for the first time. The idle class alone does not keep
// it off that frame where the cores are shared: a virtual machine's cores run
// beside other machines' work, and a core's other hardware thread slows the
// one that draws. A hold is taken when such a screen is made and released once
// it has drawn; it ends by itself at its limit, so no work waits for a frame
// that never comes.
class IdleWorkHold {
public:
    explicit IdleWorkHold(std::chrono::milliseconds limit);
    ~IdleWorkHold();
    IdleWorkHold(const IdleWorkHold &) = delete;
    IdleWorkHold &operator=(const IdleWorkHold &) = delete;

    // Ends the hold before its limit; again, nothing.
    void release();

private:
    bool _held = true;
};

// Whether a hold is in force: taken, not released, its limit not reached.
bool idleWorkHeld();

// For idle-class work, before each piece: returns once no hold is in force.
void giveWayToIdleWorkHolds();

} // namespace quillon
