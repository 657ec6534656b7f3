#pragma once

// A screen's own action run from a click: the failure is kept as a flag for
// the screen's own wording, and the screen is not touched once it is gone.

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

// Whether the action failed; nothing when `alive` went false while it ran.
QCoro::Task<std::optional<bool>> actionFailedWhileAlive(std::shared_ptr<bool> alive,
                                                       std::function<QCoro::Task<>()> action);

} // namespace quillon
