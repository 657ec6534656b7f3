#pragma once

// Ends each frame of a window with a call. A frame is a window's expose or
// update during which something was painted: an update with nothing dirty
// shows nothing new, and work queued behind a paint is not part of it.

#include "main.h"
#include "opening_screen.h"

#include <QApplication>
#include <QEvent>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>

namespace zelvora::bench {

class FrameApplication : public QApplication {
public:
    using QApplication::QApplication;
    std::function<void()> onFrame;
    // Told of each paint, with what was painted.
    std::function<void(QObject *)> onPaint;

    bool notify(QObject *receiver, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (type == QEvent::Paint) {
            _painted = true;
            if (onPaint)
                onPaint(receiver);
        }
        const bool window = (type == QEvent::UpdateRequest || type == QEvent::Expose)
                            && (receiver->isWindowType()
                                || (receiver->isWidgetType() && static_cast<QWidget *>(receiver)->isWindow()));
        if (!window || _inFrame)
            return QApplication::notify(receiver, event);
        _inFrame = true;
        _painted = false;
        const bool result = QApplication::notify(receiver, event);
        _inFrame = false;
        if (_painted && onFrame)
            onFrame();
        return result;
    }

private:
    bool _inFrame = false;
    bool _painted = false;
};

// Draws the opening screen once, to its first frame, as the program does
// before any other screen: its first text loads the process's fonts. wait
// runs the loop until its condition holds or its limit passes.
template <typename Wait>
void drawOpening(FrameApplication &app, Wait wait)
{
    bool framed = false;
    app.onFrame = [&] { framed = true; };
    QWidget window;
    window.resize(1320, 860);
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(quillon::makeOpeningScreen(quillon::AppStartup::kOpening));
    window.show();
    wait([&] { return framed; }, 60'000);
    app.onFrame = nullptr;
}

} // namespace zelvora::bench
