/*
 * Checks that writes handed to a background thread run off the calling thread in the order they
 * were handed over, that a throwing write does not stop later ones, and that a write still queued
 * at exit is made. The last case needs a real process end, so the program starts itself again with
 * an environment variable naming the output file. The copy queues a write and exits, and the
 * parent then reads what the copy left behind.
 */
#include "test_support.h"

#include "quillon/atomic_file.h"
#include "quillon/background_writes.h"

#include <QProcess>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using quillon::waitForBackgroundWrites;
using quillon::writeInBackground;

namespace {

// Set in the copy of this program that hands a write over and ends at once.
constexpr const char *kEndingChildFile = "ZELVORA_TEST_ENDING_WRITER_FILE";

std::atomic<bool> programEnding{false};

// The child's part: a write that can only be made once the program has begun
// to end, so that it is still queued when the exit comes.
[[noreturn]] void handOverAndEnd(const QString &path)
{
    writeInBackground([] {}); // the writer exists from here on
    // Exit handlers run in reverse order of registration, so this one, registered after the writer
    // came into being, runs before any teardown the writer registered by then.
    std::atexit([] {
        programEnding = true;
        programEnding.notify_all();
    });
    writeInBackground([path] {
        // Blocks only while the value is still false, so the write also goes ahead if the flag was
        // set before it got here.
        programEnding.wait(false);
        quillon::writeFileAtomically(path, "made before the end");
    });
    std::exit(0);
}

} // namespace

class BackgroundWritesTest : public QObject {
    Q_OBJECT
private slots:
    void writesLeaveTheCallerInTheirOrder()
    {
        std::mutex guard;
        std::vector<int> order;
        std::vector<std::thread::id> threads;
        for (int i = 0; i < 50; ++i) {
            // The loop counter is copied because it moves on while writes are queued; the rest is
            // captured by reference and must outlive them, which the wait below ensures.
            writeInBackground([&, i] {
                std::lock_guard lock(guard);
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
        waitForBackgroundWrites();
        std::lock_guard lock(guard);
        QCOMPARE(order.size(), std::size_t(50));
        for (int i = 0; i < 50; ++i) {
            QCOMPARE(order[std::size_t(i)], i);
            QVERIFY(threads[std::size_t(i)] != std::this_thread::get_id());
        }
    }

    void aFailedWriteStopsNoLaterOne()
    {
        std::atomic<bool> made{false};
        writeInBackground([] { throw std::runtime_error("the disk is full"); });
        writeInBackground([&made] { made = true; });
        waitForBackgroundWrites();
        QVERIFY(made);
    }

    void writesHandedOverBeforeTheEndAreMade()
    {
        // True only in the copy, where the call never returns, so the copy starts no further
        // process.
        if (qEnvironmentVariableIsSet(kEndingChildFile))
            handOverAndEnd(qEnvironmentVariable(kEndingChildFile));
        zelvora::test::TempHome home;
        const QString path = home.file(QStringLiteral("made.txt"));
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kEndingChildFile), path);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("-class"), QStringLiteral("BackgroundWritesTest"),
                     QStringLiteral("writesHandedOverBeforeTheEndAreMade")});
        QVERIFY(child.waitForFinished(120'000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(zelvora::test::readFile(path), QByteArray("made before the end"));
    }
};

ZELVORA_TEST(BackgroundWritesTest)
#include "background_writes_test.moc"
