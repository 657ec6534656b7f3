/*
 * Turns the JSON of editor chats into what a list shows: two sources merged by id, a search test,
 * and rows of finished text. Values are mostly read through vscodeText, so the number 7 and the
 * text "7" are the same id in both the merge and the row keys. The functions before the model are
 * free of state; setChats builds a whole new set of rows and hands it to applyRows in one step.
 */
#include "vscode_chats_model.h"

#include "json_members.h"

#include <QDateTime>
#include <QHash>
#include <QStringList>

#include <cmath>
#include <map>

namespace quillon {

namespace {

// The match is exact, so null, a value of another type or an unknown word gets the last text.
QString statusText(const Json &status)
{
    if (status == Json("completed"))
        return QStringLiteral("завершён");
    if (status == Json("interrupted"))
        return QStringLiteral("прерван");
    if (status == Json("failed"))
        return QStringLiteral("ошибка");
    if (status == Json("inProgress"))
        return QStringLiteral("был в работе");
    return QStringLiteral("нет данных");
}

QString searchableText(const Json &entry)
{
    QStringList texts;
    const Json &messages = jsonAt(entry, "messages");
    if (messages.is_array()) {
        for (const Json &message : messages)
            texts << vscodeText(jsonAt(message, "text"));
    }
    // Name and messages are joined by blanks into one text, so a search may run across them:
    // "Build" followed by "failed" is found by "d f".
    return (vscodeText(jsonAt(entry, "name")) + u' ' + texts.join(u' ')).toLower();
}

} // namespace

QString vscodeText(const Json &value)
{
    if (value.is_null())
        return {};
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

QString chatTime(const Json &value)
{
    QDateTime at;
    if (value.is_number()) {
        const double seconds = value.get<double>();
        // Infinity and NaN have to be turned away before llround, which has no defined result for
        // them.
        if (!std::isfinite(seconds))
            return {};
        // Fractions of a second survive to the millisecond: 1.5 becomes 1500.
        at = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)));
    } else if (!value.is_null()) {
        at = QDateTime::fromString(vscodeText(value), Qt::ISODateWithMs);
    }
    if (!at.isValid())
        return {};
    return at.toLocalTime().toString(QStringLiteral("dd.MM.yyyy · HH:mm"));
}

std::vector<Json> mergedVscodeChats(const Json &snapshotChats, const std::vector<Json> &catalog)
{
    std::vector<Json> merged;
    // Holds positions rather than pointers, since push_back may move the entries.
    std::map<QString, std::size_t> at;
    auto place = [&](const Json &entry, bool overlay) {
        const QString id = vscodeText(jsonAt(entry, "id"));
        const auto found = at.find(id);
        if (found == at.end()) {
            at.emplace(id, merged.size());
            merged.push_back(entry);
            return;
        }
        Json &held = merged[found->second];
        if (!overlay) {
            // A repeated id within the snapshot keeps the place of the first entry and takes the
            // content of the last.
            held = entry;
            return;
        }
        // Only the members the catalog entry has are replaced. {"id": 1, "name": "A", "archived":
        // true} overlaid with {"id": 1, "name": "B"} becomes "B" and stays archived.
        for (auto it = entry.begin(); it != entry.end(); ++it)
            held[it.key()] = it.value();
    };
    if (snapshotChats.is_array()) {
        for (const Json &entry : snapshotChats) {
            if (entry.is_object())
                place(entry, false);
        }
    }
    for (const Json &entry : catalog) {
        if (entry.is_object())
            place(entry, true);
    }
    return merged;
}

bool vscodeChatMatches(const Json &entry, const QString &search)
{
    const QString query = search.trimmed().toLower();
    // A search of blanks alone matches every entry.
    return query.isEmpty() || searchableText(entry).contains(query);
}

QHash<int, QByteArray> VscodeChatsModel::roleNames() const
{
    return {{IdRole, "id"},     {NameRole, "name"},     {ArchivedRole, "archived"},
            {LastRole, "last"}, {StatusRole, "status"}, {TimeRole, "time"}};
}

void VscodeChatsModel::setChats(const std::vector<Json> &chats)
{
    std::vector<Row> rows;
    QHash<QString, int> seen;
    for (const Json &entry : chats) {
        const QString id = vscodeText(jsonAt(entry, "id"));
        Row row;
        // Row keys must differ even when ids repeat. Three entries with the id "a" get "a", then
        // "a" with the separator and 1, then with the separator and 2; the id role still gives "a"
        // for each.
        const int repeat = seen[id]++;
        row.key = repeat == 0 ? id : id + QChar(0x1f) + QString::number(repeat);
        row.values["id"] = id.toStdString();
        row.values["name"] = vscodeText(jsonAt(entry, "name")).toStdString();
        // Only a JSON true counts; otherwise the value is left unset, so the card has no archive
        // line.
        if (jsonAt(entry, "archived") == Json(true))
            row.values["archived"] = "Архивный чат";
        const Json &messages = jsonAt(entry, "messages");
        if (messages.is_array() && !messages.empty())
            row.values["last"] = vscodeText(jsonAt(messages.back(), "text")).toStdString();
        const QString status = QStringLiteral("Последний записанный ход: ") + statusText(jsonAt(entry, "last_turn_status"));
        row.values["status"] = status.toStdString();
        if (const QString time = chatTime(jsonAt(entry, "updated_at")); !time.isEmpty())
            row.values["time"] = time.toStdString();
        row.source = entry;
        rows.push_back(std::move(row));
    }
    applyRows(std::move(rows));
}

} // namespace quillon
