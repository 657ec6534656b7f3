#include "keyed_list_model.h"

#include <QSet>

namespace quillon {

int KeyedListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(_rows.size()); }

QVariant KeyedListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.model() != this || index.row() >= int(_rows.size()))
        return {};
    if (_names.isEmpty())
        _names = roleNames();
    const QByteArray name = role == Qt::DisplayRole ? displayKey() : _names.value(role);
    if (name.isEmpty())
        return {};
    const Json &values = _rows[std::size_t(index.row())].values;
    const auto found = values.find(name.toStdString());
    if (found == values.end())
        return {};
    if (found->is_string())
        return QString::fromStdString(found->get<std::string>());
    if (found->is_boolean())
        return found->get<bool>();
    if (found->is_number_integer())
        return qint64(found->get<std::int64_t>());
    if (found->is_number())
        return found->get<double>();
    return {};
}

QString KeyedListModel::keyAt(int row) const
{
    return row >= 0 && row < int(_rows.size()) ? _rows[std::size_t(row)].key : QString();
}

int KeyedListModel::rowOf(const QString &key) const
{
    for (std::size_t i = 0; i < _rows.size(); ++i)
        if (_rows[i].key == key)
            return int(i);
    return -1;
}

const Json &KeyedListModel::sourceAt(int row) const
{
    static const Json none;
    return row >= 0 && row < int(_rows.size()) ? _rows[std::size_t(row)].source : none;
}

const Json &KeyedListModel::source(const QModelIndex &index) const
{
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

    // Rows that went, in runs from the end.
    for (int last = int(_rows.size()) - 1; last >= 0;) {
        if (wanted.contains(_rows[std::size_t(last)].key)) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && !wanted.contains(_rows[std::size_t(first - 1)].key))
            --first;
        beginRemoveRows(QModelIndex(), first, last);
        _rows.erase(_rows.begin() + first, _rows.begin() + last + 1);
        endRemoveRows();
        last = first - 1;
    }

    // Every row left is wanted: walk the new order, bringing each row to its
    // place or inserting the rows that came.
    QSet<QString> held;
    for (const Row &row : _rows)
        held.insert(row.key);
    for (int at = 0; at < int(unique.size()); ++at) {
        if (!held.contains(unique[std::size_t(at)].key)) {
            int end = at;
            while (end + 1 < int(unique.size()) && !held.contains(unique[std::size_t(end + 1)].key))
                ++end;
            beginInsertRows(QModelIndex(), at, end);
            for (int i = at; i <= end; ++i) {
                held.insert(unique[std::size_t(i)].key);
                _rows.insert(_rows.begin() + i, std::move(unique[std::size_t(i)]));
            }
            endInsertRows();
            at = end;
            continue;
        }
        int from = at;
        while (_rows[std::size_t(from)].key != unique[std::size_t(at)].key)
            ++from;
        if (from != at) {
            beginMoveRows(QModelIndex(), from, from, QModelIndex(), at);
            Row moving = std::move(_rows[std::size_t(from)]);
            _rows.erase(_rows.begin() + from);
            _rows.insert(_rows.begin() + at, std::move(moving));
            endMoveRows();
        }
        Row &shown = _rows[std::size_t(at)];
        Row &coming = unique[std::size_t(at)];
        shown.source = std::move(coming.source);
        if (shown.values != coming.values) {
            shown.values = std::move(coming.values);
            const QModelIndex changed = index(at);
            Q_EMIT dataChanged(changed, changed);
        }
    }
}

} // namespace quillon
