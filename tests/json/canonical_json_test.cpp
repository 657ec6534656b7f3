/*
 * Checks canonicalJson, which sorts the members of a value, and canonicalJsonText, which writes
 * such a value as bytes. Rows of input text go through the strict parser and then the writer, and
 * the result is compared byte for byte, because equal values have to give one and the same text.
 * Values that well-formed JSON text cannot express are built in code and have to end in a
 * FormatError.
 */
#include "test_support.h"

#include "json_test_support.h"

#include "canonical_json.h"
#include "errors.h"
#include "strict_json.h"

#include <cmath>
#include <limits>

using namespace quillon;
using json_test::bytes;

namespace {

Json parsed(const QByteArray &text)
{
    // The limit of 10000 bytes lies far above the longest row, so size never decides a result
    // here.
    return parseStrictJson(json_test::text(text), 10000);
}

} // namespace

class CanonicalJsonTest : public QObject {
    Q_OBJECT
private slots:
    void writes_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("keys sorted at every depth, lists in order")
            << QByteArray(R"({"b":1,"a":{"d":[3,{"z":0,"y":1},2],"c":null}})")
            << QByteArray(R"({"a":{"c":null,"d":[3,{"y":1,"z":0},2]},"b":1})");
        QTest::newRow("shorter key first") << QByteArray(R"({"ab":1,"a":2,"":3})")
                                           << QByteArray(R"({"":3,"a":2,"ab":1})");
        // Units decide, not code points: U+1F600 starts with the unit D83D, which is below E000,
        // so the emoji goes before U+E000 although its code point is higher. The full order is 42,
        // 61, E9, D83D, E000, FFFF.
        QTest::newRow("keys by UTF-16 code units")
            << QByteArray(R"({"\ue000":1,"\ud83d\ude00":2,"a":3,"B":4,"é":5,"\uffff":6})")
            << QByteArray("{\"B\":4,\"a\":3,\"\xC3\xA9\":5,\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1,\"\xEF\xBF\xBF\":6}");
        QTest::newRow("only quote, backslash and controls escaped")
            << QByteArray("\"\\\"\\\\\\/\\b\\t\\n\\f\\r\\u0000\\u000b\\u001f\\u007f<>&\\u2028\\u2029\xC3\xA9\"")
            << QByteArray("\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0000\\u000b\\u001f\x7f<>&\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\"");
        // The sign of -0.0 is dropped, while 5.0 keeps its fraction and so stays apart from the
        // integer 5.
        QTest::newRow("numbers") << QByteArray(R"({"i":5,"f":5.0,"n":-0.0,"e":1e21,"s":1e-7,"u":18446744073709551615})")
                                 << QByteArray(R"({"e":1e+21,"f":5.0,"i":5,"n":0.0,"s":1e-7,"u":18446744073709551615})");
        QTest::newRow("scalars") << QByteArray(R"([true,false,null,"",{},[]])")
                                 << QByteArray(R"([true,false,null,"",{},[]])");
        QTest::newRow("no blanks") << QByteArray(" { \"b\" : [ 1 , 2 ] ,\n \"a\" : null } ")
                                   << QByteArray(R"({"a":null,"b":[1,2]})");
    }

    void writes()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QCOMPARE(bytes(canonicalJsonText(parsed(input))), expected);
    }

    void sortedValueKeepsItsOrder()
    {
        // Byte order would put U+E000 (EE ..) before U+1F600 (F0 ..).
        const Json input = parsed(R"({"z":{"\ue000":1,"\ud83d\ude00":2},"a":[{"y":1,"x":2}]})");
        const Json sorted = canonicalJson(input);
        QCOMPARE(bytes(sorted.dump()),
                 QByteArray("{\"a\":[{\"x\":2,\"y\":1}],\"z\":{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}}"));
        // The input stays as it was.
        QCOMPARE(bytes(input.begin().key()), QByteArray("z"));
        // The same members, in another order.
        QVERIFY(nlohmann::json::parse(sorted.dump()) == nlohmann::json::parse(input.dump()));
    }

    void memberOrderDoesNotMatterListOrderDoes()
    {
        QCOMPARE(canonicalJsonText(parsed(R"({"a":1,"b":{"c":2,"d":3}})")),
                 canonicalJsonText(parsed(R"({"b":{"d":3,"c":2},"a":1})")));
        QVERIFY(canonicalJsonText(parsed("[1,2]")) != canonicalJsonText(parsed("[2,1]")));
    }

    void refusesWhatHasNoText_data()
    {
        QTest::addColumn<Json>("value");
        QTest::newRow("malformed UTF-8 text") << Json::array({std::string("a\xC3")});
        QTest::newRow("malformed UTF-8 key") << Json{{std::string("\xC0\xAF"), 1}};
        QTest::newRow("surrogate encoded as UTF-8") << Json(std::string("\xED\xB0\x80"));
        // The library's dump writes NaN and the infinities as null, which would make them look
        // like a real null, so they have to be refused before that.
        QTest::newRow("NaN") << Json{{"x", std::nan("")}};
        QTest::newRow("negative infinity") << Json(-std::numeric_limits<double>::infinity());
        QTest::newRow("binary") << Json{{"x", json_test::binaryValue()}};
    }

    void refusesWhatHasNoText()
    {
        QFETCH(Json, value);
        QVERIFY_THROWS_EXCEPTION(FormatError, canonicalJsonText(value));
    }

    void canonicalValueRefusesBadKeysAndBinary()
    {
        // Keys matter already while sorting: a lone FF stands for no character, so it has no
        // UTF-16 units to be ordered by.
        QVERIFY_THROWS_EXCEPTION(FormatError, canonicalJson(Json{{std::string("\xFF"), 1}}));
        QVERIFY_THROWS_EXCEPTION(FormatError, canonicalJson(Json::array({json_test::binaryValue()})));
    }
};

ZELVORA_TEST(CanonicalJsonTest)
#include "canonical_json_test.moc"
