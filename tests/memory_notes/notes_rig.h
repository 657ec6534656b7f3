#pragma once

// The memory pages' models over the owner runtime stand-in and the relay
// stand-in's memory store, on the rig of the mirror's tests.

#include "../memory_mirror/memory_rig.h"
#include "json_metatype.h"

#include "encrypted_conversation.h"
#include "portable_memory.h"
#include "shared_memory.h"

namespace zelvora::test {

struct NotesRig : MemoryRig {
    // The scope the controllers were made for, and the one in force.
    QString scope = QStringLiteral("base|net-1|dev-1");
    std::optional<QString> currentScope = scope;
    std::unique_ptr<quillon::PortableMemoryController> notes;

    explicit NotesRig(const quillon::Json &scenario = quillon::Json::object()) : MemoryRig(scenario) {}
    ~NotesRig()
    {
        if (notes)
            notes->dispose();
    }

    quillon::MemoryScopeFunction scopeFunction()
    {
        return [this] { return currentScope; };
    }
    std::shared_ptr<quillon::BrokerMemory> broker() { return std::make_shared<quillon::BrokerMemory>(channel); }

    // Starts the owner process and makes the notes controller; the store
    // is reached as the mirror reaches it, with the rig's session.
    quillon::PortableMemoryController &open(quillon::NetworkLink *link = nullptr)
    {
        if (!channel)
            start();
        quillon::MemoryRelayCall relayCall = [this](QString path, std::optional<quillon::Json> body) {
            return quillon::memoryMirrorHttp(clock, *mirrorSession, std::move(path), std::move(body));
        };
        notes = std::make_unique<quillon::PortableMemoryController>(broker(), QStringLiteral("net-1"), scope,
                                                                    scopeFunction(), link, std::move(relayCall));
        return *notes;
    }
    std::unique_ptr<quillon::SharedMemoryController> shared()
    {
        if (!channel)
            start();
        return std::make_unique<quillon::SharedMemoryController>(scopeFunction(), broker(), QStringLiteral("net-1"),
                                                                 scope);
    }
    std::shared_ptr<quillon::EncryptedConversation> reader(const QString &conversation)
    {
        if (!channel)
            start();
        return std::make_shared<quillon::EncryptedConversation>(channel, QStringLiteral("net-1"), conversation,
                                                                QStringLiteral("dev-1"), scope, scopeFunction());
    }

    // Members laid over the stand-in's next "memory.status" replies (null removes one).
    void overrideStatus(const quillon::Json &members) const
    {
        writeFile(owner.profile() + QStringLiteral("/standin-memory-status.json"),
                  QByteArray::fromStdString(members.dump()));
    }
};

// A scripted owner runtime reply for the next request of that op.
inline quillon::Json scriptedReply(const char *op, const quillon::Json &reply, int times = 1)
{
    quillon::Json entry = quillon::Json::object();
    entry["op"] = op;
    entry["reply"] = reply;
    entry["times"] = times;
    return entry;
}

inline quillon::Json scenarioWith(const char *member, const quillon::Json &value)
{
    quillon::Json scenario = quillon::Json::object();
    scenario[member] = value;
    return scenario;
}

} // namespace zelvora::test
