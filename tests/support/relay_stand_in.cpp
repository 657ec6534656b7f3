/*
 * Drives a relay peer program as a child process and makes the certificates and signing key a test
 * needs, all by calling the openssl command line. Certificates are made first when TLS is wanted,
 * since their file paths become the peer's arguments. Starting the peer yields its port, from
 * which the base address is built. After that, the control methods wrap an "op" in a JSON object
 * and pass it through one function that writes a line to the peer's input and blocks for one line
 * back. Failures in openssl or in that exchange surface as std::runtime_error.
 */
#include "relay_stand_in.h"

#include "peer_process.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <stdexcept>

namespace zelvora::test {

using quillon::Json;

namespace {

// Runs in the folder, so the bare file names in the arguments resolve there and successive calls
// can pick up each other's output.
void run(const QString &folder, const QStringList &arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(folder);
    // Merged so that the exception text carries what openssl wrote to its error stream.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // The wait also returns false when openssl cannot be started, so a machine without it ends up
    // here too.
    if (!openssl.waitForFinished(30'000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + openssl.readAll().toStdString());
}

} // namespace

// Makes a throwaway authority and a server certificate signed by it. The order matters: the last
// step reads ca.pem, ca.key, leaf.csr and leaf.ext, so all four must exist by then.
TestCertificates TestCertificates::make(const QString &folder, const QStringList &hostNames)
{
    QByteArray names = "IP:127.0.0.1";
    for (const QString &name : hostNames)
        names += ",DNS:" + name.toLatin1();
    QDir().mkpath(folder);
    // "-nodes" leaves the private keys unencrypted; otherwise openssl would ask for a passphrase
    // and the run would fail.
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    run(folder, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                    + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                  QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                  QStringLiteral("-subj"), QStringLiteral("/CN=Relay Test CA")});
    // The extensions go in at signing time through "-extfile", as the request itself carries no
    // alternative names.
    writeFile(folder + QStringLiteral("/leaf.ext"),
              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
              "subjectAltName=" + names + "\n");
    run(folder, QStringList{QStringLiteral("req")} + ec
                    + QStringList{QStringLiteral("-keyout"), QStringLiteral("leaf.key"), QStringLiteral("-out"),
                                  QStringLiteral("leaf.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")});
    run(folder, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("leaf.csr"),
                 QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                 QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("leaf.pem"),
                 QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("leaf.ext")});
    return {folder + QStringLiteral("/ca.pem"), folder + QStringLiteral("/leaf.pem"), folder + QStringLiteral("/leaf.key")};
}

UpdateSigningKey UpdateSigningKey::make(const QString &folder, int bits)
{
    QDir().mkpath(folder);
    run(folder, {QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"), QStringLiteral("-pkeyopt"),
                 QStringLiteral("rsa_keygen_bits:") + QString::number(bits), QStringLiteral("-out"),
                 QStringLiteral("update.key")});
    run(folder, {QStringLiteral("pkey"), QStringLiteral("-in"), QStringLiteral("update.key"), QStringLiteral("-pubout"),
                 QStringLiteral("-out"), QStringLiteral("update.pub")});
    return {folder, readFile(folder + QStringLiteral("/update.pub"))};
}

// Each call overwrites payload.bin and payload.sig in the key's folder, so calls sharing a folder
// must not overlap.
QByteArray UpdateSigningKey::sign(const QByteArray &bytes) const
{
    writeFile(folder + QStringLiteral("/payload.bin"), bytes);
    run(folder, {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-sign"), QStringLiteral("update.key"),
                 QStringLiteral("-out"), QStringLiteral("payload.sig"), QStringLiteral("payload.bin")});
    return readFile(folder + QStringLiteral("/payload.sig"));
}

// The signature covers the raw payload bytes, not their base64 text: a payload of "{}" is stored
// as "e30=" but signed as the two original bytes. A verifier has to decode before it checks.
Json UpdateSigningKey::manifest(const QByteArray &payloadBytes) const
{
    Json manifest = Json::object();
    manifest["payload"] = payloadBytes.toBase64().toStdString();
    manifest["signature"] = sign(payloadBytes).toBase64().toStdString();
    return manifest;
}

QList<QSslCertificate> TestCertificates::authority() const
{
    return QSslCertificate::fromPath(caCertificate, QSsl::Pem);
}

RelayStandIn::RelayStandIn() { start({}); }

RelayStandIn::RelayStandIn(const TestCertificates &tls)
{
    _tls = true;
    start({QStringLiteral("--tls"), tls.leafCertificate, tls.leafKey});
}

// Closing the peer's input is its signal to end; one that lingers past the bound in stopPeer is
// killed.
RelayStandIn::~RelayStandIn()
{
    stopPeer(_process);
}

// Blocks until the peer has printed its port, so base() is usable as soon as a constructor
// returns.
void RelayStandIn::start(const QStringList &arguments)
{
    _port = startPeer(_process, peerPath(QStringLiteral("relay")), arguments, "relay");
}

QUrl RelayStandIn::base() const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2/").arg(_tls ? QStringLiteral("https") : QStringLiteral("http")).arg(_port));
}

// Strictly one request line, then one reply line. dump() without indentation escapes line breaks
// inside strings, so a command cannot split in two. The waits block the calling thread without
// running its event loop.
Json RelayStandIn::command(const Json &command)
{
    _process.write(QByteArray::fromStdString(command.dump() + "\n"));
    _process.waitForBytesWritten(10'000);
    // A ready read may bring only part of a line, so it loops until a whole one is there; the ten
    // seconds apply to each wait, not to the total.
    while (!_process.canReadLine()) {
        if (!_process.waitForReadyRead(10'000))
            throw std::runtime_error("relay stand-in did not answer");
    }
    Json reply = Json::parse(_process.readLine().toStdString());
    // Only a top-level "error" member counts; one nested inside a returned state or log passes
    // through.
    if (reply.contains("error"))
        throw std::runtime_error("relay stand-in: " + reply["error"].dump());
    return reply;
}

void RelayStandIn::setRoutes(const Json &routes)
{
    Json c = Json::object();
    c["op"] = "routes";
    c["routes"] = routes;
    command(c);
}

void RelayStandIn::appendRoutes(const Json &routes)
{
    Json c = Json::object();
    c["op"] = "append";
    c["routes"] = routes;
    command(c);
}

void RelayStandIn::setState(const Json &members)
{
    Json c = Json::object();
    c["op"] = "state";
    c["state"] = members;
    command(c);
}

Json RelayStandIn::state()
{
    Json c = Json::object();
    c["op"] = "get_state";
    return command(c)["state"];
}

Json RelayStandIn::log()
{
    Json c = Json::object();
    c["op"] = "log";
    return command(c)["log"];
}

// Entries come out as "GET /path" in log order. WebSocket entries are not filtered out here,
// unlike in bridgeFrames().
QStringList RelayStandIn::requests()
{
    QStringList lines;
    for (const Json &entry : log())
        lines << QString::fromStdString(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
    return lines;
}

void RelayStandIn::clearLog()
{
    Json c = Json::object();
    c["op"] = "clear";
    command(c);
}

int RelayStandIn::bridgeSend(const Json &frame)
{
    Json c = Json::object();
    c["op"] = "bridge_send";
    c["frame"] = frame;
    return command(c)["sent"].get<int>();
}

// Shares the op of bridgeSend() but passes the text under "raw", so a test can hand over text that
// is not valid JSON.
int RelayStandIn::bridgeSendRaw(const QString &text)
{
    Json c = Json::object();
    c["op"] = "bridge_send";
    c["raw"] = text.toStdString();
    return command(c)["sent"].get<int>();
}

int RelayStandIn::bridgeClose(int code)
{
    Json c = Json::object();
    c["op"] = "bridge_close";
    c["code"] = code;
    return command(c)["closed"].get<int>();
}

int RelayStandIn::bridgeCount()
{
    Json c = Json::object();
    c["op"] = "bridge_count";
    return command(c)["count"].get<int>();
}

// Picks the log entries whose method is "WS" and parses each body: the text {"a":1} becomes an
// object.
std::vector<Json> RelayStandIn::bridgeFrames()
{
    std::vector<Json> frames;
    for (const Json &entry : log()) {
        if (entry["method"] != "WS")
            continue;
        try {
            frames.push_back(Json::parse(entry["body"].get<std::string>()));
        } catch (const std::exception &) {
            // A body that does not parse, such as hello, is kept as a plain JSON string, so no
            // frame is lost and the order holds.
            frames.push_back(entry["body"]);
        }
    }
    return frames;
}

// Builds one route entry; setRoutes() and appendRoutes() forward what they are given unchanged.
Json route(const QString &method, const QString &path, int status, const Json &body)
{
    Json r = Json::object();
    r["method"] = method.toStdString();
    r["path"] = path.toStdString();
    r["status"] = status;
    r["body"] = body;
    return r;
}

} // namespace zelvora::test
