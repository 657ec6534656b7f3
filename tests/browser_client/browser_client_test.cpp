/*
 * Tests the client that talks to a browser service on the local machine over HTTP. A typical test
 * writes a connection file with a port and a token into a temporary home, starts a small loopback
 * server on that port, sends a request through BrowserLocalApi and compares the reply or the
 * failure. The server keeps what it received, so tests can also show that a request was never
 * sent. Time limits are tested with a clock moved by hand, while the requests run on the Qt event
 * loop.
 */
#include "await_task.h"
#include "json_compare.h"
#include "json_metatype.h"
#include "test_support.h"

#include "quillon/clock.h"
#include "quillon/crypto.h"
#include "quillon/errors.h"
#include "quillon/marlevet_client.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

using quillon::BrowserLocalApi;
using quillon::BrowserLocalFailure;
using quillon::FormatError;
using quillon::Json;

namespace {

// Used when the connection file is missing, reached through a link, not a regular file or too
// large. kBadSetup is for a file that was read but holds an unusable port or token.
const QString kNotRunning = QStringLiteral("Служба браузера не установлена или не запущена");
const QString kBadSetup = QStringLiteral("Некорректная настройка службы браузера");
const QString kTooLarge = QStringLiteral("Слишком большой ответ браузера");
// The text for an error code that has no text of its own. The code itself is still kept in the
// failure.
const QString kGeneral = QStringLiteral("Браузер не выполнил операцию. Проверьте разрешения и состояние службы");

// The end of one request in a form that tests can compare: either reply is set, or failure holds
// the text and the flags tell the kind.
struct Result {
    std::optional<Json> reply;
    QString failure;
    // Set for a FormatError and for a BrowserLocalFailure alike. The code below tells the two
    // apart.
    bool format = false;
    std::optional<QString> code; // set for a BrowserLocalFailure
    bool timeout = false;
};

// Waits for the task and turns an exception into a Result, so a test can compare failures without
// its own try block. The handler for BrowserLocalFailure comes first and also keeps the code.
Result outcome(QCoro::Task<Json> task)
{
    Result result;
    try {
        result.reply = zelvora::test::awaitTask(std::move(task));
    } catch (const BrowserLocalFailure &e) {
        result.failure = e.text();
        result.format = true;
        result.code = e.code();
    } catch (const quillon::TimeoutFailure &e) {
        result.failure = e.text();
        result.timeout = true;
    } catch (const FormatError &e) {
        result.failure = e.text();
        result.format = true;
    } catch (...) {
        // Other failures, such as a refused connection, leave both flags false. Tests use this to
        // tell them from bad data and from timeouts.
        result.failure = zelvora::test::failureText(std::current_exception());
    }
    return result;
}

// A loopback HTTP server that answers every request with the bytes it is
// given (none: it keeps the connection open and silent) and records what
// arrived.
struct Host {
    // The handlers below capture this object's address, so a Host must stay where it was created.
    // The server is the context of both connections, which end when it is destroyed.
    QTcpServer server;
    QByteArray answer;
    QByteArray received;
    // The sockets are children of the server and can be deleted earlier, so guarded pointers are
    // kept that turn null in that case.
    QList<QPointer<QTcpSocket>> sockets;
    Host()
    {
        // Port 0 lets the system choose a free port, so tests do not collide with each other or
        // with running programs.
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            QTcpSocket *socket = server.nextPendingConnection();
            sockets << socket;
            QObject::connect(socket, &QTcpSocket::readyRead, &server, [this, socket] {
                // One request can arrive in several pieces, so each piece is appended and the
                // whole buffer examined again. The buffer is shared by all connections and must be
                // cleared before a second request is examined.
                received += socket->readAll();
                const qsizetype head = received.indexOf("\r\n\r\n");
                if (head < 0)
                    return;
                // Stays 0 when there is no Content-Length line, as in a GET, and the request is
                // then complete at the blank line.
                qsizetype length = 0;
                for (const QByteArray &line : received.left(head).split('\n')) {
                    // The prefix "content-length:" has 15 characters. The lines were split at the
                    // line feed, so trimming also removes the carriage return left at the end.
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                }
                // The 4 counts the blank line's bytes between head and body. With a head of 100
                // bytes and a body of 20 the answer waits for 124 bytes. An empty answer leaves
                // the client waiting, which the timeout tests need.
                if (received.size() < head + 4 + length || answer.isEmpty())
                    return;
                socket->write(answer);
                socket->flush();
            });
        });
    }
    quint16 port() const { return server.serverPort(); }
    // Sets the answer for the requests that follow and sends nothing itself. Content-Length is
    // computed from the body, so tests may pass empty or oversized bodies.
    void reply(int status, const QByteArray &body)
    {
        answer = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    // head() and body() split the buffer at the first blank line, so they are meaningful only
    // after a request head has arrived in full.
    QByteArray head() const { return received.left(received.indexOf("\r\n\r\n")); }
    QByteArray body() const { return received.mid(received.indexOf("\r\n\r\n") + 4); }
};

// The token goes into the JSON text without escaping, so it must not contain quotes or
// backslashes.
QByteArray connectionText(quint16 port, const QByteArray &token)
{
    return "{\"port\":" + QByteArray::number(port) + ",\"token\":\"" + token + "\"}";
}

// Creates the folder if needed. The default name is the service's file, and the executor's file is
// chosen by passing its name.
void writeConnection(const QString &folder, const QByteArray &text,
                     const QString &name = QStringLiteral("local-connection.json"))
{
    QDir().mkpath(folder);
    zelvora::test::writeFile(folder + QLatin1Char('/') + name, text);
}

// A JSON object padded with blanks to exactly `size` bytes.
QByteArray objectOfSize(qsizetype size)
{
    // The object itself has 11 bytes, so size must be at least 11. For 262,144 it is followed by
    // 262,133 blanks, which JSON permits after a value.
    QByteArray body = "{\"ok\":true}";
    body.append(QByteArray(size - body.size(), ' '));
    return body;
}

} // namespace

class BrowserClientTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void connectionFile_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("size"); // padded to this many bytes; 0: as it is
        QTest::addColumn<QString>("failure");
        // The empty "pad" text takes the filler, so the file stays valid JSON at both sizes and
        // only its length differs.
        const QByteArray padded = "{\"port\":%PORT%,\"token\":\"t\",\"pad\":\"\"}";
        QTest::newRow("4,096 bytes") << padded << 4096 << QString();
        QTest::newRow("4,097 bytes") << padded << 4097 << kNotRunning;
        // The ports 0 and 65536 lie directly outside the usable range. The following rows have the
        // wrong type, a fraction, or 2^64 - 1, which would become -1 if it were forced into a
        // signed 64-bit integer.
        QTest::newRow("port 0") << QByteArray("{\"port\":0,\"token\":\"t\"}") << 0 << kBadSetup;
        QTest::newRow("port 65536") << QByteArray("{\"port\":65536,\"token\":\"t\"}") << 0 << kBadSetup;
        QTest::newRow("port as text") << QByteArray("{\"port\":\"8080\",\"token\":\"t\"}") << 0 << kBadSetup;
        QTest::newRow("port 80.5") << QByteArray("{\"port\":80.5,\"token\":\"t\"}") << 0 << kBadSetup;
        QTest::newRow("port huge") << QByteArray("{\"port\":18446744073709551615,\"token\":\"t\"}") << 0 << kBadSetup;
        QTest::newRow("token number") << QByteArray("{\"port\":%PORT%,\"token\":7}") << 0 << kBadSetup;
        QTest::newRow("no token") << QByteArray("{\"port\":%PORT%}") << 0 << kBadSetup;
        // Valid JSON that is not an object has a message of its own, different from a bad port or
        // token.
        QTest::newRow("a list") << QByteArray("[1]") << 0
                                << QStringLiteral("Файл подключения браузера не является JSON-объектом");
    }

    void connectionFile()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, size);
        QFETCH(QString, failure);
        zelvora::test::TempHome home;
        Host host;
        host.reply(200, "{\"enabled\":false}");
        const QString folder = home.file(QStringLiteral("browser"));
        // The port is filled in before the padding is measured, because its number of digits
        // varies from run to run.
        QByteArray written = QByteArray(text).replace("%PORT%", QByteArray::number(host.port()));
        // The text ends with two quotes and a brace, so the position two bytes before the end lies
        // between the quotes and the filler lands inside the "pad" value.
        if (size > 0)
            written.insert(written.size() - 2, QByteArray(size - written.size(), 'x'));
        QCOMPARE(written.size(), size > 0 ? size : written.size());
        writeConnection(folder, written);
        BrowserLocalApi api(folder, false);
        const Result result = outcome(api.request(QStringLiteral("/api/status")));
        QCOMPARE(result.failure, failure);
        if (failure.isEmpty()) {
            JSON_COMPARE(*result.reply, Json::parse("{\"enabled\":false}"));
        } else {
            QVERIFY(result.format);
            // A code would mean that the service had answered with an error. These failures arise
            // before anything is sent, as the next check confirms.
            QVERIFY(!result.code);
            QVERIFY(host.received.isEmpty());
        }
    }

    void missingOrLinkedFileIsNoHost_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::newRow("missing") << QStringLiteral("missing");
        QTest::newRow("a link to a file") << QStringLiteral("link");
        QTest::newRow("a folder on the way is a link") << QStringLiteral("folder link");
        QTest::newRow("a folder") << QStringLiteral("folder");
    }

    void missingOrLinkedFileIsNoHost()
    {
        QFETCH(QString, shape);
        zelvora::test::TempHome home;
        Host host;
        host.reply(200, "{}");
        const QString real = home.file(QStringLiteral("elsewhere"));
        // The link targets hold a valid file for a host that is listening. A client that followed
        // the link would succeed and hand over the token, so the test would notice.
        writeConnection(real, connectionText(host.port(), "secret"));
        QString folder = home.file(QStringLiteral("browser"));
        QDir().mkpath(folder);
        // The shape "missing" matches no branch: the folder exists but is empty.
        if (shape == QLatin1String("link")) {
            QVERIFY(QFile::link(real + QStringLiteral("/local-connection.json"), folder + QStringLiteral("/local-connection.json")));
        } else if (shape == QLatin1String("folder link")) {
            // The file inside is a regular one here and only the folder is a link, so checking the
            // last part of the path would not be enough.
            folder = home.file(QStringLiteral("linked"));
            QVERIFY(QFile::link(real, folder));
        } else if (shape == QLatin1String("folder")) {
            QDir().mkpath(folder + QStringLiteral("/local-connection.json"));
        }
        BrowserLocalApi api(folder, false);
        const Result result = outcome(api.request(QStringLiteral("/api/status")));
        QCOMPARE(result.failure, kNotRunning);
        QVERIFY(result.format);
        // The token went nowhere.
        QVERIFY(host.received.isEmpty());
        // No connection was accepted, so there is nothing to compute a digest from.
        QVERIFY(!api.connectionDigest());
    }

    // The highest valid port must pass the setup check. The test makes no claim about the reply,
    // since another program could be using that port.
    void port65535IsUsed()
    {
        zelvora::test::TempHome home;
        const QString folder = home.file(QStringLiteral("browser"));
        writeConnection(folder, connectionText(65535, "t"));
        BrowserLocalApi api(folder, false);
        const Result result = outcome(api.request(QStringLiteral("/api/status")));
        // Past the checks: whatever listens there (most likely nothing) answers.
        QVERIFY(result.failure != kBadSetup);
        // The digest is the hash of port and token joined by a bar. It is available even if the
        // request itself failed.
        QCOMPARE(api.connectionDigest().value_or(QString()), quillon::resourceHash("65535|t"));
    }

    void requestCarriesTokenMethodAndBody()
    {
        zelvora::test::TempHome home;
        Host host;
        host.reply(200, "{\"tabs\":[]}");
        const QString folder = home.file(QStringLiteral("browser"));
        // Both files are present, and the service's file points to port 1 with another token. The
        // request can reach this host only if the flag true selects the executor's file.
        writeConnection(folder, connectionText(host.port(), "exec-token"), QStringLiteral("executor-connection.json"));
        writeConnection(folder, connectionText(1, "service-token"));
        BrowserLocalApi api(folder, true);
        Json args = Json::object();
        args["tab_id"] = "tab-1";
        // The short name "tabs" is sent as "browser.tabs", with the arguments nested under "args".
        const Result result = outcome(api.action(QStringLiteral("tabs"), args));
        QCOMPARE(result.failure, QString());
        const QByteArray head = host.head();
        QVERIFY2(head.startsWith("POST /api/action HTTP/1.1\r\n"), head.constData());
        QVERIFY(head.contains("\r\nAuthorization: Bearer exec-token"));
        // Header names may be written in any case, so the head is lowered before the comparison.
        QVERIFY(head.toLower().contains("\r\ncontent-type: application/json; charset=utf-8"));
        const Json sent = Json::parse("{\"action\":\"browser.tabs\",\"args\":{\"tab_id\":\"tab-1\"}}");
        JSON_COMPARE(Json::parse(host.body().toStdString()), sent);
        QCOMPARE(api.connectionDigest().value_or(QString()),
                 quillon::resourceHash(QByteArray::number(host.port()) + "|exec-token"));
    }

    void getAndPutWithoutAndWithBody()
    {
        zelvora::test::TempHome home;
        Host host;
        host.reply(200, "{}");
        const QString folder = home.file(QStringLiteral("browser"));
        writeConnection(folder, connectionText(host.port(), "t"));
        BrowserLocalApi api(folder, false);
        QCOMPARE(outcome(api.request(QStringLiteral("/api/status"))).failure, QString());
        QVERIFY(host.head().startsWith("GET /api/status HTTP/1.1\r\n"));
        QVERIFY(!host.head().toLower().contains("content-type"));
        // Without this, head() would still find the first request, because the buffer grows across
        // connections.
        host.received.clear();
        Json policy = Json::object();
        policy["enabled"] = true;
        policy["origins"] = Json::array({"https://example.com"});
        QCOMPARE(outcome(api.request(QStringLiteral("/api/policy"), QStringLiteral("PUT"), policy)).failure, QString());
        QVERIFY(host.head().startsWith("PUT /api/policy HTTP/1.1\r\n"));
        JSON_COMPARE(Json::parse(host.body().toStdString()), policy);
    }

    // The rows pair a status and a body with the expected failure text and code. Status and body
    // are judged separately: the body must be a JSON object whatever the status says.
    void replies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("failure"); // empty: success; "decoding": the decoder's own failure
        QTest::addColumn<QString>("code");
        // The limit applies to the whole body including blanks: 262,144 bytes pass, and one more
        // is refused although the JSON would be valid.
        QTest::newRow("262,144 bytes") << 200 << objectOfSize(262'144) << QString() << QString();
        QTest::newRow("262,145 bytes") << 200 << objectOfSize(262'145) << kTooLarge << QString();
        QTest::newRow("500 tab_limit") << 500 << QByteArray("{\"error\": \"tab_limit\"}")
                                       << QStringLiteral("Открыто восемь вкладок. Закройте ненужные")
                                       << QStringLiteral("tab_limit");
        // An "error" that is not a text, or is absent, becomes the code "unknown".
        QTest::newRow("500 error 7") << 500 << QByteArray("{\"error\": 7}") << kGeneral << QStringLiteral("unknown");
        QTest::newRow("403 no error") << 403 << QByteArray("{}") << kGeneral << QStringLiteral("unknown");
        // A code without its own message gets the general text, but callers still receive the
        // original code.
        QTest::newRow("409 other code") << 409 << QByteArray("{\"error\": \"tab_not_found\"}") << kGeneral
                                        << QStringLiteral("tab_not_found");
        // A body that cannot be decoded is a format failure without a code, even with an error
        // status. An empty body counts as undecodable too.
        QTest::newRow("404 empty") << 404 << QByteArray() << QStringLiteral("decoding") << QString();
        QTest::newRow("500 plain text") << 500 << QByteArray("oops") << QStringLiteral("decoding") << QString();
        QTest::newRow("200 list") << 200 << QByteArray("[]") << QStringLiteral("decoding") << QString();
        QTest::newRow("200 bad utf-8") << 200 << QByteArray("{\"a\":\"\xff\"}") << QStringLiteral("decoding") << QString();
        // The status decides whether there is an error. With 200 an "error" member is ordinary
        // data and the reply succeeds.
        QTest::newRow("200 with an error") << 200 << QByteArray("{\"error\": \"tab_limit\"}") << QString() << QString();
        // Three codes about addresses share this text, so it is kept once.
        const QString hint = QStringLiteral("Укажите адреса вида https://example.com, по одному на строку, без пути и порта");
        const std::pair<const char *, QString> table[] = {
            {"connection_owner_scope_changed",
             QStringLiteral("Подключение браузера изменилось. Безопасное чтение будет восстановлено")},
            {"runtime_draining", QStringLiteral("Служба браузера обновляется. Отправка не повторялась")},
            {"site_not_granted", QStringLiteral("Сначала добавьте сайт в разрешённые и сохраните настройки")},
            {"unknown_requires_review", QStringLiteral("Проверьте неопределённый результат перед новым открытием страницы")},
            {"browser_disabled", QStringLiteral("Включите отдельный браузер и сохраните настройки")},
            {"invalid_policy", hint},
            {"exact_origins_required", hint},
            {"invalid_https_url", hint},
        };
        for (const auto &[code, text] : table)
            QTest::newRow(code) << 400 << ("{\"error\":\"" + QByteArray(code) + "\"}") << text << QString::fromLatin1(code);
    }

    void replies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);
        QFETCH(QString, code);
        zelvora::test::TempHome home;
        Host host;
        host.reply(status, body);
        const QString folder = home.file(QStringLiteral("browser"));
        writeConnection(folder, connectionText(host.port(), "t"));
        BrowserLocalApi api(folder, false);
        const Result result = outcome(api.request(QStringLiteral("/api/status")));
        if (failure.isEmpty()) {
            QVERIFY2(result.failure.isEmpty(), qPrintable(result.failure));
            QVERIFY(result.reply->is_object());
        } else if (failure == QLatin1String("decoding")) {
            QVERIFY(result.format);
            QVERIFY(!result.code);
            // Only the start of the message is compared, since the rest may carry the decoder's
            // own details.
            QVERIFY2(result.failure.startsWith(QStringLiteral("Ответ службы браузера не является JSON")),
                     qPrintable(result.failure));
        } else {
            QVERIFY(result.format);
            QCOMPARE(result.failure, failure);
            QCOMPARE(result.code.value_or(QString()), code);
        }
    }

    // The digest follows the connection file, not the success of the call, so a caller can notice
    // that the service was replaced even while it is unreachable.
    void restartedHostChangesTheDigestEvenWhenTheCallFails()
    {
        zelvora::test::TempHome home;
        const QString folder = home.file(QStringLiteral("browser"));
        QByteArray digestBefore;
        QString first;
        {
            Host host;
            host.reply(200, "{}");
            writeConnection(folder, connectionText(host.port(), "first"));
            BrowserLocalApi api(folder, false);
            QCOMPARE(outcome(api.request(QStringLiteral("/api/status"))).failure, QString());
            first = api.connectionDigest().value_or(QString());
            QVERIFY(!first.isEmpty());

            // The host came back with a new token on a port where nothing listens.
            QTcpServer closed;
            // Listening and closing again yields a port that was free a moment ago, so a
            // connection to it should be refused.
            closed.listen(QHostAddress::LocalHost, 0);
            const quint16 port = closed.serverPort();
            closed.close();
            writeConnection(folder, connectionText(port, "second"));
            const Result result = outcome(api.request(QStringLiteral("/api/status")));
            QVERIFY(!result.failure.isEmpty());
            // A refused connection is not bad data, so the failure must not be reported as a
            // format failure.
            QVERIFY(!result.format);
            // The same client object is used again, so this shows that the file is read anew for
            // the second request and not kept from the first.
            QCOMPARE(api.connectionDigest().value_or(QString()),
                     quillon::resourceHash(QByteArray::number(port) + "|second"));
            QVERIFY(*api.connectionDigest() != first);
        }
    }

    // The head announces 100 bytes but only 8 of the body arrive, so the client has a valid head
    // and waits for the other 92. The request must end by the body limit.
    void aStalledBodyEndsAtItsLimit()
    {
        zelvora::test::TempHome home;
        Host host;
        // The head and part of the body, then nothing.
        host.answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"tabs\":";
        const QString folder = home.file(QStringLiteral("browser"));
        writeConnection(folder, connectionText(host.port(), "t"));
        // This clock moves only through advance(), so the limits can pass without waiting for them
        // in real time.
        quillon::TestClock clock;
        quillon::BrowserLocalLimits limits;
        BrowserLocalApi api(folder, false, clock, limits);
        // The request runs on the loop while the clock is moved.
        zelvora::test::Outcome<Json> out;
        auto task = zelvora::test::capture(api.request(QStringLiteral("/api/status")), &out);
        // The request has to be on its way before the clock moves. The short real wait after it
        // lets the partial answer reach the client, so that it is reading the body.
        QTRY_VERIFY(host.received.contains("\r\n\r\n"));
        QTest::qWait(50);
        // One millisecond short of the head limit must not end the request. The further step of
        // bodyMs + 1 exceeds the body limit whatever time was already counted.
        clock.advance(limits.headMs - 1);
        QTest::qWait(20);
        QVERIFY(!out.done);
        clock.advance(limits.bodyMs + 1);
        QTRY_VERIFY(out.done);
        QVERIFY(out.failure);
        try {
            // Rethrowing checks the type as well as the text. The message speaks of an answer not
            // delivered in time, which tells this limit from the head limit.
            std::rethrow_exception(out.failure);
        } catch (const quillon::TimeoutFailure &e) {
            QCOMPARE(e.text(), QStringLiteral("Служба браузера не передала ответ вовремя"));
        }
    }

    void aSilentHostEndsAtTheHeadLimit()
    {
        zelvora::test::TempHome home;
        Host host; // never answers
        const QString folder = home.file(QStringLiteral("browser"));
        writeConnection(folder, connectionText(host.port(), "t"));
        quillon::TestClock clock;
        quillon::BrowserLocalLimits limits;
        BrowserLocalApi api(folder, false, clock, limits);
        zelvora::test::Outcome<Json> out;
        auto task = zelvora::test::capture(api.request(QStringLiteral("/api/status")), &out);
        QTRY_VERIFY(host.received.contains("\r\n\r\n"));
        QTest::qWait(50);
        // Checks the limit from both sides: at headMs - 1 the request still runs, and 2 ms more
        // bring the clock to headMs + 1, where it must end.
        clock.advance(limits.headMs - 1);
        QTest::qWait(20);
        QVERIFY(!out.done);
        clock.advance(2);
        QTRY_VERIFY(out.done);
        QCOMPARE(zelvora::test::failureText(out.failure), QStringLiteral("Служба браузера не ответила вовремя"));
    }

    void theClientMayGoWhileARequestRuns()
    {
        zelvora::test::TempHome home;
        Host host;
        const QString folder = home.file(QStringLiteral("browser"));
        writeConnection(folder, connectionText(host.port(), "t"));
        // Held by a pointer so that the client can be destroyed in the middle of the request.
        auto api = std::make_unique<BrowserLocalApi>(folder, false);
        zelvora::test::Outcome<Json> out;
        auto task = zelvora::test::capture(api->request(QStringLiteral("/api/status")), &out);
        // The client may go only after the request has arrived. Destroyed earlier, it would not be
        // tested with a request under way.
        QTRY_VERIFY(host.received.contains("\r\n\r\n"));
        api.reset();
        // The host was given no answer, so it stayed silent and the reply is written here by hand,
        // after the client is gone. A socket that was deleted meanwhile is skipped.
        for (QTcpSocket *socket : host.sockets) {
            if (socket) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
                socket->flush();
            }
        }
        // The task must finish with a reply and not with a failure, so a running request may not
        // depend on the client object.
        QTRY_VERIFY(out.done);
        QVERIFY(!out.failure);
    }
};

ZELVORA_TEST(BrowserClientTest)
#include "browser_client_test.moc"
