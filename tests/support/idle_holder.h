#pragma once

// A connection that another local program holds open on a loopback server,
// sending at most the bytes it is given; it notes when the server ends it.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>

#include <algorithm>
#include <memory>
#include <vector>

namespace zelvora::test {

struct IdleHolder {
    QTcpSocket socket;
    bool cut = false;

    IdleHolder(quint16 port, const QByteArray &sent)
    {
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { cut = true; });
        QObject::connect(&socket, &QTcpSocket::errorOccurred, [this] { cut = true; });
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!sent.isEmpty())
            socket.write(sent);
    }
    bool connected() const { return socket.state() == QAbstractSocket::ConnectedState && !cut; }
};

// How many of the holders the server has ended.
inline int cutCount(const std::vector<std::unique_ptr<IdleHolder>> &holders)
{
    return int(std::count_if(holders.begin(), holders.end(), [](const auto &holder) { return holder->cut; }));
}

} // namespace zelvora::test
