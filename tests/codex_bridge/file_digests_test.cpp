#include "crypto.h"
#include "file_digests.h"
#include "idle_work.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// The threads of this process in the idle scheduling class.
int idleThreads()
{
    int idle = 0;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (::sched_getscheduler(pid_t(task.toInt())) == SCHED_IDLE)
            ++idle;
    }
    return idle;
}

} // namespace

class FileDigestsTest : public QObject {
    Q_OBJECT
private slots:
    void hashingRunsInTheIdleClass();
    void hashingGivesWayToAHold();
    void aReleasedHoldLetsTheHashingOn();
};

// A pipe stands for the file: its reader waits for the bytes, so the hashing
// is caught in the middle. It runs in the idle class, on a thread of its own:
// the caller's class is left as it was.
void FileDigestsTest::hashingRunsInTheIdleClass()
{
    QTemporaryDir dir;
    const QString pipe = dir.filePath(QStringLiteral("engine"));
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    QCOMPARE(idleThreads(), 0);

    std::optional<QString> digest;
    std::atomic<int> callerClass{-1};
    std::thread caller([&] {
        digest = quillon::filesSha256({pipe}).front();
        callerClass = ::sched_getscheduler(0);
    });
    // Whatever fails below, the hashing is let go and waited for.
    const auto release = qScopeGuard([&] {
        if (!caller.joinable())
            return;
        const int end = ::open(QFile::encodeName(pipe).constData(), O_RDWR);
        ::close(end);
        caller.join();
    });
    // Opening the write end succeeds once the hashing has the pipe open.
    int writer = -1;
    const auto opened = [&] {
        if (writer < 0)
            writer = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
        return writer >= 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(opened(), 30'000);
    const int idleWhileHashing = idleThreads();
    const QByteArray bytes("the engine's program");
    const bool written = ::write(writer, bytes.constData(), std::size_t(bytes.size())) == bytes.size();
    ::close(writer);
    caller.join();

    QVERIFY(written);
    QCOMPARE(idleWhileHashing, 1);
    QCOMPARE(digest, std::optional<QString>(quillon::resourceHash(bytes)));
    QCOMPARE(callerClass.load(), SCHED_OTHER);
    QCOMPARE(idleThreads(), 0);
}

// A screen being drawn holds the hashing: a hold never released ends at its
// limit, and the digest comes no earlier.
void FileDigestsTest::hashingGivesWayToAHold()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("engine"));
    const QByteArray bytes("the engine's program");
    zelvora::test::writeFile(path, bytes);
    QElapsedTimer clock;
    clock.start();
    quillon::IdleWorkHold hold(std::chrono::milliseconds(300));
    QVERIFY(quillon::idleWorkHeld());
    const std::optional<QString> digest = quillon::filesSha256({path}).front();
    QVERIFY(clock.elapsed() >= 300);
    QCOMPARE(digest, std::optional<QString>(quillon::resourceHash(bytes)));
    QVERIFY(!quillon::idleWorkHeld());
}

// Released, the hold lets the waiting hashing go on at once.
void FileDigestsTest::aReleasedHoldLetsTheHashingOn()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("engine"));
    const QByteArray bytes("the engine's program");
    zelvora::test::writeFile(path, bytes);
    auto hold = std::make_unique<quillon::IdleWorkHold>(std::chrono::minutes(10));
    std::optional<QString> digest;
    std::atomic<bool> done{false};
    std::thread caller([&] {
        digest = quillon::filesSha256({path}).front();
        done = true;
    });
    const auto release = qScopeGuard([&] {
        hold.reset();
        caller.join();
    });
    // The helper is in the idle class, and held before its first piece.
    QTRY_COMPARE_WITH_TIMEOUT(idleThreads(), 1, 30'000);
    QVERIFY(!done);
    hold->release();
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 30'000);
    QCOMPARE(digest, std::optional<QString>(quillon::resourceHash(bytes)));
}

ZELVORA_TEST(FileDigestsTest)
#include "file_digests_test.moc"
