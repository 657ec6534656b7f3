#pragma once

// A streamed upload written by us over one HTTP/1.1 connection: Qt's own
// client pulls a streamed body across threads 16 KiB at a time, which a big
// upload pays for with thousands of thread hand-offs. TLS is the caller's
// configuration with the server's name verified, never HTTP/2, no proxy
// (the exchange leaves uploads that would need one to Qt), the connection
// closed when the reply is in.

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QSslConfiguration>
#include <QUrl>

#include <memory>
#include <utility>
#include <vector>

class QTcpSocket;

namespace quillon {

class HttpUploadWire : public QObject {
    Q_OBJECT
public:
    HttpUploadWire(const QUrl &url, const QByteArray &method,
                   const std::vector<std::pair<QByteArray, QByteArray>> &headers, std::unique_ptr<QIODevice> body,
                   const QSslConfiguration &tls);
    ~HttpUploadWire() override;

    bool finished() const { return _finished; }
    QNetworkReply::NetworkError error() const { return _error; }
    // 0 until the head arrived.
    int status() const { return _status; }
    const QList<QNetworkReply::RawHeaderPair> &headers() const { return _headers; }
    qint64 bytesAvailable() const { return _body.size() - _taken; }
    QByteArray read(qint64 maxBytes);
    void abort();

Q_SIGNALS:
    void connected();
    void uploaded(qint64 sent, qint64 total);
    // Every byte of the request handed to the socket, before it is flushed.
    void handedOver();
    void requestSent();
    void headArrived();
    void readable();
    void ended();

private:
    void start();
    void pump();
    void received();
    bool parseHead();
    bool parseBody();
    void closed();
    void finish(QNetworkReply::NetworkError error);

    enum class Framing { length, chunked, untilClose, none };
    enum class Chunk { size, data, dataEnd, trailer };

    QUrl _url;
    QByteArray _head;
    std::unique_ptr<QIODevice> _source;
    qint64 _length = 0;
    qint64 _sent = 0;
    bool _handedOver = false;
    bool _allSent = false;
    std::unique_ptr<QTcpSocket> _socket;
    QByteArray _in;
    bool _headDone = false;
    Framing _framing = Framing::none;
    qint64 _left = 0;
    Chunk _chunk = Chunk::size;
    QByteArray _body;
    qint64 _taken = 0;
    int _status = 0;
    QList<QNetworkReply::RawHeaderPair> _headers;
    bool _finished = false;
    QNetworkReply::NetworkError _error = QNetworkReply::NoError;
};

// Whether a request to this address would go without a proxy, so that the
// upload of our own may carry it.
bool directUploadPossible(const QUrl &url);

} // namespace quillon
