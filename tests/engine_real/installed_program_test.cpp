#include "loopback_engine.h"

#include "await_task.h"
#include "../network/link_rig.h"

#include "clock.h"
#include "coach_app.h"
#include "codex_discovery.h"
#include "desktop_onboarding_page.h"
#include "desktop_setup.h"
#include "device_vault.h"
#include "network.h"
#include "main.h"
#include "owner_transport.h"
#include "workspace.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QPointer>
#include <QSet>

using namespace quillon;
using realengine::LoopbackEngine;

namespace {

Json readJson(const QString &path)
{
    const QByteArray bytes = zelvora::test::readFile(path);
    return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

QSet<QString> filesUnder(const QString &folder)
{
    QSet<QString> found;
    QDirIterator walk(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (walk.hasNext())
        found.insert(QDir(folder).relativeFilePath(walk.next()));
    return found;
}

// The state of the studio's engine connection as its health record says.
QString connectionState(const QString &profile)
{
    const QString path = profile + QStringLiteral("/connection-health.json");
    const QByteArray bytes = zelvora::test::readFile(path);
    if (bytes.isEmpty() || !Json::accept(bytes.constData(), bytes.constData() + bytes.size()))
        return {};
    return QString::fromStdString(readJson(path).value("state", std::string()));
}

bool installInto(const QString &prefix, QByteArray *output)
{
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral("cmake"), {QStringLiteral("--install"), zelvora::test::buildPath(QString()),
                                            QStringLiteral("--prefix"), prefix});
    const bool finished = install.waitForFinished(300'000);
    *output = install.readAll();
    return finished && install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0;
}

// How many running processes were started from this program file.
int runningCopies(const QString &program)
{
    const QString target = QFileInfo(program).canonicalFilePath();
    int count = 0;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (QFileInfo(QStringLiteral("/proc/") + pid + QStringLiteral("/exe")).symLinkTarget() == target)
            ++count;
    }
    return count;
}

} // namespace

// The installation as cmake --install lays it out, used as a new owner uses
// it: the first run and activation, then a restart of the installed program,
// which finds the engine package beside itself and connects with no click.
class InstalledProgramTest : public QObject {
    Q_OBJECT
private slots:
    void freshInstallationConnectsAfterActivation();
    void repeatedInstallKeepsOnlyAMatchingEnginePackage_data();
    void repeatedInstallKeepsOnlyAMatchingEnginePackage();
};

void InstalledProgramTest::freshInstallationConnectsAfterActivation()
{
    zelvora::test::TempHome home;
    LoopbackEngine engine(home, Json::array());
    QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");

    const QString prefix = home.file(QStringLiteral("installation"));
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral("cmake"), {QStringLiteral("--install"), zelvora::test::buildPath(QString()),
                                            QStringLiteral("--prefix"), prefix});
    QVERIFY(install.waitForFinished(300'000));
    QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
             install.readAll().constData());

    // The app reads the owner runtime's manifest from the assets folder that
    // the install rules fill (the wake helper, the speech kit, the manifest a
    // packager names); an installation without the runtime has none.
    const QString assets = prefix + QStringLiteral("/data/app_assets/assets");
    QCOMPARE(QFileInfo(QFileInfo(ownerManifestPath(prefix)).absolutePath()).absolutePath(), assets);
    QVERIFY(!QFileInfo::exists(ownerManifestPath(prefix)));

    // The package: its manifest and the engine's files, nothing else.
    const QString runtime = prefix + QStringLiteral("/data/codex-runtime");
    Json manifest = readJson(runtime + QStringLiteral("/package.json"));
    QVERIFY(manifest["schema"] == Json(1));
    QVERIFY(manifest["kind"] == Json("pellicor-codex-runtime"));
    QVERIFY(manifest["platform"] == Json("linux"));
    QVERIFY(manifest["architecture"] == Json("x64"));
    QVERIFY(manifest["entrypoint"] == Json("codex"));
    const QByteArray pinned = zelvora::test::readFile(realengine::engineRoot() + QStringLiteral("/.installed")).trimmed();
    QVERIFY(manifest["version"] == Json(pinned.toStdString()));
    QSet<QString> listed;
    for (auto it = manifest["files"].begin(); it != manifest["files"].end(); ++it) {
        listed.insert(QString::fromStdString(it.key()));
        const qint64 size = QFileInfo(runtime + QLatin1Char('/') + QString::fromStdString(it.key())).size();
        QVERIFY2(it.value().value("size", Json()) == Json(size), it.key().c_str());
    }
    const QSet<QString> engineFiles{QStringLiteral("codex"), QStringLiteral("codex-code-mode-host"), QStringLiteral("rg"),
                                    QStringLiteral("codex-resources/bwrap")};
    QCOMPARE(listed, engineFiles);
    QCOMPARE(filesUnder(runtime), engineFiles + QSet<QString>{QStringLiteral("package.json")});
    // Every digest and size holds, file by file.
    QCOMPARE(verifyCodexPackageNow(runtime), runtime + QStringLiteral("/codex"));

    // First run on a fresh data folder, in this process, on the installed
    // program's path: the wizard's choice, then the activation screen. The
    // search of this process looks beside the test program, so the packaged
    // engine is named explicitly here.
    const QString program = prefix + QStringLiteral("/zelvora_network");
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    {
        qputenv("BRENNIK_CODEX_BIN", (runtime + QStringLiteral("/codex")).toUtf8());
        // The device setup signs in to the owner's network first.
        zelvora::test::RelayStandIn relay;
        relay.setRoutes(zelvora::test::accountRoutes());
        relay.setState(Json{{"bridge_ready", true}});
        qputenv("BRENNIK_RELAY_URL", relay.base().toString().toUtf8());
        NetworkLink::useDeviceStore(std::make_shared<MemoryDeviceStore>());
        QWidget window;
        StartupOptions options;
        options.programPath = program;
        options.applicationSupportFolder = home.file(QStringLiteral("support"));
        std::vector<int> exits;
        options.exitProcess = [&exits](int code) { exits.push_back(code); };
        AppStartup startup(window, {}, options);
        auto pass = startup.main();
        QVERIFY(startup.firstRun());
        zelvora::test::awaitTask(startup.firstRun()->submit(false, false));
        zelvora::test::awaitTask(std::move(pass));
        QVERIFY(startup.activationPending());
        QVERIFY(!startup.autoconnectStarted());
        NetworkLink &link = startup.coachApp()->setupSession()->network();
        zelvora::test::awaitTask(link.adoptIdentity(zelvora::test::signInResult()));
        QTRY_VERIFY_WITH_TIMEOUT(link.bridgeReady(), 15000);
        startup.coachApp()->setupSession()->wizard()->setStep(2);
        QPointer<DesktopActivation> activation = startup.coachApp()->activation();
        QVERIFY(activation);
        zelvora::test::awaitTask(activation->connectEngine());
        // The link's bridge reconnect may have started the same connection first.
        QTRY_VERIFY2_WITH_TIMEOUT(startup.controller()->connected() && startup.controller()->authenticated(),
                                  qPrintable(startup.controller()->error().value_or(startup.controller()->phase())),
                                  60000);
        zelvora::test::awaitTask(activation->complete());
        // The screen goes once its action is through, without an error.
        QVERIFY2(!activation || !activation->errorText(),
                 qPrintable(activation ? activation->errorText().value_or(QString()) : QString()));
        QTRY_VERIFY(startup.coachApp()->home());
        // The wizard and its activation screen go on the next turn.
        QTRY_VERIFY(!activation);
        QVERIFY(exits.empty());
        Json choice = readJson(home.dataDir() + QStringLiteral("/desktop-startup.json"));
        QVERIFY(choice["activation_complete"] == Json(true));
        qunsetenv("BRENNIK_CODEX_BIN");
        qunsetenv("BRENNIK_RELAY_URL");
        NetworkLink::useDeviceStore({});
    }
    QFile::remove(profile + QStringLiteral("/connection-health.json"));

    // The installed program on the same data folder: no setting names the
    // engine, so what it connects is the verified package beside it.
    QProcess studio;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("BRENNIK_AUTOCONNECT"));
    environment.remove(QStringLiteral("BRENNIK_CODEX_BIN"));
    environment.remove(QStringLiteral("BRENNIK_CODEX_RUNTIME_DIR"));
    studio.setProcessEnvironment(environment);
    studio.setProcessChannelMode(QProcess::MergedChannels);
    studio.start(program, {});
    QVERIFY(studio.waitForStarted());
    QElapsedTimer elapsed;
    elapsed.start();
    QTRY_COMPARE_WITH_TIMEOUT(connectionState(profile), QStringLiteral("ready"), 60000);
    qInfo("connected %lld ms after the start", elapsed.elapsed());
    QCOMPARE(studio.state(), QProcess::Running);
    studio.terminate();
    if (!studio.waitForFinished(10'000)) {
        studio.kill();
        studio.waitForFinished();
    }
    // The engine ends once its link is gone; it writes into this test's home
    // until then.
    QTRY_COMPARE_WITH_TIMEOUT(runningCopies(runtime + QStringLiteral("/codex")), 0, 20000);
}

// A second install over a package that matches the pinned engine copies
// nothing; one that differs in any way is laid out afresh.
void InstalledProgramTest::repeatedInstallKeepsOnlyAMatchingEnginePackage_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("kept");
    QTest::newRow("unchanged") << QString() << true;
    QTest::newRow("a file grew") << QStringLiteral("grow rg") << false;
    QTest::newRow("a file's time differs") << QStringLiteral("touch codex-resources/bwrap") << false;
    QTest::newRow("a stray file") << QStringLiteral("add stray") << false;
    QTest::newRow("another version listed") << QStringLiteral("version") << false;
    QTest::newRow("no manifest") << QStringLiteral("remove package.json") << false;
}

void InstalledProgramTest::repeatedInstallKeepsOnlyAMatchingEnginePackage()
{
    QFETCH(QString, change);
    QFETCH(bool, kept);
    QVERIFY2(QFileInfo::exists(realengine::enginePath()), "the pinned engine is missing: run scripts/setup");
    zelvora::test::TempHome home;
    const QString prefix = home.file(QStringLiteral("installation"));
    QByteArray output;
    QVERIFY2(installInto(prefix, &output), output.constData());
    const QString runtime = prefix + QStringLiteral("/data/codex-runtime");
    const QByteArray manifest = zelvora::test::readFile(runtime + QStringLiteral("/package.json"));
    const QString engine = runtime + QStringLiteral("/codex");
    const QDateTime laidOut = QFileInfo(engine).metadataChangeTime();

    const QString verb = change.section(QLatin1Char(' '), 0, 0);
    const QString target = runtime + QLatin1Char('/') + change.section(QLatin1Char(' '), 1);
    if (verb == QLatin1String("grow")) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::Append));
        file.write("x");
    } else if (verb == QLatin1String("touch")) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC),
                                 QFileDevice::FileModificationTime));
    } else if (verb == QLatin1String("add")) {
        zelvora::test::writeFile(target, "left over");
    } else if (verb == QLatin1String("version")) {
        QByteArray other = manifest;
        other.replace("\"version\": \"", "\"version\": \"9");
        zelvora::test::writeFile(runtime + QStringLiteral("/package.json"), other);
    } else if (verb == QLatin1String("remove")) {
        QVERIFY(QFile::remove(target));
    }

    QVERIFY2(installInto(prefix, &output), output.constData());
    // The change time moves with any rewrite of the file, even to the same bytes.
    QCOMPARE(QFileInfo(engine).metadataChangeTime() == laidOut, kept);
    QCOMPARE(zelvora::test::readFile(runtime + QStringLiteral("/package.json")), manifest);
    QCOMPARE(verifyCodexPackageNow(runtime), engine);
    QVERIFY(!QFileInfo::exists(runtime + QStringLiteral("/stray")));
}

ZELVORA_TEST(InstalledProgramTest)
#include "installed_program_test.moc"
