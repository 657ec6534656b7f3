#pragma once

// A loopback HTTP server that takes every request whole (its head and the
// body its Content-Length announces), never answers it, and then ends the
// connection: closed in order, or reset. What a client sends to it is kept,
// so a test sees how often a request reached the server.

#include "relay_stand_in.h"
#include "test_support.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <limits>
#include <map>
#include <memory>
#include <optional>

#include <sys/socket.h>

namespace zelvora::test {

class UnansweringServer : public QObject {
public:
    // After the whole request, or (headOnly) as soon as its head is in,
    // with the body still on its way.
    enum class End { close, reset, headOnly };

    // Plain HTTP, or HTTPS with the leaf of the given certificates.
    explicit UnansweringServer(End end, const std::optional<TestCertificates> &tls = std::nullopt) : _end(end)
    {
        if (tls) {
            auto server = std::make_unique<QSslServer>();
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setLocalCertificate(QSslCertificate(readFile(tls->leafCertificate)));
            configuration.setPrivateKey(QSslKey(readFile(tls->leafKey), QSsl::Ec));
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            server->setSslConfiguration(configuration);
            _server = std::move(server);
        } else {
            _server = std::make_unique<QTcpServer>();
        }
        if (!_server->listen(QHostAddress::LocalHost))
            qFatal("unanswering server: cannot listen");
        connect(_server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *peer = _server->nextPendingConnection()) {
                ++connections;
                connect(peer, &QTcpSocket::readyRead, this, [this, peer] { take(peer); });
                connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
            }
        });
    }

    quint16 port() const { return _server->serverPort(); }

    // Whole requests taken, in order: the head (with its blank line) and the
    // body; with headOnly, the heads.
    QList<QByteArray> heads;
    QList<QByteArray> bodies;
    int connections = 0;
    // Requests past this many are answered with `answer` instead.
    int silentRequests = std::numeric_limits<int>::max();
    QByteArray answer;

    int requests() const { return int(heads.size()); }

private:
    void take(QTcpSocket *peer)
    {
        QByteArray &in = _input[peer];
        in += peer->readAll();
        const qsizetype end = in.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        if (_end == End::headOnly) {
            heads << in.left(end + 4);
            _input.erase(peer);
            disconnect(peer, &QTcpSocket::readyRead, this, nullptr);
            peer->abort();
            peer->deleteLater();
            return;
        }
        qint64 length = 0;
        for (const QByteArray &line : in.left(end).split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        if (in.size() < end + 4 + length)
            return;
        heads << in.left(end + 4);
        bodies << in.mid(end + 4, length);
        _input.erase(peer);
        disconnect(peer, &QTcpSocket::readyRead, this, nullptr);
        if (requests() > silentRequests) {
            peer->write(answer);
            peer->disconnectFromHost();
        } else if (_end == End::reset) {
            // No lingering: the kernel answers the close with a reset.
            const struct linger now{1, 0};
            ::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
            peer->abort();
            peer->deleteLater();
        } else {
            peer->disconnectFromHost();
        }
    }

    End _end;
    std::unique_ptr<QTcpServer> _server;
    std::map<QTcpSocket *, QByteArray> _input;
};

} // namespace zelvora::test
