/*
 * Checks how the look of an AppearanceApp reaches real widgets, by grabbing them and reading
 * single pixels, palettes and size hints. A typical test builds a Root, adds widgets to its
 * column, names a skin through the "skin" property or a helper such as setSkin, shows the window
 * and then probes. Expected skin colours and paddings come from the SkinLook of that same app,
 * which ties what is drawn to the live look. Buttons and fields below no root are measured against
 * the plain base style instead.
 */
#include "test_support.h"

#include "appearance_theme.h"
#include "skin_style.h"

#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleFactory>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

#include <memory>

using namespace quillon;

namespace {

// A root of the studio's look over a memory-only controller, shown.
struct Root {
    // Members are destroyed in reverse order, so the app goes before the controller whose raw
    // pointer it was given. The page must also stay ahead of the column, which is built on it.
    std::unique_ptr<AppearanceController> controller = AppearanceController::memory();
    QWidget *page = new QWidget;
    QVBoxLayout *column = new QVBoxLayout(page);
    std::unique_ptr<AppearanceApp> app;

    Root()
    {
        app = std::make_unique<AppearanceApp>(controller.get(), page, studioBaseTheme(), QStringLiteral("Зельвора"));
        app->resize(480, 360);
    }
    template <typename T>
    T *add(T *widget)
    {
        column->addWidget(widget);
        return widget;
    }
    // A failed QVERIFY returns from this helper only; the calling slot runs on with the failure
    // already recorded.
    void show()
    {
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    }
    const SkinLook &look() const { return app->skin(); }
};

// Allows each channel to be off by 3, for rounding when colours are blended or converted: 0x12
// against 0x15 passes, 0x16 does not. Alpha is not compared.
bool near(QRgb a, const QColor &b)
{
    return qAbs(qRed(a) - b.red()) <= 3 && qAbs(qGreen(a) - b.green()) <= 3 && qAbs(qBlue(a) - b.blue()) <= 3;
}

// Renders the widget with its children into a new image at each call, so a changed skin shows
// without waiting for a repaint on screen. The point counts image pixels, which match widget
// coordinates at a device pixel ratio of 1.
QRgb pixel(QWidget *widget, QPoint at)
{
    return widget->grab().toImage().pixel(at);
}

} // namespace

// QTest runs each private slot as a test and feeds it the rows of the slot of the same name ending
// in _data. Q_OBJECT in a .cpp file needs the .moc include at the end.
class SkinStyleTest : public QObject {
    Q_OBJECT
private slots:
    void pushButtonsDrawTheirSkin_data();
    void pushButtonsDrawTheirSkin();
    void containersDrawTheirSkin();
    void fieldsAndToolButtons();
    void textsOfTheirOwnFollowTheTheme();
    void buttonTakesItsOwnTextColourAndLayout();
    void belowNoRootAsTheBaseStyleDraws();
    void treeBuiltApartTakesTheLooksSizes();
};

void SkinStyleTest::pushButtonsDrawTheirSkin_data()
{
    QTest::addColumn<QString>("skin");
    QTest::addColumn<bool>("enabled");
    // An empty skin stands for a button without the property, which must come out filled.
    QTest::newRow("filled") << QString() << true;
    QTest::newRow("tonal") << QStringLiteral("tonal") << true;
    QTest::newRow("outlined") << QStringLiteral("outlined") << true;
    QTest::newRow("text") << QStringLiteral("text") << true;
    QTest::newRow("card") << QStringLiteral("card") << true;
    QTest::newRow("filled, disabled") << QString() << false;
}

void SkinStyleTest::pushButtonsDrawTheirSkin()
{
    QFETCH(QString, skin);
    QFETCH(bool, enabled);
    Root root;
    auto *button = root.add(new QPushButton(QStringLiteral("Кнопка")));
    if (!skin.isEmpty())
        button->setProperty("skin", skin);
    button->setEnabled(enabled);
    root.add(new QWidget)->setMinimumHeight(100);
    root.show();
    const SkinLook &look = root.look();
    const QColor window = root.app->palette().color(QPalette::Window);
    // The fill just inside the top edge, clear of the text and the corners.
    const QPoint inside(button->width() / 2, 3);
    // Outlined and text buttons have no fill of their own, so the window colour has to show
    // through them.
    QColor fill = skin.isEmpty() ? look.filled
                  : skin == QLatin1String("tonal") ? look.tonal
                  : skin == QLatin1String("card")  ? look.card
                                                   : window;
    if (!enabled) {
        // A translucent fill over the window.
        const double a = look.disabledFill.alphaF();
        fill = QColor::fromRgbF(float(window.redF() + (look.disabledFill.redF() - window.redF()) * a),
                                float(window.greenF() + (look.disabledFill.greenF() - window.greenF()) * a),
                                float(window.blueF() + (look.disabledFill.blueF() - window.blueF()) * a));
    }
    QVERIFY2(near(pixel(button, inside), fill), qPrintable(QColor(pixel(button, inside)).name()));
    if (skin == QLatin1String("outlined") || skin == QLatin1String("card")) {
        const QColor border = skin == QLatin1String("card") ? look.cardBorder : look.buttonOutline;
        // Row 0 is the border line itself, while the fill above was probed at row 3, below it.
        QVERIFY(near(pixel(button, QPoint(button->width() / 2, 0)), border));
    }
    // Sized by the skin's padding around the text.
    const QSize padding = skin == QLatin1String("text") ? look.textButtonPadding : look.buttonPadding;
    // Only outlined and card buttons carry a border, one pixel at the top and one at the bottom.
    // With a font height of 16 and a vertical padding of 10, a filled button is 16 + 2 * 10 = 36
    // high and an outlined one 16 + 2 * 11 = 38.
    const int edge = skin == QLatin1String("outlined") || skin == QLatin1String("card") ? 1 : 0;
    QCOMPARE(button->sizeHint().height(), button->fontMetrics().height() + 2 * (padding.height() + edge));
}

void SkinStyleTest::containersDrawTheirSkin()
{
    Root root;
    auto *bar = root.add(new QFrame);
    bar->setProperty("skin", QStringLiteral("appBar"));
    bar->setMinimumHeight(40);
    auto *title = new QLabel(QStringLiteral("Зельвора"), bar);
    auto *card = root.add(new QFrame);
    card->setProperty("skin", QStringLiteral("card"));
    card->setMinimumHeight(60);
    auto *surface = root.add(new QWidget);
    surface->setMinimumHeight(60);
    setSurface(surface, QColor(0xFF123456), 12);
    auto *line = root.add(new QFrame);
    line->setFrameShape(QFrame::HLine);
    root.show();
    const SkinLook &look = root.look();
    // Probed 4 pixels from the right edge, away from the title, which sits at the left.
    QVERIFY(near(pixel(bar, QPoint(bar->width() - 4, bar->height() / 2)), look.appBar));
    // The title has no skin of its own; its text colour has to come down from the bar it is a
    // child of.
    QCOMPARE(title->palette().color(QPalette::WindowText), look.appBarText);
    QVERIFY(near(pixel(card, QPoint(card->width() / 2, card->height() / 2)), look.card));
    QVERIFY(near(pixel(card, QPoint(card->width() / 2, 0)), look.cardBorder));
    QVERIFY(near(pixel(surface, QPoint(surface->width() / 2, surface->height() / 2)), QColor(0xFF123456)));
    // Rounded: the corner shows what lies behind.
    QVERIFY(!near(pixel(root.page, surface->geometry().topLeft()), QColor(0xFF123456)));
    QCOMPARE(line->height(), 1);
    QVERIFY(near(pixel(line, QPoint(line->width() / 2, 0)), look.divider));

    // A skin set again by its property alone is drawn as the new one.
    card->setProperty("skin", QStringLiteral("appBar"));
    // No helper is called after the property changes, so the style has to notice the change by
    // itself.
    QVERIFY(near(pixel(card, QPoint(card->width() / 2, card->height() / 2)), look.appBar));
    // Setting an invalid QVariant removes a dynamic property, which must take the skin away too.
    card->setProperty("skin", QVariant());
    QVERIFY(!near(pixel(card, QPoint(card->width() / 2, card->height() / 2)), look.appBar));
}

void SkinStyleTest::fieldsAndToolButtons()
{
    Root root;
    auto *field = root.add(new QLineEdit(QStringLiteral("текст")));
    auto *tool = root.add(new QToolButton);
    tool->setText(QStringLiteral("Фокус"));
    tool->setCheckable(true);
    tool->setChecked(true);
    auto *segment = root.add(new QToolButton);
    segment->setText(QStringLiteral("Моя среда"));
    segment->setProperty("skin", QStringLiteral("segment"));
    root.show();
    const SkinLook &look = root.look();
    QVERIFY(near(pixel(field, QPoint(field->width() - 4, field->height() / 2)), look.field));
    // The field may or may not get the focus once the window is exposed, so the expected border
    // follows its actual state.
    QVERIFY(near(pixel(field, QPoint(field->width() / 2, 0)), field->hasFocus() ? look.fieldFocus : look.fieldBorder));
    // The text's line and the field's own margin, in the skin's padding and border.
    QCOMPARE(field->sizeHint().height(),
             qMax(field->fontMetrics().height(), 14) + 2 + 2 * (look.fieldPadding.height() + 1));
    // Row 2 lies above the text, so only the checked background is met.
    QVERIFY(near(pixel(tool, QPoint(tool->width() / 2, 2)), look.toolChecked));
    QVERIFY(near(pixel(segment, QPoint(segment->width() / 2, 0)), look.segmentBorder));
    // Both buttons share the same text line, and the segment swaps the tool padding for its own
    // padding plus a border pixel. With a tool padding of 4 and a segment padding of 8 it is 2 *
    // (8 + 1 - 4) = 10 higher.
    QCOMPARE(segment->sizeHint().height(), tool->sizeHint().height() + 2 * (look.segmentPadding.height() + 1 - look.toolPadding));
}

void SkinStyleTest::textsOfTheirOwnFollowTheTheme()
{
    Root root;
    auto *error = root.add(new QLabel(QStringLiteral("Не удалось")));
    error->setProperty("skin", QStringLiteral("error"));
    auto *muted = root.add(new QLabel(QStringLiteral("Пояснение")));
    auto *plain = root.add(new QLabel(QStringLiteral("Текст")));
    root.show();
    // Set after the window is shown, unlike the error skin above, so a label already on screen
    // must take a skin as well.
    setSkin(muted, QStringLiteral("muted"));
    QCOMPARE(error->palette().color(QPalette::WindowText), root.app->theme().scheme.error);
    QCOMPARE(skinErrorColor(error), root.app->theme().scheme.error);
    QCOMPARE(muted->palette().color(QPalette::WindowText), QColor::fromRgba(defaultLook::mutedText));
    QCOMPARE(plain->palette().color(QPalette::WindowText), root.app->theme().bodyText);

    // Runs the event loop until the palette has been applied; the checks below read the new theme
    // straight away.
    QCoro::waitFor(root.controller->apply(QStringLiteral("graphite")));
    const AppearancePalette *graphite = appearancePaletteById(QStringLiteral("graphite"));
    QCOMPARE(error->palette().color(QPalette::WindowText), root.app->theme().scheme.error);
    // A fixed value on purpose: the comparison with the scheme alone would also hold if neither
    // the label nor the theme had changed.
    QCOMPARE(error->palette().color(QPalette::WindowText).rgba(), 0xFFFFB4ABu);
    QCOMPARE(muted->palette().color(QPalette::WindowText), graphite->mutedTextColor);
    QCOMPARE(plain->palette().color(QPalette::WindowText), graphite->textColor);
    // Below no root an error is still red.
    QLabel loose;
    QCOMPARE(skinErrorColor(&loose).rgba(), 0xFFBA1A1Au);
}

void SkinStyleTest::buttonTakesItsOwnTextColourAndLayout()
{
    Root root;
    auto *button = root.add(new QPushButton(QStringLiteral("Ш")));
    button->setProperty("skin", QStringLiteral("text"));
    button->setMinimumWidth(200);
    setForeground(button, QColor(0xFFFF0000));
    setButtonLayout(button, Qt::AlignLeft, QSize(6, 10));
    root.show();
    const QImage image = button->grab().toImage();
    // Starts past the last column to mean that no red was found; with a minimum width of 200 that
    // value fails the check below.
    int reddest = image.width();
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            const QRgb at = image.pixel(x, y);
            // Strict limits leave out the soft edges of the letter, where red is mixed with the
            // background.
            if (qRed(at) > 200 && qGreen(at) < 80 && qBlue(at) < 80)
                reddest = qMin(reddest, x);
        }
    }
    // Its own colour, at its own padding from the left edge.
    QVERIFY2(reddest >= 6 && reddest < 16, qPrintable(QString::number(reddest)));
    // The 20 is twice the vertical padding of 10 given above; a text button adds no border.
    QCOMPARE(button->sizeHint().height(), button->fontMetrics().height() + 20);
}

void SkinStyleTest::belowNoRootAsTheBaseStyleDraws()
{
    Root root;
    root.show();
    QVERIFY(qobject_cast<SkinStyle *>(QApplication::style()));
    // Declared before the widgets that use it, so it outlives them: setStyle does not take
    // ownership of a style.
    std::unique_ptr<QStyle> base(QStyleFactory::create(QApplication::style()->name()));
    QPushButton loose(QStringLiteral("Кнопка"));
    QPushButton plain(QStringLiteral("Кнопка"));
    plain.setStyle(base.get());
    QCOMPARE(loose.sizeHint(), plain.sizeHint());
    QLineEdit looseField;
    QLineEdit plainField;
    plainField.setStyle(base.get());
    QCOMPARE(looseField.sizeHint(), plainField.sizeHint());
}

// A page laid out before it has a root, then placed below one, as a pushed
// settings page is: its field must not keep the base style's height.
void SkinStyleTest::treeBuiltApartTakesTheLooksSizes()
{
    Root root;
    root.show();
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    auto *box = new QWidget(page);
    auto *boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(0, 0, 0, 0);
    auto *field = new QLineEdit(box);
    boxColumn->addWidget(field);
    column->addWidget(box);
    // Lays the tree out now, so that sizes from the base style are already in place when the page
    // gets its root.
    page->adjustSize();
    const int apart = field->sizeHint().height();
    root.add(page);
    QVERIFY(field->sizeHint().height() > apart);
    // The hint changes at once, but the real height follows only when the nested layouts have run
    // again, hence the retry.
    QTRY_COMPARE(field->height(), field->sizeHint().height());
}

ZELVORA_TEST(SkinStyleTest)
#include "skin_style_test.moc"
