#pragma once

#include <QWidget>

namespace quillon {

// Shows or hides a widget only when that changes anything. A child that was
// never shown or hidden on its own appears with its parent; showing it
// explicitly before the window is up would lay out its contents at once,
// and again when the window is shown.
inline void setShown(QWidget *widget, bool shown)
{
    if (widget->isHidden() == shown)
        widget->setVisible(shown);
}

} // namespace quillon
