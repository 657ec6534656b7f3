#pragma once

#include <functional>

class QWidget;

namespace quillon {

// Calls poll(true) when the widget comes into view and poll(false) when it
// leaves it (its own hide, a hidden parent, a page behind another), once per
// change: a page nobody sees keeps no timer of its own running.
void pollWhileShown(QWidget *widget, std::function<void(bool shown)> poll);

} // namespace quillon
