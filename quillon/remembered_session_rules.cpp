// Challenge clock, result decryption and the bridge challenge answer.

#include "remembered_session.h"

#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "json_members.h"
#include "remembered_session_parts.h"
#include "strict_json.h"

namespace quillon {

// The detail is kept only as the base class's text, which detail() reads back.
RememberedError::RememberedError(int status, const QString &detail) : UserError(detail), _status(status) {}

RememberedTransportError::RememberedTransportError(const QString &text, bool timedOut)
    : UserError(text), _timedOut(timedOut)
{
}

namespace remembered {

std::optional<qint64> integerMember(const Json &object, const char *key) { return jsonInteger(jsonAt(object, key)); }

std::optional<std::string> textMember(const Json &object, const char *key) { return jsonString(object, key); }

// A missing member or one that is not a string equals nothing, not even an empty expected text. A
// context without "device" therefore cannot match a link whose device id is empty.
bool textEquals(const Json &object, const char *key, const std::string &expected)
{
    const std::optional<std::string> text = textMember(object, key);
    return text && *text == expected;
}

// The difference of two 64-bit values can need 65 bits, hence the wider type. Only the upper bound
// is tested: expires 5 with issued 10 gives -5 and passes, so the order of the two must be checked
// by the caller.
bool windowAtMost60(qint64 issued, qint64 expires)
{
    return __int128(expires) - __int128(issued) <= 60;
}

} // namespace remembered

using namespace remembered;

namespace {

constexpr qint64 kMaxSafeInteger = 9'007'199'254'740'991; // 2^53 - 1
// Seconds by which the device clock may be off, in either direction.
constexpr qint64 kClockTolerance = 120;
// The size of an empty plaintext: nothing but the nonce and the tag.
constexpr qsizetype kMinEncryptedBytes = kGcmNonceSize + kGcmTagSize;
constexpr qsizetype kMaxEncryptedBytes = 65'536;

// Gives every failure the same user text; only the detail tells which step refused.
[[noreturn]] void refuseResult(const QString &detail)
{
    throw FormatError(detail, QStringLiteral("Некорректный результат входа"));
}

// Either base64url alphabet, with or without its padding.
QByteArray decodeLooseBase64Url(const QString &text, qsizetype maxChars)
{
    // The length is bounded before the text is converted or decoded, so oversized input costs no
    // further work.
    if (text.size() > maxChars)
        refuseResult(QStringLiteral("encoded text too long"));
    QByteArray ascii = text.toLatin1();
    int padding = 0;
    // Takes off at most two signs; a third stays in the text and is left to the decoder.
    while (ascii.endsWith('=') && padding < 2) {
        ascii.chop(1);
        ++padding;
    }
    // Padding is optional, but when present it must complete a group of four: three characters and
    // one "=" make 4 and pass, three and two make 5 and are refused.
    if (padding > 0 && (ascii.size() + padding) % 4 != 0)
        refuseResult(QStringLiteral("wrong padding"));
    ascii.replace('+', '-').replace('/', '_');
    try {
        return fromBase64Url(ascii);
    } catch (const FormatError &) {
        refuseResult(QStringLiteral("not base64url"));
    }
}

} // namespace

// Checks the shape of the window first and compares it with the device clock afterwards, so a
// malformed context is never blamed on the clock.
void validateAuthChallengeTime(const Json &context, const Clock &clock)
{
    const std::optional<qint64> issued = integerMember(context, "issued");
    const std::optional<qint64> expires = integerMember(context, "expires");
    const qint64 now = clock.unixSeconds();
    // The presence tests come first because the later ones dereference both values. Bounding `now`
    // here also keeps the tolerance sums below from overflowing.
    if (!issued || !expires || *issued < 1 || *issued >= *expires || *expires > kMaxSafeInteger
        || !windowAtMost60(*issued, *expires) || now < 1 || now > kMaxSafeInteger)
        throw FormatError(QStringLiteral("challenge times out of range"),
                          QStringLiteral("Неверный срок защищённой проверки входа"));
    // With issued at 1000, a device clock of 880 is still accepted, since 880 + 120 is not less
    // than 1000; at 879 the challenge is refused.
    if (*issued > now + kClockTolerance)
        throw UserError(QStringLiteral("Часы устройства отстают больше чем на две минуты. Включите автоматические "
                                       "дату и время в настройках устройства."));
    // With expires at 1060, a clock of 1179 passes because 1060 is above 1059; at 1180 both sides
    // are 1060 and the challenge counts as stale.
    if (*expires <= now - kClockTolerance)
        throw UserError(QStringLiteral("Проверка входа устарела или часы устройства спешат. Повторите подключение "
                                       "и проверьте автоматические дату и время."));
}

bool shouldRefreshAuthAccess(std::optional<double> accessExpires, const Clock &clock)
{
    const double now = double(clock.wallMillis()) / 1000.0;
    // At a time of 1000 s, an expiry of 1210 asks for renewal and 1211 does not. A missing expiry
    // becomes 0 and so asks for renewal at once.
    return accessExpires.value_or(0) <= now + kAuthRefreshLeadSeconds;
}

Json decryptIdentityResult(const QString &encryptedResult, const QString &resultKey, const QString &associated)
{
    // The limit is the padded base64 length of the largest accepted blob: (65536 + 2) / 3 * 4 =
    // 87384 characters. The decoded size is still checked exactly below.
    const QByteArray sealed = decodeLooseBase64Url(encryptedResult, (kMaxEncryptedBytes + 2) / 3 * 4);
    const QByteArray key = decodeLooseBase64Url(resultKey, 64);
    // Must precede the slicing: it ensures a whole nonce for left() and at least a whole tag for
    // mid().
    if (sealed.size() < kMinEncryptedBytes || sealed.size() > kMaxEncryptedBytes || key.size() != kAesKeySize)
        refuseResult(QStringLiteral("encrypted result or key of a wrong size"));
    QByteArray plain;
    try {
        // The associated text has to match that used for sealing byte for byte in UTF-8, or
        // opening fails and no plaintext is used.
        plain = aesGcmOpen(key, sealed.left(kGcmNonceSize), sealed.mid(kGcmNonceSize), associated.toUtf8());
    } catch (const FormatError &) {
        refuseResult(QStringLiteral("authentication failed"));
    }
    Json value;
    try {
        value = parseStrictJson(std::string_view(plain.constData(), std::size_t(plain.size())),
                                std::size_t(kMaxEncryptedBytes));
    } catch (const FormatError &) {
        refuseResult(QStringLiteral("plaintext is not JSON"));
    }
    if (!value.is_object())
        refuseResult(QStringLiteral("plaintext is not an object"));
    return value;
}

namespace {

[[noreturn]] void refuseChallenge(const QString &detail)
{
    throw FormatError(detail, QStringLiteral("Не совпала подпись подключения"));
}

// None means that the link holds no token; the caller refuses the challenge in that case rather
// than comparing against a hash of nothing.
std::optional<std::string> tokenHash(const BridgeChallengeIdentity &identity)
{
    if (!identity.bearerToken)
        return std::nullopt;
    return resourceHash(identity.bearerToken->toUtf8()).toStdString();
}

} // namespace

QCoro::Task<std::optional<Json>> answerRememberedChallenge(Json context, std::shared_ptr<DeviceVault> vault,
                                                           BridgeChallengeLink link, Clock &clock)
{
    if (!context.is_object())
        refuseChallenge(QStringLiteral("context is not an object"));
    // A snapshot from before the first wait. The context is compared with it now and with a fresh
    // one once the key has been read.
    const BridgeChallengeIdentity before = link.identity();
    const std::optional<std::string> hashBefore = tokenHash(before);
    const std::optional<qint64> version = integerMember(context, "version");
    const std::optional<qint64> issued = integerMember(context, "issued");
    const std::optional<qint64> expires = integerMember(context, "expires");
    // An absent version also differs from 1 and is refused. The presence tests for the hash and
    // the times stand ahead of the expressions that dereference them.
    if (version != 1 || !textEquals(context, "kind", "remembered-session") || !textEquals(context, "purpose", "bridge")
        || !textEquals(context, "device", before.deviceId.toStdString())
        || !textEquals(context, "network", before.networkId.toStdString())
        || !textEquals(context, "audience", before.serverBase.toStdString()) || !hashBefore
        || !textEquals(context, "result_key_hash", *hashBefore) || !issued || !expires
        || !windowAtMost60(*issued, *expires))
        refuseChallenge(QStringLiteral("context does not match the link"));
    const QString publicKey = co_await vault->publicKey();
    if (!textEquals(context, "public_key", publicKey.toStdString()))
        refuseChallenge(QStringLiteral("context names another device key"));

    // Runs after the key has been read, so time spent waiting for the vault counts against the
    // challenge.
    validateAuthChallengeTime(context, clock);

    // A replaced connection is a quiet end, not an error. It is tested before the second identity
    // check, so a change that came with a new connection is not reported as a failure.
    if (!link.connectionCurrent())
        co_return std::nullopt;
    // The session may have moved on while the key was read.
    const BridgeChallengeIdentity after = link.identity();
    const std::optional<std::string> hashAfter = tokenHash(after);
    if (!textEquals(context, "device", after.deviceId.toStdString())
        || !textEquals(context, "network", after.networkId.toStdString()) || !hashAfter
        || !textEquals(context, "result_key_hash", *hashAfter))
        throw FormatError(QStringLiteral("link changed during the challenge"),
                          QStringLiteral("Подключение изменилось во время проверки входа"));

    // No wait lies between the last link check and this call, so signing is requested for the link
    // state just compared.
    Json proof = co_await vault->sign(context);
    Json answer = Json::object();
    answer["type"] = "remembered_proof";
    answer["proof"] = std::move(proof);
    co_return answer;
}

} // namespace quillon
