#pragma once

// A loopback HTTP server of one request per connection, read up to the end
// of its head, for pages the owner's browser opens on 127.0.0.1. Any local
// program can connect too, so a connection has one of a few places (given
// up by the oldest that has not sent a whole head when a newcomer needs it)
// and its head must be whole within a deadline; then the handler answers.

#include "connection_places.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

class QTcpServer;
class QTcpSocket;

namespace quillon {

class Clock;
class Timer;

// The request line and the Host field of a head.
struct LoopbackRequestHead {
    bool valid = false; // a request line of method, target and version
    QByteArray method;
    QByteArray target;
    // The value of the only Host field; none when there is none or more than one.
    std::optional<QByteArray> host;
};

LoopbackRequestHead readLoopbackRequestHead(const QByteArray &head);

// "HTTP/1.1 <status> <reason>" and its line end.
QByteArray loopbackStatusLine(int status);

class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    // A browser opens a handful at once; far below the app's open files.
    static constexpr int kPlaces = 32;
    static constexpr qint64 kHeadMs = 5'000;
    // Cookies of every local page on 127.0.0.1 come along, whatever the port.
    static constexpr qint64 kHeadBytes = 64 * 1024;

    // Called once per connection with its head (the bytes before the blank
    // line). It writes the answer and ends the connection (disconnectFromHost
    // or abort); the server deletes the socket once it is disconnected.
    using Handler = std::function<void(QTcpSocket *socket, const QByteArray &head)>;

    explicit LoopbackHttpServer(Clock &clock, QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    void setHandler(Handler handler) { _handler = std::move(handler); }
    // 127.0.0.1 on the port (0: any free one). False when it cannot be bound.
    bool listen(quint16 port);
    bool isListening() const;
    quint16 port() const;
    // Stops listening and drops every open connection.
    void close();

    int openConnections() const { return _places.size(); }

private:
    struct Reading {
        QByteArray bytes;
        std::unique_ptr<Timer> deadline;
    };

    void accept();
    void read(QTcpSocket *socket);
    void headTimedOut(QTcpSocket *socket);
    void drop(QTcpSocket *socket);
    void gone(QTcpSocket *socket);

    Clock &_clock;
    QTcpServer *_server;
    Handler _handler;
    ConnectionPlaces<QTcpSocket> _places{kPlaces};
    std::unordered_map<QTcpSocket *, Reading> _reading; // no whole head yet
};

} // namespace quillon
