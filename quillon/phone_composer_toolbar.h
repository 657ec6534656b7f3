#pragma once

#include <QWidget>

#include <vector>

class QToolButton;

namespace quillon {

// The console's collapsible composer: a 32 px row with its toggle, the
// composer column below it kept alive and only hidden while collapsed.
class PhoneComposerPanel : public QWidget {
    Q_OBJECT
public:
    explicit PhoneComposerPanel(QWidget *child, QWidget *parent = nullptr);
    bool collapsed() const { return _collapsed; }
    QToolButton *toggle() const { return _toggle; }
    void flip();

private:
    void redraw();
    QWidget *_child;
    QToolButton *_toggle;
    bool _collapsed = false;
};

// One horizontally scrolling row: the voice button, the tools, then the
// trailing buttons.
class PhoneComposerToolbar : public QWidget {
    Q_OBJECT
public:
    PhoneComposerToolbar(QWidget *voiceButton, std::vector<QWidget *> trailing, std::vector<QWidget *> tools,
                         QWidget *parent = nullptr);
};

} // namespace quillon
