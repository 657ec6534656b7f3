/*
 * Draws and measures Qt widgets in the look of the appearance root they stand below, and leaves
 * the rest to the wrapped base style. Widgets state their wishes as dynamic properties such as
 * "skin" and "skinPadding", which the helpers at the end set and the drawing and measuring methods
 * read back on each call. Push buttons resolve their state through one function for both painting
 * and sizing, so the two agree. install() must run once the application object exists: it puts in
 * place the style and an application-wide event filter, which keeps the shared skin cache and the
 * cached size hints right as properties and parents change.
 */
#include "skin_style.h"

#include "appearance_theme.h"
#include "rounded_box.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHash>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTabBar>
#include <QTextEdit>
#include <QToolButton>

#include <algorithm>

namespace quillon {

namespace {

// A look's own property of the widget, set on it by name. Asked on every
// drawing call: looking a name up among a widget's declared properties
// compares it with each of some sixty, so a name the widget was never given
// is answered from its own names alone.
QVariant ownProperty(const QWidget *widget, const char *name)
{
    // The raw data wraps the name without copying it, which is enough for a lookup that ends
    // within this line. An absent name gives an invalid variant, so callers either test isValid()
    // or take the type's default: 0 from toInt(), an invalid colour from value<QColor>().
    if (!widget || !widget->dynamicPropertyNames().contains(QByteArray::fromRawData(name, qsizetype(qstrlen(name)))))
        return QVariant();
    return widget->property(name);
}

// What each widget's skin was when last asked, until the widget is gone or
// its skin is set again (the parent watch below hears that).
struct KnownSkin {
    // Goes null when the widget is destroyed, so an entry left under an address that a new widget
    // reuses no longer matches it.
    QPointer<QWidget> widget;
    QString skin;
};

// One table for the whole process, filled by skinOf() and pruned by ParentWatch. It has no lock,
// so it belongs to the GUI thread, as the widgets do.
QHash<const QWidget *, KnownSkin> &knownSkins()
{
    static QHash<const QWidget *, KnownSkin> known;
    return known;
}

// Runs several times per paint, hence the cache. A null widget has the empty skin, as does one
// that was never given the property.
QString skinOf(const QWidget *widget)
{
    if (!widget)
        return QString();
    QHash<const QWidget *, KnownSkin> &known = knownSkins();
    // A hit needs the stored pointer to match as well as the key: the key alone could be the
    // address of a widget that is gone.
    if (const auto found = known.constFind(widget); found != known.constEnd() && found->widget == widget)
        return found->skin;
    QString skin = ownProperty(widget, "skin").toString();
    // Entries of destroyed widgets are not removed one by one, so the table is emptied at 4096
    // entries before the next goes in. Widgets still alive are simply read again when next asked.
    if (known.size() >= 4096)
        known.clear();
    // The cast serves QPointer, which takes a non-const widget; nothing is changed through it.
    known.insert(widget, KnownSkin{const_cast<QWidget *>(widget), skin});
    return skin;
}

// These skins paint a background under PE_Widget and so have the base style's frame suppressed in
// CE_ShapedFrame. "error" and "muted" are left out because they change the text colour alone.
bool isContainerSkin(const QString &skin)
{
    return skin == QLatin1String("card") || skin == QLatin1String("appBar") || skin == QLatin1String("drawer")
           || skin == QLatin1String("surface");
}

// A line edit of its own, not the editor inside a combo or spin box.
bool isField(const QWidget *widget)
{
    // The cast of a null widget is null too, so null is no field. A line edit without a parent
    // passes the checks below and counts as one.
    if (!qobject_cast<const QLineEdit *>(widget))
        return false;
    const QWidget *parent = widget->parentWidget();
    return !qobject_cast<const QAbstractSpinBox *>(parent) && !qobject_cast<const QComboBox *>(parent);
}

// A text editor with a frame: drawn as a field.
bool isFramedText(const QWidget *widget)
{
    // An editor with NoFrame is left to the base style in both drawing and content rect; the two
    // must use this same test, or the text would not sit inside the drawn border.
    const auto *frame = qobject_cast<const QFrame *>(widget);
    return frame && frame->frameShape() != QFrame::NoFrame
           && (qobject_cast<const QTextEdit *>(widget) || qobject_cast<const QPlainTextEdit *>(widget));
}

bool isLine(const QWidget *widget)
{
    const auto *frame = qobject_cast<const QFrame *>(widget);
    return frame && (frame->frameShape() == QFrame::HLine || frame->frameShape() == QFrame::VLine);
}

// A radius that does not fit the rect draws square corners, as the toolkit's
// style sheets do.
qreal fittedRadius(const QRectF &rect, int radius)
{
    // With a radius of 12, a box 20 high gives 24 > 20 and so square corners; a radius of 10 gives
    // 20 > 20, which is false, and the ends are fully round.
    return 2 * radius > rect.width() || 2 * radius > rect.height() ? 0 : radius;
}

// Fills a box and strokes its border inside the rect. An invalid or fully transparent colour means
// that part is not painted; with neither a fill nor a border nothing is drawn.
void fillRounded(QPainter *painter, const QRectF &rect, int radius, const QColor &fill, const QColor &border = QColor(),
                 int borderWidth = 1)
{
    const qreal r = fittedRadius(rect, radius);
    const QColor inside = fill.isValid() && fill.alpha() > 0 ? fill : QColor();
    if (border.isValid() && border.alpha() > 0 && borderWidth > 0) {
        // A pen is centred on its path, so the path moves in by half the width to keep the stroke
        // within the rect. A width of 1 and a radius of 8 give an inset of 0.5 and a path radius
        // of 7.5, whose outer edge has the radius 8 again.
        const qreal half = borderWidth / 2.0;
        drawRoundedBox(*painter, rect.adjusted(half, half, -half, -half), std::max<qreal>(0, r - half),
                       QPen(border, borderWidth), inside);
    } else if (inside.isValid()) {
        drawRoundedBox(*painter, rect, r, QPen(Qt::NoPen), inside);
    }
}

// A palette with one colour for the text roles, in every group.
QPalette withText(QPalette palette, const QColor &color)
{
    // Disabled and inactive groups are set as well, because the base style picks the group from
    // the widget's state and would otherwise fall back to the old colour there.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (QPalette::ColorRole role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text})
            palette.setColor(group, role, color);
    }
    return palette;
}

// ------------------------------------------------------------ push buttons

struct PushLook {
    // A push button's appearance for one state, already resolved. An invalid border colour means
    // no border; the padding counts per side, its width for left and right and its height for top
    // and bottom; borderWidth enters the button's size as well as its painting.
    QColor fill, border, text;
    int radius = 0;
    int borderWidth = 0;
    QSize padding;
};

// Filled also stands for a button with no skin or with a name that pushSkinOf() does not know.
enum class PushSkin { Filled, Tonal, Outlined, Text, Card, Surface };

PushSkin pushSkinOf(const QWidget *widget)
{
    const QString skin = skinOf(widget);
    if (skin == QLatin1String("tonal"))
        return PushSkin::Tonal;
    if (skin == QLatin1String("outlined"))
        return PushSkin::Outlined;
    if (skin == QLatin1String("text"))
        return PushSkin::Text;
    if (skin == QLatin1String("card"))
        return PushSkin::Card;
    if (skin == QLatin1String("surface"))
        return PushSkin::Surface;
    return PushSkin::Filled;
}

// The test is on the variant and not on the size, so an own padding of 0 by 0 still replaces the
// skin's.
QSize paddingOf(const QWidget *widget, const QSize &skinPadding)
{
    const QVariant own = ownProperty(widget, "skinPadding");
    return own.isValid() ? own.toSize() : skinPadding;
}

// A checked button of its own checked colours (setCheckedLook).
void applyChecked(PushLook &p, const QStyleOption *option, const QWidget *widget)
{
    // A disabled button keeps its disabled colours even while checked. Below, fill and text are
    // replaced independently, so a button may set just one of them.
    if (!widget || !(option->state & QStyle::State_Enabled) || !(option->state & QStyle::State_On))
        return;
    const QColor checkedFill = ownProperty(widget, "skinCheckedFill").value<QColor>();
    const QColor checkedText = ownProperty(widget, "skinCheckedText").value<QColor>();
    if (checkedFill.isValid())
        p.fill = checkedFill;
    if (checkedText.isValid())
        p.text = checkedText;
}

// Resolves in a fixed order: the skin's colours for the state, then the widget's own padding, then
// its own text colour, then its checked colours. Later steps override earlier ones. Drawing,
// sizing and the content rect all come here, so a change of padding or border width moves all
// three together.
PushLook pushLook(const SkinLook &look, const QStyleOption *option, const QWidget *widget)
{
    const PushSkin skin = pushSkinOf(widget);
    const bool enabled = option->state & QStyle::State_Enabled;
    // Hover and press count only on an enabled button, so the cases below need not rule out a
    // disabled one again.
    const bool hover = enabled && (option->state & QStyle::State_MouseOver);
    const bool pressed = enabled && (option->state & QStyle::State_Sunken);
    PushLook p;
    p.radius = look.buttonRadius;
    p.padding = look.buttonPadding;
    switch (skin) {
    case PushSkin::Filled:
        // The order of the tests sets the priority: disabled before pressed, pressed before hover.
        // A pressed button is usually under the pointer too and would otherwise show the hover
        // fill.
        p.fill = !enabled ? look.disabledFill : pressed ? look.filledPressed : hover ? look.filledHover : look.filled;
        p.text = enabled ? look.onFilled : look.disabledText;
        break;
    case PushSkin::Tonal:
        p.fill = !enabled ? look.disabledFill : hover ? look.accentHover : look.tonal;
        p.text = enabled ? look.onTonal : look.disabledText;
        break;
    case PushSkin::Outlined:
        p.fill = hover ? look.accentHover : QColor(Qt::transparent);
        // The outline keeps its width when disabled and changes just its colour, so the button's
        // size does not depend on its state.
        p.border = enabled ? look.buttonOutline : look.disabledFill;
        p.borderWidth = 1;
        p.text = enabled ? look.accentText : look.disabledText;
        break;
    case PushSkin::Text:
        p.fill = hover ? look.accentHover : QColor(Qt::transparent);
        p.text = enabled ? look.accentText : look.disabledText;
        p.padding = look.textButtonPadding;
        break;
    case PushSkin::Card: {
        // A card that is pressed shows it under the pointer as the fields do,
        // its text staying on the card's colour.
        QColor fill = look.card;
        // Lays the translucent hover tint over the card by hand, channel by channel, to get one
        // opaque fill. A card channel of 1.0 under a tint channel of 0.0 with alpha 0.1 becomes
        // 1.0 + (0.0 - 1.0) * 0.1 = 0.9.
        if (hover || pressed) {
            const QColor tint = look.toolHover;
            const double a = tint.alphaF();
            fill = QColor::fromRgbF(float(fill.redF() + (tint.redF() - fill.redF()) * a),
                                    float(fill.greenF() + (tint.greenF() - fill.greenF()) * a),
                                    float(fill.blueF() + (tint.blueF() - fill.blueF()) * a));
        }
        p.fill = enabled ? fill : look.disabledFill;
        p.border = look.cardBorder;
        p.borderWidth = 1;
        p.radius = look.cardRadius;
        p.text = enabled ? look.cardText : look.disabledText;
        break;
    }
    // Returns on its own so that the shared steps below do not run for it. The widget cannot be
    // null here, since the skin was read from its properties.
    case PushSkin::Surface: {
        // Its own fill (the palette's Window), hover fill, radius and border.
        const QColor hoverFill = ownProperty(widget, "skinHover").value<QColor>();
        p.fill = (hover || pressed) && hoverFill.isValid() ? hoverFill : option->palette.color(QPalette::Window);
        p.border = ownProperty(widget, "skinBorderColor").value<QColor>();
        // Without a valid border colour the width is 0, so that the button's size does not grow by
        // a border nobody sees.
        p.borderWidth = p.border.isValid() ? ownProperty(widget, "skinBorder").toInt() : 0;
        p.radius = ownProperty(widget, "skinRadius").toInt();
        // Its palette's in every state, a disabled one's too.
        p.padding = paddingOf(widget, p.padding);
        p.text = option->palette.color(widget->foregroundRole());
        applyChecked(p, option, widget);
        return p;
    }
    }
    p.padding = paddingOf(widget, p.padding);
    // A foreground role other than ButtonText marks a button with a text colour of its own, as
    // setForeground() leaves it. While disabled it takes the look's disabled text instead.
    if (enabled && widget && widget->foregroundRole() != QPalette::ButtonText)
        p.text = option->palette.color(widget->foregroundRole());
    // Comes last so that checked colours win over the widget's own text colour.
    applyChecked(p, option, widget);
    return p;
}

// ------------------------------------------------------------ tool buttons

bool isSegment(const QWidget *widget) { return skinOf(widget) == QLatin1String("segment"); }

// The first rule that applies decides: a surface's own colour, the disabled colour, an own colour,
// the checked colour, the plain one. An own colour therefore gives way to the disabled one except
// on a surface.
QColor toolText(const SkinLook &look, const QStyleOption *option, const QWidget *widget)
{
    // A surface keeps its palette's text in every state, as a surface push button does.
    if (widget && skinOf(widget) == QLatin1String("surface") && widget->foregroundRole() != QPalette::ButtonText)
        return option->palette.color(widget->foregroundRole());
    if (!(option->state & QStyle::State_Enabled))
        return look.disabledText;
    if (widget && widget->foregroundRole() != QPalette::ButtonText)
        return option->palette.color(widget->foregroundRole());
    // A checked segment shows its state by its fill and keeps the plain text colour.
    if ((option->state & QStyle::State_On) && !isSegment(widget))
        return look.onToolChecked;
    return look.toolText;
}

// ------------------------------------------------------------ followers

// A widget that takes a colour of the theme as its text keeps it as the
// theme changes.
void followForeground(QWidget *widget)
{
    // polish() runs again whenever setSkin() changes a polished widget; the mark keeps each run
    // from adding another follower.
    if (widget->property("_skinFollowed").toBool())
        return;
    widget->setProperty("_skinFollowed", true);
    // The callback can outlive the widget as far as this code knows, so it holds a guarded pointer
    // and does nothing once that is null.
    QPointer<QWidget> guarded(widget);
    followAppearance(widget, [guarded] {
        if (!guarded)
            return;
        // Skin and look are read anew at each call. One follower thus stays right when the widget
        // later gets another skin or moves below another root.
        const QString skin = skinOf(guarded);
        const SkinLook *look = skinLookOf(guarded);
        QColor color;
        if (skin == QLatin1String("error"))
            color = skinErrorColor(guarded);
        else if (skin == QLatin1String("muted"))
            color = look ? look->muted : QColor::fromRgba(defaultLook::mutedText);
        else if (skin == QLatin1String("appBar") && look)
            color = look->appBarText;
        // A skin without a text colour, or an app bar below no root, leaves the palette alone. The
        // comparison avoids a palette change event when the theme changed nothing for this widget.
        if (color.isValid()) {
            const QPalette palette = withText(guarded->palette(), color);
            if (palette != guarded->palette())
                guarded->setPalette(palette);
        }
    });
}

// A list takes the theme's list colour as its base.
void followListBase(QAbstractItemView *view)
{
    // The same mark as for text colours: it lives on the widget, so repeated polishing subscribes
    // once.
    if (view->property("_skinFollowed").toBool())
        return;
    view->setProperty("_skinFollowed", true);
    QPointer<QAbstractItemView> guarded(view);
    followAppearance(view, [guarded] {
        // Covers both a view that is gone and one that stands below no root; the latter keeps the
        // palette it has.
        const SkinLook *look = guarded ? skinLookOf(guarded) : nullptr;
        if (!look)
            return;
        QPalette palette = guarded->palette();
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            palette.setColor(group, QPalette::Base, look->list);
        if (palette != guarded->palette())
            guarded->setPalette(palette);
    });
}

// Under Qt::AA_UseStyleSheetPropagationInWidgetStyles a widget given a
// parent after the parent's palette or font was set keeps the application's
// (the toolkit resolves it only as the parent's next change propagates);
// one without its own takes its parent's again. A widget under a style
// sheet has the sheet's style do that.
void inheritFromParent(QWidget *widget)
{
    if (!QCoreApplication::testAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles))
        return;
    const QWidget *parent = widget->parentWidget();
    // Left alone are widgets without a parent, those a style sheet handles, and windows that did
    // not ask to take their parent's palette and font, since Qt does not pass these to a separate
    // window by default.
    if (!parent || widget->testAttribute(Qt::WA_StyleSheet)
        || (widget->isWindow() && !widget->testAttribute(Qt::WA_WindowPropagation)))
        return;
    // A widget with a palette of its own keeps it. isCopyOf() is the cheap test for shared data
    // and spares the full comparison in the usual case. Setting a default palette makes Qt resolve
    // the widget's palette from its parent again.
    if (!widget->testAttribute(Qt::WA_SetPalette) && !widget->palette().isCopyOf(parent->palette())
        && widget->palette() != parent->palette())
        widget->setPalette(QPalette());
    if (!widget->testAttribute(Qt::WA_SetFont) && widget->font() != parent->font())
        widget->setFont(QFont());
}

// A tree that moves below another root (a page built apart, then pushed)
// is measured by another look, which no layout learns of by itself: the
// size hints its layouts cached under the old one go stale, and a field kept
// at its old height clips its text.
void refitToLook(QWidget *widget)
{
    // updateGeometry() tells the layout around a widget to ask for its size hint again.
    // findChildren() searches the whole subtree, so nested layouts are refreshed as well as the
    // top one.
    widget->updateGeometry();
    for (QWidget *child : widget->findChildren<QWidget *>())
        child->updateGeometry();
}

// Sees every widget's move under another parent.
class ParentWatch : public QObject {
public:
    using QObject::QObject;

protected:
    // Watches and returns false on every path, so no event is withheld from its receiver. As the
    // filter sits on the application, it runs for every event there, and the cheap type test comes
    // first.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        // Qt sends this event from within setProperty(), so the cached skin is gone before that
        // call returns and the next skinOf() reads the new value. Without it setSkin() would
        // polish by the old skin.
        if (event->type() == QEvent::DynamicPropertyChange) {
            if (static_cast<QDynamicPropertyChangeEvent *>(event)->propertyName() == "skin")
                knownSkins().remove(widget);
        } else if (event->type() == QEvent::ParentAboutToChange) {
            // At this moment the old parent is still in place, so the old root can be found; after
            // the change it could not.
            _rootsBefore.insert(widget, appearanceRootOf(widget));
        } else if (event->type() == QEvent::ParentChange) {
            inheritFromParent(widget);
            // take() also removes the entry. A page built apart has a null root before and a real
            // one after, which differ, so its tree is measured again; a move within one root costs
            // nothing more.
            const AppearanceApp *before = _rootsBefore.take(widget);
            if (appearanceRootOf(widget) != before)
                refitToLook(widget);
        }
        return false;
    }

private:
    // Holds an entry just between the two parent events of a move. The roots in it are compared by
    // address and never dereferenced.
    QHash<const QWidget *, const AppearanceApp *> _rootsBefore;
};

// A surface carries its look itself: it is drawn so below no root too, on
// the toolkit's default look for the rest.
bool ownsLook(const QWidget *widget)
{
    return widget && skinOf(widget) == QLatin1String("surface");
}

// Gives the look by which a widget is drawn and measured; null means the base style does it. Every
// drawing and measuring override asks here, so that a widget is not painted by one look and sized
// by another.
const SkinLook *lookFor(const QWidget *widget)
{
    if (const SkinLook *look = skinLookOf(widget))
        return look;
    if (!ownsLook(widget))
        return nullptr;
    // Built at the first request and kept until the process ends, so the returned address stays
    // valid for the caller.
    static const SkinLook fallback = toolkitDefaultTheme().skin();
    return &fallback;
}

} // namespace

// ------------------------------------------------------------------ style

SkinStyle::SkinStyle(QStyle *base) : QProxyStyle(base) {}

void SkinStyle::install()
{
    // A second call changes nothing. Otherwise the style would wrap another copy and a second
    // filter would handle each parent change twice.
    if (qobject_cast<SkinStyle *>(QApplication::style()))
        return;
    // A fresh copy of the style in force: the application deletes its old one.
    QStyle *base = QStyleFactory::create(QApplication::style()->name());
    // The application owns the new style, and the proxy style owns the base handed to it.
    QApplication::setStyle(new SkinStyle(base));
    // The filter is a child of the application and goes with it.
    qApp->installEventFilter(new ParentWatch(qApp));
}

// Null when the widget stands below no root. Callers here fetch the pointer for each operation and
// do not store it, so a move below another root takes effect at the next paint.
const SkinLook *skinLookOf(const QWidget *widget)
{
    AppearanceApp *root = appearanceRootOf(widget);
    return root ? &root->skin() : nullptr;
}

// Prepares a widget for the drawing methods: Qt calls it before the widget first shows, and
// setSkin() calls it again after a change. It must therefore bear repetition, which the attributes
// do by nature and the followers through their mark.
void SkinStyle::polish(QWidget *widget)
{
    QProxyStyle::polish(widget);
    // Settles the inherited palette first, because the followers below change single colours in
    // the palette the widget has at that time.
    inheritFromParent(widget);
    const QString skin = skinOf(widget);
    // Without this attribute a plain QWidget does not ask the style for its background, and the
    // fills under PE_Widget would not appear. Buttons are left out because they ask for their
    // panel themselves.
    if (isContainerSkin(skin) && !qobject_cast<QAbstractButton *>(widget))
        widget->setAttribute(Qt::WA_StyledBackground);
    if (skin == QLatin1String("error") || skin == QLatin1String("muted") || skin == QLatin1String("appBar"))
        followForeground(widget);
    if (qobject_cast<QDialog *>(widget))
        widget->setAttribute(Qt::WA_StyledBackground);
    // Makes Qt repaint the button as the pointer enters and leaves; otherwise a hover colour would
    // wait for some other repaint.
    if (qobject_cast<QAbstractButton *>(widget))
        widget->setAttribute(Qt::WA_Hover);
    // A combo's list sits in a popup window whose parent is the combo box, which is how the test
    // below recognises it.
    if (auto *view = qobject_cast<QAbstractItemView *>(widget)) {
        // The list of a combo box is the combo's, drawn as the base style does.
        if (!qobject_cast<QComboBox *>(view->window()->parentWidget()))
            followListBase(view);
    }
    // Dividers are held to a single pixel of thickness, which CE_ShapedFrame then fills whole.
    // Below no root a line keeps the base style's size.
    if (isLine(widget) && skinLookOf(widget)) {
        const auto *frame = static_cast<QFrame *>(widget);
        if (frame->frameShape() == QFrame::HLine)
            widget->setFixedHeight(1);
        else
            widget->setFixedWidth(1);
    }
}

// Attributes and followers set by polish() stay on the widget. A leftover background attribute
// does no more than ask for PE_Widget, where a widget without a container skin goes on to the base
// style.
void SkinStyle::unpolish(QWidget *widget) { QProxyStyle::unpolish(widget); }

// A case that paints the element returns; one that breaks, for a widget of another class or skin,
// reaches the base style at the end. The class tests matter because Qt asks for the same elements
// on behalf of other widgets too.
void SkinStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                              const QWidget *widget) const
{
    const SkinLook *look = lookFor(widget);
    if (!look) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    const QRectF rect = option->rect;
    switch (element) {
    case PE_Widget: {
        // A button with a container skin is drawn by its panel element; treating its skin as empty
        // here avoids a second fill beneath it.
        const QString skin = qobject_cast<const QAbstractButton *>(widget) ? QString() : skinOf(widget);
        if (skin == QLatin1String("card")) {
            fillRounded(painter, rect, look->cardRadius, look->card, look->cardBorder);
            return;
        }
        if (skin == QLatin1String("appBar")) {
            painter->fillRect(option->rect, look->appBar);
            return;
        }
        if (skin == QLatin1String("drawer")) {
            painter->fillRect(option->rect, look->drawer);
            return;
        }
        if (skin == QLatin1String("surface")) {
            // The property's presence selects the square variant, and "skinRadius" is not read
            // then. Even a set of no edges counts as present and gives a plain fill.
            const QVariant edges = ownProperty(widget, "skinBorderEdges");
            if (edges.isValid()) {
                // A square fill with its border on some edges only.
                painter->fillRect(option->rect, widget->palette().color(QPalette::Window));
                const QColor border = ownProperty(widget, "skinBorderColor").value<QColor>();
                const int width = ownProperty(widget, "skinBorder").toInt();
                const Qt::Edges sides(edges.toInt());
                const QRect r = option->rect;
                if (border.isValid() && width > 0) {
                    if (sides & Qt::TopEdge)
                        painter->fillRect(QRect(r.left(), r.top(), r.width(), width), border);
                    // QRect::bottom() is the last row inside the rect, hence the + 1. For rows 0
                    // to 39 and a width of 2 the strip starts at 39 + 1 - 2 = 38 and covers rows
                    // 38 and 39. The right edge is reckoned the same way.
                    if (sides & Qt::BottomEdge)
                        painter->fillRect(QRect(r.left(), r.bottom() + 1 - width, r.width(), width), border);
                    if (sides & Qt::LeftEdge)
                        painter->fillRect(QRect(r.left(), r.top(), width, r.height()), border);
                    if (sides & Qt::RightEdge)
                        painter->fillRect(QRect(r.right() + 1 - width, r.top(), width, r.height()), border);
                }
                return;
            }
            // Properties that were never set read as radius 0, an invalid colour and width 0,
            // which leaves a square fill without a border.
            fillRounded(painter, rect, ownProperty(widget, "skinRadius").toInt(),
                        widget->palette().color(QPalette::Window), ownProperty(widget, "skinBorderColor").value<QColor>(),
                        ownProperty(widget, "skinBorder").toInt());
            return;
        }
        // A dialog embedded in another widget is no window and keeps the background it would have
        // from the base style.
        if (widget && widget->isWindow() && qobject_cast<const QDialog *>(widget)) {
            painter->fillRect(option->rect, look->dialog);
            return;
        }
        break;
    }
    case PE_PanelButtonCommand:
        if (qobject_cast<const QPushButton *>(widget)) {
            const PushLook p = pushLook(*look, option, widget);
            fillRounded(painter, rect, p.radius, p.fill, p.border, p.borderWidth);
            return;
        }
        break;
    // The base style would add a frame of its own around a dialog's default button; the panel
    // above already draws the whole button.
    case PE_FrameDefaultButton:
        if (qobject_cast<const QPushButton *>(widget))
            return;
        break;
    case PE_PanelButtonTool:
        if (qobject_cast<const QToolButton *>(widget)) {
            const bool enabled = option->state & State_Enabled;
            const bool on = option->state & State_On;
            // A pressed tool button shares the hover fill, so a press still shows where no pointer
            // hovers.
            const bool hover = enabled && (option->state & (State_MouseOver | State_Sunken));
            if (skinOf(widget) == QLatin1String("surface")) {
                fillRounded(painter, rect, ownProperty(widget, "skinRadius").toInt(), option->palette.color(QPalette::Window),
                            ownProperty(widget, "skinBorderColor").value<QColor>(), ownProperty(widget, "skinBorder").toInt());
            } else if (isSegment(widget)) {
                // Checked comes before hover, so the checked segment keeps its fill under the
                // pointer. The border is drawn in every state and joins the segments visually.
                const QColor fill = on ? look->segmentChecked : hover ? look->toolHover : QColor(Qt::transparent);
                fillRounded(painter, rect, look->toolRadius, fill, look->segmentBorder);
            } else {
                const QColor fill = on ? look->toolChecked : hover ? look->toolHover : QColor(Qt::transparent);
                fillRounded(painter, rect, look->toolRadius, fill);
            }
            return;
        }
        break;
    case PE_PanelLineEdit:
        if (isField(widget)) {
            const bool focus = option->state & State_HasFocus;
            // Focus changes the border's colour and not its width, so the text does not move when
            // the field is entered.
            fillRounded(painter, rect, look->fieldRadius, look->field, focus ? look->fieldFocus : look->fieldBorder);
            return;
        }
        break;
    // The panel has already drawn the border together with the fill; a frame from the base style
    // would lie on top of it.
    case PE_FrameLineEdit:
        if (isField(widget))
            return;
        break;
    case PE_PanelMenu:
        if (qobject_cast<const QMenu *>(widget)) {
            painter->fillRect(option->rect, look->menu);
            return;
        }
        break;
    case PE_FrameMenu:
        if (qobject_cast<const QMenu *>(widget)) {
            painter->save();
            painter->setPen(look->menuBorder);
            painter->setBrush(Qt::NoBrush);
            // An outline drawn with a one-pixel pen covers one column and one row more than its
            // rect's size. Taking 1 off keeps a menu 100 wide within columns 0 to 99.
            painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
            painter->restore();
            return;
        }
        break;
    default:
        break;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

// Paints a button's icon and text against the side that "skinAlign" names. False means nothing was
// painted and the caller must have the base style draw the centred label; true means the label is
// complete.
bool SkinStyle::drawSideLabel(const QStyleOptionButton *label, QPainter *painter, const QWidget *widget) const
{
    const QVariant align = ownProperty(widget, "skinAlign");
    // A button that names no alignment counts as centred and so leaves at the test below.
    const Qt::Alignment alignment = align.isValid() ? Qt::Alignment(align.toInt()) : Qt::AlignHCenter;
    if (!(alignment & (Qt::AlignLeft | Qt::AlignRight)))
        return false;
    // Placed to one side: the icon first, then the text.
    QRect area = label->rect;
    if (!label->icon.isNull()) {
        const QIcon::Mode mode = label->state & State_Enabled ? QIcon::Normal : QIcon::Disabled;
        // The pixmap is asked for at the screen's pixel ratio and drawn into a rect of logical
        // size, so it stays sharp on a dense screen.
        const QPixmap pixmap = label->icon.pixmap(label->iconSize, painter->device()->devicePixelRatio(), mode);
        // The icon stands at the left even when the text goes to the right. In an area 24 high an
        // icon of 16 starts (24 - 16) / 2 = 4 below the top.
        const QRect iconRect(area.left(), area.top() + (area.height() - label->iconSize.height()) / 2,
                             label->iconSize.width(), label->iconSize.height());
        painter->drawPixmap(iconRect, pixmap);
        // right() is the icon's last column, so + 5 leaves four free: an icon in columns 0 to 15
        // puts the text at column 20.
        area.setLeft(iconRect.right() + 5);
    }
    // The text takes the palette's ButtonText, so the caller must put the wanted colour there
    // beforehand, as CE_PushButtonLabel does.
    proxy()->drawItemText(painter, area, int(alignment | Qt::AlignVCenter) | Qt::TextShowMnemonic, label->palette,
                          label->state & State_Enabled, label->text, QPalette::ButtonText);
    return true;
}

void SkinStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                            const QWidget *widget) const
{
    const SkinLook *look = lookFor(widget);
    if (!look) {
        // Below no root a button still places its text to the side it asks for.
        if (element == CE_PushButtonLabel && qobject_cast<const QPushButton *>(widget)) {
            if (const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
                button && drawSideLabel(button, painter, widget))
                return;
        }
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    switch (element) {
    case CE_PushButton:
        if (const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
            button && qobject_cast<const QPushButton *>(widget)) {
            // The button is put together from its parts, each sent through proxy() so that a style
            // wrapped around this one can still replace it. The bevel and the label come back into
            // this method under their own elements.
            proxy()->drawControl(CE_PushButtonBevel, button, painter, widget);
            QStyleOptionButton label = *button;
            // The content rect takes off the same padding and border that sizeFromContents()
            // added, which leaves the label just the room that was measured for it.
            label.rect = proxy()->subElementRect(SE_PushButtonContents, button, widget);
            proxy()->drawControl(CE_PushButtonLabel, &label, painter, widget);
            if (button->state & State_HasFocus) {
                QStyleOptionFocusRect focus;
                // The explicit base assignment copies the fields common to all options, such as
                // state, palette and rect; the rect is then narrowed for the focus frame.
                focus.QStyleOption::operator=(*button);
                focus.rect = proxy()->subElementRect(SE_PushButtonFocusRect, button, widget);
                proxy()->drawPrimitive(PE_FrameFocusRect, &focus, painter, widget);
            }
            return;
        }
        break;
    case CE_PushButtonBevel:
        if (const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
            button && qobject_cast<const QPushButton *>(widget)) {
            proxy()->drawPrimitive(PE_PanelButtonCommand, button, painter, widget);
            if (button->features & QStyleOptionButton::HasMenu) {
                const int indicator = proxy()->pixelMetric(PM_MenuButtonIndicator, button, widget);
                QStyleOptionButton arrow = *button;
                // The arrow keeps clear of the right edge. In a button 100 wide with an indicator
                // of 12 it starts at 99 - 12 - 4 = 83 and ends at 94, leaving five columns free.
                arrow.rect = QRect(button->rect.right() - indicator - 4, button->rect.top(), indicator, button->rect.height());
                // Resolved again for the text colour, so that the arrow follows hover, disabled
                // and checked states just as the label does.
                arrow.palette = withText(arrow.palette, pushLook(*look, option, widget).text);
                proxy()->drawPrimitive(PE_IndicatorArrowDown, &arrow, painter, widget);
            }
            return;
        }
        break;
    case CE_PushButtonLabel:
        if (const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
            button && qobject_cast<const QPushButton *>(widget)) {
            const PushLook p = pushLook(*look, option, widget);
            QStyleOptionButton label = *button;
            // The colour goes in through the palette because both the side label and the base
            // style's label read it from there.
            label.palette = withText(label.palette, p.text);
            if (!drawSideLabel(&label, painter, widget))
                QProxyStyle::drawControl(element, &label, painter, widget);
            return;
        }
        break;
    case CE_ToolButtonLabel:
        if (qobject_cast<const QToolButton *>(widget)) {
            if (const auto *tool = qstyleoption_cast<const QStyleOptionToolButton *>(option)) {
                QStyleOptionToolButton label = *tool;
                // The colour is taken from the untouched option, before the checked flag is
                // cleared from the copy below; otherwise a checked tool would lose its checked
                // text colour.
                label.palette = withText(label.palette, toolText(*look, option, widget));
                if (const QVariant own = ownProperty(widget, "skinPadding"); own.isValid()) {
                    // Its own padding from the edge, in place of the frame's.
                    const QSize pad = own.toSize();
                    // Starts from the widget's full rect, because the option's rect may already be
                    // narrowed. sizeFromContents() adds the same padding on both sides.
                    label.rect = widget->rect().adjusted(pad.width(), pad.height(), -pad.width(), -pad.height());
                }
                // The label does not shift as the button is pressed.
                label.state &= ~(State_Sunken | State_On);
                QProxyStyle::drawControl(element, &label, painter, widget);
                return;
            }
        }
        break;
    case CE_ShapedFrame:
        if (isLine(widget)) {
            painter->fillRect(option->rect, look->divider);
            return;
        }
        // The frame element paints the field's fill along with its border, in the colours of a
        // line edit, so both kinds of input look alike.
        if (isFramedText(widget)) {
            const bool focus = option->state & State_HasFocus;
            fillRounded(painter, option->rect, look->fieldRadius, look->field,
                        focus ? look->fieldFocus : look->fieldBorder);
            return;
        }
        // A container of a skin draws its own border.
        if (isContainerSkin(skinOf(widget)))
            return;
        break;
    case CE_MenuItem:
        if (const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option);
            item && qobject_cast<const QMenu *>(widget)) {
            if (item->menuItemType == QStyleOptionMenuItem::Separator) {
                const int y = item->rect.center().y();
                painter->fillRect(QRect(item->rect.left() + 4, y, item->rect.width() - 8, 1), look->menuBorder);
                return;
            }
            const bool enabled = item->state & State_Enabled;
            const bool selected = enabled && (item->state & State_Selected);
            if (selected)
                fillRounded(painter, item->rect, 4, look->menuHover);
            const QColor text = enabled ? look->menuText : look->disabledText;
            QRect area = item->rect.adjusted(look->menuItemPadding.width(), 0, -look->menuItemPadding.width(), 0);
            if (item->checkType != QStyleOptionMenuItem::NotCheckable) {
                // The tick is three quarters of the font's height: 12 for a height of 16. An
                // unchecked item gives up the same 12 + 6 = 18, so its text lines up with that of
                // the checked ones. sizeFromContents() repeats this sum and has to change with it.
                const int box = item->fontMetrics.height() * 3 / 4;
                if (item->checked) {
                    QStyleOptionMenuItem check = *item;
                    check.rect = QRect(area.left(), area.center().y() - box / 2, box, box);
                    check.palette = withText(check.palette, text);
                    check.state |= State_On;
                    proxy()->drawPrimitive(PE_IndicatorMenuCheckMark, &check, painter, widget);
                }
                area.setLeft(area.left() + box + 6);
            }
            if (!item->icon.isNull()) {
                const int size = proxy()->pixelMetric(PM_SmallIconSize, option, widget);
                const QPixmap pixmap = item->icon.pixmap(QSize(size, size), painter->device()->devicePixelRatio(),
                                                         enabled ? QIcon::Normal : QIcon::Disabled);
                painter->drawPixmap(QRect(area.left(), area.center().y() - size / 2, size, size), pixmap);
                // What remains of the area after the tick and the icon belongs to the text, so the
                // order of these steps is also their order on the row.
                area.setLeft(area.left() + size + 6);
            }
            QString shown = item->text;
            QString shortcut;
            // A menu item carries its shortcut after a tab: "Copy\tCtrl+C" splits into "Copy" at
            // the left and "Ctrl+C" at the right. Without a tab the index is -1 and the text stays
            // whole.
            if (const qsizetype tab = shown.indexOf(QLatin1Char('\t')); tab >= 0) {
                shortcut = shown.mid(tab + 1);
                shown.truncate(tab);
            }
            painter->save();
            painter->setPen(text);
            painter->setFont(item->font);
            const int flags = Qt::AlignVCenter | Qt::TextShowMnemonic | Qt::TextDontClip | Qt::TextSingleLine;
            painter->drawText(area, flags | Qt::AlignLeft, shown);
            if (!shortcut.isEmpty())
                painter->drawText(area, flags | Qt::AlignRight, shortcut);
            painter->restore();
            if (item->menuItemType == QStyleOptionMenuItem::SubMenu) {
                QStyleOptionMenuItem arrow = *item;
                const int size = item->fontMetrics.height() / 2 + 2;
                // A font height of 16 gives an arrow of 16 / 2 + 2 = 10, set 6 in from the row's
                // last column. It is placed by the full row and not by the text area.
                arrow.rect = QRect(item->rect.right() - size - 6, item->rect.center().y() - size / 2, size, size);
                arrow.palette = withText(arrow.palette, text);
                proxy()->drawPrimitive(PE_IndicatorArrowRight, &arrow, painter, widget);
            }
            return;
        }
        break;
    case CE_TabBarTabShape:
        if (const auto *tab = qstyleoption_cast<const QStyleOptionTab *>(option);
            tab && qobject_cast<const QTabBar *>(widget)) {
            const bool enabled = tab->state & State_Enabled;
            if (enabled && (tab->state & State_MouseOver))
                painter->fillRect(tab->rect, look->tabHover);
            // The selected tab has a line along its last two rows: for rows 0 to 39 it starts at
            // 38. PM_TabBarTabVSpace reserves these two pixels. Tabs neither hovered nor selected
            // show what lies behind them.
            if (tab->state & State_Selected)
                painter->fillRect(QRect(tab->rect.left(), tab->rect.bottom() - 1, tab->rect.width(), 2), look->tabSelected);
            return;
        }
        break;
    case CE_TabBarTabLabel:
        if (const auto *tab = qstyleoption_cast<const QStyleOptionTab *>(option);
            tab && qobject_cast<const QTabBar *>(widget)) {
            QStyleOptionTab label = *tab;
            // A disabled tab takes the disabled colour even when it is the selected one.
            const QColor text = !(tab->state & State_Enabled) ? look->disabledText
                                : (tab->state & State_Selected) ? look->tabSelected
                                                                : look->tabText;
            label.palette = withText(label.palette, text);
            QProxyStyle::drawControl(element, &label, painter, widget);
            return;
        }
        break;
    case CE_ProgressBarGroove:
        if (qobject_cast<const QProgressBar *>(widget)) {
            fillRounded(painter, option->rect, 2, look->progressTrack);
            return;
        }
        break;
    case CE_ProgressBarContents:
        if (const auto *bar = qstyleoption_cast<const QStyleOptionProgressBar *>(option);
            bar && qobject_cast<const QProgressBar *>(widget)) {
            // Equal limits are how a progress bar says that its length is unknown. Leaving here
            // also keeps the division below from having a zero divisor.
            if (bar->maximum == bar->minimum) {
                // A busy bar moves as the base style moves it, in the chunk's colour.
                QStyleOptionProgressBar busy = *bar;
                busy.palette.setColor(QPalette::Highlight, look->progressChunk);
                busy.palette.setColor(QPalette::Base, look->progressTrack);
                busy.palette.setColor(QPalette::Window, look->progressTrack);
                QProxyStyle::drawControl(element, &busy, painter, widget);
                return;
            }
            // Limits 0 and 200 with progress 50 give 0.25, so a bar 80 wide gets a chunk of 20.
            // Progress outside the limits is clamped: below the minimum a horizontal chunk is
            // empty and is not drawn, above the maximum it fills the bar.
            const double share = double(bar->progress - bar->minimum) / double(bar->maximum - bar->minimum);
            QRect chunk = bar->rect;
            if (bar->state & State_Horizontal)
                chunk.setWidth(int(chunk.width() * std::clamp(share, 0.0, 1.0)));
            else
                chunk.setTop(chunk.bottom() - int(chunk.height() * std::clamp(share, 0.0, 1.0)));
            if (!chunk.isEmpty())
                fillRounded(painter, chunk, 2, look->progressChunk);
            return;
        }
        break;
    case CE_ProgressBarLabel:
        if (const auto *bar = qstyleoption_cast<const QStyleOptionProgressBar *>(option);
            bar && qobject_cast<const QProgressBar *>(widget)) {
            // The text is drawn in one colour across chunk and track, so the look's colour has to
            // be readable on both.
            if (bar->textVisible) {
                painter->save();
                painter->setPen(look->progressText);
                painter->drawText(bar->rect, Qt::AlignCenter | Qt::TextSingleLine, bar->text);
                painter->restore();
            }
            return;
        }
        break;
    default:
        break;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void SkinStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                   const QWidget *widget) const
{
    const SkinLook *look = lookFor(widget);
    if (look && control == CC_ToolButton && skinOf(widget) == QLatin1String("surface")) {
        if (const auto *tool = qstyleoption_cast<const QStyleOptionToolButton *>(option)) {
            // A surface is filled in every state, a raised-on-hover button's too;
            // the base then draws the label alone.
            proxy()->drawPrimitive(PE_PanelButtonTool, tool, painter, widget);
            QStyleOptionToolButton label = *tool;
            // The base style paints a panel for a raised, sunken or checked button. Clearing these
            // flags, with the auto-raise flag set next, keeps it from covering the fill just
            // drawn.
            label.state &= ~(State_Raised | State_Sunken | State_On | State_MouseOver);
            label.state |= State_AutoRaise;
            QProxyStyle::drawComplexControl(control, &label, painter, widget);
            return;
        }
    }
    if (look && control == CC_ToolButton) {
        // Only a "menuIndicator" property that is set and false hides the arrow. With the feature
        // taken off the copy the base style draws none, while the button itself keeps its menu.
        if (const auto *tool = qstyleoption_cast<const QStyleOptionToolButton *>(option);
            tool && widget->property("menuIndicator").isValid() && !widget->property("menuIndicator").toBool()) {
            QStyleOptionToolButton plain = *tool;
            plain.features &= ~QStyleOptionToolButton::HasMenu;
            QProxyStyle::drawComplexControl(control, &plain, painter, widget);
            return;
        }
    }
    if (look && control == CC_ComboBox) {
        if (const auto *combo = qstyleoption_cast<const QStyleOptionComboBox *>(option)) {
            const bool focus = combo->state & State_HasFocus;
            // Frame and arrow are drawn here in a field's colours. The current text is not part of
            // this control: a combo box asks for it as a separate element.
            fillRounded(painter, combo->rect, look->fieldRadius, look->field, focus ? look->fieldFocus : look->fieldBorder);
            QStyleOption arrow = *combo;
            arrow.rect = proxy()->subControlRect(CC_ComboBox, combo, SC_ComboBoxArrow, widget);
            // A 9 by 9 square around the middle of the arrow's area: a centre at 50 gives the
            // columns 46 to 54.
            arrow.rect = QRect(arrow.rect.center().x() - 4, arrow.rect.center().y() - 4, 9, 9);
            arrow.palette = withText(arrow.palette, combo->state & State_Enabled ? combo->palette.color(QPalette::Text)
                                                                                 : look->disabledText);
            proxy()->drawPrimitive(PE_IndicatorArrowDown, &arrow, painter, widget);
            return;
        }
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

// Adds to the bare content what the drawing methods put around it. Each sum here has a counterpart
// in subElementRect() or in drawControl(); if one changes alone, text is clipped or sits off
// centre.
QSize SkinStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                  const QWidget *widget) const
{
    const SkinLook *look = lookFor(widget);
    if (!look)
        return QProxyStyle::sizeFromContents(type, option, size, widget);
    switch (type) {
    case CT_PushButton:
        if (qobject_cast<const QPushButton *>(widget)) {
            const PushLook p = pushLook(*look, option, widget);
            const int edge = p.borderWidth;
            // Content of 60 by 16 with a padding of 16 by 8 and a border of 1 gives 60 + 2 * 17 =
            // 94 by 16 + 2 * 9 = 34.
            return size + QSize(2 * (p.padding.width() + edge), 2 * (p.padding.height() + edge));
        }
        break;
    case CT_ToolButton:
        if (qobject_cast<const QToolButton *>(widget)) {
            // The + 1 is the border that a segment draws on each side. The other tool buttons
            // below add padding alone.
            if (isSegment(widget))
                return size + QSize(2 * (look->segmentPadding.width() + 1), 2 * (look->segmentPadding.height() + 1));
            if (const QVariant own = ownProperty(widget, "skinPadding"); own.isValid())
                return size + 2 * own.toSize();
            return size + QSize(2 * look->toolPadding, 2 * look->toolPadding);
        }
        break;
    case CT_LineEdit:
        // The field's border is one pixel in every state, so it is counted as a fixed 1 beside the
        // padding.
        if (isField(widget))
            return size + QSize(2 * (look->fieldPadding.width() + 1), 2 * (look->fieldPadding.height() + 1));
        break;
    case CT_MenuItem:
        if (const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option);
            item && qobject_cast<const QMenu *>(widget)) {
            if (item->menuItemType == QStyleOptionMenuItem::Separator)
                return QSize(size.width(), 9);
            // With a content width of 80, a padding of 12 and a font height of 16, a checkable
            // item with a shortcut gets 80 + 24 + 18 + 24 = 146. The last 24 keep the label and
            // its shortcut apart.
            int width = size.width() + 2 * look->menuItemPadding.width();
            if (item->checkType != QStyleOptionMenuItem::NotCheckable)
                width += item->fontMetrics.height() * 3 / 4 + 6;
            if (item->menuItemType == QStyleOptionMenuItem::SubMenu)
                width += item->fontMetrics.height();
            if (item->text.contains(QLatin1Char('\t')))
                width += 24;
            const int height = std::max(item->fontMetrics.height(), size.height()) + 2 * look->menuItemPadding.height();
            return QSize(width, height);
        }
        break;
    case CT_TabBarTab:
        // The tab bar has already added the spaces that pixelMetric() reports, so adding the
        // padding here would count it twice.
        if (qobject_cast<const QTabBar *>(widget))
            return size;
        break;
    default:
        break;
    }
    return QProxyStyle::sizeFromContents(type, option, size, widget);
}

QRect SkinStyle::subElementRect(SubElement element, const QStyleOption *option, const QWidget *widget) const
{
    const SkinLook *look = lookFor(widget);
    if (!look)
        return QProxyStyle::subElementRect(element, option, widget);
    switch (element) {
    case SE_PushButtonContents:
        if (qobject_cast<const QPushButton *>(widget)) {
            const PushLook p = pushLook(*look, option, widget);
            const int dx = p.padding.width() + p.borderWidth, dy = p.padding.height() + p.borderWidth;
            // The exact reverse of the sum in sizeFromContents(), so a button of its hinted size
            // has just its content's size left.
            return option->rect.adjusted(dx, dy, -dx, -dy);
        }
        break;
    case SE_PushButtonFocusRect:
        if (qobject_cast<const QPushButton *>(widget))
            return option->rect.adjusted(2, 2, -2, -2);
        break;
    case SE_LineEditContents:
        if (isField(widget)) {
            const int dx = look->fieldPadding.width() + 1, dy = look->fieldPadding.height() + 1;
            return option->rect.adjusted(dx, dy, -dx, -dy);
        }
        break;
    case SE_ShapedFrameContents:
    case SE_FrameContents:
        // The inset keeps the text clear of the border that CE_ShapedFrame paints around the
        // editor.
        if (isFramedText(widget)) {
            const int dx = look->fieldPadding.width() + 1, dy = look->fieldPadding.height() + 1;
            return option->rect.adjusted(dx, dy, -dx, -dy);
        }
        if (isContainerSkin(skinOf(widget)) && qobject_cast<const QFrame *>(widget)) {
            // A card draws a border one pixel wide, which its content must not cover. The other
            // container skins give their content the whole rect.
            const int edge = skinOf(widget) == QLatin1String("card") ? 1 : 0;
            return option->rect.adjusted(edge, edge, -edge, -edge);
        }
        break;
    default:
        break;
    }
    return QProxyStyle::subElementRect(element, option, widget);
}

// Looks at the widget's own property without asking for a look first, so a password character
// works below no root as well.
int SkinStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                         QStyleHintReturn *returnData) const
{
    if (hint == SH_LineEdit_PasswordCharacter && widget) {
        if (const QVariant own = ownProperty(widget, "skinPasswordCharacter"); own.isValid())
            return own.toInt();
    }
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

int SkinStyle::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const
{
    const SkinLook *look = lookFor(widget);
    if (look) {
        switch (metric) {
        // Matches the one-pixel border that PE_FrameMenu draws; the menu lays its items out inside
        // it.
        case PM_MenuPanelWidth:
            if (qobject_cast<const QMenu *>(widget))
                return 1;
            break;
        case PM_MenuHMargin:
        case PM_MenuVMargin:
            if (qobject_cast<const QMenu *>(widget))
                return 4;
            break;
        case PM_TabBarTabHSpace:
            if (qobject_cast<const QTabBar *>(widget))
                return 2 * look->tabPadding.width();
            break;
        case PM_TabBarTabVSpace:
            // The extra 2 is room for the line under the selected tab: a padding of 8 gives 18. It
            // is added to every tab, so selecting one does not change its height.
            if (qobject_cast<const QTabBar *>(widget))
                return 2 * look->tabPadding.height() + 2;
            break;
        // Without a shift the label stays where it is while the button is held down.
        case PM_ButtonShiftHorizontal:
        case PM_ButtonShiftVertical:
            if (qobject_cast<const QAbstractButton *>(widget))
                return 0;
            break;
        default:
            break;
        }
    }
    return QProxyStyle::pixelMetric(metric, option, widget);
}

// ------------------------------------------------------------- helpers

void setSkin(QWidget *widget, const QString &skin)
{
    // Setting the skin a widget already has costs no repolish and no repaint, so this can be
    // called freely.
    if (widget->property("skin").toString() == skin)
        return;
    widget->setProperty("skin", skin);
    // A widget that was not polished yet gets the new skin when Qt first polishes it. One that was
    // must go through polish() again for the attributes and followers its new skin needs.
    if (widget->testAttribute(Qt::WA_WState_Polished)) {
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }
    widget->update();
}

// The colour goes into every text role and group, and a button's role is moved as well. That role
// is what pushLook() and toolText() look at to know that the button has a colour of its own.
void setForeground(QWidget *widget, const QColor &color)
{
    const QPalette palette = withText(widget->palette(), color);
    if (palette != widget->palette())
        widget->setPalette(palette);
    if (qobject_cast<QAbstractButton *>(widget) && widget->foregroundRole() != QPalette::WindowText)
        widget->setForegroundRole(QPalette::WindowText);
}

void clearForeground(QWidget *widget)
{
    // A widget with neither an own palette nor the WindowText role has nothing to undo. A label
    // has that role by default and so goes on, which is harmless.
    if (!widget->testAttribute(Qt::WA_SetPalette) && widget->foregroundRole() != QPalette::WindowText)
        return;
    // Resets the whole palette and not just its text, so a fill from setSurface() goes too; set
    // the surface again afterwards if it should stay.
    widget->setPalette(QPalette());
    if (qobject_cast<QAbstractButton *>(widget))
        widget->setForegroundRole(QPalette::ButtonText);
}

void setPasswordCharacter(QLineEdit *edit, QChar character)
{
    // Kept as a number because a style hint is an int: the bullet U+2022 is stored as 8226, and
    // styleHint() hands it back.
    edit->setProperty("skinPasswordCharacter", int(character.unicode()));
    // The field reads the character from its style as the style changes.
    QEvent changed(QEvent::StyleChange);
    // sendEvent() delivers at once, so an event on the stack is enough. The property must be set
    // before it, since the field asks for the character while handling it.
    QCoreApplication::sendEvent(edit, &changed);
}

// The fill is kept in the palette's Window role, from which the drawing code takes it; the rest
// goes into properties. It is written to all three groups so that a disabled surface keeps its
// colour.
void setSurface(QWidget *widget, const QColor &fill, int radius, const QColor &border, int borderWidth)
{
    QPalette palette = widget->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Window, fill);
    if (palette != widget->palette())
        widget->setPalette(palette);
    widget->setProperty("skin", QStringLiteral("surface"));
    widget->setProperty("skinRadius", radius);
    widget->setProperty("skinBorderColor", border);
    // An invalid border colour stores a width of 0, whatever width was asked for.
    widget->setProperty("skinBorder", border.isValid() ? borderWidth : 0);
    // The skin was set directly and not through setSkin(), so no repolish follows and the
    // attribute that makes Qt ask for the background is set here.
    if (!qobject_cast<QAbstractButton *>(widget))
        widget->setAttribute(Qt::WA_StyledBackground);
    widget->update();
}

// Takes effect on push buttons with the surface skin, where pushLook() reads it. An invalid colour
// leaves the normal fill under the pointer.
void setHoverFill(QWidget *widget, const QColor &fill)
{
    widget->setProperty("skinHover", fill);
    widget->update();
}

// An invalid colour leaves that part to the button's usual look, so fill or text can be set alone.
// applyChecked() uses them while the button is enabled and checked.
void setCheckedLook(QAbstractButton *button, const QColor &fill, const QColor &text)
{
    button->setProperty("skinCheckedFill", fill);
    button->setProperty("skinCheckedText", text);
    button->update();
}

void setSurfaceEdges(QWidget *widget, const QColor &fill, const QColor &border, Qt::Edges edges, int borderWidth)
{
    // Sets the skin, fill and border width that the edges build on. The radius is 0 because this
    // variant is drawn from plain rects.
    setSurface(widget, fill, 0, border, borderWidth);
    widget->setProperty("skinBorderEdges", int(edges));
    widget->update();
}

void setToolPadding(QToolButton *button, QSize padding)
{
    button->setProperty("skinPadding", padding);
    // The padding is part of the size hint, so the layout must ask again; a repaint alone would
    // put the new padding into the old size.
    button->updateGeometry();
    button->update();
}

void setPixelSize(QWidget *widget, int pixels)
{
    QFont font = widget->font();
    // A font sized in points reports -1 here, so it differs from a real pixel size and is
    // replaced.
    if (font.pixelSize() == pixels)
        return;
    font.setPixelSize(pixels);
    widget->setFont(font);
}

// An invalid padding, such as a default QSize, leaves an earlier one in force, while 0 by 0 is
// valid and removes the space. The alignment is read by drawSideLabel(), which acts on left and
// right and leaves a centred label to the base style.
void setButtonLayout(QAbstractButton *button, Qt::Alignment alignment, QSize padding)
{
    button->setProperty("skinAlign", int(alignment));
    if (padding.isValid())
        button->setProperty("skinPadding", padding);
    button->updateGeometry();
    button->update();
}

QColor skinErrorColor(const QWidget *widget)
{
    const AppearanceTheme *theme = appearanceThemeOf(widget);
    // Below no root there is no theme to ask, so an opaque red stands in and error text remains
    // recognisable.
    return theme ? theme->scheme.error : QColor::fromRgba(0xFFBA1A1A);
}

} // namespace quillon
