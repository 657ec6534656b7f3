/*
 * Runs a copy of the brisolt program with a Qt plugin planted in one of the places Qt could
 * search, and checks that the plugin was not loaded. The plugin writes a marker file next to
 * itself when it is loaded, so the tests look for that file after the run. One test loads the
 * plugin directly and expects the marker, which gives its absence in the other test a meaning. The
 * data rows choose where the plugin lies and what points to it.
 */
#include "amt_rig.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPluginLoader>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace amt_test;
using quillon::Json;

namespace {

QString plantedPlugin() { return zelvora::test::buildPath(QStringLiteral("test_plants/libplanted_tls.so")); }

// QFile::copy neither creates folders nor overwrites a file, so the parent folder is made first
// and the target must not exist yet.
void copyFile(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    QVERIFY2(QFile::copy(from, to), qPrintable(to));
    QVERIFY(QFile(to).setPermissions(QFile(from).permissions()));
}

// A power-on, so the program opens its TLS socket and with it Qt's TLS
// backends. It runs without any network, so it ends unconfirmed at once.
QByteArray powerOn()
{
    Json amt = Json::object();
    amt["endpoint"] = kEndpoint;
    amt["certificate_sha256"] = std::string(64, 'a');
    amt["username"] = "admin";
    amt["password"] = "P@ssw0rd";
    Json request = Json::object();
    request["operation"] = "power_on";
    // The program under test reads the real clock, so the deadline has to be real time too.
    request["deadline"] = QDateTime::currentSecsSinceEpoch() + 30;
    request["amt"] = amt;
    return QByteArray::fromStdString(request.dump());
}

} // namespace

// brisolt receives the AMT password: no plugin and no qt.conf that lies
// beside the program (or that the environment names) may reach it.
class BrisoltQtPathsTest : public QObject {
    Q_OBJECT
private slots:
    void thePlantIsAPluginQtWouldLoad()
    {
        QTemporaryDir folder;
        const QString plant = folder.path() + QStringLiteral("/tls/libplanted_tls.so");
        copyFile(plantedPlugin(), plant);
        QPluginLoader loader(plant);
        // Reading the metadata runs no plugin code, so the interface is checked before load()
        // triggers the marker.
        QCOMPARE(loader.metaData().value(QStringLiteral("IID")).toString(), QStringLiteral("org.qt-project.Qt.QTlsBackend"));
        QVERIFY2(loader.load(), qPrintable(loader.errorString()));
        QVERIFY(QFileInfo::exists(plant + QStringLiteral(".loaded")));
    }

    void nothingPlantedIsLoaded_data()
    {
        QTest::addColumn<QString>("plant");
        QTest::newRow("a TLS plugin beside the program") << "beside";
        QTest::newRow("a qt.conf beside the program") << "qt.conf";
        QTest::newRow("a qt6.conf beside the program") << "qt6.conf";
        QTest::newRow("a plugin folder in QT_PLUGIN_PATH") << "environment";
    }

    void nothingPlantedIsLoaded()
    {
        QFETCH(QString, plant);
        QVERIFY2(QFileInfo(QStringLiteral("/usr/bin/unshare")).isExecutable(), "unshare (util-linux) is missing");
        QTemporaryDir folder;
        const QString runtime = folder.path() + QStringLiteral("/wake_runtime");
        const QString program = runtime + QStringLiteral("/brisolt");
        copyFile(brisoltPath(), program);
        const QString elsewhere = folder.path() + QStringLiteral("/elsewhere");
        // Qt expects TLS plugins in a "tls" subfolder of a plugin folder. For "beside" the plant
        // is therefore wake_runtime/tls/libplanted_tls.so, for the other rows
        // elsewhere/plugins/tls/libplanted_tls.so.
        const QString plugins = plant == QLatin1String("beside") ? runtime : elsewhere + QStringLiteral("/plugins");
        const QString planted = plugins + QStringLiteral("/tls/libplanted_tls.so");
        copyFile(plantedPlugin(), planted);
        QProcessEnvironment environment;
        if (plant == QLatin1String("environment"))
            environment.insert(QStringLiteral("QT_PLUGIN_PATH"), plugins);
        // Prefix and Plugins join to elsewhere/plugins, the folder that holds the plant, so a
        // program that obeyed the file would find it.
        if (plant.endsWith(QLatin1String(".conf")))
            zelvora::test::writeFile(runtime + QLatin1Char('/') + plant,
                                     "[Paths]\nPrefix=" + elsewhere.toUtf8() + "\nPlugins=plugins\n");

        // In a network namespace of its own the exchange reaches nothing.
        QProcess process;
        process.setProcessEnvironment(environment);
        // The -r option maps the user to root in a new user namespace, which lets an ordinary user
        // create the network namespace of -n.
        process.start(QStringLiteral("/usr/bin/unshare"), {QStringLiteral("-rn"), program, QStringLiteral("--json")});
        QVERIFY(process.waitForStarted(10'000));
        process.write(powerOn());
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(60'000));
        // This answer shows that the request was accepted and the power-on attempted. After
        // invalid_request the missing marker would prove nothing.
        QCOMPARE(process.readAllStandardOutput(), QByteArray("{\"protocol\":1,\"state\":\"outcome_unconfirmed\"}\n"));
        QCOMPARE(process.exitCode(), 1);
        QVERIFY2(!QFileInfo::exists(planted + QStringLiteral(".loaded")), "the planted plugin was loaded");
    }
};

ZELVORA_TEST(BrisoltQtPathsTest)
#include "qt_paths_test.moc"
