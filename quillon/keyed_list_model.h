#pragma once

#include "json_types.h"
#include "keyed_rows_model.h"

#include <QAbstractListModel>
#include <QHash>
#include <QString>

#include <vector>

namespace quillon {

// A row of a KeyedListModel: its drawn values are one JSON object whose
// members the roles name (roleNames()); the record it was drawn from rides
// along, and a change in it alone is kept without a signal.
struct KeyedListRow {
    QString key;
    Json values = Json::object();
    Json source;
};

using KeyedListRows = KeyedRowsOf<QAbstractListModel, KeyedListRow>;

// A list model of records known by a key, each row keeping its identity
// across new lists (KeyedRowsOf).
class KeyedListModel : public KeyedListRows {
    Q_OBJECT
public:
    using Row = KeyedListRow;

    using KeyedListRows::KeyedListRows;

    // A string member reads as text, a boolean as bool, an integer as qint64;
    // the display role reads the member displayKey() names.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    QString keyAt(int row) const;
    // The record the row was drawn from (null outside the list).
    const Json &sourceAt(int row) const;
    const Json &source(const QModelIndex &index) const;

protected:
    // Makes the rows these, in this order; of two rows with one key the
    // first stays.
    void applyRows(std::vector<Row> rows);
    virtual QByteArray displayKey() const { return {}; }

private:
    mutable QHash<int, QByteArray> _names;
};

} // namespace quillon
