#include "first_frame_hold.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace quillon {

FirstFrameHold::FirstFrameHold(QWidget *screen) : QObject(screen) { screen->installEventFilter(this); }

bool FirstFrameHold::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint && !_painted) {
        _painted = true;
        watched->removeEventFilter(this);
        // After the frame, not inside its paint: the rest of the window's
        // widgets paint in the same frame.
        QTimer::singleShot(0, this, [this] { _hold.release(); });
    }
    return QObject::eventFilter(watched, event);
}

} // namespace quillon
