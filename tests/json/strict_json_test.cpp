/*
 * Exercises strict JSON parsing, whole-text patterns and the typed record reader as one chain:
 * bytes are parsed under a size cap, and a reader then checks keys, types and ranges on the
 * resulting value. In the table-driven tests a _data method fills the rows that the method of the
 * same name fetches one at a time. Refusals arrive as FormatError exceptions, which refusalDetail
 * turns into strings so that a table can hold the expected message. Acceptance rows sit exactly at
 * the size, depth and integer limits that refusal rows cross by one, so a bound moved either way
 * fails a row.
 */
#include "test_support.h"

#include "json_test_support.h"

#include "errors.h"
#include "strict_json.h"

#include <limits>

using namespace quillon;
using json_test::text;

namespace {

// Runs the action and returns the detail of the FormatError it throws. Another exception type is
// not caught here and so fails the calling test instead of counting as a refusal.
QString refusalDetail(const std::function<void()> &action)
{
    try {
        action();
    } catch (const FormatError &error) {
        return error.detail();
    }
    // A marker instead of an empty string, so a refusal that failed to happen shows up plainly in
    // the failure output and cannot match an expected detail.
    return QStringLiteral("<accepted>");
}

// Builds lists nested to the given depth, so nested(3) is "[[[]]]". The innermost list is empty,
// which makes the number of opening brackets equal to the depth being tested.
QByteArray nested(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

} // namespace

class StrictJsonTest : public QObject {
    Q_OBJECT
private slots:
    // Each reason is only a fragment of the expected detail, because refusesDeviations looks for
    // it with contains. A row must therefore pick words specific enough to tell its refusal from
    // the others.
    void refusesDeviations_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<qulonglong>("maxBytes");
        QTest::addColumn<QString>("reason");
        // One mebibyte, far above the size of these inputs, so the cap plays no part in rows that
        // test something else.
        const qulonglong big = 1 << 20;

        QTest::newRow("duplicate key") << QByteArray(R"({"a":1,"a":2})") << big << R"(duplicate key "a")";
        QTest::newRow("duplicate key in an object inside a list")
            << QByteArray(R"({"x":[{"k":1,"j":2,"k":3}]})") << big << R"(duplicate key "k")";
        QTest::newRow("duplicate key four levels down")
            << QByteArray(R"({"a":{"b":{"c":{"d":1,"d":1}}}})") << big << R"(duplicate key "d")";
        QTest::newRow("duplicate key spelt with an escape")
            << QByteArray(R"({"a":1,"\u0061":2})") << big << R"(duplicate key "a")";
        QTest::newRow("second value after the first") << QByteArray(R"({"a":1} {"b":2})") << big
                                                      << "expected end of input";
        QTest::newRow("trailing bytes") << QByteArray("[1] x") << big << "expected end of input";
        // The explicit length matters: without it QByteArray would stop at the first NUL and the
        // row would test only the valid first object. Here 7 bytes of object, 1 NUL, 13 bytes of
        // second object and 8 bytes of " garbage" make 29.
        QTest::newRow("second value after a NUL")
            << QByteArray("{\"a\":1}\0{\"a\":2,\"a\":3} garbage", 29) << big << "NUL byte";
        QTest::newRow("NUL after blanks") << QByteArray("[1] \n\0", 6) << big << "NUL byte";
        QTest::newRow("NUL alone") << QByteArray("\0", 1) << big << "NUL byte";
        QTest::newRow("NUL inside a text") << QByteArray("\"a\0b\"", 5) << big << "NUL byte";
        QTest::newRow("trailing comma") << QByteArray("[1,]") << big << "parse_error";
        // The input is 13 bytes long: two braces, three for the key, a colon and seven for the
        // quoted text. A cap of 12 is thus exceeded by exactly one; accepts_data passes the same
        // text with a cap of 13.
        QTest::newRow("one byte over the size cap") << QByteArray(R"({"a":"12345"})") << 12ULL
                                                     << "JSON text of 13 bytes exceeds 12";
        // C3 announces a two-byte sequence, but 28 is an opening parenthesis and not a
        // continuation byte. The next rows break other UTF-8 rules: C0 AF is a two-byte form of
        // "/", ED A0 80 encodes U+D800, F4 90 80 80 would be U+110000, and E2 82 lacks its third
        // byte.
        QTest::newRow("malformed UTF-8 in a text") << QByteArray("\"\xC3\x28\"") << big << "UTF-8";
        QTest::newRow("overlong encoding") << QByteArray("\"\xC0\xAF\"") << big << "UTF-8";
        QTest::newRow("encoded surrogate") << QByteArray("\"\xED\xA0\x80\"") << big << "UTF-8";
        QTest::newRow("beyond U+10FFFF") << QByteArray("\"\xF4\x90\x80\x80\"") << big << "UTF-8";
        QTest::newRow("truncated sequence") << QByteArray("\"\xE2\x82\"") << big << "UTF-8";
        QTest::newRow("malformed UTF-8 in a key") << QByteArray("{\"\xFF\":1}") << big << "UTF-8";
        // These bytes are plain ASCII, so a check of the input's UTF-8 alone cannot catch them.
        // The fault appears only when the escape is decoded and has no partner to form a pair.
        QTest::newRow("lone high surrogate escape") << QByteArray(R"("\ud800")") << big << "surrogate";
        QTest::newRow("lone low surrogate escape") << QByteArray(R"("\udc00x")") << big << "surrogate";
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{}") << big << "byte order mark";
        QTest::newRow("comment") << QByteArray("/* c */ {}") << big << "parse_error";
        // This is 2^64, one more than the largest unsigned 64-bit value. It must be refused rather
        // than turned into a double, which would silently lose the integer kind; the next row does
        // the same one below -2^63.
        QTest::newRow("integer beyond 64 bits") << QByteArray("18446744073709551616") << big
                                                << "integer out of range: 18446744073709551616";
        QTest::newRow("negative integer beyond 64 bits")
            << QByteArray("[-9223372036854775809]") << big << "integer out of range: -9223372036854775809";
        QTest::newRow("number overflowing a double") << QByteArray(R"({"x":1e400})") << big
                                                     << "number overflow parsing '1e400'";
        QTest::newRow("empty text") << QByteArray() << big << "parse_error";
        QTest::newRow("only blanks") << QByteArray(" \n\t") << big << "parse_error";
        // The C++ escape puts a real tab byte inside the JSON text. JSON allows a tab there only
        // in escaped form, though it is a valid blank between tokens.
        QTest::newRow("unescaped control in a text") << QByteArray("\"a\tb\"") << big << "control character";
        QTest::newRow("NaN") << QByteArray("NaN") << big << "parse_error";
        QTest::newRow("single quotes") << QByteArray("{'a':1}") << big << "parse_error";
        QTest::newRow("leading zero") << QByteArray("01") << big << "parse_error";
        // 513 lists are one too many. The literal 512 in the reason also ties this test to the
        // value of kMaxJsonDepth, so changing the constant means changing these rows.
        QTest::newRow("nesting one level too deep") << nested(int(kMaxJsonDepth) + 1) << big
                                                    << "nesting deeper than 512";
        // 512 lists around a single object reach depth 513, which shows that lists and objects
        // draw on one shared depth count.
        QTest::newRow("objects nested one level too deep")
            << QByteArray(QByteArray("[").repeated(int(kMaxJsonDepth)) + "{}" + QByteArray("]").repeated(int(kMaxJsonDepth)))
            << big << "nesting deeper than 512";
    }

    void refusesDeviations()
    {
        QFETCH(QByteArray, input);
        QFETCH(qulonglong, maxBytes);
        QFETCH(QString, reason);
        const QString detail = refusalDetail([&] { parseStrictJson(text(input), maxBytes); });
        QVERIFY2(detail.contains(reason), qPrintable(detail));
    }

    // Checks duplicate detection when the two copies lie thousands of members apart, and then that
    // a large object without duplicates keeps its member order.
    void refusesLateDuplicateInLargeObject()
    {
        std::string input = "{";
        for (int i = 0; i < 20000; ++i)
            input += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ',';
        // The loop has already written k0 to k19999, so this last member repeats a key from the
        // middle of the object.
        input += "\"k12345\":0}";
        // Passing the input's own size as the cap also puts this parse exactly at the limit.
        const QString detail = refusalDetail([&] { parseStrictJson(input, input.size()); });
        QCOMPARE(detail, QStringLiteral(R"(duplicate key "k12345")"));

        // The text ends in "k12345":0} with its opening quote, 11 bytes in all, so size() - 10 is
        // the position of the k. Swapping those six characters for an unused key leaves 20001
        // distinct members.
        input.replace(input.size() - 10, 6, "k20000");
        const Json parsed = parseStrictJson(input, input.size());
        QCOMPARE(parsed.size(), std::size_t(20001));
        // The first and last keys prove insertion order: sorted as text, k9999 would come last
        // instead of k20000.
        QVERIFY(parsed.begin().key() == "k0");
        auto last = parsed.end();
        --last;
        QVERIFY(last.key() == "k20000");
        QCOMPARE(parsed.at("k19999").get<int>(), 19999);
    }

    // The dumped column is the parsed value written out again, so it shows what the parser kept
    // and what it normalised, such as blanks and escapes.
    void accepts_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<qulonglong>("maxBytes");
        QTest::addColumn<QByteArray>("dumped");
        const qulonglong big = 1 << 20;

        QTest::newRow("member order kept") << QByteArray(R"({"b":1,"a":2})") << big << QByteArray(R"({"b":1,"a":2})");
        // A fraction or an exponent makes a number real: 1e2 comes back as 100.0. -0 has neither,
        // so it is an integer and loses its sign.
        QTest::newRow("integers and reals kept apart") << QByteArray("[5,5.0,-0,1e2,-7]") << big
                                                       << QByteArray("[5,5.0,0,100.0,-7]");
        QTest::newRow("blanks around and inside") << QByteArray(" \t\r\n{\"a\" : [ ] }\n ") << big
                                                  << QByteArray(R"({"a":[]})");
        // Key uniqueness applies within one object only; siblings here, and parent and child in
        // the next row, may reuse a name.
        QTest::newRow("same key in sibling objects") << QByteArray(R"([{"k":1},{"k":2}])") << big
                                                     << QByteArray(R"([{"k":1},{"k":2}])");
        QTest::newRow("same key at two depths") << QByteArray(R"({"k":{"k":1}})") << big
                                                << QByteArray(R"({"k":{"k":1}})");
        QTest::newRow("64-bit extremes") << QByteArray("[18446744073709551615,-9223372036854775808]") << big
                                         << QByteArray("[18446744073709551615,-9223372036854775808]");
        // An escaped NUL is legal although a raw NUL byte is refused. The pair d83d de00 joins
        // into U+1F600, written as F0 9F 98 80, while \/ becomes a plain slash and é passes
        // through as UTF-8.
        QTest::newRow("escapes and a surrogate pair") << QByteArray(R"("\u0000\ud83d\ude00\/é")") << big
                                                      << QByteArray("\"\\u0000\xF0\x9F\x98\x80/\xC3\xA9\"");
        QTest::newRow("exactly at the size cap") << QByteArray(R"({"a":"12345"})") << 13ULL
                                                 << QByteArray(R"({"a":"12345"})");
        QTest::newRow("text root") << QByteArray(R"("x")") << big << QByteArray(R"("x")");
        QTest::newRow("null root") << QByteArray("null") << big << QByteArray("null");
        QTest::newRow("nesting at the limit") << nested(int(kMaxJsonDepth)) << big << nested(int(kMaxJsonDepth));
    }

    void accepts()
    {
        QFETCH(QByteArray, input);
        QFETCH(qulonglong, maxBytes);
        QFETCH(QByteArray, dumped);
        QCOMPARE(QByteArray::fromStdString(parseStrictJson(text(input), maxBytes).dump()), dumped);
    }

    // Inspects the stored kind directly, since dumped text cannot tell signed from unsigned
    // storage. The value of "u" is above the signed 64-bit range and so has to be held as
    // unsigned.
    void keepsNumberKinds()
    {
        const Json parsed = parseStrictJson(R"({"i":5,"f":5.0,"u":18446744073709551615,"n":-3})", 100);
        QVERIFY(parsed.at("i").is_number_integer());
        QVERIFY(!parsed.at("i").is_number_float());
        QVERIFY(parsed.at("f").is_number_float());
        QVERIFY(parsed.at("u").is_number_unsigned());
        QCOMPARE(parsed.at("u").get<quint64>(), std::numeric_limits<quint64>::max());
        QCOMPARE(parsed.at("n").get<qint64>(), -3);
    }

    // The rows target the usual traps of anchoring a regular expression by hand, where a match of
    // only part of the text would be taken for a match of the whole.
    void patternsMatchWholeText_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("matches");
        QTest::newRow("whole text") << "[a-z]+" << "abc" << true;
        QTest::newRow("prefix only") << "[a-z]+" << "abc1" << false;
        QTest::newRow("suffix only") << "[a-z]+" << "1abc" << false;
        // In Perl-style expressions $ also matches just before a final line feed, so anchoring
        // with ^ and $ would wrongly accept this input.
        QTest::newRow("before a trailing line feed") << "[a-z]+" << "abc\n" << false;
        // Adding anchors without a group gives ^[a-c]+|x$, in which each anchor binds to one
        // alternative only; "abx" would then match through its prefix "ab".
        QTest::newRow("alternation anchored as a whole") << "[a-c]+|x" << "abx" << false;
        QTest::newRow("second alternative alone") << "[a-c]+|x" << "x" << true;
        QTest::newRow("empty text against +") << "[a-z]+" << "" << false;
        // U+0661 and U+0662 are Arabic-Indic digits, which \d would accept if it followed Unicode
        // properties.
        QTest::newRow("digits are ASCII only") << "\\d+" << QStringLiteral("\u0661\u0662") << false;
        QTest::newRow("ASCII digits") << "\\d+" << "12" << true;
        QTest::newRow("Cyrillic literal") << QStringLiteral("да|нет") << QStringLiteral("нет") << true;
    }

    void patternsMatchWholeText()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, input);
        QFETCH(bool, matches);
        QCOMPARE(TextPattern(pattern).matches(input), matches);
    }

    // An unclosed character class throws from the constructor, and as std::invalid_argument rather
    // than FormatError, so code that handles bad input by catching FormatError does not mistake a
    // broken pattern for bad data.
    void badPatternIsAProgrammingError()
    {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, TextPattern(QStringLiteral("[a-")));
    }

    // The read column names a branch in readerRefuses, and that branch fixes the field, limits and
    // pattern used. The detail is compared in full here, so both the quoted field name and the
    // wording must match.
    void readerRefuses_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("read");
        QTest::addColumn<QString>("detail");

        QTest::newRow("one extra key") << QByteArray(R"({"id":"a","count":1,"x":0})") << "keys"
                                       << R"("x": unexpected member)";
        QTest::newRow("missing key") << QByteArray(R"({"id":"a"})") << "keys" << R"("count": missing)";
        QTest::newRow("extra key beside an optional one") << QByteArray(R"({"id":"a","note":"n","y":1})")
                                                          << "keysWithOptional" << R"("y": unexpected member)";
        QTest::newRow("required key missing, optional present") << QByteArray(R"({"note":"n"})")
                                                                 << "keysWithOptional" << R"("id": missing)";
        // The reader relies on the number kind kept by the parser: 5.0 is refused although its
        // value is whole. The real row further down is the mirror case, refusing 1 for lack of a
        // fraction.
        QTest::newRow("5.0 where an integer is required") << QByteArray(R"({"count":5.0})") << "integer"
                                                          << R"("count": not an integer)";
        QTest::newRow("boolean for an integer") << QByteArray(R"({"count":true})") << "integer"
                                                << R"("count": not an integer)";
        QTest::newRow("text for an integer") << QByteArray(R"({"count":"5"})") << "integer"
                                             << R"("count": not an integer)";
        QTest::newRow("null for an integer") << QByteArray(R"({"count":null})") << "integer"
                                             << R"("count": not an integer)";
        // Both bounds are inclusive, so 11 and -1 are the nearest values outside 0..10.
        QTest::newRow("integer above the range") << QByteArray(R"({"count":11})") << "integer"
                                                 << R"("count": integer outside 0..10)";
        QTest::newRow("integer below the range") << QByteArray(R"({"count":-1})") << "integer"
                                                 << R"("count": integer outside 0..10)";
        // 2^63 fits the parser's unsigned range but not qint64. Even with the widest possible
        // limits the reader must refuse it, since a plain conversion would turn it negative.
        QTest::newRow("unsigned beyond the signed range")
            << QByteArray(R"({"count":9223372036854775808})") << "integerWide"
            << R"("count": integer outside -9223372036854775808..9223372036854775807)";
        QTest::newRow("integer absent") << QByteArray("{}") << "integer" << R"("count": missing)";
        QTest::newRow("integer where a real is required") << QByteArray(R"({"ratio":1})") << "real"
                                                          << R"("ratio": not a real number)";
        QTest::newRow("text for a number") << QByteArray(R"({"ratio":"1"})") << "number"
                                           << R"("ratio": not a number)";
        QTest::newRow("boolean for a number") << QByteArray(R"({"ratio":false})") << "number"
                                              << R"("ratio": not a number)";
        QTest::newRow("text too long") << QByteArray(R"({"id":"abcde"})") << "text"
                                       << R"("id": text of 5 characters exceeds 4)";
        // Length is counted in UTF-16 units, as QString does: one for "a" and two for each emoji
        // make 5, although there are only three code points.
        QTest::newRow("text too long in UTF-16 units") << QByteArray(R"({"id":"a😀😀"})") << "text"
                                                       << R"("id": text of 5 characters exceeds 4)";
        QTest::newRow("number for a text") << QByteArray(R"({"id":5})") << "text" << R"("id": not a text)";
        QTest::newRow("null for a text") << QByteArray(R"({"id":null})") << "text" << R"("id": not a text)";
        QTest::newRow("pattern mismatch") << QByteArray(R"({"id":"ab-c"})") << "pattern"
                                          << R"("id": text does not match [a-c]+|x)";
        QTest::newRow("pattern matches a prefix only") << QByteArray(R"({"id":"abc1"})") << "pattern"
                                                       << R"("id": text does not match [a-c]+|x)";
        QTest::newRow("pattern alternation not anchored as a whole") << QByteArray(R"({"id":"abx"})") << "pattern"
                                                                     << R"("id": text does not match [a-c]+|x)";
        // The raw literal keeps \n as a JSON escape, which the parser accepts and decodes to a
        // line feed; the pattern is then what refuses it.
        QTest::newRow("pattern followed by a line feed") << QByteArray(R"({"id":"abc\n"})") << "pattern"
                                                         << R"("id": text does not match [a-c]+|x)";
        QTest::newRow("text for a boolean") << QByteArray(R"({"flag":"true"})") << "boolean"
                                            << R"("flag": not a boolean)";
        QTest::newRow("1 for a boolean") << QByteArray(R"({"flag":1})") << "boolean" << R"("flag": not a boolean)";
        QTest::newRow("list for an object") << QByteArray(R"({"obj":[]})") << "object" << R"("obj": not an object)";
        QTest::newRow("object for a list") << QByteArray(R"({"list":{}})") << "array" << R"("list": not a list)";
        QTest::newRow("list too long") << QByteArray(R"({"list":[1,2,3]})") << "array"
                                       << R"("list": list of 3 items exceeds 2)";
        // Optional reads forgive an absent or null member, nothing else. A value that is present
        // has to pass the same type, length, range and pattern checks as in the required form.
        QTest::newRow("optional text of another type") << QByteArray(R"({"id":5})") << "optionalText"
                                                       << R"("id": not a text)";
        QTest::newRow("optional text too long") << QByteArray(R"({"id":"abcde"})") << "optionalText"
                                                << R"("id": text of 5 characters exceeds 4)";
        // Four characters are well within the limit of 64 used by this read, so only the "d"
        // outside [a-c] can cause the refusal.
        QTest::newRow("optional text against its pattern") << QByteArray(R"({"id":"abcd"})")
                                                           << "optionalPattern"
                                                           << R"("id": text does not match [a-c]+|x)";
        QTest::newRow("optional integer 5.0") << QByteArray(R"({"count":5.0})") << "optionalInteger"
                                              << R"("count": not an integer)";
        QTest::newRow("optional integer out of range") << QByteArray(R"({"count":11})") << "optionalInteger"
                                                       << R"("count": integer outside 0..10)";
        QTest::newRow("optional boolean text") << QByteArray(R"({"flag":"x"})") << "optionalBoolean"
                                               << R"("flag": not a boolean)";
        QTest::newRow("optional object list") << QByteArray(R"({"obj":[1]})") << "optionalObject"
                                              << R"("obj": not an object)";
        QTest::newRow("optional list too long") << QByteArray(R"({"list":[1,2,3]})") << "optionalArray"
                                                << R"("list": list of 3 items exceeds 2)";
        QTest::newRow("optional real integer") << QByteArray(R"({"ratio":2})") << "optionalReal"
                                               << R"("ratio": not a real number)";
        QTest::newRow("optional number text") << QByteArray(R"({"ratio":"x"})") << "optionalNumber"
                                              << R"("ratio": not a number)";
        QTest::newRow("value absent") << QByteArray("{}") << "value" << R"("id": missing)";
    }

    // Parses the record, then performs the single read named by the row inside refusalDetail.
    // Parsing stays outside the action, so a record the parser refuses cannot pass as a refusal by
    // the reader.
    void readerRefuses()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, read);
        QFETCH(QString, detail);
        // Static, so the expression is built once and shared by all rows.
        static const TextPattern pattern(QStringLiteral("[a-c]+|x"));
        const Json parsed = parseStrictJson(text(record), 1000);
        // The reader works on this very value, not on a copy, so parsed has to outlive it.
        const RecordReader reader(parsed);
        const auto action = [&] {
            if (read == "keys")
                reader.requireExactKeys({"id", "count"});
            else if (read == "keysWithOptional")
                reader.requireExactKeys({"id"}, {"note", "other"});
            else if (read == "integer")
                reader.integer("count", 0, 10);
            else if (read == "integerWide")
                reader.integer("count", std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
            else if (read == "real")
                reader.real("ratio");
            else if (read == "number")
                reader.number("ratio");
            else if (read == "text")
                reader.text("id", 4);
            else if (read == "pattern")
                reader.text("id", 64, pattern);
            else if (read == "boolean")
                reader.boolean("flag");
            else if (read == "object")
                reader.object("obj");
            else if (read == "array")
                reader.array("list", 2);
            else if (read == "optionalText")
                reader.optionalText("id", 4);
            else if (read == "optionalPattern")
                reader.optionalText("id", 64, pattern);
            else if (read == "optionalInteger")
                reader.optionalInteger("count", 0, 10);
            else if (read == "optionalBoolean")
                reader.optionalBoolean("flag");
            else if (read == "optionalObject")
                reader.optionalObject("obj");
            else if (read == "optionalArray")
                reader.optionalArray("list", 2);
            else if (read == "optionalReal")
                reader.optionalReal("ratio");
            else if (read == "optionalNumber")
                reader.optionalNumber("ratio");
            else if (read == "value")
                reader.value("id");
            else
                QFAIL("unknown read");
        };
        QCOMPARE(refusalDetail(action), detail);
    }

    // The last row is a text whose content happens to be {}; its root is still a string and not an
    // object.
    void readerNeedsAnObject_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::newRow("list") << QByteArray("[]");
        QTest::newRow("number") << QByteArray("1");
        QTest::newRow("null") << QByteArray("null");
        QTest::newRow("text") << QByteArray(R"("{}")");
    }

    void readerNeedsAnObject()
    {
        QFETCH(QByteArray, record);
        const Json parsed = parseStrictJson(text(record), 100);
        // Constructing the reader is the whole action, because the root check happens there and
        // not at the first read.
        QCOMPARE(refusalDetail([&] { RecordReader reader(parsed); }), QStringLiteral("record is not an object"));
    }

    // The parser refuses such bytes, so this record is built directly. C3 starts a two-byte
    // sequence that never ends, and the three bytes stay below the limit of 10, leaving the
    // encoding as the only ground for refusal.
    void readerRefusesMalformedUtf8BuiltInCode()
    {
        const Json record = {{"id", std::string("ab\xC3")}};
        const RecordReader reader(record);
        QCOMPARE(refusalDetail([&] { reader.text("id", 10); }), QStringLiteral(R"("id": text is not well-formed UTF-8)"));
    }

    // The counterpart of readerRefuses: values exactly on a limit are returned unchanged, and
    // absent or null members give empty results from the optional reads.
    void readerAcceptsValuesAtTheirLimits()
    {
        const Json record = parseStrictJson(
            R"({"id":"abc","count":10,"low":0,"ratio":2.5,"whole":3,"flag":false,"obj":{"x":1},)"
            R"("list":[1,2],"note":null,"wide":"😀😀","max":9223372036854775807,"min":-9223372036854775808})",
            1000);
        const RecordReader reader(record);
        // The first call lists all twelve members as required; "note" counts as present although
        // its value is null. The second moves four to the optional list and adds "absent", which
        // the record lacks, to show that an optional key may be missing.
        reader.requireExactKeys({"id", "count", "low", "ratio", "whole", "flag", "obj", "list", "note", "wide", "max", "min"});
        reader.requireExactKeys({"id", "count", "low", "ratio", "whole", "flag", "obj", "list"},
                                {"note", "wide", "max", "min", "absent"});
        static const TextPattern pattern(QStringLiteral("[a-c]+|x"));

        QCOMPARE(reader.integer("count", 0, 10), qint64(10));
        QCOMPARE(reader.integer("low", 0, 10), qint64(0));
        // Equal bounds form a valid range holding a single value.
        QCOMPARE(reader.integer("count", 10, 10), qint64(10));
        QCOMPARE(reader.integer("max", 0, std::numeric_limits<qint64>::max()), std::numeric_limits<qint64>::max());
        QCOMPARE(reader.integer("min", std::numeric_limits<qint64>::min(), 0), std::numeric_limits<qint64>::min());
        QCOMPARE(reader.real("ratio"), 2.5);
        QCOMPARE(reader.number("ratio"), 2.5);
        // number takes either kind and returns a double, so the integer 3 arrives as 3.0, whereas
        // real would refuse it.
        QCOMPARE(reader.number("whole"), 3.0);
        QCOMPARE(reader.text("id", 3), QStringLiteral("abc"));
        QCOMPARE(reader.text("id", 3, pattern), QStringLiteral("abc"));
        QCOMPARE(reader.text("wide", 4), QStringLiteral("😀😀"));
        QCOMPARE(reader.boolean("flag"), false);
        QCOMPARE(reader.object("obj").at("x").get<int>(), 1);
        QCOMPARE(reader.array("list", 2).size(), std::size_t(2));
        // has reports presence and isNull reports the value, so a null member satisfies both.
        QVERIFY(reader.has("note"));
        QVERIFY(reader.isNull("note"));
        QVERIFY(!reader.isNull("id"));
        QVERIFY(!reader.has("absent"));
        QVERIFY(reader.value("note").is_null());

        // Null and absent look alike through the optional reads; a caller that must tell them
        // apart needs has or isNull.
        QVERIFY(!reader.optionalText("note", 5));
        QVERIFY(!reader.optionalText("absent", 5));
        QCOMPARE(reader.optionalText("id", 3).value(), QStringLiteral("abc"));
        QCOMPARE(reader.optionalText("id", 3, pattern).value(), QStringLiteral("abc"));
        QVERIFY(!reader.optionalInteger("absent", 0, 1));
        QVERIFY(!reader.optionalInteger("note", 0, 1));
        QCOMPARE(reader.optionalInteger("count", 0, 10).value(), qint64(10));
        QVERIFY(!reader.optionalReal("note"));
        QCOMPARE(reader.optionalReal("ratio").value(), 2.5);
        QVERIFY(!reader.optionalNumber("absent"));
        QCOMPARE(reader.optionalNumber("whole").value(), 3.0);
        QVERIFY(!reader.optionalBoolean("absent"));
        // The result holds false, which differs from the empty result for an absent flag; testing
        // only whether it holds something would not give the flag's value.
        QCOMPARE(reader.optionalBoolean("flag").value(), false);
        QVERIFY(reader.optionalObject("note") == nullptr);
        // Comparing addresses shows that the pointer leads into the record itself. It is usable
        // only while the record lives and the member is not moved or removed.
        QVERIFY(reader.optionalObject("obj") == &record.at("obj"));
        QVERIFY(reader.optionalArray("absent", 0) == nullptr);
        QVERIFY(reader.optionalArray("list", 2) == &record.at("list"));
    }

    // FormatError carries two messages: detail() names the exact cause, as in the tests above,
    // while text() gives a general sentence for the user without parser wording.
    void refusalCarriesTheGenericUserText()
    {
        try {
            parseStrictJson("{", 10);
            QFAIL("accepted");
        } catch (const FormatError &error) {
            QCOMPARE(error.text(), QStringLiteral("Некорректный формат данных"));
        }
    }
};

ZELVORA_TEST(StrictJsonTest)
#include "strict_json_test.moc"
