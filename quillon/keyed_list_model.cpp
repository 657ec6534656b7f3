/*
 * Serves a keyed list's cells by turning a role into a member name of the row's JSON values, and
 * that member into a QVariant of the matching type. New lists go through applyRows(), which drops
 * repeated keys before replaceRows() gets them.
 */
#include "keyed_list_model.h"

#include <QSet>

namespace quillon {

QVariant KeyedListModel::data(const QModelIndex &index, int role) const
{
    const Row *row = rowAt(index);
    if (!row)
        return {};
    // roleNames() is asked until it gives something and then kept, so roles added later would go
    // unseen.
    if (_names.isEmpty())
        _names = roleNames();
    const QByteArray name = role == Qt::DisplayRole ? displayKey() : _names.value(role);
    if (name.isEmpty())
        return {};
    const Json &values = row->values;
    const auto found = values.find(name.toStdString());
    if (found == values.end())
        return {};
    if (found->is_string())
        return QString::fromStdString(found->get<std::string>());
    if (found->is_boolean())
        return found->get<bool>();
    // Stands before is_number(), which is true for integers too and would turn 5 into 5.0.
    if (found->is_number_integer())
        return qint64(found->get<std::int64_t>());
    if (found->is_number())
        return found->get<double>();
    return {};
}

QString KeyedListModel::keyAt(int row) const
{
    return row >= 0 && row < int(rows().size()) ? rows()[std::size_t(row)].key : QString();
}

const Json &KeyedListModel::sourceAt(int row) const
{
    static const Json none;
    return row >= 0 && row < int(rows().size()) ? rows()[std::size_t(row)].source : none;
}

const Json &KeyedListModel::source(const QModelIndex &index) const
{
    // An index of another model becomes row -1, which sourceAt() answers with its null record.
    return sourceAt(index.isValid() && index.model() == this ? index.row() : -1);
}

void KeyedListModel::applyRows(std::vector<Row> next)
{
    QSet<QString> wanted;
    std::vector<Row> unique;
    unique.reserve(next.size());
    for (Row &row : next)
        if (!wanted.contains(row.key)) {
            wanted.insert(row.key);
            unique.push_back(std::move(row));
        }

    replaceRows(std::move(unique));
}

} // namespace quillon
