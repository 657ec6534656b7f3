#pragma once

// A read-only window on the owner runtime's encrypted copy of the network's
// conversations: the catalog, one conversation's message list, and one
// message put together from its parts and checked against its digest.

#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class NativeOwnerChannel;

class EncryptedConversation : public std::enable_shared_from_this<EncryptedConversation> {
public:
    static constexpr qint64 kMaxParts = 1024;
    static constexpr qint64 kMaxMessageBytes = 1'048'576;

    using ScopeFunction = std::function<std::optional<QString>()>;

    // Made by the network link; use std::make_shared: a read in flight keeps it.
    EncryptedConversation(std::shared_ptr<NativeOwnerChannel> signer, QString network, QString conversation,
                          QString device, QString scope, ScopeFunction currentScope);

    const QString &network() const { return _network; }
    const QString &conversation() const { return _conversation; }
    const QString &device() const { return _device; }
    const QString &scope() const { return _scope; }
    bool stale() const { return _stale; }
    bool protocolChecked() const { return _protocolChecked; }

    // False once the link's scope was seen to differ; never true again.
    bool validScope();

    QCoro::Task<Json> catalog(qint64 offset);
    QCoro::Task<Json> metadata(qint64 offset);
    QCoro::Task<QString> readMessage(Json entry);

private:
    QCoro::Task<Json> _call(QString op, Json fields);
    void _guard();
    void _contextOnly(const Json &reply) const;

    std::shared_ptr<NativeOwnerChannel> _signer;
    QString _network;
    QString _conversation;
    QString _device;
    QString _scope;
    ScopeFunction _currentScope;
    bool _stale = false;
    bool _protocolChecked = false;
};

} // namespace quillon
