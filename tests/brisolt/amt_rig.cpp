#include "amt_rig.h"

#include "peer_process.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QSslCertificate>

#include <stdexcept>

namespace amt_test {

using quillon::Json;
using zelvora::test::readFile;
using zelvora::test::writeFile;

namespace {

void openssl(const QString &folder, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(30'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + process.readAll().toStdString());
}

QString stamp(qint64 secondsFromNow)
{
    return QDateTime::currentDateTimeUtc().addSecs(secondsFromNow).toString(QStringLiteral("yyyyMMddHHmmss'Z'"));
}

Leaf leaf(const QString &folder, const QString &name, qint64 start, qint64 end)
{
    openssl(folder, {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                     QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                     name + QStringLiteral(".key"), QStringLiteral("-out"), name + QStringLiteral(".csr"),
                     QStringLiteral("-subj"), QStringLiteral("/CN=10.0.0.5")});
    openssl(folder, {QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-notext"), QStringLiteral("-config"),
                     QStringLiteral("ca.cnf"), QStringLiteral("-cert"), QStringLiteral("ca.pem"), QStringLiteral("-keyfile"),
                     QStringLiteral("ca.key"), QStringLiteral("-in"), name + QStringLiteral(".csr"), QStringLiteral("-out"),
                     name + QStringLiteral(".pem"), QStringLiteral("-startdate"), stamp(start), QStringLiteral("-enddate"),
                     stamp(end), QStringLiteral("-extensions"), QStringLiteral("leaf")});
    Leaf out{folder + QLatin1Char('/') + name + QStringLiteral(".pem"), folder + QLatin1Char('/') + name + QStringLiteral(".key"), {}};
    const QSslCertificate certificate(readFile(out.certificate), QSsl::Pem);
    if (certificate.isNull())
        throw std::runtime_error("openssl made no certificate");
    out.sha256 = QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256).toHex();
    return out;
}

} // namespace

AmtCertificates AmtCertificates::make(const QString &folder)
{
    QDir().mkpath(folder);
    openssl(folder, {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                     QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                     QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"), QStringLiteral("ca.pem"),
                     QStringLiteral("-days"), QStringLiteral("4"), QStringLiteral("-subj"), QStringLiteral("/CN=AMT Test CA")});
    writeFile(folder + QStringLiteral("/ca.cnf"),
              "[ca]\ndefault_ca = test_ca\n"
              "[test_ca]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\ndefault_md = sha256\n"
              "policy = anything\nunique_subject = no\n"
              "[anything]\ncommonName = supplied\n"
              "[leaf]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\nextendedKeyUsage = serverAuth\n"
              "subjectAltName = IP:10.0.0.5, IP:127.0.0.1\n");
    writeFile(folder + QStringLiteral("/index.txt"), "");
    writeFile(folder + QStringLiteral("/serial"), "01\n");
    constexpr qint64 day = 86'400;
    return {leaf(folder, QStringLiteral("valid"), -day, 2 * day), leaf(folder, QStringLiteral("expired"), -3 * day, -day),
            leaf(folder, QStringLiteral("future"), day, 3 * day)};
}

AmtStandIn::AmtStandIn(const Leaf &leaf)
{
    _port = zelvora::test::startPeer(_process, zelvora::test::peerPath(QStringLiteral("amt")),
                                     {leaf.certificate, leaf.key}, "amt");
}

AmtStandIn::~AmtStandIn()
{
    zelvora::test::stopPeer(_process);
}

Json AmtStandIn::command(const Json &command)
{
    _process.write(QByteArray::fromStdString(command.dump() + "\n"));
    _process.waitForBytesWritten(10'000);
    while (!_process.canReadLine()) {
        if (!_process.waitForReadyRead(10'000))
            throw std::runtime_error("amt stand-in did not answer");
    }
    Json reply = Json::parse(_process.readLine().toStdString());
    if (reply.contains("error"))
        throw std::runtime_error("amt stand-in: " + reply["error"].dump());
    return reply;
}

void AmtStandIn::setScenario(const Json &scenario)
{
    Json c = Json::object();
    c["op"] = "scenario";
    c["scenario"] = scenario;
    command(c);
}

Json AmtStandIn::log()
{
    Json c = Json::object();
    c["op"] = "log";
    return command(c)["log"];
}

void AmtStandIn::clear()
{
    Json c = Json::object();
    c["op"] = "clear";
    command(c);
}

wake::AMTConfig config(const QByteArray &pin, const QByteArray &endpoint)
{
    return wake::AMTConfig{endpoint, pin, "admin", "P@ssw0rd"};
}

wake::Status powerOnAt(const wake::AMTConfig &amt, quint16 port, const wake::Context &context, wake::Limits limits)
{
    if (amt.Validate())
        return wake::requestNotConfirmed;
    wake::Client client(amt.CertificateSHA256, {QStringLiteral("127.0.0.1"), port}, limits);
    const wake::Status result = amt.powerOn(client, context);
    client.closeIdleConnections();
    return result;
}

QString member(const Json &entry, const char *key)
{
    const Json &value = entry.at(key);
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
}

wake::Context within(std::chrono::milliseconds time) { return wake::Context{QDeadlineTimer(time)}; }

QString brisoltPath() { return zelvora::test::binPath(QStringLiteral("data/app_assets/assets/wake_runtime/brisolt")); }

int runBrisolt(const QStringList &arguments, const QByteArray &input, QByteArray *out, QByteArray *err)
{
    QProcess process;
    process.setProcessEnvironment(QProcessEnvironment());
    process.start(brisoltPath(), arguments);
    if (!process.waitForStarted(10'000))
        throw std::runtime_error("brisolt did not start");
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit)
        throw std::runtime_error("brisolt did not end");
    *out = process.readAllStandardOutput();
    *err = process.readAllStandardError();
    return process.exitCode();
}

} // namespace amt_test
