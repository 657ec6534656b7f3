#pragma once

#include <QFrame>

namespace quillon {

// The chat's note that its last task was cut off when the program closed,
// with the owner's next steps: check the engine's history, or put the task
// back into the composer to send it again by hand.
class InterruptedTaskCard : public QFrame {
    Q_OBJECT
public:
    static const QString kText;

    explicit InterruptedTaskCard(QWidget *parent = nullptr);

Q_SIGNALS:
    void checkRequested();
    void resendRequested();
    void dismissed();
};

} // namespace quillon
