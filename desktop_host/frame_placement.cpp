#include "frame_placement.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace desktop_host {

bool plausibleFrameMargins(const QMargins &margins, QRect frame)
{
    // While a window manager reparents a window, the platform reads the
    // frame from windows still being sized and can report negative or
    // frame-sized margins; placing by them doubled the window.
    return margins.left() >= 0 && margins.top() >= 0 && margins.right() >= 0 && margins.bottom() >= 0
        && margins.left() + margins.right() < frame.width() / 2 && margins.top() + margins.bottom() < frame.height() / 2;
}

FramePlacement::FramePlacement(QWidget *window, QRect frame, FrameMargins margins)
    : QObject(window), _window(window), _frame(frame), _margins(std::move(margins))
{
    // The platform window knows its frame once it exists.
    _window->winId();
    if (!_margins) {
        _margins = [handle = _window->windowHandle()] { return handle->frameMargins(); };
    }
    _window->windowHandle()->installEventFilter(this);
    const QMargins known = _margins();
    place(plausibleFrameMargins(known, _frame) ? known : QMargins());
}

void FramePlacement::place(QMargins margins)
{
    // The content gets what the frame leaves of the fitted rectangle.
    _placed = margins;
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
    // A reading can also be a passing one (a frame without its title bar
    // while the manager builds it, which left the title bar above the
    // screen), so the placement ends only when a later event reads the same
    // frame it was placed by.
    if (!_done && (type == QEvent::Expose || type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize)) {
        const QMargins known = _margins();
        if (plausibleFrameMargins(known, _frame)) {
            if (known != _placed) {
                place(known);
            } else if (_window->isVisible() && !_placed.isNull()) {
                _done = true;
                watched->removeEventFilter(this);
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace desktop_host
