#pragma once

#include <QColor>
#include <QProxyStyle>
#include <QSize>
#include <QString>

class QAbstractButton;
class QStyleOptionButton;
class QLineEdit;
class QToolButton;
class QWidget;

namespace quillon {

struct SkinLook;

// The app's style: below an appearance root it draws the widgets from that
// root's SkinLook and from each widget's dynamic property "skin"; a widget
// below no root is drawn as the toolkit's own style draws it.
//
// Skins: push buttons "tonal", "outlined", "text" (any other: filled) and
// "card" and "surface" (as the container below, and "skinHover" under the
// pointer); tool buttons "segment"; containers "card", "appBar", "drawer" and
// "surface" (its palette's Window colour, rounded by the property
// "skinRadius", bordered by "skinBorder" in "skinBorderColor"); texts
// "error" and "muted" in the theme's colours. A button draws its text in its
// palette when its foreground role is not ButtonText (setForeground), and
// takes "skinAlign" (Qt::Alignment) and "skinPadding" (QSize) of its own.
class SkinStyle : public QProxyStyle {
    Q_OBJECT
public:
    // Over the style given (owned), or the toolkit's default.
    explicit SkinStyle(QStyle *base = nullptr);

    // Makes a SkinStyle the application's style, once per process.
    static void install();

    void polish(QWidget *widget) override;
    using QProxyStyle::polish;
    void unpolish(QWidget *widget) override;
    using QProxyStyle::unpolish;

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override;
    QRect subElementRect(SubElement element, const QStyleOption *option, const QWidget *widget) const override;
    // A push button's label placed to the side of its "skinAlign"; false
    // when it asks for none.
    bool drawSideLabel(const QStyleOptionButton *label, QPainter *painter, const QWidget *widget) const;
    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;
};

// The skin look of the root above (or at) the widget, or nullptr below none.
const SkinLook *skinLookOf(const QWidget *widget);

// Gives the widget a skin; one already shown is drawn anew in it.
void setSkin(QWidget *widget, const QString &skin);
// The widget's own text colour (its palette's text roles); a button then
// draws its text in it rather than in its skin's.
void setForeground(QWidget *widget, const QColor &color);
// The widget's text back in its parent's colours (undoes setForeground).
void clearForeground(QWidget *widget);
// A password field's mask character.
void setPasswordCharacter(QLineEdit *edit, QChar character);
// A container filled with the colour and rounded by the radius, with an
// optional border.
void setSurface(QWidget *widget, const QColor &fill, int radius, const QColor &border = QColor(), int borderWidth = 1);
// A square container filled with the colour, its border on the given edges only.
void setSurfaceEdges(QWidget *widget, const QColor &fill, const QColor &border, Qt::Edges edges, int borderWidth = 1);
// A tool button's own padding around its icon and text.
void setToolPadding(QToolButton *button, QSize padding);
// A surface button's fill under the pointer.
void setHoverFill(QWidget *widget, const QColor &fill);
// A push button's fill and text while it is checked (an invalid colour
// leaves the skin's).
void setCheckedLook(QAbstractButton *button, const QColor &fill, const QColor &text);
// The widget's font at this pixel size.
void setPixelSize(QWidget *widget, int pixels);
// A button's text placed to one side, and its own padding.
void setButtonLayout(QAbstractButton *button, Qt::Alignment alignment, QSize padding = QSize());
// The theme's error colour at the widget (a fixed red below no root).
QColor skinErrorColor(const QWidget *widget);

} // namespace quillon
