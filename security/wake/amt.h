#pragma once

// Powers a computer on through its Intel AMT firmware: one WS-Management
// RequestPowerStateChange over TLS pinned to the device's certificate digest,
// authenticated by HTTP digest. Links nothing but Qt, since the program that
// carries it is shipped and pinned on its own.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QSslSocket;

namespace wake {

// The one error of this package: every failure, of whatever cause, is this
// value, so callers never learn a more specific reason.
struct Error {
    static constexpr const char *text = "amt_request_not_confirmed";
    bool operator==(const Error &) const = default;
};
inline constexpr Error requestNotConfirmed{};

// Empty when the step succeeded.
using Status = std::optional<Error>;

// A value or the error.
template <class T>
class Result {
public:
    Result(T value) : _value(std::move(value)) {}
    Result(Error) {}
    bool failed() const { return !_value.has_value(); }
    const T &value() const { return *_value; }

private:
    std::optional<T> _value;
};

// The bound of one power-on: the request's deadline as a point in time.
struct Context {
    QDeadlineTimer deadline;
};

// The exchange's own time limits.
struct Limits {
    std::chrono::milliseconds handshake{5'000};
    std::chrono::milliseconds request{12'000};
};

inline constexpr qsizetype maxBodyBytes = 65'536;
inline constexpr qsizetype maxChallengeBytes = 4'096;
inline constexpr int maxXmlDepth = 16;

// What one request brought back.
struct Reply {
    int status = 0;
    QByteArray challenge; // the first WWW-Authenticate value, empty when absent
    QByteArray body;
};

// A small HTTP/1.1 client over TLS, one fresh connection and full handshake
// per request, no proxy. In place of the chain and host-name checks, every
// connection must pass the pin test before a byte of the request is written.
class Client {
public:
    // Where the TCP connection goes. The request itself (URL, Host, the pin)
    // is always the configured device's; only a test connects elsewhere.
    struct Address {
        QString host; // an IP address literal
        quint16 port = 0;
    };

    Client(QByteArray certificateSHA256, Address connectTo, Limits limits = {});
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Sends the whole request (head and body) and reads the reply.
    Result<Reply> exchange(const QByteArray &request, const Context &context);
    void closeIdleConnections();

private:
    Status connect(const QDeadlineTimer &until);
    bool pinHolds() const;
    Result<Reply> readReply(const QDeadlineTimer &until);

    QByteArray _pin; // 64 lowercase hex digits
    Address _connectTo;
    Limits _limits;
    std::unique_ptr<QSslSocket> _socket;
};

struct AMTConfig {
    QByteArray Endpoint;
    QByteArray CertificateSHA256;
    QByteArray Username;
    QByteArray Password;

    Status Validate() const;
    Status PowerOn(const Context &context) const;

    std::unique_ptr<Client> client() const;
    Status powerOn(Client &client, const Context &context) const;
    Result<Reply> post(Client &client, const Context &context, const QByteArray &body,
                       const QByteArray &authorization) const;
};

// The parts of an endpoint that Validate accepts.
struct Endpoint {
    QByteArray host;      // without brackets
    QByteArray authority; // host and port as written, for the Host header
    QByteArray path;      // as written
    quint16 port = 0;
};
std::optional<Endpoint> parseEndpoint(const QByteArray &endpoint);

QByteArray identifySOAP();
QByteArray AMTPowerOnSOAP(const QByteArray &endpoint, const QByteArray &messageID);
Result<QByteArray> DigestAuthorization(const QByteArray &challenge, const QByteArray &username,
                                       const QByteArray &password, const QByteArray &method,
                                       const QByteArray &uri, const QByteArray &cnonce);
Status validatePowerResponse(const QByteArray &body, const QByteArray &messageID);

} // namespace wake
