/*
 * Checks goJson, which writes a value without blanks, keeps members in insertion order and escapes
 * <, >, & and the two Unicode line separators in keys and texts alike. The rows of writes() are
 * parsed strictly and written back, so they also show what has to survive the round trip. Values
 * outside JSON are built in code and have to raise FormatError.
 */
#include "test_support.h"

#include "json_test_support.h"

#include "errors.h"
#include "go_json.h"
#include "strict_json.h"

#include <cmath>
#include <limits>

using namespace quillon;
using json_test::bytes;

class GoJsonTest : public QObject {
    Q_OBJECT
private slots:
    void keepsInsertionOrderAndEscapesHtml()
    {
        // The key b goes in before a and has to come out first; a container that sorts its keys
        // would turn them round.
        Json value = Json::object();
        value["b"] = "<&>";
        value["a"] = "\u2028é";
        QCOMPARE(bytes(goJson(value)), QByteArray("{\"b\":\"\\u003c\\u0026\\u003e\",\"a\":\"\\u2028\xC3\xA9\"}"));
        QCOMPARE(bytes(goJson(Json(1.0))), QByteArray("1.0"));
    }

    void writes_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("quote, backslash, solidus, short escapes")
            << QByteArray("\"\\\"\\\\\\/\\b\\t\\n\\f\\r\"") << QByteArray("\"\\\"\\\\/\\b\\t\\n\\f\\r\"");
        QTest::newRow("other controls in lowercase hex, DEL as it is")
            << QByteArray(R"("\u0000\u0001\u0007\u000b\u000e\u001a\u001f\u007f")")
            << QByteArray("\"\\u0000\\u0001\\u0007\\u000b\\u000e\\u001a\\u001f\x7f\"");
        QTest::newRow("html characters in keys and texts")
            << QByteArray(R"({"<a>":"x&y"})") << QByteArray(R"({"\u003ca\u003e":"x\u0026y"})");
        QTest::newRow("backslash before <") << QByteArray(R"("\\<")") << QByteArray(R"("\\\u003c")");
        QTest::newRow("line and paragraph separators")
            << QByteArray(R"("a\u2028b\u2029c")") << QByteArray(R"("a\u2028b\u2029c")");
        // U+2027 and U+202A lie right beside the two escaped separators and catch a range that is
        // one too wide.
        QTest::newRow("other non-ASCII as UTF-8")
            << QByteArray(R"("é\u0416\u2027\u202a\ufeff\ud83d\ude00")")
            << QByteArray("\"\xC3\xA9\xD0\x96\xE2\x80\xA7\xE2\x80\xAA\xEF\xBB\xBF\xF0\x9F\x98\x80\"");
        QTest::newRow("member order kept, nothing sorted")
            << QByteArray(R"({"z":[1,-2,true,false,null,{"y":[]}],"a":{},"m":"v"})")
            << QByteArray(R"({"z":[1,-2,true,false,null,{"y":[]}],"a":{},"m":"v"})");
        QTest::newRow("no blanks") << QByteArray(" { \"b\" : [ 1 , 2 ] ,\n \"a\" : null } ")
                                   << QByteArray(R"({"b":[1,2],"a":null})");
        // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so
        // integers must not pass through one.
        QTest::newRow("integers plain") << QByteArray("[0,-1,9007199254740993,-9223372036854775808,18446744073709551615]")
                                        << QByteArray("[0,-1,9007199254740993,-9223372036854775808,18446744073709551615]");
        // A real keeps a fraction or an exponent, so 100e-2 comes out as 1.0 and not as 1. The
        // sign of -0.0 stays, unlike in the canonical text.
        QTest::newRow("reals") << QByteArray("[5.0,0.5,1e21,1E-7,-0.0,100e-2]")
                               << QByteArray("[5.0,0.5,1e+21,1e-7,-0.0,1.0]");
        QTest::newRow("empty text and containers") << QByteArray(R"([{},[],""])") << QByteArray(R"([{},[],""])");
    }

    void writes()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QCOMPARE(bytes(goJson(parseStrictJson(json_test::text(input), 10000))), expected);
    }

    void refusesWhatHasNoText_data()
    {
        QTest::addColumn<Json>("value");
        QTest::newRow("malformed UTF-8 text") << Json(std::string("a\xC3"));
        QTest::newRow("malformed UTF-8 key") << Json{{std::string("\xFF"), 1}};
        // ED A0 80 would decode to U+D800, a surrogate, which UTF-8 does not allow.
        QTest::newRow("surrogate encoded as UTF-8") << Json::array({std::string("\xED\xA0\x80")});
        QTest::newRow("NaN") << Json{{"x", std::nan("")}};
        QTest::newRow("infinity") << Json(std::numeric_limits<double>::infinity());
        QTest::newRow("binary") << json_test::binaryValue();
    }

    void refusesWhatHasNoText()
    {
        QFETCH(Json, value);
        QVERIFY_THROWS_EXCEPTION(FormatError, goJson(value));
    }
};

ZELVORA_TEST(GoJsonTest)
#include "go_json_test.moc"
