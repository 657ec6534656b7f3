#pragma once

#include "idle_work.h"

#include <QObject>

#include <chrono>

class QWidget;

namespace quillon {

// Holds the idle-class work (idle_work.h) from a screen's making until its
// first frame has been drawn: released after the first paint is through, on
// the loop's next turn, or at the limit for a screen that is never shown.
class FirstFrameHold : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kLimit{500};

    // Lives as the screen's child.
    explicit FirstFrameHold(QWidget *screen);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    IdleWorkHold _hold{kLimit};
    bool _painted = false;
};

} // namespace quillon
