#include "remote_wake_permission.h"

#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "errors.h"
#include "strict_json.h"

#include <limits>

namespace quillon {

namespace {

constexpr qint64 kMaxAgeSeconds = 604'800;
constexpr qint64 kMaxIssuedAheadSeconds = 5;
constexpr int kMaxBodyCharacters = 16'000;

[[noreturn]] void unsigned_()
{
    const QString text = QStringLiteral("Подпись разрешения цели не подтверждена");
    throw FormatError(text, text);
}

[[noreturn]] void stale()
{
    const QString text = QStringLiteral("Разрешение цели устарело или не относится к этому устройству");
    throw FormatError(text, text);
}

bool textIs(const Json &object, const char *key, const std::string &expected)
{
    return object.contains(key) && object[key].is_string() && object[key].get<std::string>() == expected;
}

std::optional<qint64> integerAt(const Json &object, const char *key)
{
    if (!object.contains(key))
        return std::nullopt;
    const Json &value = object[key];
    if (value.is_number_unsigned())
        return value.get<quint64>() > quint64(std::numeric_limits<qint64>::max())
                   ? std::nullopt
                   : std::optional<qint64>(qint64(value.get<quint64>()));
    if (value.is_number_integer())
        return value.get<qint64>();
    return std::nullopt;
}

} // namespace

QCoro::Task<Json> verifyWakePermission(Json signedPermission, const DeviceVault &vault, QString targetPublicKey,
                                       QString network, QString target, const Clock &clock)
{
    if (!signedPermission.is_object() || signedPermission.size() != 2 || !signedPermission.contains("body")
        || !signedPermission.contains("signature") || !signedPermission["body"].is_string())
        unsigned_();
    const std::string body = signedPermission["body"].get<std::string>();
    if (QString::fromStdString(body).size() > kMaxBodyCharacters)
        unsigned_();
    QCoro::Task<bool> checking = vault.verify(signedPermission, targetPublicKey);
    if (!co_await std::move(checking))
        unsigned_();

    const QByteArray bytes = fromBase64(QByteArray::fromStdString(body));
    const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
    if (!isValidUtf8(text))
        throw FormatError(QStringLiteral("wake permission body is not UTF-8"));
    const Json envelope = parseStrictJson(text, std::size_t(bytes.size()) + 1);
    const qint64 now = clock.unixSeconds();
    const std::string net = network.toStdString();
    const std::string device = target.toStdString();

    if (!envelope.is_object() || integerAt(envelope, "version") != 1 || !textIs(envelope, "kind", "resource-result")
        || !textIs(envelope, "network", net) || !textIs(envelope, "sender", device)
        || !textIs(envelope, "target", device) || !textIs(envelope, "state", "completed")
        || !textIs(envelope, "error", ""))
        stale();
    const std::optional<qint64> issued = integerAt(envelope, "issued");
    if (!issued || *issued > now + kMaxIssuedAheadSeconds || *issued < now - kMaxAgeSeconds)
        stale();
    if (!envelope.contains("result") || !envelope["result"].is_object())
        stale();
    const Json &permission = envelope["result"];
    if (!textIs(permission, "kind", "wake-permission") || !textIs(permission, "network", net)
        || !textIs(permission, "target", device))
        stale();
    const std::optional<qint64> generation = integerAt(permission, "generation");
    const std::optional<qint64> expires = integerAt(permission, "expires");
    if (!generation || *generation < 1 || !permission.contains("configuration")
        || !permission["configuration"].is_string() || !permission.contains("enabled")
        || !permission["enabled"].is_boolean() || !expires)
        stale();
    if (*expires < now || *expires > *issued + kMaxAgeSeconds)
        stale();
    co_return permission;
}

} // namespace quillon
