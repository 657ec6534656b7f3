#pragma once

// A loopback HTTP server that takes a request whole (its head and the body
// its Content-Length announces), never answers it, and then ends the
// connection: closed in order, or reset. What a client sends to it is kept,
// so a test sees how often a request reached the server.
//
// In front of another server (a stand-in), it does so only for the requests
// it is told to cut and passes every other connection through unchanged.

#include "relay_stand_in.h"
#include "test_support.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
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

    // Plain HTTP in front of the server on this port: only the requests
    // whose line begins with one of `cut` ("POST /api/commands ") are taken
    // and left unanswered.
    UnansweringServer(End end, quint16 upstream, QList<QByteArray> cut)
        : UnansweringServer(end)
    {
        _upstream = upstream;
        _cut = std::move(cut);
    }

    quint16 port() const { return _server->serverPort(); }

    // Requests taken, in order, passed through ones included: the head
    // (with its blank line) and the body; with headOnly, the heads.
    QList<QByteArray> heads;
    QList<QByteArray> bodies;
    int connections = 0;
    // Requests past this many are answered with `answer` instead.
    int silentRequests = std::numeric_limits<int>::max();
    QByteArray answer;

    int requests() const { return int(heads.size()); }
    // The requests whose line begins so ("POST /api/commands ").
    int requests(const QByteArray &line) const
    {
        return int(std::count_if(heads.begin(), heads.end(), [&](const QByteArray &head) { return head.startsWith(line); }));
    }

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
        const QByteArray whole = in;
        heads << in.left(end + 4);
        bodies << in.mid(end + 4, length);
        _input.erase(peer);
        disconnect(peer, &QTcpSocket::readyRead, this, nullptr);
        const bool cut = std::any_of(_cut.begin(), _cut.end(), [&](const QByteArray &line) { return heads.last().startsWith(line); });
        if (_upstream != 0 && !cut) {
            pass(peer, whole);
        } else if (requests() > silentRequests) {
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

    // The request goes to the server behind and its reply comes back, said
    // to close the connection, which then ends: the client's next request
    // comes on a new one, seen here. An upgraded connection stays a pipe.
    void pass(QTcpSocket *down, const QByteArray &request)
    {
        auto *up = new QTcpSocket(down);
        QPointer<QTcpSocket> downstream(down);
        QPointer<QTcpSocket> upstream(up);
        auto reply = std::make_shared<PassedReply>();
        connect(up, &QTcpSocket::connected, down, [upstream, request] { upstream->write(request); });
        connect(up, &QTcpSocket::readyRead, down, [downstream, upstream, reply] {
            reply->in += upstream->readAll();
            if (reply->pipe || reply->relay(*downstream)) {
                if (reply->pipe) {
                    downstream->write(reply->in);
                    reply->in.clear();
                }
                return;
            }
            downstream->disconnectFromHost();
            upstream->abort();
        });
        connect(down, &QTcpSocket::readyRead, up, [downstream, upstream, reply] {
            if (reply->pipe && upstream->state() == QAbstractSocket::ConnectedState)
                upstream->write(downstream->readAll());
        });
        connect(up, &QTcpSocket::disconnected, down, [downstream] { downstream->disconnectFromHost(); });
        connect(up, &QTcpSocket::errorOccurred, down, [downstream] { downstream->disconnectFromHost(); });
        up->connectToHost(QHostAddress::LocalHost, _upstream);
    }

    // One reply on its way back: false once it has gone whole.
    struct PassedReply {
        QByteArray in;
        bool headed = false;
        bool pipe = false;
        bool chunked = false;
        bool untilClose = false;
        qint64 left = 0;
        QByteArray tail;

        bool relay(QTcpSocket &down)
        {
            if (!headed) {
                const qsizetype end = in.indexOf("\r\n\r\n");
                if (end < 0)
                    return true;
                QList<QByteArray> lines = in.left(end).split('\n');
                for (QByteArray &line : lines)
                    line = line.trimmed();
                const int status = lines.first().split(' ').value(1).toInt();
                if (status == 101) {
                    pipe = true;
                    return true;
                }
                bool lengthGiven = false;
                for (const QByteArray &line : lines) {
                    const QByteArray lower = line.toLower();
                    if (lower.startsWith("content-length:")) {
                        left = line.mid(15).trimmed().toLongLong();
                        lengthGiven = true;
                    }
                    chunked = chunked || (lower.startsWith("transfer-encoding:") && lower.contains("chunked"));
                }
                untilClose = !chunked && !lengthGiven && status != 204 && status != 304;
                lines.removeIf([](const QByteArray &line) { return line.toLower().startsWith("connection:"); });
                down.write(lines.join("\r\n") + "\r\nConnection: close\r\n\r\n");
                in.remove(0, end + 4);
                headed = true;
            }
            if (chunked || untilClose) {
                down.write(in);
                tail = QByteArray(tail + in).right(5);
                in.clear();
                return untilClose || tail != "0\r\n\r\n";
            }
            const qint64 count = std::min<qint64>(left, in.size());
            down.write(in.left(count));
            in.remove(0, count);
            left -= count;
            return left > 0;
        }
    };

    End _end;
    std::unique_ptr<QTcpServer> _server;
    std::map<QTcpSocket *, QByteArray> _input;
    quint16 _upstream = 0;
    QList<QByteArray> _cut;
};

} // namespace zelvora::test
