/*
 * Takes connections on the loopback address, gathers the bytes of each until the blank line that
 * ends a request head, then passes socket and head to the handler. A socket is in _places from
 * accept() until drop(), gone() or close(), but in _reading only while its head is incomplete, so
 * a missing entry there means the head has been dealt with. Sockets are freed with deleteLater()
 * because these methods often run inside a socket's own signal.
 */
#include "loopback_http_server.h"

#include "clock.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace quillon {

LoopbackRequestHead readLoopbackRequestHead(const QByteArray &head)
{
    LoopbackRequestHead read;
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    // Splitting at single spaces makes "GET /a HTTP/1.1" three parts; a doubled space adds an
    // empty part, and the head stays invalid.
    if (request.size() != 3)
        return read;
    read.valid = true;
    read.method = request[0];
    read.target = request[1];
    int hosts = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Only the first colon divides name from value, so "Host: localhost:8080" gives the host
        // "localhost:8080".
        if (colon <= 0 || line.left(colon).trimmed().toLower() != "host")
            continue;
        ++hosts;
        read.host = line.mid(colon + 1).trimmed();
    }
    if (hosts != 1)
        read.host.reset();
    return read;
}

QByteArray loopbackStatusLine(int status)
{
    QByteArray reason;
    switch (status) {
    case 200: reason = "OK"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 421: reason = "Misdirected Request"; break;
    default: reason = "Bad Request"; break;
    }
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
}

LoopbackHttpServer::LoopbackHttpServer(Clock &clock, QObject *parent)
    : QObject(parent), _clock(clock), _server(new QTcpServer(this))
{
    QObject::connect(_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::accept);
}

LoopbackHttpServer::~LoopbackHttpServer() { close(); }

bool LoopbackHttpServer::listen(quint16 port) { return _server->listen(QHostAddress::LocalHost, port); }

bool LoopbackHttpServer::isListening() const { return _server->isListening(); }

quint16 LoopbackHttpServer::port() const { return _server->serverPort(); }

void LoopbackHttpServer::close()
{
    _server->close();
    _reading.clear();
    for (QTcpSocket *socket : _places.takeAll()) {
        // Cut off first: abort() can emit disconnected, which would otherwise run gone() in the
        // middle of this loop.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

void LoopbackHttpServer::accept()
{
    while (QTcpSocket *socket = _server->nextPendingConnection()) {
        const ConnectionPlaces<QTcpSocket>::Admission admission = _places.admit(socket);
        if (admission.dropped)
            drop(admission.dropped);
        if (!admission.admitted) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Past its head a request is not read, so what a client sends on stays in its own buffers.
        socket->setReadBufferSize(kHeadBytes);
        Reading &reading = _reading[socket];
        reading.deadline = _clock.createTimer();
        QObject::connect(reading.deadline.get(), &Timer::timeout, this, [this, socket] { headTimedOut(socket); });
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] { gone(socket); });
        reading.deadline->start(kHeadMs, false);
        // Reads what is already there instead of waiting for a readyRead. This may hand over or
        // drop the socket, so the reading reference must not be used after it.
        read(socket);
    }
}

void LoopbackHttpServer::read(QTcpSocket *socket)
{
    const auto found = _reading.find(socket);
    // A socket whose head was handed over still emits readyRead; without an entry its bytes are
    // left to the handler.
    if (found == _reading.end())
        return;
    QByteArray &bytes = found->second.bytes;
    bytes += socket->readAll();
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0) {
        if (bytes.size() > kHeadBytes)
            drop(socket);
        return;
    }
    const QByteArray head = bytes.left(end);
    // Erasing the entry ends its deadline and leaves bytes dangling, which is why the head was
    // copied out before.
    _reading.erase(found);
    _places.keep(socket);
    if (!_handler) {
        drop(socket);
        return;
    }
    // The handler may answer at once and end the connection; the socket is
    // deleted from the loop only, so it stays valid while the handler runs.
    const Handler handler = _handler;
    handler(socket, head);
}

void LoopbackHttpServer::headTimedOut(QTcpSocket *socket)
{
    // A busy loop may come to the deadline before the head that arrived in
    // time: what has arrived is read first.
    if (socket->waitForReadyRead(0) || socket->bytesAvailable() > 0)
        read(socket);
    // The read may have completed the head or dropped the socket; both erase the entry, so only a
    // head still incomplete is dropped here.
    if (_reading.count(socket) > 0)
        drop(socket);
}

void LoopbackHttpServer::drop(QTcpSocket *socket)
{
    _reading.erase(socket);
    _places.release(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void LoopbackHttpServer::gone(QTcpSocket *socket)
{
    _reading.erase(socket);
    _places.release(socket);
    socket->disconnect(this);
    socket->deleteLater();
}

} // namespace quillon
