#pragma once

// One bounded HTTP request and its reply, for every client of the app. The
// caller gives its limits (connect, send, head, body and whole deadlines on
// its clock, a byte cap), the redirect rule, the proxy and the TLS
// configuration; the peer is always verified, and there are no cookies, no
// cache and no HTTP/2. Clients are shared per thread, proxy and TLS
// configuration, and a connection is closed as soon as no request uses it, so
// nothing stays open between requests.

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace quillon {

class Clock;
class HttpUploadWire;
class Timer;

// A client of its own for one request, deleted when the request ends.
using HttpClientMaker = std::function<std::unique_ptr<QNetworkAccessManager>()>;

// A new client for server traffic with nothing shared between calls: no
// cookie jar, replies deleted by their owner, no time-outs of its own.
std::unique_ptr<QNetworkAccessManager> relayHttpClient();

enum class HttpStage { connect, send, head, body, whole };

// 0 leaves a limit out.
struct HttpLimits {
    // Until the connection shows: TLS done, the first body bytes out or the
    // whole request sent.
    qint64 connectMs = 0;
    // From there until the whole request is sent; without it the head
    // limit starts when the connection shows.
    qint64 sendMs = 0;
    qint64 headMs = 0;
    // From the head until the body's end, or, with bodyPause, each wait for
    // the next piece.
    qint64 bodyMs = 0;
    bool bodyPause = false;
    qint64 wholeMs = 0;
    // More body bytes than this end the exchange as tooLarge.
    qint64 bodyBytes = 0;
};

struct HttpRequest {
    QByteArray method = QByteArrayLiteral("GET");
    QUrl url;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    // Bytes sent as the body; an empty array still sends Content-Length: 0.
    std::optional<QByteArray> body;
    // Or a body read as a stream, open for reading; it goes with the reply,
    // which may read it until its abort has run.
    std::unique_ptr<QIODevice> stream;
    // Redirects followed when they are no less safe; else never, and never
    // for a request that changes something.
    bool followRedirects = false;
    // None: the application's proxy rule.
    std::optional<QNetworkProxy> proxy;
    // None: the process's default configuration.
    std::optional<QSslConfiguration> tls;
    // How much Qt may hold unread; 0 leaves it unbounded.
    qint64 readBufferBytes = 0;
    // A client of its own for this request; none: the shared one.
    HttpClientMaker client;
};

struct HttpReply {
    enum class Outcome {
        replied,  // head and whole body
        broken,   // headed, then the transfer broke (error)
        tooLarge, // the body passed the cap
        timedOut, // the limit of `stage` passed
        failed,   // no head: a connection, TLS or protocol failure (error)
        // A request that changes something went out whole, and the
        // connection ended before any reply: the server may have acted on
        // it. It is never sent again by the exchange.
        unanswered,
        aborted,  // stopped by the caller, or its client went away
    };
    Outcome outcome = Outcome::failed;
    HttpStage stage = HttpStage::connect;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0; // once headed
    QList<QNetworkReply::RawHeaderPair> headers;
    QByteArray body; // the collected body; streamed readers read their own

    bool headed() const { return status != 0; }
    QByteArray header(const QByteArray &name) const;
};

// Errors of the network and HTTP framing layers, apart from the ones that
// only report an HTTP status; with a proxy that may be in the way, also the
// proxy's (its 407 is not the server's reply).
bool httpTransportFailed(QNetworkReply::NetworkError error, bool proxied);

// Whether a request may change something at the server: every method but
// GET, HEAD and OPTIONS, and any request that carries a body. The exchange
// sends such a request at most once; the others Qt may send again when a
// connection ends before the reply.
bool httpRequestChanges(const HttpRequest &request);

// One request running. Dropping it stops the request at once and leaves
// nothing open; its signals come from the reply as it goes.
class HttpExchange : public QObject {
    Q_OBJECT
public:
    enum class Body { collected, streamed };

    HttpExchange(Clock &clock, HttpRequest request, HttpLimits limits, Body body = Body::collected);
    ~HttpExchange() override;

    bool ended() const { return _ended; }
    // Final once ended; the head's fields as soon as it arrived.
    const HttpReply &reply() const { return _reply; }
    // For streamed bodies.
    qint64 bytesAvailable() const;
    QByteArray read(qint64 maxBytes);
    // Starts the body's limit again from now (a reader that counts pieces
    // its own way).
    void restartBodyLimit();
    // Ends the exchange as aborted; the caller keeps its own reason.
    void stop();

    // Resumes when the exchange has ended; its reply.
    QCoro::Task<HttpReply> finished();

Q_SIGNALS:
    void uploaded(qint64 sent, qint64 total);
    void headArrived();
    void readable();
    void done();

private:
    void connectionShown();
    void requestSent();
    void metaData();
    void arrived();
    void enter(HttpStage stage);
    void timedOut(HttpStage stage);
    void settle(HttpReply::Outcome outcome);
    void release();
    bool collect();
    void replyFinished(QNetworkReply::NetworkError error);
    qint64 available() const;
    QByteArray take(qint64 maxBytes);

    HttpLimits _limits;
    Body _mode;
    struct Lease;
    std::unique_ptr<Lease> _lease;
    QPointer<QNetworkReply> _raw;
    // A streamed upload, or a request that changes something, goes over a
    // connection of our own when no proxy is in the way.
    QPointer<HttpUploadWire> _wire;
    std::unique_ptr<QIODevice> _stream;
    std::unique_ptr<Timer> _stageTimer;
    std::unique_ptr<Timer> _wholeTimer;
    HttpStage _stage = HttpStage::connect;
    bool _sent = false;
    bool _changes = false;
    // Every byte of the request was handed to the connection.
    bool _whole = false;
    // The body's length of a request that changes something, sent through
    // Qt's client.
    qint64 _bodyLength = -1;
    bool _ended = false;
    bool _proxied = true;
    HttpReply _reply;
};

// One request with a collected body.
QCoro::Task<HttpReply> httpExchange(Clock &clock, HttpRequest request, HttpLimits limits);

} // namespace quillon
