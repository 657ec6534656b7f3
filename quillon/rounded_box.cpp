#include "rounded_box.h"

#include <QHash>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillon {

namespace {

quint64 bitsOf(double value)
{
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The small box a large one is made of, with where its stretched middle
// column and row lie.
struct Model {
    QImage image;
    int column = 0;
    int row = 0;
    // The middle column repeated side by side and the middle row repeated
    // downwards, so a stretched edge is copied in a few whole pieces: a
    // scaled copy costs many times an unscaled one per pixel.
    QImage across;
    QImage down;
};

constexpr int kTile = 128;
constexpr qreal kLeastGain = 2;

QImage repeatedColumn(const QImage &image, int column)
{
    QImage across(kTile, image.height(), image.format());
    for (int y = 0; y < image.height(); ++y) {
        const QRgb pixel = reinterpret_cast<const QRgb *>(image.constScanLine(y))[column];
        auto *line = reinterpret_cast<QRgb *>(across.scanLine(y));
        std::fill(line, line + kTile, pixel);
    }
    return across;
}

QImage repeatedRow(const QImage &image, int row)
{
    QImage down(image.width(), kTile, image.format());
    for (int y = 0; y < kTile; ++y)
        std::memcpy(down.scanLine(y), image.constScanLine(row), std::size_t(image.bytesPerLine()));
    return down;
}

// Covers `target` with the part of `tile` at `from` (as wide, or as high, as
// the target's other side), repeated along the target.
void repeat(QPainter &painter, const QRect &target, const QImage &tile, QPoint from, bool sideways)
{
    if (sideways) {
        for (int x = target.left(); x <= target.right(); x += kTile) {
            const int width = std::min(kTile, target.right() + 1 - x);
            painter.drawImage(QPoint(x, target.top()), tile, QRect(from.x(), from.y(), width, target.height()));
        }
    } else {
        for (int y = target.top(); y <= target.bottom(); y += kTile) {
            const int height = std::min(kTile, target.bottom() + 1 - y);
            painter.drawImage(QPoint(target.left(), y), tile, QRect(from.x(), from.y(), target.width(), height));
        }
    }
}

void drawDirectly(QPainter &painter, const QRectF &rect, qreal radius, const QPen &pen, const QColor &fill)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(pen);
    painter.setBrush(fill.isValid() ? QBrush(fill) : QBrush(Qt::NoBrush));
    painter.drawRoundedRect(rect, radius, radius);
    painter.restore();
}

bool isWhole(qreal value) { return value == std::floor(value); }

} // namespace

void drawRoundedBox(QPainter &painter, const QRectF &rect, qreal radius, const QPen &pen, const QColor &fill)
{
    const bool stroked = pen.style() != Qt::NoPen;
    const QTransform device = painter.deviceTransform();
    const bool plainPen = !stroked || (pen.style() == Qt::SolidLine && pen.brush().style() == Qt::SolidPattern
                                       && pen.brush().transform().isIdentity());
    const QPaintEngine *engine = painter.paintEngine();
    if (!engine || engine->type() != QPaintEngine::Raster || device.type() > QTransform::TxTranslate
        || !isWhole(device.dx()) || !isWhole(device.dy()) || painter.opacity() != 1.0
        || painter.compositionMode() != QPainter::CompositionMode_SourceOver || !plainPen || rect.isEmpty()) {
        drawDirectly(painter, rect, radius, pen, fill);
        return;
    }
    // The rounded corners' reach in from each edge, and how far the pen
    // reaches out of the rectangle.
    const qreal penWidth = stroked ? std::max<qreal>(pen.widthF(), 1.0) : 0.0;
    const int corner = int(std::ceil(std::max<qreal>(radius, 0) + penWidth / 2)) + 2;
    const int pad = int(std::ceil(penWidth / 2)) + 1;
    const int least = 2 * corner + 1;
    // The whole pixels the box is shortened by in the small one, which keeps
    // the same fractions of its four edges; a side no longer than its two
    // corners (a round-ended button's height) is kept whole.
    const int shortenX = std::max(0, int(std::floor(rect.width())) - least);
    const int shortenY = std::max(0, int(std::floor(rect.height())) - least);
    // A box not much larger than the small one (or no larger: shortened
    // neither way) costs less drawn whole than put together from pieces.
    const qreal smallArea = qreal(rect.width() - shortenX) * qreal(rect.height() - shortenY);
    if (rect.width() * rect.height() < kLeastGain * smallArea) {
        drawDirectly(painter, rect, radius, pen, fill);
        return;
    }
    const qreal originX = std::floor(rect.left()) - pad;
    const qreal originY = std::floor(rect.top()) - pad;
    const QRectF small(rect.left() - originX, rect.top() - originY, rect.width() - shortenX, rect.height() - shortenY);

    // The small box's look and the fractions of its edges name it.
    const quint64 parts[] = {bitsOf(radius),
                             bitsOf(stroked ? pen.widthF() : -1.0),
                             stroked ? quint64(pen.color().rgba64()) : 0,
                             (quint64(pen.capStyle()) << 32) | quint64(pen.joinStyle()),
                             fill.isValid() ? quint64(fill.rgba64()) : 0,
                             bitsOf(small.left()),
                             bitsOf(small.top()),
                             bitsOf(small.width()),
                             bitsOf(small.height())};
    const QByteArray name(reinterpret_cast<const char *>(parts), sizeof parts);
    thread_local QHash<QByteArray, Model> models;
    auto found = models.find(name);
    if (found == models.end()) {
        if (models.size() >= 256)
            models.clear();
        Model model;
        model.image = QImage(int(std::ceil(small.right())) + pad + 1, int(std::ceil(small.bottom())) + pad + 1,
                             QImage::Format_ARGB32_Premultiplied);
        model.image.fill(Qt::transparent);
        {
            QPainter p(&model.image);
            drawDirectly(p, small, radius, pen, fill);
        }
        model.column = int(std::floor(small.center().x()));
        model.row = int(std::floor(small.center().y()));
        model.across = repeatedColumn(model.image, model.column);
        model.down = repeatedRow(model.image, model.row);
        found = models.insert(name, model);
    }
    const Model &model = *found;
    const QImage &image = model.image;
    const int a = model.column;
    const int b = model.row;
    const int w = image.width();
    const int h = image.height();
    const int x0 = int(originX);
    const int y0 = int(originY);
    // A box stretched one way only is its two ends and the middle between.
    if (shortenY == 0) {
        painter.drawImage(QPoint(x0, y0), image, QRect(0, 0, a, h));
        repeat(painter, QRect(x0 + a, y0, shortenX + 1, h), model.across, QPoint(0, 0), true);
        painter.drawImage(QPoint(x0 + a + 1 + shortenX, y0), image, QRect(a + 1, 0, w - a - 1, h));
        return;
    }
    if (shortenX == 0) {
        painter.drawImage(QPoint(x0, y0), image, QRect(0, 0, w, b));
        repeat(painter, QRect(x0, y0 + b, w, shortenY + 1), model.down, QPoint(0, 0), false);
        painter.drawImage(QPoint(x0, y0 + b + 1 + shortenY), image, QRect(0, b + 1, w, h - b - 1));
        return;
    }
    // Columns and rows of the small box: before the middle, the middle one,
    // after it; in the large box the middle is as wide as the shortening.
    const int srcX[3] = {0, a, a + 1};
    const int srcW[3] = {a, 1, w - a - 1};
    const int dstX[3] = {x0, x0 + a, x0 + a + 1 + shortenX};
    const int dstW[3] = {a, shortenX + 1, w - a - 1};
    const int srcY[3] = {0, b, b + 1};
    const int srcH[3] = {b, 1, h - b - 1};
    const int dstY[3] = {y0, y0 + b, y0 + b + 1 + shortenY};
    const int dstH[3] = {b, shortenY + 1, h - b - 1};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const QRect target(dstX[j], dstY[i], dstW[j], dstH[i]);
            if (target.isEmpty())
                continue;
            if (i != 1 && j != 1) {
                painter.drawImage(target.topLeft(), image, QRect(srcX[j], srcY[i], srcW[j], srcH[i]));
            } else if (i == 1 && j == 1) {
                // Inside the outline the box is its fill alone.
                if (fill.isValid() && fill.alpha() > 0)
                    painter.fillRect(target, fill);
            } else if (j == 1) {
                repeat(painter, target, model.across, QPoint(0, srcY[i]), true);
            } else {
                repeat(painter, target, model.down, QPoint(srcX[j], 0), false);
            }
        }
    }
}

} // namespace quillon
