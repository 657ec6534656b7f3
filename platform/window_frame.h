#pragma once

#include <QMargins>
#include <QRect>

#include <memory>
#include <optional>

class QWindow;

namespace platform {

// A top-level window and the window manager's frame around it, in the
// toolkit's device-independent pixels.
struct WindowFrameReading {
    QRect window;     // the window's own rectangle on the screen
    QMargins margins; // the frame the manager puts around it
    bool viewable = false;
};

// The window system's side of a top-level window's frame. The toolkit's own
// geometry of a window mixes what was last asked with what the server
// reported before, and the two halves of it are updated at different times;
// a placement that must end where the manager really put the window asks and
// reads here instead.
class WindowFrame {
public:
    virtual ~WindowFrame() = default;
    // Asks the manager, while the window is not mapped yet, which frame it
    // will put around it, and waits a bounded time for the answer; nothing
    // when the manager cannot tell.
    virtual std::optional<QMargins> frameBeforeMapping() = 0;
    // The window and its frame as they are now; nothing while the manager
    // states no frame.
    virtual std::optional<WindowFrameReading> current() = 0;
    // Asks for the window's own rectangle, position and size in one request.
    virtual void ask(QRect window) = 0;
};

// The display server's view of `window`, whose native window must exist,
// where the window system lets a program read it (X11); otherwise nothing.
std::unique_ptr<WindowFrame> serverWindowFrame(QWindow *window);

} // namespace platform
