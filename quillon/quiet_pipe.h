#pragma once

// While one lives, a write on a pipe whose reader has gone fails with EPIPE
// in this thread instead of raising SIGPIPE, whatever the signal's
// disposition: for the waits that flush a dying child's unwritten input.

#include <csignal>

namespace quillon {

class QuietPipeWrites {
public:
    QuietPipeWrites();
    ~QuietPipeWrites();
    QuietPipeWrites(const QuietPipeWrites &) = delete;
    QuietPipeWrites &operator=(const QuietPipeWrites &) = delete;

private:
    sigset_t _previous;
    bool _wasPending = false;
};

} // namespace quillon
