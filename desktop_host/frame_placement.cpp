#include "frame_placement.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace desktop_host {

FramePlacement::FramePlacement(QWidget *window, QRect frame, FrameMargins margins)
    : QObject(window), _window(window), _frame(frame), _margins(std::move(margins))
{
    // The platform window knows its frame once it exists.
    _window->winId();
    if (!_margins) {
        _margins = [handle = _window->windowHandle()] { return handle->frameMargins(); };
    }
    _window->windowHandle()->installEventFilter(this);
    place();
}

void FramePlacement::place()
{
    // The content gets what the frame leaves of the fitted rectangle.
    _placed = _margins();
    QRect client = _frame.marginsRemoved(_placed);
    client.setSize(client.size().expandedTo(QSize(1, 1)));
    _window->setGeometry(client);
}

bool FramePlacement::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    // A window manager frames a window before it maps it, so by the first
    // expose the frame is known; a frame that leaves the window where it was
    // sends no move, so waiting for one alone would keep the frame too big.
    if (!_done && (type == QEvent::Expose || type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize)) {
        if (_margins() != _placed)
            place();
        if (_window->isVisible() && !_placed.isNull()) {
            _done = true;
            watched->removeEventFilter(this);
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace desktop_host
