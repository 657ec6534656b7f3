// Console messages that reach a host over the bridge. A host never carries
// them out: each is checked on the signed-command path and refused.

#include "network.h"

#include "device_vault.h"
#include "errors.h"
#include "peer_signer.h"
#include "workspace.h"

#include <QPointer>

namespace quillon {

namespace {

const QString kFollowUpRefused = QStringLiteral("Дополнение нельзя преобразовать в новое поручение");
const QString kStateUnconfirmed = QStringLiteral("Не подтверждено состояние разговора. Поручение не запущено.");
const QString kSecurityRefused = QStringLiteral("Проверка безопасности: команда не подтверждена. Нужен обновлённый "
                                                "привязанный пульт; при потере ответа не повторяйте автоматически.");

Json member(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key))
        return Json(nullptr);
    return object.at(key);
}

Json jobState(const Json &message, const QString &detail)
{
    Json state = Json::object();
    state["type"] = "job_state";
    state["job_id"] = member(message, "job_id");
    state["state"] = "failed";
    state["detail"] = detail.toStdString();
    return state;
}

} // namespace

QCoro::Task<> NetworkLink::_secureEvent(Json message)
{
    QPointer<NetworkLink> self(this);
    const bool command = member(message, "type") == "command";
    const Json request = member(message, "request_id");
    const std::string requestId = request.is_string() ? request.get<std::string>() : std::string();
    if (command && requestId.rfind("followup-v1:", 0) == 0) {
        _statusDetail = kFollowUpRefused;
        _changed();
        co_return;
    }

    bool settled = true;
    try {
        co_await _controller.waitForRuntime();
    } catch (...) {
        settled = false;
    }
    if (!self || _disposed)
        co_return;
    if (!settled) {
        if (command)
            _send(jobState(message, kStateUnconfirmed));
        co_return;
    }

    try {
        if (_signingOut)
            throw UserError(kSecurityRefused);
        const Json sender = member(message, "sender_id");
        if (!_networkId || !_deviceId || !sender.is_string())
            throw UserError(kSecurityRefused);
        const Json intent = securityIntent(message, *_networkId, QString::fromStdString(sender.get<std::string>()),
                                           *_deviceId);
        const Json security = member(message, "security");
        if (!security.is_null() && !security.is_string())
            throw UserError(kSecurityRefused);
        const std::optional<QString> envelope =
            security.is_string() ? std::optional<QString>(QString::fromStdString(security.get<std::string>()))
                                 : std::nullopt;
        const std::unique_ptr<PeerSigner> signer = _security();
        signer->dispatch(intent, envelope);
    } catch (const std::exception &) {
        // Every way through the check ends in the refusal below.
    }
    _statusDetail = kSecurityRefused;
    if (command)
        _send(jobState(message, kSecurityRefused));
    _changed();
}

} // namespace quillon
