/*
 * Runs the power-on command from JSON request to JSON answer against a real lighttpd process. Each
 * row gets a temporary folder, fresh certificates and a server set to one digest algorithm. Once
 * the server takes connections, the request goes through brisolt::execute, and the exact output
 * and exit code are compared. The request names a fixed endpoint, while the callback given to
 * execute directs the connection to the server's loopback port.
 */
#include "amt_rig.h"
#include "test_support.h"

#include "cmd/brisolt/request.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <nlohmann/json.hpp>

using namespace amt_test;
using quillon::Json;

namespace {

constexpr char kLighttpd[] = "/usr/sbin/lighttpd";

// Port 0 lets the system pick an unused port. The probe closes when it goes out of scope, which
// frees the port for lighttpd to bind. Returns 0 if listening fails.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// A real web server we did not write: lighttpd on 127.0.0.1 with TLS from
// the test leaf and mod_auth's digest guarding /wsman, whose CGI handler
// answers the power-on.
class Lighttpd {
public:
    // Everything the server reads is written before the process starts. A failed start is not
    // reported here; ready() then finds the process not running and returns false.
    Lighttpd(const QString &folder, const Leaf &leaf, const QByteArray &algorithm) : _folder(folder)
    {
        QDir().mkpath(folder + QStringLiteral("/root"));
        // Copied under the name wsman so that the URL path /wsman maps to it. The cgi.assign line
        // below runs it through python3, so the copy needs no execute permission.
        QFile::copy(zelvora::test::sourcePath(QStringLiteral("tests/brisolt/wsman_reply.py")),
                    folder + QStringLiteral("/root/wsman"));
        zelvora::test::writeFile(folder + QStringLiteral("/users"), "admin:P@ssw0rd\n");
        _port = freePort();
        const QByteArray f = folder.toUtf8();
        zelvora::test::writeFile(
            folder + QStringLiteral("/lighttpd.conf"),
            "server.document-root = \"" + f + "/root\"\n"
            "server.bind = \"127.0.0.1\"\n"
            "server.port = " + QByteArray::number(_port) + "\n"
            "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_cgi\", \"mod_openssl\")\n"
            "server.errorlog = \"" + f + "/error.log\"\n"
            "ssl.engine = \"enable\"\n"
            "ssl.pemfile = \"" + leaf.certificate.toUtf8() + "\"\n"
            "ssl.privkey = \"" + leaf.key.toUtf8() + "\"\n"
            "auth.backend = \"plain\"\n"
            "auth.backend.plain.userfile = \"" + f + "/users\"\n"
            "auth.require = (\"/wsman\" => (\"method\" => \"digest\", \"algorithm\" => \"" + algorithm + "\", "
            "\"realm\" => \"Digest:4C4C4544\", \"require\" => \"valid-user\"))\n"
            "cgi.assign = (\"/wsman\" => \"/usr/bin/python3\")\n");
        // Merging lets diagnostics() return standard error along with standard output from one
        // readAll().
        _process.setProcessChannelMode(QProcess::MergedChannels);
        // -D keeps lighttpd in the foreground, so _process is the server itself. If it detached,
        // state() and terminate() would act on a process that had already gone.
        _process.start(QString::fromLatin1(kLighttpd), {QStringLiteral("-D"), QStringLiteral("-f"), folder + QStringLiteral("/lighttpd.conf")});
        _process.waitForStarted(10'000);
    }

    // Asks the server to stop, then kills it after 5 s. The test declares its temporary folder
    // before the server, so the process has been stopped by the time the folder is removed.
    ~Lighttpd()
    {
        _process.terminate();
        if (!_process.waitForFinished(5'000)) {
            _process.kill();
            _process.waitForFinished(5'000);
        }
    }

    // Ready once it takes connections.
    bool ready()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (_process.state() != QProcess::Running)
                return false;
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, _port);
            if (probe.waitForConnected(100))
                return true;
            // Serves as the pause between attempts, but ends early if the server exits, and lets
            // QProcess notice that exit without an event loop. With up to 100 ms for connecting
            // and 50 ms here, 100 attempts take about 15 s at most.
            _process.waitForFinished(50);
        }
        return false;
    }

    quint16 port() const { return _port; }
    // readAll() consumes the process output, so a second call returns only what came since, while
    // the error log is read whole each time.
    QByteArray diagnostics()
    {
        return _process.readAll() + zelvora::test::readFile(_folder + QStringLiteral("/error.log"));
    }

private:
    QString _folder;
    QProcess _process;
    quint16 _port = 0;
};

} // namespace

class RealServerTest : public QObject {
    Q_OBJECT

private slots:
    void powerOnThroughLighttpd_data()
    {
        QTest::addColumn<QByteArray>("algorithm");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("code");
        // Compared byte for byte, closing newline included. A wrong password yields the
        // unconfirmed state and exit code 1.
        const QByteArray accepted = "{\"protocol\":1,\"state\":\"signal_accepted\"}\n";
        const QByteArray unconfirmed = "{\"protocol\":1,\"state\":\"outcome_unconfirmed\"}\n";
        QTest::newRow("MD5") << QByteArray("MD5") << QByteArray("P@ssw0rd") << accepted << 0;
        QTest::newRow("MD5, wrong password") << QByteArray("MD5") << QByteArray("wrong") << unconfirmed << 1;
        QTest::newRow("SHA-256") << QByteArray("SHA-256") << QByteArray("P@ssw0rd") << accepted << 0;
        QTest::newRow("SHA-256, wrong password") << QByteArray("SHA-256") << QByteArray("wrong") << unconfirmed << 1;
    }

    void powerOnThroughLighttpd()
    {
        QFETCH(QByteArray, algorithm);
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, expected);
        QFETCH(int, code);
        QVERIFY2(QFile::exists(QString::fromLatin1(kLighttpd)), "lighttpd is missing: run scripts/setup");
        QTemporaryDir folder;
        const AmtCertificates certificates = AmtCertificates::make(folder.path() + QStringLiteral("/tls"));
        Lighttpd server(folder.path() + QStringLiteral("/server"), certificates.valid, algorithm);
        QVERIFY2(server.ready(), server.diagnostics().constData());

        Json amt = Json::object();
        amt["endpoint"] = kEndpoint;
        amt["certificate_sha256"] = certificates.valid.sha256.toStdString();
        amt["username"] = "admin";
        amt["password"] = password.toStdString();
        Json request = Json::object();
        request["operation"] = "power_on";
        // An absolute time in whole seconds since the epoch, 30 s from now.
        request["deadline"] = QDateTime::currentSecsSinceEpoch() + 30;
        request["amt"] = amt;
        QBuffer in;
        // The data must be set before open(), since QBuffer ignores setData() while it is open.
        in.setData(QByteArray::fromStdString(request.dump()));
        in.open(QIODevice::ReadOnly);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        const quint16 port = server.port();
        const int exit = brisolt::execute(in, out, QDateTime::currentDateTimeUtc(),
                                          [port](const wake::AMTConfig &config, const wake::Context &context) {
                                              return powerOnAt(config, port, context);
                                          });
        // Uses a plain comparison with a message so that a failure shows the actual output
        // followed by the server's own diagnostics.
        QVERIFY2(out.data() == expected, QByteArray(out.data() + server.diagnostics()).constData());
        QCOMPARE(exit, code);
    }
};

ZELVORA_TEST(RealServerTest)
#include "lighttpd_test.moc"
