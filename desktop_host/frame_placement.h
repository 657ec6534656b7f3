#pragma once

#include "platform/window_frame.h"

#include <QBasicTimer>
#include <QMargins>
#include <QObject>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace desktop_host {

// Whether margins read from the platform can be a window manager's frame
// around a window placed in `frame`.
bool plausibleFrameMargins(const QMargins &margins, QRect frame);

// Keeps a top-level window's whole rectangle, frame included, on a fitted
// place. The window manager is asked for its frame before the window is
// mapped, so that the window is mapped where it belongs. After that the
// window system's reading of the window is compared with the place, and the
// window is asked there again, position and size in one request, until a
// reading of the shown window matches; then the placement is done.
class FramePlacement : public QObject {
public:
    using FrameMargins = std::function<QMargins()>;

    // Creates the platform window when it does not exist yet. Without a
    // source the frame is read from the display server where it can be
    // (X11), else from the toolkit.
    FramePlacement(QWidget *window, QRect frame, std::unique_ptr<platform::WindowFrame> source = {});
    // The toolkit's frame, with its margins from `margins`.
    FramePlacement(QWidget *window, QRect frame, FrameMargins margins);
    ~FramePlacement() override;

    bool done() const { return _done; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    void check(bool late);
    void finish();
    QRect windowFor(QMargins margins) const;

    QWidget *_window;
    QRect _frame;
    std::unique_ptr<platform::WindowFrame> _source;
    QBasicTimer _recheck;
    int _checksLeft = 0;
    int _asks = 0;
    std::optional<QRect> _asked;
    QRect _askedFrom;
    int _checksSinceAsk = 0;
    bool _done = false;
};

} // namespace desktop_host
