#pragma once

#include "json_types.h"

#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <vector>

namespace zelvora::test {

// A test CA and a leaf for 127.0.0.1 (and the given host names) signed by
// it, made with the openssl command line in the given folder.
struct TestCertificates {
    QString caCertificate;
    QString leafCertificate;
    QString leafKey;

    static TestCertificates make(const QString &folder, const QStringList &hostNames = {});
    QList<QSslCertificate> authority() const;
};

// An RSA key of the update service made with the openssl command line in
// the given folder; signs manifests as the service does.
struct UpdateSigningKey {
    QString folder;
    QByteArray publicKey; // PEM "PUBLIC KEY"

    static UpdateSigningKey make(const QString &folder, int bits = 3072);
    // RSASSA-PKCS1-v1_5 with SHA-256 over exactly the bytes.
    QByteArray sign(const QByteArray &bytes) const;
    // {"payload": base64 of the payload's bytes, "signature": base64}.
    quillon::Json manifest(const QByteArray &payloadBytes) const;
};

// The relay stand-in of tests/peers/relay, driven over its control lines.
class RelayStandIn {
public:
    RelayStandIn();                                   // plain HTTP
    explicit RelayStandIn(const TestCertificates &tls); // HTTPS only
    ~RelayStandIn();
    RelayStandIn(const RelayStandIn &) = delete;
    RelayStandIn &operator=(const RelayStandIn &) = delete;

    quint16 port() const { return _port; }
    // "<scheme>://127.0.0.1:<port>/"
    QUrl base() const;

    void setRoutes(const quillon::Json &routes);
    void appendRoutes(const quillon::Json &routes);
    void setState(const quillon::Json &members);
    quillon::Json state();
    quillon::Json log();
    // "METHOD path" of every logged request, in order.
    QStringList requests();
    void clearLog();

    // The bridge WebSocket: frames the relay pushes, closes with a code, the
    // open sockets, and the text frames the relay received (in order).
    int bridgeSend(const quillon::Json &frame);
    int bridgeSendRaw(const QString &text);
    int bridgeClose(int code);
    int bridgeCount();
    std::vector<quillon::Json> bridgeFrames();

private:
    void start(const QStringList &arguments);
    quillon::Json command(const quillon::Json &command);

    QProcess _process;
    quint16 _port = 0;
    bool _tls = false;
};

// One route of the stand-in's table.
quillon::Json route(const QString &method, const QString &path, int status, const quillon::Json &body);

} // namespace zelvora::test
