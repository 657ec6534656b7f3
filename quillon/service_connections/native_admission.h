#pragma once

// The owner runtime's signed admission of exactly one assistant tool call for
// exactly one engine turn, checked before (and on some paths after) the work.

#include "json_types.h"
#include "service_connections/agent_request.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace quillon {

class Clock;
class DeviceVault;
class NativeOwnerChannel;

inline constexpr qint64 kAdmissionLifetimeSeconds = 30;
inline constexpr qsizetype kAdmissionBodyChars = 32'768;

class ServiceNativeAdmission {
public:
    // The owner scope while the task is still current, else none.
    using ScopeCheck = std::function<std::optional<QString>()>;
    using OwnerWait = std::function<QCoro::Task<>()>;

    // The caller keeps the owner signer, the vault and the clock alive while
    // the admission's tasks run.
    ServiceNativeAdmission(NativeOwnerChannel &ownerSigner, DeviceVault &vault, QString scope, QString network,
                           QString device, QString taskBinding, ScopeCheck scopeCheck, OwnerWait ownerWait,
                           Clock &clock);

    QCoro::Task<> authorize(ServiceAgentCall call);
    void close() { _closed = true; }
    bool closed() const { return _closed; }
    const QString &taskBinding() const { return _taskBinding; }

    // Throws "Доверие к устройству или аккаунт изменились" unless still current.
    void _current() const;
    // The envelope the owner runtime is asked to sign, issued at `issued`.
    Json _envelope(const ServiceAgentCall &call, qint64 issued) const;

private:
    NativeOwnerChannel &_owner;
    DeviceVault &_vault;
    QString _scope;
    QString _network;
    QString _device;
    QString _taskBinding;
    ScopeCheck _scopeCheck;
    OwnerWait _ownerWait;
    Clock &_clock;
    bool _closed = false;
};

} // namespace quillon
