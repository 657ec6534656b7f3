/*
 * Restores the owner's membership of a network for the signed-in device, then completes pairing.
 * The device and network ids are copied at the start and compared after the recovery, so a result
 * for another installation is refused. A running flag covers the whole operation, and listeners
 * hear of both its start and its end.
 */
#include "network.h"

#include "clock.h"
#include "device_vault.h"
#include "errors.h"
#include "owner_recovery.h"

#include <QPointer>

namespace quillon {

QCoro::Task<> NetworkLink::recoverOwnerMembership()
{
    if (accountChangeBlocked() || !_deviceId || !_networkId || !_signedIn)
        throw UserError(QStringLiteral("Сначала завершите текущую операцию"));
    QPointer<NetworkLink> self(this);
    const QString deviceId = *_deviceId;
    const QString networkId = *_networkId;
    const QString changed = QStringLiteral("Изменилась установка");
    _ownerRecoveryRunning = true;
    notifyListeners();
    std::exception_ptr failure;
    try {
        // The recovery holds the vault's exclusive section, which a renewal
        // also takes: renew a due access token before, never inside it.
        if (_sessionRemembered && _renewalDue()) {
            co_await _renewRemembered();
            if (!self || _disposed)
                throw UserError(changed);
        }
        deviceVault();
        const std::shared_ptr<DeviceVault> vault = _vault;
        // The relay calls skip token renewal because they run inside the vault section described
        // above. This lambda is a coroutine that reads its capture, so it must outlive the
        // recovery; being a local of this frame, it does.
        RelayCallOperation call = [self](QString path, std::optional<Json> body) -> QCoro::Task<Json> {
            if (!self || self->_disposed)
                throw UserError(QStringLiteral("Связь с сервером закрыта"));
            QCoro::Task<Json> calling = self->_callUnrenewed(std::move(path), std::move(body));
            co_return co_await std::move(calling);
        };
        QCoro::Task<> recovering = recoverLegacyMembership(call, deviceId, networkId, vault, clock());
        co_await std::move(recovering);
        if (!self || _disposed || !_signedIn || _deviceId != deviceId || _networkId != networkId)
            throw UserError(changed);
        co_await completePairing();
    } catch (...) {
        // Kept and rethrown at the end, so the running flag is cleared on failure too.
        failure = std::current_exception();
    }
    if (self) {
        _ownerRecoveryRunning = false;
        notifyListeners();
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace quillon
