/*
 * Keeps an unfinished answer on disk as one JSON record and folds it back into a chat's message
 * list. Writing replaces the whole record, and reading hands out a project id and messages only
 * after strict parsing and shape checks. The object holds just two paths, so reads and writes work
 * on what is on disk at that moment. The merge touches memory alone.
 */
#include "stream_journal.h"

#include "atomic_file.h"
#include "errors.h"
#include "json_at.h"
#include "strict_json.h"

#include <QFile>

namespace quillon {

namespace {

// A streamed message is known by its visible identity, else by its item id
// within its turn.
bool sameItem(const Json &message, const Json &streamed)
{
    // A string archive id decides alone: when it differs, the item id is not tried, even if it
    // would match.
    const Json &archive = jsonAt(streamed, "archive_item_id");
    if (archive.is_string())
        return jsonAt(message, "archive_item_id") == archive;
    const Json &item = jsonAt(streamed, "itemId");
    return item.is_string() && jsonAt(message, "itemId") == item
           && jsonAt(message, "native_turn_id") == jsonAt(streamed, "native_turn_id");
}

} // namespace

StreamJournal::StreamJournal(const QString &profileDirectory)
    : _profile(profileDirectory), _path(profileDirectory + QStringLiteral("/streamed-answer.json"))
{
}

void StreamJournal::write(const QString &projectId, const std::vector<Json> &messages) const
{
    Json record = Json::object();
    record["schema"] = 1;
    record["project_id"] = projectId.toStdString();
    Json list = Json::array();
    for (const Json &message : messages)
        list.push_back(message);
    record["messages"] = std::move(list);
    AtomicWriteOptions options;
    options.root = _profile;
    writeFileAtomically(_path, QByteArray::fromStdString(record.dump()), options);
}

std::optional<StreamJournal::Kept> StreamJournal::read() const
{
    const std::optional<QByteArray> bytes = readFileNoLinks(_path, qint64(kMaxBytes), _profile);
    if (!bytes)
        return std::nullopt;
    const Json record = parseStrictJson(std::string_view(bytes->constData(), std::size_t(bytes->size())), kMaxBytes);
    const RecordReader reader(record);
    reader.requireExactKeys({"schema", "project_id", "messages"});
    if (reader.integer("schema", 1, 1) != 1)
        throw FormatError(QStringLiteral("streamed-answer.json: schema"));
    static const TextPattern projectIdPattern(QStringLiteral("[a-z0-9-]+"));
    Kept kept{reader.text("project_id", 200, projectIdPattern), {}};
    for (const Json &message : reader.array("messages", 100)) {
        // Only `text` is checked here; a message's other members pass through as parsed.
        if (!message.is_object() || !jsonAt(message, "text").is_string())
            throw FormatError(QStringLiteral("streamed-answer.json: messages"));
        kept.messages.push_back(message);
    }
    return kept;
}

void StreamJournal::clear() const
{
    if (QFile::exists(_path))
        QFile::remove(_path);
}

void StreamJournal::setAside() const
{
    const QString damaged = _profile + QStringLiteral("/streamed-answer.damaged.json");
    // QFile::rename does not overwrite, so an earlier damaged copy must go first or the move would
    // fail.
    QFile::remove(damaged);
    QFile::rename(_path, damaged);
}

void mergeStreamedMessages(std::vector<Json> &messages, const std::vector<Json> &streamed)
{
    for (const Json &kept : streamed) {
        bool merged = false;
        // Searching from the end means that of two matching messages the later one is replaced.
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (sameItem(*it, kept)) {
                *it = kept;
                merged = true;
                break;
            }
        }
        // A message added here is searched too for the next kept one, so a repeat of the same item
        // replaces it instead of adding a second.
        if (!merged)
            messages.push_back(kept);
    }
}

} // namespace quillon
