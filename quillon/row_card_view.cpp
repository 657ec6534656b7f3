/*
 * Draws each row of a model as a card and lets mouse and keyboard press the card's buttons and
 * switches. place() turns a card, a rectangle and a font into positioned parts; measuring,
 * painting and hit testing go through it, so they agree while given the same width, font and
 * style. The list asks its layout for the height of all cards together, and again when rows,
 * width, font or style change. It holds the pointer position and the focused part, which the
 * delegate reads while painting. Clicks and keys both end in partPressed with the row's key and
 * the part's name.
 */
#include "row_card_view.h"

#include "appearance_theme.h"
#include "keyed_rows_model.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>

#include <algorithm>

namespace quillon {

namespace {

// The card's hairline border, its corners, and the padding of its buttons
// (as the buttons of the pages' other cards have them).
constexpr int kBorder = 1;
constexpr qreal kCardRadius = 12;
constexpr int kButtonGap = 6;
constexpr int kButtonPaddingY = 8;

QColor withAlpha(QColor colour, qreal alpha)
{
    colour.setAlphaF(alpha);
    return colour;
}

// Mixes the three colour channels linearly: a share of 0 gives `from`, 1 gives `to`, and 0.08 goes
// 8 % of the way. Alpha is not carried over, so the result is opaque.
QColor blend(const QColor &from, const QColor &to, qreal share)
{
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * share,
                            from.greenF() + (to.greenF() - from.greenF()) * share,
                            from.blueF() + (to.blueF() - from.blueF()) * share);
}

// The colours of the theme in force at the view, the palette's outside one.
struct Colours {
    QColor card, border, text, disabledText, divider;
    QColor primary, onPrimary, outline, onSurface;
    int buttonRadius = 20;
};

// The palette's text colours are set first and stand when no theme is found; a theme replaces them
// along with the rest. Without a theme, buttonRadius keeps its default of 20.
Colours coloursAt(const QWidget *view)
{
    const QPalette palette = view ? view->palette() : QPalette();
    Colours c;
    c.text = palette.color(QPalette::Active, QPalette::WindowText);
    c.disabledText = palette.color(QPalette::Disabled, QPalette::WindowText);
    if (const AppearanceTheme *theme = appearanceThemeOf(view)) {
        const AppearanceColorScheme &s = theme->scheme;
        // The card skin's own text colour, as its switches and labels have it.
        c.text = theme->bodyText;
        c.disabledText = blend(theme->windowBackground, s.onSurface, 0.38);
        c.card = theme->card;
        c.border = s.outlineVariant;
        c.divider = theme->divider;
        c.primary = s.primary;
        c.onPrimary = s.onPrimary;
        c.outline = s.outline;
        c.onSurface = s.onSurface;
        c.buttonRadius = theme->filledButtonRadius;
        return c;
    }
    c.card = palette.color(QPalette::Base);
    c.border = palette.color(QPalette::Mid);
    c.divider = palette.color(QPalette::Mid);
    c.primary = palette.color(QPalette::Highlight);
    c.onPrimary = palette.color(QPalette::HighlightedText);
    c.outline = palette.color(QPalette::Dark);
    c.onSurface = palette.color(QPalette::Text);
    return c;
}

QFont lineFont(const QFont &base, const RowCardLine &line)
{
    QFont font = base;
    if (line.bold)
        font.setBold(true);
    if (line.scale != 1.0)
        font.setPointSizeF(font.pointSizeF() * line.scale);
    return font;
}

int textHeight(const QFont &font, int width, const QString &text)
{
    // The height of about a million pixels leaves the wrapped text room to run down freely, so the
    // result is the text's own height. The width is held at 1 or more for cards narrower than
    // their padding.
    return QFontMetrics(font).boundingRect(QRect(0, 0, qMax(1, width), 1 << 20), Qt::TextWordWrap, text).height();
}

// As large as a push button of the skin with this text.
QSize buttonSize(const QFontMetrics &metrics, const RowCardButton &button)
{
    const bool text = button.skin == QLatin1String("text");
    const int border = button.skin == QLatin1String("outlined") ? 1 : 0;
    const QSize content = metrics.size(Qt::TextShowMnemonic, button.text);
    // For a text measuring 50 by 16, a filled button is 50 + 40 = 90 by 32, an outlined one 92 by
    // 34 because its border adds a pixel on each side, and a text one 50 + 24 = 74 by 32.
    return {content.width() + 2 * (text ? 12 : 20) + 2 * border, content.height() + 2 * kButtonPaddingY + 2 * border};
}

// As large as a check box with this text. The switch's measures are asked
// of the style without the view: for an item view the style would measure
// an item's check, not a check box.
QSize checkSize(const QStyle *style, const QFont &font, const QString &text, int room)
{
    const QWidget *view = nullptr;
    const QFontMetrics metrics(font);
    QSize content = style ? style->itemTextRect(metrics, QRect(), Qt::TextShowMnemonic, false, text).size()
                          : metrics.size(Qt::TextShowMnemonic, text);
    QStyleOptionButton option;
    option.text = text;
    option.fontMetrics = metrics;
    QSize size = style ? style->sizeFromContents(QStyle::CT_CheckBox, &option, content, view) : content;
    if (size.width() > room) {
        // A switch narrower than its text wraps the text below itself.
        const int extra = size.width() - content.width();
        // The extra is what the style adds beside the text for the box and its spacing. If a text
        // 220 wide makes the switch 242 wide in a room of 200, the extra is 22 and the text is
        // wrapped at 178.
        content = QSize(room - extra, textHeight(font, room - extra, text));
        size = style ? style->sizeFromContents(QStyle::CT_CheckBox, &option, content, view) : content;
    }
    return size;
}

// Where each part of a card stands inside the card's box. A part points
// into the card it was placed from, which must outlive it.
struct Part {
    const RowCardLine *line = nullptr;
    const RowCardButton *button = nullptr;
    QRect rect;      // the whole part
    QRect indicator; // a switch's box
    QRect label;     // a switch's text
    QFont font;
};

struct Placed {
    std::vector<Part> parts;
    int height = 0; // of the whole card
};

Placed place(const RowCard &card, const QRect &box, const QFont &base, const QWidget *view)
{
    Placed placed;
    const QStyle *style = view ? view->style() : nullptr;
    const int left = box.left() + kBorder + card.paddingSide;
    const int width = qMax(1, box.width() - 2 * (kBorder + card.paddingSide));
    int y = box.top() + kBorder + card.paddingTop;
    bool first = true;
    for (const RowCardLine &line : card.lines) {
        if (!first)
            y += line.gap;
        first = false;
        const int x = left + line.indent;
        const int room = qMax(1, width - line.indent);
        switch (line.kind) {
        case RowCardLine::Text: {
            Part part{&line, nullptr, {}, {}, {}, lineFont(base, line)};
            part.rect = QRect(x, y, room, textHeight(part.font, room, line.text));
            y += part.rect.height();
            placed.parts.push_back(part);
            break;
        }
        case RowCardLine::Divider:
            // A divider runs across the whole content width and ignores the line's indent.
            placed.parts.push_back({&line, nullptr, QRect(left, y, width, 1), {}, {}, base});
            y += 1;
            break;
        case RowCardLine::Check: {
            Part part{&line, nullptr, {}, {}, {}, lineFont(base, line)};
            const QSize size = checkSize(style, part.font, line.text, room);
            part.rect = QRect(QPoint(x, y), size);
            QStyleOptionButton option;
            option.rect = part.rect;
            option.text = line.text;
            option.fontMetrics = QFontMetrics(part.font);
            // A new style option takes the application's layout direction. Fixing it here keeps
            // the box left of the text, in line with the left-aligned label that paint() draws,
            // even in a right-to-left application.
            option.direction = Qt::LeftToRight;
            part.indicator = style ? style->subElementRect(QStyle::SE_CheckBoxIndicator, &option, nullptr)
                                   : QRect(x, y, 16, 16);
            part.label = style ? style->subElementRect(QStyle::SE_CheckBoxContents, &option, nullptr)
                               : part.rect.adjusted(22, 0, 0, 0);
            y += size.height();
            placed.parts.push_back(part);
            break;
        }
        case RowCardLine::Buttons: {
            const QFontMetrics metrics(base);
            int at = x;
            int rowHeight = 0;
            // Index of the first part in the row being filled. Buttons are first put at the row's
            // top; its height is known once the last one is in, and centre() then moves the parts
            // from here on.
            std::size_t rowStart = placed.parts.size();
            // The buttons of a row stand on its middle, the lower ones centred.
            const auto centre = [&] {
                for (std::size_t each = rowStart; each < placed.parts.size(); ++each) {
                    QRect &rect = placed.parts[each].rect;
                    // With buttons 34 and 32 high in one row, the lower one moves down by (34 -
                    // 32) / 2 = 1.
                    rect.moveTop(y + (rowHeight - rect.height()) / 2);
                }
            };
            for (const RowCardButton &button : line.buttons) {
                const QSize size = buttonSize(metrics, button);
                // A row wider than the card goes on below, not past its edge.
                if (at > x && at + size.width() > x + room) {
                    // With a room of 200, a button 90 wide leaves the next one at 96; if that is
                    // 110 wide it would end at 206, so it wraps. The first button of a row stays
                    // where it is even when wider than the room, as moving it would only leave an
                    // empty row. The finished row is centred before y, rowHeight and rowStart
                    // change, because centre() reads all three by reference.
                    centre();
                    y += rowHeight + kButtonGap;
                    at = x;
                    rowHeight = 0;
                    rowStart = placed.parts.size();
                }
                placed.parts.push_back({&line, &button, QRect(QPoint(at, y), size), {}, {}, base});
                at += size.width() + kButtonGap;
                rowHeight = qMax(rowHeight, size.height());
            }
            centre();
            y += rowHeight;
            break;
        }
        }
    }
    placed.height = y + card.paddingBottom + kBorder - box.top();
    return placed;
}

// A row that gives no card yields a default one without lines, which still measures 1 + 12 + 12 +
// 1 = 26 pixels.
RowCard cardOf(const QModelIndex &index) { return index.data(kRowCardRole).value<RowCard>(); }

// An index without a model counts as last, so it gets no gap below.
bool lastRow(const QModelIndex &index)
{
    return !index.model() || index.row() + 1 >= index.model()->rowCount(index.parent());
}

// Text wraps at the width given here, so the viewport's own width is preferred; the option's
// rectangle serves for other widgets or none.
int viewportWidth(const QStyleOptionViewItem &option)
{
    if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget))
        return view->viewport()->width();
    return option.rect.width();
}

void paintButton(QPainter *painter, const Part &part, const Colours &c, bool hovered)
{
    const RowCardButton &button = *part.button;
    // A skin that is neither \"outlined\" nor \"text\" is painted as filled, and buttonSize()
    // measures it as filled too, so an unknown skin still gets a matching size and look.
    const bool filled = button.skin != QLatin1String("outlined") && button.skin != QLatin1String("text");
    const bool outlined = button.skin == QLatin1String("outlined");
    QColor fill = Qt::transparent;
    QColor text = c.primary;
    QColor border = outlined ? c.outline : QColor(Qt::transparent);
    if (filled) {
        fill = hovered ? blend(c.primary, c.onPrimary, 0.08) : c.primary;
        text = c.onPrimary;
    } else if (hovered) {
        fill = withAlpha(c.primary, 0.08);
    }
    if (!button.enabled) {
        text = withAlpha(c.onSurface, 0.38);
        fill = filled ? withAlpha(c.onSurface, 0.12) : QColor(Qt::transparent);
        if (outlined)
            border = withAlpha(c.onSurface, 0.12);
    }
    // Half a pixel in on each side, a pen one pixel wide covers whole pixels and stays inside the
    // part's rectangle.
    const QRectF shape = QRectF(part.rect).adjusted(0.5, 0.5, -0.5, -0.5);
    // The radius stops at a half circle: a button 32 high has a shape 31 high, so a theme radius
    // of 20 becomes 15.5.
    const qreal radius = qMin<qreal>(c.buttonRadius, shape.height() / 2);
    painter->setPen(outlined ? QPen(border, 1) : Qt::NoPen);
    painter->setBrush(fill);
    painter->drawRoundedRect(shape, radius, radius);
    painter->setPen(text);
    painter->setFont(part.font);
    painter->drawText(part.rect, Qt::AlignCenter | Qt::TextSingleLine, button.text);
}

} // namespace

int RowCardDelegate::rowHeight(const QModelIndex &index, int width, const QWidget *view) const
{
    const QFont font = view ? view->font() : QFont();
    // The card is a temporary that dies at the end of this statement, and the parts point into it.
    // Taking the height alone is fine; keeping the Placed value would leave its pointers dangling.
    const int card = place(cardOf(index), QRect(0, 0, width, 0), font, view).height;
    // The gap belongs to the row, not to the card, so the row's rectangle is taller than the card
    // in all rows but the last.
    return card + (lastRow(index) ? 0 : kCardGap);
}

QSize RowCardDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const int width = viewportWidth(option);
    return {width, rowHeight(index, width, option.widget)};
}

void RowCardDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const RowCard card = cardOf(index);
    // Must be laid out from the same rectangle and font as areas() uses, or presses would land
    // beside what is drawn. The card is held in a local because the parts point into it.
    const Placed placed = place(card, option.rect, option.font, option.widget);
    const Colours c = coloursAt(option.widget);
    const auto *list = qobject_cast<const RowCardList *>(option.widget);
    // In a view other than RowCardList there is no pointer and no focused part, so cards are drawn
    // without hover or focus frame.
    const std::optional<QPoint> pointer = list ? list->pointer() : std::nullopt;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The height comes from the layout rather than from option.rect, which also holds the gap to
    // the next card; that strip stays unpainted.
    const QRectF box = QRectF(option.rect.left(), option.rect.top(), option.rect.width(), placed.height)
                           .adjusted(0.5, 0.5, -0.5, -0.5);
    painter->setPen(QPen(c.border, kBorder));
    painter->setBrush(c.card);
    painter->drawRoundedRect(box, kCardRadius, kCardRadius);
    for (const Part &part : placed.parts) {
        if (part.button) {
            paintButton(painter, part, c, part.button->enabled && pointer && part.rect.contains(*pointer));
            continue;
        }
        switch (part.line->kind) {
        case RowCardLine::Divider:
            painter->fillRect(part.rect, c.divider);
            break;
        case RowCardLine::Check: {
            QStyleOptionButton box;
            box.initFrom(option.widget);
            // A check box's colours inside a card: the root's palette under
            // the card's background and text colour.
            if (const AppearanceTheme *theme = appearanceThemeOf(option.widget)) {
                box.palette = theme->palette();
                for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
                    box.palette.setColor(group, QPalette::Base, c.card);
                    box.palette.setColor(group, QPalette::Window, c.card);
                }
                for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
                    box.palette.setColor(group, QPalette::Text, theme->bodyText);
                    box.palette.setColor(group, QPalette::WindowText, theme->bodyText);
                }
            }
            box.rect = part.indicator;
            // The state is assigned, not added to, so what initFrom() took from the list, such as
            // its focus, does not show on each switch.
            box.state = (part.line->enabled ? QStyle::State_Enabled : QStyle::State_None)
                        | (part.line->checked ? QStyle::State_On : QStyle::State_Off);
            if (!part.line->enabled)
                box.palette.setCurrentColorGroup(QPalette::Disabled);
            if (QStyle *style = option.widget ? option.widget->style() : nullptr)
                style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, nullptr);
            painter->setPen(part.line->enabled ? c.text : c.disabledText);
            painter->setFont(part.font);
            painter->drawText(part.label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, part.line->text);
            break;
        }
        // Text lines end up here. Button lines do not, since each of their parts carries a button
        // and was painted above.
        default:
            painter->setPen(c.text);
            painter->setFont(part.font);
            painter->drawText(part.rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, part.line->text);
            break;
        }
    }
    // The part the keyboard presses, framed as a focused button is.
    if (list && list->hasFocus() && list->focusedKey() == index.data(kRowKeyRole).toString()) {
        // Drawn after the parts so that none of them covers the frame. A part is known by its name
        // alone within the card, so names must be unique there: two parts sharing one would both
        // be framed.
        for (const Part &part : placed.parts) {
            const QString name = part.button ? part.button->name : part.line->name;
            if (name.isEmpty() || name != list->focusedPart())
                continue;
            QStyleOptionFocusRect frame;
            frame.rect = part.rect.adjusted(-2, -2, 2, 2);
            frame.palette = option.palette;
            frame.state = QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
            if (QStyle *style = option.widget ? option.widget->style() : nullptr)
                style->drawPrimitive(QStyle::PE_FrameFocusRect, &frame, painter, nullptr);
        }
    }
    painter->restore();
}

// Places the card as paint() does and reports its buttons and switches, disabled ones included
// with their flag. Text and dividers give no area, so a press on them is left to the view. Font
// and style come from the delegate's parent, which therefore has to be the view it draws for.
std::vector<RowArea> RowCardDelegate::areas(const QRect &row, const QModelIndex &index) const
{
    const auto *view = qobject_cast<const QWidget *>(parent());
    const RowCard card = cardOf(index);
    const Placed placed = place(card, row, view ? view->font() : QFont(), view);
    std::vector<RowArea> found;
    for (const Part &part : placed.parts) {
        if (part.button)
            found.push_back({part.button->name, part.rect, part.button->enabled});
        else if (part.line->kind == RowCardLine::Check)
            found.push_back({part.line->name, part.rect, part.line->enabled});
    }
    return found;
}

// ---- the list ------------------------------------------------------------------------

RowCardList::RowCardList(QWidget *parent) : QListView(parent)
{
    // The list is passed as parent because areas() takes its font and style from there.
    _delegate = new RowCardDelegate(this);
    setItemDelegate(_delegate);
    setFrameShape(QFrame::NoFrame);
    // With no scroll bars, the cards are shown in full by making the list as tall as they are; see
    // the size hints below.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::StrongFocus);
    setResizeMode(QListView::Adjust);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Without tracking, move events arrive only while a button is held, and the hover colour would
    // not follow the pointer.
    setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(_delegate, &RowAreaDelegate::areaClicked, this,
            [this](const QModelIndex &index, const QString &area, const QRect &) {
                // A pressed part takes the focus, as a pressed button does.
                focusPart(index, area);
                // The part is set before the focus is asked for: focusInEvent() picks the first
                // part when none is remembered, and would otherwise do so here.
                setFocus(Qt::MouseFocusReason);
                Q_EMIT partPressed(index.data(kRowKeyRole).toString(), area);
            });
}

// The old model is let go first, while model() still returns it. Each kind of change is then tied
// to contentChanged(), as adding, removing or moving rows can also change which card is last and
// goes without a gap.
void RowCardList::setModel(QAbstractItemModel *model)
{
    if (QAbstractItemModel *old = this->model())
        disconnect(old, nullptr, this, nullptr);
    QListView::setModel(model);
    if (!model)
        return;
    const auto changed = [this] { contentChanged(); };
    connect(model, &QAbstractItemModel::rowsInserted, this, changed);
    connect(model, &QAbstractItemModel::rowsRemoved, this, changed);
    connect(model, &QAbstractItemModel::rowsMoved, this, changed);
    connect(model, &QAbstractItemModel::dataChanged, this, changed);
    connect(model, &QAbstractItemModel::modelReset, this, changed);
    connect(model, &QAbstractItemModel::layoutChanged, this, changed);
    contentChanged();
}

void RowCardList::contentChanged()
{
    // A card that changed may have changed its height, and the last card
    // its gap.
    scheduleDelayedItemsLayout();
    // Laying out the items again does not resize the list itself; this makes the parent layout ask
    // for the size hints anew.
    updateGeometry();
}

// Sums the row heights the delegate would give at this width. With no frame and no scroll bars the
// list is as wide as its viewport, so the sum matches the rows as laid out; spacing set on the
// view would have to be added here.
int RowCardList::heightForWidth(int width) const
{
    const QAbstractItemModel *source = model();
    if (!source)
        return 0;
    int height = 0;
    for (int row = 0; row < source->rowCount(rootIndex()); ++row)
        height += _delegate->rowHeight(source->index(row, 0, rootIndex()), width, this);
    return height;
}

QSize RowCardList::sizeHint() const { return {240, heightForWidth(width())}; }

// The same full height as in sizeHint(), so a layout does not squeeze the list and cut off cards
// that could not be scrolled to with a bar.
QSize RowCardList::minimumSizeHint() const { return {120, heightForWidth(width())}; }

bool RowCardList::viewportEvent(QEvent *event)
{
    const auto repaintAt = [this](const std::optional<QPoint> &point) {
        if (point) {
            const QModelIndex index = indexAt(*point);
            if (index.isValid())
                viewport()->update(visualRect(index));
        }
    };
    if (event->type() == QEvent::MouseMove) {
        const QPoint at = static_cast<QMouseEvent *>(event)->position().toPoint();
        const std::optional<QPoint> before = _pointer;
        _pointer = at;
        // Both places are repainted: the row left behind has to lose its hover colour and the row
        // now under the pointer may gain one. The position is stored first, since painting reads
        // it.
        repaintAt(before);
        repaintAt(_pointer);
    } else if (event->type() == QEvent::Leave) {
        const std::optional<QPoint> before = _pointer;
        _pointer.reset();
        repaintAt(before);
    }
    return QListView::viewportEvent(event);
}

void RowCardList::resizeEvent(QResizeEvent *event)
{
    QListView::resizeEvent(event);
    // The hints depend on the current width, so a new width can need a new height. A change of
    // height alone usually answers our own hint, and asking again for it would make the layout run
    // for nothing.
    if (width() != _laidOutWidth) {
        _laidOutWidth = width();
        updateGeometry();
    }
}

bool RowCardList::event(QEvent *event)
{
    // The base goes first, because it lets the style polish the widget, which can set the
    // background that showPageBehind() then takes off.
    const bool handled = QListView::event(event);
    if (event->type() == QEvent::Polish)
        showPageBehind();
    return handled;
}

void RowCardList::changeEvent(QEvent *event)
{
    QListView::changeEvent(event);
    // Both a font and a style change the measures of text and switches, so the rows are laid out
    // and the height asked for again. A new style can also bring back the background.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        if (event->type() == QEvent::StyleChange)
            showPageBehind();
        scheduleDelayedItemsLayout();
        updateGeometry();
    }
}

void RowCardList::showPageBehind()
{
    // The root's rule for item views fills their background; the cards sit
    // on the page's, as the page's other cards do.
    setAttribute(Qt::WA_StyledBackground, false);
    viewport()->setAutoFillBackground(false);
}

} // namespace quillon

namespace quillon {

QString RowCardList::focusedKey() const { return _focusRow.isValid() ? _focusRow.data(kRowKeyRole).toString() : QString(); }

// Gives the enabled parts in row order and, within a card, in layout order; this is the order in
// which Tab visits them. It is built anew at each call and lays out every card, so the result
// reflects the model as it is now.
std::vector<RowCardList::Place> RowCardList::pressableParts() const
{
    std::vector<Place> found;
    const QAbstractItemModel *source = model();
    if (!source)
        return found;
    for (int row = 0; row < source->rowCount(rootIndex()); ++row) {
        const QModelIndex index = source->index(row, 0, rootIndex());
        for (const RowArea &area : _delegate->areas(visualRect(index), index)) {
            if (area.enabled)
                found.push_back({index, area.name});
        }
    }
    return found;
}

// Repaints the row that loses the frame as well as the one that gains it. An invalid index with an
// empty name clears the focused part.
void RowCardList::focusPart(const QModelIndex &row, const QString &part)
{
    if (_focusRow.isValid())
        viewport()->update(visualRect(_focusRow));
    _focusRow = row;
    _focusPart = part;
    if (_focusRow.isValid())
        viewport()->update(visualRect(_focusRow));
}

bool RowCardList::moveFocus(bool next)
{
    const std::vector<Place> parts = pressableParts();
    if (parts.empty())
        return false;
    const auto same = [this](const Place &place) { return place.row == _focusRow && place.part == _focusPart; };
    const auto current = std::find_if(parts.begin(), parts.end(), same);
    // When the remembered part is gone or disabled, the search starts just outside the list. With
    // three parts, going forward starts at -1 and lands on 0, going back starts at 3 and lands on
    // 2. Stepping forward from 2 gives 3, which is past the end: the answer is false and the
    // focused part stays as it was.
    std::ptrdiff_t at = current == parts.end() ? (next ? -1 : std::ptrdiff_t(parts.size())) : current - parts.begin();
    at += next ? 1 : -1;
    if (at < 0 || at >= std::ptrdiff_t(parts.size()))
        return false;
    focusPart(parts[std::size_t(at)].row, parts[std::size_t(at)].part);
    return true;
}

void RowCardList::focusInEvent(QFocusEvent *event)
{
    QListView::focusInEvent(event);
    const bool back = event->reason() == Qt::BacktabFocusReason;
    if (event->reason() == Qt::TabFocusReason || back) {
        // Coming in by Tab forgets the earlier part, so the focus enters at the first part going
        // forward and at the last going back.
        focusPart(QModelIndex(), QString());
        if (!moveFocus(!back))
            // Nothing here to press: the focus goes on past the list.
            QWidget::focusNextPrevChild(!back);
        return;
    }
    // With other reasons, such as a click or the window becoming active again, a remembered part
    // is kept and the first one is chosen only when there is none.
    if (_focusPart.isEmpty())
        moveFocus(true);
    if (_focusRow.isValid())
        viewport()->update(visualRect(_focusRow));
}

// The focused part is remembered; the repaint just takes away its frame, which paint() draws while
// the list has the focus.
void RowCardList::focusOutEvent(QFocusEvent *event)
{
    QListView::focusOutEvent(event);
    if (_focusRow.isValid())
        viewport()->update(visualRect(_focusRow));
}

bool RowCardList::focusNextPrevChild(bool next)
{
    // Tab walks through the parts inside the list first. At either end moveFocus() answers false,
    // and the focus passes to the next widget.
    if (hasFocus() && moveFocus(next))
        return true;
    return QWidget::focusNextPrevChild(next);
}

void RowCardList::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && _focusRow.isValid()) {
        // The remembered part may have been disabled or removed since it got the focus, so it is
        // looked up among the pressable ones first. If it is not there, the key goes to the base
        // class. After the signal the method returns at once, as a handler may have changed the
        // rows.
        for (const Place &place : pressableParts()) {
            if (place.row == _focusRow && place.part == _focusPart) {
                Q_EMIT partPressed(focusedKey(), _focusPart);
                event->accept();
                return;
            }
        }
    }
    QListView::keyPressEvent(event);
}

} // namespace quillon
