#pragma once

#include <csignal>

namespace zelvora::test {

// SIGPIPE handled as given while the object lives; the previous handling
// comes back after. SIG_IGN is how the programs run; SIG_DFL is a write to a
// gone reader that nothing guards.
class SigpipeDisposition {
public:
    explicit SigpipeDisposition(void (*handler)(int))
    {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, &_previous);
    }
    ~SigpipeDisposition() { sigaction(SIGPIPE, &_previous, nullptr); }
    SigpipeDisposition(const SigpipeDisposition &) = delete;
    SigpipeDisposition &operator=(const SigpipeDisposition &) = delete;

private:
    struct sigaction _previous {};
};

} // namespace zelvora::test
