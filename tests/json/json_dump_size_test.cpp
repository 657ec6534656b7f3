/*
 * Holds dumpedSize to the length of the text that the library's dump writes for the same value.
 * The checks call both on one value and compare, so no expected size is written down anywhere.
 * Where dump throws type_error on malformed UTF-8, dumpedSize has to throw the same type instead
 * of giving a number.
 */
#include "test_support.h"

#include "json_dump_size.h"

#include <limits>

using namespace quillon;

// The counted size is the written size, for every kind of value and escape.
class JsonDumpSizeTest : public QObject {
    Q_OBJECT
private slots:
    void countsWhatDumpWrites_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("null") << QByteArray("null");
        QTest::newRow("booleans") << QByteArray("[true,false]");
        QTest::newRow("empty containers") << QByteArray("[{},[],\"\"]");
        QTest::newRow("quote and backslash") << QByteArray("\"a\\\"b\\\\c\"");
        QTest::newRow("short escapes") << QByteArray("\"\\b\\t\\n\\f\\r\"");
        // dump writes 00, 01 and 1f as six bytes each and 7f as one raw byte, so this text of 26
        // bytes is dumped as 21.
        QTest::newRow("other controls") << QByteArray("\"\\u0000\\u0001\\u001f\\u007f\"");
        // The size follows the value, not its source: this row has six bytes and dump writes five,
        // since it leaves a solidus unescaped.
        QTest::newRow("written solidus") << QByteArray("\"a\\/b\"");
        QTest::newRow("Cyrillic and emoji") << QByteArray("\"Привет 😀 \\u2028\"");
        QTest::newRow("escaped key") << QByteArray("{\"a\\nb\": 1, \"к\": \"в\"}");
        QTest::newRow("integers") << QByteArray("[0,9,10,-1,-10,99999,-99999]");
        // The lowest signed value has no positive counterpart in 64 bits, so its digits cannot be
        // counted by simply negating it. With its minus it takes 20 bytes, as many as the highest
        // unsigned value.
        QTest::newRow("64-bit edges") << QByteArray("[9223372036854775807,-9223372036854775808,18446744073709551615]");
        // dump respells reals: 1e300 becomes 1e+300, one byte longer than it was read.
        QTest::newRow("reals") << QByteArray("[1.5,-0.0,1e300,0.1,5.0]");
        QTest::newRow("a history record") << QByteArray(
            "{\"id\":\"item-1\",\"type\":\"agentMessage\",\"phase\":null,\"text\":\"Готово:\\n\\t\\\"index.html\\\"\"}");
        QTest::newRow("nested") << QByteArray("{\"a\":[{\"b\":[1,{\"c\":null}]},[]],\"d\":{\"e\":{}}}");
    }

    void countsWhatDumpWrites()
    {
        QFETCH(QByteArray, text);
        const Json value = Json::parse(text.toStdString());
        QCOMPARE(dumpedSize(value), value.dump().size());
    }

    void countsValuesBuiltInCode()
    {
        Json value = Json::object();
        value["min"] = std::numeric_limits<std::int64_t>::min();
        value["max"] = std::numeric_limits<std::uint64_t>::max();
        // The length of 3 keeps the NUL and the b, where a plain C string would end at the NUL.
        // The value is dumped as 10 bytes: two quotes, two letters and six for the escape.
        value["nul"] = std::string("a\0b", 3);
        value["del"] = std::string("\x7f");
        QCOMPARE(dumpedSize(value), value.dump().size());
    }

    // Texts longer than a step of the scan, with what needs escaping or
    // checking at every place within and across its steps of 8, 16 or 64 bytes.
    void countsLongTexts_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("wellFormed");
        QTest::newRow("plain ASCII") << QByteArray(100, 'a') << true;
        QTest::newRow("exactly one word") << QByteArray("abcdefgh") << true;
        QTest::newRow("exactly one block") << QByteArray("abcdefghijklmnop") << true;
        QTest::newRow("DEL inside words") << (QByteArray(7, 'a') + '\x7f' + QByteArray(8, 'b')) << true;
        // 20 is the first byte past the controls and counts as one byte, right beside 1f, which
        // counts as six. The NUL is given by count and value, since as a C string it would be
        // empty.
        const QList<QByteArray> escaped{QByteArray("\""), QByteArray("\\"), QByteArray("\n"), QByteArray("\t"),
                                        QByteArray(1, '\0'), QByteArray("\x01"), QByteArray("\x1f"), QByteArray("\x20")};
        const QList<QByteArray> wide{QByteArray("П"), QByteArray("€"), QByteArray("😀")};
        // Offsets 0 to 81 run past the first 64-byte step and the 16 bytes behind it. At 63, the
        // four-byte character has one byte before the edge at 64 and three after it.
        for (int at = 0; at < 82; ++at) {
            for (const QByteArray &piece : escaped)
                QTest::addRow("byte %02x at %d", int(static_cast<unsigned char>(piece[0])), at)
                    << (QByteArray(at, 'x') + piece + QByteArray(20, 'y')) << true;
            for (const QByteArray &piece : wide)
                QTest::addRow("%d-byte character at %d", int(piece.size()), at)
                    << (QByteArray(at, 'x') + piece + QByteArray(20, 'y')) << true;
        }
        QTest::newRow("Russian text") << QByteArray("Готово: файл «index.html» сохранён, строк 12\n") << true;
        const QList<std::pair<const char *, QByteArray>> broken{
            {"overlong two bytes", QByteArray("\xc0\xaf")},
            {"overlong three bytes", QByteArray("\xe0\x80\xaf")},
            {"overlong four bytes", QByteArray("\xf0\x80\x80\xaf")},
            {"surrogate", QByteArray("\xed\xa0\x80")},
            {"past U+10FFFF", QByteArray("\xf4\x90\x80\x80")},
            {"lead byte F5", QByteArray("\xf5\x80\x80\x80")},
            {"lone continuation", QByteArray("\x80")},
            {"continuation missing", QByteArray("\xd0x")}};
        for (const auto &[name, piece] : broken) {
            QTest::addRow("%s after a word", name) << (QByteArray(9, 'x') + piece + QByteArray(9, 'y')) << false;
            QTest::addRow("%s after a block", name) << (QByteArray(17, 'x') + piece + QByteArray(17, 'y')) << false;
            // With nothing behind it, the piece lies in what is left after the last whole step of
            // 8, so the handling of the remainder has to refuse it too.
            QTest::addRow("%s at the end", name) << (QByteArray(9, 'x') + piece) << false;
        }
        QTest::newRow("cut three-byte character at the end") << (QByteArray(12, 'x') + QByteArray("\xe2\x82")) << false;
        QTest::newRow("cut four-byte character at the end") << (QByteArray(12, 'x') + QByteArray("\xf0\x9f\x98")) << false;
    }

    void countsLongTexts()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, wellFormed);
        // The text serves as a list item and as a key, so that both places where dump escapes a
        // text are counted.
        const Json value = Json::array({text.toStdString(), Json{{text.toStdString(), 1}}});
        if (!wellFormed) {
            // Asking dump first proves that the row is malformed to the library too, and not just
            // marked so in the table.
            QVERIFY_THROWS_EXCEPTION(nlohmann::json::type_error, (void)value.dump());
            QVERIFY_THROWS_EXCEPTION(nlohmann::json::type_error, (void)dumpedSize(value));
            return;
        }
        QCOMPARE(dumpedSize(value), value.dump().size());
    }

    void refusesTextDumpRefuses()
    {
        const Json broken = Json::array({std::string("\xff\xfe")});
        QVERIFY_THROWS_EXCEPTION(nlohmann::json::type_error, (void)broken.dump());
        QVERIFY_THROWS_EXCEPTION(nlohmann::json::type_error, (void)dumpedSize(broken));
    }
};

ZELVORA_TEST(JsonDumpSizeTest)
#include "json_dump_size_test.moc"
