/*
 * Lays out and paints device rows: an icon, a name and tool buttons on one line, with a control
 * widget under it for devices other than the owner's current one. placesOf() is the single source
 * of geometry for the height, the painting, the clickable areas and the control's position, so
 * these agree. The buttons are patterns made once in the constructor, then measured and painted
 * for each row.
 */
#include "resource_hosts_delegate.h"

#include "home_icons.h"
#include "resource_hosts_model.h"
#include "row_list_view.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QMenu>
#include <QPainter>
#include <QToolButton>
#include <QToolTip>

namespace quillon {

namespace {

constexpr int kIcon = 22;
// The row's line stands 4 pixels inside the row, above and below.
constexpr int kLineMargin = 4;

// The colour the panel draws its icons in.
QColor inkOf(const QWidget *view)
{
    // The parent's palette is preferred to the view's own; without a view the colour is invalid.
    const QWidget *page = view && view->parentWidget() ? view->parentWidget() : view;
    return page ? page->palette().color(QPalette::Text) : QColor();
}

QColor nameColourOf(const QWidget *view)
{
    const QWidget *page = view && view->parentWidget() ? view->parentWidget() : view;
    return page ? page->palette().color(QPalette::WindowText) : QColor();
}

QWidget *controlOf(const QWidget *view, const QModelIndex &index)
{
    const auto *list = qobject_cast<const QAbstractItemView *>(view);
    // Null when the view holds no widget for this row, in which case placesOf() reserves no room
    // for one.
    return list ? list->indexWidget(index) : nullptr;
}

int controlHeight(QWidget *control, int width)
{
    if (!control)
        return 0;
    // A control that wraps its content is asked for its height at the row's real width, since its
    // size hint may assume another.
    return control->hasHeightForWidth() ? control->heightForWidth(width) : control->sizeHint().height();
}

} // namespace

// The rectangles use the coordinates of the rect given to placesOf(). A button that is switched
// off and an absent control keep a null rectangle.
struct ResourceHostsDelegate::Places {
    QRect row; // without the gap under it
    QRect icon;
    QRect name;
    QRect power;
    QRect folders;
    QRect voice;
    QRect control;
};

ResourceHostsDelegate::ResourceHostsDelegate(QWidget *view, bool folders, bool voice)
    : RowAreaDelegate(view), _withFolders(folders), _withVoice(voice)
{
    _power = patternToolButton(view, QStringLiteral("power"));
    _power->setText(QStringLiteral("Питание"));
    _power->setPopupMode(QToolButton::InstantPopup);
    // A menu makes the pattern draw the arrow a button with a menu draws.
    if (!_power->menu())
        _power->setMenu(new QMenu(_power));
    // Both patterns are made even when switched off; the two flags decide whether they are
    // measured, painted and offered as areas.
    _folders = patternToolButton(view, QStringLiteral("folders"));
    _voice = patternToolButton(view, QStringLiteral("voice"));
}

QString ResourceHostsDelegate::areaTip(const QString &area)
{
    if (area == QLatin1String("power"))
        return QStringLiteral("Питание устройства");
    if (area == QLatin1String("folders"))
        return QStringLiteral("Папки устройства");
    if (area == QLatin1String("voice"))
        return QStringLiteral("Сказать на устройство");
    return {};
}

void ResourceHostsDelegate::followInk(const QColor &ink) const
{
    // Runs at each layout, so the icons are rebuilt only when the ink has changed.
    if (ink == _ink)
        return;
    _ink = ink;
    _folders->setIcon(homeIcon(QStringLiteral("folder"), ink));
    _voice->setIcon(homeIcon(QStringLiteral("mic"), ink));
}

ResourceHostsDelegate::Places ResourceHostsDelegate::placesOf(const QRect &rect, const QModelIndex &index,
                                                              const QWidget *view) const
{
    // Comes before the size hints below, because a button's icon counts in its size.
    followInk(inkOf(view));
    Places places;
    const int spacing = styleSpacing(view);
    const QFontMetrics metrics(view ? view->font() : QFont());
    const QSize power = _power->sizeHint();
    const QSize folders = _withFolders ? _folders->sizeHint() : QSize();
    const QSize voice = _withVoice ? _voice->sizeHint() : QSize();
    // The tallest part sets the line: with a 22 pixel icon, 16 pixel text and 28 pixel buttons it
    // is 28, and the row takes 4 + 28 + 4 = 36.
    const int line = std::max({kIcon, metrics.height(), power.height(), folders.height(), voice.height()});
    const int top = rect.top() + kLineMargin;
    // The edge is exclusive, while QRect::right() is the last pixel inside, hence the 1. In a row
    // 300 wide from 0, with a spacing of 6, a voice button 30 wide starts at 270 and the next one
    // ends at 264.
    int right = rect.right() + 1;
    const auto button = [&](const QSize &size) {
        // A default QSize is empty, so a switched-off button takes neither width nor spacing.
        if (size.isEmpty())
            return QRect();
        const QRect place(right - size.width(), top, size.width(), size.height());
        right = place.left() - spacing;
        return place;
    };
    // Placed from the right edge inwards, so on screen the order is power, folders, voice.
    places.voice = button(voice);
    places.folders = button(folders);
    places.power = button(power);
    places.icon = QRect(rect.left(), top + (line - kIcon) / 2, kIcon, kIcon);
    // The name gets what is left between the icon and the leftmost button, and no width at all
    // when the row is too narrow.
    places.name = QRect(places.icon.right() + 1 + spacing, top, std::max(0, right - (places.icon.right() + 1 + spacing)), line);
    int bottom = top + line + kLineMargin;
    // The own device's row has no control. For others, a control 40 high with a spacing of 6
    // brings the 36 pixel line to a row of 82.
    if (!index.data(ResourceHostsModel::OwnRole).toBool()) {
        QWidget *control = controlOf(view, index);
        const int height = controlHeight(control, rect.width());
        if (control) {
            places.control = QRect(rect.left(), bottom + spacing, rect.width(), height);
            bottom = places.control.bottom() + 1;
        }
    }
    // The height comes from the content and not from the given rect, which lets sizeHint() pass a
    // rect of zero height.
    places.row = QRect(rect.left(), rect.top(), rect.width(), bottom - rect.top());
    return places;
}

std::vector<RowArea> ResourceHostsDelegate::areas(const QRect &row, const QModelIndex &index) const
{
    // No style option is available here, so the view is taken from the delegate's parent.
    const Places places = placesOf(row, index, qobject_cast<const QWidget *>(parent()));
    std::vector<RowArea> areas{{QStringLiteral("power"), places.power, true}};
    if (_withFolders)
        areas.push_back({QStringLiteral("folders"), places.folders, true});
    if (_withVoice)
        areas.push_back({QStringLiteral("voice"), places.voice, true});
    return areas;
}

QSize ResourceHostsDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QRect row(0, 0, rowWidthOf(option), 0);
    const Places places = placesOf(row, index, option.widget);
    int height = places.row.height();
    // The rows stand one under another with the style's spacing between.
    if (index.row() + 1 < index.model()->rowCount(index.parent()))
        height += styleSpacing(option.widget);
    return {row.width(), height};
}

void ResourceHostsDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const Places places = placesOf(option.rect, index, option.widget);
    const auto *rows = qobject_cast<const RowListView *>(option.widget);
    // Empty in a view that is not a RowListView, and then no button is painted as hovered.
    const QString hovered = rows ? rows->hoveredArea(index) : QString();
    painter->save();
    const QPixmap icon = homeIcon(QStringLiteral("computer"), inkOf(option.widget), kIcon).pixmap(kIcon);
    painter->drawPixmap(places.icon, icon);
    painter->setFont(option.font);
    painter->setPen(nameColourOf(option.widget));
    painter->drawText(places.name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      index.data(ResourceHostsModel::ShownRole).toString());
    paintToolButton(painter, _power, places.power, {true, hovered == QLatin1String("power")});
    if (_withFolders)
        paintToolButton(painter, _folders, places.folders, {true, hovered == QLatin1String("folders")});
    if (_withVoice)
        paintToolButton(painter, _voice, places.voice, {true, hovered == QLatin1String("voice")});
    painter->restore();
}

void ResourceHostsDelegate::updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                                                 const QModelIndex &index) const
{
    const Places places = placesOf(option.rect, index, option.widget);
    // Puts the control into the room that sizeHint() reserved for it under the line.
    editor->setGeometry(places.control);
}

bool ResourceHostsDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                                      const QModelIndex &index)
{
    if (event->type() != QEvent::ToolTip)
        return RowAreaDelegate::helpEvent(event, view, option, index);
    const QString tip = areaTip(areaAt(option.rect, index, event->pos()));
    // Away from the buttons an old tip is hidden, and returning true keeps the base class from
    // showing a tip of its own.
    if (tip.isEmpty()) {
        QToolTip::hideText();
        return true;
    }
    // The rectangle is in viewport coordinates, hence the viewport as the widget; Qt hides the tip
    // once the cursor leaves that button.
    QToolTip::showText(event->globalPos(), tip, view->viewport(), areaRect(option.rect, index, areaAt(option.rect, index, event->pos())));
    return true;
}

} // namespace quillon
