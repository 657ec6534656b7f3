/*
 * Drives the power-on exchange against a scripted local TLS device, then checks both the outcome
 * and what reached the device. One device and one set of certificates serve the whole run, and its
 * scenario and log are reset before each row, so request counts belong to that row alone. A
 * returned status means the power-on was not confirmed, an empty one that it was. The counts
 * follow the two steps: an Identify request without credentials draws a digest challenge, then the
 * power request answers it. A count of 1 means the exchange stopped after Identify, 0 that no
 * request was sent.
 */
#include "amt_rig.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <memory>

using namespace amt_test;
using quillon::Json;

using namespace std::chrono_literals;

namespace {
// Rows of the exchange table; kept out of the class, whose declaration the
// meta-object compiler reads.
void addExchangeRows();
} // namespace

class AmtExchangeTest : public QObject {
    Q_OBJECT

    QTemporaryDir _folder;
    // Written below _folder, whose destructor removes the directory. Members are destroyed in
    // reverse order, so the files outlast everything declared after the folder.
    AmtCertificates _certificates;
    std::unique_ptr<AmtStandIn> _device;

    // Runs one exchange with the right pin after loading the scenario as JSON. within_ bounds the
    // whole operation, while limits bounds single steps such as the handshake or one request. The
    // trailing underscore keeps the parameter from hiding the within() function that the body
    // calls.
    wake::Status powerOn(const QByteArray &scenario, wake::Limits limits = {}, std::chrono::milliseconds within_ = 20s)
    {
        _device->setScenario(Json::parse(scenario.toStdString()));
        return powerOnAt(config(_certificates.valid.sha256), _device->port(), within(within_), limits);
    }

private slots:
    void initTestCase()
    {
        _certificates = AmtCertificates::make(_folder.path());
        _device = std::make_unique<AmtStandIn>(_certificates.valid);
    }

    void cleanupTestCase() { _device.reset(); }

    // Qt Test calls this before every data row, not just once per test function. Without it a
    // scenario such as the 30 s delay would leak into the next test, and its requests would be
    // counted there.
    void init()
    {
        _device->setScenario(Json::object());
        _device->clear();
    }

    void exchange_data()
    {
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<bool>("confirmed");
        QTest::addColumn<int>("requests");
        // The columns must exist before the first row is added, and their order must match the
        // values each row streams.
        addExchangeRows();
    }

    void exchange()
    {
        QFETCH(QByteArray, scenario);
        QFETCH(bool, confirmed);
        QFETCH(int, requests);
        const wake::Status status = powerOn(scenario);
        // Confirmation is the absence of a status. The row "ReturnValue 1" sends both requests,
        // yet its status holds a value, so confirmed is false.
        QCOMPARE(!status.has_value(), confirmed);
        const Json log = _device->log();
        // Nothing is retried and no redirect is followed.
        QCOMPARE(int(log.size()), requests);
        // The first request must carry no credentials, as no nonce is known before the challenge.
        // log[0] exists because the size check above leaves the function on a mismatch and every
        // row expects 1 or 2.
        QCOMPARE(member(log[0], "authorization"), QString());
        if (requests == 2)
            QVERIFY(!log[1]["authorization"].get<std::string>().empty());
    }

    // The request goes to the configured device in every part but the
    // connection's address.
    void requestsNameTheDevice_data()
    {
        QTest::addColumn<QByteArray>("endpoint");
        QTest::addColumn<QByteArray>("host");
        QTest::newRow("IPv4") << QByteArray("https://192.168.1.10:16993/wsman") << QByteArray("192.168.1.10:16993");
        QTest::newRow("IPv6") << QByteArray("https://[fd00::1]:16993/wsman") << QByteArray("[fd00::1]:16993");
    }

    void requestsNameTheDevice()
    {
        QFETCH(QByteArray, endpoint);
        QFETCH(QByteArray, host);
        // The upper-case pin must be accepted, so the case of its hex digits makes no difference.
        // The endpoint's address is never contacted: the connection goes to the local device,
        // while the Host header and the To element still carry the endpoint.
        QVERIFY(!powerOnAt(config(_certificates.valid.sha256.toUpper(), endpoint), _device->port(), within(20s)));
        const Json log = _device->log();
        QCOMPARE(int(log.size()), 2);
        const Json &identify = log[0];
        const Json &power = log[1];
        for (const Json *entry : {&identify, &power}) {
            QCOMPARE(member(*entry, "method"), QStringLiteral("POST"));
            QCOMPARE(member(*entry, "target"), QStringLiteral("/wsman"));
            QCOMPARE(member(*entry, "host"), QString::fromLatin1(host));
            QCOMPARE(member(*entry, "content_type"), QStringLiteral("application/soap+xml;charset=UTF-8"));
        }
        QCOMPARE(QByteArray::fromStdString(identify["body"].get<std::string>()), wake::identifySOAP());
        QCOMPARE(member(power, "authorized"), QStringLiteral("true"));
        const QString body = QString::fromStdString(power["body"].get<std::string>());
        QVERIFY(body.contains(QStringLiteral("<a:To>") + QString::fromLatin1(endpoint) + QStringLiteral("</a:To>")));
        static const QRegularExpression messageId(QStringLiteral("<a:MessageID>uuid:([0-9a-f]{32})</a:MessageID>"));
        const QString id = messageId.match(body).captured(1);
        QVERIFY2(!id.isEmpty(), qPrintable(body));
        // The message id is the digest's client nonce too.
        QVERIFY(QString::fromStdString(power["authorization"].get<std::string>())
                    .contains(QStringLiteral("cnonce=\"") + id + QLatin1Char('"')));
    }

    // Two runs share one log, so entries 0 and 2 are Identify and entries 1 and 3 are the power
    // requests. The configuration is the same both times, so the bodies can differ only through
    // something made anew for each run.
    void messageIdsDiffer()
    {
        QVERIFY(!powerOn("{}"));
        QVERIFY(!powerOn("{}"));
        const Json log = _device->log();
        QCOMPARE(int(log.size()), 4);
        QVERIFY(log[1]["body"] != log[3]["body"]);
    }

    // The pin test runs before any request byte is written.
    void pinTest_data()
    {
        QTest::addColumn<QString>("leaf");
        QTest::addColumn<bool>("rightPin");
        QTest::newRow("wrong pin on a valid leaf") << QStringLiteral("valid") << false;
        QTest::newRow("expired leaf with the right pin") << QStringLiteral("expired") << true;
        QTest::newRow("leaf not valid yet with the right pin") << QStringLiteral("future") << true;
    }

    void pinTest()
    {
        QFETCH(QString, leaf);
        QFETCH(bool, rightPin);
        const Leaf &chosen = leaf == QLatin1String("valid")     ? _certificates.valid
                             : leaf == QLatin1String("expired") ? _certificates.expired
                                                                : _certificates.future;
        // A device of its own, because the shared one presents the valid leaf only.
        AmtStandIn device(chosen);
        // The wrong pin is the hash of another generated leaf, so it is well formed and can fail
        // only by not matching. In the other rows the pin matches, which leaves the validity dates
        // as the reason to refuse.
        const QByteArray pin = rightPin ? chosen.sha256 : _certificates.expired.sha256;
        QVERIFY(powerOnAt(config(pin), device.port(), within(20s)));
        QCOMPARE(int(device.log().size()), 0);
    }

    void timeLimits_data()
    {
        QTest::addColumn<int>("requestMs");
        QTest::addColumn<int>("contextMs");
        // Long enough for the connection and its handshake on a loaded
        // machine, far short of the device's delay.
        QTest::newRow("request time-out") << 3'000 << 20'000;
        QTest::newRow("context deadline") << 12'000 << 3'000;
    }

    void timeLimits()
    {
        QFETCH(int, requestMs);
        QFETCH(int, contextMs);
        Json slow = Json::object();
        slow["delay_ms"] = 30'000;
        _device->setScenario(slow);
        wake::Limits limits;
        limits.request = std::chrono::milliseconds(requestMs);
        QElapsedTimer clock;
        clock.start();
        const wake::Status status = powerOnAt(config(_certificates.valid.sha256), _device->port(),
                                              within(std::chrono::milliseconds(contextMs)), limits);
        QVERIFY(status);
        // 10 s lies between the 3 s limit under test and the row's other limit, 20 s or 12 s.
        // Passing therefore shows that the shorter limit ended the wait, whichever of the two it
        // was.
        QVERIFY2(clock.elapsed() < 10'000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(int(_device->log().size()), 1);
    }

    void deadlinePassedSendsNothing()
    {
        QVERIFY(powerOnAt(config(_certificates.valid.sha256), _device->port(), within(0ms)));
        QCOMPARE(int(_device->log().size()), 0);
    }

    // A peer that takes the connection and never answers the handshake.
    void handshakeTimeOut()
    {
        // The system completes TCP connections for a listening socket by itself, so the client
        // connects and then waits for handshake bytes that nothing here sends.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        wake::Limits limits;
        limits.handshake = 300ms;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(powerOnAt(config(_certificates.valid.sha256), silent.serverPort(), within(20s), limits));
        QVERIFY2(clock.elapsed() < 10'000, qPrintable(QString::number(clock.elapsed())));
    }

    void connectionRefused()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        // Read before close(), after which the server no longer reports its port. Closing leaves
        // nothing listening there, so the connection is refused.
        const quint16 port = closed.serverPort();
        closed.close();
        QVERIFY(powerOnAt(config(_certificates.valid.sha256), port, within(20s)));
    }

    void invalidConfigurationConnectsNowhere()
    {
        wake::AMTConfig amt = config(_certificates.valid.sha256);
        // The quote makes the configuration invalid. It is tried through the helper and through a
        // client built directly, and neither may reach the device.
        amt.Password = "quote\"";
        QVERIFY(powerOnAt(amt, _device->port(), within(20s)));
        wake::Client client(amt.CertificateSHA256, {QStringLiteral("127.0.0.1"), _device->port()});
        QVERIFY(amt.powerOn(client, within(20s)));
        QCOMPARE(int(_device->log().size()), 0);
    }
};

namespace {

void addExchangeRows()
{
    // The explicit QByteArray matters: a plain const char pointer would be streamed as a QString
    // and not match the column's type.
    const auto row = [](const char *name, const char *scenario, bool confirmed, int requests) {
        QTest::newRow(name) << QByteArray(scenario) << confirmed << requests;
    };
    row("401 with a challenge, then 200", "{}", true, 2);
    row("ReturnValue with blanks around 0", R"({"power": {"return_value": " 0 "}})", true, 2);
    row("chunked reply", R"({"power": {"chunked": true}})", true, 2);
    row("SHA-256 challenge", R"({"challenge": "Digest realm=\"AMT\", nonce=\"n1\", algorithm=SHA-256, qop=\"auth\""})",
        true, 2);
    row("SHA-256 in lower case", R"({"challenge": "Digest realm=\"AMT\", nonce=\"n1\", algorithm=sha-256, qop=auth"})",
        true, 2);
    row("MD5 without qop", R"({"challenge": "Digest realm=\"AMT\", nonce=\"n1\""})", true, 2);
    row("opaque echoed", R"({"challenge": "Digest realm=\"AMT\", nonce=\"n1\", qop=\"auth\", opaque=\"0p4qu3\""})",
        true, 2);
    // Limits are tested from both sides: 16 levels and 65,536 bytes pass here, 17 levels and
    // 65,537 bytes fail below. The size is tried plain, chunked and ended by closing, since each
    // way of framing a body finds its end differently.
    row("16 levels", R"({"power": {"depth": 16}})", true, 2);
    row("65,536 bytes", R"({"power": {"size": 65536}})", true, 2);
    row("65,536 bytes chunked", R"({"power": {"size": 65536, "chunked": true}})", true, 2);
    row("65,536 bytes ending with the connection", R"({"power": {"size": 65536, "until_close": true}})", true, 2);

    row("ReturnValue 1", R"({"power": {"return_value": "1"}})", false, 2);
    row("status 202", R"({"power": {"status": 202}})", false, 2);
    row("status 500", R"({"power": {"status": 500}})", false, 2);
    row("no RelatesTo", R"({"power": {"relates_to": "none"}})", false, 2);
    // Blanks are tolerated around ReturnValue, as a row above shows, but the related id must match
    // exactly.
    row("RelatesTo with blanks around the id", R"({"power": {"relates_to": "blanks"}})", false, 2);
    row("two Body elements", R"({"power": {"bodies": 2}})", false, 2);
    row("document type declaration", R"({"power": {"doctype": true}})", false, 2);
    row("17 levels", R"({"power": {"depth": 17}})", false, 2);
    row("65,537 bytes", R"({"power": {"size": 65537}})", false, 2);
    row("65,537 bytes chunked", R"({"power": {"size": 65537, "chunked": true}})", false, 2);
    row("65,537 bytes ending with the connection", R"({"power": {"size": 65537, "until_close": true}})", false, 2);
    row("wrong password", R"({"password": "another"})", false, 2);
    row("redirect of the power-on", R"({"redirect": "power"})", false, 2);

    // From here on the exchange must end after Identify. Only a 401 with a usable digest challenge
    // leads to the power request, so even a 200 is refused. Answering Basic would have sent the
    // password itself.
    row("Identify answered 200", R"({"identify": "ok"})", false, 1);
    row("401 without a challenge", R"({"identify": "no_header"})", false, 1);
    row("Basic challenge", R"({"challenge": "Basic realm=\"AMT\""})", false, 1);
    row("MD5-sess challenge", R"({"challenge": "Digest realm=\"AMT\", nonce=\"n1\", algorithm=MD5-sess"})", false, 1);
    row("redirect of Identify", R"({"redirect": "identify"})", false, 1);
}

} // namespace

ZELVORA_TEST(AmtExchangeTest)
#include "exchange_test.moc"
