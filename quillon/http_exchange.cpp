#include "http_exchange.h"

#include "async.h"
#include "clock.h"
#include "http_upload_wire.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QThread>
#include <QThreadStorage>

namespace quillon {

namespace {

// Qt opens at most six connections to one server per client and queues the
// rest; past that many requests running, another client of the same kind
// takes them, so no request waits behind another's slow reply.
constexpr int kRequestsPerClient = 6;

struct SharedClient {
    std::optional<QNetworkProxy> proxy;
    QSslConfiguration tls;
    QPointer<QNetworkAccessManager> manager;
    int running = 0;
    // After a request that did not end with a whole reply (aborted, timed
    // out, refused, broken) the client takes no new one: Qt may keep the
    // torn connection's state for the next request to the same server. It
    // goes once its last request has.
    bool retired = false;
};

// The clients of one thread. A TLS configuration is fixed for a connection
// when Qt opens it, so requests with another one take another client.
class ClientPool {
public:
    ~ClientPool()
    {
        // The connections of our own go first, as the clients' replies go
        // with their clients: each tells its exchange, which resumes its
        // waiters.
        delete _wires.data();
        for (const std::shared_ptr<SharedClient> &client : _clients)
            delete client->manager.data();
    }

    // What holds this thread's connections of our own.
    QObject *wireHome()
    {
        if (!_wires)
            _wires = new QObject;
        return _wires;
    }

    std::shared_ptr<SharedClient> take(const std::optional<QNetworkProxy> &proxy, const QSslConfiguration &tls)
    {
        std::erase_if(_clients, [](const std::shared_ptr<SharedClient> &client) { return !client->manager; });
        for (const std::shared_ptr<SharedClient> &client : _clients) {
            if (!client->retired && client->running < kRequestsPerClient && client->proxy == proxy
                && client->tls == tls) {
                ++client->running;
                return client;
            }
        }
        auto client = std::make_shared<SharedClient>();
        client->proxy = proxy;
        client->tls = tls;
        client->manager = relayHttpClient().release();
        if (proxy)
            client->manager->setProxy(*proxy);
        client->running = 1;
        _clients.push_back(client);
        return client;
    }

private:
    std::vector<std::shared_ptr<SharedClient>> _clients;
    QPointer<QObject> _wires;
};

QThreadStorage<ClientPool *> &pools()
{
    static QThreadStorage<ClientPool *> storage;
    return storage;
}

ClientPool &threadPool()
{
    QThreadStorage<ClientPool *> &storage = pools();
    if (!storage.hasLocalData()) {
        storage.setLocalData(new ClientPool);
        // The main thread's storage outlives the application, and a client
        // left then keeps its network thread running past the end.
        QCoreApplication *app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread()) {
            static const bool once = [] {
                qAddPostRoutine([] { pools().setLocalData(nullptr); });
                return true;
            }();
            Q_UNUSED(once);
        }
    }
    return *storage.localData();
}

// A body Qt can read only once. Qt sends a request again on its own when
// the connection ends before the reply, after seeking back in its body; a
// body that cannot seek, and that Qt was told not to copy, makes it give up
// instead (ContentReSendError).
class OnceBody : public QIODevice {
public:
    explicit OnceBody(std::unique_ptr<QIODevice> source) : _source(std::move(source))
    {
        connect(_source.get(), &QIODevice::readyRead, this, &QIODevice::readyRead);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return _source->bytesAvailable() + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override { return _source->read(data, maxSize); }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    std::unique_ptr<QIODevice> _source;
};

// A request's body as a stream: its stream, else its bytes.
std::unique_ptr<QIODevice> bodyStream(HttpRequest &request)
{
    if (request.stream)
        return std::move(request.stream);
    auto bytes = std::make_unique<QBuffer>();
    bytes->setData(request.body.value_or(QByteArray()));
    bytes->open(QIODevice::ReadOnly);
    return bytes;
}

QSslConfiguration verifiedTls(const std::optional<QSslConfiguration> &given)
{
    QSslConfiguration tls = given ? *given : QSslConfiguration::defaultConfiguration();
    // Verification is never turned off; the automatic mode verifies a server.
    if (tls.peerVerifyMode() == QSslSocket::VerifyNone || tls.peerVerifyMode() == QSslSocket::QueryPeer)
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return tls;
}

} // namespace

// The client a request runs on: shared, or its own.
struct HttpExchange::Lease {
    std::shared_ptr<SharedClient> shared;
    std::unique_ptr<QNetworkAccessManager> own;

    QNetworkAccessManager *manager() const { return own ? own.get() : shared->manager.data(); }

    ~Lease()
    {
        if (shared && --shared->running == 0 && shared->retired && shared->manager)
            shared->manager->deleteLater();
        if (own) {
            own->clearConnectionCache();
            // Its reply may be the one emitting right now.
            own.release()->deleteLater();
        }
    }
};

std::unique_ptr<QNetworkAccessManager> relayHttpClient()
{
    auto client = std::make_unique<QNetworkAccessManager>();
    client->setAutoDeleteReplies(false);
    client->setCookieJar(nullptr);
    return client;
}

bool httpRequestChanges(const HttpRequest &request)
{
    const QByteArray method = request.method.toUpper();
    const bool reading = method == "GET" || method == "HEAD" || method == "OPTIONS";
    return !reading || request.body || request.stream;
}

bool httpTransportFailed(QNetworkReply::NetworkError error, bool proxied)
{
    const int code = int(error);
    return (code >= 1 && code < 100) || (proxied && code >= 100 && code < 200)
           || error == QNetworkReply::ProtocolFailure;
}

QByteArray HttpReply::header(const QByteArray &name) const
{
    for (const QNetworkReply::RawHeaderPair &pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    return QByteArray();
}

HttpExchange::HttpExchange(Clock &clock, HttpRequest request, HttpLimits limits, Body body)
    : _limits(limits), _mode(body), _lease(std::make_unique<Lease>()), _stageTimer(clock.createTimer()),
      _wholeTimer(clock.createTimer())
{
    const QSslConfiguration tls = verifiedTls(request.tls);
    _changes = httpRequestChanges(request);
    _proxied = !request.proxy || request.proxy->type() != QNetworkProxy::NoProxy;
    // A streamed upload, and every request that changes something, goes
    // over a connection of our own where no proxy is in the way: Qt's
    // client, even when it may not send such a request again, may open
    // another connection for it after the first one broke mid-way.
    const bool direct = (request.stream || _changes) && !request.client
                        && (request.proxy ? request.proxy->type() == QNetworkProxy::NoProxy
                                          : directUploadPossible(request.url));
    if (request.client)
        _lease->own = request.client();
    else if (!direct)
        _lease->shared = threadPool().take(request.proxy, tls);
    if (_lease->own && request.proxy)
        _lease->own->setProxy(*request.proxy);

    QNetworkRequest http(request.url);
    http.setSslConfiguration(tls);
    // A request that changes something is never sent on to another address,
    // as Qt would (once more, or turned into a GET); the redirect is its reply.
    http.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                      request.followRedirects && !_changes ? QNetworkRequest::NoLessSafeRedirectPolicy
                                                           : QNetworkRequest::ManualRedirectPolicy);
    http.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    http.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    http.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    http.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    http.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    http.setTransferTimeout(0);
    for (const auto &[name, value] : request.headers)
        http.setRawHeader(name, value);
    // The shared client closes a connection as soon as no request uses it.
    http.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, 0);

    connect(_stageTimer.get(), &Timer::timeout, this, [this] { timedOut(_stage); });
    connect(_wholeTimer.get(), &Timer::timeout, this, [this] { timedOut(HttpStage::whole); });
    if (direct) {
        auto *wire = new HttpUploadWire(request.url, request.method, request.headers, bodyStream(request), tls);
        wire->setParent(threadPool().wireHome());
        _wire = wire;
        connect(wire, &QObject::destroyed, this, [this] {
            if (!_ended)
                settle(HttpReply::Outcome::aborted);
        });
        connect(wire, &HttpUploadWire::connected, this, &HttpExchange::connectionShown);
        connect(wire, &HttpUploadWire::uploaded, this, [this](qint64 sent, qint64 total) {
            if (sent > 0)
                connectionShown();
            if (!_ended)
                Q_EMIT uploaded(sent, total);
        });
        connect(wire, &HttpUploadWire::requestSent, this, &HttpExchange::requestSent);
        connect(wire, &HttpUploadWire::handedOver, this, [this] { _whole = true; });
        connect(wire, &HttpUploadWire::headArrived, this, &HttpExchange::metaData);
        connect(wire, &HttpUploadWire::readable, this, &HttpExchange::arrived);
        connect(wire, &HttpUploadWire::ended, this, [this, wire] { replyFinished(wire->error()); });
    } else {
        QNetworkAccessManager *manager = _lease->manager();
        _stream = std::move(request.stream);
        if (_changes) {
            if (!_stream)
                _stream = bodyStream(request);
            const qint64 length = _stream->size() - _stream->pos();
            _stream = std::make_unique<OnceBody>(std::move(_stream));
            http.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
            http.setHeader(QNetworkRequest::ContentLengthHeader, length);
            _bodyLength = length;
        }
        QNetworkReply *raw = _stream       ? manager->sendCustomRequest(http, request.method, _stream.get())
                             : request.body ? manager->sendCustomRequest(http, request.method, *request.body)
                                            : manager->sendCustomRequest(http, request.method);
        _raw = raw;
        if (request.readBufferBytes > 0)
            raw->setReadBufferSize(request.readBufferBytes);
        connect(raw, &QNetworkReply::encrypted, this, &HttpExchange::connectionShown);
        connect(raw, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
            if (sent > 0)
                connectionShown();
            // Qt counts a body it cannot seek in as it goes, its total
            // growing with it, and reports 0 of 0 as it ends a request whose
            // upload it never counted: only the known length says it is all.
            if (_bodyLength > 0 && sent == _bodyLength)
                _whole = true;
            if (!_ended)
                Q_EMIT uploaded(sent, total);
        });
        connect(raw, &QNetworkReply::requestSent, this, &HttpExchange::requestSent);
        connect(raw, &QNetworkReply::metaDataChanged, this, &HttpExchange::metaData);
        connect(raw, &QIODevice::readyRead, this, &HttpExchange::arrived);
        connect(raw, &QNetworkReply::finished, this, [this] {
            if (!_ended && _raw)
                replyFinished(_raw->error());
        });
        connect(raw, &QObject::destroyed, this, [this] {
            if (!_ended)
                settle(HttpReply::Outcome::aborted);
        });
    }
    enter(HttpStage::connect);
    if (_limits.wholeMs > 0)
        _wholeTimer->start(_limits.wholeMs, false);
}

HttpExchange::~HttpExchange()
{
    _ended = true;
    release();
}

qint64 HttpExchange::bytesAvailable() const { return available(); }

QByteArray HttpExchange::read(qint64 maxBytes) { return take(maxBytes); }

qint64 HttpExchange::available() const
{
    return _wire ? _wire->bytesAvailable() : _raw ? _raw->bytesAvailable() : 0;
}

QByteArray HttpExchange::take(qint64 maxBytes)
{
    return _wire ? _wire->read(maxBytes) : _raw ? _raw->read(maxBytes) : QByteArray();
}

void HttpExchange::replyFinished(QNetworkReply::NetworkError error)
{
    if (_ended)
        return;
    metaData();
    if (_ended || !collect())
        return;
    const bool headed = _reply.headed();
    _reply.error = error;
    // Qt gives up a send again only on a connection that took the request's
    // head; without a body that was all of it.
    if (_raw && _bodyLength == 0 && error == QNetworkReply::ContentReSendError)
        _whole = true;
    if (!headed)
        settle(_changes && _whole ? HttpReply::Outcome::unanswered : HttpReply::Outcome::failed);
    else
        settle(httpTransportFailed(error, _proxied) ? HttpReply::Outcome::broken : HttpReply::Outcome::replied);
}

void HttpExchange::restartBodyLimit()
{
    if (!_ended && _stage == HttpStage::body)
        enter(HttpStage::body);
}

void HttpExchange::stop()
{
    if (!_ended)
        settle(HttpReply::Outcome::aborted);
}

void HttpExchange::connectionShown()
{
    if (_ended || _stage != HttpStage::connect)
        return;
    enter(_limits.sendMs > 0 && !_sent ? HttpStage::send : HttpStage::head);
}

void HttpExchange::requestSent()
{
    if (_ended)
        return;
    _sent = true;
    if (_stage == HttpStage::connect || _stage == HttpStage::send)
        enter(HttpStage::head);
}

void HttpExchange::metaData()
{
    if (_ended || _reply.headed())
        return;
    if (_wire) {
        if (_wire->status() == 0)
            return;
        _reply.status = _wire->status();
        _reply.headers = _wire->headers();
    } else {
        if (!_raw)
            return;
        const QVariant status = _raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return;
        _reply.status = status.toInt();
        _reply.headers = _raw->rawHeaderPairs();
    }
    enter(HttpStage::body);
    Q_EMIT headArrived();
}

void HttpExchange::arrived()
{
    if (_ended)
        return;
    metaData();
    if (_ended)
        return;
    if (_limits.bodyPause && _stage == HttpStage::body)
        enter(HttpStage::body);
    if (!collect())
        return;
    Q_EMIT readable();
}

// Takes what has arrived into the collected body; false once that ended the
// exchange.
bool HttpExchange::collect()
{
    if (_mode != Body::collected)
        return !_ended;
    while (available() > 0) {
        _reply.body += take(available());
        if (_limits.bodyBytes > 0 && _reply.body.size() > _limits.bodyBytes) {
            _reply.body.clear();
            settle(HttpReply::Outcome::tooLarge);
            return false;
        }
    }
    return true;
}

void HttpExchange::enter(HttpStage stage)
{
    _stage = stage;
    _stageTimer->stop();
    const qint64 ms = stage == HttpStage::connect ? _limits.connectMs
                      : stage == HttpStage::send  ? _limits.sendMs
                      : stage == HttpStage::head  ? _limits.headMs
                                                  : _limits.bodyMs;
    if (ms > 0)
        _stageTimer->start(ms, false);
}

void HttpExchange::timedOut(HttpStage stage)
{
    if (_ended)
        return;
    _reply.stage = stage;
    settle(HttpReply::Outcome::timedOut);
}

void HttpExchange::settle(HttpReply::Outcome outcome)
{
    if (_ended)
        return;
    _ended = true;
    _reply.outcome = outcome;
    if (outcome != HttpReply::Outcome::timedOut)
        _reply.stage = _stage;
    if (outcome != HttpReply::Outcome::replied && _lease->shared)
        _lease->shared->retired = true;
    const bool readable = _mode == Body::streamed
                          && (outcome == HttpReply::Outcome::replied || outcome == HttpReply::Outcome::broken);
    if (readable) {
        // A finished reply holds no connection; its rest is read until the
        // exchange goes.
        _stageTimer->stop();
        _wholeTimer->stop();
        if (_raw)
            disconnect(_raw.data(), nullptr, this, nullptr);
        if (_wire)
            disconnect(_wire.data(), nullptr, this, nullptr);
    } else {
        release();
    }
    Q_EMIT done();
}

// Closed with force, whatever the outcome: a reply still running is aborted
// without telling this exchange, and goes later, since it may be the one
// emitting right now.
void HttpExchange::release()
{
    _stageTimer->stop();
    _wholeTimer->stop();
    if (QNetworkReply *raw = _raw.data()) {
        _raw = nullptr;
        disconnect(raw, nullptr, this, nullptr);
        if (!raw->isFinished())
            raw->abort();
        if (_stream)
            _stream.release()->setParent(raw);
        raw->deleteLater();
    }
    if (HttpUploadWire *wire = _wire.data()) {
        _wire = nullptr;
        disconnect(wire, nullptr, this, nullptr);
        wire->abort();
        wire->deleteLater();
    }
    _stream.reset();
    _lease.reset();
}

QCoro::Task<HttpReply> HttpExchange::finished()
{
    QPointer<HttpExchange> self(this);
    if (!_ended) {
        SignalWait ending(this, &HttpExchange::done);
        co_await ending;
    }
    if (!self) {
        HttpReply gone;
        gone.outcome = HttpReply::Outcome::aborted;
        co_return gone;
    }
    co_return HttpReply(_reply); // a copy: QCoro moves from an lvalue it is given
}

QCoro::Task<HttpReply> httpExchange(Clock &clock, HttpRequest request, HttpLimits limits)
{
    HttpExchange exchange(clock, std::move(request), limits);
    QCoro::Task<HttpReply> waiting = exchange.finished();
    HttpReply reply = co_await std::move(waiting);
    co_return reply;
}

} // namespace quillon
