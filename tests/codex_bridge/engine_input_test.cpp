#include "engine_input.h"
#include "sigpipe_disposition.h"
#include "test_support.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

using quillon::EngineInput;

namespace {

// Reads the child's end without blocking, turning the loop between reads,
// until `size` bytes came or a few seconds passed.
QByteArray readChildEnd(int fd, qsizetype size)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    QByteArray got;
    char buffer[16384];
    QDeadlineTimer deadline(10'000);
    while (got.size() < size && !deadline.hasExpired()) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, qsizetype(n));
        else
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return got;
}

} // namespace

class EngineInputTest : public QObject {
    Q_OBJECT
private slots:
    void writesPastThePipesRoomArriveWholeAndInOrder();
    void aGoneReaderFailsOnceAndRaisesNoSignal();
    void aReaderGoingWhileBytesWaitFailsFromTheLoop();
};

void EngineInputTest::writesPastThePipesRoomArriveWholeAndInOrder()
{
    EngineInput input;
    QVERIFY(input.open());
    const int childEnd = ::dup(input.childEnd());
    input.closeChildEnd();
    // A small line goes out in the call; lines past the pipe's room wait
    // and follow it in order.
    input.write("first\n");
    QCOMPARE(input.waiting(), qsizetype(0));
    QByteArray expected = "first\n";
    for (const char letter : {'a', 'b', 'c'}) {
        const QByteArray line = QByteArray(300'000, letter) + '\n';
        input.write(line);
        expected += line;
    }
    QVERIFY(input.waiting() > 0);
    QCOMPARE(readChildEnd(childEnd, expected.size()), expected);
    QTRY_COMPARE(input.waiting(), qsizetype(0));
    ::close(childEnd);
}

void EngineInputTest::aGoneReaderFailsOnceAndRaisesNoSignal()
{
    // A write that raised the signal would end the test program.
    const zelvora::test::SigpipeDisposition unguarded(SIG_DFL);
    EngineInput input;
    QVERIFY(input.open());
    QSignalSpy failed(&input, &EngineInput::failed);
    input.closeChildEnd();
    input.write("to nobody\n");
    QCOMPARE(failed.count(), 1);
    QVERIFY(!input.isOpen());
    input.write("dropped\n");
    QCOMPARE(failed.count(), 1);
}

void EngineInputTest::aReaderGoingWhileBytesWaitFailsFromTheLoop()
{
    const zelvora::test::SigpipeDisposition unguarded(SIG_DFL);
    EngineInput input;
    QVERIFY(input.open());
    QSignalSpy failed(&input, &EngineInput::failed);
    const int childEnd = ::dup(input.childEnd());
    input.closeChildEnd();
    input.write(QByteArray(1 << 20, 'x'));
    QVERIFY(input.waiting() > 0);
    QCOMPARE(failed.count(), 0);
    // The pipe's room comes back as an error once its reader is gone; the
    // queued rest then fails the input.
    ::close(childEnd);
    QTRY_COMPARE(failed.count(), 1);
    QVERIFY(!input.isOpen());
    QCOMPARE(input.waiting(), qsizetype(0));
}

ZELVORA_TEST(EngineInputTest)
#include "engine_input_test.moc"
