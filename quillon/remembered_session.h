#pragma once

#include "errors.h"
#include "http_exchange.h"
#include "json_types.h"

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class Clock;
class DeviceVault;

// The relay refused a step: its HTTP status and its "detail" text (or
// "Вход не подтверждён"). The text shown is the detail.
class RememberedError : public UserError {
public:
    RememberedError(int status, const QString &detail);
    int status() const noexcept { return _status; }
    const QString &detail() const noexcept { return text(); }

private:
    int _status;
};

// The step never got a whole answer: no connection, a TLS failure, a broken
// transfer or a time-out. Passing trouble, as a socket error is.
class RememberedTransportError : public UserError {
public:
    explicit RememberedTransportError(const QString &text, bool timedOut = false);
    bool timedOut() const noexcept { return _timedOut; }

private:
    bool _timedOut;
};

// One exchange step: relay path (beginning with "/"), the JSON object body
// (none for a GET) and the bearer token (none: no Authorization). Gives the
// reply object; RememberedError for a status of 400 or more.
using RememberedHttp =
    std::function<QCoro::Task<Json>(QString path, std::optional<Json> body, std::optional<QString> bearer)>;

struct RememberedHttpOptions {
    // Added to the system's trust store (a test CA); verification stays on.
    QList<QSslCertificate> extraCaCertificates;
    // Makes the client of one call; it is deleted when the call ends. By
    // default the call runs on the exchange's shared client.
    HttpClientMaker newClient;
    // Time-outs run on this clock (the system clock when none).
    Clock *clock = nullptr;
    qint64 connectTimeoutMs = 12'000;
    qint64 headTimeoutMs = 15'000;
    qint64 bodyPauseMs = 15'000;
};

constexpr qint64 kRememberedReplyMaxBytes = 65'536;

// The exchange's HTTP operation for one server base: https (plain http only
// to 127.0.0.1 and localhost), no user information, query or fragment; else
// every call fails before anything is sent. Each call's connection is closed
// when it ends.
RememberedHttp rememberedHttp(const QString &serverBase, RememberedHttpOptions options = {});

// The time rules of a challenge context against the device clock.
void validateAuthChallengeTime(const Json &context, const Clock &clock);
// True when the access token should be renewed now: its expiry (Unix
// seconds; none counts as 0) is at most 210 s ahead.
bool shouldRefreshAuthAccess(std::optional<double> accessExpires, const Clock &clock);
constexpr double kAuthRefreshLeadSeconds = 210;

// Base64url (either alphabet, padding optional) of nonce, AES-256-GCM
// ciphertext and tag, under the base64url result key, with the associated
// text authenticated; gives the JSON object inside.
Json decryptIdentityResult(const QString &encryptedResult, const QString &resultKey, const QString &associated);

// What the link holds at the moment a bridge challenge is looked at.
struct BridgeChallengeIdentity {
    QString serverBase;
    QString deviceId;
    QString networkId;
    std::optional<QString> bearerToken;
};

struct BridgeChallengeLink {
    std::function<BridgeChallengeIdentity()> identity;
    // False once the connection that asked is no longer the link's current
    // one or the link is disposed.
    std::function<bool()> connectionCurrent;
};

// The answer {"type": "remembered_proof", "proof": signed context} to a
// "remembered_challenge" context; none when the connection that asked is no
// longer current (nothing is sent). A failed check throws; the link then
// closes the connection when it is still the current one.
QCoro::Task<std::optional<Json>> answerRememberedChallenge(Json context, std::shared_ptr<DeviceVault> vault,
                                                           BridgeChallengeLink link, Clock &clock);

// The device-bound session on the relay: sign-in, binding of a plain session
// and renewal, each a journalled exchange in the vault state, run inside the
// vault's exclusive section. A copy of the object's fields is kept by every
// running operation, so the object itself may go while one runs.
class RememberedSession {
public:
    using AccountChangeCheck = std::function<bool()>;

    static constexpr char kDefaultDeviceName[] = "Моё устройство";
    static constexpr char kDefaultDeviceKind[] = "phone";

    RememberedSession(std::shared_ptr<DeviceVault> vault, AccountChangeCheck mayChangeAccount, Clock &clock);

    QCoro::Task<Json> login(QString username, QString password, QString deviceName, QString deviceKind,
                            RememberedHttp http);
    // None when nothing is stored.
    QCoro::Task<std::optional<Json>> restore(RememberedHttp http);
    // `old`: {token, device {id, ...}, network_id, username}.
    QCoro::Task<Json> migrate(Json old, RememberedHttp http);
    QCoro::Task<> cancelBegin();

    const std::shared_ptr<DeviceVault> &vault() const { return _vault; }

private:
    struct StartValues {
        QString kind = QString::fromUtf8(kDefaultDeviceKind);
        QString name = QString::fromUtf8(kDefaultDeviceName);
        std::optional<Json> old;
        std::optional<QString> password;
        std::optional<QString> username;
    };

    // The steps below run with the vault state in hand and the lock held.
    QCoro::Task<Json> start(Json &state, QString purpose, RememberedHttp http, StartValues values);
    QCoro::Task<Json> signAndFinish(Json &state, Json pending, Json beginReply, RememberedHttp http);
    QCoro::Task<Json> resumeLocked(Json &state, RememberedHttp http);
    QCoro::Task<Json> postBegin(Json &state, Json pending, Json body, RememberedHttp http);
    // After an abandoned exchange: a renewal starts afresh from the stored
    // session; anything else fails with `failure`.
    QCoro::Task<Json> restartRefresh(Json &state, QString purpose, RememberedHttp http, QString failure);
    void guard() const;

    std::shared_ptr<DeviceVault> _vault;
    AccountChangeCheck _mayChangeAccount;
    Clock *_clock;
};

} // namespace quillon
