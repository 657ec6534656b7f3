/*
 * Exercises the call function made by rememberedHttp() against real servers on the loopback
 * address, so requests, replies and TLS pass through Qt's network code. Most tests start a server,
 * make one call through callOnce() and compare the Outcome, which sorts the possible exceptions
 * into fields. The timeout test instead runs the call as a captured task and moves a test clock by
 * hand. The tests cover what goes onto the wire, how replies and their size are judged, which base
 * addresses are refused, when a stalled call ends and which certificates are accepted.
 */
#include "await_task.h"
#include "test_support.h"

#include "clock.h"
#include "remembered_session.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>

using namespace quillon;
using zelvora::test::awaitTask;
using zelvora::test::failureText;

namespace {

// The one text expected for every refused base address, whatever the reason for the refusal.
const QString kNeedsHttps = QStringLiteral("Нужен защищённый адрес PELLICOR");

// What one call ended with. Either reply is set or one kind of failure is; an exception of a kind
// not listed here leaves just its text. The test library has an Outcome of its own, which
// stalledServerTimesOut() therefore names in full.
struct Outcome {
    std::optional<Json> reply;
    int status = 0; // of a RememberedError
    bool transport = false;
    bool timedOut = false;
    bool format = false;
    QString text;
};

// Runs a call to its end and turns exceptions into data. The default body is an empty object,
// which makes a POST; a GET needs an explicit std::nullopt.
Outcome callOnce(const RememberedHttp &http, const QString &path, std::optional<Json> body = Json::object(),
                 std::optional<QString> bearer = std::nullopt)
{
    Outcome out;
    try {
        out.reply = awaitTask(http(path, std::move(body), std::move(bearer)));
    } catch (const RememberedError &error) {
        out.status = error.status();
        out.text = error.detail();
    } catch (const RememberedTransportError &error) {
        out.transport = true;
        out.timedOut = error.timedOut();
        out.text = error.text();
    } catch (const FormatError &error) {
        out.format = true;
        out.text = error.text();
    } catch (...) {
        out.text = failureText(std::current_exception());
    }
    return out;
}

// Counts what each of its replies has told the call so far: a test that
// drives time by hand waits for these before it moves the clock, since the
// replies' signals come from the HTTP thread after the server saw the bytes.
class SignalCountingManager : public QNetworkAccessManager {
public:
    // The counters belong to the test and must outlive the manager and its replies, which write to
    // them through these pointers.
    explicit SignalCountingManager(int *sent, int *read) : _sent(sent), _read(read) {}

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
    {
        QNetworkReply *reply = QNetworkAccessManager::createRequest(op, request, data);
        // The lambdas copy the pointers instead of capturing this, so they don't depend on the
        // manager. With the reply as context the connections end together with it.
        int *sent = _sent;
        int *read = _read;
        connect(reply, &QNetworkReply::requestSent, reply, [sent] { ++*sent; });
        connect(reply, &QIODevice::readyRead, reply, [read] { ++*read; });
        return reply;
    }

private:
    int *_sent;
    int *_read;
};

QString loopbackBase(quint16 port, const char *scheme = "http")
{
    return QString::fromLatin1(scheme) + QStringLiteral("://127.0.0.1:") + QString::number(port);
}

// A JSON object whose compact text is exactly `size` bytes.
QByteArray objectOfSize(int size)
{
    // The frame takes 8 bytes, so a size of 65,536 gives 65,528 letters x between the quotes. The
    // size must be at least 8.
    const QByteArray frame = "{\"a\":\"\"}";
    return "{\"a\":\"" + QByteArray(size - frame.size(), 'x') + "\"}";
}

// Needs an openssl program on the search path. A program that can't start, runs longer than 60 s,
// crashes or returns a code other than 0 gives false. Relative file names in the arguments resolve
// inside the folder.
bool runOpenssl(const QStringList &arguments, const QString &folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("openssl"), arguments);
    return process.waitForFinished(60'000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

class RememberedHttpTest : public QObject {
    Q_OBJECT
private slots:
    // The server echoes what it received, so the checks are about the bytes on the wire and not
    // about the request object.
    void sendsBodyAndBearerOnlyWhenGiven()
    {
        QHttpServer server;
        server.route(QStringLiteral("/api/echo"), [](const QHttpServerRequest &request) {
            Json echo = Json::object();
            echo["method"] = request.method() == QHttpServerRequest::Method::Post ? "POST" : "GET";
            echo["authorization"] = request.value("Authorization").toStdString();
            echo["type"] = request.value("Content-Type").toStdString();
            echo["body"] = request.body().toStdString();
            return QHttpServerResponse("application/json", QByteArray::fromStdString(echo.dump()));
        });
        const quint16 port = server.listen(QHostAddress::LocalHost);
        QVERIFY(port != 0);

        const RememberedHttp http = rememberedHttp(loopbackBase(port));
        Json body = Json::object();
        // Put in as b before a, with a letter outside ASCII and a real number. The expected body
        // shows that the order is kept, the letter isn't escaped and 5.0 doesn't shrink to 5.
        body["b"] = "ё<";
        body["a"] = 5.0;
        const Outcome posted = callOnce(http, QStringLiteral("/api/echo"), body, QStringLiteral("tok-1"));
        QVERIFY2(posted.reply, qPrintable(posted.text));
        QCOMPARE(posted.reply->at("method").get<std::string>(), std::string("POST"));
        QCOMPARE(posted.reply->at("authorization").get<std::string>(), std::string("Bearer tok-1"));
        QCOMPARE(posted.reply->at("type").get<std::string>(), std::string("application/json"));
        QCOMPARE(posted.reply->at("body").get<std::string>(), std::string("{\"b\":\"ё<\",\"a\":5.0}"));

        // Plain http is accepted for the name localhost as well as for 127.0.0.1. Without a body
        // the call becomes a GET, and without a bearer there is no Authorization value.
        const RememberedHttp local = rememberedHttp(QStringLiteral("http://localhost:") + QString::number(port));
        const Outcome got = callOnce(local, QStringLiteral("/api/echo"), std::nullopt);
        QVERIFY2(got.reply, qPrintable(got.text));
        QCOMPARE(got.reply->at("method").get<std::string>(), std::string("GET"));
        QCOMPARE(got.reply->at("authorization").get<std::string>(), std::string());
    }

    // A refusal with a JSON object gives its status, and its detail if that is text. Pages from a
    // proxy count as a status for 429, 502 and 503, while a page with 404 or 200 is a format
    // failure, as it doesn't look like an answer of this service.
    void replies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected"); // "ok", "format", "status", or the failure text
        QTest::addColumn<QString>("detail");
        const QByteArray html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
        const QString fallback = QStringLiteral("Вход не подтверждён");
        QTest::newRow("object") << 200 << QByteArray("application/json") << QByteArray("{\"x\":1}") << "ok"
                                << QString();
        QTest::newRow("detail text") << 422 << QByteArray("application/json")
                                     << QByteArray("{\"detail\":\"Неверный пароль\"}") << "status"
                                     << QStringLiteral("Неверный пароль");
        QTest::newRow("detail list") << 400 << QByteArray("application/json") << QByteArray("{\"detail\":[{}]}")
                                     << "status" << fallback;
        QTest::newRow("proxy page 502") << 502 << QByteArray("text/html") << html << "status" << fallback;
        QTest::newRow("proxy page 503") << 503 << QByteArray("text/html") << html << "status" << fallback;
        QTest::newRow("proxy page 429") << 429 << QByteArray("text/html") << html << "status" << fallback;
        QTest::newRow("page with 404") << 404 << QByteArray("text/html") << html << "format" << QString();
        QTest::newRow("page with 200") << 200 << QByteArray("text/html") << html << "format" << QString();
        QTest::newRow("list") << 200 << QByteArray("application/json") << QByteArray("[1]") << "format" << QString();
        // A parser that keeps one of two equal keys would hide the conflict, so the reply is
        // refused as a whole.
        QTest::newRow("duplicate key") << 200 << QByteArray("application/json") << QByteArray("{\"a\":1,\"a\":2}")
                                       << "format" << QString();
        // The limit is inclusive: 65,536 bytes pass and one more fails. The last row sends too
        // much with status 500, and the size failure wins over the status.
        QTest::newRow("65,536 bytes") << 200 << QByteArray("application/json") << objectOfSize(65'536) << "ok"
                                      << QString();
        const QString tooLarge = QStringLiteral("Слишком большой ответ авторизации");
        QTest::newRow("65,537 bytes") << 200 << QByteArray("application/json") << objectOfSize(65'537) << tooLarge
                                      << QString();
        QTest::newRow("65,537 bytes of error") << 500 << QByteArray("text/html") << QByteArray(65'537, 'x')
                                               << tooLarge << QString();
    }

    // The expected column holds one of three keywords or, for anything else, the exact failure
    // text.
    void replies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QFETCH(QString, detail);
        QHttpServer server;
        server.route(QStringLiteral("/api/auth/remembered/finish"), [&](const QHttpServerRequest &) {
            return QHttpServerResponse(type, body, QHttpServerResponder::StatusCode(status));
        });
        const quint16 port = server.listen(QHostAddress::LocalHost);
        QVERIFY(port != 0);
        const Outcome out = callOnce(rememberedHttp(loopbackBase(port)), QStringLiteral("/api/auth/remembered/finish"));
        if (expected == QStringLiteral("ok")) {
            QVERIFY2(out.reply, qPrintable(out.text));
            // Compares with the raw body, which works because the accepted rows are written in the
            // compact form that dump() produces.
            QCOMPARE(QByteArray::fromStdString(out.reply->dump()), body);
        } else if (expected == QStringLiteral("status")) {
            QCOMPARE(out.status, status);
            QCOMPARE(out.text, detail);
        } else if (expected == QStringLiteral("format")) {
            QVERIFY2(out.format, qPrintable(out.text));
            // Makes sure that the page with 404 isn't reported as a refusal with that status.
            QCOMPARE(out.status, 0);
        } else {
            QCOMPARE(out.text, expected);
        }
    }

    // Even with https, a base may not carry user information, a query or a fragment. Plain http is
    // refused for a LAN address just as for a public name.
    void refusedBasesSendNothing_data()
    {
        QTest::addColumn<QString>("base");
        QTest::newRow("http to a LAN address") << "http://192.168.1.20:8080";
        QTest::newRow("http to a name") << "http://relay.example.test";
        QTest::newRow("user information") << "https://anna@relay.example.test";
        QTest::newRow("query") << "https://relay.example.test/?x=1";
        QTest::newRow("fragment") << "https://relay.example.test/#top";
        QTest::newRow("other scheme") << "ftp://relay.example.test";
        QTest::newRow("no host") << "https:///api";
    }

    void refusedBasesSendNothing()
    {
        QFETCH(QString, base);
        int clients = 0;
        RememberedHttpOptions options;
        // Counts the network managers that are asked for. Zero means that the address was refused
        // before there was anything to send with.
        options.newClient = [&] {
            ++clients;
            return std::make_unique<QNetworkAccessManager>();
        };
        const Outcome out = callOnce(rememberedHttp(base, options), QStringLiteral("/api/auth/remembered/ack"));
        QCOMPARE(out.text, kNeedsHttps);
        QCOMPARE(clients, 0);
    }

    // The first row never answers. The second promises 20 bytes of body, sends the 5 bytes {"a":
    // and stops. Both have to end after 15,000 ms on the test clock.
    void stalledServerTimesOut_data()
    {
        QTest::addColumn<QByteArray>("answer"); // sent once the request is in, then nothing
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("bodyBegins"); // the call has seen the first body bytes
        QTest::newRow("no response head") << QByteArray() << qint64(15'000) << false;
        QTest::newRow("body pauses")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"a\":")
            << qint64(15'000) << true;
    }

    // Uses a bare QTcpServer because the test has to stop in the middle of a response, which an
    // HTTP server class would complete.
    void stalledServerTimesOut()
    {
        QFETCH(QByteArray, answer);
        QFETCH(qint64, limit);
        QFETCH(bool, bodyBegins);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QByteArray received;
        QTcpSocket *peer = nullptr;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            peer = server.nextPendingConnection();
            connect(peer, &QTcpSocket::readyRead, peer, [&] {
                received += peer->readAll();
                // Waits for the end of the headers followed by the body {}, since the request may
                // arrive in several pieces. Clearing the answer makes sure that it is written
                // once.
                if (received.contains("\r\n\r\n{}") && !answer.isEmpty()) {
                    peer->write(answer);
                    answer.clear();
                }
            });
        });
        TestClock clock;
        RememberedHttpOptions options;
        options.clock = &clock;
        int sent = 0;
        int read = 0;
        options.newClient = [&] { return std::make_unique<SignalCountingManager>(&sent, &read); };
        const RememberedHttp http = rememberedHttp(loopbackBase(server.serverPort()), options);
        zelvora::test::Outcome<Json> out;
        QString path = QStringLiteral("/api/auth/remembered/result");
        std::optional<Json> body = Json::object();
        // The task works on the clock, the counters and out, so all of these are declared before
        // runner and destroyed after it.
        auto runner = zelvora::test::capture(http(path, body, std::nullopt), &out);

        // Pumps events for at most 10 s of real time. Moving the clock earlier would test a call
        // that hasn't yet reached the stage named by the row.
        QTRY_VERIFY_WITH_TIMEOUT(sent == 1 && (!bodyBegins || read > 0), 10'000);
        QVERIFY(received.contains("POST /api/auth/remembered/result"));

        // One millisecond below the limit the call must still be open; the next step brings the
        // clock to exactly 15,000 ms and ends it.
        clock.advance(limit - 1);
        QVERIFY(!out.done);
        clock.advance(1);
        // This deadline runs on real time, unlike the test clock, and keeps a call that never ends
        // from hanging the test.
        QDeadlineTimer deadline(10'000);
        while (!out.done && !deadline.hasExpired())
            zelvora::test::waitForEvents(20);
        QVERIFY(out.done);
        QVERIFY(out.failure);
        try {
            std::rethrow_exception(out.failure);
        } catch (const RememberedTransportError &error) {
            QVERIFY(error.timedOut());
        } catch (...) {
            QFAIL(qPrintable(failureText(std::current_exception())));
        }
    }

    // Builds a small certificate authority and a server certificate signed by it, then calls the
    // same server twice. The call that was given the authority succeeds; the other must fail as a
    // transport error, before any reply.
    void httpsVerifiesWithTheGivenAuthority()
    {
        QTemporaryDir folder;
        const QString dir = folder.path();
        QVERIFY(runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test relay CA"},
                           dir));
        QVERIFY(runOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                            "leaf.key", "-out", "leaf.csr", "-subj", "/CN=127.0.0.1"},
                           dir));
        zelvora::test::writeFile(dir + QStringLiteral("/leaf.ext"),
                                 "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        QVERIFY(runOpenssl({"x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                            "-out", "leaf.pem", "-days", "2", "-extfile", "leaf.ext"},
                           dir));
        const QSslCertificate ca(zelvora::test::readFile(dir + QStringLiteral("/ca.pem")));
        const QSslCertificate leaf(zelvora::test::readFile(dir + QStringLiteral("/leaf.pem")));
        const QSslKey key(zelvora::test::readFile(dir + QStringLiteral("/leaf.key")), QSsl::Ec);
        // These constructors don't throw on unreadable data but give null objects, which would
        // otherwise surface later as an unclear TLS failure.
        QVERIFY(!ca.isNull() && !leaf.isNull() && !key.isNull());

        QHttpServer server;
        server.sslSetup(leaf, key);
        server.route(QStringLiteral("/api/auth/remembered/ack"), [](const QHttpServerRequest &) {
            return QHttpServerResponse("application/json", QByteArray("{\"ok\":true}"));
        });
        const quint16 port = server.listen(QHostAddress::LocalHost);
        QVERIFY(port != 0);

        RememberedHttpOptions trusting;
        trusting.extraCaCertificates = {ca};
        const Outcome trusted =
            callOnce(rememberedHttp(loopbackBase(port, "https"), trusting), QStringLiteral("/api/auth/remembered/ack"));
        QVERIFY2(trusted.reply, qPrintable(trusted.text));
        QVERIFY(trusted.reply->at("ok") == Json(true));

        // Default options, so the authority made above is unknown to this call.
        const Outcome unknown =
            callOnce(rememberedHttp(loopbackBase(port, "https")), QStringLiteral("/api/auth/remembered/ack"));
        QVERIFY(!unknown.reply);
        QVERIFY2(unknown.transport, qPrintable(unknown.text));
    }
};

ZELVORA_TEST(RememberedHttpTest)

#include "remembered_http_test.moc"
