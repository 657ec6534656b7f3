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
        QTest::newRow("other controls") << QByteArray("\"\\u0000\\u0001\\u001f\\u007f\"");
        QTest::newRow("written solidus") << QByteArray("\"a\\/b\"");
        QTest::newRow("Cyrillic and emoji") << QByteArray("\"Привет 😀 \\u2028\"");
        QTest::newRow("escaped key") << QByteArray("{\"a\\nb\": 1, \"к\": \"в\"}");
        QTest::newRow("integers") << QByteArray("[0,9,10,-1,-10,99999,-99999]");
        QTest::newRow("64-bit edges") << QByteArray("[9223372036854775807,-9223372036854775808,18446744073709551615]");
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
        value["nul"] = std::string("a\0b", 3);
        value["del"] = std::string("\x7f");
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
