#include "await_task.h"
#include "sigpipe_disposition.h"
#include "test_support.h"

#include "platform/elevation.h"
#include "platform/power.h"
#include "platform/program_file.h"
#include "quillon/remote_wake_windows.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <csignal>

using namespace std::chrono_literals;

namespace {

enum class Road { scriptRunner, detachedProgram, elevatedStart };

// What the child writes: its signal masks, then what a pipeline whose reader
// leaves early says on standard error ("Broken pipe" when SIGPIPE is lost),
// then a last line.
const QString kReport = QStringLiteral(
    "{ grep -E '^Sig(Blk|Ign):' /proc/self/status; { yes | head -1 >/dev/null; } 2>&1; echo end; } > \"$0\"");

bool pipeSignalIn(const QByteArray &report, const QByteArray &field)
{
    const QByteArray name = field + ':';
    for (const QByteArray &line : report.split('\n'))
        if (line.startsWith(name)) {
            bool ok = false;
            const qulonglong mask = line.mid(name.size()).trimmed().toULongLong(&ok, 16);
            return !ok || (mask & (1ull << (SIGPIPE - 1))) != 0;
        }
    return true;
}

} // namespace

// Every program of ours ignores SIGPIPE; what it starts must not inherit
// that, or a shell pipeline in the child prints "Broken pipe" and a child
// writing to a gone reader never ends.
class ChildSignalsTest : public QObject {
    Q_OBJECT
private slots:
    void childrenStartWithTheDefaultPipeSignal_data()
    {
        QTest::addColumn<int>("road");
        QTest::newRow("script runner") << int(Road::scriptRunner);
        QTest::newRow("detached program file") << int(Road::detachedProgram);
        QTest::newRow("elevated start") << int(Road::elevatedStart);
    }

    void childrenStartWithTheDefaultPipeSignal()
    {
        QFETCH(int, road);
        zelvora::test::TempHome home;
        const zelvora::test::SigpipeDisposition ignored(SIG_IGN);
        const QString report = home.file(QStringLiteral("report"));
        switch (Road(road)) {
        case Road::scriptRunner: {
            const platform::PowerSettings saved = platform::powerSettings();
            // The script runner hands its own words after these; sh takes them as $1 on.
            platform::powerSettings().interpreter = QStringLiteral("/bin/sh");
            platform::powerSettings().interpreterArguments = {QStringLiteral("-c"), kReport, report};
            const quillon::WakeScriptResult result =
                zelvora::test::awaitTask(quillon::runWindowsWakeScript(QStringLiteral("pass"), 20s));
            platform::powerSettings() = saved;
            QCOMPARE(result.exitCode, 0);
            break;
        }
        case Road::detachedProgram: {
            // The program file is opened without following a link, as /bin/sh often is.
            const platform::ProgramFile shell(QFileInfo(QStringLiteral("/bin/sh")).canonicalFilePath());
            QVERIFY(shell.isOpen());
            QProcess process;
            process.setArguments({QStringLiteral("-c"), kReport, report});
            qint64 id = 0;
            QVERIFY(shell.startDetached(process, &id));
            break;
        }
        case Road::elevatedStart: {
            platform::SystemElevation system;
            QVERIFY(system.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), kReport, report}, home.path()));
            break;
        }
        }
        QTRY_VERIFY_WITH_TIMEOUT(zelvora::test::readFile(report).endsWith("end\n"), 20'000);
        const QByteArray written = zelvora::test::readFile(report);
        QVERIFY2(!pipeSignalIn(written, "SigIgn"), written.constData());
        QVERIFY2(!pipeSignalIn(written, "SigBlk"), written.constData());
        QVERIFY2(!written.contains("Broken pipe"), written.constData());
    }
};

ZELVORA_TEST(ChildSignalsTest)
#include "child_signals_test.moc"
