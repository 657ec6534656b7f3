#pragma once

// Real mail servers we did not write, each started by a test on 127.0.0.1
// with a configuration of its own in the test's folder: Dovecot (IMAP, its
// oauth2 passdb asking a token-info stand-in) and aiosmtpd (SMTP). The
// providers' host names reach them through the process's connection proxy,
// and the client trusts the test's CA through its explicit setting.

#include "relay_stand_in.h"
#include "service_stand_ins.h"

#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

namespace zelvora::test {

inline const QString kRealOwner = QStringLiteral("owner@yandex.ru");
inline const QString kRealToken = QStringLiteral("ya29.real-server-token");

quint16 freeLoopbackPort();

// A program of ours or the system's run for one test, stopped when it goes.
class ServerProcess {
public:
    ServerProcess(const QString &program, const QStringList &arguments, const QString &logFile = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    bool running() const { return _process.state() == QProcess::Running; }
    // Waits for a line "ready" on its output.
    bool saidReady();
    QByteArray output();

private:
    QProcess _process;
    QByteArray _seen;
};

// Dovecot with one account whose mail is a Maildir in the test's folder.
class Dovecot {
public:
    Dovecot(const QString &folder, const TestCertificates &tls);

    quint16 port() const { return _port; }
    // Ready once a TLS client gets its greeting with capabilities (the first
    // connection after the start may get "waiting for authentication" lines).
    bool ready();
    QByteArray diagnostics();

    // A message file in a folder ("" for the inbox), named so that Dovecot
    // gives UIDs in the order the files were added.
    void add(const QString &mailbox, const QByteArray &message);
    void removeMailbox(const QString &mailbox);
    // The message files of a mailbox.
    int count(const QString &mailbox) const;

private:
    QString maildir(const QString &mailbox) const;
    void own(const QString &path) const;

    QString _folder;
    TestCertificates _tls;
    quint16 _port = 0;
    int _added = 0;
    std::unique_ptr<ServerProcess> _tokenInfo;
    std::unique_ptr<ServerProcess> _server;
};

// aiosmtpd with TLS from the first byte and XOAUTH2; what it receives goes
// to <folder>/mail as <n>.eml.
class Aiosmtpd {
public:
    // mode "drop": the connection is cut once a message is kept, before the reply.
    Aiosmtpd(const QString &folder, const TestCertificates &tls, const QString &mode = QStringLiteral("normal"));

    quint16 port() const { return _port; }
    bool ready() { return _server->saidReady(); }
    QByteArray diagnostics() { return _server->output(); }
    // The bytes of the n-th message received, from 1; empty when none.
    QByteArray received(int n) const;
    int messages() const;
    int connections() const;

private:
    QString _mail;
    quint16 _port = 0;
    std::unique_ptr<ServerProcess> _server;
};

// A TLS middleman in front of a real IMAP server that passes everything on
// until the server starts a literal, then passes half of it and hangs up.
class LiteralCutter : public QTcpServer {
public:
    LiteralCutter(const TestCertificates &tls, quint16 serverPort);
    ~LiteralCutter() override;

    quint16 port() const { return serverPort(); }
    bool cut() const { return _cut; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void pass();

    TestCertificates _tls;
    quint16 _serverPort;
    std::unique_ptr<QSslSocket> _client;
    std::unique_ptr<QSslSocket> _server;
    QByteArray _fromServer;
    bool _cut = false;
};

// The providers' mail hosts on the real servers through the process's proxy,
// the test CA trusted.
struct RealMailRig {
    QTemporaryDir folder;
    TestCertificates certificates;
    ConnectTunnel tunnel;

    RealMailRig();
    ~RealMailRig();
    QString path(const QString &relative) const { return folder.path() + u'/' + relative; }
    void routeImap(quint16 port);
    void routeSmtp(quint16 port);
};

} // namespace zelvora::test
