/*
 * Runs a screen's action to its end and turns any exception into a flag.
 */
#include "widget_action.h"

namespace quillon {

QCoro::Task<std::optional<bool>> actionFailedWhileAlive(std::shared_ptr<bool> alive,
                                                       std::function<QCoro::Task<>()> action)
{
    bool failed = false;
    try {
        co_await action();
    } catch (...) {
        failed = true;
    }
    // Read after the await, as the screen may go while the action runs.
    if (!*alive)
        co_return std::nullopt;
    co_return failed;
}

} // namespace quillon
