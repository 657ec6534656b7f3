/*
 * Ties requests to the local owner process to the account scope they were made for. attach() asks
 * the process for its status and builds a signer only if device, key, network and protocols match.
 * sessionCall() then compares the scope before sending and again after the reply, since it can
 * move during the wait.
 */
#include "local_owner_signer.h"

#include "device_vault.h"
#include "errors.h"
#include "owner_transport.h"

namespace quillon {

namespace {

[[noreturn]] void refuse(const QString &text) { throw FormatError(text, text); }

const QString kScopeChanged = QStringLiteral("Изменился аккаунт");

// A missing function or one that returns no scope counts as a mismatch, so an unknown account is
// refused like a changed one.
bool holds(const LocalOwnerPeerSigner::ScopeFunction &scope, const QString &expected)
{
    const std::optional<QString> current = scope ? scope() : std::nullopt;
    return current && *current == expected;
}

} // namespace

NativeOwnerChannel::~NativeOwnerChannel() = default;

LocalOwnerPeerSigner::LocalOwnerPeerSigner(DeviceVault &vault, ScopeFunction scope,
                                           std::shared_ptr<LocalOwnerTransport> transport, QString memoryScope)
    : PeerSigner(vault), _scope(std::move(scope)), _transport(std::move(transport)), _memoryScope(std::move(memoryScope))
{
}

// The vault comes by reference, while the other arguments are copies held by the coroutine. The
// vault must therefore outlive both this call and the signer built on it.
QCoro::Task<std::shared_ptr<LocalOwnerPeerSigner>>
LocalOwnerPeerSigner::attach(ScopeFunction scope, QString device, std::shared_ptr<LocalOwnerTransport> transport,
                             QString network, QString memoryScope, DeviceVault &vault)
{
    if (!holds(scope, memoryScope))
        refuse(kScopeChanged);
    const QString publicKey = co_await vault.publicKey();
    Json request = Json::object();
    request["op"] = "status";
    const Json status = co_await transport->call(std::move(request));
    // Stays false when "networks" is absent or not an array, which leads to the refusal below.
    bool listed = false;
    if (status.contains("networks") && status["networks"].is_array())
        for (const Json &entry : status["networks"])
            listed = listed || entry == network.toStdString();
    // The scope is checked again because it may have moved during the two waits above. A missing
    // field is read as null, which equals none of the expected values, so an incomplete status is
    // refused too.
    if (!holds(scope, memoryScope) || status.value("session_protocol", Json()) != 1
        || status.value("memory_protocol", Json()) != 1 || status.value("admission", Json()) != "signature-required"
        || status.value("device", Json()) != device.toStdString()
        || status.value("device_key", Json()) != publicKey.toStdString() || !listed)
        refuse(QStringLiteral("Не подтверждена локальная привязка устройства"));
    co_return std::make_shared<LocalOwnerPeerSigner>(vault, std::move(scope), std::move(transport),
                                                     std::move(memoryScope));
}

QCoro::Task<Json> LocalOwnerPeerSigner::sessionCall(Json request)
{
    // Copies: the signer may be replaced while the request is on its way.
    const ScopeFunction scope = _scope;
    const QString bound = _memoryScope;
    const std::shared_ptr<LocalOwnerTransport> transport = _transport;
    if (!holds(scope, bound))
        refuse(kScopeChanged);
    Json reply = co_await transport->call(std::move(request));
    // The request has already gone out at this point: this error withholds the reply but does not
    // mean that the owner process did nothing.
    if (!holds(scope, bound))
        refuse(kScopeChanged);
    co_return reply;
}

} // namespace quillon
