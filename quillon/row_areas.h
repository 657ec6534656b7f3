#pragma once

#include <QRect>
#include <QString>
#include <QStyledItemDelegate>

#include <vector>

namespace quillon {

// A part of a row that the owner can press: a button, a menu's handle, a
// switch. The delegate paints the part where it says it is, and a press is
// handled there, so what the owner presses is always what is drawn.
struct RowArea {
    QString name;
    QRect rect; // in the view's viewport
    bool enabled = true;
};

// The delegate of a list whose rows carry actions. A row's actions are areas
// of the one row the view paints, not widgets of their own: a refresh of the
// model cannot destroy what the owner is pressing.
class RowAreaDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The areas of the row drawn at `row` (the index's visual rectangle).
    virtual std::vector<RowArea> areas(const QRect &row, const QModelIndex &index) const;
    // The enabled area at a point of the viewport, or an empty name.
    QString areaAt(const QRect &row, const QModelIndex &index, const QPoint &point) const;
    // Where an area of the row stands, or an empty rectangle.
    QRect areaRect(const QRect &row, const QModelIndex &index, const QString &name) const;

Q_SIGNALS:
    // A press released over the area it began on. `where` is the area in
    // global coordinates, for a menu to open below it.
    void areaClicked(const QModelIndex &index, const QString &area, const QRect &where);

protected:
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

private:
    QPersistentModelIndex _pressedIndex;
    QString _pressedArea;
};

} // namespace quillon
