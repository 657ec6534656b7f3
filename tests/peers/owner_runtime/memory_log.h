#pragma once

// The owner runtime stand-in's memory: one event log per network of the
// runtime profile and the memory runtime with its lease, kept in
// <profile>/standin-memory.json so the next process on the profile finds them.
//
// Ops: "memory.status", "memory.initialize", "memory.outbox", "memory.apply",
// "memory.append", "memory.read", "memory.notes", "memory.runtime.status",
// "memory.runtime.configure", "memory.runtime.stop".
//
// Notes are the events of conversation "notes" (payload kind
// "working_memory") without those a deletion event of conversation
// "note-deletions-v1" names by author, event id and SHA-256 of the text;
// "memory.status" counts them ("note_count") and every note or deletion
// event ("note_revision"). <profile>/standin-memory-status.json, read at
// each "memory.status", holds members laid over its reply (null removes one).
//
// A packet is {"body": Base64 of the event's JSON text, "signature":
// "standin-" + SHA-256 hex of the body text}; an event is {"header":
// {"network", "agent", "author", "event_id", "conversation"}, "payload"}.
//
// Scenario members read here:
//   "memory_initialized"  false: the networks start without memory
//   "memory_agent"        the agent id (default "agent-" + 24 hex of the network)
//   "runtime_phases"      phases answered by successive configures (then
//                         "connected"), counted over the profile's life
//   "memory_unsaved"      true: nothing is written to the profile (a
//                         benchmark's long log, never read by a next process)

#include "json_types.h"

#include <QString>

#include <map>
#include <set>
#include <string>

namespace owner_memory {

// The signature the stand-in gives a body text, and a packet of an event.
std::string signatureOf(const std::string &body);
quillon::Json packetOf(const quillon::Json &event);

class MemoryLog {
public:
    // device: the runtime's device; networks: those its status lists.
    MemoryLog(QString profile, quillon::Json scenario, quillon::Json device, quillon::Json networks);

    quillon::Json answer(const std::string &op, const quillon::Json &request);

private:
    quillon::Json network(const quillon::Json &request) const;
    std::string agentOf(const std::string &network) const;
    quillon::Json &log(const std::string &network);
    void save() const;
    static quillon::Json notesOf(const quillon::Json &events);
    static qint64 noteRevision(const quillon::Json &events);
    quillon::Json readOverrides() const;

    QString _path;
    QString _overridesPath;
    quillon::Json _scenario;
    quillon::Json _device;
    quillon::Json _networks;
    quillon::Json _state;
    // Network -> the ids of its events, as their JSON text.
    std::map<std::string, std::set<std::string>> _eventIds;
};

} // namespace owner_memory
