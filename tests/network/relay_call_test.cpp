#include "link_rig.h"

#include "relay_client.h"

#include <QTemporaryDir>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;
using quillon::RelayFailure;

namespace {

Json rawRoute(const QString &path, int status, const char *raw)
{
    Json r = Json::object();
    r["method"] = "GET";
    r["path"] = path.toStdString();
    r["status"] = status;
    r["raw"] = raw;
    return r;
}

} // namespace

class RelayCallTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refusals_data();
    void refusals();
    void bareListBecomesItems();
    void proxyPageIsADecodeFailure();
    void plainHttpOnlyToThisComputer_data();
    void plainHttpOnlyToThisComputer();
    void bearerOnlyWhileSignedIn();
    void postSendsCompactJson();
    void headTimeOutClosesTheRequest_data();
    void headTimeOutClosesTheRequest();
    void deleteNeedsExactly200();
    void commandWithoutListedJobHasNoSigner();
    void commandCarryingSecurityGoesAsIs();
    void stopToAnotherHostGoesUnsigned();
    void httpsWithTheTestAuthority();
    void unknownAuthorityIsRefused();
};

void RelayCallTest::refusals_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("detail");
    QTest::newRow("validation list") << 422 << QStringLiteral("{\"detail\": [{\"loc\": [\"body\"]}]}")
                                     << QStringLiteral("Проверьте имя аккаунта, пароль и название устройства.");
    QTest::newRow("no detail") << 500 << QStringLiteral("{}") << QStringLiteral("Ошибка сервера");
    QTest::newRow("null detail") << 503 << QStringLiteral("{\"detail\": null}") << QStringLiteral("Ошибка сервера");
    QTest::newRow("empty detail") << 403 << QStringLiteral("{\"detail\": \"\"}") << QStringLiteral("Ошибка сервера");
    QTest::newRow("blank detail") << 400 << QStringLiteral("{\"detail\": \" \\n\"}") << QStringLiteral("Ошибка сервера");
    QTest::newRow("text detail") << 409 << QStringLiteral("{\"detail\": \"Имя занято\"}") << QStringLiteral("Имя занято");
}

void RelayCallTest::refusals()
{
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, detail);
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(Json::array({route(QStringLiteral("GET"), QStringLiteral("/api/thing"), status,
                                       Json::parse(body.toStdString()))}));
    const auto link = rig.link(relay.base());
    try {
        awaitTask(link->call(QStringLiteral("/api/thing")));
        QFAIL("no failure");
    } catch (const RelayFailure &failure) {
        QCOMPARE(failure.status(), status);
        QCOMPARE(failure.detail(), detail);
        QCOMPARE(failure.text(), detail);
    }
}

void RelayCallTest::bareListBecomesItems()
{
    LinkRig rig;
    RelayStandIn relay;
    const Json list = Json::parse(R"([{"id": "a"}, 2])");
    relay.setRoutes(Json::array({route(QStringLiteral("GET"), QStringLiteral("/api/list"), 200, list)}));
    const auto link = rig.link(relay.base());
    const Json reply = awaitTask(link->call(QStringLiteral("/api/list")));
    QCOMPARE(reply.size(), std::size_t(1));
    JSON_COMPARE(reply["items"], list);
}

void RelayCallTest::proxyPageIsADecodeFailure()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(Json::array({rawRoute(QStringLiteral("/api/me"), 502, "<html><body>Bad gateway</body></html>")}));
    const auto link = rig.link(relay.base());
    try {
        awaitTask(link->call(QStringLiteral("/api/me")));
        QFAIL("no failure");
    } catch (const RelayFailure &) {
        QFAIL("a proxy page is no relay refusal");
    } catch (const quillon::RelayDecodeError &e) {
        QCOMPARE(e.status(), 502);
    }
}

void RelayCallTest::plainHttpOnlyToThisComputer_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("loopback address") << QStringLiteral("http://127.0.0.1:%1/") << true;
    QTest::newRow("localhost") << QStringLiteral("http://localhost:%1/") << true;
    QTest::newRow("LAN address") << QStringLiteral("http://192.168.1.20:%1/") << false;
    QTest::newRow("other host") << QStringLiteral("http://relay.example:%1/") << false;
}

void RelayCallTest::plainHttpOnlyToThisComputer()
{
    QFETCH(QString, base);
    QFETCH(bool, allowed);
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(Json::array({route(QStringLiteral("GET"), QStringLiteral("/api/me"), 200, meReply())}));
    const auto link = rig.link(QUrl(base.arg(relay.port())));
    if (allowed) {
        JSON_COMPARE(awaitTask(link->call(QStringLiteral("/api/me")))["id"], Json("dev-1"));
    } else {
        QCOMPARE(failureOf(link->call(QStringLiteral("/api/me"))), QStringLiteral("Для удалённого сервера нужен HTTPS"));
        QCOMPARE(failureOf(link->callDelete(QStringLiteral("/api/transfers/x"))), QStringLiteral("Нужен HTTPS"));
    }
}

void RelayCallTest::bearerOnlyWhileSignedIn()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes());
    const auto link = rig.link(relay.base());
    awaitTask(link->call(QStringLiteral("/api/me")));
    QVERIFY(!relay.log()[0]["headers"].contains("authorization"));

    awaitTask(link->adoptIdentity(signInResult()));
    relay.clearLog();
    awaitTask(link->call(QStringLiteral("/api/me")));
    JSON_COMPARE(relay.log()[0]["headers"]["authorization"], Json("Bearer token-0123456789abcdef"));
}

void RelayCallTest::postSendsCompactJson()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(Json::array({route(QStringLiteral("POST"), QStringLiteral("/api/register"), 200, Json::object())}));
    const auto link = rig.link(relay.base());
    Json body = Json::object();
    body["username"] = "Ёлка";
    body["n"] = 5.0;
    awaitTask(link->call(QStringLiteral("/api/register"), body));
    const Json entry = relay.log()[0];
    JSON_COMPARE(entry["method"], Json("POST"));
    JSON_COMPARE(entry["headers"]["content-type"], Json("application/json; charset=utf-8"));
    QCOMPARE(QString::fromStdString(entry["body"].get<std::string>()), QString::fromUtf8(body.dump().c_str()));
}

namespace {

QCoro::Task<> dropValue(QCoro::Task<Json> task) { co_await std::move(task); }

} // namespace

void RelayCallTest::headTimeOutClosesTheRequest_data()
{
    QTest::addColumn<QString>("method");
    QTest::newRow("GET") << QStringLiteral("GET");
    QTest::newRow("DELETE") << QStringLiteral("DELETE");
}

void RelayCallTest::headTimeOutClosesTheRequest()
{
    QFETCH(QString, method);
    LinkRig rig;
    RelayStandIn relay;
    Json slow = route(method, QStringLiteral("/api/slow"), 200, Json::object());
    slow["delay_ms"] = 60'000;
    relay.setRoutes(Json::array({slow}));
    const auto link = rig.link(relay.base());
    Outcome<bool> out;
    auto runner = method == QLatin1String("GET") ? captureVoid(dropValue(link->call(QStringLiteral("/api/slow"))), &out)
                                                 : captureVoid(link->callDelete(QStringLiteral("/api/slow")), &out);
    QVERIFY(waitUntil([&] { return relay.log().size() == 1; }));
    // The client learns that the request went out a moment after the relay
    // logged it; until then the connect time-out is the one running.
    QVERIFY(waitUntil([&] { return rig.clock.nextDueIn() == 15'000; }));
    QVERIFY(!out.done);
    rig.clock.advance(14'999);
    QVERIFY(!out.done);
    rig.clock.advance(1);
    QVERIFY(waitUntil([&] { return out.done; }));
    try {
        std::rethrow_exception(out.failure);
    } catch (const quillon::RelayTransportError &e) {
        QCOMPARE(e.kind(), quillon::RelayTransportError::Kind::Timeout);
    }
}

void RelayCallTest::deleteNeedsExactly200()
{
    LinkRig rig;
    RelayStandIn relay;
    Json gone = route(QStringLiteral("DELETE"), QStringLiteral("/api/transfers/t1"), 200, Json::object());
    Json created = route(QStringLiteral("DELETE"), QStringLiteral("/api/transfers/t2"), 204, Json::object());
    relay.setRoutes(Json::array({gone, created}));
    const auto link = rig.link(relay.base());
    awaitTask(link->callDelete(QStringLiteral("/api/transfers/t1")));
    QCOMPARE(failureOf(link->callDelete(QStringLiteral("/api/transfers/t2"))), QStringLiteral("Удаление не выполнено (204)"));
    QCOMPARE(failureOf(link->callDelete(QStringLiteral("/api/transfers/t3"))), QStringLiteral("Удаление не выполнено (404)"));
}

void RelayCallTest::commandWithoutListedJobHasNoSigner()
{
    LinkRig rig;
    RelayStandIn relay;
    const Json jobs = Json::parse(R"([{"id": "job-2", "host_id": "host-9"}])");
    relay.setRoutes(Json::array({route(QStringLiteral("GET"), QStringLiteral("/api/jobs"), 200, jobs)}));
    const auto link = rig.link(relay.base());
    Json body = Json::object();
    body["host_id"] = "host-9";
    body["answer"] = "да";
    QCOMPARE(failureOf(link->call(QStringLiteral("/api/jobs/job-1/question-reply"), body)),
             QStringLiteral("Не определено устройство для подписи"));
    QCOMPARE(relay.requests(), QStringList{QStringLiteral("GET /api/jobs")});
}

void RelayCallTest::commandCarryingSecurityGoesAsIs()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(Json::array({route(QStringLiteral("POST"), QStringLiteral("/api/commands"), 200, Json::object())}));
    const auto link = rig.link(relay.base());
    Json body = Json::object();
    body["host_id"] = "host-9";
    body["security"] = "{\"signed\":true}";
    awaitTask(link->call(QStringLiteral("/api/commands"), body));
    QCOMPARE(relay.requests(), QStringList{QStringLiteral("POST /api/commands")});
    JSON_COMPARE(Json::parse(relay.log()[0]["body"].get<std::string>()), body);
}

void RelayCallTest::stopToAnotherHostGoesUnsigned()
{
    LinkRig rig;
    RelayStandIn relay;
    const Json jobs = Json::parse(R"([{"id": "job-1", "host_id": "host-9"}])");
    Json view = Json::object();
    view["security_core_required"] = false;
    relay.setRoutes(Json::array({route(QStringLiteral("GET"), QStringLiteral("/api/jobs"), 200, jobs),
                                 route(QStringLiteral("GET"), QStringLiteral("/api/hosts/host-9/view"), 200, view),
                                 route(QStringLiteral("POST"), QStringLiteral("/api/jobs/job-1/stop"), 200,
                                       Json::object())}));
    const auto link = rig.link(relay.base());
    Json body = Json::object();
    body["reason"] = "owner";
    awaitTask(link->call(QStringLiteral("/api/jobs/job-1/stop"), body));
    QCOMPARE(relay.requests(), (QStringList{QStringLiteral("GET /api/jobs"), QStringLiteral("GET /api/hosts/host-9/view"),
                                            QStringLiteral("POST /api/jobs/job-1/stop")}));
    JSON_COMPARE(Json::parse(relay.log()[2]["body"].get<std::string>()), body);
}

void RelayCallTest::httpsWithTheTestAuthority()
{
    LinkRig rig;
    const TestCertificates certificates = TestCertificates::make(rig.home.file(QStringLiteral("tls")));
    quillon::addRelayTrustAnchors(certificates.authority());
    RelayStandIn relay(certificates);
    QCOMPARE(relay.base().scheme(), QStringLiteral("https"));
    relay.setRoutes(Json::array({route(QStringLiteral("GET"), QStringLiteral("/api/me"), 200, meReply())}));
    const auto link = rig.link(relay.base());
    JSON_COMPARE(awaitTask(link->call(QStringLiteral("/api/me")))["username"], Json("owner"));
}

void RelayCallTest::unknownAuthorityIsRefused()
{
    LinkRig rig;
    // A leaf whose authority this process never added.
    const TestCertificates certificates = TestCertificates::make(rig.home.file(QStringLiteral("other-tls")));
    RelayStandIn relay(certificates);
    relay.setRoutes(Json::array({route(QStringLiteral("GET"), QStringLiteral("/api/me"), 200, meReply())}));
    const auto link = rig.link(relay.base());
    try {
        awaitTask(link->call(QStringLiteral("/api/me")));
        QFAIL("an unknown authority was accepted");
    } catch (const quillon::RelayTransportError &e) {
        QCOMPARE(e.kind(), quillon::RelayTransportError::Kind::Tls);
    }
    QVERIFY(relay.log().empty());
}

ZELVORA_TEST(RelayCallTest)

#include "relay_call_test.moc"
