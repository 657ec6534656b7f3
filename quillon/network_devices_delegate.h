#pragma once

#include "row_areas.h"

#include <QPointer>

class QPushButton;

namespace quillon {

// Paints a device of the network's list as its card: the presence badge,
// the name, the presence, platform and number lines and the arrow, with the
// shelf's button under the card. Areas: "details" (the card) and the
// button's action ("unblock", "restore").
class NetworkDevicesDelegate : public RowAreaDelegate {
    Q_OBJECT
public:
    // `view`: the list it paints, whose theme its buttons take.
    explicit NetworkDevicesDelegate(QWidget *view);

    std::vector<RowArea> areas(const QRect &row, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The button's text for an action.
    static QString actionText(const QString &action);

private:
    QPointer<QPushButton> _button;
};

} // namespace quillon
