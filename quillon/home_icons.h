#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

#include <functional>
#include <initializer_list>

class QPainter;
class QPointF;

namespace quillon {

// Small line icons of the home screen, drawn in the given colour so they
// follow the palette: "person", "dots", "bubble", "flag", "lock", "lock-open",
// "clip", "file", "mic", "arrow-up", "sidebar", "info", "expand", "collapse",
// "fullscreen", "fullscreen-exit", "left", "right", "question", "copy",
// "read", "plus", "folder", "link", "link-off", "check", "refresh", "history",
// "close", "web", "build", "checklist", "bookmark", "hand", "terminal",
// "file-edit", "clock", "computer", "phone", "analytics".
QIcon homeIcon(const QString &name, const QColor &color, int size = 24);

// A Material icon name (as "rocket_launch", "view_agenda", "check_circle",
// "arrow_forward"), drawn by the same painter in the given colour; a name
// without a drawing gives an empty picture.
QIcon materialIcon(const QString &name, const QColor &color, int size = 24);

// An icon of `size` logical pixels whose painter is scaled to the icons' 24
// by 24 grid and holds a round pen of the colour and width; `draw` draws on
// it when the icon is first shown, so it keeps what it captures.
QIcon gridIcon(int size, const QColor &color, qreal width, std::function<void(QPainter &)> draw);

// Straight lines through the points as one path, closed back to the first
// point when asked.
void drawPolyline(QPainter &p, std::initializer_list<QPointF> points, bool closed = false);

} // namespace quillon
