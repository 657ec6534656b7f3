#pragma once

#include "remote_wake.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>

namespace quillon {

// A run that failed before the system was asked to suspend: the computer
// never slept, so nothing is left to reconcile. Carries the failure itself.
class PowerTransitionNotStarted : public std::exception {
public:
    explicit PowerTransitionNotStarted(std::exception_ptr cause) : _cause(std::move(cause)) {}
    const char *what() const noexcept override { return "power transition not started"; }
    const std::exception_ptr &cause() const noexcept { return _cause; }

private:
    std::exception_ptr _cause;
};

// The system side of the attended power test and the shutdown: one sleep
// or hibernation proven by the power journal and the suspended time, and
// the orderly power-off command. One process-wide flag keeps a second
// transition of this process from starting while one is under way.
class NativePowerTransition {
public:
    static constexpr int kEvidencePolls = 30;
    static constexpr qint64 kEvidencePauseMs = 500;
    static constexpr qint64 kShutdownLimitMs = 10'000;
    static constexpr qint64 kKillGraceMs = 2'000;

    // Resolves once the system proved the transition and the return. A
    // failure before the suspend call is a PowerTransitionNotStarted.
    QCoro::Task<> run(WakeMode mode);
    // Asks the system for an orderly shutdown.
    QCoro::Task<> shutdown();
    QCoro::Task<bool> safeToRelease() const;

    static bool transitionInProgress();

    // The waits of a run; tests make them short.
    qint64 evidencePauseMs = kEvidencePauseMs;
    qint64 shutdownLimitMs = kShutdownLimitMs;
    qint64 killGraceMs = kKillGraceMs;
};

} // namespace quillon
