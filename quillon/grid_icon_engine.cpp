/*
 * Draws a line icon through a stored drawing function and caches the result. paint() turns the
 * target rectangle into device pixels and asks pixmap(), which limits the size through
 * actualSize(), looks in the cache and calls drawn() on a miss. The other modes are shaded from
 * the Normal picture, which is therefore made first and cached too.
 */
#include "grid_icon_engine.h"

#include <QApplication>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QPen>
#include <QStyle>
#include <QStyleOption>

namespace quillon {

GridIconEngine::GridIconEngine(int size, const QColor &color, qreal width, std::function<void(QPainter &)> draw)
    : _size(size), _color(color), _width(width), _draw(std::move(draw))
{
}

QSize GridIconEngine::actualSize(const QSize &size, QIcon::Mode, QIcon::State)
{
    // A nominal 18 asked for 20 by 30 starts from 36 by 36 and shrinks to 20 by 20; asked for 100
    // by 100 it stays at 36 by 36.
    QSize shown(2 * _size, 2 * _size);
    if (shown.width() > size.width() || shown.height() > size.height())
        shown.scale(size, Qt::KeepAspectRatio);
    return shown;
}

QPixmap GridIconEngine::drawn(const QSize &pixels) const
{
    if (pixels.isEmpty())
        return QPixmap(pixels);
    // One canvas per size, kept: an image makes its painting engine when it
    // is first painted on, which costs more than drawing a small icon.
    thread_local QHash<quint64, QImage> canvases;
    QImage &canvas = canvases[(quint64(quint32(pixels.width())) << 32) | quint32(pixels.height())];
    if (canvas.isNull())
        canvas = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter p(&canvas);
        p.setRenderHint(QPainter::Antialiasing);
        // The scale applies to the pen too: a width of 1.8 on 36 pixels gives 1.8 * 36 / 24 = 2.7
        // pixels.
        p.scale(pixels.width() / 24.0, pixels.height() / 24.0);
        p.setPen(QPen(_color, _width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        _draw(p);
    }
    // The copy keeps the canvas sole owner of its pixels; sharing them with the pixmap would make
    // the next fill detach into a new buffer.
    return QPixmap::fromImage(canvas.copy());
}

QPixmap GridIconEngine::pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state)
{
    const QSize pixels = actualSize(size, mode, state);
    if (pixels.isEmpty())
        return QPixmap();
    const auto key = [&pixels](QIcon::Mode m) {
        // Width takes the bits from 32 up, height bits 8 to 23 and the mode the low byte, so the
        // fields do not overlap.
        return (quint64(quint32(pixels.width())) << 32) | (quint64(quint16(pixels.height())) << 8) | quint64(m);
    };
    if (const auto found = _pixmaps.constFind(key(mode)); found != _pixmaps.constEnd())
        return *found;
    QPixmap normal = _pixmaps.value(key(QIcon::Normal));
    if (normal.isNull()) {
        normal = drawn(pixels);
        _pixmaps.insert(key(QIcon::Normal), normal);
    }
    if (mode == QIcon::Normal)
        return normal;
    // The other modes as the toolkit makes them from a picture of one mode.
    QStyleOption option(0);
    option.palette = QGuiApplication::palette();
    QPixmap shaded = QApplication::style()->generatedIconPixmap(mode, normal, &option);
    _pixmaps.insert(key(mode), shaded);
    return shaded;
}

void GridIconEngine::paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state)
{
    const QPaintDevice *device = painter->device();
    const qreal ratio = device ? device->devicePixelRatio() : qApp->devicePixelRatio();
    QPixmap shown = pixmap(rect.size() * ratio, mode, state);
    painter->drawPixmap(rect, shown);
}

QIconEngine *GridIconEngine::clone() const { return new GridIconEngine(*this); }

QString GridIconEngine::key() const { return QStringLiteral("zelvora-grid"); }

} // namespace quillon
