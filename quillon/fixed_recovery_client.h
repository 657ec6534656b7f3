#pragma once

#include "owner_recovery.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace quillon {

class DeviceVault;

// Emergency recovery of one host's control client through the relay. Every
// attempt is journalled in the vault state before it is sent, so a repeat
// after a lost answer carries the same request id.
class FixedRecoveryClient {
public:
    static constexpr char kOperation[] = "recover-control-v1";

    FixedRecoveryClient(std::shared_ptr<DeviceVault> vault, QString deviceId, QString networkId, QString target,
                        RelayCallOperation call);

    // network id + "/" + device id + "/" + target
    QString key() const;
    // The stored attempt record, read without the lock.
    QCoro::Task<std::optional<Json>> snapshot() const;
    // A new attempt only after the stored one has ended and startNew asks
    // for it; else the stored attempt goes out again with its request id.
    QCoro::Task<Json> request(bool startNew = false);
    QCoro::Task<Json> poll();

private:
    std::shared_ptr<DeviceVault> _vault;
    QString _deviceId;
    QString _networkId;
    QString _target;
    RelayCallOperation _call;
};

} // namespace quillon
