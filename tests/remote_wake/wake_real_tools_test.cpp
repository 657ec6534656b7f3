// The wake scripts against the real system tools of this machine: a journal
// file that systemd-journal-remote makes from entries of systemd 252's shape,
// read by the real journalctl; the real ip and ethtool on a veth pair in a
// network namespace of the test's own.

#include "await_task.h"
#include "test_support.h"
#include "wake_machine.h"

#include "quillon/errors.h"
#include "quillon/remote_wake_settings.h"
#include "quillon/remote_wake_windows.h"

#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

using quillon::Json;
using zelvora::test::awaitTask;

namespace {

const QString kJournalRemote = QStringLiteral("/lib/systemd/systemd-journal-remote");
const QString kJournalctl = QStringLiteral("/usr/bin/journalctl");

QString realBootId()
{
    return QString::fromUtf8(zelvora::test::readFile(QStringLiteral("/proc/sys/kernel/random/boot_id"))).trimmed();
}

// One export-format record of the sleep service in this boot, with the
// fields journald itself adds.
QByteArray sleepRecord(bool entering, const char *sleep, qint64 realtime, qint64 monotonic, const char *uid = "0",
                       const char *comm = "systemd-sleep")
{
    QByteArray out;
    const auto field = [&out](const char *name, const QByteArray &value) { out += QByteArray(name) + '=' + value + '\n'; };
    field("__REALTIME_TIMESTAMP", QByteArray::number(realtime));
    field("__MONOTONIC_TIMESTAMP", QByteArray::number(monotonic));
    field("_BOOT_ID", realBootId().remove(u'-').toLatin1());
    field("_TRANSPORT", "journal");
    field("_UID", uid);
    field("_GID", uid);
    field("_COMM", comm);
    field("_EXE", "/usr/lib/systemd/systemd-sleep");
    field("_HOSTNAME", "wake-test");
    field("PRIORITY", "6");
    field("SYSLOG_IDENTIFIER", "systemd-sleep");
    field("MESSAGE_ID", entering ? "6bbd95ee977941e497c48be27c254128" : "8811e6df2a8e40f58a94cea26f8ebf14");
    field("MESSAGE", entering ? QByteArray("Entering sleep state ") + sleep + "..." : QByteArray("System returned from sleep state."));
    field("SLEEP", sleep);
    return out + '\n';
}

// Converts the export stream into <folder>/system.journal with the real
// converter; empty when it refused.
QString makeJournal(const QString &folder, const QByteArray &stream)
{
    QProcess convert;
    const QString file = folder + QStringLiteral("/system.journal");
    convert.start(kJournalRemote, {QStringLiteral("--output=") + file, QStringLiteral("-")});
    if (!convert.waitForStarted())
        return QString();
    convert.write(stream);
    convert.closeWriteChannel();
    if (!convert.waitForFinished(30'000) || convert.exitCode() != 0 || !QFileInfo::exists(file))
        return QString();
    return file;
}

// The real journalctl reading only the test's journal, as another user
// when `asNobody`.
void pinJournalctl(WakeMachine &machine, const QString &options, bool asNobody = false)
{
    const QString wrapper = machine.file(QStringLiteral("bin/real-journalctl"));
    const QString prefix = asNobody ? QStringLiteral("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ") : QString();
    zelvora::test::writeFile(wrapper, QStringLiteral("#!/bin/sh\nexec %1%2 %3 \"$@\"\n").arg(prefix, kJournalctl, options).toUtf8());
    QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                                       | QFile::ReadOther | QFile::ExeOther);
    platform::powerSettings().journalctl = wrapper;
}

const QString kIp = QStringLiteral("/usr/bin/ip");
const QString kEthtool = QStringLiteral("/usr/sbin/ethtool");
const QString kUnshare = QStringLiteral("/usr/bin/unshare");

// Makes the veth pair v0 (with its address) and v1 in a fresh network
// namespace, then runs the rest of the command line there.
QStringList inVethNamespace()
{
    return {QStringLiteral("-rn"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
            QStringLiteral("%1 link add v0 address 02:00:00:00:77:02 type veth peer name v1 && "
                           "%1 addr add 192.168.77.2/24 dev v0 && %1 link set v0 up && %1 link set v1 up && exec \"$@\"")
                .arg(kIp),
            QStringLiteral("sh")};
}

struct ToolRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

ToolRun runInNamespace(const QStringList &command)
{
    QProcess process;
    process.start(kUnshare, inVethNamespace() + command);
    ToolRun run;
    if (!process.waitForFinished(30'000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Why the namespace tests cannot run here, or empty.
QString namespaceMissing()
{
    for (const QString &tool : {kIp, kEthtool, kUnshare})
        if (!QFileInfo(tool).isExecutable())
            return tool + QStringLiteral(" is missing: run scripts/setup (iproute2, ethtool, util-linux)");
    if (runInNamespace({QStringLiteral("/bin/true")}).exitCode != 0)
        return QStringLiteral("this machine allows no user and network namespace (unshare -rn) with a veth pair");
    return QString();
}

QString snapshotFailure(const std::function<void()> &call)
{
    try {
        call();
    } catch (const quillon::UserError &error) {
        return error.text();
    }
    return QString();
}

} // namespace

class WakeRealToolsTest : public QObject {
    Q_OBJECT
private slots:
    void realJournalProvesASleep_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<bool>("proven");
        QTest::newRow("suspend") << "suspend" << "0" << true;
        QTest::newRow("hibernate") << "hibernate" << "0" << true;
        QTest::newRow("a user's process") << "suspend" << "1000" << false;
    }
    void realJournalProvesASleep()
    {
        QFETCH(QString, mode);
        QFETCH(QString, uid);
        QFETCH(bool, proven);
        if (!QFileInfo(kJournalRemote).isExecutable() || !QFileInfo(kJournalctl).isExecutable())
            QSKIP("systemd-journal-remote (and journalctl of systemd) are not installed: run scripts/setup");
        WakeMachine machine;
        machine.setBoot(realBootId().toLatin1().constData());
        const QByteArray sleep = mode.toLatin1();
        const QByteArray earlier = sleepRecord(true, "suspend", 1700000000000000, 4000000) + sleepRecord(false, "suspend", 1700000060000000, 4100000);
        QString file = makeJournal(machine.path(), earlier);
        QVERIFY(!file.isEmpty());
        pinJournalctl(machine, QStringLiteral("--file=") + file);
        const Json before = awaitTask(quillon::windowsWakePowerSnapshot());
        QCOMPARE(before["events"].size(), std::size_t(2));
        // Printed as systemd 252 prints it: no __SEQNUM, the number in the cursor.
        QVERIFY(!quillon::windowsWakePowerEvidence(before, before, mode == QLatin1String("suspend") ? QStringLiteral("sleep") : mode, 5000, false));

        QFile::remove(file);
        const QByteArray later = earlier + sleepRecord(true, sleep.constData(), 1700000100000000, 5000000, uid.toLatin1().constData())
                                 + sleepRecord(false, sleep.constData(), 1700000200000000, 5100000, uid.toLatin1().constData());
        file = makeJournal(machine.path(), later);
        QVERIFY(!file.isEmpty());
        const Json after = awaitTask(quillon::windowsWakePowerSnapshot());
        QCOMPARE(after["events"].size(), std::size_t(4));
        const QString wakeMode = mode == QLatin1String("suspend") ? QStringLiteral("sleep") : mode;
        QCOMPARE(quillon::windowsWakePowerEvidence(before, after, wakeMode, 5000, false), proven);
    }

    // A user who may not read the system's journal hears which group to join.
    void hiddenJournalNamesTheGroup()
    {
        if (!QFileInfo(kJournalRemote).isExecutable() || !QFileInfo(kJournalctl).isExecutable())
            QSKIP("systemd-journal-remote (and journalctl of systemd) are not installed: run scripts/setup");
        if (geteuid() == 0 && !QFileInfo(QStringLiteral("/usr/bin/setpriv")).isExecutable())
            QSKIP("setpriv (util-linux) is missing: the superuser reads every journal");
        WakeMachine machine;
        machine.setBoot(realBootId().toLatin1().constData());
        QDir().mkpath(machine.file(QStringLiteral("journal")));
        const QString file = makeJournal(machine.file(QStringLiteral("journal")), sleepRecord(true, "suspend", 1700000000000000, 4000000));
        QVERIFY(!file.isEmpty());
        QFile::setPermissions(file, QFile::Permissions());
        QFile::setPermissions(machine.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
        pinJournalctl(machine, QStringLiteral("--directory=") + machine.file(QStringLiteral("journal")), geteuid() == 0);
        const QString text = snapshotFailure([] { awaitTask(quillon::windowsWakePowerSnapshot()); });
        QVERIFY2(text.contains(QStringLiteral("добавьте пользователя в группу systemd-journal")), qPrintable(text));
    }

    // The inspection over the real `ip -j` and `ethtool`: the adapter's
    // address as ip prints it, and a veth's lack of wake settings.
    void realAdapterToolsInANamespace()
    {
        const QString missing = namespaceMissing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        WakeMachine machine;
        machine.adapter(QStringLiteral("v0"), QStringLiteral("veth-test"), QStringLiteral("02:00:00:00:77:02"), Json::array());
        machine.save();
        platform::PowerSettings &settings = platform::powerSettings();
        settings.ip = kIp;
        settings.ethtool = kEthtool;
        settings.interpreter = kUnshare;
        settings.interpreterArguments = inVethNamespace() + QStringList{QStringLiteral("/usr/bin/python3"), QStringLiteral("-E"), QStringLiteral("-s")};
        const Json inspection = awaitTask(quillon::NativeWakeInspector().inspect());
        QCOMPARE(inspection["interfaces"].size(), std::size_t(1));
        const Json &adapter = inspection["interfaces"][0];
        QCOMPARE(QString::fromStdString(adapter["addresses"].dump()), QStringLiteral(R"([{"address":"192.168.77.2","prefix":24}])"));
        QCOMPARE(adapter["mac"].get<std::string>(), std::string("02:00:00:00:77:02"));
        QCOMPARE(adapter["wake_magic"].get<std::string>(), std::string("Unknown"));
        QCOMPARE(adapter["wake_lasting"].get<bool>(), false);

        // No wake settings to switch: refused, and nothing is kept.
        const Json result = awaitTask(quillon::configureWindowsWake(true, [] { return quillon::NativeWakeInspector().inspect(); }, false));
        QCOMPARE(result["configured"].get<bool>(), false);
        QVERIFY(!QDir(machine.file(QStringLiteral("etc/systemd/network"))).exists());
        QVERIFY(!machine.calls().contains("\"ethtool\""));
    }

    // The stand-in refuses a switch and a missing adapter with the real
    // ethtool's exit code and words.
    void theStandInEthtoolRefusesAsTheRealOne_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("switch refused") << QStringList{QStringLiteral("-s"), QStringLiteral("v0"), QStringLiteral("wol"), QStringLiteral("g")};
        QTest::newRow("no such adapter") << QStringList{QStringLiteral("nosuch0")};
    }
    void theStandInEthtoolRefusesAsTheRealOne()
    {
        QFETCH(QStringList, arguments);
        const QString missing = namespaceMissing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        const ToolRun real = runInNamespace(QStringList{kEthtool} + arguments);
        WakeMachine machine;
        machine.adapter(QStringLiteral("v0"), QStringLiteral("veth-test"), QStringLiteral("02:00:00:00:77:02"), Json::array(), "pumbg");
        machine.state["adapters"]["v0"]["set_fails"] = true;
        machine.save();
        QProcess standIn;
        standIn.start(machine.file(QStringLiteral("bin/ethtool")), arguments);
        QVERIFY(standIn.waitForFinished(30'000));
        QCOMPARE(standIn.exitCode(), real.exitCode);
        const QByteArray lastReal = real.err.trimmed().split('\n').last();
        QVERIFY2(standIn.readAllStandardError().contains(lastReal), real.err.constData());
    }
};

ZELVORA_TEST(WakeRealToolsTest)
#include "wake_real_tools_test.moc"
