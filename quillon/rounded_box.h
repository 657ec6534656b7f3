#pragma once

#include <QColor>
#include <QPen>
#include <QRectF>

class QPainter;

namespace quillon {

// Draws what an antialiased `painter.drawRoundedRect(rect, radius, radius)`
// draws with `pen` and a solid `fill` (none when invalid). A box larger than
// its corners is put together from a small one drawn once and kept: its
// corners as they are, its straight edges stretched and its inside filled,
// which costs a few copies where drawing the whole outline costs a pass over
// every row of a large card. A painter that scales, turns or blends drawing
// otherwise draws the box itself.
void drawRoundedBox(QPainter &painter, const QRectF &rect, qreal radius, const QPen &pen, const QColor &fill);

} // namespace quillon
