#include "engine_lines.h"
#include "strict_json.h"
#include "test_support.h"

#include <QByteArrayList>
#include <QObject>
#include <QTest>

using quillon::EngineLineReader;

namespace {

// The reader's lines as texts; "!" stands for an oversize mark, "$" before
// the text for the rest given at the end of the output. A line without the
// room for a parse in place after it is marked.
QStringList readAll(const QByteArrayList &chunks, qsizetype max)
{
    EngineLineReader reader(max);
    QStringList out;
    const auto add = [&out](const EngineLineReader::Line &line, const QString &prefix) {
        out << (line.oversize ? QStringLiteral("!") : prefix + QString::fromLatin1(line.bytes));
        if (!line.oversize && line.bytes.capacity() - line.bytes.size() < qsizetype(quillon::kJsonReadPadding))
            out << QStringLiteral("no room after ") + QString::fromLatin1(line.bytes);
    };
    for (const QByteArray &chunk : chunks) {
        for (const EngineLineReader::Line &line : reader.feed(chunk))
            add(line, QString());
        if (reader.buffered() > max)
            out << QStringLiteral("buffer over the limit");
    }
    if (const auto rest = reader.finish())
        add(*rest, QStringLiteral("$"));
    return out;
}

} // namespace

class EngineLinesTest : public QObject {
    Q_OBJECT
private slots:
    void splitsAndResynchronises_data()
    {
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<QStringList>("expected");
        // With a limit of 8 bytes; the link's own is kMaxEngineLineBytes.
        QTest::newRow("three endings") << QByteArrayList{"a\r\nb\rc\n"} << QStringList{"a", "b", "c"};
        QTest::newRow("CR LF across chunks") << QByteArrayList{"a\r", "\nb\n"} << QStringList{"a", "b"};
        QTest::newRow("lone CR at a chunk's end") << QByteArrayList{"a\r", "b\n"} << QStringList{"a", "b"};
        QTest::newRow("line across chunks") << QByteArrayList{"ab", "cd", "e\n"} << QStringList{"abcde"};
        QTest::newRow("empty lines dropped") << QByteArrayList{"\n\n\r\r\n", "\r", "\n", "x\n\n"} << QStringList{"x"};
        QTest::newRow("rest at the end") << QByteArrayList{"a\nbc"} << QStringList{"a", "$bc"};
        QTest::newRow("line of exactly the limit") << QByteArrayList{"12345678\n"} << QStringList{"12345678"};
        QTest::newRow("complete line one past the limit") << QByteArrayList{"123456789\nok\n"} << QStringList{"!", "ok"};
        QTest::newRow("growing line past the limit, then resync")
            << QByteArrayList{"1234", "5678", "9abc", "defg", "h\rok\n"} << QStringList{"!", "ok"};
        QTest::newRow("oversize line ended by CR LF across chunks")
            << QByteArrayList{"123456789", "\r", "\nok\n"} << QStringList{"!", "ok"};
        QTest::newRow("oversize rest at the end") << QByteArrayList{"123456789"} << QStringList{"!"};
        QTest::newRow("two oversize lines") << QByteArrayList{"123456789\n123456789", "0\n"} << QStringList{"!", "!"};
    }

    void splitsAndResynchronises()
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(QStringList, expected);
        QCOMPARE(readAll(chunks, 8), expected);
    }

    void parsesOnlyObjectsWithinTheLimits_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("object");
        QTest::newRow("object") << QByteArray(R"({"method":"a"})") << true;
        QTest::newRow("array") << QByteArray("[1]") << false;
        QTest::newRow("deep") << QByteArray(R"({"m":)" + QByteArray(600, '[') + QByteArray(600, ']') + "}") << false;
        QTest::newRow("NUL and a second object") << QByteArray("{\"a\":1}\0{\"a\":2}", 15) << false;
        QTest::newRow("broken UTF-8") << QByteArray("{\"a\":\"\xff\"}") << false;
    }

    void parsesOnlyObjectsWithinTheLimits()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, object);
        QCOMPARE(quillon::parseEngineLine(std::string_view(line.constData(), std::size_t(line.size()))).has_value(), object);
        // The same line as the reader gives it, read in place.
        EngineLineReader reader;
        const std::vector<EngineLineReader::Line> lines = reader.feed(QByteArray(line + '\n'));
        QCOMPARE(lines.size(), std::size_t(1));
        QCOMPARE(quillon::parseEngineLine(lines[0].bytes).has_value(), object);
    }
};

ZELVORA_TEST(EngineLinesTest)
#include "engine_lines_test.moc"
