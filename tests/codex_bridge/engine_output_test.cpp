#include "engine_output.h"
#include "test_support.h"

#include <QObject>
#include <QSignalSpy>
#include <QTest>

#include <unistd.h>

using quillon::EngineLineReader;
using quillon::EngineOutput;

namespace {

QStringList texts(const std::vector<EngineLineReader::Line> &lines)
{
    QStringList out;
    for (const EngineLineReader::Line &line : lines)
        out << QString::fromLatin1(line.bytes.left(20)) + u':' + QString::number(line.bytes.size());
    return out;
}

} // namespace

class EngineOutputTest : public QObject {
    Q_OBJECT
private slots:
    void linesComeAsTheyAreWrittenAndTheEndOnce();
};

void EngineOutputTest::linesComeAsTheyAreWrittenAndTheEndOnce()
{
    EngineOutput output;
    QVERIFY(output.open());
    const int childEnd = ::dup(output.childEnd());
    output.closeChildEnd();
    EngineLineReader reader;
    QSignalSpy ready(&output, &EngineOutput::readyRead);
    const QByteArray first = "one\r\n" + QByteArray(30'000, 'x') + "\npart";
    QCOMPARE(::write(childEnd, first.constData(), std::size_t(first.size())), ssize_t(first.size()));
    QTRY_VERIFY(!ready.isEmpty());
    QCOMPARE(texts(output.read(reader)), (QStringList{QStringLiteral("one:3"), QStringLiteral("xxxxxxxxxxxxxxxxxxxx:30000")}));
    // An empty pipe gives nothing and is not its end.
    QVERIFY(output.read(reader, true).empty());
    QVERIFY(!output.ended());
    QCOMPARE(::write(childEnd, " two\n", 5), ssize_t(5));
    ::close(childEnd);
    // With the writer gone, a drain takes the rest and learns of the end.
    QCOMPARE(texts(output.read(reader, true)), QStringList{QStringLiteral("part two:8")});
    QVERIFY(output.ended());
    QVERIFY(output.read(reader, true).empty());
    QVERIFY(!reader.finish());
    // The ended pipe stays readable; it signals no more.
    ready.clear();
    QTest::qWait(50);
    QCOMPARE(ready.count(), 0);
}

ZELVORA_TEST(EngineOutputTest)
#include "engine_output_test.moc"
