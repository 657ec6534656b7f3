/*
 * Checks how goJson and canonicalJsonText turn doubles and integers into text. Each table row
 * feeds one double to both writers and compares the bytes with its two expected columns, which
 * differ only for negative zero. The Go text is then parsed back and compared with the starting
 * value, and a separate test keeps integers and reals distinguishable inside a list.
 */
#include "test_support.h"

#include "json_test_support.h"

#include "canonical_json.h"
#include "go_json.h"

#include <charconv>

using namespace quillon;
using json_test::bytes;

// Both writers print the same shortest digits; they differ only in layout
// rules (Go's encoder and the ECMAScript number-to-text rule).
class NumberTextTest : public QObject {
    Q_OBJECT
private slots:
    // Reals written without an exponent keep a fractional part, so 100.0 gives "100.0" and cannot
    // be reread as an integer. The rows sit on both sides of each layout switch: 1e20 and 1e-6 are
    // written in full, while 1e21 and 1e-7 take an exponent.
    void realNumbers_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QByteArray>("go");
        QTest::addColumn<QByteArray>("canonical");

        QTest::newRow("integral value") << 1.0 << QByteArray("1.0") << QByteArray("1.0");
        QTest::newRow("hundred") << 100.0 << QByteArray("100.0") << QByteArray("100.0");
        QTest::newRow("zero") << 0.0 << QByteArray("0.0") << QByteArray("0.0");
        // Go's text keeps the sign of zero; the canonical text drops it, so the two equal zeros
        // share one text.
        QTest::newRow("negative zero") << -0.0 << QByteArray("-0.0") << QByteArray("0.0");
        QTest::newRow("half") << 0.5 << QByteArray("0.5") << QByteArray("0.5");
        QTest::newRow("negative fraction") << -2.5 << QByteArray("-2.5") << QByteArray("-2.5");
        QTest::newRow("fraction") << 123.456 << QByteArray("123.456") << QByteArray("123.456");
        QTest::newRow("shortest round trip") << 0.1 + 0.2 << QByteArray("0.30000000000000004")
                                             << QByteArray("0.30000000000000004");
        // 2^53 + 1 has no double of its own: the literal rounds to the even neighbour
        // 9007199254740992 before either writer sees it.
        QTest::newRow("beyond 2^53") << 9007199254740993.0 << QByteArray("9007199254740992.0")
                                     << QByteArray("9007199254740992.0");
        QTest::newRow("1e20 in full") << 1e20 << QByteArray("100000000000000000000.0")
                                      << QByteArray("100000000000000000000.0");
        QTest::newRow("shortest digits padded with zeros, not exact digits")
            << 123456789012345680000.0 << QByteArray("123456789012345680000.0") << QByteArray("123456789012345680000.0");
        // Sixteen nines are enough to identify this double, and five zeros fill the remaining
        // places of its 21-digit integer part.
        QTest::newRow("largest below 1e21") << 999999999999999868928.0 << QByteArray("999999999999999900000.0")
                                            << QByteArray("999999999999999900000.0");
        QTest::newRow("1e21") << 1e21 << QByteArray("1e+21") << QByteArray("1e+21");
        QTest::newRow("1.5e21") << 1.5e21 << QByteArray("1.5e+21") << QByteArray("1.5e+21");
        QTest::newRow("1e100") << 1e100 << QByteArray("1e+100") << QByteArray("1e+100");
        QTest::newRow("largest") << 1.7976931348623157e308 << QByteArray("1.7976931348623157e+308")
                                 << QByteArray("1.7976931348623157e+308");
        QTest::newRow("1e-6") << 1e-6 << QByteArray("0.000001") << QByteArray("0.000001");
        QTest::newRow("2e-6") << 2e-6 << QByteArray("0.000002") << QByteArray("0.000002");
        QTest::newRow("1.234e-6") << 0.000001234 << QByteArray("0.000001234") << QByteArray("0.000001234");
        QTest::newRow("1e-7") << 1e-7 << QByteArray("1e-7") << QByteArray("1e-7");
        QTest::newRow("negative 1.5e-7") << -1.5e-7 << QByteArray("-1.5e-7") << QByteArray("-1.5e-7");
        QTest::newRow("1.234e-10") << 1.234e-10 << QByteArray("1.234e-10") << QByteArray("1.234e-10");
        QTest::newRow("smallest subnormal") << 5e-324 << QByteArray("5e-324") << QByteArray("5e-324");
    }

    void realNumbers()
    {
        QFETCH(double, value);
        QFETCH(QByteArray, go);
        QFETCH(QByteArray, canonical);
        QCOMPARE(bytes(goJson(Json(value))), go);
        QCOMPARE(bytes(canonicalJsonText(Json(value))), canonical);
        const std::string text = goJson(Json(value));
        // from_chars leaves its output untouched when it parses nothing, so starting at 1 keeps a
        // failed parse from passing the zero rows.
        double back = 1;
        std::from_chars(text.data(), text.data() + text.size(), back);
        QCOMPARE(back, value);
    }

    void integersAreNotReals()
    {
        QCOMPARE(bytes(goJson(Json::array({5, 5.0, -3, -3.0}))), QByteArray("[5,5.0,-3,-3.0]"));
        QCOMPARE(bytes(canonicalJsonText(Json::array({5, 5.0, -3, -3.0}))), QByteArray("[5,5.0,-3,-3.0]"));
    }
};

ZELVORA_TEST(NumberTextTest)
#include "number_text_test.moc"
