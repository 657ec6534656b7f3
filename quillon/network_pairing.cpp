/*
 * Connects a network link to the runtime that carries a device pairing through. The runtime is
 * built on first use and gets callbacks that read the pending pairing, ask the relay for its
 * result, post a signed request and store the outcome. The callbacks hold a guarded pointer to the
 * link, because they can run or resume after it is destroyed. Sending and completing also compare
 * the pairing context, so a step begun for one account is dropped after a switch.
 * completePairing() ends the flow by refreshing the link and, where needed, remembering the
 * session.
 */
#include "network.h"

#include "clock.h"
#include "device_vault.h"
#include "errors.h"
#include "pairing_runtime.h"
#include "peer_signer.h"
#include "relay_client.h"

#include <QFileInfo>
#include <QPointer>

namespace quillon {

namespace {

const QString kGone = QStringLiteral("Связь с сервером закрыта");
// Raised by ops.send when the relay refuses the request outright. The text tells the user to check
// the other device's trust, since scanning the code again will not help.
const QString kBlocked = QStringLiteral(
    "Устройство с этим кодом не может подтвердить подключение в вашем аккаунте. Проверьте его доверие в «Моя "
    "сеть». Повторное сканирование не поможет.");

// ops.send posts to this path as it is, while ops.result appends "/result" to read the answer.
QString pairingPath(const QString &id) { return QStringLiteral("/api/security/pairings/") + id; }

// The relay's status of a refused call; none for any other failure.
std::optional<int> relayStatus(const std::exception_ptr &failure)
{
    // An exception_ptr cannot be asked for its type, so the failure is thrown again and caught by
    // type.
    try {
        std::rethrow_exception(failure);
    } catch (const RelayFailure &e) {
        return e.status();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

// The delays are handed to the runtime when pairing() first builds it, so call this earlier; an
// existing runtime keeps its old values.
void NetworkLink::setPairingDelays(qint64 pollMs, qint64 maxMs)
{
    _pairingPollMs = pollMs;
    _pairingMaxMs = maxMs;
}

std::optional<PairingContext> NetworkLink::_pairingContext()
{
    // Pairing needs a live, signed-in link with a token and both ids. No value means there is
    // nothing to pair now, which is not an error.
    if (_disposed || _accessStopped || _signingOut || !_signedIn || !_token || !_deviceId || !_networkId)
        return std::nullopt;
    // The signer must be had for this base; trust is not needed, pairing gives it.
    { const std::unique_ptr<PeerSigner> signer = _security(); }
    // Server, network and device together identify the connection, so comparing two contexts
    // reveals a switch of any of them.
    return PairingContext{_base.toString(), *_networkId, *_deviceId};
}

PairingRuntime &NetworkLink::pairing()
{
    // Later calls return the same runtime, so its progress is shared by everyone who asks.
    if (_pairing)
        return *_pairing;
    QPointer<NetworkLink> self(this);
    PairingRuntime::Operations ops;
    ops.context = [self]() -> std::optional<PairingContext> {
        if (!self)
            return std::nullopt;
        try {
            return self->_pairingContext();
        } catch (const UserError &) {
            // A base whose vault is another server's has nothing to pair.
            return std::nullopt;
        }
    };
    ops.pending = [self]() -> QCoro::Task<std::optional<Json>> {
        if (!self)
            throw UserError(kGone);
        // Without a profile file nothing can be pending, so the signer is not even created.
        if (!QFileInfo::exists(self->profilePath(QString::fromLatin1(DeviceVault::kProfileFile))))
            co_return std::nullopt;
        PeerSigner signer(self->deviceVault(), self->clock());
        co_return co_await signer.pending();
    };
    ops.result = [self](QString id) -> QCoro::Task<Json> {
        if (!self)
            throw UserError(kGone);
        std::exception_ptr failure;
        try {
            QCoro::Task<Json> reading = self->call(pairingPath(id) + QStringLiteral("/result"));
            co_return co_await std::move(reading);
        } catch (...) {
            failure = std::current_exception();
        }
        const std::optional<int> status = relayStatus(failure);
        // For the runtime a 404 is an answer, not a failure: it receives an object whose phase is
        // "missing". A failure without a relay status compares unequal to every number here and is
        // rethrown below.
        if (status == 404) {
            Json missing = Json::object();
            missing["phase"] = "missing";
            co_return missing;
        }
        // These refusals become a FormatError that asks for a check. Anything else, such as a 500
        // or a lost connection, leaves unchanged.
        if (status == 401 || status == 403 || status == 410) {
            const QString text = QStringLiteral("Подключение требует проверки");
            throw FormatError(text, text);
        }
        std::rethrow_exception(failure);
    };
    ops.send = [self](Json pending, PairingContext context) -> QCoro::Task<> {
        if (!self)
            throw UserError(kGone);
        PeerSigner signer(self->deviceVault(), self->clock());
        QCoro::Task<Json> making = signer.request(context.deviceId, context.networkId);
        const Json packet = co_await std::move(making);
        // The account may change while the request is being signed. The packet belongs to the old
        // context, so it is dropped without an error and nothing is posted.
        if (!self || self->_pairingContext() != std::optional<PairingContext>(context))
            co_return;
        Json body = Json::object();
        body["target"] = pending.at("target");
        body["packet"] = packet;
        std::exception_ptr failure;
        try {
            QCoro::Task<Json> posting =
                self->call(pairingPath(QString::fromStdString(pending.at("id").get<std::string>())), body);
            co_await std::move(posting);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        const std::optional<int> status = relayStatus(failure);
        // Here a 404 blocks the pairing, unlike in ops.result, and so do 409 and 422. Other
        // failures keep their type.
        if (status == 401 || status == 403 || status == 404 || status == 409 || status == 410 || status == 422)
            throw PairingBlocked(kBlocked);
        std::rethrow_exception(failure);
    };
    ops.adopt = [self](Json packet) -> QCoro::Task<> {
        if (!self)
            throw UserError(kGone);
        PeerSigner signer(self->deviceVault(), self->clock());
        co_await signer.adopt(std::move(packet));
    };
    ops.complete = [self](PairingContext context) -> QCoro::Task<> {
        if (!self)
            throw UserError(kGone);
        // A completion meant for another connection ends quietly instead of changing the present
        // one.
        if (self->_pairingContext() != std::optional<PairingContext>(context))
            co_return;
        co_await self->completePairing();
    };
    ops.finish = [self](QString id) -> QCoro::Task<> {
        if (!self)
            throw UserError(kGone);
        PeerSigner signer(self->deviceVault(), self->clock());
        co_await signer.finishPending(std::move(id));
    };
    // Does not throw when the link is gone, since no listeners remain to be told.
    ops.changed = [self] {
        if (self)
            self->notifyListeners();
    };
    _pairing = new PairingRuntime(std::move(ops), clock(), _pairingPollMs, _pairingMaxMs, this);
    return *_pairing;
}

QCoro::Task<> NetworkLink::completePairing()
{
    // The flag stops a second completion from starting while the first is suspended at one of its
    // awaits.
    if (_completingPairing || _executionChangeBlocked())
        throw UserError(QStringLiteral("Завершение подключения временно отложено"));
    QPointer<NetworkLink> self(this);
    _completingPairing = true;
    std::exception_ptr failure;
    try {
        co_await refresh();
        // self must be tested first: _disposed is a member and cannot be read once the link is
        // destroyed.
        if (!self || _disposed)
            throw UserError(kGone);
        // Read after refresh(), so the decision uses the link's state as it stands then. A session
        // already remembered is not bound again.
        if (!_sessionRemembered && _trusted) {
            QCoro::Task<Json> reading = call(QStringLiteral("/api/me"));
            const Json me = co_await std::move(reading);
            if (!self || _disposed)
                throw UserError(kGone);
            Json plain = Json::object();
            // Absent values are written as JSON null, so the same keys are present in every case.
            plain["token"] = _token ? Json(_token->toStdString()) : Json();
            plain["device"] = me;
            plain["network_id"] = _networkId ? Json(_networkId->toStdString()) : Json();
            plain["username"] = _username ? Json(_username->toStdString()) : Json();
            QCoro::Task<Json> binding = _rememberedMigrate(std::move(plain));
            const Json session = co_await std::move(binding);
            if (!self || _disposed)
                throw UserError(kGone);
            _setRemembered(session);
            co_await _saveRememberedPointer();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success and failure alike, otherwise one failed attempt would block all later
    // ones. If the link is gone, there is no flag left to clear.
    if (self)
        _completingPairing = false;
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> NetworkLink::cancelPairing()
{
    QPointer<NetworkLink> self(this);
    PeerSigner signer(deviceVault(), clock());
    co_await signer.cancelPending();
    // Pauses only after the signer has cancelled, so a failed cancel leaves the runtime as it was.
    // pairing() builds the runtime if none exists yet.
    if (self)
        pairing().pause();
}

// Runs one tick of the runtime and passes its failure on to the caller.
QCoro::Task<> NetworkLink::resumePairing() { co_await pairing().tick(); }

QCoro::Task<> NetworkLink::acceptPairingLink(QString text)
{
    // Checked before the signer is made, so a refused link text changes nothing. This function
    // does not tick the runtime; resumePairing() does.
    if (accountChangeBlocked())
        throw UserError(QStringLiteral("Сначала завершите текущую задачу"));
    PeerSigner signer(deviceVault(), clock());
    co_await signer.acceptLink(std::move(text));
}

} // namespace quillon
