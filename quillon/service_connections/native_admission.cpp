#include "service_connections/native_admission.h"

#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "errors.h"
#include "local_owner_signer.h"
#include "strict_json.h"

namespace quillon {

namespace {

namespace text {
const QString changed = QStringLiteral("Доверие к устройству или аккаунт изменились");
const QString notAllowed = QStringLiteral("Обновите native службу: доступ ИИ к сервисам не подтверждён");
const QString signature = QStringLiteral("Не подтверждена подпись service admission");
const QString context = QStringLiteral("Контекст service admission изменился");
} // namespace text

[[noreturn]] void refuse(const QString &sentence) { throw FormatError(sentence, sentence); }

bool signedRecord(const Json &reply)
{
    const auto found = reply.find("signed");
    if (found == reply.end() || !found->is_object() || found->size() != 2)
        return false;
    const Json &record = *found;
    if (!record.contains("body") || !record["body"].is_string() || !record.contains("signature")
        || !record["signature"].is_string())
        return false;
    return QString::fromStdString(record["body"].get<std::string>()).size() <= kAdmissionBodyChars;
}

} // namespace

ServiceNativeAdmission::ServiceNativeAdmission(NativeOwnerChannel &ownerSigner, DeviceVault &vault, QString scope,
                                               QString network, QString device, QString taskBinding,
                                               ScopeCheck scopeCheck, OwnerWait ownerWait, Clock &clock)
    : _owner(ownerSigner), _vault(vault), _scope(std::move(scope)), _network(std::move(network)),
      _device(std::move(device)), _taskBinding(std::move(taskBinding)), _scopeCheck(std::move(scopeCheck)),
      _ownerWait(std::move(ownerWait)), _clock(clock)
{
}

void ServiceNativeAdmission::_current() const
{
    static const TextPattern binding(QStringLiteral("[a-f0-9]{64}"));
    if (_closed || !binding.matches(_taskBinding))
        refuse(text::changed);
    const std::optional<QString> scope = _scopeCheck ? _scopeCheck() : std::nullopt;
    if (!scope || *scope != _scope)
        refuse(text::changed);
}

Json ServiceNativeAdmission::_envelope(const ServiceAgentCall &call, qint64 issued) const
{
    Json value = call.descriptor();
    value["task_binding"] = _taskBinding.toStdString();
    const QString id = resourceHash((QStringLiteral("service-local1|") + _scope + QLatin1Char('|') + call.requestId()
                                     + QLatin1Char('|') + call.operation() + QLatin1Char('|') + call.account()
                                     + QLatin1Char('|') + call.argsSha256())
                                        .toUtf8());
    Json envelope = Json::object();
    envelope["version"] = 1;
    envelope["kind"] = "desktop-command";
    envelope["network"] = _network.toStdString();
    envelope["sender"] = _device.toStdString();
    envelope["target"] = _device.toStdString();
    envelope["id"] = id.toStdString();
    envelope["action"] = "services.local." + call.operation().toStdString();
    envelope["value"] = serviceCanonicalJson(value);
    envelope["issued"] = issued;
    envelope["expires"] = issued + kAdmissionLifetimeSeconds;
    return envelope;
}

QCoro::Task<> ServiceNativeAdmission::authorize(ServiceAgentCall call)
{
    _current();
    co_await _ownerWait();
    _current();
    const Json envelope = _envelope(call, _clock.unixSeconds());
    Json request = Json::object();
    request["op"] = "desktop.prepare";
    request["desktop"] = envelope;
    const Json reply = co_await _owner.sessionCall(std::move(request));
    _current();
    if (!reply.is_object() || reply.value("allowed", Json()) != Json(true) || !signedRecord(reply))
        refuse(text::notAllowed);
    const Json record = reply["signed"];
    co_await _ownerWait();
    _current();
    const QString publicKey = co_await _vault.publicKey();
    _current();
    const bool verified = co_await _vault.verify(record, publicKey);
    if (!verified)
        refuse(text::signature);
    const Json body = decodeRecordBody(record["body"]);
    _current();
    if (serviceCanonicalJson(body) != serviceCanonicalJson(envelope)
        || _clock.unixSeconds() > envelope["expires"].get<qint64>())
        refuse(text::context);
}

} // namespace quillon
