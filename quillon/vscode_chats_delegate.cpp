/*
 * Measures and paints one chat row as a card, with sizeHint and paint sharing the same helpers so
 * that the height reserved is the height drawn. Both build the lines with linesOf and the text
 * width with textWidth, then cardHeight adds up the lines; paint walks the same lines again,
 * shortening and measuring each as cardHeight did. Nothing is kept between calls, so a change to a
 * line's font, gap or width has to go through these helpers, or text will overlap or be clipped.
 */
#include "vscode_chats_delegate.h"

#include "appearance_theme.h"
#include "home_icons.h"
#include "row_list_view.h"
#include "vscode_chats_model.h"

#include <QPainter>

namespace quillon {

namespace {

constexpr int kBadge = 36;
constexpr int kGlyph = 22;
constexpr int kArrow = 18;
constexpr int kSideMargin = 12;
constexpr int kEndMargin = 10;
constexpr int kLineGap = 2;

QFont smallOf(QFont font)
{
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

QFont nameOf(QFont font)
{
    font.setWeight(QFont::DemiBold);
    return font;
}

// One line of the card: its text, font, colour, and whether it takes two lines.
struct Line {
    QString text;
    QFont font;
    QColor colour;
    bool twoLines = false;
};

// The colours of the card, taken from the list's page.
struct Look {
    QColor ink;
    QColor muted;
    QColor surface;
    QColor white;
    QColor text;
};

// The text colour comes from the palette of the view's parent, or of the view itself when it has
// none. Without a view it stays an invalid colour.
Look lookOf(const QWidget *view)
{
    const QWidget *page = view && view->parentWidget() ? view->parentWidget() : view;
    Look look;
    look.ink = skinColor(view, QColor(defaultLook::darkInk));
    look.muted = skinColor(view, QColor(defaultLook::mutedText));
    look.surface = skinColor(view, QColor(defaultLook::paleGreen));
    look.white = skinColor(view, QColor(defaultLook::white));
    look.text = page ? page->palette().color(QPalette::WindowText) : QColor();
    return look;
}

// The order of the pushes is the order from top to bottom. An optional line whose role gives no
// value is left out, so the card gets shorter instead of showing a blank. The name and status
// lines are added even when empty, so the result holds at least two lines.
std::vector<Line> linesOf(const QModelIndex &index, const QFont &font, const Look &look)
{
    std::vector<Line> lines;
    lines.push_back({index.data(VscodeChatsModel::NameRole).toString(), nameOf(font), look.text, true});
    const QVariant archived = index.data(VscodeChatsModel::ArchivedRole);
    if (archived.isValid())
        lines.push_back({archived.toString(), smallOf(font), look.text, false});
    const QVariant last = index.data(VscodeChatsModel::LastRole);
    if (last.isValid())
        lines.push_back({last.toString(), font, look.text, true});
    lines.push_back({index.data(VscodeChatsModel::StatusRole).toString(), smallOf(font), look.muted, false});
    const QVariant time = index.data(VscodeChatsModel::TimeRole);
    if (time.isValid())
        lines.push_back({time.toString(), smallOf(font), look.muted, false});
    return lines;
}

// The height a line's label takes: a shortened line its one or two lines
// and two pixels, any other a label's own height for its text.
int lineHeight(const QWidget *view, const Line &line, const QString &shown)
{
    // A text that only had its line breaks flattened also differs from the original and is
    // measured here, as one line when it holds no break.
    if (line.twoLines && shown != line.text)
        return QFontMetrics(line.font).lineSpacing() * (shown.contains(u'\n') ? 2 : 1) + 2;
    return labelHeight(const_cast<QWidget *>(view), line.font, shown);
}

int textWidth(int rowWidth, const QWidget *view)
{
    const int spacing = styleSpacing(view);
    // With a row of 400 and a spacing of 6 this gives 400 - 24 - 36 - 18 - 12 = 310. The floor of
    // 1 matters because twoLines returns the text uncut for a width of 0 or less.
    return std::max(1, rowWidth - 2 * kSideMargin - kBadge - kArrow - 2 * spacing);
}

int cardHeight(const QWidget *view, const std::vector<Line> &lines, int width)
{
    int height = 0;
    for (const Line &line : lines) {
        const QString shown = line.twoLines ? VscodeChatsDelegate::twoLines(line.font, line.text, width) : line.text;
        height += lineHeight(view, line, shown) + kLineGap;
    }
    // The loop adds a gap after the last line too, so one is taken back.
    height -= kLineGap;
    // Short text still leaves room for the badge: the least height is 36 + 20 = 56.
    return std::max(kBadge, height) + 2 * kEndMargin;
}

} // namespace

QString VscodeChatsDelegate::twoLines(const QFont &font, const QString &text, int width)
{
    const QFontMetrics metrics(font);
    // Flattening first means that a break in the result can only be the one put in below, which
    // lineHeight relies on to tell one line from two.
    const QString flat = QString(text).replace(u'\n', u' ');
    if (width <= 0 || metrics.horizontalAdvance(flat) <= width)
        return flat;
    int fit = 0;
    while (fit < flat.size() && metrics.horizontalAdvance(flat.left(fit + 1)) <= width)
        ++fit;
    // The search starts at the character just after the fitted part. For "hello world" with 5
    // characters fitting, the blank at 5 is found and "hello" stays whole. A blank at 0 is
    // refused, as it would leave the first line empty.
    const int blank = flat.lastIndexOf(u' ', fit);
    if (blank > 0)
        fit = blank;
    return flat.left(fit) + u'\n' + metrics.elidedText(flat.mid(fit).trimmed(), Qt::ElideRight, width);
}

QSize VscodeChatsDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const int width = rowWidthOf(option);
    int height = cardHeight(option.widget, linesOf(index, option.font, lookOf(option.widget)), textWidth(width, option.widget));
    // The cards stand one under another with the style's spacing between.
    if (index.row() + 1 < index.model()->rowCount(index.parent()))
        height += styleSpacing(option.widget);
    return {width, height};
}

void VscodeChatsDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const Look look = lookOf(option.widget);
    const std::vector<Line> lines = linesOf(index, option.font, look);
    const int spacing = styleSpacing(option.widget);
    const int width = textWidth(option.rect.width(), option.widget);
    // The option's rectangle may include the spacing below the card, so the height is computed
    // again rather than taken from it.
    const QRect card(option.rect.left(), option.rect.top(), option.rect.width(), cardHeight(option.widget, lines, width));
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(look.surface);
    painter->drawRoundedRect(card, 12, 12);
    const auto *rows = qobject_cast<const RowListView *>(option.widget);
    // In a view that is not a RowListView the cast gives null and no focus ring is drawn.
    if ((option.state & QStyle::State_HasFocus) && rows && rows->showsFocus()) {
        painter->setPen(QPen(look.ink, 2));
        painter->setBrush(Qt::NoBrush);
        // A pen 2 wide is centred on its path, so an inset of 1 keeps the ring inside the card,
        // and the radius shrinks from 12 to 11 with it.
        painter->drawRoundedRect(QRectF(card).adjusted(1, 1, -1, -1), 11, 11);
    }

    const QRect badge(card.left() + kSideMargin, card.top() + kEndMargin, kBadge, kBadge);
    painter->setPen(Qt::NoPen);
    painter->setBrush(look.white);
    painter->drawEllipse(badge);
    const QPixmap glyph = homeIcon(QStringLiteral("bubble"), look.ink, kGlyph).pixmap(kGlyph, kGlyph);
    painter->drawPixmap(QRect(badge.left() + (kBadge - kGlyph) / 2, badge.top() + (kBadge - kGlyph) / 2, kGlyph, kGlyph),
                        glyph);

    int y = card.top() + kEndMargin;
    // QRect::right() is the last pixel inside the badge, hence the 1 added to reach its true edge.
    const int left = badge.right() + 1 + spacing;
    for (const Line &line : lines) {
        const QString shown = line.twoLines ? twoLines(line.font, line.text, width) : line.text;
        const int height = lineHeight(option.widget, line, shown);
        painter->setFont(line.font);
        painter->setPen(line.colour);
        painter->drawText(QRect(left, y, width, height), Qt::AlignLeft | Qt::AlignVCenter, shown);
        y += height + kLineGap;
    }

    const QPixmap arrow = homeIcon(QStringLiteral("right"), look.muted, kArrow).pixmap(kArrow, kArrow);
    const QRect content = card.adjusted(kSideMargin, kEndMargin, -kSideMargin, -kEndMargin);
    painter->drawPixmap(QRect(content.right() + 1 - kArrow, content.top() + (content.height() - kArrow) / 2, kArrow, kArrow),
                        arrow);
    painter->restore();
}

} // namespace quillon
