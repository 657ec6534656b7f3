/*
 * Presents JSON chat rows to a Qt view and turns each refresh into fine-grained model signals
 * instead of a reset. setRows and setSearch store their input and call update(), where wanted()
 * derives the filtered rows and place() reshapes _shown into them. An entry of _shown carries the
 * drawn values plus an index into _rows, which is how rowAt and shownRows get back to the JSON.
 * Whether rows are enabled is one flag for the whole model, kept out of those entries and
 * announced separately.
 */
#include "chat_list_model.h"

#include <QHash>

#include <algorithm>
#include <utility>

namespace quillon {

namespace {

// A missing key, a null or a row that is no object gives an empty string; other values that are
// not strings are written as JSON, so an id of 7 becomes "7".
QString text(const Json &row, const char *key)
{
    if (!row.is_object())
        return {};
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    return it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
}

bool hasText(const Json &row, const char *key)
{
    if (!row.is_object())
        return false;
    const auto it = row.find(key);
    return it != row.end() && it->is_string();
}

bool isTrue(const Json &row, const char *key)
{
    if (!row.is_object())
        return false;
    const auto it = row.find(key);
    // Only a JSON true passes: 1 and "true" both give false.
    return it != row.end() && it->is_boolean() && it->get<bool>();
}

// Which of the values stand in the longest increasing run (not necessarily
// adjacent): the rows that keep their places while the others move.
std::vector<bool> longestRising(const std::vector<int> &values)
{
    // For {2, 0, 1, 3}: 2 opens a run, 0 replaces it as the smaller tail of length one, then 1 and
    // 3 extend the run. Walking back from 3 marks 3, 1 and 0, so the result is {false, true, true,
    // true}.
    std::vector<int> tails;    // index into values of the smallest tail of each length
    std::vector<int> previous(values.size(), -1);
    for (int i = 0; i < int(values.size()); ++i) {
        const auto at = std::lower_bound(tails.begin(), tails.end(), values[std::size_t(i)],
                                         [&](int index, int value) { return values[std::size_t(index)] < value; });
        // The tail one length shorter is the value this one follows in its run; -1 stays for a
        // value that starts one.
        if (at != tails.begin())
            previous[std::size_t(i)] = *(at - 1);
        if (at == tails.end())
            tails.push_back(i);
        else
            *at = i;
    }
    std::vector<bool> kept(values.size(), false);
    for (int i = tails.empty() ? -1 : tails.back(); i >= 0; i = previous[std::size_t(i)])
        kept[std::size_t(i)] = true;
    return kept;
}

} // namespace

ChatListModel::ChatListModel(QObject *parent) : QAbstractListModel(parent) {}

void ChatListModel::setRows(std::vector<Json> rows, std::optional<QString> selectedId, bool enabled)
{
    if (rows == _rows && selectedId == _selectedId && enabled == _enabled)
        return;
    const bool enabledChanged = enabled != _enabled;
    _rows = std::move(rows);
    _selectedId = std::move(selectedId);
    _enabled = enabled;
    update();
    // place() compares only what _shown holds, and the flag is not in it. It is told after
    // update(), when the range fits the new row count.
    if (enabledChanged && !_shown.empty())
        Q_EMIT dataChanged(index(0), index(int(_shown.size()) - 1), {EnabledRole});
}

void ChatListModel::setEnabled(bool enabled)
{
    if (enabled == _enabled)
        return;
    _enabled = enabled;
    if (!_shown.empty())
        Q_EMIT dataChanged(index(0), index(int(_shown.size()) - 1), {EnabledRole});
}

void ChatListModel::setSearch(const QString &search)
{
    if (search == _search)
        return;
    _search = search;
    update();
}

const Json &ChatListModel::rowAt(int row) const
{
    // Static so that the returned reference outlives the call; a row out of range yields this null
    // value.
    static const Json none;
    if (row < 0 || row >= int(_shown.size()))
        return none;
    return _rows[_shown[std::size_t(row)].source];
}

std::vector<Json> ChatListModel::shownRows() const
{
    std::vector<Json> rows;
    rows.reserve(_shown.size());
    for (const Shown &shown : _shown)
        rows.push_back(_rows[shown.source]);
    return rows;
}

std::vector<ChatListModel::Shown> ChatListModel::wanted() const
{
    // A search of blanks alone becomes empty and lets every row through.
    const QString needle = _search.trimmed().toLower();
    std::vector<Shown> next;
    next.reserve(needle.isEmpty() ? _rows.size() : 0);
    QHash<QString, int> seen;
    for (std::size_t i = 0; i < _rows.size(); ++i) {
        const Json &row = _rows[i];
        Shown shown;
        shown.id = text(row, "id");
        // Counted before the search filter, so a repeated id keeps its key whether or not its twin
        // is shown. Ids a, b, a give the keys a, b and a followed by 0x1f and 1.
        int &count = seen[shown.id];
        shown.key = count == 0 ? shown.id : shown.id + QChar(0x1f) + QString::number(count);
        ++count;
        shown.label = text(row, "label");
        shown.directory = text(row, "directory");
        if (!needle.isEmpty() && !(shown.label + QLatin1Char(' ') + shown.directory).toLower().contains(needle))
            continue;
        shown.source = i;
        shown.editor = isTrue(row, "from_vscode");
        shown.history = hasText(row, "vscode_id");
        shown.selected = _selectedId && shown.id == *_selectedId;
        next.push_back(std::move(shown));
    }
    return next;
}

void ChatListModel::update() { place(wanted()); }

// The rows go from what is shown to `next` by removes, moves and inserts
// of runs, the rows of the longest run already in order keeping their
// places; then the rows whose drawn content changed are told.
void ChatListModel::place(std::vector<Shown> next)
{
    // With equal keys in equal order, only the content pass at the end has work to do.
    bool sameKeys = next.size() == _shown.size();
    for (std::size_t i = 0; sameKeys && i < next.size(); ++i)
        sameKeys = next[i].key == _shown[i].key;
    if (!sameKeys) {
        QHash<QString, int> nextPlace;
        nextPlace.reserve(qsizetype(next.size()));
        for (int i = 0; i < int(next.size()); ++i)
            nextPlace.insert(next[std::size_t(i)].key, i);
        // Backwards, so a removal leaves the indexes still to be visited unchanged; neighbouring
        // rows that go are removed as one run.
        for (int i = int(_shown.size()) - 1; i >= 0; --i) {
            if (nextPlace.contains(_shown[std::size_t(i)].key))
                continue;
            const int last = i;
            while (i > 0 && !nextPlace.contains(_shown[std::size_t(i - 1)].key))
                --i;
            beginRemoveRows({}, i, last);
            _shown.erase(_shown.begin() + i, _shown.begin() + last + 1);
            endRemoveRows();
        }
        // Each remaining row's place in next. Rows without one are gone by now, so value() finds
        // every key.
        std::vector<int> targets;
        targets.reserve(_shown.size());
        for (const Shown &shown : _shown)
            targets.push_back(nextPlace.value(shown.key));
        const std::vector<bool> kept = longestRising(targets);
        enum class Way { Comes, Moves, Stays };
        std::vector<Way> ways(next.size(), Way::Comes);
        for (std::size_t i = 0; i < targets.size(); ++i)
            ways[std::size_t(targets[i])] = kept[i] ? Way::Stays : Way::Moves;
        const auto findKey = [this](const QString &key, int from) {
            for (int i = from; i >= 0; --i) {
                if (_shown[std::size_t(i)].key == key)
                    return i;
            }
            return -1;
        };
        // From the end: each row goes right before the one that follows it.
        int anchor = int(_shown.size());
        for (int j = int(next.size()) - 1; j >= 0;) {
            switch (ways[std::size_t(j)]) {
            case Way::Stays: {
                int at = findKey(next[std::size_t(j)].key, anchor - 1);
                if (at < 0)
                    at = findKey(next[std::size_t(j)].key, int(_shown.size()) - 1);
                anchor = at;
                --j;
                break;
            }
            case Way::Moves: {
                const int from = findKey(next[std::size_t(j)].key, int(_shown.size()) - 1);
                // Qt refuses to move a row to its own index or the one after it, and a row already
                // right before the anchor would ask for the latter.
                if (from != anchor - 1 && from != anchor) {
                    beginMoveRows({}, from, from, {}, anchor);
                    Shown moving = std::move(_shown[std::size_t(from)]);
                    _shown.erase(_shown.begin() + from);
                    // Taking a row out from before the anchor shifts the anchor down by one: from
                    // 1 with anchor 4, the row lands at 3.
                    const int to = from < anchor ? anchor - 1 : anchor;
                    _shown.insert(_shown.begin() + to, std::move(moving));
                    endMoveRows();
                    anchor = to;
                } else {
                    anchor = from;
                }
                --j;
                break;
            }
            case Way::Comes: {
                const int last = j;
                while (j > 0 && ways[std::size_t(j - 1)] == Way::Comes)
                    --j;
                beginInsertRows({}, anchor, anchor + last - j);
                // Copied, not moved, because the content pass below still reads next. The anchor
                // stays, now being the index of the run's first row.
                _shown.insert(_shown.begin() + anchor, next.begin() + j, next.begin() + last + 1);
                endInsertRows();
                --j;
                break;
            }
            }
        }
    }
    // Now the same rows in the same order.
    int changedFrom = -1;
    // Reports the open run of changed rows that stops before end: with 2 and 3 changed and 4 not,
    // tell(4) announces 2 to 3. Without a role list the view takes all roles as changed.
    const auto tell = [this, &changedFrom](int end) {
        if (changedFrom >= 0)
            Q_EMIT dataChanged(index(changedFrom), index(end - 1));
        changedFrom = -1;
    };
    for (int i = 0; i < int(next.size()); ++i) {
        Shown &shown = _shown[std::size_t(i)];
        Shown &wantedRow = next[std::size_t(i)];
        const bool drawnSame = shown.id == wantedRow.id && shown.label == wantedRow.label
                               && shown.directory == wantedRow.directory && shown.editor == wantedRow.editor
                               && shown.history == wantedRow.history && shown.selected == wantedRow.selected;
        if (drawnSame) {
            // The JSON may sit at another index in _rows though it draws the same, so source is
            // renewed without telling the view.
            shown.source = wantedRow.source;
            tell(i);
            continue;
        }
        shown = std::move(wantedRow);
        if (changedFrom < 0)
            changedFrom = i;
    }
    tell(int(next.size()));
}

int ChatListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_shown.size());
}

QVariant ChatListModel::data(const QModelIndex &index, int role) const
{
    // Turns away invalid indexes, those of another model and rows out of range before _shown is
    // read.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Shown &shown = _shown[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return shown.label;
    case IdRole:
        return shown.id;
    case DirectoryRole:
        return shown.directory;
    case EditorRole:
        return shown.editor;
    case HistoryRole:
        return shown.history;
    case SelectedRole:
        return shown.selected;
    case EnabledRole:
        return _enabled;
    default:
        return {};
    }
}

Qt::ItemFlags ChatListModel::flags(const QModelIndex &index) const
{
    // Presses are answered by the row's areas, which know whether the row
    // takes them; the view neither selects nor edits.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

QHash<int, QByteArray> ChatListModel::roleNames() const
{
    // The base names keep "display", under which a delegate reads the chat's name.
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(IdRole, "id");
    names.insert(DirectoryRole, "directory");
    names.insert(EditorRole, "editor");
    names.insert(HistoryRole, "history");
    names.insert(SelectedRole, "selected");
    names.insert(EnabledRole, "enabled");
    return names;
}

} // namespace quillon
