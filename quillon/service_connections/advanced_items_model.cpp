/*
 * Turns JSON objects into keyed rows for a list view, in one of two modes. setObjects() gives rows
 * that can be ticked, and setSorted() gives rows to read; both replace the rows through setRows().
 * The mode decides which roles and flags a row offers and whether setData() accepts a tick.
 */
#include "service_connections/advanced_items_model.h"

namespace quillon {

namespace {

// Positions in KeyedRow::values; the row initializers below must list their values in this order.
enum Slot { TextSlot, CheckSlot, ReferenceSlot };

QString textOf(const Json &object, const char *key)
{
    const auto found = object.is_object() ? object.find(key) : object.end();
    return found != object.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

bool isText(const Json &object, const char *key)
{
    const auto found = object.is_object() ? object.find(key) : object.end();
    return found != object.end() && found->is_string();
}

// A subject that is present but empty still wins over display_text.
QString titleOf(const Json &object) { return isText(object, "subject") ? textOf(object, "subject") : textOf(object, "display_text"); }

} // namespace

void AdvancedItemsModel::setObjects(const std::vector<Json> &objects, const QSet<QString> &selected)
{
    _checkable = true;
    std::vector<KeyedRow> next;
    for (const Json &object : objects) {
        QString text = titleOf(object);
        if (isText(object, "sender"))
            text += QLatin1Char('\n') + textOf(object, "sender");
        const bool referenced = isText(object, "selection_ref");
        const QString reference = textOf(object, "selection_ref");
        // The tick is derived from the selected set, so a rebuild restores the ticks of rows whose
        // references are still in it.
        const Qt::CheckState state = referenced && selected.contains(reference) ? Qt::Checked : Qt::Unchecked;
        // A row without a reference is keyed by its text behind "~": subject "A" and sender "b"
        // give "~A\nb". Its reference slot stays invalid, which setData() later reports as not
        // referenced.
        next.push_back({referenced ? reference : QStringLiteral("~") + text,
                        {text, int(state), referenced ? QVariant(reference) : QVariant()}});
    }
    setRows(std::move(next));
}

void AdvancedItemsModel::setSorted(const std::vector<Json> &objects)
{
    _checkable = false;
    std::vector<KeyedRow> next;
    for (const Json &object : objects) {
        const QString text = titleOf(object) + QLatin1Char('\n') + textOf(object, "sender");
        next.push_back({text, {text, QVariant(), QVariant()}});
    }
    setRows(std::move(next));
}

// Gives the position of a role's value, or -1 for none; reading mode has no check state.
int AdvancedItemsModel::slotOf(int column, int role) const
{
    if (column != 0)
        return -1;
    switch (role) {
    case Qt::DisplayRole: return TextSlot;
    case Qt::CheckStateRole: return _checkable ? CheckSlot : -1;
    case ReferenceRole: return ReferenceSlot;
    default: return -1;
    }
}

Qt::ItemFlags AdvancedItemsModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return _checkable ? Qt::ItemIsEnabled | Qt::ItemIsUserCheckable : Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

bool AdvancedItemsModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!_checkable || role != Qt::CheckStateRole || !index.isValid() || index.row() >= rowCount())
        return false;
    const bool checked = value.toInt() == Qt::Checked;
    std::vector<KeyedRow> next = rows();
    KeyedRow &row = next[std::size_t(index.row())];
    // Setting the state a row already has succeeds without emitting toggled(). A partial check
    // counts as unticked.
    if (row.values[CheckSlot].toInt() == int(checked ? Qt::Checked : Qt::Unchecked))
        return true;
    row.values[CheckSlot] = int(checked ? Qt::Checked : Qt::Unchecked);
    // Copied before the move, because row refers into next. The signal follows setRows(), so a
    // slot sees the new state.
    const QVariant reference = row.values[ReferenceSlot];
    setRows(std::move(next));
    Q_EMIT toggled(reference.toString(), reference.isValid(), checked);
    return true;
}

} // namespace quillon
