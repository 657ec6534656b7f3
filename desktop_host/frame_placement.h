#pragma once

#include <QMargins>
#include <QObject>
#include <QRect>

#include <functional>

class QWidget;

namespace desktop_host {

// Whether margins read from the platform can be a window manager's frame
// around a window placed in `frame`.
bool plausibleFrameMargins(const QMargins &margins, QRect frame);

// Keeps a top-level window's whole rectangle, frame included, on a fitted
// place until the window manager's frame around it is known and read the
// same twice; then it is done.
class FramePlacement : public QObject {
public:
    using FrameMargins = std::function<QMargins()>;

    // Creates the platform window when it does not exist yet and places it
    // with the margins known so far. Without a margins source the platform
    // window's own are read.
    FramePlacement(QWidget *window, QRect frame, FrameMargins margins = {});

    bool done() const { return _done; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place(QMargins margins);

    QWidget *_window;
    QRect _frame;
    FrameMargins _margins;
    QMargins _placed;
    bool _done = false;
};

} // namespace desktop_host
