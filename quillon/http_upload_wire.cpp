/*
 * Sends one HTTP/1.1 request with a streamed body over a TCP or TLS socket of its own and parses
 * the reply as it arrives. The constructor builds the head and connects; the connection runs
 * start, which writes the head and calls pump, and each bytesWritten calls pump again for more of
 * the body. Meanwhile readyRead runs received, which passes the gathered bytes through parseHead
 * once and then parseBody. Both directions share _finished: finish sets it and emits ended, while
 * abort sets it silently. Listeners may abort from within a signal, so _finished is checked again
 * before work goes on.
 */
#include "http_upload_wire.h"

#include <QNetworkProxyFactory>
#include <QSslSocket>
#include <QTcpSocket>

#include <optional>

namespace quillon {

namespace {

// Read from the file and handed to the socket at a time, and what the
// socket may hold unwritten before the next piece is read.
constexpr qint64 kPieceBytes = 256 * 1024;
// Checked before a piece is read, so the socket can hold up to one piece more than this: just
// under 1 MiB queued plus 256 KiB.
constexpr qint64 kQueuedBytes = 1024 * 1024;
// A reply head, or a chunk-size or trailer line, longer than this is not HTTP.
constexpr qsizetype kLineBytes = 64 * 1024;

// A line break inside a method, target or header would start a new line of the request head, so
// the constructor refuses such text.
bool breaksLine(const QByteArray &text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

// Folds socket errors into the reply errors the rest of the app knows; the three TLS ones become
// one. The constructor's error handler sends RemoteHostClosedError to closed() instead, because a
// close may be the normal end of a reply.
QNetworkReply::NetworkError networkErrorOf(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::TemporaryError:
        return QNetworkReply::TemporaryNetworkFailureError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

} // namespace

// Asks the application's proxy rule and looks at its first choice only; an empty list counts as
// direct. The wire itself sets NoProxy, so a caller that skips this check would bypass a
// configured proxy.
bool directUploadPossible(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        return false;
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    return proxies.isEmpty() || proxies.first().type() == QNetworkProxy::NoProxy;
}

HttpUploadWire::HttpUploadWire(const QUrl &url, const QByteArray &method,
                               const std::vector<std::pair<QByteArray, QByteArray>> &headers,
                               std::unique_ptr<QIODevice> body, const QSslConfiguration &tls)
    : _url(url), _source(std::move(body))
{
    const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const int defaultPort = secure ? 443 : 80;
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // QUrl gives an IPv6 host without its brackets, which the Host line needs: ::1 on port 8080
    // becomes [::1]:8080. A port equal to the scheme's default is left out.
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port(defaultPort) != defaultPort)
        host += ':' + QByteArray::number(url.port());
    // Taken once, here: pump sends exactly this many bytes, so a source that grows later is cut
    // off at this length and one that ends early fails the exchange.
    _length = _source ? _source->size() : 0;
    // A space would shift the parts of the request line, and a colon in a header name would end
    // the name early.
    bool refused = breaksLine(method) || breaksLine(target) || method.contains(' ') || target.contains(' ');
    _head = method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    bool lengthGiven = false;
    for (const auto &[name, value] : headers) {
        refused = refused || name.isEmpty() || breaksLine(name) || breaksLine(value) || name.contains(':');
        lengthGiven = lengthGiven || name.compare("Content-Length", Qt::CaseInsensitive) == 0;
        _head += name + ": " + value + "\r\n";
    }
    if (!lengthGiven)
        _head += "Content-Length: " + QByteArray::number(_length) + "\r\n";
    _head += "Connection: close\r\n\r\n";

    if (secure) {
        auto socket = std::make_unique<QSslSocket>();
        socket->setSslConfiguration(tls);
        socket->setPeerVerifyName(url.host());
        // With TLS the request waits for encrypted, not connected, so no byte of it leaves before
        // the handshake is done.
        connect(socket.get(), &QSslSocket::encrypted, this, &HttpUploadWire::start);
        _socket = std::move(socket);
    } else {
        _socket = std::make_unique<QTcpSocket>();
        connect(_socket.get(), &QTcpSocket::connected, this, &HttpUploadWire::start);
    }
    _socket->setProxy(QNetworkProxy::NoProxy);
    connect(_socket.get(), &QTcpSocket::bytesWritten, this, &HttpUploadWire::pump);
    connect(_socket.get(), &QTcpSocket::readyRead, this, &HttpUploadWire::received);
    connect(_socket.get(), &QTcpSocket::disconnected, this, &HttpUploadWire::closed);
    // A remote close can report both this error and disconnected; whichever comes first ends the
    // exchange, and _finished makes the other harmless.
    connect(_socket.get(), &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            closed();
        else
            finish(networkErrorOf(error));
    });
    if (refused || !_source || !_source->isReadable()) {
        // Checked before anything is sent; reported once the caller listens.
        QMetaObject::invokeMethod(this, [this] { finish(QNetworkReply::ProtocolFailure); }, Qt::QueuedConnection);
        return;
    }
    const quint16 port = quint16(url.port(defaultPort));
    if (secure)
        static_cast<QSslSocket *>(_socket.get())->connectToHostEncrypted(url.host(), port);
    else
        _socket->connectToHost(url.host(), port);
}

HttpUploadWire::~HttpUploadWire()
{
    if (_socket) {
        // Disconnected first, because abort() can emit disconnected at once and would run closed()
        // on an object being destroyed.
        disconnect(_socket.get(), nullptr, this, nullptr);
        _socket->abort();
    }
}

QByteArray HttpUploadWire::read(qint64 maxBytes)
{
    const qint64 count = std::min(maxBytes, bytesAvailable());
    QByteArray piece = _body.mid(_taken, count);
    _taken += count;
    // Bytes already read stay at the front of _body until the reader has caught up; only then are
    // the buffer and its offset reset together.
    if (_taken == _body.size()) {
        _body.clear();
        _taken = 0;
    }
    return piece;
}

// Ends the exchange without emitting ended, so the caller must not wait for that signal
// afterwards.
void HttpUploadWire::abort()
{
    if (_finished)
        return;
    _finished = true;
    _error = QNetworkReply::OperationCanceledError;
    disconnect(_socket.get(), nullptr, this, nullptr);
    _socket->abort();
}

void HttpUploadWire::start()
{
    if (_finished)
        return;
    Q_EMIT connected();
    _socket->write(_head);
    pump();
}

// Keeps about a megabyte queued in the socket until the whole body is out.
void HttpUploadWire::pump()
{
    if (_finished || _head.isEmpty() || !_socket->isOpen())
        return;
    // A 600 KiB body goes out as pieces of 256, 256 and 88 KiB when the source fills each read.
    // _sent counts bytes given to the socket, so uploaded runs ahead of the network.
    while (_sent < _length && _socket->bytesToWrite() < kQueuedBytes) {
        const QByteArray piece = _source->read(std::min(kPieceBytes, _length - _sent));
        if (piece.isEmpty()) {
            // The body ended short of its announced length, or failed to read.
            finish(QNetworkReply::UnknownContentError);
            return;
        }
        _socket->write(piece);
        _sent += piece.size();
        Q_EMIT uploaded(_sent, _length);
        if (_finished)
            return;
    }
    // Reported once, when the last byte is in the socket's buffer; requestSent follows only when
    // that buffer has drained. Neither shows that the peer received anything.
    if (!_handedOver && _sent == _length) {
        _handedOver = true;
        Q_EMIT handedOver();
        if (_finished)
            return;
    }
    if (!_allSent && _sent == _length && _socket->bytesToWrite() == 0) {
        _allSent = true;
        // An empty body never enters the loop above, so its progress is reported here.
        if (_length == 0)
            Q_EMIT uploaded(0, 0);
        Q_EMIT requestSent();
    }
}

void HttpUploadWire::received()
{
    if (_finished)
        return;
    // The reply may come while the body is still going out; a complete one ends the exchange and
    // drops the rest of the upload.
    _in += _socket->readAll();
    if (!_headDone && !parseHead())
        return;
    if (_headDone && !_finished)
        parseBody();
}

// True once a final head is read; a malformed one ends the exchange.
bool HttpUploadWire::parseHead()
{
    for (;;) {
        const qsizetype end = _in.indexOf("\r\n\r\n");
        if (end < 0) {
            if (_in.size() > kLineBytes)
                finish(QNetworkReply::ProtocolFailure);
            return false;
        }
        // Splitting at the line feed leaves a carriage return on each line, which trimmed() takes
        // off.
        const QList<QByteArray> lines = _in.left(end).split('\n');
        _in.remove(0, end + 4);
        const QByteArray statusLine = lines.first().trimmed();
        const QList<QByteArray> parts = statusLine.split(' ');
        bool numeric = false;
        const int status = parts.size() >= 2 ? parts[1].toInt(&numeric) : 0;
        if (!statusLine.startsWith("HTTP/1.") || !numeric || status < 100 || status > 999) {
            finish(QNetworkReply::ProtocolFailure);
            return false;
        }
        // The final head may already be in _in behind this one, so the loop looks again without
        // waiting for more data.
        if (status < 200)
            continue; // an interim head; the final one follows
        QList<QNetworkReply::RawHeaderPair> headers;
        bool chunked = false;
        std::optional<qint64> length;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                finish(QNetworkReply::ProtocolFailure);
                return false;
            }
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
                chunked = chunked || value.toLower().contains("chunked");
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                bool ok = false;
                const qint64 given = value.toLongLong(&ok);
                // A repeated length is accepted if it agrees: 5 and 5 pass, 5 and 6 end the
                // exchange, since the body's end would be ambiguous.
                if (!ok || given < 0 || (length && *length != given)) {
                    finish(QNetworkReply::ProtocolFailure);
                    return false;
                }
                length = given;
            }
            headers.append({name, value});
        }
        _status = status;
        _headers = std::move(headers);
        // The order matters: 204 and 304 have no body whatever their headers say, and chunked wins
        // over a length. With neither, the body runs until the peer closes.
        _framing = status == 204 || status == 304 ? Framing::none
                   : chunked                      ? Framing::chunked
                   : length                       ? Framing::length
                                                  : Framing::untilClose;
        _left = _framing == Framing::length ? *length : 0;
        _headDone = true;
        // Status, headers and framing are set before this, so a listener can use them at once.
        Q_EMIT headArrived();
        if (_framing == Framing::none || (_framing == Framing::length && _left == 0))
            finish(QNetworkReply::NoError);
        return !_finished;
    }
}

// Moves what arrived into the body; false once that ended the exchange.
bool HttpUploadWire::parseBody()
{
    const qint64 before = bytesAvailable();
    if (_framing == Framing::untilClose) {
        _body += _in;
        _in.clear();
    } else if (_framing == Framing::length) {
        const qint64 count = std::min<qint64>(_left, _in.size());
        _body += _in.left(count);
        _in.remove(0, count);
        _left -= count;
    } else {
        for (;;) {
            // The chunk state and _left outlive the call, so a chunk may be split over many reads.
            // For "5", "hello", "0" and a blank line the states go size, data, dataEnd, size,
            // trailer, and the blank line ends the reply.
            if (_chunk == Chunk::data) {
                const qint64 count = std::min<qint64>(_left, _in.size());
                _body += _in.left(count);
                _in.remove(0, count);
                _left -= count;
                if (_left > 0)
                    break;
                _chunk = Chunk::dataEnd;
                continue;
            }
            const qsizetype end = _in.indexOf("\r\n");
            if (end < 0) {
                if (_in.size() > kLineBytes)
                    finish(QNetworkReply::ProtocolFailure);
                break;
            }
            const QByteArray line = _in.left(end);
            _in.remove(0, end + 2);
            if (_chunk == Chunk::dataEnd) {
                if (!line.isEmpty()) {
                    finish(QNetworkReply::ProtocolFailure);
                    break;
                }
                _chunk = Chunk::size;
            } else if (_chunk == Chunk::size) {
                bool ok = false;
                // Sizes are hexadecimal and anything after a semicolon is dropped: "1A;x=1" gives
                // 26.
                const qint64 size = line.split(';').first().trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0) {
                    finish(QNetworkReply::ProtocolFailure);
                    break;
                }
                _left = size;
                _chunk = size == 0 ? Chunk::trailer : Chunk::data;
            } else if (line.isEmpty()) {
                finish(QNetworkReply::NoError);
                break;
            }
        }
    }
    if (bytesAvailable() > before)
        Q_EMIT readable();
    if (!_finished && _framing == Framing::length && _left == 0)
        finish(QNetworkReply::NoError);
    return !_finished;
}

void HttpUploadWire::closed()
{
    if (_finished)
        return;
    received(); // what was read before the close
    if (_finished)
        return;
    // A close is a proper end only for a body without a length or chunks; before the head or
    // inside a framed body it means the reply was cut short.
    finish(_headDone && _framing == Framing::untilClose ? QNetworkReply::NoError
                                                        : QNetworkReply::RemoteHostClosedError);
}

// The first call wins. _finished is set and the socket disconnected before abort(), whose own
// signals would otherwise lead back here. The collected body stays readable after ended. A
// listener must not delete the wire directly from a signal, as the callers still read its members
// on return.
void HttpUploadWire::finish(QNetworkReply::NetworkError error)
{
    if (_finished)
        return;
    _finished = true;
    _error = error;
    disconnect(_socket.get(), nullptr, this, nullptr);
    _socket->abort();
    Q_EMIT ended();
}

} // namespace quillon
