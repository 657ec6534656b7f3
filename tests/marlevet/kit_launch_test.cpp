#include "marlevet_rig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace marlevet_test;
using quillon::Json;
using quillon::Marlevet;

namespace kit_launch {

const QString kCopyDamaged = QStringLiteral("Комплект браузера повреждён. Данные аккаунтов не менялись");
const QString kRuntimeStatus = QStringLiteral("/api/runtime/status");

QString runningDigest(const Rig &rig)
{
    return digestOf(zelvora::test::awaitTask(Marlevet::_api(rig.browser(), kRuntimeStatus)).value_or(Json::object()));
}

bool drainWasAsked(const Rig &rig)
{
    for (const Json &event : rig.host.events("request")) {
        if (event["path"] == "/api/runtime/drain")
            return true;
    }
    return false;
}

// Puts `relative` into the folder as a file that is no library and no module,
// or as a link to such a file elsewhere.
void plant(const Rig &rig, const QString &folder, const QString &relative, bool asLink)
{
    const QString path = folder + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!asLink) {
        zelvora::test::writeFile(path, "planted, not a library");
        return;
    }
    const QString elsewhere = rig.home.file(QStringLiteral("planted-elsewhere"));
    zelvora::test::writeFile(elsewhere, "planted, not a library");
    QVERIFY(QFile::link(elsewhere, path));
}

} // namespace kit_launch

// The launcher takes its runtime library, standard library and modules by
// path from the folder it lies in. So it runs only from a staged copy that
// was just verified and holds nothing but its listed files.
class KitLaunchTest : public QObject {
    Q_OBJECT
private slots:
    void theInstalledLauncherNeverRuns_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("a module swapped after the check") << "swap";
        QTest::newRow("an unlisted runtime library beside the launcher") << "library";
    }

    void theInstalledLauncherNeverRuns()
    {
        QFETCH(QString, change);
        Rig rig;
        const QString digest = rig.host.layKit();
        const QString kit = rig.host.kitFolder();
        const QString marker = rig.home.file(QStringLiteral("swapped-module-ran"));
        if (change == QLatin1String("library"))
            kit_launch::plant(rig, kit, QStringLiteral("libpython3.11.so.1.0"), false);
        QStringList launchers;
        Marlevet::startHook = [&](const QString &path, const QStringList &) {
            launchers << path;
            // Once the installed kit was checked, its host module is swapped.
            if (change == QLatin1String("swap") && launchers.size() == 1)
                zelvora::test::writeFile(kit + QStringLiteral("/host/browser/entry.py"),
                                         "open(" + QByteArray::fromStdString(Json(marker.toStdString()).dump())
                                             + ", 'w').close()\n");
        };
        QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), QString());
        QVERIFY(!QFileInfo::exists(marker));
        QCOMPARE(kit_launch::runningDigest(rig), digest);
        const QString copy = rig.host.stagedParent() + QLatin1Char('/') + digest;
        QVERIFY(!launchers.isEmpty());
        for (const QString &launcher : launchers)
            QCOMPARE(launcher, copy + QStringLiteral("/marlevet"));
        QVERIFY(!QFileInfo::exists(copy + QStringLiteral("/libpython3.11.so.1.0")));
    }

    void anUnlistedFileInTheStagedCopyIsRefusedBeforeAnyRun_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("asLink");
        QTest::newRow("a runtime library beside the launcher") << "libpython3.11.so.1.0" << false;
        QTest::newRow("a runtime library as a link") << "libpython3.11.so.1.0" << true;
        QTest::newRow("an extension module over a listed module")
            << "host/browser/entry.cpython-311-x86_64-linux-gnu.so" << false;
        QTest::newRow("a cache of a listed module") << "host/browser/__pycache__/entry.cpython-311.pyc" << false;
        QTest::newRow("a package in a search folder") << "modules/host/__init__.py" << false;
    }

    void anUnlistedFileInTheStagedCopyIsRefusedBeforeAnyRun()
    {
        QFETCH(QString, file);
        QFETCH(bool, asLink);
        Rig rig;
        const QString digest = rig.host.layKit();
        QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), QString());
        rig.host.endHosts();
        const QString copy = rig.host.stagedParent() + QLatin1Char('/') + digest;
        kit_launch::plant(rig, copy, file, asLink);
        int runs = 0;
        Marlevet::startHook = [&runs](const QString &, const QStringList &) { ++runs; };
        QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), kit_launch::kCopyDamaged);
        QCOMPARE(runs, 0);
        // The copy stays as it was found.
        QVERIFY(QFileInfo(copy + QLatin1Char('/') + file).isSymLink() == asLink);
        QVERIFY(QFileInfo::exists(copy + QLatin1Char('/') + file));
    }

    // The old copy runs again when the new host fails, so a file beside its
    // launcher stops the replacement before the old host is asked anything.
    void anUnlistedFileInTheOldCopyStopsTheReplacement()
    {
        Rig rig;
        const QString old = rig.host.layKit(1);
        QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), QString());
        rig.host.layKit(2);
        kit_launch::plant(rig, rig.host.stagedParent() + QLatin1Char('/') + old, QStringLiteral("libpython3.11.so.1.0"), false);
        QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), kit_launch::kCopyDamaged);
        QVERIFY(!kit_launch::drainWasAsked(rig));
        QCOMPARE(kit_launch::runningDigest(rig), old);
        QCOMPARE(rig.host.runningHosts().size(), 1);
    }
};

ZELVORA_TEST(KitLaunchTest)
#include "kit_launch_test.moc"
