#pragma once

#include <QStyledItemDelegate>

namespace quillon {

// Paints an editor chat as its card: the chat's round icon, its name and
// last message on at most two lines each, the archive mark, the last
// turn's status, its time, and the arrow to its history.
class VscodeChatsDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // At most two lines of the text at this width, broken at a blank where
    // one fits, the rest cut with an ellipsis.
    static QString twoLines(const QFont &font, const QString &text, int width);
};

} // namespace quillon
