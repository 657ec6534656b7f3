/*
 * Turns a thread history into the flat list of user and assistant messages that are shown, giving
 * each a stable hashed id. selectVisible walks turns and their items, keeps the finished or the
 * unfinished turns, and takes text from the item types it knows. Ids come from hashing a small
 * JSON list whose bytes are written here by hand, so the Json and QString overloads of
 * visibleMessageId agree on equal texts. Nothing is kept between calls; the set of ids already
 * taken lives for one pass.
 */
#include "visible_messages.h"

#include "crypto.h"
#include "errors.h"
#include "json_members.h"

#include <unordered_set>

namespace quillon {

namespace {

// Writes the text as a JSON string literal. The escaping is part of the id: changing how a
// character is written changes the hash of each message whose identifiers contain it.
void appendQuoted(std::string &out, const QString &text)
{
    static const char hex[] = "0123456789abcdef";
    QString escaped;
    escaped.reserve(text.size() + 2);
    escaped += QLatin1Char('"');
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        if (u == '"' || u == '\\') {
            escaped += QLatin1Char('\\');
            escaped += c;
        } else if (u < 0x20) {
            switch (u) {
            case '\b': escaped += QLatin1String("\\b"); break;
            case '\t': escaped += QLatin1String("\\t"); break;
            case '\n': escaped += QLatin1String("\\n"); break;
            case '\f': escaped += QLatin1String("\\f"); break;
            case '\r': escaped += QLatin1String("\\r"); break;
            default:
                escaped += QLatin1String("\\u00");
                escaped += QLatin1Char(hex[u >> 4]);
                escaped += QLatin1Char(hex[u & 0xf]);
            }
        } else if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            // A proper surrogate pair is copied whole, and the extra step of i keeps its second
            // half from being seen as a lone one.
            escaped += c;
            escaped += text.at(++i);
        } else if (c.isSurrogate()) {
            escaped += QLatin1String("\\u");
            for (int shift = 12; shift >= 0; shift -= 4)
                escaped += QLatin1Char(hex[(u >> shift) & 0xf]);
        } else {
            escaped += c;
        }
    }
    escaped += QLatin1Char('"');
    out += escaped.toStdString();
}

// Strings go through appendQuoted so that they give the same bytes as the QString overload; other
// values, null included, use their plain dump.
void appendValue(std::string &out, const Json &value)
{
    if (value.is_string())
        appendQuoted(out, QString::fromStdString(value.get<std::string>()));
    else
        out += value.dump();
}

// The hash of the three parts as one JSON list, each part written by `append`.
template <typename Part>
QString hashedTriple(const Part &first, const Part &second, const Part &third,
                     void (*append)(std::string &, const Part &))
{
    // Built without spaces, for example ["t1","userMessage","i1"]. The order of the parts and the
    // missing spaces are both fixed by the hash.
    std::string text = "[";
    append(text, first);
    text += ',';
    append(text, second);
    text += ',';
    append(text, third);
    text += ']';
    return resourceHash(QByteArray::fromStdString(text));
}

bool isNonEmptyText(const Json &value) { return value.is_string() && !value.get<std::string>().empty(); }

// A turn whose status is missing, not a string or an unknown word counts as unfinished, so it
// lands in the pending list.
bool isTerminal(const Json &turn)
{
    const auto it = turn.find("status");
    if (it == turn.end() || !it->is_string())
        return false;
    const std::string &s = it->get_ref<const std::string &>();
    return s == "completed" || s == "interrupted" || s == "failed";
}

// Collects messages in history order. A history that is not an object, or has no list of turns,
// gives an empty array rather than an error.
Json selectVisible(const Json &history, bool pending)
{
    Json result = Json::array();
    std::unordered_set<std::string> taken;
    const Json &turns = history.is_object() ? jsonAt(history, "turns") : Json();
    if (!turns.is_array())
        return result;
    for (const Json &turn : turns) {
        // Equality means the turn belongs to the other list: with pending false a running turn is
        // skipped, with pending true a completed one is.
        if (!turn.is_object() || isTerminal(turn) == pending)
            continue;
        const Json &turnId = jsonAt(turn, "id");
        // Checked after the selection above, so a turn without an id stops only the call that
        // would have used it.
        if (!isNonEmptyText(turnId))
            throw FormatError(QStringLiteral("turn without id"), QStringLiteral("Нет стабильного ID шага истории"));
        const Json &items = jsonAt(turn, "items");
        if (!items.is_array())
            continue;
        for (const Json &item : items) {
            if (!item.is_object() || !jsonAt(item, "id").is_string())
                continue;
            const Json &type = jsonAt(item, "type");
            const QString id = visibleMessageId(turnId, type, jsonAt(item, "id"));
            // The id is claimed before the item is known to be showable. The first item with an id
            // wins across the whole history, even if it yields no message.
            if (!taken.insert(id.toStdString()).second)
                continue;
            const char *role = nullptr;
            std::string text;
            if (type == "userMessage") {
                role = "user";
                const Json &content = jsonAt(item, "content");
                bool first = true;
                if (content.is_array()) {
                    for (const Json &entry : content) {
                        if (!entry.is_object() || jsonAt(entry, "type") != "text" || !jsonAt(entry, "text").is_string())
                            continue;
                        // Text entries are joined by a line break, so "a" and "b" give "a\nb";
                        // entries of other kinds add neither text nor break.
                        if (!first)
                            text += '\n';
                        text += jsonAt(entry, "text").get<std::string>();
                        first = false;
                    }
                }
            } else if (type == "agentMessage" && jsonAt(item, "text").is_string() && isVisiblePhase(jsonAt(item, "phase"))) {
                // Reached only for a phase that isVisiblePhase accepts; with another phase the
                // role stays null and the item is dropped below.
                role = "assistant";
                text = jsonAt(item, "text").get<std::string>();
            }
            if (!role || text.empty())
                continue;
            Json message = {{"item_id", id.toStdString()}, {"role", role}, {"text", text}};
            // The phase goes out only with unfinished turns. A null phase passes isVisiblePhase
            // too, hence the test for a string.
            if (pending && std::string_view(role) == "assistant" && jsonAt(item, "phase").is_string())
                message["phase"] = jsonAt(item, "phase");
            result.push_back(std::move(message));
        }
    }
    return result;
}

} // namespace

bool isVisiblePhase(const Json &phase)
{
    if (phase.is_null())
        return true;
    if (!phase.is_string())
        return false;
    const std::string &p = phase.get_ref<const std::string &>();
    return p == "commentary" || p == "partial_answer" || p == "final_answer";
}

QString visibleMessageId(const Json &turnId, const Json &itemType, const Json &itemId)
{
    return hashedTriple(turnId, itemType, itemId, appendValue);
}

QString visibleMessageId(const QString &turnId, const QString &itemType, const QString &itemId)
{
    return hashedTriple(turnId, itemType, itemId, appendQuoted);
}

Json nativeMessageIdentity(const Json &turnId, const Json &itemType, const Json &itemId)
{
    // Empty ids are refused as well as missing ones, but an empty item type is let through.
    if (!isNonEmptyText(turnId) || !itemType.is_string() || !isNonEmptyText(itemId))
        return Json::object();
    return Json{{"native_turn_id", turnId},
                {"archive_item_id", visibleMessageId(turnId, itemType, itemId).toStdString()}};
}

Json terminalVisibleMessages(const Json &history) { return selectVisible(history, false); }
Json pendingVisibleMessages(const Json &history) { return selectVisible(history, true); }

} // namespace quillon
