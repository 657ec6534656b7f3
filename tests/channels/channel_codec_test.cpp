/*
 * Checks the binary codec for channel values, result envelopes and method calls in both
 * directions. Round-trip tests encode a value and decode it again, while the wire format tests pin
 * the exact bytes, so a change made alike in encoder and decoder is still noticed. Refusal tests
 * hand over malformed bytes or values that may not be encoded and expect quillon::FormatError.
 * Data functions fill the rows that the test function of the same name fetches by column name. The
 * last two tests cover the typed accessors, value equality and the conversion of failed results
 * into exceptions.
 */
#include "test_support.h"

#include "channel_test_support.h"

#include <cmath>
#include <limits>

using namespace desktop_host;
using channel_test::describe;

namespace {

// Wraps an integer in exactly depth one-item lists, so nested(2) gives [[2]]. The integer itself
// adds no list level, which lets callers aim precisely at kMaxChannelDepth or one past it.
ChannelValue nested(int depth)
{
    ChannelValue value = ChannelValue(qint64(depth));
    for (int i = 0; i < depth; ++i)
        value = ChannelValue(ChannelValue::List{value});
    return value;
}

// Adjacent literals are joined before the call, so splitting a string into pieces only marks the
// fields and adds no bytes.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Puts a single UTF-16 code unit after the first character, so "ab" becomes a, unit, b. The text
// must hold at least one character for the unit to land inside it.
QString withUnit(char16_t unit, const QString &around)
{
    QString text = around;
    text.insert(1, QChar(unit));
    return text;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies rows for the slot
// with the same stem. A new test needs its declaration here, and the two names must stay in step.
// Because Q_OBJECT stands in a .cpp file, the generated .moc has to be included after the class.
class ChannelCodecTest : public QObject {
    Q_OBJECT
private slots:
    void roundTrip_data();
    void roundTrip();
    void wireFormat_data();
    void wireFormat();
    void decodeRefusals_data();
    void decodeRefusals();
    void encodeRefusals_data();
    void encodeRefusals();
    void unpairedSurrogateBecomesReplacement();
    void envelopes_data();
    void envelopes();
    void envelopeRefusals_data();
    void envelopeRefusals();
    void methodCalls_data();
    void methodCalls();
    void methodCallRefusals_data();
    void methodCallRefusals();
    void accessorsCheckTypes();
    void failedResultThrows();
};

void ChannelCodecTest::roundTrip_data()
{
    QTest::addColumn<ChannelValue>("value");
    QTest::newRow("null") << ChannelValue();
    QTest::newRow("true") << ChannelValue(true);
    QTest::newRow("false") << ChannelValue(false);
    QTest::newRow("zero") << ChannelValue(0);
    QTest::newRow("negative") << ChannelValue(-1);
    QTest::newRow("largest int64") << ChannelValue(std::numeric_limits<qint64>::max());
    QTest::newRow("smallest int64") << ChannelValue(std::numeric_limits<qint64>::min());
    QTest::newRow("double") << ChannelValue(1.5);
    // A whole-numbered double must not come back as an integer; the type comparison in roundTrip()
    // guards this.
    QTest::newRow("double 5.0 stays a double") << ChannelValue(5.0);
    // Equality tells the two zeros apart, so losing the sign bit would fail this row.
    QTest::newRow("negative zero") << ChannelValue(-0.0);
    // Passes only because ChannelValue equality accepts a NaN as equal to itself, unlike the
    // built-in == on doubles.
    QTest::newRow("NaN") << ChannelValue(std::numeric_limits<double>::quiet_NaN());
    QTest::newRow("infinity") << ChannelValue(std::numeric_limits<double>::infinity());
    QTest::newRow("minus infinity") << ChannelValue(-std::numeric_limits<double>::infinity());
    QTest::newRow("smallest subnormal") << ChannelValue(std::numeric_limits<double>::denorm_min());
    QTest::newRow("empty text") << ChannelValue(QString());
    QTest::newRow("ASCII text") << ChannelValue("https://127.0.0.1:8080/");
    QTest::newRow("non-ASCII text") << ChannelValue("Привет, 世界 🐢");
    QTest::newRow("text with NUL") << ChannelValue(QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")));
    // A UTF-8 decoder that takes a leading U+FEFF for a byte order mark would drop it and return
    // just "x".
    QTest::newRow("text starting with U+FEFF") << ChannelValue(QString(QChar(0xFEFF) + QStringLiteral("x")));
    // U+0436 takes two bytes in UTF-8, so the payload is 140000 bytes and its size prefix needs
    // three bytes at seven bits each.
    QTest::newRow("long text") << ChannelValue(QString(70000, QChar(0x0436)));
    QTest::newRow("empty bytes") << ChannelValue(QByteArray());
    // The explicit length is needed because the data starts with a zero byte; without it
    // QByteArray would stop there and be empty.
    QTest::newRow("bytes with zeros") << ChannelValue(QByteArray("\0\1\0\xff\0", 5));
    QTest::newRow("empty list") << ChannelValue(ChannelValue::List{});
    QTest::newRow("mixed list") << ChannelValue(ChannelValue::List{ChannelValue(), true, 7, 2.25, "ё", QByteArray("\0", 1)});
    // A count of 300 no longer fits in seven bits, so this exercises a two-byte item count.
    QTest::newRow("long list") << ChannelValue(ChannelValue::List(300, ChannelValue(1)));
    QTest::newRow("empty map") << ChannelValue(ChannelValue::Map{});
    // The keys are deliberately unsorted, since map equality depends on entry order. An empty key
    // is valid too.
    QTest::newRow("map keeps its order") << ChannelValue(ChannelValue::Map{{"zeta", 1}, {"alpha", 2}, {"", "empty key"}});
    QTest::newRow("nested lists and maps")
        << ChannelValue(ChannelValue::Map{
               {"ready", true},
               {"path", "/tmp/qzr1.wav"},
               {"items", ChannelValue::List{ChannelValue::Map{{"ключ", ChannelValue::List{1, 2, ChannelValue::List{}}}},
                                            ChannelValue::Map{}}}});
    // The deepest value that must still pass; encodeRefusals_data() uses one more level and
    // expects a refusal.
    QTest::newRow("nesting at the limit") << nested(kMaxChannelDepth);
}

void ChannelCodecTest::roundTrip()
{
    QFETCH(ChannelValue, value);
    const QByteArray encoded = encodeValue(value);
    const ChannelValue decoded = decodeValue(encoded);
    QVERIFY2(decoded == value, qPrintable(describe(decoded) + QStringLiteral(" != ") + describe(value)));
    QCOMPARE(decoded.type(), value.type());
    // Encoding the decoded value again must give identical bytes, which catches a difference that
    // equality might overlook.
    QCOMPARE(encodeValue(decoded), encoded);
}

// A value starts with a type byte: 00 null, 01 false, 02 true, 03 integer, 04 double, 05 text, 06
// bytes, 07 list, 08 map. Numbers follow as eight little-endian bytes, text and bytes as a size
// and the data, lists and maps as a count and their entries.
void ChannelCodecTest::wireFormat_data()
{
    QTest::addColumn<ChannelValue>("value");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("null") << ChannelValue() << hex("00");
    QTest::newRow("false") << ChannelValue(false) << hex("01");
    QTest::newRow("true") << ChannelValue(true) << hex("02");
    QTest::newRow("int 1, little-endian") << ChannelValue(1) << hex("030100000000000000");
    // Two's complement: -2 is fffffffffffffffe, written with its lowest byte first.
    QTest::newRow("int -2") << ChannelValue(-2) << hex("03feffffffffffffff");
    QTest::newRow("double 1.0") << ChannelValue(1.0) << hex("04000000000000f03f");
    QTest::newRow("text é") << ChannelValue("é") << hex("0502c3a9");
    QTest::newRow("bytes") << ChannelValue(QByteArray("\0\1", 2)) << hex("06020001");
    // Sizes carry seven bits per byte, lowest group first, with the high bit meaning that more
    // follows. 128 has a zero low group, giving 80, and then 01.
    QTest::newRow("size 128 takes two bytes") << ChannelValue(QByteArray(128, 'a'))
                                              << hex("068001") + QByteArray(128, 'a');
    QTest::newRow("list") << ChannelValue(ChannelValue::List{ChannelValue(), true}) << hex("07020002");
    // Keys have no type byte, just size and UTF-8. After 08 and count 02 come 01 62 for "b" with
    // 02 for true, then 01 61 for "a" with 00 for null. "b" stays first because entries are not
    // sorted.
    QTest::newRow("map") << ChannelValue(ChannelValue::Map{{"b", true}, {"a", ChannelValue()}})
                         << hex("080201620201" "6100");
}

void ChannelCodecTest::wireFormat()
{
    QFETCH(ChannelValue, value);
    QFETCH(QByteArray, bytes);
    // Comparing hex strings makes a mismatch readable in the test output.
    QCOMPARE(encodeValue(value).toHex(), bytes.toHex());
    QVERIFY(decodeValue(bytes) == value);
}

void ChannelCodecTest::decodeRefusals_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QByteArray tooDeep;
    // Each 07 01 opens a list of one item. The <= gives kMaxChannelDepth + 1 lists around the
    // final null, one more than the limit allows.
    for (int i = 0; i <= kMaxChannelDepth; ++i)
        tooDeep += hex("0701");
    tooDeep += hex("00");
    QTest::newRow("empty input") << QByteArray();
    QTest::newRow("unknown type") << hex("09");
    QTest::newRow("unknown type ff") << hex("ff");
    QTest::newRow("truncated int") << hex("030102");
    QTest::newRow("truncated double") << hex("04000000");
    QTest::newRow("truncated text") << hex("050561");
    // 80 announces a further size byte that never comes.
    QTest::newRow("truncated size") << hex("0580");
    QTest::newRow("truncated list") << hex("070200");
    QTest::newRow("truncated map value") << hex("08010161");
    QTest::newRow("trailing byte") << hex("0000");
    QTest::newRow("trailing byte after list") << hex("070100" "02");
    // c3 opens a two-byte sequence, but 28 is not a continuation byte.
    QTest::newRow("invalid UTF-8") << hex("0502c328");
    // c0 80 spells U+0000 in two bytes where one is enough.
    QTest::newRow("overlong UTF-8") << hex("0502c080");
    // ed a0 80 would be U+D800, a surrogate, which UTF-8 does not allow.
    QTest::newRow("encoded surrogate") << hex("0503eda080");
    // f4 90 80 80 would be U+110000, the first number past the Unicode range.
    QTest::newRow("above U+10FFFF") << hex("0504f4908080");
    QTest::newRow("cut UTF-8 sequence") << hex("0502e282");
    QTest::newRow("invalid UTF-8 in a map key") << hex("080101ff00");
    // 80 00 also means size zero, but only the single byte 00 is accepted, so a size has one valid
    // spelling.
    QTest::newRow("size not in shortest form") << hex("058000");
    // These five bytes decode to 4294967295, far more than the input holds.
    QTest::newRow("size too large") << hex("06ffffffff0f");
    QTest::newRow("size too long") << hex("06ffffffffff01");
    // Five items are announced but two bytes remain. A value takes at least one byte, so the count
    // alone shows that the input is too short.
    QTest::newRow("count beyond the input") << hex("07050000");
    QTest::newRow("duplicate map key") << hex("080201610001610002");
    // ff stands where the key size belongs and has its continuation bit set, so the size itself is
    // incomplete.
    QTest::newRow("map key cut off") << hex("0801" "ff");
    QTest::newRow("nesting too deep") << tooDeep;
}

void ChannelCodecTest::decodeRefusals()
{
    QFETCH(QByteArray, bytes);
    QVERIFY_THROWS_EXCEPTION(quillon::FormatError, decodeValue(bytes));
}

void ChannelCodecTest::encodeRefusals_data()
{
    QTest::addColumn<ChannelValue>("value");
    // The repeated keys are not neighbours, so comparing adjacent entries alone would miss them.
    QTest::newRow("duplicate map key") << ChannelValue(ChannelValue::Map{{"a", 1}, {"b", 2}, {"a", 3}});
    // Repeating a key is refused even when both values are equal, and the rule reaches maps inside
    // other containers.
    QTest::newRow("duplicate key deep inside")
        << ChannelValue(ChannelValue::List{ChannelValue::Map{{"k", ChannelValue::Map{{"x", 1}, {"x", 1}}}}});
    QTest::newRow("nesting too deep") << nested(kMaxChannelDepth + 1);
}

void ChannelCodecTest::encodeRefusals()
{
    QFETCH(ChannelValue, value);
    QVERIFY_THROWS_EXCEPTION(quillon::FormatError, encodeValue(value));
}

void ChannelCodecTest::unpairedSurrogateBecomesReplacement()
{
    const QString replaced = QStringLiteral("a") + QChar(QChar::ReplacementCharacter) + QStringLiteral("b");
    // Takes a high and a low surrogate, each without its partner. Neither has a UTF-8 form, so the
    // encoder writes U+FFFD in its place instead of throwing, and the neighbouring letters
    // survive.
    for (char16_t unit : {char16_t(0xD800), char16_t(0xDC00)}) {
        const ChannelValue decoded = decodeValue(encodeValue(ChannelValue(withUnit(unit, QStringLiteral("ab")))));
        QCOMPARE(decoded.text(), replaced);
    }
    // A proper pair goes through unchanged.
    const QString pair = QString::fromUtf8("a🐢b");
    QCOMPARE(decodeValue(encodeValue(ChannelValue(pair))).text(), pair);
}

void ChannelCodecTest::envelopes_data()
{
    QTest::addColumn<int>("kind");
    // Holds the result for success rows and the error details for error rows.
    QTest::addColumn<ChannelValue>("value");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    const int success = int(ChannelResult::Kind::Success);
    const int error = int(ChannelResult::Kind::Error);
    QTest::newRow("success with null") << success << ChannelValue() << QString() << QString();
    QTest::newRow("success with a map")
        << success << ChannelValue(ChannelValue::Map{{"ready", true}, {"path", "C:/т.wav"}}) << QString() << QString();
    QTest::newRow("error without details") << error << ChannelValue() << QStringLiteral("argument")
                                           << QStringLiteral("Недопустимое имя документа");
    QTest::newRow("error with details") << error << ChannelValue(ChannelValue::List{1, "x"}) << QStringLiteral("dialog")
                                        << QStringLiteral("Cannot read selected file");
    QTest::newRow("error with empty texts") << error << ChannelValue(QByteArray("\0", 1)) << QString() << QString();
    QTest::newRow("not implemented") << int(ChannelResult::Kind::NotImplemented) << ChannelValue() << QString()
                                     << QString();
}

void ChannelCodecTest::envelopes()
{
    QFETCH(int, kind);
    QFETCH(ChannelValue, value);
    QFETCH(QString, code);
    QFETCH(QString, message);
    // Neither branch below runs for a NotImplemented row, so that case relies on the
    // default-constructed result having this kind.
    ChannelResult result;
    if (kind == int(ChannelResult::Kind::Success))
        result = ChannelResult::success(value);
    else if (kind == int(ChannelResult::Kind::Error))
        result = ChannelResult::failure(ChannelError{code, message, value});
    const QByteArray bytes = encodeEnvelope(result);
    // Not implemented is expressed as zero bytes, so neither a success nor an error may encode to
    // an empty envelope.
    QCOMPARE(bytes.isEmpty(), kind == int(ChannelResult::Kind::NotImplemented));
    if (kind == int(ChannelResult::Kind::Success))
        QCOMPARE(bytes, encodeSuccessEnvelope(value));
    if (kind == int(ChannelResult::Kind::Error))
        QCOMPARE(bytes, encodeErrorEnvelope(ChannelError{code, message, value}));

    const ChannelResult decoded = decodeEnvelope(bytes);
    QCOMPARE(int(decoded.kind()), kind);
    if (kind == int(ChannelResult::Kind::Success))
        QVERIFY(decoded.value() == value);
    if (kind == int(ChannelResult::Kind::Error)) {
        QCOMPARE(decoded.error().code, code);
        QCOMPARE(decoded.error().message, message);
        QVERIFY(decoded.error().details == value);
    }
}

void ChannelCodecTest::envelopeRefusals_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("unknown envelope") << hex("0200");
    QTest::newRow("success without value") << hex("00");
    QTest::newRow("success with trailing byte") << hex("000000");
    // Envelope byte 01 means error and is followed by three values: code, message and details.
    // Here the integer 1 takes the place of the code, while message and details are well formed.
    QTest::newRow("error code not a text") << hex("01" "0301000000000000000500" "00");
    QTest::newRow("error message not a text") << hex("01" "0500" "02" "00");
    // Details are mandatory on the wire; an error without any carries an explicit null, 00.
    QTest::newRow("error without details") << hex("01" "0500" "0500");
    QTest::newRow("error with trailing byte") << hex("01" "0500" "0500" "00" "00");
    QTest::newRow("error code not UTF-8") << hex("01" "0501ff" "0500" "00");
}

void ChannelCodecTest::envelopeRefusals()
{
    QFETCH(QByteArray, bytes);
    QVERIFY_THROWS_EXCEPTION(quillon::FormatError, decodeEnvelope(bytes));
}

void ChannelCodecTest::methodCalls_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<ChannelValue>("arguments");
    QTest::newRow("text argument") << QStringLiteral("openUrl") << ChannelValue("https://пример.рф/");
    // A call without an argument still sends a null value; methodCallRefusals_data() shows that
    // leaving it out is refused.
    QTest::newRow("no argument") << QStringLiteral("chooseFile") << ChannelValue();
    QTest::newRow("map argument") << QStringLiteral("write")
                                  << ChannelValue(ChannelValue::Map{{"key", "device_seed"}, {"value", "abc"}});
    QTest::newRow("empty method name") << QString() << ChannelValue(1);
}

void ChannelCodecTest::methodCalls()
{
    QFETCH(QString, method);
    QFETCH(ChannelValue, arguments);
    const MethodCall decoded = decodeMethodCall(encodeMethodCall(MethodCall{method, arguments}));
    QCOMPARE(decoded.method, method);
    QVERIFY(decoded.arguments == arguments);
}

void ChannelCodecTest::methodCallRefusals_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Unlike an envelope, where zero bytes mean not implemented, an empty method call is invalid.
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("method name not a text") << hex("00" "00");
    QTest::newRow("no arguments") << hex("050161");
    QTest::newRow("trailing byte") << hex("050161" "00" "00");
    QTest::newRow("method name not UTF-8") << hex("0501ff" "00");
}

void ChannelCodecTest::methodCallRefusals()
{
    QFETCH(QByteArray, bytes);
    QVERIFY_THROWS_EXCEPTION(quillon::FormatError, decodeMethodCall(bytes));
}

void ChannelCodecTest::accessorsCheckTypes()
{
    const ChannelValue map(ChannelValue::Map{{"a", 1}, {"b", "два"}});
    QCOMPARE(map.find(QStringLiteral("b"))->text(), QStringLiteral("два"));
    QCOMPARE(map.find(QStringLiteral("a"))->toInt(), 1);
    // A missing key yields a null result instead of an exception, so callers must check before
    // dereferencing.
    QVERIFY(!map.find(QStringLiteral("c")));
    // Looking up a key in something that is not a map also finds nothing and does not throw, in
    // contrast to the typed accessors below.
    QVERIFY(!ChannelValue("a").find(QStringLiteral("a")));
    QVERIFY_THROWS_EXCEPTION(quillon::FormatError, map.text());
    // Numbers are never converted between integer and double, in either direction, even when the
    // value would fit exactly.
    QVERIFY_THROWS_EXCEPTION(quillon::FormatError, ChannelValue(1).toDouble());
    QVERIFY_THROWS_EXCEPTION(quillon::FormatError, ChannelValue(1.0).toInt());
    QVERIFY_THROWS_EXCEPTION(quillon::FormatError, ChannelValue().toBool());
    QVERIFY(!(ChannelValue(1) == ChannelValue(1.0)));
    QVERIFY(!(ChannelValue(0.0) == ChannelValue(-0.0)));
    // The same entries in another order make a different map, so expected values in tests must
    // list keys in the order they were written.
    QVERIFY(!(ChannelValue(ChannelValue::Map{{"a", 1}, {"b", 2}}) == ChannelValue(ChannelValue::Map{{"b", 2}, {"a", 1}})));
}

void ChannelCodecTest::failedResultThrows()
{
    QCOMPARE(ChannelResult::success("ok").valueOrThrow().text(), QStringLiteral("ok"));
    try {
        // Calling valueOrThrow() on an error raises a ChannelException that carries the code and
        // message of the ChannelError.
        ChannelResult::failure(ChannelError{QStringLiteral("open"), QStringLiteral("Windows could not open target"), {}})
            .valueOrThrow();
        QFAIL("an error came back as a value");
    } catch (const ChannelException &e) {
        QVERIFY(!e.isNotImplemented());
        QCOMPARE(e.code(), QStringLiteral("open"));
        QCOMPARE(e.message(), QStringLiteral("Windows could not open target"));
    }
    try {
        ChannelResult::notImplemented().valueOrThrow();
        QFAIL("not implemented came back as a value");
    } catch (const ChannelException &e) {
        QVERIFY(e.isNotImplemented());
    }
}

ZELVORA_TEST(ChannelCodecTest)
#include "channel_codec_test.moc"
