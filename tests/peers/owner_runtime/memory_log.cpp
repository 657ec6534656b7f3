#include "memory_log.h"

#include "crypto.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>

#include <vector>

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

// The event of a packet, or null when it is not one the stand-in signed.
Json eventOf(const Json &packet)
{
    // The type test must come before get<std::string>(), which throws on anything but a string.
    // The signature covers the Base64 text as it stands, so it is compared before anything is
    // decoded.
    if (!packet.is_object() || !packet.contains("body") || !packet["body"].is_string()
        || packet.value("signature", Json()) != signatureOf(packet["body"].get<std::string>()))
        return Json();
    // Json::parse throws on malformed text. The null returned instead passes through memberOf as
    // further nulls, so callers need no check of their own.
    try {
        const QByteArray bytes = quillon::fromBase64(QByteArray::fromStdString(packet["body"].get<std::string>()));
        return Json::parse(bytes.toStdString());
    } catch (...) {
        return Json();
    }
}

qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

// Null stands for a missing member and for a parent that is no object, which lets lookups be
// nested without throwing: memberOf(memberOf(null, "header"), "author") is null.
Json memberOf(const Json &object, const char *key)
{
    return object.is_object() && object.contains(key) ? object.at(key) : Json();
}

// The request a deletion event carries, when it is one.
Json deletionOf(const Json &event)
{
    if (memberOf(memberOf(event, "header"), "conversation") != "note-deletions-v1")
        return Json();
    const Json text = memberOf(memberOf(event, "payload"), "text");
    if (!text.is_string())
        return Json();
    // With exceptions off, bad JSON gives a discarded value. It is no object, so the next line
    // turns it into null, and value() is never called on a type it would throw for.
    const Json request = Json::parse(text.get<std::string>(), nullptr, false);
    return request.is_object() && request.value("version", Json()) == 1 ? request : Json();
}

bool isNote(const Json &event)
{
    return memberOf(memberOf(event, "header"), "conversation") == "notes"
           && memberOf(memberOf(event, "payload"), "kind") == "working_memory";
}

} // namespace

// Works in two passes: all deletions are collected before a note is judged, so a deletion counts
// even when it stands earlier in the log than the note it names.
Json MemoryLog::notesOf(const Json &events)
{
    std::vector<Json> deletions;
    for (const Json &packet : events)
        if (const Json request = deletionOf(eventOf(packet)); !request.is_null())
            deletions.push_back(request);
    Json notes = Json::array();
    for (const Json &packet : events) {
        const Json event = eventOf(packet);
        if (!isNote(event))
            continue;
        // isNote has already found members inside both header and payload, so indexing them here
        // cannot meet a missing key.
        const Json &header = event["header"];
        const Json text = memberOf(event["payload"], "text");
        bool deleted = false;
        // All three parts must match. A deletion with the right author and event id but the hash
        // of another text leaves the note in place, and a note whose text is not a string cannot
        // be deleted. The hash comes last, so it is only computed once author and id agree.
        for (const Json &request : deletions)
            deleted = deleted
                      || (request.value("author", Json()) == memberOf(header, "author")
                          && request.value("event_id", Json()) == memberOf(header, "event_id") && text.is_string()
                          && request.value("text_hash", Json()) == sha256Hex(text.get<std::string>()));
        if (!deleted) {
            Json item = Json::object();
            item["header"] = header;
            item["payload"] = event["payload"];
            notes.push_back(item);
        }
    }
    return notes;
}

// Counts note and deletion events alike, so the number rises on a deletion while the list of notes
// shrinks. Three notes and one deletion that matches give revision 4 with two notes left.
qint64 MemoryLog::noteRevision(const Json &events)
{
    qint64 revision = 0;
    for (const Json &packet : events) {
        const Json event = eventOf(packet);
        // The bool adds 0 or 1. Notes and deletions belong to different conversations, so one
        // event never counts twice.
        revision += isNote(event) || !deletionOf(event).is_null();
    }
    return revision;
}

// Gives null for a file that cannot be opened and a discarded value for bad JSON. Neither is an
// object, which is what the status op tests before it uses the result.
Json MemoryLog::readOverrides() const
{
    QFile file(_overridesPath);
    if (!file.open(QIODevice::ReadOnly))
        return Json();
    return Json::parse(file.readAll().toStdString(), nullptr, false);
}

std::string signatureOf(const std::string &body) { return "standin-" + sha256Hex(body); }

// The reverse of eventOf. The signature is made from the stored body string itself, since encoding
// the event again elsewhere might order or space the JSON differently.
Json packetOf(const Json &event)
{
    Json packet = Json::object();
    packet["body"] = quillon::toBase64(QByteArray::fromStdString(event.dump())).toStdString();
    packet["signature"] = signatureOf(packet["body"].get<std::string>());
    return packet;
}

MemoryLog::MemoryLog(QString profile, Json scenario, Json device, Json networks)
    : _path(profile + QStringLiteral("/standin-memory.json")),
      _overridesPath(profile + QStringLiteral("/standin-memory-status.json")), _scenario(std::move(scenario)),
      _device(std::move(device)), _networks(std::move(networks))
{
    _state = Json::object();
    QFile file(_path);
    if (file.open(QIODevice::ReadOnly))
        _state = Json::parse(file.readAll().toStdString(), nullptr, false);
    // A missing, empty or unparsable file ends up here and starts the profile with an empty state.
    if (!_state.is_object())
        _state = Json::object();
    // Filled in one by one, so a state file that has only some of these members keeps what it has.
    for (const char *member : {"logs", "runtimes"})
        if (!_state.contains(member))
            _state[member] = Json::object();
    // The configure step reads this with get<int>(), which would throw on a null.
    if (!_state.contains("configures"))
        _state["configures"] = 0;
}

void MemoryLog::save() const
{
    if (_scenario.value("memory_unsaved", false))
        return;
    QFile file(_path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QByteArray::fromStdString(_state.dump()));
}

// Returns the requested network only when the runtime lists it. answer() depends on this check
// coming before log(), which would create a log for whatever name it is given.
Json MemoryLog::network(const Json &request) const
{
    const Json network = request.value("network", Json());
    if (!network.is_string() || !_networks.is_array())
        return Json();
    for (const Json &entry : _networks)
        if (entry == network)
            return network;
    return Json();
}

// An id set by the scenario is the same for every network. The default depends on nothing but the
// network, so a later process arrives at the same agent and accepts the packets already logged.
std::string MemoryLog::agentOf(const std::string &network) const
{
    if (_scenario.contains("memory_agent"))
        return _scenario["memory_agent"].get<std::string>();
    return "agent-" + sha256Hex(network).substr(0, 24);
}

// Returns a reference into _state, so changes made through it are what save() writes.
// "memory_initialized" only matters when the log is first created; a log loaded from the profile
// keeps its own flag.
Json &MemoryLog::log(const std::string &network)
{
    Json &entry = _state["logs"][network];
    if (!entry.is_object()) {
        entry = Json::object();
        entry["initialized"] = _scenario.value("memory_initialized", true);
        entry["events"] = Json::array();
    }
    return entry;
}

Json MemoryLog::answer(const std::string &op, const Json &request)
{
    Json reply = Json::object();
    reply["allowed"] = true;
    if (op.rfind("memory.runtime.", 0) == 0) {
        // The prefix "memory.runtime." is 15 characters long, so "memory.runtime.stop" leaves
        // "stop". These ops are handled before the network lookup and work without a listed
        // network.
        const std::string step = op.substr(15);
        Json &runtimes = _state["runtimes"];
        if (step == "configure") {
            const Json runtime = request.value("runtime", Json());
            if (!runtime.is_object() || !runtime.value("scope", Json()).is_string())
                return refusal("bad_runtime");
            const std::string key = runtime["scope"].get<std::string>();
            const Json phases = _scenario.value("runtime_phases", Json::array());
            const int configures = _state["configures"].get<int>();
            _state["configures"] = configures + 1;
            // The count before this call picks the phase. With two seeded phases, the first
            // configure gets index 0, the second index 1, and the third, at index 2, falls through
            // to "connected".
            const Json phase = configures < int(phases.size()) ? phases[std::size_t(configures)] : Json("connected");
            Json kept = runtime;
            kept["phase"] = phase;
            // In seconds, with the last second included: 30 seconds taken at 1000 give 1030, so
            // the phase is reported up to 1030 and "stopped" from 1031.
            kept["lease_until"] = now() + runtime.value("lease_seconds", 0);
            runtimes[key] = kept;
            save();
            reply["runtime"] = Json{{"scope", key}, {"network", runtime.value("network", Json())}, {"phase", phase}};
            return reply;
        }
        const Json key = request.value("key", Json());
        if (!key.is_string())
            return refusal("bad_key");
        const std::string name = key.get<std::string>();
        // An unknown runtime and one with a lapsed lease read the same. The lapsed entry stays in
        // the state until a stop erases it or a configure replaces it.
        Json phase = "stopped";
        if (runtimes.contains(name) && runtimes[name].value("lease_until", qint64(0)) >= now())
            phase = runtimes[name]["phase"];
        if (step == "stop") {
            // Erasing a name that is not there does nothing, so a repeated stop gets the same
            // answer.
            runtimes.erase(name);
            save();
            phase = "stopped";
        } else if (step != "status") {
            return refusal("unknown_op");
        }
        reply["runtime"] = Json{{"scope", name}, {"phase", phase}};
        return reply;
    }

    const Json network = this->network(request);
    if (network.is_null())
        return refusal("unknown_network");
    const std::string id = network.get<std::string>();
    Json &memory = log(id);
    Json &events = memory["events"];
    const std::string agent = agentOf(id);
    const Json offsetValue = request.value("offset", Json(0));
    // Any offset that is not an integer becomes -1, which the paging ops refuse as "bad_offset".
    // The other ops ignore it.
    const qint64 offset = offsetValue.is_number_integer() ? offsetValue.get<qint64>() : -1;

    if (op == "memory.status") {
        const bool initialized = memory["initialized"].get<bool>();
        reply["initialized"] = initialized;
        reply["can_initialize"] = !initialized;
        reply["memory_ready"] = initialized;
        reply["read_only"] = false;
        reply["network"] = network;
        reply["agent"] = agent;
        reply["count"] = events.size();
        reply["note_count"] = notesOf(events).size();
        reply["note_revision"] = noteRevision(events);
        reply["note_delete_protocol"] = 1;
        // A test changes the status while the session runs; null removes a member.
        const Json overrides = readOverrides();
        if (overrides.is_object())
            for (const auto &[key, value] : overrides.items()) {
                if (value.is_null())
                    reply.erase(key);
                else
                    reply[key] = value;
            }
        return reply;
    }
    if (op == "memory.initialize") {
        memory["initialized"] = true;
        save();
        reply["initialized"] = true;
        return reply;
    }
    // Status and initialize are answered above this check, since a network without memory must
    // still be able to report that and be initialized.
    if (!memory["initialized"].get<bool>())
        return refusal("memory_not_initialized");
    if (op == "memory.notes") {
        if (offset < 0)
            return refusal("bad_offset");
        const Json notes = notesOf(events);
        Json items = Json::array();
        // The offset counts the notes left after deletions, not events. With 8 notes, offset 6
        // gives two items, next_offset 8 and done; an offset past the end gives an empty page that
        // is also done.
        for (qint64 at = offset; at < qint64(notes.size()) && items.size() < 6; ++at)
            items.push_back(notes[std::size_t(at)]);
        const qint64 next = offset + qint64(items.size());
        reply["items"] = items;
        reply["next_offset"] = next;
        reply["done"] = next >= qint64(notes.size());
        return reply;
    }
    if (op == "memory.outbox" || op == "memory.read") {
        if (offset < 0)
            return refusal("bad_offset");
        Json items = Json::array();
        for (qint64 at = offset; at < qint64(events.size()) && items.size() < 6; ++at) {
            const Json &packet = events[std::size_t(at)];
            if (op == "memory.outbox") {
                items.push_back(packet);
            } else {
                // The outbox hands out packets as stored, with their signatures, while a read
                // gives the decoded content. A packet that does not decode still takes its place
                // with null members, so offsets match in both ops.
                const Json event = eventOf(packet);
                Json item = Json::object();
                item["header"] = memberOf(event, "header");
                item["payload"] = memberOf(event, "payload");
                items.push_back(item);
            }
        }
        const qint64 next = offset + qint64(items.size());
        reply["items"] = items;
        reply["next_offset"] = next;
        reply["done"] = next >= qint64(events.size());
        return reply;
    }
    // Whether the log holds an event of that id already; the ids are read
    // once a process, so a long log is not decoded again for every event.
    auto indexed = _eventIds.find(id);
    if (indexed == _eventIds.end()) {
        indexed = _eventIds.emplace(id, std::set<std::string>()).first;
        for (const Json &packet : events)
            indexed->second.insert(memberOf(memberOf(eventOf(packet), "header"), "event_id").dump());
    }
    // Must grow with the log: each branch below that pushes an event also inserts its id, or a
    // repeat in the same process would be stored twice. Ids are compared as JSON text, so the
    // string "1" and the number 1 differ.
    std::set<std::string> &ids = indexed->second;
    const auto known = [&ids](const Json &eventId) { return ids.count(eventId.dump()) > 0; };
    if (op == "memory.apply") {
        const Json packet = request.value("signed", Json());
        const Json event = eventOf(packet);
        const Json header = memberOf(event, "header");
        // A packet with a wrong signature decodes to null and fails the first test. The other two
        // keep events of another network or agent out of this log.
        if (!header.is_object() || memberOf(header, "network") != network || memberOf(header, "agent") != agent)
            return refusal("bad_packet");
        const bool fresh = !known(memberOf(header, "event_id"));
        if (fresh) {
            events.push_back(packet);
            ids.insert(memberOf(header, "event_id").dump());
            save();
        }
        // A packet already in the log is still allowed, with "applied" false, so sending it again
        // changes nothing.
        reply["applied"] = fresh;
        return reply;
    }
    if (op == "memory.append") {
        const Json eventId = request.value("event_id", Json());
        const Json payload = request.value("memory_payload", Json());
        if (!eventId.is_string() || !payload.is_object())
            return refusal("bad_event");
        const bool fresh = !known(eventId);
        // An id already known leaves the stored event as it is, even when the new payload differs.
        if (fresh) {
            Json header = Json::object();
            header["network"] = network;
            header["agent"] = agent;
            // Network, agent and author are set here and not taken from the request, so an
            // appended event always fits the log it goes into and carries this runtime's device.
            header["author"] = _device;
            header["event_id"] = eventId;
            header["conversation"] = request.value("conversation", Json());
            Json event = Json::object();
            event["header"] = header;
            event["payload"] = payload;
            events.push_back(packetOf(event));
            ids.insert(eventId.dump());
            save();
        }
        reply["appended"] = fresh;
        return reply;
    }
    // An unknown op gets this code only for a listed, initialized network; otherwise one of the
    // refusals above comes first.
    return refusal("unknown_op");
}

} // namespace owner_memory
