#include "browser_host_stand_in.h"
#include "gone_reader.h"
#include "test_support.h"

#include "json_types.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

using zelvora::test::BrowserHostStandIn;
using zelvora::test::TempHome;
using quillon::Json;

namespace {

// The code stays -1 when the process did not start, ran out of time or was ended by a signal. No
// test expects -1, so none of these can pass for a proper exit.
struct Run {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

Run run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
        const QString &workingFolder = {})
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!workingFolder.isEmpty())
        process.setWorkingDirectory(workingFolder);
    process.start(program, arguments);
    Run result;
    // Also false when the program could not be started, so a failed start and a run of over 60
    // seconds both return the untouched result without output.
    if (!process.waitForFinished(60'000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // QProcess gives a meaningful exit code only after a normal exit, so a crash is mapped to -1.
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// tovrassel and its standard library, with or without the stand-in's package.
QString layTovrassel(const QString &folder, bool withHost)
{
    BrowserHostStandIn::layRuntime(folder, withHost);
    // Leaves tovrassel as the launcher under test in this folder; remove() merely returns false if
    // there is no such file.
    QFile::remove(folder + QStringLiteral("/marlevet"));
    const QString program = folder + QStringLiteral("/tovrassel");
    QFile::copy(zelvora::test::binPath(QStringLiteral("tovrassel")), program);
    QFile(program).setPermissions(QFile(zelvora::test::binPath(QStringLiteral("tovrassel"))).permissions());
    return program;
}

// Parses the whole of standard output, so the module may print nothing besides its JSON. Callers
// check the exit code first, which gives a clearer failure than a parse error.
Json report(const Run &result)
{
    return Json::parse(result.out.constData(), result.out.constData() + result.out.size());
}

QStringList searchPath(const QString &folder)
{
    // The order counts, as Python searches from front to back: archive, program folder, site,
    // modules. The "/." is part of the expected spelling and returns in the module's own path as
    // folder/./host/browser/document_worker.py.
    return {folder + QLatin1Char('/') + BrowserHostStandIn::stdlibArchiveName(), folder + QStringLiteral("/."),
            folder + QStringLiteral("/site"), folder + QStringLiteral("/modules")};
}

QStringList texts(const Json &list)
{
    QStringList found;
    for (const Json &item : list)
        found << QString::fromStdString(item.get<std::string>());
    return found;
}

} // namespace

class PythonLauncherTest : public QObject {
    Q_OBJECT
private slots:
    void runsItsModuleIsolatedFromTheCallersSettings();
    void eachCopyRunsOnlyWhatLiesBesideIt();
    void aMissingModuleEndsWithTheRuntimesOwnStatus();
    void aBrokenStandardLibraryEndsWithCode73_data();
    void aBrokenStandardLibraryEndsWithCode73();
    void aGoneReaderIsNoSignal_data();
    void aGoneReaderIsNoSignal();
    void librariesBesideTheProgramComeFirst();
    void installationLaysOutBothLaunchers();
};

void PythonLauncherTest::runsItsModuleIsolatedFromTheCallersSettings()
{
    TempHome home;
    const QString folder = home.file(QStringLiteral("kit"));
    const QString program = layTovrassel(folder, true);
    // A package of the same name where the caller's settings point.
    const QString decoy = home.file(QStringLiteral("decoy"));
    QDir().mkpath(decoy + QStringLiteral("/host/browser"));
    // If one of the settings led Python to this package, importing it would end the run with 99
    // instead of the expected 5.
    zelvora::test::writeFile(decoy + QStringLiteral("/host/__init__.py"), "raise SystemExit(99)\n");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONUSERBASE", "NODE_OPTIONS", "NODE_PATH",
                             "PLAYWRIGHT_NODEJS_PATH", "PWDEBUG", "DEBUG", "DEBUG_FILE"})
        environment.insert(QString::fromLatin1(name), decoy);
    environment.insert(QStringLiteral("DOCUMENT_WORKER_EXIT"), QStringLiteral("5"));

    // A text with a space, non-ASCII letters and an empty argument are the ones that careless
    // quoting or decoding would split, garble or drop.
    const QStringList arguments{QStringLiteral("--flag"), QStringLiteral("два слова"), QString()};
    // Starting in the decoy folder also covers the current directory, which Python may otherwise
    // put on its search path.
    const Run result = run(program, arguments, environment, decoy);
    QCOMPARE(result.code, 5);
    const Json seen = report(result);
    QCOMPARE(texts(seen["path"]), searchPath(folder));
    QCOMPARE(QString::fromStdString(seen["module"].get<std::string>()),
             folder + QStringLiteral("/./host/browser/document_worker.py"));
    QVERIFY(seen["environment"].empty());
    QVERIFY(seen["isolated"] == Json(true));
    QVERIFY(seen["utf8_mode"] == Json(1));
    QCOMPARE(QString::fromStdString(seen["executable"].get<std::string>()), program);
    // The arguments reach the module unchanged.
    QCOMPARE(texts(seen["argv"]).mid(1), arguments);
    QVERIFY(result.err.isEmpty());
}

void PythonLauncherTest::eachCopyRunsOnlyWhatLiesBesideIt()
{
    TempHome home;
    const QString first = home.file(QStringLiteral("first"));
    const QString second = home.file(QStringLiteral("second"));
    const QString firstProgram = layTovrassel(first, true);
    const QString secondProgram = layTovrassel(second, true);
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    // Started from inside the other copy's folder, each finds its own.
    const Run fromFirst = run(firstProgram, {}, environment, second);
    const Run fromSecond = run(secondProgram, {}, environment, first);
    QCOMPARE(fromFirst.code, 0);
    QCOMPARE(fromSecond.code, 0);
    QCOMPARE(texts(report(fromFirst)["path"]), searchPath(first));
    QCOMPARE(texts(report(fromSecond)["path"]), searchPath(second));
    // The slash at the end keeps a neighbouring folder whose name merely begins with "second" from
    // matching.
    QVERIFY(report(fromSecond)["module"].get<std::string>().starts_with(second.toStdString() + "/"));

    // A copy without the package does not reach the one of the folder it runs in.
    const QString bare = home.file(QStringLiteral("bare"));
    const Run withoutPackage = run(layTovrassel(bare, false), {}, environment, first);
    // Python ends with 1 when the module is not found. Had the package in the working folder been
    // picked up, the code would be 0 and a report would stand on standard output.
    QCOMPARE(withoutPackage.code, 1);
    QVERIFY(withoutPackage.out.isEmpty());
}

void PythonLauncherTest::aMissingModuleEndsWithTheRuntimesOwnStatus()
{
    TempHome home;
    const QString program = layTovrassel(home.file(QStringLiteral("kit")), false);
    const Run result = run(program, {}, QProcessEnvironment::systemEnvironment());
    // Status 1 with Python's own message means that the runtime came up and then failed to find
    // the package. The launcher's failure line belongs to code 73, when the runtime does not come
    // up at all.
    QCOMPARE(result.code, 1);
    QVERIFY2(result.err.contains("No module named 'host'"), result.err.constData());
    QVERIFY(!result.err.contains("marlevet_initialization_failed"));
}

void PythonLauncherTest::aBrokenStandardLibraryEndsWithCode73_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("present");
    QTest::newRow("missing") << QByteArray() << false;
    QTest::newRow("not an archive") << QByteArray("not a zip file at all") << true;
    // A zip end record with nothing before it: 4 bytes of signature and 18 zero bytes make the 22
    // bytes of a valid archive without entries. It can be opened, but holds no standard library.
    QTest::newRow("empty archive") << QByteArray("PK\x05\x06" + QByteArray(18, '\0')) << true;
}

void PythonLauncherTest::aBrokenStandardLibraryEndsWithCode73()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, present);
    TempHome home;
    const QString folder = home.file(QStringLiteral("kit"));
    const QString program = layTovrassel(folder, true);
    const QString stdlib = folder + QLatin1Char('/') + BrowserHostStandIn::stdlibArchiveName();
    // The kit comes with a working archive. It is removed for each row, and only the rows with
    // "present" set put a broken one in its place.
    QFile::remove(stdlib);
    if (present)
        zelvora::test::writeFile(stdlib, archive);
    const Run result = run(program, {}, QProcessEnvironment::systemEnvironment());
    QCOMPARE(result.code, 73);
    // Only the end is compared, which leaves room for messages of the runtime before the
    // launcher's own line.
    QVERIFY(result.err.endsWith("marlevet_initialization_failed\n"));
    QVERIFY(result.out.isEmpty());
}

Q_DECLARE_METATYPE(zelvora::test::GoneStream)

// Started with SIGPIPE at its default, the launcher writes to a stream whose
// reader has gone: its own failure line before the runtime is up, or the
// module's report once it runs. It ends with its status and no signal.
void PythonLauncherTest::aGoneReaderIsNoSignal_data()
{
    QTest::addColumn<bool>("withArchive");
    QTest::addColumn<zelvora::test::GoneStream>("gone");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("its own line before the runtime") << false << zelvora::test::GoneStream::error << 73 << QByteArray();
    // Python ends with 120 when flushing its standard streams at exit fails. Its complaint goes to
    // standard error, which still has a reader here.
    QTest::newRow("the module's report") << true << zelvora::test::GoneStream::output << 120
                                         << QByteArray("BrokenPipeError");
}

void PythonLauncherTest::aGoneReaderIsNoSignal()
{
    QFETCH(bool, withArchive);
    QFETCH(zelvora::test::GoneStream, gone);
    QFETCH(int, code);
    QFETCH(QByteArray, said);
    TempHome home;
    const QString folder = home.file(QStringLiteral("kit"));
    const QString program = layTovrassel(folder, true);
    if (!withArchive)
        QVERIFY(QFile::remove(folder + QLatin1Char('/') + BrowserHostStandIn::stdlibArchiveName()));
    const zelvora::test::GoneReaderRun result =
        zelvora::test::runWithGoneReader(program, {}, QProcessEnvironment::systemEnvironment(), gone);
    QVERIFY(result.started);
    QVERIFY(result.ended);
    QCOMPARE(result.signal, 0);
    QCOMPARE(result.exitCode, code);
    // With the error stream gone the launcher's line is lost, and it must not turn up on the
    // stream that is still read.
    if (said.isEmpty())
        QVERIFY2(result.other.isEmpty(), result.other.constData());
    else
        QVERIFY2(result.other.contains(said), result.other.constData());
}

void PythonLauncherTest::librariesBesideTheProgramComeFirst()
{
    TempHome home;
    const QString folder = home.file(QStringLiteral("kit"));
    const QString program = layTovrassel(folder, true);
    // A good run first, so that the failure below can only come from the file added after it.
    QVERIFY(run(program, {}, QProcessEnvironment::systemEnvironment()).code == 0);
    // A runtime library beside the program is the one loaded, even a broken one.
    zelvora::test::writeFile(folder + QStringLiteral("/libpython3.11.so.1.0"), "not a library");
    const Run result = run(program, {}, QProcessEnvironment::systemEnvironment());
    // The dynamic loader ends with 127 when it cannot load a library, before any code of the
    // launcher runs; its message names the file.
    QCOMPARE(result.code, 127);
    QVERIFY2(result.err.contains("libpython3.11.so.1.0"), result.err.constData());
}

void PythonLauncherTest::installationLaysOutBothLaunchers()
{
    TempHome home;
    const QString prefix = home.file(QStringLiteral("installation"));
    QProcess install;
    // Merges both streams, so that a failed installation shows its errors among the progress lines
    // in the check below.
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral("cmake"), {QStringLiteral("--install"), zelvora::test::buildPath(QString()),
                                            QStringLiteral("--prefix"), prefix});
    QVERIFY(install.waitForFinished(300'000));
    QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0, install.readAll().constData());

    const QString archive = BrowserHostStandIn::stdlibArchiveName();
    QCOMPARE(archive, QStringLiteral("python311.zip"));
    const QByteArray builtArchive = zelvora::test::readFile(zelvora::test::binPath(archive));
    // The two launchers are installed in different folders, and each needs its own copy of the
    // archive because it searches beside itself.
    for (const QString &program : {QStringLiteral("tovrassel"), QStringLiteral("data/marlevet/marlevet")}) {
        const QString installed = prefix + QLatin1Char('/') + program;
        QVERIFY2(QFileInfo(installed).isExecutable(), qPrintable(installed));
        // Equal bytes show that installing leaves the program as built; cmake can rewrite a
        // binary's library search path at this step.
        QCOMPARE(zelvora::test::readFile(installed), zelvora::test::readFile(zelvora::test::binPath(program)));
        QCOMPARE(zelvora::test::readFile(QFileInfo(installed).absolutePath() + QLatin1Char('/') + archive), builtArchive);
        // The installed launcher starts its runtime; the host package is not ours to install.
        const Run result = run(installed, {QStringLiteral("--probe")}, QProcessEnvironment::systemEnvironment());
        QCOMPARE(result.code, 1);
        QVERIFY2(result.err.contains("No module named 'host'"), result.err.constData());
    }
    // The full kit comes from outside: no manifest is installed.
    QVERIFY(!QFileInfo::exists(prefix + QStringLiteral("/data/marlevet/runtime.json")));
}

ZELVORA_TEST(PythonLauncherTest)
#include "python_launcher_test.moc"
