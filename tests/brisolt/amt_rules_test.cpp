#include "test_support.h"

#include "wake/amt.h"

#include <QXmlStreamReader>

namespace {

constexpr char kRulesPin[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Row {
    QByteArray endpoint = "https://10.0.0.5:16993/wsman";
    QByteArray pin = kRulesPin;
    QByteArray username = "admin";
    QByteArray password = "P@ssw0rd";
};

} // namespace

class AmtRulesTest : public QObject {
    Q_OBJECT

private slots:
    void validate_data()
    {
        QTest::addColumn<QByteArray>("endpoint");
        QTest::addColumn<QByteArray>("pin");
        QTest::addColumn<QByteArray>("username");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("accepted");
        const auto row = [](const char *name, Row r, bool accepted) {
            QTest::newRow(name) << r.endpoint << r.pin << r.username << r.password << accepted;
        };
        const auto endpoint = [&row](const char *name, const char *url, bool accepted) {
            Row r;
            r.endpoint = url;
            row(name, r, accepted);
        };
        endpoint("10.0.0.5", "https://10.0.0.5:16993/wsman", true);
        endpoint("172.31.255.254", "https://172.31.255.254:16993/wsman", true);
        endpoint("192.168.1.10", "https://192.168.1.10:16993/wsman", true);
        endpoint("[fd00::1]", "https://[fd00::1]:16993/wsman", true);
        endpoint("[fc00::5]", "https://[fc00::5]:16993/wsman", true);
        endpoint("mapped private", "https://[::ffff:192.168.1.10]:16993/wsman", true);
        endpoint("scheme in capitals", "HTTPS://10.0.0.5:16993/wsman", true);
        endpoint("percent-encoded path", "https://10.0.0.5:16993/%77sman", true);

        endpoint("host name", "https://amt.example:16993/wsman", false);
        endpoint("public address", "https://8.8.8.8:16993/wsman", false);
        endpoint("just past 172.16/12", "https://172.32.0.1:16993/wsman", false);
        endpoint("loopback", "https://127.0.0.1:16993/wsman", false);
        endpoint("mapped public", "https://[::ffff:8.8.8.8]:16993/wsman", false);
        endpoint("link-local v6", "https://[fe80::1]:16993/wsman", false);
        endpoint("v6 with zone", "https://[fd00::1%25eth0]:16993/wsman", false);
        endpoint("v6 without brackets", "https://fd00::1:16993/wsman", false);
        endpoint("v4 in brackets", "https://[10.0.0.5]:16993/wsman", false);
        endpoint("leading zero in v4", "https://10.0.0.05:16993/wsman", false);
        endpoint("three parts", "https://10.0.5:16993/wsman", false);
        endpoint("port 443", "https://10.0.0.5:443/wsman", false);
        endpoint("no port", "https://10.0.0.5/wsman", false);
        endpoint("empty port", "https://10.0.0.5:/wsman", false);
        endpoint("port 016993", "https://10.0.0.5:016993/wsman", false);
        endpoint("path /wsman/", "https://10.0.0.5:16993/wsman/", false);
        endpoint("path /", "https://10.0.0.5:16993/", false);
        endpoint("no path", "https://10.0.0.5:16993", false);
        endpoint("http", "http://10.0.0.5:16993/wsman", false);
        endpoint("user information", "https://admin@10.0.0.5:16993/wsman", false);
        endpoint("user and password", "https://admin:x@10.0.0.5:16993/wsman", false);
        endpoint("empty user information", "https://@10.0.0.5:16993/wsman", false);
        endpoint("query", "https://10.0.0.5:16993/wsman?a=1", false);
        endpoint("bare ?", "https://10.0.0.5:16993/wsman?", false);
        endpoint("fragment", "https://10.0.0.5:16993/wsman#top", false);
        endpoint("bare #", "https://10.0.0.5:16993/wsman#", false);
        endpoint("bad percent escape", "https://10.0.0.5:16993/ws%zzan", false);
        endpoint("line feed", "https://10.0.0.5:16993/wsman\n", false);
        endpoint("empty", "", false);

        Row r;
        r.pin = QByteArray(kRulesPin).toUpper();
        row("pin in capitals", r, true);
        r.pin = QByteArray(kRulesPin).left(63);
        row("pin of 63", r, false);
        r.pin = QByteArray(kRulesPin) + "0";
        row("pin of 65", r, false);
        r.pin = QByteArray(kRulesPin).left(63) + "g";
        row("pin with g", r, false);

        r = Row();
        r.username = QByteArray(64, 'u');
        row("user of 64", r, true);
        r.username = QByteArray(65, 'u');
        row("user of 65", r, false);
        r.username = "";
        row("empty user", r, false);
        r = Row();
        r.password = QByteArray(256, 'p');
        row("password of 256", r, true);
        r.password = QByteArray(257, 'p');
        row("password of 257", r, false);
        r.password = "";
        row("empty password", r, false);
        r.password = "pass word";
        row("blank", r, true);
        r.password = "~!#$%&'()*+,-./:;<=>?@[]^_`{|}";
        row("printable ASCII", r, true);
        r.password = "pass\"word";
        row("double quote", r, false);
        r.password = "pass\\word";
        row("backslash", r, false);
        r.password = "pass\tword";
        row("tab", r, false);
        r.password = "pass\x7fword";
        row("delete", r, false);
        r.password = "пароль";
        row("non-ASCII letter", r, false);
        r = Row();
        r.username = "ad\"min";
        row("quote in user", r, false);
        r.username = "адмін";
        row("non-ASCII user", r, false);
    }

    void validate()
    {
        QFETCH(QByteArray, endpoint);
        QFETCH(QByteArray, pin);
        QFETCH(QByteArray, username);
        QFETCH(QByteArray, password);
        QFETCH(bool, accepted);
        const wake::AMTConfig amt{endpoint, pin, username, password};
        QCOMPARE(!amt.Validate().has_value(), accepted);
        if (!accepted)
            QCOMPARE(QByteArray(amt.Validate()->text), QByteArray("amt_request_not_confirmed"));
    }

    void digestAuthorization_data()
    {
        QTest::addColumn<QByteArray>("challenge");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("uri");
        QTest::addColumn<QByteArray>("username");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("cnonce");
        QTest::addColumn<QByteArray>("expected"); // empty: refused

        // Published examples, responses computed apart from this code.
        QTest::newRow("RFC 2617 MD5")
            << QByteArray("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"")
            << QByteArray("GET") << QByteArray("/dir/index.html") << QByteArray("Mufasa")
            << QByteArray("Circle Of Life") << QByteArray("0a4f113b")
            << QByteArray("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                          "response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5, qop=auth, nc=00000001, "
                          "cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
        const QByteArray rfc7616 = "realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
                                   "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                                   "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
        const QByteArray rfc7616Cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
        const auto rfc7616Header = [&](const char *response, const char *algorithm) -> QByteArray {
            return QByteArray("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
                              "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
                              "response=\"")
                   + response + "\", algorithm=" + algorithm + ", qop=auth, nc=00000001, cnonce=\"" + rfc7616Cnonce
                   + "\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
        };
        QTest::newRow("RFC 7616 SHA-256")
            << QByteArray("Digest " + rfc7616 + ", algorithm=SHA-256") << QByteArray("GET") << QByteArray("/dir/index.html")
            << QByteArray("Mufasa") << QByteArray("Circle of Life") << rfc7616Cnonce
            << rfc7616Header("753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1", "SHA-256");
        QTest::newRow("sha-256 in lower case")
            << QByteArray("Digest " + rfc7616 + ", algorithm=sha-256") << QByteArray("GET") << QByteArray("/dir/index.html")
            << QByteArray("Mufasa") << QByteArray("Circle of Life") << rfc7616Cnonce
            << rfc7616Header("753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1", "SHA-256");
        QTest::newRow("RFC 7616 MD5")
            << QByteArray("Digest " + rfc7616 + ", algorithm=MD5") << QByteArray("GET") << QByteArray("/dir/index.html")
            << QByteArray("Mufasa") << QByteArray("Circle of Life") << rfc7616Cnonce
            << rfc7616Header("8ca523f5e9506fed4657c9700eebdbec", "MD5");
        QTest::newRow("no algorithm is MD5")
            << QByteArray("Digest " + rfc7616) << QByteArray("GET") << QByteArray("/dir/index.html") << QByteArray("Mufasa")
            << QByteArray("Circle of Life") << rfc7616Cnonce << rfc7616Header("8ca523f5e9506fed4657c9700eebdbec", "MD5");
        QTest::newRow("empty algorithm is MD5")
            << QByteArray("Digest " + rfc7616 + ", algorithm=\"\"") << QByteArray("GET") << QByteArray("/dir/index.html")
            << QByteArray("Mufasa") << QByteArray("Circle of Life") << rfc7616Cnonce
            << rfc7616Header("8ca523f5e9506fed4657c9700eebdbec", "MD5");
        QTest::newRow("no qop: the short form, no qop, nc or cnonce, no opaque")
            << QByteArray("Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"")
            << QByteArray("GET") << QByteArray("/dir/index.html") << QByteArray("Mufasa")
            << QByteArray("Circle Of Life") << QByteArray("0a4f113b")
            << QByteArray("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                          "response=\"670fd8c2df070c60b045671b8b24ff02\", algorithm=MD5");
        QTest::newRow("auth-int, auth uses auth; bare values and odd spacing")
            << QByteArray("Digest   realm=testrealm@host.com ,nonce=dcd98b7102dd2f0e8b11d0f600bfb0c093,"
                          "  QOP=\"auth-int, auth\"  ")
            << QByteArray("GET") << QByteArray("/dir/index.html") << QByteArray("Mufasa")
            << QByteArray("Circle Of Life") << QByteArray("0a4f113b")
            << QByteArray("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                          "response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5, qop=auth, nc=00000001, "
                          "cnonce=\"0a4f113b\"");
        QTest::newRow("non-ASCII in a quoted realm is kept")
            << QByteArray("Digest realm=\"r\xc3\xa9" "alm\", nonce=n1") << QByteArray("GET")
            << QByteArray("/dir/index.html") << QByteArray("Mufasa") << QByteArray("Circle Of Life")
            << QByteArray("0a4f113b")
            << QByteArray("Digest username=\"Mufasa\", realm=\"r\xc3\xa9" "alm\", nonce=\"n1\", "
                          "uri=\"/dir/index.html\", response=\"bbaf7d2549b9b3c3e5ead46c54b04e9b\", algorithm=MD5");

        const auto refused = [](const char *name, const QByteArray &challenge) {
            QTest::newRow(name) << challenge << QByteArray("POST") << QByteArray("/wsman") << QByteArray("admin")
                                << QByteArray("P@ssw0rd") << QByteArray("00112233445566778899aabbccddeeff")
                                << QByteArray();
        };
        refused("Basic", "Basic realm=\"Digest:A1B2\"");
        refused("digest in lower case", "digest realm=\"r\", nonce=\"n\"");
        refused("trailing comma", "Digest realm=\"r\", nonce=\"n\",");
        refused("trailing comma and blank", "Digest realm=\"r\", nonce=\"n\", ");
        refused("repeated parameter", "Digest realm=\"r\", nonce=\"n\", realm=\"s\"");
        refused("repeated parameter in another case", "Digest realm=\"r\", nonce=\"n\", Realm=\"s\"");
        refused("MD5-sess", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess");
        refused("SHA-512-256", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256");
        refused("empty realm", "Digest realm=\"\", nonce=\"n\"");
        refused("empty nonce", "Digest realm=\"r\", nonce=\"\"");
        refused("no realm", "Digest nonce=\"n\"");
        refused("no nonce", "Digest realm=\"r\"");
        refused("auth-int alone", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"");
        refused("blank before =", "Digest realm =\"r\", nonce=\"n\"");
        refused("no comma between", "Digest realm=\"r\" nonce=\"n\"");
        refused("line feed in a quoted value", "Digest realm=\"r\nx\", nonce=\"n\"");
        refused("NUL and BEL in a quoted realm", QByteArray("Digest realm=\"Digest:\0\aA1\", nonce=\"n\"", 37));
        refused("tab in a quoted value", "Digest realm=\"r\tx\", nonce=\"n\"");
        refused("escape byte in a bare nonce", "Digest realm=\"r\", nonce=n\x1bx");
        refused("DEL in an opaque", "Digest realm=\"r\", nonce=\"n\", opaque=\"o\x7f\"");
        refused("non-ASCII in a bare value", "Digest realm=\"r\", nonce=n\xc3\xa9");
        refused("name starting with a digit", "Digest 1realm=\"r\", nonce=\"n\"");
        refused("empty bare value", "Digest realm=, nonce=\"n\"");
        refused("scheme word only", "Digest");
        refused("over 4,096 bytes", "Digest realm=\"r\", nonce=\"" + QByteArray(4'096, 'n') + "\"");
    }

    void digestAuthorization()
    {
        QFETCH(QByteArray, challenge);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, uri);
        QFETCH(QByteArray, username);
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, cnonce);
        QFETCH(QByteArray, expected);
        const wake::Result<QByteArray> header =
            wake::DigestAuthorization(challenge, username, password, method, uri, cnonce);
        QCOMPARE(header.failed(), expected.isEmpty());
        if (!header.failed())
            QCOMPARE(header.value(), expected);
    }

    // The challenge may hold exactly 4,096 bytes.
    void challengeCapIsInclusive()
    {
        const QByteArray head = "Digest realm=\"r\", nonce=\"";
        const QByteArray challenge = head + QByteArray(4'096 - head.size() - 1, 'n') + '"';
        QCOMPARE(challenge.size(), 4'096);
        QVERIFY(!wake::DigestAuthorization(challenge, "a", "b", "POST", "/wsman", "c").failed());
    }

    void identifyEnvelope()
    {
        const QByteArray envelope = wake::identifySOAP();
        QCOMPARE(envelope.size(), 175);
        QXmlStreamReader reader(envelope);
        QStringList seen;
        while (!reader.atEnd()) {
            if (reader.readNext() == QXmlStreamReader::StartElement)
                seen << reader.namespaceUri() + QLatin1Char(' ') + reader.name();
        }
        QVERIFY(!reader.hasError());
        QCOMPARE(seen, QStringList({QStringLiteral("http://www.w3.org/2003/05/soap-envelope Envelope"),
                                    QStringLiteral("http://www.w3.org/2003/05/soap-envelope Body"),
                                    QStringLiteral("http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd Identify")}));
    }

    void powerOnEnvelope()
    {
        const QByteArray envelope = wake::AMTPowerOnSOAP("https://10.0.0.5:16993/wsman&<\">'\t", "0123abcd");
        QVERIFY(envelope.contains("<a:To>https://10.0.0.5:16993/wsman&amp;&lt;&#34;&gt;&#39;&#x9;</a:To>"));
        QXmlStreamReader reader(envelope);
        QStringList path;
        QStringList seen;
        while (!reader.atEnd()) {
            const auto token = reader.readNext();
            if (token == QXmlStreamReader::StartElement) {
                QString entry = reader.name().toString();
                if (reader.attributes().hasAttribute(QStringLiteral("Name")))
                    entry += QLatin1Char('[') + reader.attributes().value(QStringLiteral("Name")) + QLatin1Char(']');
                path << entry;
                seen << path.join(QLatin1Char('/'));
            } else if (token == QXmlStreamReader::Characters && !path.isEmpty()) {
                seen << path.join(QLatin1Char('/')) + QStringLiteral(" = ") + reader.text();
            } else if (token == QXmlStreamReader::EndElement) {
                path.removeLast();
            }
        }
        QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
        const QString service = QStringLiteral("http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService");
        const QString anonymous = QStringLiteral("http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous");
        const QStringList expected{
            QStringLiteral("Envelope"),
            QStringLiteral("Envelope/Header"),
            QStringLiteral("Envelope/Header/To"),
            QStringLiteral("Envelope/Header/To = https://10.0.0.5:16993/wsman&<\">'\t"),
            QStringLiteral("Envelope/Header/ReplyTo"),
            QStringLiteral("Envelope/Header/ReplyTo/Address"),
            QStringLiteral("Envelope/Header/ReplyTo/Address = ") + anonymous,
            QStringLiteral("Envelope/Header/Action"),
            QStringLiteral("Envelope/Header/Action = ") + service + QStringLiteral("/RequestPowerStateChange"),
            QStringLiteral("Envelope/Header/MessageID"),
            QStringLiteral("Envelope/Header/MessageID = uuid:0123abcd"),
            QStringLiteral("Envelope/Header/ResourceURI"),
            QStringLiteral("Envelope/Header/ResourceURI = ") + service,
            QStringLiteral("Envelope/Header/SelectorSet"),
            QStringLiteral("Envelope/Header/SelectorSet/Selector[CreationClassName]"),
            QStringLiteral("Envelope/Header/SelectorSet/Selector[CreationClassName] = CIM_PowerManagementService"),
            QStringLiteral("Envelope/Header/SelectorSet/Selector[Name]"),
            QStringLiteral("Envelope/Header/SelectorSet/Selector[Name] = Intel(r) AMT Power Management Service"),
            QStringLiteral("Envelope/Header/SelectorSet/Selector[SystemCreationClassName]"),
            QStringLiteral("Envelope/Header/SelectorSet/Selector[SystemCreationClassName] = CIM_ComputerSystem"),
            QStringLiteral("Envelope/Header/SelectorSet/Selector[SystemName]"),
            QStringLiteral("Envelope/Header/SelectorSet/Selector[SystemName] = Intel(r) AMT"),
            QStringLiteral("Envelope/Body"),
            QStringLiteral("Envelope/Body/RequestPowerStateChange_INPUT"),
            QStringLiteral("Envelope/Body/RequestPowerStateChange_INPUT/PowerState"),
            QStringLiteral("Envelope/Body/RequestPowerStateChange_INPUT/PowerState = 2"),
            QStringLiteral("Envelope/Body/RequestPowerStateChange_INPUT/ManagedElement"),
            QStringLiteral("Envelope/Body/RequestPowerStateChange_INPUT/ManagedElement/Address"),
            QStringLiteral("Envelope/Body/RequestPowerStateChange_INPUT/ManagedElement/Address = ") + anonymous,
            QStringLiteral("Envelope/Body/RequestPowerStateChange_INPUT/ManagedElement/ReferenceParameters"),
            QStringLiteral("Envelope/Body/RequestPowerStateChange_INPUT/ManagedElement/ReferenceParameters/ResourceURI"),
            QStringLiteral("Envelope/Body/RequestPowerStateChange_INPUT/ManagedElement/ReferenceParameters/ResourceURI = "
                           "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ComputerSystem"),
            QStringLiteral("Envelope/Body/RequestPowerStateChange_INPUT/ManagedElement/ReferenceParameters/SelectorSet"),
            QStringLiteral("Envelope/Body/RequestPowerStateChange_INPUT/ManagedElement/ReferenceParameters/SelectorSet/"
                           "Selector[CreationClassName]"),
            QStringLiteral("Envelope/Body/RequestPowerStateChange_INPUT/ManagedElement/ReferenceParameters/SelectorSet/"
                           "Selector[CreationClassName] = CIM_ComputerSystem"),
            QStringLiteral("Envelope/Body/RequestPowerStateChange_INPUT/ManagedElement/ReferenceParameters/SelectorSet/"
                           "Selector[Name]"),
            QStringLiteral("Envelope/Body/RequestPowerStateChange_INPUT/ManagedElement/ReferenceParameters/SelectorSet/"
                           "Selector[Name] = ManagedSystem"),
        };
        QCOMPARE(seen, expected);
        QVERIFY(envelope.startsWith("<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                                    "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                                    "xmlns:w=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\"><s:Header>"));
        QVERIFY(envelope.contains(QByteArray("<p:RequestPowerStateChange_INPUT xmlns:p=\"" + service.toLatin1() + "\">")));
    }

    // The reply rules on texts the stand-in does not make.
    void powerResponse_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("accepted");
        const QByteArray open = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                                "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                                "xmlns:g=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService\">";
        const QByteArray header = "<s:Header><a:RelatesTo>uuid:feed</a:RelatesTo></s:Header>";
        const QByteArray body = "<s:Body><g:RequestPowerStateChange_OUTPUT><g:ReturnValue>0</g:ReturnValue>"
                                "</g:RequestPowerStateChange_OUTPUT></s:Body>";
        const QByteArray close = "</s:Envelope>";
        const auto row = [](const char *name, const QByteArray &text, bool accepted) {
            QTest::newRow(name) << text << accepted;
        };
        row("plain", open + header + body + close, true);
        row("declaration naming utf-8", "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + open + header + body + close, true);
        row("comment and instruction", "<!--c--><?pi x?>" + open + header + body + close, true);
        row("declaration naming Latin-1",
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + open + header + body + close, false);
        row("undeclared entity", open + header + "<s:Body>&nbsp;</s:Body>" + close, false);
        row("undeclared prefix", open + header + body + "<x:y/>" + close, false);
        row("RelatesTo in another namespace",
            open + "<s:Header><RelatesTo>uuid:feed</RelatesTo></s:Header>" + body + close, false);
        row("RelatesTo with a child",
            open + "<s:Header><a:RelatesTo>uuid:<b/>feed</a:RelatesTo></s:Header>" + body + close, false);
        row("two RelatesTo", open + header + header + body + close, false);
        row("ReturnValue in another namespace",
            open + header
                + "<s:Body><g:RequestPowerStateChange_OUTPUT><ReturnValue>0</ReturnValue>"
                  "</g:RequestPowerStateChange_OUTPUT></s:Body>"
                + close,
            false);
        row("another element at depth 3", open + header + "<s:Body><g:Other/>" + body.mid(8) + close, false);
        row("root not the envelope", "<g:Envelope xmlns:g=\"urn:x\"/>", false);
        row("not UTF-8", open + header + "<!-- \xff -->" + body + close, false);
        row("unclosed", open + header + body, false);
    }

    void powerResponse()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, accepted);
        QCOMPARE(!wake::validatePowerResponse(body, "feed").has_value(), accepted);
    }
};

ZELVORA_TEST(AmtRulesTest)
#include "amt_rules_test.moc"
