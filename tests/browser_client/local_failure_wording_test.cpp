// The failures of the two local service clients reach the owner as Russian
// sentences: no failure path may carry the toolkit's English error strings.
#include "await_task.h"
#include "test_support.h"

#include "quillon/clock.h"
#include "quillon/marlevet_client.h"
#include "quillon/messaging_client.h"

#include <QDir>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// How the loopback service behaves once the request has arrived.
enum class Service { Absent, ClosesAtOnce, NotHttp, ClosesMidBody, Silent, StallsMidBody };

// Takes one connection and, once the request head is in, acts as told.
struct Peer {
    QTcpServer server;
    QPointer<QTcpSocket> socket;
    QByteArray received;
    bool acted = false;

    explicit Peer(Service service)
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, service] {
            socket = server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, &server, [this, service] {
                received += socket->readAll();
                if (acted || !received.contains("\r\n\r\n"))
                    return;
                acted = true;
                const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":";
                switch (service) {
                case Service::ClosesAtOnce:
                    socket->disconnectFromHost();
                    break;
                case Service::NotHttp:
                    socket->write("SSH-2.0-nothing here\r\n\r\n");
                    socket->disconnectFromHost();
                    break;
                case Service::ClosesMidBody:
                    socket->write(head);
                    socket->flush();
                    socket->disconnectFromHost();
                    break;
                case Service::StallsMidBody:
                    socket->write(head);
                    break;
                case Service::Absent:
                case Service::Silent:
                    break;
                }
            });
        });
    }
};

using Request = std::function<QCoro::Task<quillon::Json>(const QString &folder, quillon::Clock &clock)>;

QCoro::Task<quillon::Json> askMessaging(QString folder, quillon::Clock &clock)
{
    quillon::MessagingLocalApi api(folder, clock, {});
    co_return co_await api.request(QStringLiteral("/api/status"));
}

QCoro::Task<quillon::Json> askBrowser(QString folder, quillon::Clock &clock)
{
    quillon::BrowserLocalApi api(folder, false, clock, {});
    co_return co_await api.request(QStringLiteral("/api/status"));
}

} // namespace

Q_DECLARE_METATYPE(Service)

class LocalFailureWordingTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void failuresAreRussian_data()
    {
        QTest::addColumn<QString>("client");
        QTest::addColumn<Service>("service");
        const std::vector<std::pair<const char *, Service>> services = {
            {"absent", Service::Absent},           {"closes at once", Service::ClosesAtOnce},
            {"not HTTP", Service::NotHttp},        {"closes mid-body", Service::ClosesMidBody},
            {"silent", Service::Silent},           {"stalls mid-body", Service::StallsMidBody}};
        for (const char *client : {"messaging", "browser"})
            for (const auto &[name, service] : services)
                QTest::newRow(qPrintable(QString::fromLatin1(client) + QStringLiteral(": ") + QString::fromLatin1(name))) << QString::fromLatin1(client) << service;
    }
    void failuresAreRussian()
    {
        QFETCH(QString, client);
        QFETCH(Service, service);
        zelvora::test::TempHome home;
        Peer peer(service);
        quint16 port = peer.server.serverPort();
        if (service == Service::Absent)
            peer.server.close();
        const QString folder = home.file(client);
        QDir().mkpath(folder);
        zelvora::test::writeFile(folder + QStringLiteral("/local-connection.json"),
                                 "{\"port\":" + QByteArray::number(port) + ",\"token\":\"t\"}");
        quillon::TestClock clock;
        zelvora::test::Outcome<quillon::Json> out;
        auto task = zelvora::test::capture(client == QLatin1String("messaging") ? askMessaging(folder, clock)
                                                                                : askBrowser(folder, clock),
                                           &out);
        // A service that holds on is outlasted on the test clock.
        for (int step = 0; step < 2'000 && !out.done; ++step) {
            QTest::qWait(5);
            if (service == Service::Absent || peer.acted)
                clock.advance(1'000);
        }
        QVERIFY2(out.done, "the request never ended");
        QVERIFY(out.failure);
        const QString text = zelvora::test::failureText(out.failure);
        QVERIFY(!text.isEmpty());
        static const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
        QVERIFY2(!latin.match(text).hasMatch(), qPrintable(text));
    }
};

ZELVORA_TEST(LocalFailureWordingTest)
#include "local_failure_wording_test.moc"
