#pragma once

#include <QColor>
#include <QHash>
#include <QIconEngine>
#include <QPixmap>

#include <functional>

class QPainter;

namespace quillon {

// A line icon drawn on a 24 by 24 grid, painted only when it is first shown
// and then at the size and pixel ratio it is shown at: a screen builds many
// icons it never shows (menus, hidden buttons), and a drawing made at twice
// the size and scaled down costs four times the pixels of one made to fit.
// It is drawn square to fit what is asked, up to twice its nominal size, as
// the twice-sized picture it replaces was.
class GridIconEngine : public QIconEngine {
public:
    GridIconEngine(int size, const QColor &color, qreal width, std::function<void(QPainter &)> draw);

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override;
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override;
    QIconEngine *clone() const override;
    QString key() const override;

private:
    QPixmap drawn(const QSize &pixels) const;

    int _size;
    QColor _color;
    qreal _width;
    std::function<void(QPainter &)> _draw;
    // By pixel size and mode; an icon is shown at one or two sizes.
    QHash<quint64, QPixmap> _pixmaps;
};

} // namespace quillon
