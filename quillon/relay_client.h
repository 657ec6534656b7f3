#pragma once

// The relay server's HTTP transport over the shared exchange: each request's
// connection closed with force afterwards, TLS verification always on.

#include "errors.h"
#include "json_types.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quillon {

class Clock;

// A reply of status 400 or above; what the owner sees is the detail.
class RelayFailure : public UserError {
public:
    RelayFailure(int status, const QString &detail);
    int status() const noexcept { return _status; }
    const QString &detail() const noexcept { return text(); }

private:
    int _status;
};

// A reply body that is not UTF-8 JSON of the expected shape. The status it
// came with is kept, so a proxy's error page can be told from a bad answer.
class RelayDecodeError : public FormatError {
public:
    RelayDecodeError(int status, const QString &detail);
    int status() const noexcept { return _status; }

private:
    int _status;
};

// The request never got an HTTP reply.
class RelayTransportError : public UserError {
public:
    enum class Kind {
        Socket,   // refused, reset, unreachable, name not found
        Timeout,  // connecting, the head or the body took too long
        Protocol, // the peer did not speak HTTP as expected
        Tls,      // the handshake or the certificate check failed
        // The whole request went out and the connection ended before any
        // reply: the server may have acted on it. Never sent again here.
        Unanswered,
        Other,
    };
    RelayTransportError(Kind kind, const QString &detail);
    Kind kind() const noexcept { return _kind; }
    const QString &detail() const noexcept { return _detail; }

private:
    Kind _kind;
    QString _detail;
};

// Certificates trusted beside the system's store, for every client of the
// process from now on. Verification itself is never turned off.
void addRelayTrustAnchors(const QList<QSslCertificate> &certificates);

struct RelayTimeouts {
    qint64 connectMs = 12'000;
    qint64 headMs = 15'000;
    qint64 bodyMs = 15'000;
};

struct RelayRequest {
    QByteArray method = "GET";
    QUrl url;
    std::optional<QString> bearer;
    std::optional<QByteArray> jsonBody;
    // Bytes sent as application/octet-stream, in place of a JSON body.
    std::optional<QByteArray> rawBody;
    bool followRedirects = true;
    // 0: no time-outs at all.
    bool timed = true;
    RelayTimeouts timeouts;
    // A longer body fails with bodyTooLarge; 0: no cap.
    qint64 maxBody = 0;
    QString bodyTooLarge;
};

struct RelayReply {
    int status = 0;
    QByteArray body;
};

// Runs one request and closes its connection whatever the outcome.
QCoro::Task<RelayReply> relayExchange(Clock &clock, RelayRequest request);

// The base resolved with the path less its leading "/". The path must stay
// on the base's server: a path that names a scheme or a server is refused.
QUrl relayUrl(const QUrl &base, const QString &path);
bool isLoopbackRelayHost(const QString &host);
// https, or plain http to 127.0.0.1 or localhost.
bool relayTransportAllowed(const QUrl &url);

// The reply as the link reads it: strict UTF-8 JSON whatever the status; a
// status of 400 or above is a RelayFailure; a list becomes {"items": list}.
Json decodeRelayReply(const RelayReply &reply);
// The detail text of a refused reply's JSON value.
QString relayFailureDetail(const Json &reply);

// The paths of signed console commands.
bool isCommandPath(const QString &path);

} // namespace quillon
