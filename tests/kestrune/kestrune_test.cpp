/*
 * Tests the kestrune starter on three levels: its decisions against a fake system, the platform
 * functions that find the asking user, the session's owner and the program's path, and the built
 * program run as a process. The fake's defaults describe a situation that leads to a start, and
 * each further row of sequence_data() changes one answer and states the exit code, message box and
 * start attempt that must follow. The user and session lookups get their variables and folders
 * from the test instead of the machine. The process tests need a run that lacks root rights or a
 * graphical session, and are skipped otherwise.
 */
#include "gone_reader.h"
#include "test_support.h"

#include "launchers/kestrune.h"
#include "platform/elevation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

using platform::UserId;

namespace {

struct Box {
    QString caption;
    QString text;
};

struct Start {
    QString program;
    QStringList arguments;
    QString folder;
};

// Answers from public fields and records what it is asked to show or start, so no program is
// launched and no box appears. Untouched, it describes an elevated run in which the asking user
// and the desktop's user agree, the starter knows its own path and the program lies beside it.
class FakeSystem final : public platform::ElevationSystem {
public:
    bool isElevated = true;
    std::optional<UserId> asking = 1000;
    std::optional<UserId> desktop = 1000;
    std::optional<QString> own = QStringLiteral("/opt/zelvora/kestrune");
    // exists() is true for exactly these paths, so the starter has to build this one from its own
    // folder to get as far as a start.
    QStringList present{QStringLiteral("/opt/zelvora/zelvora_network")};
    // Decides only what start() returns. The attempt is recorded either way, which is why the row
    // "start fails" still expects a start.
    bool startWorks = true;
    std::vector<Box> boxes;
    std::vector<Start> starts;
    // Mutable because the user lookups are const in the interface but have to leave a trace here.
    mutable bool askedForUsers = false;

    bool elevated() const override { return isElevated; }
    std::optional<UserId> invokingUser() const override
    {
        askedForUsers = true;
        return asking;
    }
    std::optional<UserId> desktopUser() const override
    {
        askedForUsers = true;
        return desktop;
    }
    std::optional<QString> ownPath() const override { return own; }
    bool exists(const QString &path) const override { return present.contains(path); }
    bool start(const QString &program, const QStringList &arguments, const QString &folder) override
    {
        starts.push_back({program, arguments, folder});
        return startWorks;
    }
    void messageBox(const QString &caption, const QString &text) override { boxes.push_back({caption, text}); }
};

using Setup = std::function<void(FakeSystem &)>;

// Creates the parent folders first, so that a path such as run/seats/seat0 can be written below a
// fresh temporary folder.
void writeLines(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    zelvora::test::writeFile(path, text);
}

} // namespace

// The columns of a data table go through Qt's meta type system, which has to know the
// std::function alias. The macro specialises a global template, so it stands outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Setup)

class KestruneTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The codes fall into groups: 5 with the full-access box when the rights or users do not fit,
    // 2 without a box when the path is unusable or the program is missing, 3 with the start box
    // when the launch itself fails, and 0 without a box after a start.
    void sequence_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("caption"); // empty: no box
        QTest::addColumn<bool>("started");
        const QString full = launchers::kFullAccessCaption;
        QTest::newRow("elevated by the desktop's user") << Setup([](FakeSystem &) {}) << 0 << QString() << true;
        QTest::newRow("not elevated") << Setup([](FakeSystem &s) { s.isElevated = false; }) << 5 << full << false;
        QTest::newRow("another user") << Setup([](FakeSystem &s) { s.asking = 1001; }) << 5 << full << false;
        QTest::newRow("asking user unknown") << Setup([](FakeSystem &s) { s.asking.reset(); }) << 5 << full << false;
        QTest::newRow("no graphical session") << Setup([](FakeSystem &s) { s.desktop.reset(); }) << 5 << full << false;
        // User 1000 asks while the desktop belongs to user 0. Root gets no exception: the two ids
        // differ, so the answer is the same refusal as for 1001 against 1000.
        QTest::newRow("root at the desktop, elevated by another")
            << Setup([](FakeSystem &s) { s.desktop = 0; }) << 5 << full << false;
        QTest::newRow("own path unreadable") << Setup([](FakeSystem &s) { s.own.reset(); }) << 2 << QString() << false;
        QTest::newRow("own path without a slash")
            << Setup([](FakeSystem &s) { s.own = QStringLiteral("kestrune"); }) << 2 << QString() << false;
        // The slash and 32,767 letters make a path of 32,768 characters, for which the silent code
        // 2 is expected as for the other unusable paths.
        QTest::newRow("own path too long")
            << Setup([](FakeSystem &s) { s.own = QString(QLatin1Char('/') + QString(32'767, QLatin1Char('a'))); }) << 2 << QString()
            << false;
        QTest::newRow("zelvora_network missing") << Setup([](FakeSystem &s) { s.present.clear(); }) << 2 << QString() << false;
        QTest::newRow("start fails") << Setup([](FakeSystem &s) { s.startWorks = false; }) << 3
                                     << launchers::kStartCaption << true;
    }

    void sequence()
    {
        QFETCH(Setup, setup);
        QFETCH(int, code);
        QFETCH(QString, caption);
        QFETCH(bool, started);
        FakeSystem system;
        setup(system);
        QCOMPARE(launchers::runKestrune(system), code);
        if (caption.isEmpty()) {
            QVERIFY(system.boxes.empty());
        } else {
            QCOMPARE(system.boxes.size(), std::size_t(1));
            QCOMPARE(system.boxes[0].caption, caption);
            // Only codes 5 and 3 come with a box, so the code is enough to choose the expected
            // text.
            QCOMPARE(system.boxes[0].text, code == 5 ? launchers::kFullAccessText : launchers::kStartText);
        }
        QCOMPARE(system.starts.empty(), !started);
        if (started) {
            QCOMPARE(system.starts[0].program, QStringLiteral("/opt/zelvora/zelvora_network"));
            // Its own arguments never reach the program.
            QVERIFY(system.starts[0].arguments.isEmpty());
            QCOMPARE(system.starts[0].folder, QStringLiteral("/opt/zelvora"));
        }
        // Elevation is checked before the users: without it the refusal is already settled, and
        // neither user may be looked up.
        if (!system.isElevated)
            QVERIFY(!system.askedForUsers);
    }

    // Compares the constants with literals. sequence() uses the same constants as its expected
    // values, so it would not notice a changed wording.
    void boxTexts()
    {
        QCOMPARE(launchers::kFullAccessCaption, QStringLiteral("Пелликор — полный доступ"));
        QCOMPARE(launchers::kFullAccessText,
                 QStringLiteral("Полное управление требует подтверждения polkit того же пользователя Linux. Вход под "
                                "другим администратором не используется. Выберите стандартную установку для обычной "
                                "учётной записи."));
        QCOMPARE(launchers::kStartCaption, QStringLiteral("Пелликор"));
        QCOMPARE(launchers::kStartText,
                 QStringLiteral("Не удалось запустить клиент. Установка и пользовательские данные сохранены."));
    }

    // A variable that is set but malformed gives no user at all instead of falling back to the
    // real one: "PKEXEC_UID=root" leads to -1, while an environment with neither variable leads to
    // 4242.
    void invokingUser_data()
    {
        QTest::addColumn<QStringList>("variables");
        QTest::addColumn<int>("user"); // -1: none
        QTest::newRow("neither: the real user") << QStringList() << 4242;
        QTest::newRow("pkexec") << QStringList{QStringLiteral("PKEXEC_UID=1000")} << 1000;
        QTest::newRow("sudo") << QStringList{QStringLiteral("SUDO_UID=1001")} << 1001;
        // QProcessEnvironment keeps no insertion order, so the result 1000 comes from PKEXEC_UID
        // ranking above SUDO_UID and not from its place in the list.
        QTest::newRow("pkexec first") << QStringList{QStringLiteral("SUDO_UID=1001"), QStringLiteral("PKEXEC_UID=1000")}
                                      << 1000;
        QTest::newRow("not a number") << QStringList{QStringLiteral("PKEXEC_UID=root")} << -1;
        QTest::newRow("trailing line feed") << QStringList{QStringLiteral("PKEXEC_UID=1000\n")} << -1;
        QTest::newRow("empty") << QStringList{QStringLiteral("SUDO_UID=")} << -1;
        QTest::newRow("negative") << QStringList{QStringLiteral("SUDO_UID=-1")} << -1;
    }

    void invokingUser()
    {
        QFETCH(QStringList, variables);
        QFETCH(int, user);
        QProcessEnvironment environment;
        // Splits at the first equals sign and keeps everything after it as the value. "SUDO_UID="
        // therefore becomes a variable that is set to an empty text, which is a different case
        // from an unset one.
        for (const QString &variable : variables)
            environment.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
        const std::optional<UserId> found = platform::invokingUserFrom(environment, 4242);
        QCOMPARE(found ? int(*found) : -1, user);
    }

    void graphicalSession_data()
    {
        QTest::addColumn<QByteArray>("seat");
        QTest::addColumn<QByteArray>("session");
        QTest::addColumn<bool>("leaderRuns");
        QTest::addColumn<bool>("found");
        // The test body puts 4321 in place of %PID%, the name of the process folder it creates
        // when the leader is meant to run.
        const QByteArray graphical = "# comment\nUID=1000\nUSER=owner\nACTIVE=1\nTYPE=x11\nLEADER=%PID%\n";
        QTest::newRow("x11") << QByteArray("ACTIVE=c2\nACTIVE_UID=1000\n") << graphical << true << true;
        QTest::newRow("wayland") << QByteArray("ACTIVE=c2\n") << QByteArray(graphical).replace("x11", "wayland") << true << true;
        QTest::newRow("text console") << QByteArray("ACTIVE=c2\n") << QByteArray(graphical).replace("x11", "tty") << true
                                      << false;
        // Only ACTIVE_UID is given. A lookup that matched the start of a key would take it for
        // ACTIVE, so keys have to be compared whole.
        QTest::newRow("no active session") << QByteArray("ACTIVE_UID=1000\n") << graphical << true << false;
        // The name becomes a file name below the sessions folder, so one that contains a path must
        // count as no session.
        QTest::newRow("session name with a path") << QByteArray("ACTIVE=../c2\n") << graphical << true << false;
        QTest::newRow("leader gone") << QByteArray("ACTIVE=c2\n") << graphical << false << false;
        QTest::newRow("no leader") << QByteArray("ACTIVE=c2\n") << QByteArray("TYPE=x11\nACTIVE=1\n") << true << false;
        QTest::newRow("inactive") << QByteArray("ACTIVE=c2\n") << QByteArray(graphical).replace("ACTIVE=1", "ACTIVE=0")
                                  << true << false;
    }

    void graphicalSession()
    {
        QFETCH(QByteArray, seat);
        QFETCH(QByteArray, session);
        QFETCH(bool, leaderRuns);
        QFETCH(bool, found);
        zelvora::test::TempHome home;
        const QString logind = home.file(QStringLiteral("run"));
        const QString processes = home.file(QStringLiteral("proc"));
        writeLines(logind + QStringLiteral("/seats/seat0"), seat);
        writeLines(logind + QStringLiteral("/sessions/c2"), QByteArray(session).replace("%PID%", "4321"));
        // A folder named after the process id is all that stands for a running leader here;
        // without it the session has no owner, even if its file looks complete.
        if (leaderRuns)
            QDir().mkpath(processes + QStringLiteral("/4321"));
        const std::optional<UserId> owner = platform::graphicalSessionOwner(logind, processes);
        // The files name user 1000, yet the owner expected below is the user running the test, who
        // created the folder proc/4321. The answer has to come from the leader's process folder
        // and not from the UID line.
        QCOMPARE(owner.has_value(), found);
        if (found)
            QCOMPARE(*owner, UserId(::getuid()));
    }

    void systemStartGivesOnlyTheProgramItsFolderAndTheEnvironment()
    {
        zelvora::test::TempHome home;
        const QString folder = home.file(QStringLiteral("install"));
        QDir().mkpath(folder);
        const QString program = folder + QStringLiteral("/zelvora_network");
        const QString out = home.file(QStringLiteral("started.txt"));
        // The script reports its argument count, working folder and one inherited variable. It
        // writes to a .part file and renames it, so the wait below cannot see a result that is
        // only half written.
        zelvora::test::writeFile(program, "#!/bin/sh\necho \"$#|$PWD|$KESTRUNE_TEST_MARK\" > \"$KESTRUNE_TEST_OUT.part\"\n"
                                          "mv \"$KESTRUNE_TEST_OUT.part\" \"$KESTRUNE_TEST_OUT\"\n");
        QFile(program).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // start() takes no environment, so both variables are set in the test's own process for
        // the program to inherit.
        qputenv("KESTRUNE_TEST_MARK", "kept");
        qputenv("KESTRUNE_TEST_OUT", out.toUtf8());
        platform::SystemElevation system;
        QVERIFY(system.exists(program));
        QVERIFY(!system.exists(folder + QStringLiteral("/missing")));
        QVERIFY(system.start(program, {}, folder));
        // A true result from start() does not mean that the script has finished, so its file is
        // awaited for up to 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(out), 20'000);
        QCOMPARE(zelvora::test::readFile(out), "0|" + folder.toUtf8() + "|kept\n");
        // A program that does not exist must come back as a failed start, since that result is
        // what the starter turns into code 3.
        QVERIFY(!system.start(folder + QStringLiteral("/missing"), {}, folder));
        qunsetenv("KESTRUNE_TEST_MARK");
        qunsetenv("KESTRUNE_TEST_OUT");
    }

    void ownPathIsTheRunningProgram()
    {
        platform::SystemElevation system;
        // The canonical path has its links resolved, so the starter's idea of its own folder is
        // the real one even when it is called through a link.
        QCOMPARE(system.ownPath().value_or(QString()), QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    }

    void theBuiltStarterRefusesWithoutTheDesktopUsersElevation()
    {
        // Only root inside a graphical session could get past the refusal. Anyone else lacks
        // elevation, and root without a session has no desktop user to match, so code 5 is certain
        // in both cases.
        if (::geteuid() == 0 && platform::graphicalSessionOwner())
            QSKIP("run with full rights inside a graphical session");
        zelvora::test::TempHome home;
        const QString folder = home.file(QStringLiteral("install"));
        QDir().mkpath(folder);
        QVERIFY(QFile::copy(zelvora::test::binPath(QStringLiteral("kestrune")), folder + QStringLiteral("/kestrune")));
        QFile(folder + QStringLiteral("/kestrune")).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        const QString marker = home.file(QStringLiteral("started"));
        // Takes the place of the real program beside the copied starter. If it were launched it
        // would create the marker, which the last check looks for.
        zelvora::test::writeFile(folder + QStringLiteral("/zelvora_network"),
                                 "#!/bin/sh\ntouch '" + marker.toUtf8() + "'\n");
        QFile(folder + QStringLiteral("/zelvora_network")).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Sends the message to standard error, where the test can read it and no window waits for
        // a click.
        environment.insert(QStringLiteral("ZELVORA_MESSAGE_BOXES"), QStringLiteral("stderr"));
        run.setProcessEnvironment(environment);
        run.start(folder + QStringLiteral("/kestrune"), {QStringLiteral("--remote-ui")});
        QVERIFY(run.waitForFinished(30'000));
        QCOMPARE(run.exitCode(), 5);
        // Standard error has to hold the text of the box and nothing else; trimming removes the
        // line break at its end.
        QCOMPARE(QString::fromUtf8(run.readAllStandardError()).trimmed(), launchers::kFullAccessText);
        QVERIFY(!QFileInfo::exists(marker));
    }

    // Its refusal goes to a standard error whose reader has gone: the
    // starter still ends with its own code instead of dying of SIGPIPE.
    void theBuiltStarterOutlivesAGoneReaderOfItsMessage()
    {
        if (::geteuid() == 0 && platform::graphicalSessionOwner())
            QSKIP("run with full rights inside a graphical session");
        zelvora::test::TempHome home;
        const QString folder = home.file(QStringLiteral("install"));
        QDir().mkpath(folder);
        const QString program = folder + QStringLiteral("/kestrune");
        QVERIFY(QFile::copy(zelvora::test::binPath(QStringLiteral("kestrune")), program));
        QFile(program).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZELVORA_MESSAGE_BOXES"), QStringLiteral("stderr"));
        // The error stream is the one without a reader, because the variable above sends the
        // refusal there.
        const zelvora::test::GoneReaderRun run =
            zelvora::test::runWithGoneReader(program, {}, environment, zelvora::test::GoneStream::error);
        QVERIFY(run.started);
        QVERIFY(run.ended);
        // The signal is checked apart from the exit code, so that a death by SIGPIPE shows up as
        // such and not just as a wrong number.
        QCOMPARE(run.signal, 0);
        QCOMPARE(run.exitCode, 5);
    }
};

ZELVORA_TEST(KestruneTest)
#include "kestrune_test.moc"
