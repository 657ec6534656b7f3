#pragma once

#include "json_types.h"

#include <QAbstractListModel>
#include <QHash>
#include <QString>

#include <vector>

namespace quillon {

// A list model of records known by a key. A new list is applied as the
// changes it makes to the shown one: rows that went are removed, rows that
// came are inserted, rows that moved are moved and rows whose drawn values
// differ are announced changed, each row keeping its identity. A list that
// draws the same as the shown one announces nothing.
//
// A row's drawn values are one JSON object whose members the roles name
// (roleNames()); the record it was drawn from rides along, and a change in
// it alone is kept without a signal, since nothing drawn changed.
class KeyedListModel : public QAbstractListModel {
    Q_OBJECT
public:
    struct Row {
        QString key;
        Json values = Json::object();
        Json source;
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    // A string member reads as text, a boolean as bool, an integer as qint64;
    // the display role reads the member displayKey() names.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    QString keyAt(int row) const;
    // The row of the key, or -1.
    int rowOf(const QString &key) const;
    // The record the row was drawn from (null outside the list).
    const Json &sourceAt(int row) const;
    const Json &source(const QModelIndex &index) const;

protected:
    // Makes the rows these, in this order; of two rows with one key the
    // first stays.
    void applyRows(std::vector<Row> rows);
    virtual QByteArray displayKey() const { return {}; }

private:
    std::vector<Row> _rows;
    mutable QHash<int, QByteArray> _names;
};

} // namespace quillon
