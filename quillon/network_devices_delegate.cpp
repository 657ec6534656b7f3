/*
 * Lays out, sizes and paints the cards of a device list and names their clickable areas.
 * placesOf() measures a row and answers where its card, badge, text lines, arrow and button stand;
 * areas(), sizeHint() and paint() all go through it, so clicks and drawing share one layout. The
 * content comes from NetworkDevicesModel's roles, and an empty action role means a card without a
 * button. The buttons are painted after a single pattern button instead of being widgets of their
 * own.
 */
#include "network_devices_delegate.h"

#include "appearance_theme.h"
#include "home_icons.h"
#include "network_devices_model.h"
#include "row_list_view.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QPushButton>

namespace quillon {

namespace {

constexpr int kBadge = 40;

// Where a card's parts stand in its row; the sizes are those of the card's
// widgets laid out by the style: its layout's margins inside a one-pixel
// edge, the style's spacing, word-wrapped lines.
struct CardPlaces {
    QRect card;
    QRect badge;
    std::vector<QRect> lines; // name, presence, platform, number
    QRect arrow;
    QRect button;
};

QFont boldOf(QFont font)
{
    font.setBold(true);
    return font;
}

QFont arrowFont(QFont font)
{
    font.setPointSizeF(font.pointSizeF() * 1.6);
    return font;
}

QStringList linesOf(const QModelIndex &index)
{
    return {index.data(NetworkDevicesModel::NameRole).toString(), index.data(NetworkDevicesModel::PresenceRole).toString(),
            index.data(NetworkDevicesModel::PlatformRole).toString(), index.data(NetworkDevicesModel::CodeRole).toString()};
}

// Takes just the position and width from the row; the heights come from the text wrapped to that
// width. That is why sizeHint() can pass a row of height 0.
CardPlaces placesOf(const QRect &row, const QFont &font, const QWidget *widget, const QModelIndex &index,
                    QPushButton *button)
{
    CardPlaces places;
    const int margin = styleMargin(widget) + 1;
    const int spacing = styleSpacing(widget);
    const QFont big = arrowFont(font);
    const QFontMetrics arrowMetrics(big);
    const int arrowWidth = arrowMetrics.horizontalAdvance(QStringLiteral("›"));
    const int textLeft = row.left() + margin + kBadge + spacing;
    // With a margin of 12, a spacing of 6, an arrow 8 wide and a row of 400 starting at 0, the
    // text starts at 58 and is 316 wide; it ends at 374 and the arrow starts at 380. A very narrow
    // row still gets a width of 1.
    const int textWidth = std::max(1, row.width() - 2 * margin - kBadge - 2 * spacing - arrowWidth);
    int y = row.top() + margin;
    const QStringList lines = linesOf(index);
    for (int i = 0; i < lines.size(); ++i) {
        const QFontMetrics metrics(i == 0 ? boldOf(font) : font);
        // The huge height leaves the wrapping bounded by the width alone. An empty text still
        // keeps one font height, so the lines below it do not move up.
        const int height = metrics.boundingRect(QRect(0, 0, textWidth, 1 << 20), Qt::TextWordWrap, lines[i]).height();
        places.lines.emplace_back(textLeft, y, textWidth, std::max(height, metrics.height()));
        y += places.lines.back().height() + spacing;
    }
    const int textBottom = y - spacing;
    const int contentHeight = std::max({kBadge, textBottom - (row.top() + margin), arrowMetrics.height()});
    places.card = QRect(row.left(), row.top(), row.width(), contentHeight + 2 * margin);
    places.badge = QRect(row.left() + margin, row.top() + margin, kBadge, kBadge);
    places.arrow = QRect(row.right() - margin - arrowWidth + 1, row.top() + margin, arrowWidth, contentHeight);
    // The rect stays null without an action, and sizeHint() and paint() test for that. bottom() is
    // the last pixel inside the card, hence the + 1 before the spacing. The font's height stands
    // in once the pattern button is gone.
    if (!index.data(NetworkDevicesModel::ActionRole).toString().isEmpty())
        places.button = QRect(row.left(), places.card.bottom() + 1 + spacing, row.width(),
                              button ? button->sizeHint().height() : QFontMetrics(font).height() + 18);
    return places;
}

// The card's rows stand one under another with the style's spacing between.
QRect cardRow(const QRect &rect, const QModelIndex &index, const QWidget *widget)
{
    const bool last = index.row() + 1 >= index.model()->rowCount(index.parent());
    return last ? rect : rect.adjusted(0, 0, 0, -styleSpacing(widget));
}

} // namespace

QString NetworkDevicesDelegate::actionText(const QString &action)
{
    if (action == QLatin1String("unblock"))
        return QStringLiteral("Разблокировать");
    if (action == QLatin1String("restore"))
        return QStringLiteral("Восстановить");
    return {};
}

NetworkDevicesDelegate::NetworkDevicesDelegate(QWidget *view)
    : RowAreaDelegate(view), _button(patternButton(view, QStringLiteral("outlined")))
{
    // The text is there for the height placesOf() measures; paint() passes each row's own text.
    _button->setText(actionText(QStringLiteral("unblock")));
}

// Must give the same places as paint(), or clicks would miss their target. There is no style
// option here, so the font and the style come from the list, the delegate's parent. The button's
// area bears the action's name, which the panel hands on to lifecycle().
std::vector<RowArea> NetworkDevicesDelegate::areas(const QRect &row, const QModelIndex &index) const
{
    const QWidget *view = qobject_cast<const QWidget *>(parent());
    const QFont font = view ? view->font() : QFont();
    const CardPlaces places = placesOf(cardRow(row, index, view), font, view, index, _button);
    std::vector<RowArea> areas{{QStringLiteral("details"), places.card, true}};
    const QString action = index.data(NetworkDevicesModel::ActionRole).toString();
    if (!action.isEmpty())
        areas.push_back({action, places.button, index.data(NetworkDevicesModel::ActionEnabledRole).toBool()});
    return areas;
}

QSize NetworkDevicesDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QRect row(0, 0, rowWidthOf(option), 0);
    const CardPlaces places = placesOf(row, option.font, option.widget, index, _button);
    // The row's top is 0, so bottom() + 1 is the height. A card 64 high with a button 32 high and
    // a spacing of 6 ends at 102; the gap to the next row makes it 108.
    int height = (places.button.isNull() ? places.card : places.button).bottom() + 1;
    if (index.row() + 1 < index.model()->rowCount(index.parent()))
        height += styleSpacing(option.widget);
    return {row.width(), height};
}

void NetworkDevicesDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const RowLook look = rowLook(option.widget);
    const CardPlaces places =
        placesOf(cardRow(option.rect, index, option.widget), option.font, option.widget, index, _button);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(look.cardBorder, 1));
    painter->setBrush(look.card);
    // Half a pixel inwards puts the one-pixel pen on pixel centres, so the edge stays sharp under
    // antialiasing.
    painter->drawRoundedRect(QRectF(places.card).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    const auto *rows = qobject_cast<const RowListView *>(option.widget);
    if ((option.state & QStyle::State_HasFocus) && rows && rows->showsFocus()) {
        painter->setPen(QPen(look.accent, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(places.card).adjusted(1, 1, -1, -1), 11, 11);
    }

    const bool active = index.data(NetworkDevicesModel::ActiveRole).toBool();
    const QColor presence = active ? skinAccentBackground(option.widget) : QColor(0x8a, 0x8f, 0x8c);
    QColor faint = presence;
    faint.setAlpha(40);
    painter->setPen(Qt::NoPen);
    painter->setBrush(faint);
    painter->drawEllipse(places.badge);
    const int glyph = kBadge * 3 / 5;
    const QPixmap icon = homeIcon(index.data(NetworkDevicesModel::IconRole).toString(), presence, glyph).pixmap(glyph);
    const QSize iconSize = icon.deviceIndependentSize().toSize();
    // center() of the 40-pixel badge rounds down to 19; less half of a 24-pixel icon and plus 1,
    // the icon starts at 8, which leaves 8 on both sides.
    painter->drawPixmap(QRect(places.badge.center() - QPoint(iconSize.width() / 2, iconSize.height() / 2) + QPoint(1, 1),
                              iconSize),
                        icon);

    const QStringList lines = linesOf(index);
    // The fonts must be those placesOf() measured with: bold for the name, plain for the rest.
    for (int i = 0; i < lines.size(); ++i) {
        painter->setFont(i == 0 ? boldOf(option.font) : option.font);
        painter->setPen(i == 1 ? presence : look.text);
        painter->drawText(places.lines[std::size_t(i)], Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, lines[i]);
    }
    painter->setFont(arrowFont(option.font));
    painter->setPen(look.text);
    painter->drawText(places.arrow, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("›"));

    if (!places.button.isNull()) {
        const QString action = index.data(NetworkDevicesModel::ActionRole).toString();
        if (_button)
            paintPushButton(painter, _button, places.button, actionText(action),
                            {index.data(NetworkDevicesModel::ActionEnabledRole).toBool(), rows && rows->hoveredArea(index) == action});
    }
    painter->restore();
}

} // namespace quillon
