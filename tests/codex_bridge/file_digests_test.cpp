#include "crypto.h"
#include "file_digests.h"
#include "test_support.h"

#include <QDir>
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

ZELVORA_TEST(FileDigestsTest)
#include "file_digests_test.moc"
