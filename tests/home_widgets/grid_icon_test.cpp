#include "test_support.h"

#include "home_icons.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>

using namespace quillon;

namespace {

// A square over the middle of the grid, so a picture of any size has the
// pen's colour at its centre.
QIcon countedIcon(int size, const QColor &color, int *draws)
{
    return gridIcon(size, color, 1.8, [draws](QPainter &p) {
        ++*draws;
        p.fillRect(QRectF(6, 6, 12, 12), p.pen().color());
    });
}

} // namespace

class GridIconTest : public QObject {
    Q_OBJECT
private slots:
    void drawnWhenShownAtTheSizeAsked();
    void otherModesAsTheToolkitMakesThem();
};

void GridIconTest::drawnWhenShownAtTheSizeAsked()
{
    int draws = 0;
    const QColor ink(0x20, 0x60, 0xa0);
    const QIcon icon = countedIcon(16, ink, &draws);
    QCOMPARE(draws, 0);

    const QPixmap plain = icon.pixmap(QSize(16, 16), 1.0);
    QCOMPARE(plain.size(), QSize(16, 16));
    QCOMPARE(plain.toImage().pixelColor(8, 8), ink);
    QCOMPARE(plain.toImage().pixelColor(1, 1).alpha(), 0);
    QCOMPARE(draws, 1);
    (void)icon.pixmap(QSize(16, 16), 1.0);
    QCOMPARE(draws, 1);

    // On a screen of twice the pixels, a picture of twice the pixels.
    const QPixmap sharp = icon.pixmap(QSize(16, 16), 2.0);
    QCOMPARE(sharp.size(), QSize(32, 32));
    QCOMPARE(sharp.devicePixelRatio(), 2.0);
    QCOMPARE(draws, 2);

    // Asked bigger, it grows to twice its size and no further.
    QCOMPARE(icon.actualSize(QSize(24, 24)), QSize(24, 24));
    QCOMPARE(icon.actualSize(QSize(16, 24)), QSize(16, 16));
    QCOMPARE(icon.actualSize(QSize(64, 64)), QSize(32, 32));
    QCOMPARE(icon.pixmap(QSize(64, 64), 1.0).size(), QSize(32, 32));

    // Painted into a rectangle, it fills it.
    QImage canvas(40, 40, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::white);
    {
        QPainter painter(&canvas);
        icon.paint(&painter, QRect(4, 4, 24, 24));
    }
    QCOMPARE(canvas.pixelColor(16, 16), ink);
    QCOMPARE(canvas.pixelColor(2, 2), QColor(Qt::white));
}

void GridIconTest::otherModesAsTheToolkitMakesThem()
{
    int draws = 0;
    const QColor ink(0xd0, 0x30, 0x30);
    const QIcon icon = countedIcon(16, ink, &draws);
    const QImage disabled = icon.pixmap(QSize(16, 16), 1.0, QIcon::Disabled).toImage();
    QCOMPARE(draws, 1);
    QPixmap normal = icon.pixmap(QSize(16, 16), 1.0);
    QCOMPARE(draws, 1);
    QStyleOption option(0);
    option.palette = QGuiApplication::palette();
    const QImage expected = QApplication::style()->generatedIconPixmap(QIcon::Disabled, normal, &option).toImage();
    QCOMPARE(disabled.convertToFormat(QImage::Format_ARGB32), expected.convertToFormat(QImage::Format_ARGB32));
    QVERIFY(disabled.pixelColor(8, 8) != ink);
}

ZELVORA_TEST(GridIconTest)
#include "grid_icon_test.moc"
