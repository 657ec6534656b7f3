#pragma once

#include "remote_wake.h"

#include <qcoro/qcorotask.h>

#include <functional>

namespace quillon {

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

    // Resolves once the system proved the transition and the return.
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
