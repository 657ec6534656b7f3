#pragma once

#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class Clock;
class DeviceVault;

// A relay call: a path and a JSON object body (none for a GET); gives the
// reply object.
using RelayCallOperation = std::function<QCoro::Task<Json>(QString path, std::optional<Json> body)>;

// Lowercase hex SHA-256 of the key-sorted, blank-free text of the
// re-enrollment binding of this network, device and device key.
QString ownerRecoveryBindingHash(const QString &networkId, const QString &deviceId, const QString &publicKey);

struct OwnerRecoveryExpectation {
    QString audience;
    QString networkId;
    QString deviceId;
    QString requestId;
    QString publicKey;
};

// The begin step's challenge: its exact form ("Некорректный контекст
// восстановления"), then its values and times against the device clock,
// with no tolerance ("Восстановление не соответствует ключу и сети этого
// устройства").
void checkOwnerRecoveryContext(const Json &context, const OwnerRecoveryExpectation &expected, const Clock &clock);

// Re-enrolls this installation in the owner's device directory. Every step
// is journalled in the vault state inside the vault's exclusive section, so
// a proof whose answer was lost is asked about, never sent twice. The calls
// must not enter the same vault's exclusive section themselves.
QCoro::Task<> recoverLegacyMembership(RelayCallOperation call, QString deviceId, QString networkId,
                                      std::shared_ptr<DeviceVault> vault, Clock &clock);

} // namespace quillon
