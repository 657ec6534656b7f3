/*
 * Turns left-button mouse events on a list row into presses on named areas within it. A subclass
 * lists the areas for a row rectangle; a press or double click records the area under the pointer,
 * and a release over that same area of the same index emits areaClicked with its rectangle in
 * global coordinates.
 */
#include "row_areas.h"

#include <QAbstractItemView>
#include <QMouseEvent>

namespace quillon {

std::vector<RowArea> RowAreaDelegate::areas(const QRect &, const QModelIndex &) const { return {}; }

QString RowAreaDelegate::areaAt(const QRect &row, const QModelIndex &index, const QPoint &point) const
{
    for (const RowArea &area : areas(row, index)) {
        if (area.enabled && area.rect.contains(point))
            return area.name;
    }
    return {};
}

QRect RowAreaDelegate::areaRect(const QRect &row, const QModelIndex &index, const QString &name) const
{
    for (const RowArea &area : areas(row, index)) {
        if (area.name == name)
            return area.rect;
    }
    return {};
}

bool RowAreaDelegate::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                                  const QModelIndex &index)
{
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    const QString area = areaAt(option.rect, index, mouse->position().toPoint());
    // A quick second click arrives as a double click in place of a press, so it is recorded the
    // same way; otherwise its release would match nothing.
    if (type != QEvent::MouseButtonRelease) {
        // A press on an area belongs to it; elsewhere the view selects the row.
        _pressedIndex = index;
        _pressedArea = area;
        return !area.isEmpty();
    }
    const bool same = !area.isEmpty() && area == _pressedArea && _pressedIndex == index;
    // Cleared before the signal goes out, so a handler that runs its own event loop, such as a
    // menu's, starts with no press pending.
    _pressedIndex = QPersistentModelIndex();
    _pressedArea.clear();
    if (!same)
        return false;
    QRect where = areaRect(option.rect, index, area);
    if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget))
        where.moveTopLeft(view->viewport()->mapToGlobal(where.topLeft()));
    else if (option.widget)
        where.moveTopLeft(option.widget->mapToGlobal(where.topLeft()));
    Q_EMIT areaClicked(index, area, where);
    return true;
}

} // namespace quillon
