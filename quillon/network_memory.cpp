// The memory pages' objects, made by the link on request over its bound
// owner signer.
#include "network.h"

#include "encrypted_conversation.h"
#include "errors.h"
#include "local_owner_signer.h"
#include "portable_memory.h"

#include <QPointer>

namespace quillon {

namespace {

// A free coroutine with value parameters: the link pointer and path live in its own frame, so it
// does not depend on the lambda that started it.
QCoro::Task<Json> linkRelayCall(QPointer<NetworkLink> link, QString path, std::optional<Json> body)
{
    if (!link || link->disposed())
        throw UserError(QStringLiteral("Связь с сервером закрыта"));
    QCoro::Task<Json> calling = link->call(std::move(path), std::move(body));
    co_return co_await std::move(calling);
}

// The returned function reads the scope afresh at each call, so its holder can notice an account
// change. It gives nothing once the link is gone or disposed.
MemoryScopeFunction scopeOf(NetworkLink *link)
{
    QPointer<NetworkLink> self(link);
    return [self]() -> std::optional<QString> {
        if (!self || self->disposed())
            return std::nullopt;
        return self->memoryScope();
    };
}

} // namespace

// Returns null until a signer is bound for the current scope and the network id is known, so
// callers must test the result.
std::unique_ptr<PortableMemoryController> NetworkLink::createMemoryController()
{
    const std::shared_ptr<LocalOwnerPeerSigner> signer = _localOwnerSigner();
    const std::optional<QString> scope = memoryScope();
    if (!signer || !scope || !_networkId)
        return nullptr;
    QPointer<NetworkLink> self(this);
    MemoryRelayCall relayCall = [self](QString path, std::optional<Json> body) {
        return linkRelayCall(self, std::move(path), std::move(body));
    };
    // The scope is passed twice: as the value at creation, and as a function that reports the
    // current one.
    return std::make_unique<PortableMemoryController>(std::make_shared<BrokerMemory>(signer), *_networkId, *scope,
                                                      scopeOf(this), this, std::move(relayCall));
}

// Needs the device id in addition to what the memory controller needs, and makes a new object at
// each call; null means the link is not ready.
std::shared_ptr<EncryptedConversation> NetworkLink::encryptedConversation(const QString &conversation)
{
    const std::shared_ptr<LocalOwnerPeerSigner> signer = _localOwnerSigner();
    const std::optional<QString> scope = memoryScope();
    if (!signer || !scope || !_networkId || !_deviceId)
        return nullptr;
    return std::make_shared<EncryptedConversation>(signer, *_networkId, conversation, *_deviceId, *scope,
                                                   scopeOf(this));
}

} // namespace quillon
