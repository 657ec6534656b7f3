#include "link_rig.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace zelvora::test;
using quillon::NetworkLink;

namespace {

// Passes HTTP through to the relay stand-in but takes a WebSocket upgrade
// and never answers it: the channel's opening hangs as over a dead route.
class UpgradeHolder : public QObject {
public:
    explicit UpgradeHolder(quint16 relayPort) : _relayPort(relayPort)
    {
        _server.listen(QHostAddress::LocalHost);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = _server.nextPendingConnection())
                take(client);
        });
    }
    QUrl base() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(_server.serverPort())); }
    int held() const { return _held; }
    int heldOpen() const
    {
        int open = 0;
        for (const QPointer<QTcpSocket> &socket : _heldSockets)
            open += socket && socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        return open;
    }

private:
    void take(QTcpSocket *client)
    {
        client->setParent(this);
        auto *relay = new QTcpSocket(client);
        auto *upgrade = new bool(false);
        connect(client, &QObject::destroyed, [upgrade] { delete upgrade; });
        relay->connectToHost(QHostAddress::LocalHost, _relayPort);
        connect(client, &QTcpSocket::readyRead, client, [this, client, relay, upgrade] {
            const QByteArray bytes = client->readAll();
            if (!*upgrade && bytes.toLower().contains("upgrade: websocket")) {
                *upgrade = true;
                ++_held;
                _heldSockets << client;
                relay->abort();
            }
            if (!*upgrade)
                relay->write(bytes);
        });
        connect(relay, &QTcpSocket::readyRead, client, [client, relay] { client->write(relay->readAll()); });
        connect(relay, &QTcpSocket::disconnected, client, [client, upgrade] {
            if (!*upgrade)
                client->disconnectFromHost();
        });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }

    quint16 _relayPort;
    QTcpServer _server;
    int _held = 0;
    QList<QPointer<QTcpSocket>> _heldSockets;
};

} // namespace

class BridgeOpenTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A link that goes while its channel is still opening ends the attempt
    // at once and lets the half-open connection go with it.
    void aLinkThatGoesEndsTheOpeningAttempt()
    {
        LinkRig rig;
        RelayStandIn relay;
        relay.setRoutes(accountRoutes());
        UpgradeHolder holder(relay.port());
        std::unique_ptr<NetworkLink> link = rig.link(holder.base());
        QCoro::Task<> signIn = link->adoptIdentity(signInResult());
        QVERIFY(waitUntil([&] { return holder.held() >= 1; }));
        QVERIFY(!link->bridgeReady());
        link.reset();
        // Well inside the 15 s the opening may take.
        QVERIFY(waitUntil([&] { return holder.heldOpen() == 0; }, 3000));
        QVERIFY(waitUntil([&] { return signIn.isReady(); }, 3000));
    }
};

ZELVORA_TEST(BridgeOpenTest)
#include "bridge_open_test.moc"
