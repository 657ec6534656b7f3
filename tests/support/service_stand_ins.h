#pragma once

#include "json_types.h"
#include "relay_stand_in.h"

#include <QByteArray>
#include <QMap>
#include <QNetworkProxy>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>

namespace zelvora::test {

// An HTTP CONNECT proxy on 127.0.0.1 inside the test process: each target
// "host:port" it knows is tunnelled to a loopback port, so a client that
// connects to a provider's real name reaches a stand-in while TLS still
// checks that name. Unknown targets get 502. It forwards while the test's
// loop runs.
class ConnectTunnel : public QObject {
public:
    ConnectTunnel();
    ~ConnectTunnel() override;

    void route(const QString &host, quint16 port, quint16 loopbackPort);
    QNetworkProxy proxy() const;
    // Every target asked for, in order.
    QStringList targets() const { return _targets; }
    void clear() { _targets.clear(); }

private:
    void accept();

    QTcpServer _server;
    QMap<QString, quint16> _routes;
    QStringList _targets;
};

// The IMAP and SMTP stand-in of tests/peers/mail_server.
class MailServerStandIn {
public:
    explicit MailServerStandIn(const TestCertificates &tls);
    ~MailServerStandIn();
    MailServerStandIn(const MailServerStandIn &) = delete;
    MailServerStandIn &operator=(const MailServerStandIn &) = delete;

    quint16 port() const { return _port; }
    // Scripts for the next connections, in order.
    void script(const quillon::Json &connections);
    quillon::Json log();
    // The lines read on one connection (from 1), in order.
    QStringList lines(int connection);
    int accepted();
    void clear();

private:
    quillon::Json command(const quillon::Json &command);

    QProcess _process;
    quint16 _port = 0;
};

// Steps of a mail stand-in's script.
quillon::Json mailSend(const QString &text);
quillon::Json mailExpect(const QString &pattern);

} // namespace zelvora::test
