/*
 * Compares drawRoundedBox with QPainter's own drawRoundedRect, pixel by pixel. The data function
 * supplies geometry, colours and a transform; for each set the toolkit's picture is painted once
 * and the box's picture twice, each on a new canvas of the same size and ground. One number, the
 * largest channel difference, then decides whether the pictures agree.
 */
#include "test_support.h"

#include "rounded_box.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <functional>

using namespace quillon;

namespace {

// The ground is opaque and not white, so a see-through fill or a blended edge leaves a visible mix
// in the pixels. Both pictures must come from here, because the comparison walks the first image's
// size and assumes the second has the same.
QImage canvas(const std::function<void(QPainter &)> &draw)
{
    QImage image(420, 300, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(0xF4, 0xF1, 0xEA));
    QPainter painter(&image);
    draw(painter);
    return image;
}

// The largest difference of any channel of any pixel.
int largestDifference(const QImage &a, const QImage &b)
{
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            largest = std::max({largest, qAbs(qRed(p) - qRed(q)), qAbs(qGreen(p) - qGreen(q)),
                                qAbs(qBlue(p) - qBlue(q)), qAbs(qAlpha(p) - qAlpha(q))});
        }
    }
    return largest;
}

} // namespace

// Qt Test finds the table by name, as the slot's name plus "_data", so the two must be renamed
// together.
class RoundedBoxTest : public QObject {
    Q_OBJECT
private slots:
    void drawsAsTheToolkitsRoundedRectangle_data();
    void drawsAsTheToolkitsRoundedRectangle();
};

void RoundedBoxTest::drawsAsTheToolkitsRoundedRectangle_data()
{
    QTest::addColumn<QRectF>("rect");
    QTest::addColumn<qreal>("radius");
    QTest::addColumn<qreal>("penWidth");
    QTest::addColumn<QColor>("fill");
    QTest::addColumn<QTransform>("transform");
    const QColor panel(0xED, 0xF3, 0xF1);
    const QColor glass(0x20, 0x60, 0x90, 0x60);
    // Half of the pen, 0.75, reaches outwards from the rectangle: the left edge lands on 10.75 -
    // 0.75 = 10 and the right on 391.25 + 0.75 = 392, both whole pixels.
    QTest::newRow("card, pen 1.5 inside") << QRectF(10.75, 8.75, 380.5, 260.5) << 18.0 << 1.5 << panel << QTransform();
    QTest::newRow("button, pen 1 on half pixels") << QRectF(20.5, 30.5, 119, 35) << 17.0 << 1.0 << panel << QTransform();
    QTest::newRow("fill only, whole pixels") << QRectF(4, 4, 200, 120) << 12.0 << 0.0 << panel << QTransform();
    QTest::newRow("see-through fill and pen") << QRectF(33.3, 21.7, 250.2, 170.9) << 9.0 << 2.0 << glass << QTransform();
    // A default QColor is invalid, which the test body turns into no brush at all.
    QTest::newRow("outline without fill") << QRectF(6.5, 6.5, 300, 200) << 8.0 << 1.0 << QColor() << QTransform();
    QTest::newRow("square corners") << QRectF(12, 12, 100, 80) << 0.0 << 1.0 << panel << QTransform();
    QTest::newRow("round ends") << QRectF(50.5, 200.5, 160, 35) << 17.5 << 1.0 << panel << QTransform();
    QTest::newRow("tall and round ended") << QRectF(300.5, 10.5, 30, 250) << 15.0 << 1.0 << glass << QTransform();
    // Two radii of 18 need 36 pixels along a side, more than either 30 or 20, so the radii have to
    // be limited just as the toolkit limits them.
    QTest::newRow("smaller than its corners") << QRectF(40, 40, 30, 20) << 18.0 << 1.0 << panel << QTransform();
    QTest::newRow("moved by whole pixels") << QRectF(0.5, 0.5, 200, 100) << 10.0 << 1.0 << panel
                                           << QTransform::fromTranslate(37, 54);
    QTest::newRow("moved by a fraction") << QRectF(0.5, 0.5, 200, 100) << 10.0 << 1.0 << panel
                                         << QTransform::fromTranslate(10.3, 20.6);
    QTest::newRow("scaled") << QRectF(2, 2, 150, 90) << 10.0 << 1.0 << panel << QTransform::fromScale(2, 2);
}

void RoundedBoxTest::drawsAsTheToolkitsRoundedRectangle()
{
    QFETCH(QRectF, rect);
    QFETCH(qreal, radius);
    QFETCH(qreal, penWidth);
    QFETCH(QColor, fill);
    QFETCH(QTransform, transform);
    // A QPen of width 0 still draws a one-pixel cosmetic line in Qt, so the rows without an
    // outline need Qt::NoPen.
    const QPen pen = penWidth > 0 ? QPen(QColor(0x42, 0x78, 0x6E), penWidth) : QPen(Qt::NoPen);
    const QImage expected = canvas([&](QPainter &p) {
        p.setTransform(transform);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(pen);
        p.setBrush(fill.isValid() ? QBrush(fill) : QBrush(Qt::NoBrush));
        p.drawRoundedRect(rect, radius, radius);
    });
    // Twice, the second from what the first kept. Its edges are blended
    // once more than the toolkit's, which may round them two levels apart.
    for (int round = 0; round < 2; ++round) {
        const QImage drawn = canvas([&](QPainter &p) {
            p.setTransform(transform);
            drawRoundedBox(p, rect, radius, pen, fill);
        });
        QVERIFY2(largestDifference(drawn, expected) <= 2, qPrintable(QString::number(largestDifference(drawn, expected))));
    }
}

ZELVORA_TEST(RoundedBoxTest)
#include "rounded_box_test.moc"
