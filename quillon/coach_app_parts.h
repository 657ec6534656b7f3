#pragma once

class QString;
class QToolButton;
class QWidget;

namespace quillon {

// A flat icon button of the home screen; its icon is set when the screen is styled.
QToolButton *coachIconButton(const QString &name, const QString &tooltip, QWidget *parent);

} // namespace quillon
