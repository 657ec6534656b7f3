#pragma once

// How one state of the owner-admitted task chat shows in the controller:
// whether a task runs or waits for reconciliation, how it ended, and the
// phase and error lines the owner reads.

#include "json_types.h"

#include <QString>

#include <optional>

namespace quillon {

struct NativeChatView {
    bool busy = false;
    bool uncertain = false;
    // "completed", "failed", "interrupted" (or the state's own word) once
    // the task is terminal; none while it runs.
    std::optional<QString> outcome;
    QString phase;
    std::optional<QString> error;

    bool operator==(const NativeChatView &other) const = default;
};

// The view of a validated task-chat state record.
NativeChatView nativeChatView(const Json &state);

} // namespace quillon
