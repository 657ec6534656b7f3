/*
 * Answers the ops for sharing memory with peers, for receiving it, and for reading seeded
 * conversations. Conversations and messages come from the scenario and are not changed here;
 * peers, the receive request and each chat's sharing mode live in _state, which is saved after a
 * change. answer() deals with peers and receiving first, then the catalog, and looks up the
 * conversation just before the ops that need one. A change of sharing mode must quote the policy
 * hash of the current record, so a caller with an outdated view is refused.
 */
#include "memory_sharing.h"

#include "crypto.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>

using quillon::Json;

namespace owner_memory {

namespace {

Json refusal(const char *code)
{
    Json reply = Json::object();
    reply["allowed"] = false;
    reply["code"] = code;
    return reply;
}

std::string sha256Hex(const std::string &text)
{
    return quillon::resourceHash(QByteArray::fromStdString(text)).toStdString();
}

// The parts of a seeded message, in order.
std::vector<std::string> partsOf(const Json &message)
{
    std::vector<std::string> parts;
    // Here a size counts repetitions of the fill, not bytes: size 3 with the fill "ab" gives
    // "ababab". An empty list gives no parts at all.
    if (message.contains("sizes")) {
        const std::string fill = message.value("fill", std::string("a"));
        for (const Json &size : message["sizes"]) {
            std::string part;
            for (qint64 i = 0; i < size.get<qint64>(); ++i)
                part += fill;
            parts.push_back(part);
        }
        return parts;
    }
    const QString text = QString::fromStdString(message.value("text", std::string()));
    const qsizetype count = std::max<qsizetype>(1, message.value("parts", 1));
    // Rounded up so that no text is left over: 10 characters in 3 parts give 4, 4 and 2. A short
    // text can leave the last parts empty, but their number stays as seeded.
    const qsizetype each = (text.size() + count - 1) / count;
    for (qsizetype i = 0; i < count; ++i)
        parts.push_back(text.mid(i * each, each).toStdString());
    return parts;
}

// Joins the parts and not the seeded text, so the hash fits what a reader puts together from the
// parts, also for messages made from sizes.
std::string wholeText(const Json &message)
{
    std::string text;
    for (const std::string &part : partsOf(message))
        text += part;
    return text;
}

// The message list's entry of a seeded message.
Json entryOf(const Json &message)
{
    Json entry = Json::object();
    entry["id"] = message.value("id", Json(""));
    entry["role"] = message.value("role", Json("assistant"));
    entry["complete"] = message.value("complete", true);
    entry["parts"] = partsOf(message).size();
    entry["task_id"] = message.value("task_id", Json(""));
    // A seeded hash wins over the computed one, so a scenario can announce a hash that its text
    // does not have.
    entry["text_hash"] = message.value("text_hash", Json(sha256Hex(wholeText(message))));
    if (message.contains("after"))
        entry["after"] = message["after"];
    return entry;
}

Json contextReply(const Json &network, const Json &conversation)
{
    Json reply = Json::object();
    reply["allowed"] = true;
    reply["network"] = network;
    reply["conversation"] = conversation;
    reply["context_only"] = true;
    reply["execution_authorized"] = false;
    return reply;
}

// One page of a list from the offset.
Json pageOf(Json &reply, const Json &list, qint64 offset, qint64 size, const char *member)
{
    // Fills the given reply and also returns it. With 13 entries and a size of 6, offset 12 gives
    // one item, next_offset 13 and done. An offset past the end gives an empty page that is done.
    Json items = Json::array();
    for (qint64 at = offset; at >= 0 && at < qint64(list.size()) && qint64(items.size()) < size; ++at)
        items.push_back(list[std::size_t(at)]);
    const qint64 next = std::max<qint64>(offset, 0) + qint64(items.size());
    reply[member] = items;
    reply["done"] = next >= qint64(list.size());
    reply["next_offset"] = next;
    return reply;
}

} // namespace

MemorySharing::MemorySharing(QString profile, Json scenario)
    : _path(profile + QStringLiteral("/standin-sharing.json")), _scenario(std::move(scenario))
{
    QFile file(_path);
    if (file.open(QIODevice::ReadOnly))
        _state = Json::parse(file.readAll().toStdString(), nullptr, false);
    // The seeded peers are used only when the profile has no usable state. After the first save
    // the file wins, and a changed "memory_peers" has no effect on that profile.
    if (!_state.is_object()) {
        _state = Json::object();
        _state["peers"] = _scenario.value("memory_peers", Json::array());
        _state["receive"] = Json{{"state", "none"}};
        _state["chats"] = Json::object();
    }
}

// Holds the same ops as the branches of answer(), so an op added there has to be listed here as
// well.
bool MemorySharing::handles(const std::string &op)
{
    for (const char *known : {"memory.access.status", "memory.share.set", "memory.receive.prepare",
                              "memory.receive.cancel", "memory.conversations", "memory.sharing.get",
                              "memory.sharing.set", "memory.conversation", "memory.message"})
        if (op == known)
            return true;
    return false;
}

void MemorySharing::save() const
{
    QFile file(_path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QByteArray::fromStdString(_state.dump()));
}

// Also the reply to the share and receive changes, so a caller sees the new state without a second
// request.
Json MemorySharing::access(const Json &network) const
{
    Json reply = Json::object();
    reply["allowed"] = true;
    reply["network"] = network;
    reply["peers"] = _state["peers"];
    reply["receive"] = _state["receive"];
    return reply;
}

// The pointer leads into _scenario, not to a copy, and null means that no seeded conversation has
// this id.
const Json *MemorySharing::conversation(const Json &id) const
{
    if (!_scenario.contains("conversations") || !_scenario.at("conversations").is_array())
        return nullptr;
    for (const Json &entry : _scenario.at("conversations"))
        if (entry.value("id", Json()) == id)
            return &entry;
    return nullptr;
}

Json MemorySharing::sharing(const std::string &id) const
{
    const Json *seeded = conversation(Json(id));
    const Json kept = _state["chats"].value(id, Json::object());
    // The mode set through "memory.sharing.set" comes first, then the seeded one, then "shared".
    const std::string mode = kept.value("mode", seeded ? seeded->value("mode", std::string("shared")) : "shared");
    const qint64 revision = kept.value("revision", qint64(0));
    Json record = Json::object();
    record["version"] = 1;
    record["conversation"] = id;
    record["mode"] = mode;
    // The revision gives each change a new hash even when the mode returns to an earlier one:
    // "c|shared|0", "c|excluded|1" and "c|shared|2" all differ, so a hash from the first state is
    // not accepted in the third.
    record["policy_hash"] = sha256Hex(id + "|" + mode + "|" + std::to_string(revision));
    return record;
}

Json MemorySharing::answer(const std::string &op, const Json &request, const Json &network)
{
    const Json peer = request.value("peer", Json());
    const Json value = request.value("value", Json());
    if (op == "memory.access.status")
        return access(network);
    if (op == "memory.share.set" || op == "memory.receive.prepare") {
        const bool share = op == "memory.share.set";
        Json *record = nullptr;
        // The peer must be listed and have the flag for this direction set to true. The pointer
        // leads into _state, so what is written through it below is what save() stores.
        for (Json &entry : _state["peers"])
            if (entry.is_object() && entry.value("peer", Json()) == peer
                && entry.value(share ? "can_share" : "can_receive", Json()) == true)
                record = &entry;
        if (!record)
            return refusal("peer_not_allowed");
        if (share) {
            if (value != "off" && value != "read_only" && value != "writer")
                return refusal("bad_value");
            (*record)["share_mode"] = value;
            // Turning sharing off leaves the delivery state as it was.
            if (value != "off")
                (*record)["delivery_state"] = "prepared";
        } else {
            // "off" is no choice for receiving; a receive is ended through
            // "memory.receive.cancel".
            if (value != "read_only" && value != "writer")
                return refusal("bad_value");
            // Built anew and put in place of the old one, so there is one receive at a time and
            // nothing of an earlier peer remains. It expires 300 seconds from now.
            Json receive = Json::object();
            receive["state"] = "pending";
            receive["peer"] = peer;
            receive["value"] = value;
            receive["expires_at"] = QDateTime::currentSecsSinceEpoch() + 300;
            _state["receive"] = receive;
        }
        save();
        return access(network);
    }
    if (op == "memory.receive.cancel") {
        // Only a pending receive is cancelled, and its peer, value and expiry go with it. In any
        // other state the op just reports what is there, so repeating it is harmless.
        if (_state["receive"].value("state", Json()) == "pending") {
            _state["receive"] = Json{{"state", "cancelled"}};
            save();
        }
        return access(network);
    }

    const Json offsetValue = request.value("offset", Json(0));
    // An offset that is not an integer becomes -1 and is refused by the ops that use it.
    const qint64 offset = offsetValue.is_number_integer() ? offsetValue.get<qint64>() : -1;
    const Json conversationId = request.value("conversation", Json());
    if (op == "memory.conversations") {
        if (offset < 0)
            return refusal("bad_offset");
        Json entries = Json::array();
        for (const Json &seeded : _scenario.value("conversations", Json::array())) {
            Json entry = Json::object();
            entry["id"] = seeded.value("id", Json());
            if (seeded.contains("preview"))
                entry["preview"] = seeded["preview"];
            entry["events"] = seeded.value("messages", Json::array()).size();
            entries.push_back(entry);
        }
        Json reply = contextReply(network, conversationId);
        // contextReply always sets this member, so it is taken out again when the request named no
        // conversation.
        if (conversationId.is_null())
            reply.erase("conversation");
        return pageOf(reply, entries, offset, _scenario.value("catalog_page", 6), "items");
    }
    const Json *seeded = conversation(conversationId);
    if (!seeded)
        return refusal("unknown_conversation");
    const std::string id = conversationId.get<std::string>();
    if (op == "memory.sharing.get") {
        Json reply = Json::object();
        reply["allowed"] = true;
        reply["network"] = network;
        reply["sharing"] = sharing(id);
        reply["read_only"] = seeded->value("read_only", false);
        return reply;
    }
    if (op == "memory.sharing.set") {
        // Has to be read before the next line, which inserts a null for a chat not seen before;
        // sharing() would then call value() on that null and throw.
        const Json current = sharing(id);
        Json &kept = _state["chats"][id];
        // The empty object may stay behind after a refusal. It holds no mode or revision, so
        // sharing() still gives the same record and hash.
        if (!kept.is_object())
            kept = Json::object();
        const Json key = request.value("key", Json());
        // A repeated event is answered with the state it made.
        if (kept.value("event_id", Json()) != request.value("event_id", Json())) {
            // "private" can come only from the scenario, as the next check accepts no mode but
            // "shared" and "excluded". Such a chat therefore stays private.
            if (current["mode"] == "private")
                return refusal("private_chat");
            if (key != "shared" && key != "excluded")
                return refusal("bad_value");
            // The request carries the new mode in "key" and the policy hash it last saw in
            // "value".
            if (value != current["policy_hash"])
                return refusal("policy_changed");
            kept["mode"] = key;
            // Rises even when the mode stays the same, so every accepted change makes the earlier
            // hash useless.
            kept["revision"] = kept.value("revision", qint64(0)) + 1;
            // Only the latest event id is kept. An older event sent again goes through the checks
            // above, where its old hash no longer matches.
            kept["event_id"] = request.value("event_id", Json());
            save();
        }
        Json reply = Json::object();
        reply["allowed"] = true;
        reply["network"] = network;
        reply["sharing"] = sharing(id);
        return reply;
    }
    const Json messages = seeded->value("messages", Json::array());
    if (op == "memory.conversation") {
        if (offset < 0)
            return refusal("bad_offset");
        Json entries = Json::array();
        // Entries tell the number of parts and the hash but not the text, which is fetched part by
        // part with "memory.message".
        for (const Json &message : messages)
            entries.push_back(entryOf(message));
        Json reply = contextReply(network, conversationId);
        reply["complete"] = true;
        return pageOf(reply, entries, offset, 6, "messages");
    }
    if (op == "memory.message") {
        for (const Json &message : messages) {
            if (message.value("id", Json()) != request.value("key", Json()))
                continue;
            const std::vector<std::string> parts = partsOf(message);
            // The offset is the index of a part here, one part to a reply. Unlike in the lists, an
            // offset at the end is refused: a message of 3 parts takes 0 to 2.
            if (offset < 0 || offset >= qint64(parts.size()))
                return refusal("bad_offset");
            const Json entry = entryOf(message);
            Json part = Json::object();
            part["id"] = entry["id"];
            part["part"] = offset;
            part["parts"] = entry["parts"];
            part["role"] = entry["role"];
            part["text_hash"] = entry["text_hash"];
            // Always present in this reply, empty when not seeded, while the entries of the
            // message list leave the member out.
            part["after"] = message.value("after", Json(""));
            part["text"] = parts[std::size_t(offset)];
            Json reply = contextReply(network, conversationId);
            reply["task_id"] = entry["task_id"];
            reply["message"] = part;
            return reply;
        }
        return refusal("unknown_message");
    }
    return refusal("unknown_op");
}

} // namespace owner_memory
