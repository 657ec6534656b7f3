#include "mail_scripts.h"

#include "async.h"
#include "clock.h"
#include "errors.h"

#include <QSslKey>

#include <atomic>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quillon;
using namespace zelvora::test;

namespace {

const QString kOutcomeUnknown = QStringLiteral("Ответ почтового сервера не подтверждает письмо. Принято ли оно, неизвестно");

// An SMTP server on its own thread, so that it can answer at moments the
// client's loop does not choose: one connection, one submission.
class SmtpThread {
public:
    enum class Mode {
        // 354, then 100 µs later 250 without reading the message, the end
        // of the connection right behind it.
        ahead,
        // The whole message read, then 250 and the end of the connection
        // in one segment.
        withClose,
        // The whole message read, then 250; open until the client goes.
        honest,
    };

    SmtpThread(Mode mode, const std::optional<TestCertificates> &tls) : _mode(mode)
    {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(_listener, 1) != 0
            || ::getsockname(_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            qFatal("smtp thread: cannot listen");
        port = ntohs(address.sin_port);
        if (tls) {
            _certificate = readFile(tls->leafCertificate);
            _key = readFile(tls->leafKey);
        }
        _thread = std::thread([this] { serve(); });
    }

    ~SmtpThread()
    {
        // A server still waiting for its connection stops waiting.
        ::shutdown(_listener, SHUT_RDWR);
        if (_thread.joinable())
            _thread.join();
        ::close(_listener);
    }

    quint16 port = 0;

    // What the server read after the DATA line, once it is done.
    QByteArray afterData()
    {
        if (_thread.joinable())
            _thread.join();
        return _afterData;
    }

private:
    void serve()
    {
        const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        QSslSocket socket;
        socket.setSocketDescriptor(fd);
        if (!_certificate.isEmpty()) {
            socket.setLocalCertificate(QSslCertificate(_certificate));
            socket.setPrivateKey(QSslKey(_key, QSsl::Ec));
            socket.setPeerVerifyMode(QSslSocket::VerifyNone);
            socket.startServerEncryption();
            if (!socket.waitForEncrypted(20'000))
                return;
        }
        const auto say = [&socket](const QByteArray &text) {
            socket.write(text);
            while (socket.bytesToWrite() > 0 || socket.encryptedBytesToWrite() > 0) {
                if (!socket.waitForBytesWritten(20'000))
                    return;
            }
        };
        QByteArray in;
        const auto line = [&socket, &in]() {
            while (!in.contains("\r\n")) {
                if (!socket.waitForReadyRead(20'000))
                    return QByteArray();
                in += socket.readAll();
            }
            const qsizetype end = in.indexOf("\r\n");
            const QByteArray taken = in.left(end);
            in.remove(0, end + 2);
            return taken;
        };
        say("220 smtp.yandex.ru ESMTP\r\n");
        for (const char *reply : {"250-smtp.yandex.ru\r\n250 AUTH XOAUTH2\r\n", "235 2.7.0 Accepted\r\n",
                                  "250 2.1.0 Sender OK\r\n", "250 2.1.5 Recipient OK\r\n", "354 Go ahead\r\n"}) {
            if (line().isEmpty())
                return;
            say(reply);
        }
        if (_mode == Mode::ahead) {
            ::usleep(100);
        } else {
            while (!in.contains("\r\n.\r\n")) {
                if (!socket.waitForReadyRead(20'000))
                    break;
                in += socket.readAll();
            }
        }
        _afterData = in;
        if (_mode == Mode::honest) {
            say("250 2.0.0 Ok: queued\r\n");
        } else {
            // Held back until the end follows, so both reach the client in
            // one segment, however the threads are scheduled.
            const int on = 1;
            ::setsockopt(int(socket.socketDescriptor()), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            say("250 2.0.0 Ok: queued\r\n");
            ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
        }
        // Until the client goes; what comes after the answer is kept apart.
        QByteArray later;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(20'000))
            later += socket.readAll();
        if (_mode != Mode::ahead)
            _afterData += later;
    }

    Mode _mode;
    int _listener = -1;
    QByteArray _certificate;
    QByteArray _key;
    QByteArray _afterData;
    std::thread _thread;
};

// Straight to the thread's port: plain, or TLS under the provider's name.
QCoro::Task<std::unique_ptr<QSslSocket>> connectTo(quint16 port, std::optional<QList<QSslCertificate>> authority)
{
    auto socket = std::make_unique<QSslSocket>();
    socket->setReadBufferSize(65'536);
    if (authority) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(*authority);
        socket->setSslConfiguration(configuration);
        socket->setPeerVerifyName(QStringLiteral("smtp.yandex.ru"));
        SignalWait encrypted(socket.get(), &QSslSocket::encrypted);
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        co_await encrypted;
    } else {
        SignalWait connected(socket.get(), &QAbstractSocket::connected);
        socket->connectToHost(QHostAddress::LocalHost, port);
        co_await connected;
    }
    co_return socket;
}

const QByteArray kMessage = "Subject: x\r\n\r\nbody\r\n";

} // namespace

// A final reply to the message counts only when it came after the whole
// message and the connection is still open behind it.
class MailReplyRaceTest : public QObject {
    Q_OBJECT
    TempHome _home;
    TestCertificates _tls;

    Json sendOnce(SmtpThread::Mode mode, bool tls, QString *failure, QByteArray *afterData)
    {
        SmtpThread server(mode, tls ? std::optional(_tls) : std::nullopt);
        std::optional<QList<QSslCertificate>> authority;
        if (tls)
            authority = _tls.authority();
        const quint16 port = server.port;
        int connections = 0;
        const ServiceMailTransport transport(systemClock(), {}, [port, authority, &connections](QString, quint16) {
            ++connections;
            return connectTo(port, authority);
        });
        Outcome<Json> out;
        auto runner = capture(transport.send(ServiceProvider::yandex, kOwner, kToken,
                                             QStringLiteral("friend@mail.ru"), kMessage),
                              &out);
        Json result;
        try {
            finish(out);
            result = *out.value;
        } catch (...) {
            *failure = failureText(std::current_exception());
        }
        *afterData = server.afterData();
        if (connections != 1)
            *failure = QStringLiteral("connections: %1").arg(connections);
        return result;
    }

private slots:
    void initTestCase()
    {
        _tls = TestCertificates::make(_home.file(QStringLiteral("tls")), {QStringLiteral("smtp.yandex.ru")});
    }

    void replyAheadOfTheMessageIsNeverAnAcceptance_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("plain") << false;
        QTest::newRow("TLS") << true;
    }

    // The server answers 250 a moment after its 354, reads nothing and
    // closes: the race between that answer and the message's write is run
    // many times, and not one of them may pass for a sent mail.
    void replyAheadOfTheMessageIsNeverAnAcceptance()
    {
        QFETCH(bool, tls);
        QStringList accepted;
        for (int round = 0; round < 20; ++round) {
            QString failure;
            QByteArray afterData;
            const Json result = sendOnce(SmtpThread::Mode::ahead, tls, &failure, &afterData);
            // How the failure reads depends on where the race ended (the
            // answer seen before the message, with it, or a reset on the
            // way); a second connection would be a send made again.
            QVERIFY2(!failure.startsWith(QStringLiteral("connections:")), qPrintable(failure));
            if (failure.isEmpty())
                accepted << QString::number(round);
        }
        QVERIFY2(accepted.isEmpty(), qPrintable(QStringLiteral("counted as sent in rounds ") + accepted.join(u',')));
    }

    void finalReplyIsReadWithWhatFollowsIt_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("failure");
        for (const bool tls : {false, true}) {
            const QString way = tls ? QStringLiteral(", TLS") : QStringLiteral(", plain");
            QTest::newRow(qPrintable(QStringLiteral("250 with the end of the connection") + way))
                << tls << int(SmtpThread::Mode::withClose) << kOutcomeUnknown;
            QTest::newRow(qPrintable(QStringLiteral("250, connection open") + way))
                << tls << int(SmtpThread::Mode::honest) << QString();
        }
    }

    // A 250 that comes together with the end of the connection is of
    // unknown outcome, never a sent mail; the message went out once.
    void finalReplyIsReadWithWhatFollowsIt()
    {
        QFETCH(bool, tls);
        QFETCH(int, mode);
        QFETCH(QString, failure);
        QString failed;
        QByteArray afterData;
        const Json result = sendOnce(SmtpThread::Mode(mode), tls, &failed, &afterData);
        QCOMPARE(failed, failure);
        if (failure.isEmpty())
            QVERIFY(result == Json::object({{"accepted", true}}));
        QCOMPARE(afterData, ServiceMailTransport::_dataBlock(kMessage));
    }
};

ZELVORA_TEST(MailReplyRaceTest)

#include "mail_reply_race_test.moc"
