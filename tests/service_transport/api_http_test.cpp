#include "transport_rig.h"

#include "clock.h"
#include "errors.h"

using namespace quillon;
using namespace zelvora::test;

namespace {

const QString kRefused = QStringLiteral("Адрес сервиса не разрешён");
const QString kUnconfirmed = QStringLiteral("Не удалось получить подтверждённый ответ сервиса");

QString dumped(const Json &value)
{
    return QString::fromStdString(value.dump());
}

QUrl address(const char *text)
{
    return QUrl(QString::fromLatin1(text));
}

Json object(const char *key, const Json &value)
{
    Json o = Json::object();
    o[key] = value;
    return o;
}

Json rawRoute(const QString &path, int status, const QString &raw)
{
    Json r = route(QStringLiteral("*"), path, status, Json());
    r.erase("body");
    r["raw"] = raw.toStdString();
    r["headers"] = object("Content-Type", "application/json");
    return r;
}

Json fileRoute(const QString &path, const QString &file, bool chunked = false)
{
    Json r = route(QStringLiteral("*"), path, 200, Json());
    r.erase("body");
    r["file"] = file.toStdString();
    r["headers"] = object("Content-Type", "application/json");
    r["chunked"] = chunked;
    return r;
}

// A JSON object of exactly this many bytes.
QByteArray objectOfSize(qsizetype size)
{
    const QByteArray open = "{\"padding\":\"";
    const QByteArray close = "\"}";
    return open + QByteArray(size - open.size() - close.size(), 'x') + close;
}

} // namespace

class ServiceHttpTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TransportRig> rig;

private slots:
    void initTestCase() { rig = std::make_unique<TransportRig>(); }
    void cleanupTestCase() { rig.reset(); }
    void init()
    {
        rig->providers->setRoutes(Json::array());
        rig->providers->clearLog();
        rig->tunnel->clear();
    }

    void refusedAddressesMakeNoConnection_data()
    {
        QTest::addColumn<QUrl>("uri");
        QTest::newRow("http") << address("http://oauth.yandex.ru/token");
        QTest::newRow("user information") << address("https://user@oauth.yandex.ru/token");
        QTest::newRow("user and password") << address("https://user:secret@oauth.yandex.ru/token");
        QTest::newRow("fragment") << address("https://oauth.yandex.ru/token#part");
        QTest::newRow("empty fragment") << address("https://oauth.yandex.ru/token#");
        QTest::newRow("port 8443") << address("https://oauth.yandex.ru:8443/token");
        QTest::newRow("port 80") << address("https://oauth.yandex.ru:80/token");
        QTest::newRow("google authorization") << address("https://accounts.google.com/o/oauth2/v2/auth");
        QTest::newRow("unlisted host") << address("https://yandex.ru/token");
        QTest::newRow("listed host's subdomain") << address("https://x.oauth.yandex.ru/token");
        QTest::newRow("trailing dot") << address("https://oauth.yandex.ru./token");
        QTest::newRow("loopback") << address("https://127.0.0.1/token");
    }
    void refusedAddressesMakeNoConnection()
    {
        QFETCH(QUrl, uri);
        rig->providers->setRoutes(Json::array({route("*", "/token", 200, Json::object())}));
        ServiceHttp http;
        QCOMPARE(failureOf(http.call(uri)), kRefused);
        QCOMPARE(rig->tunnel->targets(), QStringList());
        QCOMPARE(rig->providers->log().size(), std::size_t(0));
    }

    void everyListedHostIsReachedUnderItsName()
    {
        rig->providers->setRoutes(Json::array({route("GET", "/probe", 200, object("ok", true))}));
        ServiceHttp http;
        for (const QString &host : serviceHttpHosts()) {
            const ServiceHttpResult result = awaitTask(http.call(QUrl(QStringLiteral("https://%1/probe").arg(host))));
            QCOMPARE(result.status, 200);
            QCOMPARE(dumped(result.body), dumped(object("ok", true)));
        }
        const ServiceHttpResult explicitPort =
            awaitTask(http.call(address("https://oauth.yandex.ru:443/probe?x=1")));
        QCOMPARE(explicitPort.status, 200);
        QStringList hosts;
        for (const Json &entry : rig->providers->log())
            hosts << QString::fromStdString(entry["headers"]["host"].get<std::string>());
        QCOMPARE(hosts, serviceHttpHosts() + QStringList{QStringLiteral("oauth.yandex.ru:443")});
        QCOMPARE(rig->providers->requests().last(), QStringLiteral("GET /probe?x=1"));
    }

    void statusesComeBackUnchecked_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("raw");
        QTest::addColumn<Json>("body");
        QTest::newRow("204 without a body") << 204 << QString() << Json::object();
        QTest::newRow("302 with a body") << 302 << QStringLiteral("{\"moved\":true}") << object("moved", true);
        QTest::newRow("302 without a body") << 302 << QString() << Json::object();
        QTest::newRow("401") << 401 << QStringLiteral("{\"error\":\"invalid_token\"}") << object("error", "invalid_token");
        QTest::newRow("503") << 503 << QStringLiteral("{}") << Json::object();
    }
    void statusesComeBackUnchecked()
    {
        QFETCH(int, status);
        QFETCH(QString, raw);
        QFETCH(Json, body);
        Json answer = rawRoute(QStringLiteral("/v1/disk/resources"), status, raw);
        answer["headers"]["Location"] = "https://login.yandex.ru/elsewhere";
        rig->providers->setRoutes(Json::array({answer, route("*", "/elsewhere", 200, object("visited", true))}));
        ServiceHttp http;
        const ServiceHttpResult result = awaitTask(http.call(address("https://cloud-api.yandex.net/v1/disk/resources")));
        QCOMPARE(result.status, status);
        QCOMPARE(dumped(result.body), dumped(body));
        QCOMPARE(rig->providers->requests(), QStringList{QStringLiteral("GET /v1/disk/resources")});
    }

    void repliesThatAreNoObjectFail_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty array") << QByteArray("[]");
        QTest::newRow("array") << QByteArray("[{\"a\":1}]");
        QTest::newRow("number") << QByteArray("5");
        QTest::newRow("not JSON") << QByteArray("<html>proxy error</html>");
        QTest::newRow("not UTF-8") << QByteArray("{\"a\":\"\xff\"}");
        QTest::newRow("two values") << QByteArray("{}{}");
    }
    void repliesThatAreNoObjectFail()
    {
        QFETCH(QByteArray, bytes);
        const QString file = rig->path(QStringLiteral("reply.bin"));
        writeFile(file, bytes);
        rig->providers->setRoutes(Json::array({fileRoute(QStringLiteral("/info"), file)}));
        ServiceHttp http;
        QCOMPARE(failureOf(http.call(address("https://login.yandex.ru/info"))), kUnconfirmed);
    }

    void bodyCapIsExact_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("at the cap") << qsizetype(2'097'152) << false << true;
        QTest::newRow("at the cap, chunked") << qsizetype(2'097'152) << true << true;
        QTest::newRow("one byte more") << qsizetype(2'097'153) << false << false;
        QTest::newRow("one byte more, chunked") << qsizetype(2'097'153) << true << false;
        QTest::newRow("far over, chunked") << qsizetype(9'000'000) << true << false;
    }
    void bodyCapIsExact()
    {
        QFETCH(qsizetype, size);
        QFETCH(bool, chunked);
        QFETCH(bool, accepted);
        const QString file = rig->path(QStringLiteral("large.json"));
        writeFile(file, objectOfSize(size));
        rig->providers->setRoutes(Json::array({fileRoute(QStringLiteral("/v1.0/me/messages"), file, chunked)}));
        ServiceHttp http;
        const QUrl uri = address("https://graph.microsoft.com/v1.0/me/messages");
        if (!accepted) {
            QCOMPARE(failureOf(http.call(uri)), kUnconfirmed);
            return;
        }
        const ServiceHttpResult result = awaitTask(http.call(uri));
        QCOMPARE(result.body["padding"].get<std::string>().size(), std::size_t(size - 14));
    }

    void postWithoutBodySaysSo()
    {
        rig->providers->setRoutes(Json::array({route("POST", "/revoke", 200, Json::object())}));
        ServiceHttp http;
        QCOMPARE(awaitTask(http.call(address("https://oauth2.googleapis.com/revoke?token=t"), "POST")).status, 200);
        const Json entry = rig->providers->log().at(0);
        QCOMPARE(QString::fromStdString(entry["headers"].value("content-length", "")), QStringLiteral("0"));
        QCOMPARE(QString::fromStdString(entry["body"].get<std::string>()), QString());
    }

    void exchangeFailsAtItsLimit()
    {
        Json slow = route("POST", "/token", 200, Json::object());
        slow["delay_ms"] = 120'000;
        rig->providers->setRoutes(Json::array({slow}));
        TestClock clock;
        const ServiceHttp http(clock);
        Outcome<ServiceHttpResult> out;
        auto runner = capture(http.call(address("https://oauth.mail.ru/token"), "POST"), &out);
        QVERIFY(waitUntil([&] { return rig->providers->log().size() == 1; }));
        // The connection is up: only the exchange limit is still running.
        QVERIFY(waitUntil([&] { return clock.activeTimers() == 1; }));
        clock.advance(ServiceHttpLimits::kExchangeMs - 1);
        QVERIFY(!out.done);
        clock.advance(1);
        QVERIFY(waitUntil([&] { return out.done; }));
        QCOMPARE(failureText(out.failure), kUnconfirmed);
    }

    void connectionFailsAtItsLimit()
    {
        // A server that accepts TCP and never answers TLS.
        Json silent = Json::object();
        silent["tls"] = false;
        rig->mail->script(Json::array({silent}));
        const int before = rig->mail->accepted();
        rig->tunnel->route(QStringLiteral("graph.microsoft.com"), 443, rig->mail->port());
        TestClock clock;
        const ServiceHttp http(clock);
        Outcome<ServiceHttpResult> out;
        auto runner = capture(http.call(address("https://graph.microsoft.com/v1.0/me")), &out);
        QVERIFY(waitUntil([&] { return rig->mail->accepted() == before + 1; }));
        clock.advance(ServiceHttpLimits::kConnectMs - 1);
        QVERIFY(!out.done);
        clock.advance(1);
        QVERIFY(waitUntil([&] { return out.done; }));
        rig->tunnel->route(QStringLiteral("graph.microsoft.com"), 443, rig->providers->port());
        QCOMPARE(failureText(out.failure), kUnconfirmed);
    }

    void formIsEncodedInItsOrder()
    {
        rig->providers->setRoutes(Json::array({route("POST", "/token", 200, object("access_token", "t"))}));
        ServiceHttp http;
        const ServiceHttpHeaders headers{{QStringLiteral("Content-Type"), QStringLiteral("text/plain")},
                                         {QStringLiteral("Authorization"), QStringLiteral("Basic Y2xpZW50")}};
        const ServiceHttpForm form{{QStringLiteral("value"), QStringLiteral("a ä")},
                                   {QStringLiteral("b c"), QStringLiteral("x&y=z+1/2")},
                                   {QStringLiteral("kept"), QStringLiteral("-_.!~*'()")},
                                   {QStringLiteral("empty"), QString()}};
        const ServiceHttpResult result =
            awaitTask(http.call(address("https://oauth.yandex.ru/token"), "POST", headers, std::nullopt, form));
        QCOMPARE(dumped(result.body), dumped(object("access_token", "t")));
        const Json entry = rig->providers->log().at(0);
        QCOMPARE(QString::fromStdString(entry["body"].get<std::string>()),
                 QStringLiteral("value=a+%C3%A4&b+c=x%26y%3Dz%2B1%2F2&kept=-_.!~*'()&empty="));
        QCOMPARE(QString::fromStdString(entry["headers"]["content-type"].get<std::string>()), QStringLiteral("application/x-www-form-urlencoded; charset=utf-8"));
        QCOMPARE(QString::fromStdString(entry["headers"]["authorization"].get<std::string>()), QStringLiteral("Basic Y2xpZW50"));
    }

    void headersCannotAddLines_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::newRow("CRLF in a value") << QStringLiteral("Authorization") << QStringLiteral("Bearer t\r\nX-Other: 1");
        QTest::newRow("LF in a value") << QStringLiteral("Authorization") << QStringLiteral("Bearer t\nX: 1");
        QTest::newRow("colon in a name") << QStringLiteral("X-A: b") << QStringLiteral("c");
        QTest::newRow("empty name") << QString() << QStringLiteral("c");
    }
    void headersCannotAddLines()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        ServiceHttp http;
        const ServiceHttpHeaders headers{{name, value}};
        QCOMPARE(failureOf(http.call(address("https://login.yandex.ru/info"), "GET", headers)), kUnconfirmed);
        QCOMPARE(rig->tunnel->targets(), QStringList());
    }

    void jsonBodyWinsOverForm()
    {
        rig->providers->setRoutes(Json::array({route("POST", "/v1.0/me/sendMail", 202, Json::object())}));
        ServiceHttp http;
        Json body = Json::object();
        body["subject"] = "Привет";
        body["n"] = 5;
        const ServiceHttpForm form{{QStringLiteral("a"), QStringLiteral("b")}};
        const ServiceHttpResult result = awaitTask(
            http.call(address("https://graph.microsoft.com/v1.0/me/sendMail"), "POST", {}, body, form));
        QCOMPARE(result.status, 202);
        const Json entry = rig->providers->log().at(0);
        QCOMPARE(QString::fromStdString(entry["body"].get<std::string>()), dumped(body));
        QCOMPARE(QString::fromStdString(entry["headers"]["content-type"].get<std::string>()), QStringLiteral("application/json; charset=utf-8"));
    }

    void trustComesFromTheExplicitCall()
    {
        // A stand-in whose CA this process has never trusted.
        const TestCertificates other = TestCertificates::make(
            rig->path(QStringLiteral("other-ca")), {QString::fromLatin1(serviceHost::gmail)});
        RelayStandIn stranger(other);
        stranger.setRoutes(Json::array({route("GET", "/gmail/v1/users/me/profile", 200, object("ok", true))}));
        rig->tunnel->route(QString::fromLatin1(serviceHost::gmail), 443, stranger.port());
        const QUrl uri = address("https://gmail.googleapis.com/gmail/v1/users/me/profile");
        ServiceHttp http;
        QCOMPARE(failureOf(http.call(uri)), kUnconfirmed);
        QCOMPARE(stranger.log().size(), std::size_t(0));
        addServiceTrustAnchors(other.authority());
        QCOMPARE(dumped(awaitTask(http.call(uri)).body), dumped(object("ok", true)));
        rig->tunnel->route(QString::fromLatin1(serviceHost::gmail), 443, rig->providers->port());
    }

    void hostNameIsChecked()
    {
        // A trusted CA whose leaf names only 127.0.0.1.
        const TestCertificates loopbackOnly = TestCertificates::make(rig->path(QStringLiteral("loopback-ca")));
        addServiceTrustAnchors(loopbackOnly.authority());
        RelayStandIn misnamed(loopbackOnly);
        misnamed.setRoutes(Json::array({route("GET", "/v1/userinfo", 200, object("ok", true))}));
        rig->tunnel->route(QString::fromLatin1(serviceHost::googleUserinfo), 443, misnamed.port());
        ServiceHttp http;
        QCOMPARE(failureOf(http.call(address("https://openidconnect.googleapis.com/v1/userinfo"))), kUnconfirmed);
        rig->tunnel->route(QString::fromLatin1(serviceHost::googleUserinfo), 443, rig->providers->port());
        QCOMPARE(misnamed.log().size(), std::size_t(0));
    }

    void droppedConnectionFails()
    {
        // The reply promises more than it sends before the server closes.
        Json script = Json::object();
        script["steps"] = Json::array({mailExpect(QStringLiteral("POST /token HTTP/1.1")),
                                       mailSend(QStringLiteral("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                               "Content-Length: 100\r\n\r\n{\"a\":")),
                                       object("close", true)});
        rig->mail->script(Json::array({script}));
        rig->tunnel->route(QString::fromLatin1(serviceHost::googleToken), 443, rig->mail->port());
        ServiceHttp http;
        const QString failure = failureOf(http.call(address("https://oauth2.googleapis.com/token"), "POST"));
        rig->tunnel->route(QString::fromLatin1(serviceHost::googleToken), 443, rig->providers->port());
        QCOMPARE(failure, kUnconfirmed);
    }
};

ZELVORA_TEST(ServiceHttpTest)
#include "api_http_test.moc"
