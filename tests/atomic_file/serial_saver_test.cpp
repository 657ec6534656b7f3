/*
 * Checks that a SerialSaver runs coroutine jobs one at a time in the order given, goes on after a
 * failed job and, when destroyed, fails the waiting jobs while the running one finishes. logged()
 * builds jobs that note their start and end in a shared list and can pause at a Gate. start()
 * submits a job and returns an Outcome that capture() fills in when the job is over, so tests
 * compare the list for order and the outcomes for errors.
 */
#include "test_support.h"

#include "quillon/atomic_file.h"

#include <qcoro/qcorosignal.h>

#include <QStringList>

using quillon::FileError;
using quillon::SerialSaver;

namespace {

// Holds a job until the test opens it.
class Gate : public QObject {
    Q_OBJECT
public:
    void open() { Q_EMIT opened(); }
Q_SIGNALS:
    void opened();
};

struct Outcome {
    bool done = false;
    std::optional<FileError::Reason> fileError;
    QString otherError;
};

// The frame shares ownership of the outcome, so a late end still has somewhere to write. done is
// set last, so once it is true the error fields are final.
QCoro::Task<> capture(QCoro::Task<> task, std::shared_ptr<Outcome> outcome)
{
    try {
        co_await std::move(task);
    } catch (const FileError &e) {
        outcome->fileError = e.reason();
    } catch (const quillon::UserError &e) {
        outcome->otherError = e.text();
    }
    outcome->done = true;
}

std::shared_ptr<Outcome> start(SerialSaver &saver, SerialSaver::Job job)
{
    auto outcome = std::make_shared<Outcome>();
    // A QCoro task starts running at the call and goes on when its Task object is dropped, so the
    // outcome may already be done on return.
    [[maybe_unused]] auto task = capture(saver.run(std::move(job)), outcome);
    return outcome;
}

SerialSaver::Job logged(QStringList &log, const QString &name, Gate *gate = nullptr, bool fails = false)
{
    // The captures live in the closure, not in the coroutine frame, so the job object, the list
    // and the gate must all outlive the pause.
    return [&log, name, gate, fails]() -> QCoro::Task<> {
        log << QStringLiteral("start ") + name;
        // The gate remembers nothing: an open() emitted before this wait begins is missed.
        if (gate)
            co_await qCoro(gate, &Gate::opened);
        if (fails)
            throw quillon::UserError(QStringLiteral("сбой ") + name);
        log << QStringLiteral("end ") + name;
    };
}

} // namespace

class SerialSaverTest : public QObject {
    Q_OBJECT
private slots:
    void runsJobsOneAfterAnother();
    void failureDoesNotStopLaterJobs();
    void destroyedSaverFailsWaitingJobs();
};

void SerialSaverTest::runsJobsOneAfterAnother()
{
    SerialSaver saver;
    Gate gate;
    QStringList log;
    auto first = start(saver, logged(log, QStringLiteral("1"), &gate));
    // Idle, the first job started inside run().
    QCOMPARE(log, QStringList{QStringLiteral("start 1")});
    auto second = start(saver, logged(log, QStringLiteral("2")));
    auto third = start(saver, logged(log, QStringLiteral("3")));
    // Gives a wrongly started second job the chance to show up in the list.
    QCoreApplication::processEvents();
    QCOMPARE(log, QStringList{QStringLiteral("start 1")});
    QVERIFY(saver.busy());

    gate.open();
    QTRY_VERIFY(third->done);
    QVERIFY(first->done && second->done);
    QCOMPARE(log, (QStringList{QStringLiteral("start 1"), QStringLiteral("end 1"), QStringLiteral("start 2"),
                               QStringLiteral("end 2"), QStringLiteral("start 3"), QStringLiteral("end 3")}));
    QVERIFY(!saver.busy());
    QVERIFY(!first->fileError && first->otherError.isEmpty());

    // Idle again: the next job starts at once.
    auto fourth = start(saver, logged(log, QStringLiteral("4")));
    QVERIFY(fourth->done);
}

void SerialSaverTest::failureDoesNotStopLaterJobs()
{
    SerialSaver saver;
    Gate gate;
    QStringList log;
    auto failing = start(saver, logged(log, QStringLiteral("1"), &gate, true));
    auto next = start(saver, logged(log, QStringLiteral("2")));
    gate.open();
    QTRY_VERIFY(next->done);
    QVERIFY(failing->done);
    QCOMPARE(failing->otherError, QStringLiteral("сбой 1"));
    QVERIFY(next->otherError.isEmpty() && !next->fileError);
    // Job 1 throws before noting its end, so only its start appears.
    QCOMPARE(log, (QStringList{QStringLiteral("start 1"), QStringLiteral("start 2"), QStringLiteral("end 2")}));
}

void SerialSaverTest::destroyedSaverFailsWaitingJobs()
{
    auto saver = std::make_unique<SerialSaver>();
    Gate gate;
    QStringList log;
    auto running = start(*saver, logged(log, QStringLiteral("1"), &gate));
    auto waiting = start(*saver, logged(log, QStringLiteral("2")));
    auto alsoWaiting = start(*saver, logged(log, QStringLiteral("3")));
    saver.reset();
    // No event loop has run since the reset, so the waiting jobs must fail within the destructor
    // itself.
    QVERIFY(waiting->done && alsoWaiting->done);
    QCOMPARE(waiting->fileError, std::optional(FileError::Reason::Closed));
    QCOMPARE(alsoWaiting->fileError, std::optional(FileError::Reason::Closed));
    QVERIFY(!running->done);

    // The running job goes on and ends without its saver.
    gate.open();
    QTRY_VERIFY(running->done);
    QVERIFY(!running->fileError && running->otherError.isEmpty());
    QCOMPARE(log, (QStringList{QStringLiteral("start 1"), QStringLiteral("end 1")}));
}

ZELVORA_TEST(SerialSaverTest)
#include "serial_saver_test.moc"
