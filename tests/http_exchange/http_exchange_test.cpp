/*
 * Drives the HTTP exchange against small servers on the loopback address and checks both the reply
 * it gives back and the bytes that reached the server. Requests come from put(), which hands over
 * the same bytes in memory or as a stream, so one test can take both ways through the exchange.
 * ScriptedServer gathers a whole request, keeps it for the checks and sends a fixed answer; the
 * limit and TLS tests set up servers of their own. The servers live on the test's thread, so they
 * accept and answer only while a test runs the event loop, for example through awaitTask.
 */
#include "await_task.h"
#include "relay_stand_in.h"
#include "test_support.h"

#include "clock.h"
#include "http_exchange.h"

#include <QBuffer>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>

using namespace quillon;
using zelvora::test::awaitTask;

namespace {

// Reads one request whole (head and announced body), then writes the
// scripted answer and, when asked, closes.
class ScriptedServer : public QObject {
public:
    ScriptedServer(QByteArray answer, bool closeAfter) : _answer(std::move(answer)), _closeAfter(closeAfter)
    {
        _server.listen(QHostAddress::LocalHost);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // One signal may find several connections pending, so the loop takes them until none
            // is left. Each socket is also the context of its own slot, which ends the link to
            // take() together with the socket.
            while (QTcpSocket *peer = _server.nextPendingConnection()) {
                ++connections;
                connect(peer, &QTcpSocket::readyRead, peer, [this, peer] { take(peer); });
            }
        });
    }

    quint16 port() const { return _server.serverPort(); }
    QByteArray head;
    QByteArray body;
    int connections = 0;
    int replies = 0; // held back until this many requests are in, then all answered
    // With 1 each whole request is answered at once. A larger number has to be set before the
    // requests come in and has to be reached, or nobody gets an answer.
    int holdUntil = 1;

private:
    void take(QTcpSocket *peer)
    {
        // Input is kept for each socket, since pieces of parallel requests arrive interleaved. The
        // reference stays valid because std::map does not move its entries.
        QByteArray &in = _input[peer];
        in += peer->readAll();
        const qsizetype end = in.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        qint64 length = 0;
        for (const QByteArray &line : in.left(end).split('\n')) {
            // The name takes 15 characters with its colon; trimmed() drops the space before the
            // number and the carriage return left by the split on newlines. Without this header
            // the length stays 0.
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        // With the blank line found at 96 and a length of 3, the request is whole at 96 + 4 + 3 =
        // 103 bytes.
        if (in.size() < end + 4 + length)
            return;
        head = in.left(end + 4);
        body = in.mid(end + 4, length);
        in.clear();
        _waiting.push_back(peer);
        // With holdUntil at 9 the first eight requests stop here, and the ninth goes on to answer
        // all nine.
        if (int(_waiting.size()) < holdUntil)
            return;
        for (QTcpSocket *waiting : _waiting) {
            waiting->write(_answer);
            ++replies;
            // disconnectFromHost() lets the written bytes go out before it closes. An empty answer
            // thus becomes a close with no head at all.
            if (_closeAfter)
                waiting->disconnectFromHost();
        }
        _waiting.clear();
    }

    QTcpServer _server;
    QByteArray _answer;
    bool _closeAfter;
    std::map<QTcpSocket *, QByteArray> _input;
    std::vector<QTcpSocket *> _waiting;
};

HttpRequest put(quint16 port, const QByteArray &bytes, bool streamed)
{
    HttpRequest request;
    request.method = "PUT";
    // arg() fills only %1, as a place marker needs a digit right after the percent sign. %C3%A9
    // therefore stays as it is, and a test can check that the escaped query reaches the server
    // unchanged.
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/api/transfers/a/content?x=%C3%A9").arg(port));
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    request.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    if (streamed) {
        auto buffer = std::make_unique<QBuffer>();
        // The bytes go in before open(), because QBuffer ignores setData() while it is open.
        buffer->setData(bytes);
        buffer->open(QIODevice::ReadOnly);
        request.stream = std::move(buffer);
    } else {
        request.body = bytes;
        // A client of its own keeps the request on Qt's client, which the
        // exchange otherwise leaves for requests that change nothing.
        request.client = [] { return relayHttpClient(); };
    }
    return request;
}

// Gives a sequence that repeats every 26 bytes: a, h, o, v, c and so on. A shifted or swapped
// piece then shows in a comparison, unless the shift is a multiple of 26.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + (i * 7) % 26);
    return bytes;
}

} // namespace

class HttpExchangeTest : public QObject {
    Q_OBJECT
private slots:
    // The same answers read the same way through Qt's client (a body in
    // memory) and through the upload of our own (a streamed body).
    void answersReadTheSameBothWays_data()
    {
        QTest::addColumn<bool>("streamed");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("closeAfter");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        using O = HttpReply::Outcome;
        // Nine answers, each run both ways, give 18 rows. In the chunked one the sizes 3 and 2
        // frame hel and lo, the text after the semicolon is an extension to skip, and the size 0
        // ends the body. A head that was read keeps its status even when the body fails, hence 200
        // for the broken and the oversized answer.
        const struct {
            const char *name;
            QByteArray answer;
            bool close;
            O outcome;
            int status;
            QByteArray body;
        } rows[] = {
            {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, O::replied, 200, "hello"},
            {"chunked", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;n=v\r\nlo\r\n0\r\n\r\n",
             false, O::replied, 201, "hello"},
            {"until the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", true, O::replied, 200, "hello"},
            {"interim head first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
             O::replied, 200, "ok"},
            {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, O::replied, 204, ""},
            {"refusal with a text", "HTTP/1.1 409 Conflict\r\nContent-Length: 4\r\n\r\nbusy", false, O::replied, 409,
             "busy"},
            {"short body, then closed", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, O::broken, 200, ""},
            // The whole PUT went out: the server may have acted on it.
            {"closed before any head", "", true, O::unanswered, 0, ""},
            {"over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + QByteArray(40, 'x'), false,
             O::tooLarge, 200, ""},
        };
        for (const bool streamed : {false, true}) {
            for (const auto &row : rows) {
                QTest::newRow(qPrintable(QString::fromLatin1(row.name) + (streamed ? " (streamed)" : " (in memory)")))
                    << streamed << row.answer << row.close << int(row.outcome) << row.status << row.body;
            }
        }
    }

    void answersReadTheSameBothWays()
    {
        QFETCH(bool, streamed);
        QFETCH(QByteArray, answer);
        QFETCH(bool, closeAfter);
        QFETCH(int, outcome);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        ScriptedServer server(answer, closeAfter);
        const QByteArray sent = pattern(3 * 1024 * 1024 + 17);
        HttpLimits limits;
        limits.bodyBytes = 32;
        const HttpReply reply = awaitTask(httpExchange(systemClock(), put(server.port(), sent, streamed), limits));
        QCOMPARE(int(reply.outcome), outcome);
        QCOMPARE(reply.status, status);
        // The body is compared only for a full reply; what a failed exchange leaves in it is not
        // laid down here.
        if (outcome == int(HttpReply::Outcome::replied))
            QCOMPARE(reply.body, body);
        // The upload is checked in every row, as even the close without a head comes after the
        // server has read the whole request.
        QVERIFY(server.body == sent);
        QVERIFY2(server.head.startsWith("PUT /api/transfers/a/content?x=%C3%A9 HTTP/1.1\r\n"), server.head.constData());
        const QByteArray length = "Content-Length: " + QByteArray::number(sent.size()) + "\r\n";
        QVERIFY(server.head.contains(length));
        // The streamed body went over the connection of our own, which says it closes.
        QCOMPARE(server.head.contains("\r\nConnection: close\r\n"), streamed);
    }

    void streamedUploadReportsItsProgress()
    {
        ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
        const QByteArray sent = pattern(5 * 1024 * 1024);
        HttpExchange exchange(systemClock(), put(server.port(), sent, true), HttpLimits{});
        std::vector<qint64> progress;
        // A QCOMPARE that fails in here leaves only the lambda: the value is not recorded, and the
        // test is still marked as failed.
        connect(&exchange, &HttpExchange::uploaded, this, [&](qint64 done, qint64 total) {
            QCOMPARE(total, qint64(sent.size()));
            progress.push_back(done);
        });
        const HttpReply reply = awaitTask(exchange.finished());
        QCOMPARE(int(reply.outcome), int(HttpReply::Outcome::replied));
        QVERIFY(progress.size() > 1);
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(progress.back(), qint64(sent.size()));
    }

    // A header that would end its line and start another is never sent.
    void streamedHeaderBreakSendsNothing()
    {
        ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
        HttpRequest request = put(server.port(), "abc", true);
        request.headers.emplace_back("Authorization", "Bearer x\r\nX-Other: y");
        const HttpReply reply = awaitTask(httpExchange(systemClock(), std::move(request), HttpLimits{}));
        QCOMPARE(int(reply.outcome), int(HttpReply::Outcome::failed));
        // A connection that was opened would be counted only when the event loop delivers it, so
        // pending events run before the count is read.
        QCoreApplication::processEvents();
        QCOMPARE(server.connections, 0);
    }

    // More requests at once than Qt opens connections to one server: none
    // waits behind the others, all are answered together.
    void manyAtOnceAreNotQueued()
    {
        // Qt opens six connections to one host and port by default. Since the server answers only
        // when nine requests are in, six sent and three queued would wait for each other.
        constexpr int kRequests = 9;
        ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false);
        server.holdUntil = kRequests;
        std::vector<std::unique_ptr<HttpExchange>> exchanges;
        // All nine exist before the first is awaited; awaiting each right after making it would
        // stall on the held answer.
        for (int i = 0; i < kRequests; ++i)
            exchanges.push_back(std::make_unique<HttpExchange>(systemClock(), put(server.port(), "x", false), HttpLimits{}));
        for (const auto &exchange : exchanges) {
            const HttpReply reply = awaitTask(exchange->finished());
            QCOMPARE(int(reply.outcome), int(HttpReply::Outcome::replied));
            QCOMPARE(reply.body, QByteArray("ok"));
        }
        QCOMPARE(server.replies, kRequests);
    }

    // A server that takes the request and says nothing ends the exchange at
    // the head's limit, on the caller's clock.
    void silentServerEndsAtTheHeadLimit_data()
    {
        QTest::addColumn<bool>("streamed");
        QTest::newRow("in memory") << false;
        QTest::newRow("streamed") << true;
    }

    void silentServerEndsAtTheHeadLimit()
    {
        QFETCH(bool, streamed);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QByteArray received;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            QTcpSocket *peer = server.nextPendingConnection();
            connect(peer, &QTcpSocket::readyRead, peer, [&, peer] { received += peer->readAll(); });
        });
        TestClock clock;
        HttpLimits limits;
        // The connect limit is the shorter one, so an exchange that still counted it after
        // connecting would end too early, in the first step of the clock below.
        limits.connectMs = 1'000;
        limits.headMs = 5'000;
        HttpExchange exchange(clock, put(server.serverPort(), "abc", streamed), limits);
        bool sent = false;
        connect(&exchange, &HttpExchange::uploaded, this, [&](qint64 done, qint64 total) { sent = done == total; });
        // This waits in real time until the request is out and received. Only then does the test
        // clock move, so the whole step counts towards the wait for the head.
        QTRY_VERIFY_WITH_TIMEOUT(sent && received.endsWith("abc"), 10'000);
        clock.advance(4'999);
        QVERIFY(!exchange.ended());
        clock.advance(1);
        const HttpReply reply = awaitTask(exchange.finished());
        QCOMPARE(int(reply.outcome), int(HttpReply::Outcome::timedOut));
        QVERIFY(reply.stage == HttpStage::head || reply.stage == HttpStage::send);
    }

    // The peer is verified against the authority the caller gives, on both ways.
    void tlsTrustsOnlyTheGivenAuthority_data()
    {
        QTest::addColumn<bool>("streamed");
        QTest::newRow("in memory") << false;
        QTest::newRow("streamed") << true;
    }

    void tlsTrustsOnlyTheGivenAuthority()
    {
        QFETCH(bool, streamed);
        zelvora::test::TempHome home;
        const auto certificates = zelvora::test::TestCertificates::make(home.file(QStringLiteral("tls")));
        QHttpServer server;
        server.sslSetup(QSslCertificate(zelvora::test::readFile(certificates.leafCertificate)),
                        QSslKey(zelvora::test::readFile(certificates.leafKey), QSsl::Ec));
        // Answers with the number of body bytes received, so the reply shows that the upload came
        // through TLS whole.
        server.route(QStringLiteral("/up"), [](const QHttpServerRequest &request) {
            return QHttpServerResponse("text/plain", QByteArray::number(request.body().size()));
        });
        const quint16 port = server.listen(QHostAddress::LocalHost);
        QVERIFY(port != 0);
        // Builds a new request for each call, since sending uses one up. Without trusted the TLS
        // settings stay untouched, and the client does not know the test authority.
        const auto request = [&](bool trusted) {
            HttpRequest r = put(port, pattern(70'000), streamed);
            r.url = QUrl(QStringLiteral("https://127.0.0.1:%1/up").arg(port));
            if (trusted) {
                QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
                tls.addCaCertificates(certificates.authority());
                r.tls = tls;
            }
            return r;
        };
        const HttpReply trusted = awaitTask(httpExchange(systemClock(), request(true), HttpLimits{}));
        QCOMPARE(int(trusted.outcome), int(HttpReply::Outcome::replied));
        QCOMPARE(trusted.body, QByteArray("70000"));
        const HttpReply unknown = awaitTask(httpExchange(systemClock(), request(false), HttpLimits{}));
        QCOMPARE(int(unknown.outcome), int(HttpReply::Outcome::failed));
        QCOMPARE(unknown.error, QNetworkReply::SslHandshakeFailedError);
    }
};

ZELVORA_TEST(HttpExchangeTest)

#include "http_exchange_test.moc"
