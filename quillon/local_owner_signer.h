#pragma once

#include "json_types.h"
#include "peer_signer.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class LocalOwnerTransport;

// The door of the flows that only send requests to the owner runtime.
class NativeOwnerChannel {
public:
    virtual ~NativeOwnerChannel();
    virtual QCoro::Task<Json> sessionCall(Json request) = 0;
};

// A signer bound to one owner process and one memory scope: once the
// caller's scope moves, every request through it fails.
class LocalOwnerPeerSigner final : public PeerSigner, public NativeOwnerChannel {
public:
    using ScopeFunction = std::function<std::optional<QString>()>;

    // Checks that the owner process runs for this device, key and network.
    static QCoro::Task<std::shared_ptr<LocalOwnerPeerSigner>>
    attach(ScopeFunction scope, QString device, std::shared_ptr<LocalOwnerTransport> transport, QString network,
           QString memoryScope, DeviceVault &vault);

    LocalOwnerPeerSigner(DeviceVault &vault, ScopeFunction scope, std::shared_ptr<LocalOwnerTransport> transport,
                         QString memoryScope);

    // Sends while the scope holds; a reply that comes after it moved is dropped.
    QCoro::Task<Json> sessionCall(Json request) override;

    const QString &memoryScope() const { return _memoryScope; }
    const std::shared_ptr<LocalOwnerTransport> &transport() const { return _transport; }

private:
    ScopeFunction _scope;
    std::shared_ptr<LocalOwnerTransport> _transport;
    QString _memoryScope;
};

} // namespace quillon
