/*
 * Derives one-line chat titles from loosely typed JSON and merges projects and editor chats into
 * one list for the sidebar. The small readers at the top turn absent or wrongly typed members into
 * empty, null or false values, so callers can try one source after another. Stored and remote
 * titles pass through cleanChatTitle, where a candidate of blanks alone comes out empty and loses
 * its turn. The sidebar's labels are taken uncleaned.
 */
#include "chat_titles.h"

#include <QRegularExpression>

#include <algorithm>

namespace quillon {

namespace {

QString text(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// A surrogate pair counts as one and is not split: for a letter, an emoji of two units and a
// letter, a count of 2 keeps three units.
QString firstCodePoints(const QString &value, qsizetype count)
{
    qsizetype units = 0;
    for (qsizetype seen = 0; units < value.size() && seen < count; ++seen)
        units += (value.at(units).isHighSurrogate() && units + 1 < value.size()
                  && value.at(units + 1).isLowSurrogate()) ? 2 : 1;
    return value.left(units);
}

QString lastCodePoints(const QString &value, qsizetype count)
{
    const QList<uint> points = value.toUcs4();
    if (points.size() <= count)
        return value;
    const QList<uint> tail = points.mid(points.size() - count);
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(tail.constData()), tail.size());
}

// The pointer reaches into map, so map must outlive it; a member that is present but null still
// gives a pointer.
const Json *member(const Json &map, const char *key)
{
    if (!map.is_object())
        return nullptr;
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

Json memberOrNull(const Json &map, const char *key)
{
    const Json *found = member(map, key);
    return found ? *found : Json();
}

bool isTrue(const Json &map, const char *key)
{
    const Json *found = member(map, key);
    return found && found->is_boolean() && found->get<bool>();
}

} // namespace

QString cleanChatTitle(const Json &value)
{
    if (!value.is_string())
        return {};
    // Unicode properties make \s match blanks such as the no-break space too.
    static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    QString cleaned = text(value).trimmed();
    cleaned.replace(blanks, QStringLiteral(" "));
    // Cut last, so that the limit counts what remains after the blanks are collapsed.
    return firstCodePoints(cleaned, kMaxChatTitleCodePoints);
}

QString storedChatTitle(const Json &thread, const std::vector<Json> &messages, const Json &storedTitle)
{
    for (const QString &candidate : {cleanChatTitle(memberOrNull(thread, "name")), cleanChatTitle(storedTitle),
                                     cleanChatTitle(memberOrNull(thread, "preview"))}) {
        if (!candidate.isEmpty())
            return candidate;
    }
    for (const Json &message : messages) {
        if (memberOrNull(message, "role") != "user")
            continue;
        const QString cleaned = cleanChatTitle(memberOrNull(message, "text"));
        if (!cleaned.isEmpty())
            return cleaned;
    }
    return {};
}

QString remoteChatTitle(const Json &hostState, bool sameChat)
{
    if (!sameChat)
        return QStringLiteral("Разговор в выбранной папке");
    const QString title = cleanChatTitle(memberOrNull(hostState, "thread_title"));
    if (!title.isEmpty())
        return title;
    const QString thread = text(memberOrNull(hostState, "thread_id"));
    if (!thread.isEmpty())
        return QStringLiteral("Чат · ") + lastCodePoints(thread, 8);
    return QStringLiteral("Новый разговор");
}

std::vector<Json> sidebarConversations(const std::vector<Json> &projects, const std::vector<Json> &editorChats)
{
    // The explicit copy is a temporary, so the call picks the overload that consumes its argument
    // instead of this one.
    return sidebarConversations(std::vector<Json>(projects), editorChats);
}

std::vector<Json> sidebarConversations(std::vector<Json> &&projects, const std::vector<Json> &editorChats)
{
    // The projects' rows become the list's: a copy of each would cost the
    // home's first frame as much as the rest of the list.
    std::vector<Json> rows = std::move(projects);
    for (Json &row : rows) {
        // The keyed writes below need an object; a row of another type becomes an empty one and
        // keeps its place under the default label.
        if (!row.is_object())
            row = Json::object();
        Json label = "Разговор";
        for (const char *key : {"title", "name"}) {
            const Json *value = member(row, key);
            if (value && value->is_string() && !text(*value).trimmed().isEmpty()) {
                label = *value;
                break;
            }
        }
        row["label"] = std::move(label);
    }
    for (const Json &chat : editorChats) {
        const Json chatId = memberOrNull(chat, "id");
        const Json projectId = memberOrNull(chat, "project_id");
        // Rows appended for earlier chats are searched too, so two chats naming the same unlisted
        // project share one row. Null ids are ruled out first, since null equals null and would
        // join unrelated rows.
        auto found = std::find_if(rows.begin(), rows.end(), [&](const Json &row) {
            const Json thread = memberOrNull(row, "thread_id");
            return (!projectId.is_null() && memberOrNull(row, "id") == projectId)
                   || (!thread.is_null() && thread == chatId);
        });
        if (found != rows.end()) {
            Json row = *found;
            const Json directory = memberOrNull(row, "directory");
            // The project's own folder wins; the chat's only fills a gap.
            row["directory"] = directory.is_null() ? memberOrNull(chat, "directory") : directory;
            row["can_continue"] = true;
            row["from_vscode"] = true;
            row["vscode_id"] = chatId;
            row["archived"] = isTrue(chat, "archived");
            *found = std::move(row);
            continue;
        }
        Json row = Json::object();
        // A chat without a project gets a prefixed id of its own: a chat id of 42 becomes
        // "ide:42", and a string is taken without JSON quotes.
        row["id"] = projectId.is_null() ? Json("ide:" + (chatId.is_string() ? chatId.get<std::string>() : chatId.dump()))
                                        : projectId;
        const Json name = memberOrNull(chat, "name");
        row["label"] = name.is_null() ? Json("Чат VS Code") : name;
        row["directory"] = memberOrNull(chat, "directory");
        row["vscode_id"] = chatId;
        row["from_vscode"] = true;
        row["can_continue"] = isTrue(chat, "can_continue");
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace quillon
