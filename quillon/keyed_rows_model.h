#pragma once

// The rows of a list of records, each held by its record's key, so that a
// refresh changes only what changed: a row keeps its identity (and the
// view its selection, focus and scroll place) across refreshes.

#include <QAbstractItemModel>
#include <QSet>
#include <QString>
#include <QVariant>

#include <algorithm>
#include <vector>

namespace quillon {

// One row as a model shows it: its record's key and the values it shows,
// each in the slot its model gives it.
struct KeyedRow {
    QString key;
    std::vector<QVariant> values;
};

// A key met again in the same list is made distinct by its count ("#2",
// "#3" ...), so two records with one key stay two rows.
void makeKeysDistinct(std::vector<KeyedRow> &rows);

// The role that gives a row's key, in every model built on KeyedRows.
inline constexpr int kRowKeyRole = Qt::UserRole;

// A model over QAbstractListModel or QAbstractTableModel whose rows are
// replaced as a whole list and updated by their keys: rows that left are
// removed, new ones inserted, moved ones moved and changed ones announced
// with dataChanged. A replacement that changes nothing signals nothing.
template <class Base>
class KeyedRows : public Base {
public:
    using Base::Base;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : int(_rows.size());
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() < 0 || index.row() >= int(_rows.size()))
            return {};
        const KeyedRow &row = _rows[std::size_t(index.row())];
        if (role == kRowKeyRole)
            return row.key;
        const int slot = slotOf(index.column(), role);
        return slot >= 0 && slot < int(row.values.size()) ? row.values[std::size_t(slot)] : QVariant();
    }

    // The row that shows the record with this key, or -1.
    int rowOf(const QString &key) const
    {
        for (std::size_t row = 0; row < _rows.size(); ++row) {
            if (_rows[row].key == key)
                return int(row);
        }
        return -1;
    }
    const std::vector<KeyedRow> &rows() const { return _rows; }

protected:
    // Where a cell's value for the role is held in its row, or -1 for none.
    virtual int slotOf(int column, int role) const = 0;

    void setRows(std::vector<KeyedRow> next)
    {
        makeKeysDistinct(next);
        removeRowsOutside(next);
        QSet<QString> present;
        for (const KeyedRow &row : _rows)
            present.insert(row.key);
        std::vector<int> changed;
        for (std::size_t at = 0; at < next.size(); ++at) {
            if (!present.contains(next[at].key)) {
                insertRun(next, at, present);
                continue;
            }
            if (_rows[at].key != next[at].key)
                moveHere(next[at].key, int(at));
            if (_rows[at].values != next[at].values) {
                _rows[at].values = std::move(next[at].values);
                changed.push_back(int(at));
            }
        }
        announce(changed);
    }

private:
    void removeRowsOutside(const std::vector<KeyedRow> &next)
    {
        QSet<QString> kept;
        for (const KeyedRow &row : next)
            kept.insert(row.key);
        for (int last = int(_rows.size()) - 1; last >= 0; --last) {
            if (kept.contains(_rows[std::size_t(last)].key))
                continue;
            int first = last;
            while (first > 0 && !kept.contains(_rows[std::size_t(first - 1)].key))
                --first;
            this->beginRemoveRows(QModelIndex(), first, last);
            _rows.erase(_rows.begin() + first, _rows.begin() + last + 1);
            this->endRemoveRows();
            last = first;
        }
    }

    // Inserts the new records that follow one another from `at` as one run.
    void insertRun(std::vector<KeyedRow> &next, std::size_t &at, QSet<QString> &present)
    {
        std::size_t end = at;
        while (end < next.size() && !present.contains(next[end].key))
            ++end;
        this->beginInsertRows(QModelIndex(), int(at), int(end) - 1);
        for (std::size_t each = at; each < end; ++each) {
            present.insert(next[each].key);
            _rows.insert(_rows.begin() + std::ptrdiff_t(each), std::move(next[each]));
        }
        this->endInsertRows();
        at = end - 1;
    }

    void moveHere(const QString &key, int at)
    {
        int from = at + 1;
        while (_rows[std::size_t(from)].key != key)
            ++from;
        this->beginMoveRows(QModelIndex(), from, from, QModelIndex(), at);
        std::rotate(_rows.begin() + at, _rows.begin() + from, _rows.begin() + from + 1);
        this->endMoveRows();
    }

    void announce(const std::vector<int> &changed)
    {
        const int lastColumn = static_cast<const QAbstractItemModel *>(this)->columnCount(QModelIndex()) - 1;
        for (std::size_t each = 0; each < changed.size();) {
            std::size_t end = each + 1;
            while (end < changed.size() && changed[end] == changed[end - 1] + 1)
                ++end;
            Q_EMIT this->dataChanged(this->index(changed[each], 0), this->index(changed[end - 1], lastColumn));
            each = end;
        }
    }

    std::vector<KeyedRow> _rows;
};

} // namespace quillon
