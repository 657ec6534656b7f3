/*
 * Restores this device's membership through the relay in steps that survive an interruption. The
 * vault state holds one pending request, and each step is saved before the next call goes out, so
 * a later run continues the same request. A fresh request goes through begin, a check of the
 * returned context, signing and finish; one whose finish was already sent asks for its result
 * instead. Either way the receipt is checked before it replaces the pending request. The whole run
 * takes place inside the vault's exclusive section.
 */
#include "owner_recovery.h"

#include "canonical_json.h"
#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "errors.h"
#include "json_members.h"

namespace quillon {

namespace {

constexpr std::size_t kMaxArchived = 8;
constexpr qint64 kMaxSafeInteger = 9'007'199'254'740'991; // 2^53 - 1
const char kScope[] = "self-directory-membership";

const QString kBadContext = QStringLiteral("Некорректный контекст восстановления");
const QString kMismatch = QStringLiteral("Восстановление не соответствует ключу и сети этого устройства");

bool textIs(const Json &object, const char *key, const std::string &expected)
{
    const std::optional<std::string> text = jsonString(object, key);
    return text && *text == expected;
}

std::optional<qint64> integerMember(const Json &object, const char *key) { return jsonInteger(jsonAt(object, key)); }

// Base64url with its padding optional; none for anything else.
std::optional<QByteArray> decodeBase64UrlPadded(const std::string &text)
{
    QByteArray ascii = QByteArray::fromStdString(text);
    // With padding present the full length must divide by 4: QUI= gives 3 + 1 = 4 and is decoded,
    // QU= gives 3 and is refused, while QUI without padding is accepted.
    int padding = 0;
    while (ascii.endsWith('=') && padding < 2) {
        ascii.chop(1);
        ++padding;
    }
    if (padding > 0 && (ascii.size() + padding) % 4 != 0)
        return std::nullopt;
    try {
        return fromBase64Url(ascii);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

[[noreturn]] void refuse(const QString &text) { throw UserError(text); }

QCoro::Task<Json> post(const RelayCallOperation &call, const char *path, Json body)
{
    QCoro::Task<Json> calling = call(QString::fromLatin1(path), std::optional<Json>(std::move(body)));
    co_return co_await std::move(calling);
}

Json requestBody(const Json &record)
{
    Json body = Json::object();
    body["request_id"] = record["request_id"];
    return body;
}

// The state is the caller's, alive until this save ends.
QCoro::Task<> saveState(DeviceVault &vault, const Json &state)
{
    QCoro::Task<> saving = vault.save(state);
    co_await std::move(saving);
}

QCoro::Task<> recoverLocked(RelayCallOperation call, QString deviceId, QString networkId,
                            std::shared_ptr<DeviceVault> vault, Clock *clock)
{
    Json state = co_await vault->state();
    const std::string device = deviceId.toStdString();
    const std::string network = networkId.toStdString();
    const std::string origin = vault->serverBase().toStdString();

    if (!state.contains("owner_recovery")) {
        Json made = Json::object();
        made["request_id"] = "recover-" + deviceRandom(18).toStdString();
        made["device"] = device;
        made["network"] = network;
        made["origin"] = origin;
        state["owner_recovery"] = made;
        // Saved before anything is sent, so a run cut short later repeats the same request id.
        co_await saveState(*vault, state);
    }
    Json record = state["owner_recovery"];
    // A pending request made for another device, network or server is refused and left in place.
    if (!record.is_object() || !textIs(record, "device", device) || !textIs(record, "network", network)
        || !textIs(record, "origin", origin) || !jsonString(record, "request_id"))
        refuse(QStringLiteral("Восстановление относится к другой установке"));
    const std::string requestId = *jsonString(record, "request_id");

    std::optional<Json> receipt;
    // The finish may have reached the server though its answer was lost, so the result is asked
    // for and finish is not repeated.
    if (textIs(record, "phase", "finish_sent")) {
        QCoro::Task<Json> asking = post(call, "/api/auth/owner-recovery/result", requestBody(record));
        const Json result = co_await std::move(asking);
        if (textIs(result, "phase", "complete") && result.contains("receipt") && result["receipt"].is_object()) {
            receipt = result["receipt"];
        } else if (textIs(result, "phase", "not_admitted") && result.value("no_effect", Json()) == true
                   && textIs(result, "request_id", requestId) && textIs(result, "device", device)
                   && textIs(result, "network", network)) {
            // Reached only when the server states no effect for this very request; an unclear
            // answer keeps the pending record for a later check.
            Json archive = state.contains("owner_recovery_archive") && state["owner_recovery_archive"].is_array()
                               ? state["owner_recovery_archive"]
                               : Json::array();
            // With 7 archived requests the eighth is still stored; with 8 the run stops and the
            // pending request stays.
            if (archive.size() >= kMaxArchived)
                refuse(QStringLiteral("История восстановления требует проверки"));
            archive.push_back(record);
            state["owner_recovery_archive"] = archive;
            state.erase("owner_recovery");
            // One save moves the request into the archive and clears the pending place, so the
            // next run makes a new id.
            co_await saveState(*vault, state);
            refuse(QStringLiteral("Запрос истёк. Нажмите восстановление ещё раз; старый запрос сохранён."));
        } else {
            refuse(QStringLiteral("Результат пока не известен. Проверьте тот же запрос позже."));
        }
    }

    if (!receipt) {
        // A proof without the finish_sent phase comes from a run that stopped between the two
        // saves below; it is used again without a new begin.
        if (!record.contains("proof")) {
            QCoro::Task<Json> beginning = post(call, "/api/auth/owner-recovery/begin", requestBody(record));
            const Json begun = co_await std::move(beginning);
            const Json context = begun.is_object() && begun.contains("context") ? begun["context"] : Json();
            OwnerRecoveryExpectation expected;
            expected.audience = vault->serverBase();
            expected.networkId = networkId;
            expected.deviceId = deviceId;
            expected.requestId = QString::fromStdString(requestId);
            expected.publicKey = co_await vault->publicKey();
            // Throws unless the context fits this device and request, so the key does not sign
            // anything else.
            checkOwnerRecoveryContext(context, expected, *clock);
            QCoro::Task<Json> signing = vault->sign(context);
            record["proof"] = co_await std::move(signing);
            state["owner_recovery"] = record;
            co_await saveState(*vault, state);
        }
        record["phase"] = "finish_sent";
        state["owner_recovery"] = record;
        // The phase must be stored before the call: if it came after, a lost answer would leave no
        // sign that finish was sent.
        co_await saveState(*vault, state);
        Json body = requestBody(record);
        body["proof"] = record["proof"];
        QCoro::Task<Json> finishing = post(call, "/api/auth/owner-recovery/finish", std::move(body));
        receipt = co_await std::move(finishing);
    }

    // If the receipt fails here, the stored record still says finish_sent, so the next run asks
    // for the result again.
    if (!textIs(*receipt, "request_id", requestId) || !textIs(*receipt, "device", device)
        || !textIs(*receipt, "network", network) || receipt->value("restored", Json()) != true
        || !textIs(*receipt, "scope", kScope) || receipt->value("inherits_native_grants", Json()) != false)
        refuse(QStringLiteral("Результат восстановления не подтверждён"));
    state["owner_recovery_receipt"] = *receipt;
    state.erase("owner_recovery");
    co_await saveState(*vault, state);
}

} // namespace

// Hashes the canonical text of the binding, so equal inputs give an equal hash. The context must
// carry this value as result_key_hash.
QString ownerRecoveryBindingHash(const QString &networkId, const QString &deviceId, const QString &publicKey)
{
    Json binding = Json::object();
    binding["version"] = 1;
    binding["kind"] = "local-reenrollment-v1";
    binding["network"] = networkId.toStdString();
    binding["device"] = deviceId.toStdString();
    binding["public_key"] = publicKey.toStdString();
    binding["scope"] = kScope;
    binding["inherits_native_grants"] = false;
    return resourceHash(QByteArray::fromStdString(canonicalJsonText(binding)));
}

void checkOwnerRecoveryContext(const Json &context, const OwnerRecoveryExpectation &expected, const Clock &clock)
{
    static const char *const keys[] = {"version", "kind",  "purpose",    "audience",        "network",
                                       "device",  "request_id", "public_key", "nonce", "generation",
                                       "result_key_hash", "issued", "expires"};
    // An equal size together with the presence of each listed key means exactly these 13 members
    // and no extra one.
    if (!context.is_object() || context.size() != std::size(keys))
        refuse(kBadContext);
    for (const char *key : keys)
        if (!context.contains(key))
            refuse(kBadContext);
    const std::optional<std::string> nonce = jsonString(context, "nonce");
    const std::optional<QByteArray> nonceBytes = nonce ? decodeBase64UrlPadded(*nonce) : std::nullopt;
    const std::optional<qint64> generation = integerMember(context, "generation");
    // The nonce must decode to 32 bytes, which is 43 base64url characters, or 44 with padding.
    if (!nonceBytes || nonceBytes->size() != 32 || !generation || *generation < 0 || *generation > kMaxSafeInteger)
        refuse(kBadContext);

    const std::optional<qint64> issued = integerMember(context, "issued");
    const std::optional<qint64> expires = integerMember(context, "expires");
    const qint64 now = clock.unixSeconds();
    const bool values =
        integerMember(context, "version") == std::optional<qint64>(1) && textIs(context, "kind", "remembered-session")
        && textIs(context, "purpose", "bridge") && textIs(context, "audience", expected.audience.toStdString())
        && textIs(context, "request_id", expected.requestId.toStdString())
        && textIs(context, "network", expected.networkId.toStdString())
        && textIs(context, "device", expected.deviceId.toStdString())
        && textIs(context, "public_key", expected.publicKey.toStdString())
        && textIs(context, "result_key_hash",
                  ownerRecoveryBindingHash(expected.networkId, expected.deviceId, expected.publicKey).toStdString());
    // The context must be current and last at most 60 seconds: issued 1000 and expires 1060 pass
    // from 1000 to 1059, while expires 1061 is refused. The 128-bit difference cannot overflow on
    // extreme values.
    if (!values || !issued || !expires || *issued > now || *expires <= now
        || __int128(*expires) - __int128(*issued) > 60)
        refuse(kMismatch);
}

QCoro::Task<> recoverLegacyMembership(RelayCallOperation call, QString deviceId, QString networkId,
                                      std::shared_ptr<DeviceVault> vault, Clock &clock)
{
    Clock *clockPointer = &clock;
    // A coroutine lambda reads its captures from the lambda object, so action stays a local until
    // the task has ended. The clock goes by pointer and must outlive the run.
    auto action = [call, deviceId, networkId, vault, clockPointer]() -> QCoro::Task<> {
        co_await recoverLocked(call, deviceId, networkId, vault, clockPointer);
    };
    QCoro::Task<> running = vault->exclusive(action);
    co_await std::move(running);
}

} // namespace quillon
