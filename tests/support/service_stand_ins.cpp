#include "service_stand_ins.h"

#include "peer_process.h"
#include "test_support.h"

#include <QPointer>
#include <QTcpSocket>

#include <memory>
#include <stdexcept>

namespace zelvora::test {

using quillon::Json;

ConnectTunnel::ConnectTunnel()
{
    if (!_server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("tunnel: cannot listen");
    connect(&_server, &QTcpServer::newConnection, this, &ConnectTunnel::accept);
}

ConnectTunnel::~ConnectTunnel()
{
    // Each half of a tunnel closes the other when it goes; torn down with the
    // server, a socket being destroyed would be reached from its other half.
    const QList<QTcpSocket *> sockets = _server.findChildren<QTcpSocket *>();
    for (QTcpSocket *socket : sockets)
        socket->disconnect();
    for (QTcpSocket *socket : sockets)
        socket->abort();
}

void ConnectTunnel::route(const QString &host, quint16 port, quint16 loopbackPort)
{
    _routes[host + u':' + QString::number(port)] = loopbackPort;
}

QNetworkProxy ConnectTunnel::proxy() const
{
    return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), _server.serverPort());
}

void ConnectTunnel::accept()
{
    while (QTcpSocket *client = _server.nextPendingConnection()) {
        auto head = std::make_shared<QByteArray>();
        QPointer<QTcpSocket> down(client);
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QTcpSocket::readyRead, this, [this, down, head] {
            if (!down)
                return;
            head->append(down->readAll());
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> request = head->left(head->indexOf("\r\n")).split(' ');
            const QByteArray rest = head->mid(end + 4);
            head->clear();
            const QString target = request.size() == 3 ? QString::fromLatin1(request[1]) : QString();
            _targets << target;
            if (request.size() != 3 || request[0] != "CONNECT" || !_routes.contains(target)) {
                down->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                down->disconnectFromHost();
                return;
            }
            disconnect(down, &QTcpSocket::readyRead, this, nullptr);
            auto *up = new QTcpSocket(down);
            QPointer<QTcpSocket> upstream(up);
            connect(up, &QTcpSocket::connected, down, [down, upstream, rest] {
                down->write("HTTP/1.1 200 Connection established\r\n\r\n");
                if (!rest.isEmpty())
                    upstream->write(rest);
                upstream->write(down->readAll());
            });
            connect(up, &QTcpSocket::readyRead, down, [down, upstream] { down->write(upstream->readAll()); });
            connect(down, &QTcpSocket::readyRead, up, [down, upstream] {
                if (upstream->state() == QAbstractSocket::ConnectedState)
                    upstream->write(down->readAll());
            });
            connect(up, &QTcpSocket::disconnected, down, [down] { down->disconnectFromHost(); });
            connect(up, &QTcpSocket::errorOccurred, down, [down] { down->disconnectFromHost(); });
            connect(down, &QTcpSocket::disconnected, up, [upstream] { upstream->abort(); });
            up->connectToHost(QHostAddress::LocalHost, _routes.value(target));
        });
    }
}

MailServerStandIn::MailServerStandIn(const TestCertificates &tls)
{
    _port = startPeer(_process, peerPath(QStringLiteral("mail_server")), {tls.leafCertificate, tls.leafKey}, "mail");
}

MailServerStandIn::~MailServerStandIn()
{
    stopPeer(_process);
}

Json MailServerStandIn::command(const Json &command)
{
    _process.write(QByteArray::fromStdString(command.dump() + "\n"));
    _process.waitForBytesWritten(10'000);
    while (!_process.canReadLine()) {
        if (!_process.waitForReadyRead(10'000))
            throw std::runtime_error("mail stand-in did not answer");
    }
    Json reply = Json::parse(_process.readLine().toStdString());
    if (reply.contains("error"))
        throw std::runtime_error("mail stand-in: " + reply["error"].dump());
    return reply;
}

void MailServerStandIn::script(const Json &connections)
{
    Json c = Json::object();
    c["op"] = "script";
    c["connections"] = connections;
    command(c);
}

Json MailServerStandIn::log()
{
    Json c = Json::object();
    c["op"] = "log";
    return command(c)["log"];
}

QStringList MailServerStandIn::lines(int connection)
{
    QStringList read;
    for (const Json &entry : log()) {
        if (entry["connection"] == connection && entry.contains("line"))
            read << QString::fromStdString(entry["line"].get<std::string>());
    }
    return read;
}

int MailServerStandIn::accepted()
{
    Json c = Json::object();
    c["op"] = "count";
    return command(c)["accepted"].get<int>();
}

void MailServerStandIn::clear()
{
    Json c = Json::object();
    c["op"] = "clear";
    command(c);
}

Json mailSend(const QString &text)
{
    Json step = Json::object();
    step["send"] = text.toStdString();
    return step;
}

Json mailExpect(const QString &pattern)
{
    Json step = Json::object();
    step["expect"] = pattern.toStdString();
    return step;
}

} // namespace zelvora::test
