#include "await_task.h"
#include "test_support.h"

#include "platform/power.h"
#include "quillon/remote_wake_windows.h"

#include <QElapsedTimer>

#include <csignal>

using namespace std::chrono_literals;
using zelvora::test::awaitTask;

namespace {

// Runs the scripts in the interpreter stand-in for one test.
struct StandInInterpreter {
    platform::PowerSettings saved = platform::powerSettings();
    StandInInterpreter() { platform::powerSettings().interpreter = zelvora::test::peerPath(QStringLiteral("wake_interpreter")); }
    ~StandInInterpreter() { platform::powerSettings() = saved; }
};

QString failureOf(QString script, std::chrono::milliseconds timeout)
{
    try {
        awaitTask(quillon::runWindowsWakeScript(script, timeout));
    } catch (const quillon::FormatError &error) {
        return error.detail();
    } catch (const quillon::WakeScriptTimeout &) {
        return QStringLiteral("timeout");
    }
    return QStringLiteral("no failure");
}

bool processGone(const QString &pidFile)
{
    const qint64 pid = zelvora::test::readFile(pidFile).toLongLong();
    return pid > 0 && ::kill(pid_t(pid), 0) != 0;
}

} // namespace

class WakeScriptRunnerTest : public QObject {
    Q_OBJECT
private slots:
    void returnsCodeBothTextsAndTheCommandItRan()
    {
        zelvora::test::TempHome home;
        StandInInterpreter interpreter;
        const QString args = home.file(QStringLiteral("args"));
        const QString script = QStringLiteral("#standin args %1\n#standin text Привет\n#standin err 3\n#standin exit 7").arg(args);
        const quillon::WakeScriptResult result = awaitTask(quillon::runWindowsWakeScript(script, 5s));
        QCOMPARE(result.exitCode, 7);
        QCOMPARE(result.standardOutput, QStringLiteral("Привет\n"));
        QCOMPARE(result.standardError, QStringLiteral("aaa"));
        QVERIFY(result.processId > 0);
        const QList<QByteArray> words = zelvora::test::readFile(args).split('\x1e');
        QCOMPARE(words.size(), 5);
        QCOMPARE(words[0], QByteArray("-E"));
        QCOMPARE(words[1], QByteArray("-s"));
        QCOMPARE(words[2], QByteArray("-c"));
        // The output encoding comes first, then the script unchanged.
        QVERIFY(words[3].startsWith("import sys\n"));
        QVERIFY(words[3].endsWith(script.toUtf8()));
    }

    void capsEachStream_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("failure");
        QTest::newRow("stdout at the cap") << QStringLiteral("#standin out 131072") << QString();
        QTest::newRow("stderr at the cap") << QStringLiteral("#standin err 131072") << QString();
        QTest::newRow("stdout over the cap") << QStringLiteral("#standin out 131073") << QStringLiteral("wake_windows_output_limit");
        QTest::newRow("stderr over the cap") << QStringLiteral("#standin err 131073") << QStringLiteral("wake_windows_output_limit");
        QTest::newRow("not UTF-8") << QStringLiteral("#standin badutf8") << QStringLiteral("wake_windows_output_invalid");
    }
    void capsEachStream()
    {
        QFETCH(QString, script);
        QFETCH(QString, failure);
        StandInInterpreter interpreter;
        if (failure.isEmpty()) {
            const auto result = awaitTask(quillon::runWindowsWakeScript(script, 10s));
            QCOMPARE(result.standardOutput.size() + result.standardError.size(), 131'072);
        } else {
            QCOMPARE(failureOf(script, 10s), failure);
        }
    }

    void endsAFloodAndAHang_data()
    {
        QTest::addColumn<QString>("directive");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("limitMs");
        // Limits long enough for a loaded machine to start the stand-in and
        // let it write its pid before the end.
        QTest::newRow("flood") << QStringLiteral("flood") << QStringLiteral("wake_windows_output_limit") << 5'000;
        QTest::newRow("hang") << QStringLiteral("hang") << QStringLiteral("timeout") << 1'500;
    }
    void endsAFloodAndAHang()
    {
        QFETCH(QString, directive);
        QFETCH(QString, failure);
        QFETCH(int, limitMs);
        zelvora::test::TempHome home;
        StandInInterpreter interpreter;
        const QString pid = home.file(QStringLiteral("pid"));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(failureOf(QStringLiteral("#standin pidfile %1\n#standin %2").arg(pid, directive),
                           std::chrono::milliseconds(limitMs)),
                 failure);
        QVERIFY(clock.elapsed() < limitMs + 2'000);
        QVERIFY(processGone(pid));
    }

    void aMissingInterpreterFailsAtOnce()
    {
        StandInInterpreter interpreter;
        platform::powerSettings().interpreter = QStringLiteral("/nonexistent/python3");
        QVERIFY_THROWS_EXCEPTION(quillon::UserError, awaitTask(quillon::runWindowsWakeScript(QString(), 5s)));
    }
};

ZELVORA_TEST(WakeScriptRunnerTest)
#include "wake_script_runner_test.moc"
