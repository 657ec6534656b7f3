#pragma once

// The objects of the advanced page's current page, as the site listed them,
// and the page's collected objects sorted for the owner to read.

#include "json_types.h"
#include "keyed_rows_model.h"

#include <QAbstractListModel>
#include <QSet>
#include <QString>

#include <vector>

namespace quillon {

class AdvancedItemsModel : public KeyedRows<QAbstractListModel> {
    Q_OBJECT
public:
    enum Role { ReferenceRole = Qt::UserRole + 1 };

    using KeyedRows::KeyedRows;

    // The page's objects, each ticked while its reference is among `selected`.
    // Each row can be ticked; a row without a reference selects nothing.
    void setObjects(const std::vector<Json> &objects, const QSet<QString> &selected);
    // The collected objects in the order given, to read: the title and the
    // sender on a line below it.
    void setSorted(const std::vector<Json> &objects);

    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;

Q_SIGNALS:
    // The owner ticked or unticked the row of this reference (none: a row
    // without one).
    void toggled(const QString &reference, bool referenced, bool checked);

protected:
    int slotOf(int column, int role) const override;

private:
    bool _checkable = false;
};

} // namespace quillon
