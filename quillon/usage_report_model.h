#pragma once

// The usage report's two tables as models over the report the page holds:
// the logins with their records and the records of the page shown.

#include "json_types.h"
#include "keyed_rows_model.h"

#include <QAbstractTableModel>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <vector>

namespace quillon {

// Formats of the report: "1234", "12.5", "USD 0.001250", "16.12.2026 15:04",
// "—" for anything that is not a number.
QString usageNumber(const Json &value);
QString usageMoney(const Json &value);
QString usageDate(const QDateTime &at);
QString aiAccountLabel(const Json &value);

// One row per login of the report's directory: its name, its records in the
// period and the state of its accounting.
class UsageAccountsModel : public KeyedRows<QAbstractTableModel> {
    Q_OBJECT
public:
    using KeyedRows::KeyedRows;

    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void setAccounts(const std::vector<Json> &accounts);

protected:
    int slotOf(int column, int role) const override;
};

// One row per record of the page shown, in the report's order, with the
// fourteen cells of the report's table.
class UsageRecordsModel : public KeyedRows<QAbstractTableModel> {
    Q_OBJECT
public:
    using KeyedRows::KeyedRows;

    static const QStringList &columns();

    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The report's "items"; anything but a list shows no rows.
    void setItems(const Json &items);

protected:
    int slotOf(int column, int role) const override;
};

} // namespace quillon
