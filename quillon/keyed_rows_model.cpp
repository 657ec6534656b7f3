/*
 * Gives repeated keys a numbered suffix, gathering all the keys first so that a made key can't
 * equal one that stands further down the list.
 */
#include "keyed_rows_model.h"

#include <QHash>

namespace quillon {

void makeKeysDistinct(std::vector<KeyedRow> &rows)
{
    QSet<QString> taken;
    for (const KeyedRow &row : rows)
        taken.insert(row.key);
    QHash<QString, int> seen;
    for (KeyedRow &row : rows) {
        int &count = seen[row.key];
        if (++count == 1)
            continue;
        QString key;
        do
            key = row.key + QLatin1Char('#') + QString::number(count++);
        while (taken.contains(key));
        taken.insert(key);
        row.key = key;
    }
}

} // namespace quillon
