/*
 * Checks hex, base64 and base64url conversion against fixed texts and expects malformed texts to
 * be refused with a FormatError. Qt Test calls the slot ending in _data first and then runs its
 * namesake once per row, so the names and types given to addColumn must match those in QFETCH.
 * Tables of valid pairs are used in both directions, while the refusal tables go through decoding
 * alone. The two slots without a table cover the full byte range and std::string input.
 */
#include "test_support.h"

#include "crypto.h"
#include "errors.h"

#include <string>

using namespace quillon;

class EncodingTest : public QObject {
    Q_OBJECT

private slots:
    void hex_data();
    void hex();
    void hexRefusals_data();
    void hexRefusals();

    void base64_data();
    void base64();
    void base64Refusals_data();
    void base64Refusals();
    void base64UrlRefusals_data();
    void base64UrlRefusals();
    void allBytesRoundTrip();
    void decodesStdString();
};

void EncodingTest::hex_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << "";
    // Built by count, because a QByteArray made from a bare literal ends at the first zero byte
    // and would be empty here.
    QTest::newRow("zero") << QByteArray(1, '\0') << "00";
    QTest::newRow("all nibbles") << QByteArray("\x01\x23\x45\x67\x89\xab\xcd\xef") << "0123456789abcdef";
    QTest::newRow("high bytes") << QByteArray("\xff\xfe\x80") << "fffe80";
}

void EncodingTest::hex()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(toHex(bytes), text);
    QCOMPARE(fromHex(text.toLatin1()), bytes);
    // Encoding yields lowercase, but decoding has to take either case, so 89ABCDEF and 89abcdef
    // give the same bytes.
    QCOMPARE(fromHex(text.toUpper().toLatin1()), bytes);
}

void EncodingTest::hexRefusals_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("odd length") << QByteArray("abc");
    QTest::newRow("one digit") << QByteArray("a");
    QTest::newRow("letter past f") << QByteArray("0g");
    QTest::newRow("prefix 0x") << QByteArray("0x00");
    QTest::newRow("inner space") << QByteArray("00 11");
    QTest::newRow("trailing newline") << QByteArray("0011\n");
    QTest::newRow("leading space") << QByteArray(" 0011");
    QTest::newRow("minus") << QByteArray("-1");
    // The literal is split so that the digit after \0 is not read as part of an octal escape. The
    // explicit length 4 keeps the bytes past the zero, and being even it leaves the zero byte
    // itself as the reason for refusal.
    QTest::newRow("nul byte") << QByteArray("00\0" "0", 4);
    // Both bytes are above 127, so they are negative where char is signed. A decoder that looks
    // digits up in a table must not index it with the raw char.
    QTest::newRow("non-ascii") << QByteArray("\xc3\xa4");
}

void EncodingTest::hexRefusals()
{
    QFETCH(QByteArray, text);
    // Passes only when a FormatError is thrown; a normal return or another exception type fails
    // the row.
    QVERIFY_THROWS_EXCEPTION(FormatError, fromHex(text));
}

void EncodingTest::base64_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("standard");
    QTest::addColumn<QString>("url");
    // RFC 4648 section 10, then the two characters where the alphabets differ.
    QTest::newRow("empty") << QByteArray() << "" << "";
    // The byte 0x66 is 01100110. Its first six bits, 011001, are 25 or Z, and the remaining 10
    // filled up with four zero bits is 32 or g. Two padding characters complete the group of four
    // in the standard form, and the url form drops them.
    QTest::newRow("f") << QByteArray("f") << "Zg==" << "Zg";
    QTest::newRow("fo") << QByteArray("fo") << "Zm8=" << "Zm8";
    QTest::newRow("foo") << QByteArray("foo") << "Zm9v" << "Zm9v";
    QTest::newRow("foob") << QByteArray("foob") << "Zm9vYg==" << "Zm9vYg";
    QTest::newRow("fooba") << QByteArray("fooba") << "Zm9vYmE=" << "Zm9vYmE";
    QTest::newRow("foobar") << QByteArray("foobar") << "Zm9vYmFy" << "Zm9vYmFy";
    // These three bytes split into the six-bit values 62, 63, 62, 63, which are + and / in one
    // alphabet, - and _ in the other.
    QTest::newRow("62 and 63") << QByteArray("\xfb\xff\xbf") << "+/+/" << "-_-_";
    QTest::newRow("high bits with padding") << QByteArray("\xff\xff") << "//8=" << "__8";
    QTest::newRow("zero bytes") << QByteArray(4, '\0') << "AAAAAA==" << "AAAAAA";
}

void EncodingTest::base64()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, standard);
    QFETCH(QString, url);
    QCOMPARE(toBase64(bytes), standard);
    QCOMPARE(toBase64Url(bytes), url);
    QCOMPARE(fromBase64(standard.toLatin1()), bytes);
    QCOMPARE(fromBase64Url(url.toLatin1()), bytes);
}

void EncodingTest::base64Refusals_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("missing padding") << QByteArray("Zg");
    QTest::newRow("short padding") << QByteArray("Zg=");
    QTest::newRow("padding missing on a long text") << QByteArray("Zm9vYmE");
    // The length is a multiple of four, yet one data character carries six bits, too few for a
    // byte.
    QTest::newRow("three padding characters") << QByteArray("Z===");
    QTest::newRow("padding only") << QByteArray("====");
    QTest::newRow("extra padding") << QByteArray("Zm9vYg===");
    // Two valid encodings joined together are not a valid one: padding may stand only at the very
    // end.
    QTest::newRow("padding in the middle") << QByteArray("Zg==Zg==");
    QTest::newRow("padding before data") << QByteArray("=Zm9");
    QTest::newRow("padding where data belongs") << QByteArray("Zm=v");
    QTest::newRow("single character") << QByteArray("Z");
    // The h is 33, or 100001. One byte takes just its top two bits, so the low four must be zero
    // but are 0001. Ignoring them would decode to the same "f" as Zg==, giving one value several
    // accepted texts.
    QTest::newRow("trailing bits after one byte") << QByteArray("Zh==");
    // Here 9 is 61, or 111101, and its low two bits are left over after two bytes. The accepted
    // spelling is Zm8=, where they are zero.
    QTest::newRow("trailing bits after two bytes") << QByteArray("Zm9=");
    QTest::newRow("url alphabet minus") << QByteArray("-_-_");
    QTest::newRow("url alphabet underscore") << QByteArray("ab_c");
    QTest::newRow("trailing newline") << QByteArray("Zm9v\n");
    QTest::newRow("crlf") << QByteArray("Zm9v\r\n");
    QTest::newRow("leading space") << QByteArray(" Zm9v");
    QTest::newRow("inner space") << QByteArray("Zm9v Zm9v");
    QTest::newRow("tab") << QByteArray("Zm9v\tZm9v");
    QTest::newRow("dot") << QByteArray("Zm9.");
    QTest::newRow("nul byte") << QByteArray("Zm9\0", 4);
    QTest::newRow("non-ascii") << QByteArray("Zm\xc3\xa4");
}

void EncodingTest::base64Refusals()
{
    QFETCH(QByteArray, text);
    QVERIFY_THROWS_EXCEPTION(FormatError, fromBase64(text));
}

void EncodingTest::base64UrlRefusals_data()
{
    QTest::addColumn<QByteArray>("text");
    // Padding is refused here even where the count is right, the reverse of fromBase64(), which
    // insists on it.
    QTest::newRow("padded one byte") << QByteArray("Zg==");
    QTest::newRow("padded two bytes") << QByteArray("Zm8=");
    QTest::newRow("padding alone") << QByteArray("=");
    QTest::newRow("single character") << QByteArray("Z");
    // Five characters leave one over after a full group, and its six bits cannot make a byte.
    QTest::newRow("five characters") << QByteArray("Zm9vY");
    QTest::newRow("trailing bits after one byte") << QByteArray("Zh");
    QTest::newRow("trailing bits after two bytes") << QByteArray("Zm9");
    QTest::newRow("standard alphabet plus") << QByteArray("+/+/");
    QTest::newRow("standard alphabet slash") << QByteArray("ab/c");
    QTest::newRow("trailing newline") << QByteArray("Zm9v\n");
    QTest::newRow("inner space") << QByteArray("Zm 9v");
    QTest::newRow("nul byte") << QByteArray("Zm9\0", 4);
    QTest::newRow("non-ascii") << QByteArray("Zm\xc3\xa4");
}

void EncodingTest::base64UrlRefusals()
{
    QFETCH(QByteArray, text);
    QVERIFY_THROWS_EXCEPTION(FormatError, fromBase64Url(text));
}

void EncodingTest::allBytesRoundTrip()
{
    // Every byte value in every position of a 3-byte group.
    for (int shift = 0; shift < 3; ++shift) {
        // The filler moves value 0 to index 0, 1 or 2, and the values after it move along, so
        // three passes put each value in each position.
        QByteArray bytes(shift, 'x');
        for (int value = 0; value < 256; ++value)
            bytes.append(char(value));
        // Cutting off up to two bytes varies the length modulo 3. With shift 0 the sizes are 256,
        // 255 and 254, leaving remainders 1, 0 and 2, so each padding case is met.
        for (int tail = 0; tail < 3; ++tail) {
            const QByteArray sample = bytes.left(bytes.size() - tail);
            QCOMPARE(fromBase64(toBase64(sample).toLatin1()), sample);
            QCOMPARE(fromBase64Url(toBase64Url(sample).toLatin1()), sample);
            QCOMPARE(fromHex(toHex(sample).toLatin1()), sample);
        }
    }
}

void EncodingTest::decodesStdString()
{
    // Values read from JSON arrive as std::string.
    const std::string text = "Zm9vYg==";
    QCOMPARE(fromBase64(text), QByteArray("foob"));
    QCOMPARE(fromBase64Url(std::string("Zm9vYg")), QByteArray("foob"));
    // The digits 61 and 62 are the ASCII codes of a and b.
    QCOMPARE(fromHex(std::string("6162")), QByteArray("ab"));
}

// The moc include has to follow the class, since a Q_OBJECT class declared in a source file gets
// its meta-object code from there.
ZELVORA_TEST(EncodingTest)
#include "encoding_test.moc"
