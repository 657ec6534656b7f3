#include "real_mail_servers.h"

#include "test_support.h"

#include "service_connections/service_tls.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSslKey>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace zelvora::test {

namespace {

constexpr char kDovecot[] = "/usr/sbin/dovecot";
constexpr char kPython[] = "/usr/bin/python3";

// The account the server's processes run as: Dovecot's own users when the
// tests run as root, else the tests' user for everything.
struct ServerUsers {
    QByteArray mail;
    QByteArray login;
    uid_t uid;
    gid_t gid;
};

ServerUsers serverUsers()
{
    if (geteuid() == 0) {
        if (const passwd *dovecot = getpwnam("dovecot")) {
            const passwd *dovenull = getpwnam("dovenull");
            return {"dovecot", dovenull ? QByteArray("dovenull") : QByteArray("dovecot"), dovecot->pw_uid, dovecot->pw_gid};
        }
    }
    const passwd *me = getpwuid(geteuid());
    const QByteArray name = me ? QByteArray(me->pw_name) : QByteArray("root");
    return {name, name, geteuid(), getegid()};
}

} // namespace

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

ServerProcess::ServerProcess(const QString &program, const QStringList &arguments, const QString &logFile)
{
    _process.setProcessChannelMode(QProcess::MergedChannels);
    if (!logFile.isEmpty())
        _process.setStandardOutputFile(logFile);
    _process.start(program, arguments);
    _process.waitForStarted(10'000);
}

ServerProcess::~ServerProcess()
{
    _process.terminate();
    if (!_process.waitForFinished(5'000)) {
        _process.kill();
        _process.waitForFinished(5'000);
    }
}

bool ServerProcess::saidReady()
{
    QDeadlineTimer deadline(15'000);
    while (!_seen.contains("ready\n")) {
        if (deadline.hasExpired() || _process.state() != QProcess::Running)
            return false;
        _process.waitForReadyRead(100);
        _seen += _process.readAll();
    }
    return true;
}

QByteArray ServerProcess::output()
{
    _seen += _process.readAll();
    return _seen;
}

Dovecot::Dovecot(const QString &folder, const TestCertificates &tls) : _folder(folder), _tls(tls)
{
    const ServerUsers users = serverUsers();
    QDir().mkpath(folder + QStringLiteral("/run"));
    QDir().mkpath(folder + QStringLiteral("/state"));
    for (const QString &sub : {QStringLiteral("cur"), QStringLiteral("new"), QStringLiteral("tmp")})
        QDir().mkpath(maildir(QString()) + u'/' + sub);
    own(folder + QStringLiteral("/mail"));
    // The server's users walk into the test's folder.
    for (QString path = folder; path.startsWith(QDir::tempPath() + u'/'); path = QFileInfo(path).path())
        QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOther | QFile::ReadOther | QFile::ExeGroup
                                        | QFile::ReadGroup);

    const quint16 tokenPort = freeLoopbackPort();
    _tokenInfo = std::make_unique<ServerProcess>(
        QString::fromLatin1(kPython),
        QStringList{sourcePath(QStringLiteral("tests/mail_real/token_info.py")), QString::number(tokenPort), kRealToken,
                    kRealOwner});
    _tokenInfo->saidReady();

    const QByteArray f = folder.toUtf8();
    writeFile(folder + QStringLiteral("/oauth2.conf"),
              "tokeninfo_url = http://127.0.0.1:" + QByteArray::number(tokenPort) + "/tokeninfo?access_token=\n"
              "username_attribute = email\n");
    _port = freeLoopbackPort();
    const bool root = geteuid() == 0;
    writeFile(folder + QStringLiteral("/dovecot.conf"),
              "protocols = imap\n"
              "listen = 127.0.0.1\n"
              "base_dir = " + f + "/run\n"
              "state_dir = " + f + "/state\n"
              "log_path = " + f + "/dovecot.log\n"
              "instance_name = zelvora-test-" + QByteArray::number(_port) + "\n"
              "ssl = required\n"
              "ssl_cert = <" + tls.leafCertificate.toUtf8() + "\n"
              "ssl_key = <" + tls.leafKey.toUtf8() + "\n"
              "ssl_min_protocol = TLSv1.2\n"
              "default_internal_user = " + users.mail + "\n"
              "default_login_user = " + users.login + "\n"
              "first_valid_uid = 1\n"
              "mail_privileged_group =\n"
              "auth_mechanisms = xoauth2\n"
              "auth_verbose = yes\n"
              "passdb {\n  driver = oauth2\n  mechanisms = xoauth2\n  args = " + f + "/oauth2.conf\n}\n"
              "userdb {\n  driver = static\n  args = uid=" + QByteArray::number(users.uid) + " gid="
                  + QByteArray::number(users.gid) + " home=" + f + "/mail/%u\n}\n"
              "mail_location = maildir:~/Maildir\n"
              "namespace inbox {\n  inbox = yes\n  separator = /\n"
              "  mailbox Sent {\n    special_use = \\Sent\n  }\n}\n"
              "service imap-login {\n" + QByteArray(root ? "" : "  chroot =\n")
                  + "  inet_listener imap {\n    port = 0\n  }\n"
                  "  inet_listener imaps {\n    port = " + QByteArray::number(_port) + "\n    ssl = yes\n  }\n}\n"
              + QByteArray(root ? "" : "service anvil {\n  chroot =\n}\nservice imap {\n  chroot =\n}\n"));
    _server = std::make_unique<ServerProcess>(
        QString::fromLatin1(kDovecot),
        QStringList{QStringLiteral("-F"), QStringLiteral("-c"), folder + QStringLiteral("/dovecot.conf")});
}

QString Dovecot::maildir(const QString &mailbox) const
{
    const QString root = _folder + QStringLiteral("/mail/") + kRealOwner + QStringLiteral("/Maildir");
    return mailbox.isEmpty() ? root : root + QStringLiteral("/.") + mailbox;
}

void Dovecot::own(const QString &path) const
{
    const ServerUsers users = serverUsers();
    if (geteuid() != 0)
        return;
    QDir().mkpath(path);
    const auto chownTree = [&users](const QString &top) {
        QStringList paths{top};
        for (int i = 0; i < paths.size(); ++i) {
            if (::chown(QFile::encodeName(paths[i]).constData(), users.uid, users.gid) != 0)
                qWarning("chown failed: %s", qPrintable(paths[i]));
            if (QFileInfo(paths[i]).isDir()) {
                for (const QString &name : QDir(paths[i]).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
                    paths << paths[i] + u'/' + name;
            }
        }
    };
    chownTree(path);
}

bool Dovecot::ready()
{
    QDeadlineTimer deadline(15'000);
    while (!deadline.hasExpired()) {
        QSslSocket probe;
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(_tls.authority());
        probe.setSslConfiguration(configuration);
        probe.setPeerVerifyName(QStringLiteral("imap.yandex.ru"));
        probe.connectToHostEncrypted(QStringLiteral("127.0.0.1"), _port);
        if (probe.waitForEncrypted(1'000)) {
            QByteArray seen;
            QDeadlineTimer greeting(5'000);
            while (!greeting.hasExpired() && probe.state() == QAbstractSocket::ConnectedState) {
                probe.waitForReadyRead(100);
                seen += probe.readAll();
                if (seen.contains("* OK [CAPABILITY"))
                    return true;
            }
        }
        if (!_server->running())
            return false;
        QThread::msleep(100);
    }
    return false;
}

QByteArray Dovecot::diagnostics()
{
    return _server->output() + readFile(_folder + QStringLiteral("/dovecot.log"));
}

void Dovecot::add(const QString &mailbox, const QByteArray &message)
{
    const QString box = maildir(mailbox);
    for (const QString &sub : {QStringLiteral("cur"), QStringLiteral("new"), QStringLiteral("tmp")})
        QDir().mkpath(box + u'/' + sub);
    ++_added;
    const QString name = QStringLiteral("%1.M%2P1.zelvora:2,").arg(1'700'000'000 + _added).arg(_added, 6, 10, QLatin1Char('0'));
    writeFile(box + QStringLiteral("/cur/") + name, message);
    own(box);
}

void Dovecot::removeMailbox(const QString &mailbox)
{
    QDir(maildir(mailbox)).removeRecursively();
}

int Dovecot::count(const QString &mailbox) const
{
    return int(QDir(maildir(mailbox) + QStringLiteral("/cur")).entryList(QDir::Files).size());
}

Aiosmtpd::Aiosmtpd(const QString &folder, const TestCertificates &tls, const QString &mode)
    : _mail(folder + QStringLiteral("/mail"))
{
    QDir().mkpath(_mail);
    _port = freeLoopbackPort();
    _server = std::make_unique<ServerProcess>(
        QString::fromLatin1(kPython),
        QStringList{sourcePath(QStringLiteral("tests/mail_real/smtp_server.py")), QString::number(_port),
                    tls.leafCertificate, tls.leafKey, kRealOwner, kRealToken, _mail, mode});
}

QByteArray Aiosmtpd::received(int n) const
{
    const QString path = _mail + u'/' + QString::number(n) + QStringLiteral(".eml");
    return QFile::exists(path) ? readFile(path) : QByteArray();
}

int Aiosmtpd::messages() const
{
    return int(QDir(_mail).entryList({QStringLiteral("*.eml")}, QDir::Files).size());
}

int Aiosmtpd::connections() const
{
    return int(readFile(_mail + QStringLiteral("/connections.log")).count('\n'));
}

LiteralCutter::LiteralCutter(const TestCertificates &tls, quint16 serverPort) : _tls(tls), _serverPort(serverPort)
{
    listen(QHostAddress::LocalHost, 0);
}

LiteralCutter::~LiteralCutter()
{
    if (_client)
        _client->disconnect(this);
    if (_server)
        _server->disconnect(this);
}

void LiteralCutter::incomingConnection(qintptr descriptor)
{
    if (_client) {
        ::close(int(descriptor));
        return;
    }
    _client = std::make_unique<QSslSocket>();
    _client->setSocketDescriptor(descriptor);
    _client->setLocalCertificate(QSslCertificate::fromPath(_tls.leafCertificate).value(0));
    QFile key(_tls.leafKey);
    key.open(QIODevice::ReadOnly);
    _client->setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
    _client->startServerEncryption();

    _server = std::make_unique<QSslSocket>();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(_tls.authority());
    _server->setSslConfiguration(configuration);
    _server->setPeerVerifyName(QStringLiteral("imap.yandex.ru"));
    _server->connectToHostEncrypted(QStringLiteral("127.0.0.1"), _serverPort);
    connect(_client.get(), &QSslSocket::readyRead, this, [this] {
        if (!_cut)
            _server->write(_client->readAll());
    });
    connect(_server.get(), &QSslSocket::readyRead, this, &LiteralCutter::pass);
}

void LiteralCutter::pass()
{
    if (_cut)
        return;
    const qsizetype before = _fromServer.size();
    _fromServer += _server->readAll();
    static const QRegularExpression marker(QStringLiteral("FETCH [^\\r\\n]*\\{([0-9]+)\\}\\r\\n"));
    const QRegularExpressionMatch match = marker.match(QString::fromLatin1(_fromServer));
    if (!match.hasMatch()) {
        _client->write(_fromServer.mid(before));
        return;
    }
    const qsizetype end = match.capturedEnd(0) + match.captured(1).toLongLong() / 2;
    if (end > before)
        _client->write(_fromServer.mid(before, end - before));
    if (_fromServer.size() < end)
        return;
    _cut = true;
    _server->abort();
    _client->disconnectFromHost();
}

RealMailRig::RealMailRig()
{
    certificates = TestCertificates::make(folder.path() + QStringLiteral("/tls"),
                                          {QStringLiteral("imap.yandex.ru"), QStringLiteral("smtp.yandex.ru")});
    quillon::setServiceConnectionProxy(tunnel.proxy());
    quillon::addServiceTrustAnchors(certificates.authority());
}

RealMailRig::~RealMailRig() { quillon::setServiceConnectionProxy(std::nullopt); }

void RealMailRig::routeImap(quint16 port) { tunnel.route(QStringLiteral("imap.yandex.ru"), 993, port); }

void RealMailRig::routeSmtp(quint16 port) { tunnel.route(QStringLiteral("smtp.yandex.ru"), 465, port); }

} // namespace zelvora::test
