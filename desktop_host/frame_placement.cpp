#include "frame_placement.h"

#include <QEvent>
#include <QTimerEvent>
#include <QWidget>
#include <QWindow>

namespace desktop_host {

namespace {

// A manager that will not keep the window where it is asked to is asked no
// more than this many times.
constexpr int kMostAsks = 5;
// A manager may state its frame without moving the window, which sends the
// toolkit no event: the reading is also looked at on a timer for a while.
constexpr int kRecheckMilliseconds = 250;
constexpr int kRechecks = 40;
// An ask the manager has not answered after this many rechecks is sent again.
constexpr int kRechecksBeforeAskingAgain = 4;

// The frame as the toolkit has it; used where the display server cannot be
// read.
class ToolkitFrame final : public platform::WindowFrame {
public:
    ToolkitFrame(QWidget *window, FramePlacement::FrameMargins margins)
        : _window(window), _margins(std::move(margins))
    {
    }

    std::optional<QMargins> frameBeforeMapping() override { return std::nullopt; }

    std::optional<platform::WindowFrameReading> current() override
    {
        const QMargins margins = _margins();
        // The toolkit reads no frame while it knows none yet.
        if (margins.isNull())
            return std::nullopt;
        return platform::WindowFrameReading{_window->geometry(), margins, _window->isVisible()};
    }

    void ask(QRect window) override { _window->setGeometry(window); }

private:
    QWidget *_window;
    FramePlacement::FrameMargins _margins;
};

} // namespace

bool plausibleFrameMargins(const QMargins &margins, QRect frame)
{
    // While a window manager reparents a window, the platform reads the
    // frame from windows still being sized and can report negative or
    // frame-sized margins; placing by them doubled the window.
    return margins.left() >= 0 && margins.top() >= 0 && margins.right() >= 0 && margins.bottom() >= 0
        && margins.left() + margins.right() < frame.width() / 2 && margins.top() + margins.bottom() < frame.height() / 2;
}

FramePlacement::FramePlacement(QWidget *window, QRect frame, FrameMargins margins)
    : FramePlacement(window, frame, std::make_unique<ToolkitFrame>(window, std::move(margins)))
{
}

FramePlacement::FramePlacement(QWidget *window, QRect frame, std::unique_ptr<platform::WindowFrame> source)
    : QObject(window), _window(window), _frame(frame), _source(std::move(source))
{
    // The frame can be asked for and read once the platform window exists.
    _window->winId();
    QWindow *handle = _window->windowHandle();
    if (!_source)
        _source = platform::serverWindowFrame(handle);
    if (!_source)
        _source = std::make_unique<ToolkitFrame>(_window, [handle] { return handle->frameMargins(); });
    handle->installEventFilter(this);
    // A window mapped where it belongs needs no move or resize while the
    // manager maps it: the toolkit sends such a request with whichever half
    // of its geometry the server has already reported, so a resize asked then
    // could go out with the old size.
    const std::optional<QMargins> known = _source->frameBeforeMapping();
    _window->setGeometry(windowFor(known && plausibleFrameMargins(*known, _frame) ? *known : QMargins()));
}

FramePlacement::~FramePlacement() = default;

QRect FramePlacement::windowFor(QMargins margins) const
{
    // The window gets what the frame leaves of the fitted rectangle.
    QRect window = _frame.marginsRemoved(margins);
    window.setSize(window.size().expandedTo(QSize(1, 1)));
    return window;
}

bool FramePlacement::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (!_done && (type == QEvent::Expose || type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize)) {
        if (!_recheck.isActive() && _checksLeft == 0 && (type == QEvent::Show || type == QEvent::Expose)) {
            _checksLeft = kRechecks;
            _recheck.start(kRecheckMilliseconds, this);
        }
        check(false);
    }
    return QObject::eventFilter(watched, event);
}

void FramePlacement::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != _recheck.timerId())
        return QObject::timerEvent(event);
    if (--_checksLeft <= 0)
        _recheck.stop();
    ++_checksSinceAsk;
    check(true);
}

void FramePlacement::check(bool late)
{
    if (_done)
        return;
    // A reading can be a passing one (a frame without its title bar while
    // the manager builds it, which left the title bar above the screen), so
    // the placement ends only when a reading of the shown window is where
    // the frame it states puts it. A window not shown yet is mapped where it
    // was placed: asking while the manager maps it only races its placement.
    const std::optional<platform::WindowFrameReading> reading = _source->current();
    if (!reading || !reading->viewable || !plausibleFrameMargins(reading->margins, _frame))
        return;
    const QRect wanted = windowFor(reading->margins);
    if (reading->window == wanted) {
        finish();
        return;
    }
    // The same ask is not sent again while the manager has not answered it.
    const bool unanswered = _asked == wanted && reading->window == _askedFrom;
    if (unanswered && !(late && _checksSinceAsk >= kRechecksBeforeAskingAgain))
        return;
    if (_asks == kMostAsks) {
        finish();
        return;
    }
    ++_asks;
    _asked = wanted;
    _askedFrom = reading->window;
    _checksSinceAsk = 0;
    _source->ask(wanted);
}

void FramePlacement::finish()
{
    _done = true;
    _recheck.stop();
    _window->windowHandle()->removeEventFilter(this);
}

} // namespace desktop_host
