#pragma once

// Finding and pressing the rows of a list view as the owner does: through the
// model's index, at the place the view draws it.

#include "row_areas.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>

#include <functional>

namespace zelvora::test {

// The first row whose index satisfies `match`, or an invalid index.
inline QModelIndex rowWhere(const QAbstractItemView *view, const std::function<bool(const QModelIndex &)> &match)
{
    const QAbstractItemModel *model = view->model();
    if (!model)
        return {};
    for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
        const QModelIndex index = model->index(row, 0, view->rootIndex());
        if (match(index))
            return index;
    }
    return {};
}

// The first row whose `role` holds `value` (the display text by default).
inline QModelIndex rowWith(const QAbstractItemView *view, const QVariant &value, int role = Qt::DisplayRole)
{
    return rowWhere(view, [&](const QModelIndex &index) { return index.data(role) == value; });
}

// The row's place in the viewport, scrolled into sight first.
inline QRect shownRow(QAbstractItemView *view, const QModelIndex &index)
{
    view->scrollTo(index);
    return view->visualRect(index);
}

inline void clickRow(QAbstractItemView *view, const QModelIndex &index, Qt::MouseButton button = Qt::LeftButton)
{
    const QRect row = shownRow(view, index);
    QTest::mouseClick(view->viewport(), button, Qt::NoModifier, row.center());
}

// Presses a named area of the row (a button, a menu's handle) where the
// row's delegate draws it; false when the row has no such area.
inline bool clickRowArea(QAbstractItemView *view, const QModelIndex &index, const QString &area)
{
    const auto *delegate = qobject_cast<const quillon::RowAreaDelegate *>(view->itemDelegateForIndex(index));
    if (!delegate)
        return false;
    const QRect row = shownRow(view, index);
    const QRect rect = delegate->areaRect(row, index, area);
    if (rect.isEmpty())
        return false;
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    return true;
}

// Asks the view for the row's context menu and returns the menu that opened.
inline QMenu *openRowMenu(QAbstractItemView *view, const QModelIndex &index)
{
    const QRect row = shownRow(view, index);
    QContextMenuEvent event(QContextMenuEvent::Mouse, row.center(), view->viewport()->mapToGlobal(row.center()));
    QApplication::sendEvent(view->viewport(), &event);
    QMenu *menu = nullptr;
    if (!QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr; }))
        return nullptr;
    return menu;
}

} // namespace zelvora::test
