#include "await_task.h"
#include "json_metatype.h"
#include "messaging_stand_in.h"
#include "test_support.h"

#include "quillon/clock.h"
#include "quillon/errors.h"
#include "quillon/messaging_client.h"

#include <QDir>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

using quillon::FormatError;
using quillon::Json;
using quillon::MessagingLocalApi;
using zelvora::test::MessagingStandIn;

namespace {

struct Result {
    std::optional<Json> reply;
    QString failure;
    bool format = false;
};

Result outcome(QCoro::Task<Json> task)
{
    Result result;
    try {
        result.reply = zelvora::test::awaitTask(std::move(task));
    } catch (const FormatError &e) {
        result.failure = e.text();
        result.format = true;
    } catch (const std::exception &e) {
        result.failure = zelvora::test::failureText(std::current_exception());
    }
    return result;
}

// A loopback server that takes one connection and records what arrived;
// it answers only when told to.
struct RawServer {
    QTcpServer server;
    QPointer<QTcpSocket> socket;
    QByteArray received;
    RawServer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            socket = server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, &server, [this] { received += socket->readAll(); });
        });
    }
    bool headArrived() const { return received.contains("\r\n\r\n"); }
};

void writeConnection(const QString &folder, const QByteArray &text)
{
    QDir().mkpath(folder);
    zelvora::test::writeFile(folder + QStringLiteral("/local-connection.json"), text);
}

QByteArray connectionText(quint16 port, const QByteArray &token)
{
    return "{\"port\":" + QByteArray::number(port) + ",\"token\":\"" + token + "\"}";
}

} // namespace

class MessagingClientTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void connectionFile_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("size"); // padded to this many bytes; 0: as it is
        QTest::addColumn<QString>("failure");
        const QString notRunning = QStringLiteral("Служба мессенджеров не запущена");
        const QString badSetup = QStringLiteral("Некорректная настройка службы");
        const QByteArray padded = "{\"port\":%PORT%,\"token\":\"stand-in-token\",\"pad\":\"\"}";
        QTest::newRow("4,096 bytes") << padded << 4096 << QString();
        QTest::newRow("4,097 bytes") << padded << 4097 << notRunning;
        QTest::newRow("port 0") << QByteArray("{\"port\":0,\"token\":\"t\"}") << 0 << badSetup;
        QTest::newRow("port 65536") << QByteArray("{\"port\":65536,\"token\":\"t\"}") << 0 << badSetup;
        QTest::newRow("port 8080.5") << QByteArray("{\"port\":8080.5,\"token\":\"t\"}") << 0 << badSetup;
        QTest::newRow("port as text") << QByteArray("{\"port\":\"8080\",\"token\":\"t\"}") << 0 << badSetup;
        QTest::newRow("port huge") << QByteArray("{\"port\":18446744073709551615,\"token\":\"t\"}") << 0 << badSetup;
        QTest::newRow("token number") << QByteArray("{\"port\":%PORT%,\"token\":7}") << 0 << badSetup;
        QTest::newRow("token null") << QByteArray("{\"port\":%PORT%,\"token\":null}") << 0 << badSetup;
        QTest::newRow("no token") << QByteArray("{\"port\":%PORT%}") << 0 << badSetup;
        QTest::newRow("a list") << QByteArray("[1]") << 0
                                << QStringLiteral("Файл подключения службы не является JSON-объектом");
    }

    void connectionFile()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, size);
        QFETCH(QString, failure);
        zelvora::test::TempHome home;
        MessagingStandIn service(home.file(QStringLiteral("service")));
        const QString folder = home.file(QStringLiteral("messaging"));
        QByteArray written = QByteArray(text).replace("%PORT%", QByteArray::number(service.port()));
        if (size > 0)
            written.insert(written.size() - 2, QByteArray(size - written.size(), 'x'));
        QCOMPARE(written.size(), size > 0 ? size : written.size());
        writeConnection(folder, written);
        MessagingLocalApi api(folder);
        const Result result = outcome(api.request(QStringLiteral("/api/status")));
        QCOMPARE(result.failure, failure);
        if (failure.isEmpty()) {
            QVERIFY(result.reply->contains("providers"));
        } else {
            QVERIFY(result.format);
            // Refused before any request.
            QVERIFY(service.requests().isEmpty());
        }
    }

    // As for the browser's file: a connection file reached through a link,
    // of the file itself or of its folder, is refused before any request.
    void linkedConnectionFileIsRefused_data()
    {
        QTest::addColumn<bool>("folderLink");
        QTest::newRow("the file is a link") << false;
        QTest::newRow("the folder is a link") << true;
    }
    void linkedConnectionFileIsRefused()
    {
        QFETCH(bool, folderLink);
        zelvora::test::TempHome home;
        MessagingStandIn service(home.file(QStringLiteral("service")));
        const QString elsewhere = home.file(QStringLiteral("elsewhere"));
        writeConnection(elsewhere, connectionText(service.port(), "stand-in-token"));
        const QString folder = home.file(QStringLiteral("messaging"));
        if (folderLink) {
            QVERIFY(QFile::link(elsewhere, folder));
        } else {
            QDir().mkpath(folder);
            QVERIFY(QFile::link(elsewhere + QStringLiteral("/local-connection.json"),
                                folder + QStringLiteral("/local-connection.json")));
        }
        MessagingLocalApi api(folder);
        const Result result = outcome(api.request(QStringLiteral("/api/status")));
        QCOMPARE(result.failure, QStringLiteral("Служба мессенджеров не запущена"));
        QVERIFY(result.format);
        QVERIFY(service.requests().isEmpty());
        // The same file where it lies is taken.
        MessagingLocalApi direct(elsewhere);
        QVERIFY(outcome(direct.request(QStringLiteral("/api/status"))).reply);
    }

    void missingFile()
    {
        zelvora::test::TempHome home;
        MessagingLocalApi api(home.file(QStringLiteral("messaging")));
        const Result result = outcome(api.request(QStringLiteral("/api/status")));
        QCOMPARE(result.failure, QStringLiteral("Служба мессенджеров не запущена"));
        QVERIFY(result.format);
    }

    void replies_data()
    {
        QTest::addColumn<Json>("route");
        QTest::addColumn<QString>("failure"); // empty: success; "decoding": the decoder's failure
        const auto with = [](int status, const char *body) {
            Json r = Json::object();
            r["path"] = "/api/status";
            r["status"] = status;
            r["body"] = Json::parse(body);
            return r;
        };
        const auto raw = [](int status, const char *text) {
            Json r = Json::object();
            r["path"] = "/api/status";
            r["status"] = status;
            r["raw"] = text;
            return r;
        };
        const auto padded = [](qint64 size) {
            Json r = Json::object();
            r["path"] = "/api/status";
            r["pad_to"] = size;
            return r;
        };
        const QString fallback = QStringLiteral("Операция не выполнена. Проверьте подключение, адрес и разрешения");
        QTest::newRow("2,097,152 bytes") << padded(2'097'152) << QString();
        QTest::newRow("2,097,153 bytes") << padded(2'097'153) << QStringLiteral("Слишком большой ответ службы");
        QTest::newRow("204 empty") << raw(204, "") << QStringLiteral("decoding");
        QTest::newRow("500 plain text") << raw(500, "Internal error") << QStringLiteral("decoding");
        QTest::newRow("200 list") << raw(200, "[]") << QStringLiteral("decoding");
        Json malformed = raw(200, "");
        malformed.erase("raw");
        malformed["raw_base64"] = QByteArray("{\"a\":\"\xff\"}").toBase64().toStdString();
        QTest::newRow("200 bad utf-8") << malformed << QStringLiteral("decoding");
        QTest::newRow("201 invalid_send") << with(201, R"({"error": "invalid_send"})")
                                          << QStringLiteral("Добавьте текст или файл. Черновик мог устареть");
        QTest::newRow("400 INVALID_SEND") << with(400, R"({"error": "INVALID_SEND"})") << fallback;
        QTest::newRow("400 number") << with(400, R"({"error": 7})") << fallback;
        QTest::newRow("400 empty") << with(400, "{}") << fallback;
        QTest::newRow("407 unknown code") << with(407, R"({"error": "something_else"})") << fallback;
        QTest::newRow("200 with error") << with(200, R"({"error": "invalid_send"})") << QString();
        const std::pair<const char *, const char *> table[] = {
            {"contacts_permission_denied", "Сначала разрешите чтение контактов и сохраните права"},
            {"messaging_permission_denied",
             "Отправка не разрешена или права изменились. Проверьте получателя и разрешения"},
            {"messenger_account_changed", "Аккаунт изменился. Выдайте разрешения заново"},
            {"telegram_app_credentials_required", "Для тестового подключения нужны параметры Telegram-приложения"},
            {"use_exact_telegram_username_or_me", "Укажите точный @username или me для «Избранного»"},
            {"invalid_attachment", "Выберите документ поддерживаемого формата до 25 МиБ"},
            {"messenger_operation_failed", "Мессенджер не выполнил операцию. Проверьте вход и подключение"},
        };
        for (const auto &[code, text] : table) {
            Json r = with(403, "{}");
            r["body"]["error"] = code;
            QTest::newRow(code) << r << QString::fromUtf8(text);
        }
    }

    void replies()
    {
        QFETCH(Json, route);
        QFETCH(QString, failure);
        zelvora::test::TempHome home;
        const QString folder = home.file(QStringLiteral("messaging"));
        MessagingStandIn service(folder);
        Json routes = Json::array();
        routes.push_back(route);
        service.setRoutes(routes);
        MessagingLocalApi api(folder);
        const Result result = outcome(api.request(QStringLiteral("/api/status")));
        if (failure.isEmpty()) {
            QVERIFY2(result.failure.isEmpty(), qPrintable(result.failure));
            QVERIFY(result.reply->is_object());
        } else if (failure == QLatin1String("decoding")) {
            QVERIFY(result.format);
            QVERIFY2(result.failure.startsWith(QStringLiteral("Ответ службы не является JSON")), qPrintable(result.failure));
        } else {
            QVERIFY(result.format);
            QCOMPARE(result.failure, failure);
        }
    }

    void bodies_data()
    {
        QTest::addColumn<bool>("withValue");
        QTest::addColumn<bool>("withBytes");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("none") << false << false << QByteArray() << QByteArray();
        QTest::newRow("value") << true << false << QByteArray("application/json; charset=utf-8")
                               << QByteArray("{\"query\":\"счёт\"}");
        QTest::newRow("bytes") << false << true << QByteArray("application/octet-stream") << QByteArray("\x00\x01\xffraw", 6);
        QTest::newRow("both: bytes only") << true << true << QByteArray("application/octet-stream")
                                          << QByteArray("\x00\x01\xffraw", 6);
    }

    void bodies()
    {
        QFETCH(bool, withValue);
        QFETCH(bool, withBytes);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, sent);
        zelvora::test::TempHome home;
        const QString folder = home.file(QStringLiteral("messaging"));
        MessagingStandIn service(folder);
        MessagingLocalApi api(folder);
        std::optional<Json> value;
        if (withValue)
            value = Json::parse("{\"query\":\"счёт\"}");
        std::optional<QByteArray> bytes;
        if (withBytes)
            bytes = QByteArray("\x00\x01\xffraw", 6);
        const Result result = outcome(api.request(QStringLiteral("/api/resolve/telegram"), QStringLiteral("POST"), value, bytes));
        QCOMPARE(result.failure, QStringLiteral("Укажите точный @username или me для «Избранного»"));
        const Json entry = service.log().back();
        QCOMPARE(QString::fromStdString(entry["method"].get<std::string>()), QStringLiteral("POST"));
        QCOMPARE(QByteArray::fromStdString(entry["headers"].value("content-type", "")), contentType);
        QCOMPARE(QByteArray::fromStdString(entry["headers"]["authorization"].get<std::string>()),
                 QByteArray("Bearer stand-in-token"));
        const QByteArray body = entry.contains("body_base64")
                                    ? QByteArray::fromBase64(QByteArray::fromStdString(entry["body_base64"].get<std::string>()))
                                    : QByteArray::fromStdString(entry["body"].get<std::string>());
        QCOMPARE(body, sent);
    }

    // What goes on the wire: the bearer header of an empty token, the
    // address, and a connection closed by the client after its reply.
    void wireAndForcedClose()
    {
        zelvora::test::TempHome home;
        const QString folder = home.file(QStringLiteral("messaging"));
        RawServer raw;
        writeConnection(folder, connectionText(raw.server.serverPort(), ""));
        MessagingLocalApi api(folder);
        zelvora::test::Outcome<Json> out;
        auto runner = zelvora::test::capture(api.request(QStringLiteral("/api/contacts/telegram?query=a%20b")), &out);
        QTRY_VERIFY(raw.headArrived());
        QVERIFY2(raw.received.startsWith("GET /api/contacts/telegram?query=a%20b HTTP/1.1\r\n"), raw.received.constData());
        QVERIFY2(raw.received.contains("\r\nAuthorization: Bearer \r\n"), raw.received.constData());
        QVERIFY(!raw.received.toLower().contains("content-type"));
        raw.socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8\r\n"
                          "Connection: keep-alive\r\n\r\n{\"a\":1}\n");
        zelvora::test::finish(out);
        MESSAGING_JSON_COMPARE((*out.value)["a"], Json(1));
        // Kept alive by the server, closed by the client all the same.
        QTRY_VERIFY(!raw.socket || raw.socket->state() != QAbstractSocket::ConnectedState);
    }

    void headTimeOut()
    {
        zelvora::test::TempHome home;
        const QString folder = home.file(QStringLiteral("messaging"));
        RawServer raw;
        writeConnection(folder, connectionText(raw.server.serverPort(), "t"));
        quillon::TestClock clock;
        MessagingLocalApi api(folder, clock, {});
        zelvora::test::Outcome<Json> out;
        auto runner = zelvora::test::capture(api.request(QStringLiteral("/api/status")), &out);
        QTRY_VERIFY(raw.headArrived());
        QTest::qWait(20);
        clock.advance(69'999);
        QCoreApplication::processEvents();
        QVERIFY(!out.done);
        clock.advance(1);
        QTRY_VERIFY(out.done);
        QCOMPARE(zelvora::test::failureText(out.failure), QStringLiteral("Служба мессенджеров не ответила вовремя"));
        QTRY_VERIFY(!raw.socket || raw.socket->state() != QAbstractSocket::ConnectedState);
    }

    void stalledBodyEndsAtItsLimit()
    {
        zelvora::test::TempHome home;
        const QString folder = home.file(QStringLiteral("messaging"));
        RawServer raw;
        writeConnection(folder, connectionText(raw.server.serverPort(), "t"));
        quillon::TestClock clock;
        const quillon::MessagingLimits limits;
        MessagingLocalApi api(folder, clock, limits);
        zelvora::test::Outcome<Json> out;
        auto runner = zelvora::test::capture(api.request(QStringLiteral("/api/status")), &out);
        QTRY_VERIFY(raw.headArrived());
        // The head and part of the body, then nothing.
        raw.socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":");
        QTest::qWait(50);
        clock.advance(limits.bodyMs - 1);
        QTest::qWait(20);
        QVERIFY(!out.done);
        clock.advance(1);
        QTRY_VERIFY(out.done);
        QCOMPARE(zelvora::test::failureText(out.failure), QStringLiteral("Служба мессенджеров не передала ответ вовремя"));
        QTRY_VERIFY(!raw.socket || raw.socket->state() != QAbstractSocket::ConnectedState);
    }

    void refusedConnection()
    {
        zelvora::test::TempHome home;
        const QString folder = home.file(QStringLiteral("messaging"));
        quint16 port = 0;
        {
            QTcpServer closed;
            closed.listen(QHostAddress::LocalHost, 0);
            port = closed.serverPort();
        }
        writeConnection(folder, connectionText(port, "t"));
        MessagingLocalApi api(folder);
        const Result result = outcome(api.request(QStringLiteral("/api/status")));
        QVERIFY(!result.format);
        QVERIFY2(result.failure.startsWith(QStringLiteral("Нет связи со службой мессенджеров")), qPrintable(result.failure));
    }

    void startNeverStarts()
    {
        zelvora::test::TempHome home;
        const QString folder = home.file(QStringLiteral("messaging"));
        MessagingStandIn service(folder);
        MessagingLocalApi api(folder);
        for (int i = 0; i < 2; ++i) {
            try {
                zelvora::test::awaitTask(api.start());
                QFAIL("start succeeded");
            } catch (const FormatError &e) {
                QCOMPARE(e.text(), QStringLiteral("Служба для этой платформы ещё не установлена"));
            }
        }
        QVERIFY(service.requests().isEmpty());
    }

    void encodeComponent_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("space") << QStringLiteral("a b") << QStringLiteral("a%20b");
        QTest::newRow("cyrillic") << QStringLiteral("счёт") << QStringLiteral("%D1%81%D1%87%D1%91%D1%82");
        QTest::newRow("reserved") << QStringLiteral("x/y?z&w=#+") << QStringLiteral("x%2Fy%3Fz%26w%3D%23%2B");
        QTest::newRow("unreserved") << QStringLiteral("A-z_0.~!*'()") << QStringLiteral("A-z_0.~!*'()");
    }

    void encodeComponent()
    {
        QFETCH(QString, text);
        QFETCH(QString, encoded);
        QCOMPARE(MessagingLocalApi::encodeComponent(text), encoded);
    }
};

ZELVORA_TEST(MessagingClientTest)
#include "messaging_client_test.moc"
