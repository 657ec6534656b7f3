#pragma once

// The owner runtime stand-in's access between devices, chat sharing and
// encrypted conversation copy, kept in <profile>/standin-sharing.json.
//
// Ops: "memory.access.status", "memory.share.set", "memory.receive.prepare",
// "memory.receive.cancel", "memory.conversations", "memory.sharing.get",
// "memory.sharing.set", "memory.conversation", "memory.message".
//
// Scenario members read here:
//   "memory_peers"   the peer records of the access status (default none)
//   "catalog_page"   catalog entries per page (default 6)
//   "conversations"  list of {"id", "preview", "mode" (default "shared"),
//                    "read_only", "messages": [{"id", "role", "task_id",
//                    "after", "complete", "text_hash", and either "text" with
//                    "parts" (split evenly) or "fill" with "sizes" (one part
//                    of that many copies of the fill text per size)}]}
// Replies of the conversation ops say "context_only" true and
// "execution_authorized" false; the policy hash of a chat is the SHA-256 of
// its id, mode and revision.

#include "json_types.h"

#include <QString>

#include <string>

namespace owner_memory {

class MemorySharing {
public:
    MemorySharing(QString profile, quillon::Json scenario);

    static bool handles(const std::string &op);
    quillon::Json answer(const std::string &op, const quillon::Json &request, const quillon::Json &network);

private:
    quillon::Json access(const quillon::Json &network) const;
    const quillon::Json *conversation(const quillon::Json &id) const;
    quillon::Json sharing(const std::string &id) const;
    void save() const;

    QString _path;
    quillon::Json _scenario;
    quillon::Json _state;
};

} // namespace owner_memory
