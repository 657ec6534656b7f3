#include "await_task.h"
#include "service_stand_ins.h"
#include "test_support.h"
#include "unanswering_server.h"

#include "clock.h"
#include "http_exchange.h"

#include <QBuffer>

using namespace quillon;
using zelvora::test::awaitTask;
using zelvora::test::UnansweringServer;

namespace {

QByteArray bodyOf(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + (i * 11) % 26);
    return bytes;
}

} // namespace

// A request that changes something reaches the server once, whatever the
// server does with the connection before it answers; one that only reads
// is still sent again by Qt when its connection ends.
class HttpReplayTest : public QObject {
    Q_OBJECT
    zelvora::test::TempHome _home;
    zelvora::test::TestCertificates _tls;

    // Plain to the server's port (over the exchange's own connection, or
    // Qt's with a client of the request's own), or over TLS through a
    // CONNECT proxy under the server's name, as to a provider.
    enum Road { wire, qtClient, proxied };

    static QString roadName(int road)
    {
        return road == wire ? QStringLiteral("direct") : road == qtClient ? QStringLiteral("own client") : QStringLiteral("proxied");
    }

    HttpRequest request(const QByteArray &method, const UnansweringServer &server,
                        zelvora::test::ConnectTunnel &tunnel, int road, const QByteArray &body, bool streamed)
    {
        HttpRequest r;
        r.method = method;
        if (road == proxied) {
            tunnel.route(QStringLiteral("service.test"), 443, server.port());
            r.url = QUrl(QStringLiteral("https://service.test/api/thing"));
            r.proxy = tunnel.proxy();
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.addCaCertificates(_tls.authority());
            r.tls = tls;
        } else {
            r.url = QUrl(QStringLiteral("http://127.0.0.1:%1/api/thing").arg(server.port()));
            r.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        }
        if (road == qtClient)
            r.client = [] { return relayHttpClient(); };
        if (streamed) {
            auto buffer = std::make_unique<QBuffer>();
            buffer->setData(body);
            buffer->open(QIODevice::ReadOnly);
            r.stream = std::move(buffer);
        } else if (method != "GET") {
            r.body = body;
        }
        return r;
    }

private slots:
    void initTestCase()
    {
        _tls = zelvora::test::TestCertificates::make(_home.file(QStringLiteral("tls")), {QStringLiteral("service.test")});
    }

    void changingRequestReachesTheServerOnce_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("reset");
        QTest::addColumn<bool>("streamed");
        QTest::addColumn<int>("road");
        QTest::addColumn<int>("size");
        for (const QByteArray &method : {QByteArray("POST"), QByteArray("PUT"), QByteArray("PATCH"), QByteArray("DELETE")}) {
            for (const bool reset : {false, true}) {
                for (const bool streamed : {false, true}) {
                    for (const int road : {wire, qtClient, proxied}) {
                        for (const int size : {0, 40, 300'000}) {
                            if (method == "DELETE" && size != 0)
                                continue;
                            QTest::newRow(qPrintable(QStringLiteral("%1, %2, %3, %4, %5 bytes")
                                                         .arg(QString::fromLatin1(method),
                                                              reset ? QStringLiteral("reset") : QStringLiteral("closed"),
                                                              streamed ? QStringLiteral("streamed")
                                                                       : QStringLiteral("in memory"),
                                                              roadName(road))
                                                         .arg(size)))
                                << method << reset << streamed << road << size;
                        }
                    }
                }
            }
        }
    }

    // The server took the whole request and may have acted on it: the
    // exchange says so, and never sends it again.
    void changingRequestReachesTheServerOnce()
    {
        QFETCH(QByteArray, method);
        QFETCH(bool, reset);
        QFETCH(bool, streamed);
        QFETCH(int, road);
        QFETCH(int, size);
        UnansweringServer server(reset ? UnansweringServer::End::reset : UnansweringServer::End::close,
                                 road == proxied ? std::optional(_tls) : std::nullopt);
        zelvora::test::ConnectTunnel tunnel;
        const QByteArray sent = bodyOf(size);
        const HttpReply reply =
            awaitTask(httpExchange(systemClock(), request(method, server, tunnel, road, sent, streamed), HttpLimits{}));
        QCOMPARE(int(reply.outcome), int(HttpReply::Outcome::unanswered));
        QVERIFY(!reply.headed());
        // A second send would have been made, and taken, before the end.
        QCOMPARE(server.connections, 1);
        QCOMPARE(server.requests(), 1);
        QVERIFY(server.heads.first().startsWith(QByteArray(method + " /api/thing HTTP/1.1\r\n")));
        QVERIFY(server.bodies.first() == sent);
    }

    void cutRequestFailsWithoutASecondSend_data()
    {
        QTest::addColumn<bool>("streamed");
        QTest::addColumn<int>("road");
        for (const bool streamed : {false, true}) {
            for (const int road : {wire, qtClient, proxied}) {
                QTest::newRow(qPrintable((streamed ? QStringLiteral("streamed, ") : QStringLiteral("in memory, "))
                                         + roadName(road)))
                    << streamed << road;
            }
        }
    }

    // The server ended the connection while the body was still on its way:
    // no whole request reached it, so the outcome is a plain failure.
    void cutRequestFailsWithoutASecondSend()
    {
        QFETCH(bool, streamed);
        QFETCH(int, road);
        UnansweringServer server(UnansweringServer::End::headOnly, road == proxied ? std::optional(_tls) : std::nullopt);
        zelvora::test::ConnectTunnel tunnel;
        // More than the connection's buffers hold, so the cut shows while
        // the body is being written.
        const QByteArray sent = bodyOf(24 * 1024 * 1024);
        const HttpReply reply =
            awaitTask(httpExchange(systemClock(), request("POST", server, tunnel, road, sent, streamed), HttpLimits{}));
        QCOMPARE(int(reply.outcome), int(HttpReply::Outcome::failed));
        // Qt's own client may connect once more (measured: with nothing sent).
        QCOMPARE(server.requests(), 1);
    }

    // Nothing reached a server that refused the connection.
    void refusedConnectionFails()
    {
        quint16 port = 0;
        {
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            port = closed.serverPort();
        }
        HttpRequest r;
        r.method = "POST";
        r.url = QUrl(QStringLiteral("http://127.0.0.1:%1/api/thing").arg(port));
        r.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        r.body = QByteArray("{}");
        const HttpReply reply = awaitTask(httpExchange(systemClock(), std::move(r), HttpLimits{}));
        QCOMPARE(int(reply.outcome), int(HttpReply::Outcome::failed));
        QCOMPARE(reply.error, QNetworkReply::ConnectionRefusedError);
    }

    void readingRequestIsSentAgainByQt_data()
    {
        QTest::addColumn<int>("road");
        QTest::newRow("direct") << int(wire);
        QTest::newRow("proxied") << int(proxied);
    }

    // A GET changes nothing: Qt's own second send over a new connection
    // still gets the reply the first connection did not.
    void readingRequestIsSentAgainByQt()
    {
        QFETCH(int, road);
        UnansweringServer server(UnansweringServer::End::close, road == proxied ? std::optional(_tls) : std::nullopt);
        server.silentRequests = 1;
        server.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        zelvora::test::ConnectTunnel tunnel;
        const HttpReply reply =
            awaitTask(httpExchange(systemClock(), request("GET", server, tunnel, road, {}, false), HttpLimits{}));
        QCOMPARE(int(reply.outcome), int(HttpReply::Outcome::replied));
        QCOMPARE(reply.body, QByteArray("ok"));
        QCOMPARE(server.requests(), 2);
    }
};

ZELVORA_TEST(HttpReplayTest)

#include "http_replay_test.moc"
