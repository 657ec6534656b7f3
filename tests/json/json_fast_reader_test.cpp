/*
 * Plays several ways of reading JSON against each other: the strict reader, its event parse alone,
 * the fast reader and the fast visit. The event parse is the yardstick for values and refusals,
 * and the fast ways may decline a text but must not accept one that it refuses. Two helpers do the
 * comparing and return an empty string on agreement, or else a message naming the difference.
 * Hand-written rows, a generated store, corpus files and random mutations of them all go through
 * these helpers. Further tests check UTF-8 validation against a plain table and put misleading
 * bytes behind a text's end.
 */
#include "test_support.h"

#include "json_test_support.h"

#include "errors.h"
#include "json_fast_reader.h"
#include "json_fast_visit.h"
#include "strict_json.h"

#include <QDir>
#include <QFile>

#include <cstdint>
#include <random>

using namespace quillon;

namespace {

// The result of one read: the value, or the refusal's detail.
struct FastReaderOutcome {
    // Empty exactly when the read was refused; the refusal text then holds the detail and is
    // otherwise empty.
    std::optional<Json> value;
    QString refusal;
};

// Only a FormatError counts as a refusal. Another exception passes through and fails the running
// test, so a crash inside a reader cannot be mistaken for agreement on a refusal.
template <typename Read>
FastReaderOutcome fastReaderOutcome(Read read)
{
    try {
        return {read(), {}};
    } catch (const FormatError &error) {
        return {std::nullopt, error.detail()};
    }
}

// Equal values of the same kinds all the way down: 5 and 5u compare equal
// to the library, and -0.0 equal to 0.0.
bool sameValue(const Json &a, const Json &b)
{
    // The library keeps signed, unsigned and real numbers as separate types, so this line tells 5
    // from 5u before any values are compared.
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case Json::value_t::object: {
        if (a.size() != b.size())
            return false;
        // Both objects are walked in step, so member order counts: {"a":1,"b":2} and {"b":2,"a":1}
        // differ at the first key. The equal sizes checked above keep the right iterator from
        // running past its end.
        auto left = a.begin();
        auto right = b.begin();
        for (; left != a.end(); ++left, ++right) {
            if (left.key() != right.key() || !sameValue(left.value(), right.value()))
                return false;
        }
        return true;
    }
    case Json::value_t::array:
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameValue(a[i], b[i]))
                return false;
        }
        return true;
    case Json::value_t::number_float:
        // Comparing the written forms tells -0.0 from 0.0, which == does not, and dump writes
        // enough digits to keep different doubles apart.
        return a.dump() == b.dump();
    default:
        return a == b;
    }
}

// What the strict reader gives, value or refusal, is what its event parse
// alone gives; and the fast way gives nothing where that parse refuses.
QString disagreement(const std::string &input, std::size_t maxBytes)
{
    // Both reads get the same limit, so a text that is too long has to be refused by both, and
    // with the same detail.
    const FastReaderOutcome events = fastReaderOutcome([&] { return parseStrictJsonByEvents(input, maxBytes); });
    const FastReaderOutcome read = fastReaderOutcome([&] { return parseStrictJson(input, maxBytes); });
    if (events.value.has_value() != read.value.has_value())
        return QStringLiteral("events: %1, read: %2")
            .arg(events.value ? QStringLiteral("accepted") : events.refusal,
                 read.value ? QStringLiteral("accepted") : read.refusal);
    if (events.value && !sameValue(*events.value, *read.value))
        return QStringLiteral("values differ: %1 against %2")
            .arg(QString::fromStdString(events.value->dump()), QString::fromStdString(read.value->dump()));
    if (!events.value && events.refusal != read.refusal)
        return QStringLiteral("refusals differ: %1 against %2").arg(events.refusal, read.refusal);
    // This check goes one way only. A text that the event parse accepts and the fast way declines
    // is no disagreement here; which texts the fast way has to take is left to the fast column of
    // the table.
    if (!events.value && readJsonFast(input))
        return QStringLiteral("the fast way accepts what the event parse refuses: ") + events.refusal;
    return {};
}

// The fast visit sees a text only where the strict reader accepts it and the
// fast way gives its value, and builds that very value of the root.
QString visitDisagreement(const std::string &input, std::size_t maxBytes)
{
    // The padding is made of digits so that reading past the end changes the result: 12 would
    // become 121 and more. The view is taken after the append, which may move the buffer, and
    // covers the input alone.
    std::string held = input;
    held.append(kJsonReadPadding, '1');
    const std::string_view text(held.data(), input.size());
    std::optional<Json> built;
    // The value is built inside the callback because a simdjson element points into its parser's
    // document and must not be used once that document is gone or reused.
    const bool visited = visitJsonFast(text, maxBytes, [&](simdjson::dom::element root) { built = buildJsonFast(root); });
    const FastReaderOutcome strict = fastReaderOutcome([&] { return parseStrictJson(input, maxBytes); });
    // readJsonFast takes no size limit, so the strict read has to bring it in: a text longer than
    // maxBytes has no strict value and must not be visited.
    const bool fast = strict.value && readJsonFast(input).has_value();
    // Unlike in disagreement(), both directions count here: a visit that declines a text the fast
    // way reads is reported as well.
    if (visited != fast)
        return visited ? QStringLiteral("visited where the fast way gives nothing") : QStringLiteral("not visited where the fast way reads it");
    if (visited && !sameValue(*built, *strict.value))
        return QStringLiteral("built %1 against %2").arg(QString::fromStdString(built->dump()), QString::fromStdString(strict.value->dump()));
    return {};
}

// The object has one member more than asked for. With repeatLast the last key repeats the first,
// as far apart as possible: objectOf(2, true) gives {"m0":0,"m1":1,"m0":0}. A repeat needs at
// least one member.
std::string objectOf(int members, bool repeatLast)
{
    std::string text = "{";
    for (int i = 0; i < members; ++i)
        text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ',';
    text += repeatLast ? "\"m0\":0}" : "\"last\":0}";
    return text;
}

// Depth counts the objects alone, not the number inside: nestedObjects(2) gives {"a":{"a":1}}.
std::string nestedObjects(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += "1";
    text += std::string(std::size_t(depth), '}');
    return text;
}

// A store as the studio writes it: projects with their messages, keys
// repeated in sibling objects, texts in Cyrillic, escapes and numbers.
std::string storeText()
{
    // 30 projects with 20 messages each make a text above 64 KiB, which bigTextReadsTheSame()
    // relies on. The message texts hold quotes, line feeds, tabs and backslashes, so dump has to
    // escape them and the readers have to undo that.
    Json projects = Json::array();
    for (int p = 0; p < 30; ++p) {
        Json messages = Json::array();
        for (int m = 0; m < 20; ++m)
            messages.push_back(Json{{"role", m % 2 ? "assistant" : "user"},
                                    {"text", "Сообщение \"" + std::to_string(m) + "\"\n\tс табуляцией и \\ чертой 😀"},
                                    {"itemId", "item-" + std::to_string(m)},
                                    {"at", 1700000000000LL + m},
                                    {"cost", 0.25 * m},
                                    {"streaming", m == 19}});
        // For the first project -p is the integer 0, not -0, which the fast way would decline; the
        // row that expects the whole store to be read fast depends on it.
        projects.push_back(Json{{"id", "p-" + std::to_string(p)},
                                {"name", "Проект " + std::to_string(p)},
                                {"threadId", nullptr},
                                {"runtimeEpoch", -p},
                                {"retiredThreads", Json::array({"a", "b"})},
                                {"messages", std::move(messages)},
                                {"promptContextReceipts", Json::object()}});
    }
    return Json{{"schema", 2}, {"selectedId", "p-0"}, {"projects", std::move(projects)}}.dump();
}

// Makes one to four random edits: an insertion, a removal, an overwritten byte or a repeated span.
// The generator is passed by reference and moves on, so calls with one seed text give different
// results.
std::string mutated(const std::string &seed, std::mt19937 &random)
{
    static const std::string pieces[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "-0", "-", "0", "1e400", ".",
                                         "e", "\\u", "\\ud800", "\\udc00", "true", "nul", " ", "\t", "\x01", "\xC3",
                                         "\xED\xA0\x80", "\"a\":1", "18446744073709551616", "\f", "/"};
    std::string text = seed;
    const int edits = 1 + int(random() % 4);
    for (int e = 0; e < edits; ++e) {
        // The position may equal the size, which lets an insertion go behind the last byte. The
        // other edits need a byte to work on, so they clamp it to size - 1 and leave an empty text
        // alone.
        const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (random() % 4) {
        case 0:
            text.insert(at, pieces[random() % std::size(pieces)]);
            break;
        case 1:
            if (!text.empty())
                text.erase(std::min(at, text.size() - 1), 1 + random() % 3);
            break;
        case 2:
            if (!text.empty())
                text[std::min(at, text.size() - 1)] = char(random() % 256);
            break;
        default: {
            // A span repeated: duplicate keys and members, doubled values.
            if (text.empty())
                break;
            // The copy goes in right before its source and is at most 24 bytes long. In [1,2], a
            // span of two bytes from position 1 gives [1,1,2].
            const std::size_t from = std::min(at, text.size() - 1);
            const std::size_t length = 1 + random() % std::min<std::size_t>(24, text.size() - from);
            text.insert(from, text.substr(from, length));
            break;
        }
        }
    }
    return text;
}

// Well-formed UTF-8 as the Unicode standard's table of byte sequences has
// it, one sequence after another.
bool wellFormedByTable(std::string_view text)
{
    std::size_t i = 0;
    // Past the end this gives -1, which lies in none of the ranges, so a sequence cut short fails
    // without a length check of its own.
    const auto at = [&](std::size_t k) { return k < text.size() ? int(static_cast<unsigned char>(text[k])) : -1; };
    const auto within = [](int byte, int low, int high) { return byte >= low && byte <= high; };
    while (i < text.size()) {
        const int lead = at(i);
        // Four lead bytes narrow the range of the second byte. After E0 and F0 a lower one would
        // be an overlong form, after ED a higher one would reach the surrogates from U+D800, and
        // after F4 it would pass U+10FFFF, which is F4 8F BF BF.
        int second_low = 0x80, second_high = 0xBF, length;
        if (lead <= 0x7F) {
            length = 1;
        } else if (within(lead, 0xC2, 0xDF)) {
            length = 2;
        } else if (within(lead, 0xE0, 0xEF)) {
            length = 3;
            if (lead == 0xE0)
                second_low = 0xA0;
            if (lead == 0xED)
                second_high = 0x9F;
        } else if (within(lead, 0xF0, 0xF4)) {
            length = 4;
            if (lead == 0xF0)
                second_low = 0x90;
            if (lead == 0xF4)
                second_high = 0x8F;
        } else {
            return false;
        }
        if (length > 1 && !within(at(i + 1), second_low, second_high))
            return false;
        for (int k = 2; k < length; ++k) {
            if (!within(at(i + std::size_t(k)), 0x80, 0xBF))
                return false;
        }
        i += std::size_t(length);
    }
    return true;
}

} // namespace

// The slots share no fields, and the random generators start from constants, so the same seed
// texts give the same mutations on the next run.
class JsonFastReaderTest : public QObject {
    Q_OBJECT
private slots:
    void agreesWithTheEventParse_data()
    {
        QTest::addColumn<QByteArray>("input");
        // Says whether readJsonFast has to give a value. False does not say that the strict reader
        // refuses the text, only that the fast way must leave it alone.
        QTest::addColumn<bool>("fast");

        const auto row = [](const char *name, const std::string &text, bool fast) {
            QTest::newRow(name) << QByteArray::fromStdString(text) << fast;
        };
        row("object", R"({"b":1,"a":[true,false,null],"c":"x"})", true);
        row("zero", "[0,0.0,-0.0]", true);
        // Only a whole number written as -0 is declined. -0.0 and -0.5 are reals and pass, and so
        // do the same characters inside a text, so a plain search for them would not do.
        row("negative zero", "[-0]", false);
        row("negative zero alone", "-0", false);
        row("negative zero before a blank", "[-0 ]", false);
        row("negative zero with a fraction", "-0.5", true);
        row("minus zero inside a text", R"(["a-0","b-01"])", true);
        row("64-bit extremes", "[18446744073709551615,-9223372036854775808,9223372036854775807,9223372036854775808]",
            true);
        // This is 2^64, one above the highest unsigned value in the row before. The next row goes
        // one below the lowest signed value.
        row("integer beyond 64 bits", "18446744073709551616", false);
        row("negative integer beyond 64 bits", "[-9223372036854775809]", false);
        row("twenty digits", "[99999999999999999999]", false);
        row("reals", "[0.1,1e2,1E+2,1e-2,2.5e-3,1.7976931348623157e308,4.9e-324,1e-400,-1e-400]", true);
        row("long real", "3.14159265358979323846264338327950288419716939937510582097494459", true);
        // Too large a real is declined, while one too small, such as 1e-400 above, is taken. The
        // row below shows that 30 digits are no obstacle once a fraction makes the number a real.
        row("real overflowing a double", R"({"x":1e400})", false);
        row("long integer part of a real", "123456789012345678901234567890.5", true);
        row("fraction without digits", "[1.]", false);
        row("exponent without digits", "[1e]", false);
        row("leading zero", "[01]", false);
        row("plus sign", "[+1]", false);
        row("lone minus", "[-]", false);
        row("escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\u0000\"", true);
        row("surrogate pair", "\"\\ud83d\\ude00\"", true);
        row("surrogate pair in capitals", "\"\\uD83D\\uDE00\"", true);
        row("lone high surrogate", "\"\\ud800\"", false);
        row("high surrogate before a letter", "\"\\ud800\\u0041\"", false);
        row("high surrogate before a high one", "\"\\ud800\\ud800\"", false);
        row("lone low surrogate", "\"\\udc00x\"", false);
        row("unknown escape", "\"\\x\"", false);
        row("short unicode escape", "\"\\u12\"", false);
        row("unicode escape with a non-digit", "\"\\u12G4\"", false);
        row("raw tab in a text", "\"a\tb\"", false);
        // The literal is split because b is a hex digit: written in one piece, the escape would
        // become the single byte 1B.
        row("raw control in a text", "\"a\x01""b\"", false);
        row("raw DEL in a text", "\"a\x7F""b\"", true);
        row("raw line feed in a key", "{\"a\nb\":1}", false);
        row("form feed as a blank", "\f[]", false);
        row("no-break space as a blank", "\xC2\xA0[]", false);
        row("blanks around", " \t\r\n{\"a\" : [ ] }\n ", true);
        row("empty text", "", false);
        row("only blanks", " \n\t", false);
        row("second value", "[1] [2]", false);
        row("trailing word", "[1] x", false);
        row("trailing comma in a list", "[1,]", false);
        row("trailing comma in an object", R"({"a":1,})", false);
        row("missing comma", "[1 2]", false);
        row("missing colon", R"({"a" 1})", false);
        row("key that is not text", "{1:2}", false);
        row("unclosed list", "[1,2", false);
        row("unclosed object", R"({"a":1)", false);
        row("unclosed text", "\"abc", false);
        row("mismatched brackets", "[1}", false);
        row("truncated true", "[tru]", false);
        row("true with a tail", "[true1]", false);
        row("null with a tail", "nulll", false);
        row("number with a tail", "[1x]", false);
        row("comment", "/* c */ {}", false);
        row("single quotes", "{'a':1}", false);
        row("text root", R"("x")", true);
        row("number root", "42", true);
        row("duplicate key", R"({"a":1,"a":2})", false);
        row("duplicate key spelt with an escape", "{\"a\":1,\"\\u0061\":2}", false);
        row("duplicate key deep down", R"({"a":{"b":{"c":{"d":1,"d":1}}}})", false);
        row("same key in sibling objects", R"([{"k":1},{"k":2}])", true);
        // objectOf adds one member, so 15 gives sixteen. The rows with sixteen, seventeen and
        // about a thousand members make sure that a repeated key is noticed in small and large
        // objects alike.
        row("sixteen members", objectOf(15, false), true);
        row("sixteen members, the last repeated", objectOf(15, true), false);
        row("seventeen members", objectOf(16, false), true);
        row("seventeen members, the last repeated", objectOf(16, true), false);
        row("a thousand members, the last repeated", objectOf(1000, true), false);
        // These keys part only behind the NUL, so a comparison that stopped there would wrongly
        // report a duplicate.
        row("keys differing after a NUL escape", "{\"a\\u0000b\":1,\"a\\u0000c\":2}", true);
        row("keys equal after a NUL escape", "{\"a\\u0000b\":1,\"a\\u0000b\":2}", false);
        row("lists nested to the limit", std::string(512, '[') + std::string(512, ']'), true);
        row("lists nested one too deep", std::string(513, '[') + std::string(513, ']'), false);
        row("objects nested to the limit", nestedObjects(512), true);
        row("objects nested one too deep", nestedObjects(513), false);
        row("lists nested past simdjson's own limit", std::string(1100, '[') + std::string(1100, ']'), false);
        row("store", storeText(), true);
    }

    void agreesWithTheEventParse()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, fast);
        const std::string text = json_test::text(input);
        const QString problem = disagreement(text, 1 << 20);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The fast way takes what it can vouch for, and only that.
        QCOMPARE(readJsonFast(text).has_value(), fast);
    }

    // The same rows serve again; their fast column is not read here, since visitDisagreement()
    // asks readJsonFast itself.
    void visitAgreesWithTheStrictRead_data() { agreesWithTheEventParse_data(); }

    void visitAgreesWithTheStrictRead()
    {
        QFETCH(QByteArray, input);
        const std::string text = json_test::text(input);
        const QString problem = visitDisagreement(text, 1 << 20);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // Over the size limit, a byte order mark or a NUL: never visited.
        for (const std::string &refused : {text, "\xEF\xBB\xBF" + text, text + std::string(1, '\0')}) {
            // The unchanged text gets a limit one byte below its size, the two others the usual
            // one. For an empty text size() - 1 wraps round to a huge limit, which is why its
            // results are passed over in the next line.
            const QString outside = visitDisagreement(refused, refused == text ? text.size() - 1 : 1 << 20);
            QVERIFY2(text.empty() || outside.isEmpty(), qPrintable(outside));
        }
    }

    void visitAgreesOnMutatedTexts()
    {
        // The four closers end a list of messages, its project, the list of projects and the root.
        // The cut may fall inside a message or a character, so the seed itself need not be well
        // formed.
        const std::string seed = storeText().substr(0, 3000) + "]}]}";
        std::mt19937 random(20261219);
        for (int i = 0; i < 3000; ++i) {
            const std::string text = mutated(seed, random);
            const QString problem = visitDisagreement(text, 1 << 20);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        }
    }

    void agreesOnMutatedTexts()
    {
        std::vector<std::string> seeds = {storeText().substr(0, 3000) + "]}]}", objectOf(20, false),
                                          "{\"a\":[1,-2,3.5,\"x\\u00e9\\ud83d\\ude00\",{\"b\":null}]}"};
        const QDir corpus(zelvora::test::sourcePath(QStringLiteral("tests/fuzz/strict_json/corpus")));
        // entryList sorts by name, which matters because one generator runs through all seeds: a
        // new corpus file changes the mutations of those behind it.
        for (const QString &name : corpus.entryList(QDir::Files)) {
            QFile file(corpus.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            seeds.push_back(file.readAll().toStdString());
        }
        // Three seeds are built in, and a missing folder just gives an empty list, so this makes
        // sure that the corpus was found.
        QVERIFY(seeds.size() > 3);
        std::mt19937 random(20261218);
        for (const std::string &seed : seeds) {
            // The seed is compared unchanged first, which tells a plain disagreement from one that
            // needs a mutation.
            QString problem = disagreement(seed, 1 << 20);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            for (int i = 0; i < 1500; ++i) {
                const std::string text = mutated(seed, random);
                problem = disagreement(text, 1 << 20);
                // Percent encoding shows raw and broken bytes in the message exactly, while the
                // listed JSON signs stay readable.
                QVERIFY2(problem.isEmpty(), qPrintable(problem + QStringLiteral(" in ")
                                                       + QString::fromUtf8(QByteArray::fromStdString(text).toPercentEncoding("{}[],:\"\\ "))));
            }
        }
    }

    void utf8CheckFollowsTheTable()
    {
        // Every first and second byte, with third and fourth bytes at the
        // edges of their ranges, alone, inside ASCII and across a 64-byte block.
        const int tails[] = {0x41, 0x80, 0xBF, 0xC0};
        // With 62 bytes in front, the first two bytes of a sequence end one 64-byte block and the
        // third opens the next.
        const std::string before(62, 'a');
        for (int first = 0; first < 256; ++first) {
            for (int second = 0; second < 256; ++second) {
                for (const int third : tails) {
                    for (const int fourth : {0x80, 0xC0}) {
                        const std::string sequence{char(first), char(second), char(third), char(fourth)};
                        // The last form drops the fourth byte, so a four-byte character ends too
                        // early there, whereas a three-byte one ends exactly with the text.
                        for (const std::string &text : {sequence, before + sequence, before + sequence.substr(0, 3)}) {
                            if (isValidUtf8(text) != wellFormedByTable(text))
                                QFAIL(qPrintable(QStringLiteral("%1 %2 %3 %4 after %5 bytes")
                                                     .arg(first, 2, 16, QLatin1Char('0'))
                                                     .arg(second, 2, 16, QLatin1Char('0'))
                                                     .arg(third, 2, 16, QLatin1Char('0'))
                                                     .arg(fourth, 2, 16, QLatin1Char('0'))
                                                     .arg(text.size() - sequence.size())));
                        }
                    }
                }
            }
        }
    }

    void paddingBehindTheTextIsNotRead_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("behind");
        const auto row = [](const char *name, const std::string &text, const std::string &behind) {
            QTest::newRow(name) << QByteArray::fromStdString(text) << QByteArray::fromStdString(behind);
        };
        // The bytes behind each text would continue it. Reading on here would give [1,123], a
        // valid list, instead of the refusal that the unclosed [1,12 has to get.
        row("a number that would go on", "[1,12", "3]");
        row("a number alone", "12", "345");
        row("a text that would close", "\"abc", "\"");
        row("a word that would finish", "tru", "e");
        row("a list that would close", "[1", "]");
        row("an escape that would finish", "\"\\u00", "41\"");
        row("a whole value", R"({"a":[1,2.5,"x"]})", "}]");
        row("a minus before digits", "-", "1");
        row("a real that would go on", "[1.5", "e3]");
        row("a big text", storeText().substr(0, 100000), "]}]}");
        row("a big whole text", storeText(), "garbage");
    }

    void paddingBehindTheTextIsNotRead()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, behind);
        std::string held = input.toStdString() + behind.toStdString();
        // The buffer grows to at least kJsonReadPadding bytes behind the text and never shrinks,
        // so a longer continuation stays whole. The view is taken only afterwards, since growing
        // may move the bytes.
        held.resize(std::max(held.size(), std::size_t(input.size()) + kJsonReadPadding), '1');
        const std::string_view text(held.data(), std::size_t(input.size()));
        const FastReaderOutcome padded = fastReaderOutcome([&] { return parseStrictPaddedJson(text, 1 << 20); });
        // The plain read gets a copy of the text alone, so nothing of the continuation can
        // influence the result it is measured by.
        const FastReaderOutcome plain = fastReaderOutcome([&] { return parseStrictJson(std::string(text), 1 << 20); });
        QCOMPARE(padded.value.has_value(), plain.value.has_value());
        if (plain.value)
            QVERIFY(sameValue(*padded.value, *plain.value));
        else
            QCOMPARE(padded.refusal, plain.refusal);
    }

    void bigTextReadsTheSame()
    {
        // Past the size the reused parser takes, a parser of its own.
        std::string text = storeText();
        // Guards the premise of this test: if the store shrank to 64 KiB or less, the checks below
        // would no longer cover big texts.
        QVERIFY(text.size() > 64 * 1024);
        QVERIFY(readJsonFast(text));
        // A limit equal to the text's size still admits it; otherwise the event parse would throw
        // here.
        QVERIFY(sameValue(*readJsonFast(text), parseStrictJsonByEvents(text, text.size())));
        // Goes in before the closing brace and repeats the first key of the root, so the duplicate
        // is about as far from its twin as this text allows.
        text.insert(text.size() - 1, R"(,"schema":3)");
        QCOMPARE(disagreement(text, text.size()), QString());
        QVERIFY(!readJsonFast(text));
    }
};

ZELVORA_TEST(JsonFastReaderTest)
#include "json_fast_reader_test.moc"
