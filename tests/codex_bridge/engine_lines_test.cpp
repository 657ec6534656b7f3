/*
 * Checks that engine output splits into the same lines however it is cut, and that only
 * well-formed JSON objects within the limits parse. Each splitting row goes through one of two
 * helpers, one feeding the chunks directly and one reading them from a pipe device. Both flatten
 * the lines, marks and broken rules into a list of texts, so the two ways can be compared with a
 * table or with each other. The parsing tests then give the reader's lines to the parser, whose
 * verdict must match that for the plain bytes.
 */
#include "engine_lines.h"
#include "pipe_device.h"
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
    // One reader takes all chunks of a row, since an unfinished line or a trailing CR has to carry
    // over to the next chunk.
    EngineLineReader reader(max);
    QStringList out;
    const auto add = [&out](const EngineLineReader::Line &line, const QString &prefix) {
        out << (line.oversize ? QStringLiteral("!") : prefix + QString::fromLatin1(line.bytes));
        // A shortage becomes an extra entry that no table row expects, so it fails the comparison
        // and names the line.
        if (!line.oversize && line.bytes.capacity() - line.bytes.size() < qsizetype(quillon::kJsonReadPadding))
            out << QStringLiteral("no room after ") + QString::fromLatin1(line.bytes);
    };
    for (const QByteArray &chunk : chunks) {
        for (const EngineLineReader::Line &line : reader.feed(chunk))
            add(line, QString());
        // Checked after each chunk: with a limit of 8, the chunks "1234", "5678", "9abc" may leave
        // 8 bytes held after the second, but not 12 after the third.
        if (reader.buffered() > max)
            out << QStringLiteral("buffer over the limit");
    }
    // Only a last line without an ending comes out here. If it is oversize it shows as a plain
    // "!", without the "$".
    if (const auto rest = reader.finish())
        add(*rest, QStringLiteral("$"));
    return out;
}

// The bytes that follow the array's own in its block (a copy shares them).
qsizetype roomAfter(QByteArray bytes)
{
    // Taking the data pointer does not detach, so the room measured is that of the line's own
    // block.
    return bytes.data_ptr().freeSpaceAtEnd();
}

// The same for the output read from a pipe, one read after each chunk,
// where each line must have its room after it (not before its bytes).
QStringList readFromPipe(const QByteArrayList &chunks, qsizetype max)
{
    EngineLineReader reader(max);
    zelvora::test::PipeDevice pipe;
    QStringList out;
    const auto add = [&out](const EngineLineReader::Line &line, const QString &prefix) {
        out << (line.oversize ? QStringLiteral("!") : prefix + QString::fromLatin1(line.bytes));
        if (!line.oversize && roomAfter(line.bytes) < qsizetype(quillon::kJsonReadPadding))
            out << QStringLiteral("no room after ") + QString::fromLatin1(line.bytes);
    };
    for (const QByteArray &chunk : chunks) {
        // Pushing one chunk and reading before the next makes each chunk's edge a read's edge.
        pipe.push(chunk);
        for (const EngineLineReader::Line &line : reader.readFrom(pipe))
            add(line, QString());
        // Bytes left behind would join the next chunk and blur the cut under test.
        if (pipe.bytesAvailable() != 0)
            out << QStringLiteral("left unread");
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
    // Qt Test runs the slot of the same name once for each row added here.
    void splitsAndResynchronises_data()
    {
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<QStringList>("expected");
        // With a limit of 8 bytes; the link's own is kMaxEngineLineBytes.
        QTest::newRow("three endings") << QByteArrayList{"a\r\nb\rc\n"} << QStringList{"a", "b", "c"};
        // The LF opening the second chunk belongs to the CR before it; taken as part of the next
        // line, it would give "\nb".
        QTest::newRow("CR LF across chunks") << QByteArrayList{"a\r", "\nb\n"} << QStringList{"a", "b"};
        // Here the byte after the CR is no LF, so it must be kept as the start of "b".
        QTest::newRow("lone CR at a chunk's end") << QByteArrayList{"a\r", "b\n"} << QStringList{"a", "b"};
        QTest::newRow("line across chunks") << QByteArrayList{"ab", "cd", "e\n"} << QStringList{"abcde"};
        QTest::newRow("empty lines dropped") << QByteArrayList{"\n\n\r\r\n", "\r", "\n", "x\n\n"} << QStringList{"x"};
        QTest::newRow("rest at the end") << QByteArrayList{"a\nbc"} << QStringList{"a", "$bc"};
        // The ending does not count towards the limit: eight bytes and a newline still pass.
        QTest::newRow("line of exactly the limit") << QByteArrayList{"12345678\n"} << QStringList{"12345678"};
        QTest::newRow("complete line one past the limit") << QByteArrayList{"123456789\nok\n"} << QStringList{"!", "ok"};
        // The line passes 8 bytes in the third chunk and runs on to 17. It must be marked once,
        // and the rest skipped up to the CR, after which "ok" is read as usual.
        QTest::newRow("growing line past the limit, then resync")
            << QByteArrayList{"1234", "5678", "9abc", "defg", "h\rok\n"} << QStringList{"!", "ok"};
        QTest::newRow("oversize line ended by CR LF across chunks")
            << QByteArrayList{"123456789", "\r", "\nok\n"} << QStringList{"!", "ok"};
        QTest::newRow("oversize rest at the end") << QByteArrayList{"123456789"} << QStringList{"!"};
        // The second line is already past the limit when the first chunk ends; the "0" that
        // follows must not bring another mark.
        QTest::newRow("two oversize lines") << QByteArrayList{"123456789\n123456789", "0\n"} << QStringList{"!", "!"};
    }

    void splitsAndResynchronises()
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(QStringList, expected);
        QCOMPARE(readAll(chunks, 8), expected);
    }

    void readsAPipeAsItsChunks_data() { splitsAndResynchronises_data(); }

    void readsAPipeAsItsChunks()
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(QStringList, expected);
        QCOMPARE(readFromPipe(chunks, 8), expected);
    }

    void readsAPipeCutAnywhere_data()
    {
        QTest::addColumn<qsizetype>("max");
        QTest::newRow("the link's limit") << quillon::kMaxEngineLineBytes;
        // The first reply is 78 bytes long and becomes "!", while the others, of at most 20 bytes,
        // still come through.
        QTest::newRow("a limit the reply passes") << qsizetype(40);
    }

    // Replies as the link reads them, the output cut in two at every byte
    // and in three around every line ending.
    void readsAPipeCutAnywhere()
    {
        QFETCH(qsizetype, max);
        // The endings are LF, CR LF with an empty line ended by CR after it, and a lone CR; the
        // last object has none and comes as the rest.
        const QByteArray output = QByteArray(R"({"id":7,"result":{"data":[{"id":"a","text":"long enough"}],"nextCursor":null}})")
                                  + "\n" + R"({"method":"m"})" + "\r\n\r" + R"({"id":8,"result":{}})" + "\r" + R"({"id":9})";
        const QStringList whole = readAll({output}, max);
        // Both ends are included, so the first and last cuts make an empty chunk, which must
        // change nothing.
        for (qsizetype at = 0; at <= output.size(); ++at) {
            const QByteArrayList two{output.left(at), output.mid(at)};
            QCOMPARE(readFromPipe(two, max), readAll(two, max));
            // With the comparison above, this also shows that feeding the two pieces gives the
            // same lines as feeding the whole.
            QCOMPARE(readFromPipe(two, max), whole);
        }
        for (qsizetype at = 0; at < output.size(); ++at) {
            if (output[at] != '\n' && output[at] != '\r')
                continue;
            // The ending byte gets a read of its own, so the CR and LF of a pair always arrive in
            // separate reads.
            const QByteArrayList three{output.left(at), output.mid(at, 1), output.mid(at + 1)};
            QCOMPARE(readFromPipe(three, max), whole);
        }
    }

    void parsesOnlyObjectsWithinTheLimits_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("object");
        QTest::newRow("object") << QByteArray(R"({"method":"a"})") << true;
        QTest::newRow("array") << QByteArray("[1]") << false;
        // The 600 arrays are closed properly, so only the depth can be the reason for refusal.
        QTest::newRow("deep") << QByteArray(R"({"m":)" + QByteArray(600, '[') + QByteArray(600, ']') + "}") << false;
        // The length is given because the text holds a NUL: 7 bytes, the NUL and 7 more. A parser
        // stopping at the NUL would accept the first object.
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
        // No row contains a line ending, so the added newline makes exactly one line.
        const std::vector<EngineLineReader::Line> lines = reader.feed(QByteArray(line + '\n'));
        QCOMPARE(lines.size(), std::size_t(1));
        QCOMPARE(quillon::parseEngineLine(lines[0].bytes).has_value(), object);
    }

    void readsFromAPipeUnderTheSameRules_data()
    {
        parsesOnlyObjectsWithinTheLimits_data();
        QTest::newRow("reply") << QByteArray(R"({"id":1,"result":{"data":[],"nextCursor":null}})") << true;
        QTest::newRow("repeated key") << QByteArray(R"({"id":1,"result":{"a":1,"a":2}})") << false;
        // The outer "id" is no repeat, as it sits in another object; only the pair inside "item"
        // is.
        QTest::newRow("repeated key deep") << QByteArray(R"({"id":1,"result":{"data":[{"item":{"id":"x","id":"y"}}]}})") << false;
        // This is 2^64, one more than an unsigned 64-bit integer can hold.
        QTest::newRow("integer past 64 bits") << QByteArray(R"({"id":18446744073709551616})") << false;
    }

    // A line read from a pipe is parsed where it was read, and refused as
    // a line of any other way.
    void readsFromAPipeUnderTheSameRules()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, object);
        QCOMPARE(quillon::parseEngineLine(std::string_view(line.constData(), std::size_t(line.size()))).has_value(), object);
        // The second form cuts the line after three bytes, so it has to be joined across two
        // reads; for "[1]" only the newline is left for the second.
        for (const QByteArrayList &chunks : {QByteArrayList{line + '\n'}, QByteArrayList{line.left(3), line.mid(3) + '\n'}}) {
            EngineLineReader reader;
            zelvora::test::PipeDevice pipe;
            std::vector<EngineLineReader::Line> lines;
            for (const QByteArray &chunk : chunks) {
                pipe.push(chunk);
                for (EngineLineReader::Line &read : reader.readFrom(pipe))
                    lines.push_back(std::move(read));
            }
            QCOMPARE(lines.size(), std::size_t(1));
            QCOMPARE(lines[0].bytes, line);
            // Bytes and room are checked before the parse, which works in that same block.
            QVERIFY(roomAfter(lines[0].bytes) >= qsizetype(quillon::kJsonReadPadding));
            QCOMPARE(quillon::parseEngineLine(lines[0].bytes).has_value(), object);
        }
    }
};

ZELVORA_TEST(EngineLinesTest)
#include "engine_lines_test.moc"
