/*
 * Tests how a kit is checked, copied and launched: _verify compares a folder with the manifest's
 * file list, _stage makes a checked copy in a folder named by the manifest's digest, _directory
 * has the launcher protect a folder, and _run bounds a launcher run. Several tests read the
 * manifest first, then alter a file or set a hook, and look at both the failure text and what is
 * left on disk. Marlevet's static members launcherPath, stagingHook and timings carry the setup,
 * so they are set before the call under test.
 */
#include "marlevet_rig.h"

#include "platform/processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace marlevet_test;
using namespace std::chrono_literals;
using quillon::Json;
using quillon::Marlevet;

namespace {

// Means that the entry is missing or is not a plain file, while kFileDamaged is for a plain file
// whose length or bytes differ from the record.
const QString kReplaced = QStringLiteral("Файл компонента браузера подменён или отсутствует");
const QString kFileDamaged = QStringLiteral("Комплект браузера повреждён. Данные аккаунтов не менялись");

QStringList temporaryFolders(const QString &parent)
{
    // The names begin with a dot, and on Unix entryList leaves those out unless QDir::Hidden is
    // given. Without the flag the checks for leftovers would pass whatever staging left behind.
    return QDir(parent).entryList({QStringLiteral(".browser34-*")}, QDir::AllEntries | QDir::Hidden);
}

QString stage(Rig &rig, const quillon::KitManifest &manifest)
{
    return zelvora::test::awaitTask(Marlevet::_stage(rig.host.kitFolder(), rig.browser(), manifest));
}

quillon::KitManifest installedManifest(Rig &rig)
{
    // Staging has the launcher protect the parent of the copies, and _directory fails while no
    // launcher path is set. Tests that call _stage directly rely on this line.
    Marlevet::launcherPath = rig.host.kitFolder() + QStringLiteral("/marlevet");
    return zelvora::test::awaitTask(Marlevet::_manifest(rig.host.kitFolder()));
}

Json files(const quillon::KitManifest &manifest) { return manifest.body["files"]; }

} // namespace

class KitStagingTest : public QObject {
    Q_OBJECT
private slots:
    void verifyRefusesLinksAndChangedFiles_data();
    void verifyRefusesLinksAndChangedFiles();
    void aKitFolderReachedThroughALinkIsRefused();
    void stagesAVerifiedCopyOfTheListedFilesOnly();
    void aChangedStagedCopyFailsAndStays_data();
    void aChangedStagedCopyFailsAndStays();
    void aFailedStagingLeavesNoTemporaryFolder_data();
    void aFailedStagingLeavesNoTemporaryFolder();
    void protectionIsTheHostsAndIsCheckedAfterwards();
    void launcherRunsAreBounded_data();
    void launcherRunsAreBounded();
};

void KitStagingTest::verifyRefusesLinksAndChangedFiles_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("failure");
    QTest::newRow("untouched") << "" << QString();
    QTest::newRow("replaced by a link") << "link" << kReplaced;
    QTest::newRow("removed") << "remove" << kReplaced;
    QTest::newRow("a folder in its place") << "folder" << kReplaced;
    QTest::newRow("one byte longer") << "grow" << kFileDamaged;
    QTest::newRow("same length, other bytes") << "flip" << kFileDamaged;
}

void KitStagingTest::verifyRefusesLinksAndChangedFiles()
{
    QFETCH(QString, change);
    QFETCH(QString, failure);
    Rig rig;
    rig.host.layKit();
    // Read before the file is changed, so the list still describes the untouched kit.
    const quillon::KitManifest manifest = installedManifest(rig);
    const QString file = rig.host.kitFolder() + QStringLiteral("/host/browser/entry.py");
    const QByteArray bytes = zelvora::test::readFile(file);
    if (change == QLatin1String("link")) {
        const QString elsewhere = rig.home.file(QStringLiteral("entry.py"));
        // The link's target gets the same bytes, so a refusal can come from the link itself and
        // not from the content. The original is removed next because QFile::link does not replace
        // an existing file.
        zelvora::test::writeFile(elsewhere, bytes);
        QFile::remove(file);
        QVERIFY(QFile::link(elsewhere, file));
    } else if (change == QLatin1String("remove")) {
        QFile::remove(file);
    } else if (change == QLatin1String("folder")) {
        QFile::remove(file);
        QDir().mkpath(file);
    } else if (change == QLatin1String("grow")) {
        zelvora::test::writeFile(file, bytes + "\n");
    } else if (change == QLatin1String("flip")) {
        QByteArray flipped = bytes;
        // Swaps the first byte for a different one, '#' for '"' and anything else for '#'. The
        // length stays the same, so a size check alone would pass and the digest has to catch it.
        flipped[0] = flipped[0] == '#' ? '"' : '#';
        zelvora::test::writeFile(file, flipped);
    }
    QCOMPARE(failureOf(Marlevet::_verify(rig.host.kitFolder(), files(manifest))), failure);
}

void KitStagingTest::aKitFolderReachedThroughALinkIsRefused()
{
    Rig rig;
    const QString real = rig.home.file(QStringLiteral("real-kit"));
    zelvora::test::BrowserHostStandIn::layKit(real);
    // QFile::link creates no parent folders. The kit folder itself must stay absent, or the link
    // could not take its name.
    QDir().mkpath(rig.host.installFolder() + QStringLiteral("/data"));
    QVERIFY(QFile::link(real, rig.host.kitFolder()));
    // The link's own path has to come back unresolved, because a resolved one would name a real
    // folder and hide the link from the check.
    QCOMPARE(Marlevet::kitFolder(), rig.host.kitFolder());
    QCOMPARE(failureOf(Marlevet::_manifest(rig.host.kitFolder())), kReplaced);
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), kReplaced);
}

void KitStagingTest::stagesAVerifiedCopyOfTheListedFilesOnly()
{
    Rig rig;
    const QString digest = rig.host.layKit();
    // Copying the folder as a whole would carry this file along, so its absence from the copy
    // shows that staging goes by the list.
    zelvora::test::writeFile(rig.host.kitFolder() + QStringLiteral("/unlisted.txt"), "not in the manifest");
    const quillon::KitManifest manifest = installedManifest(rig);
    const QString staged = stage(rig, manifest);
    QCOMPARE(staged, rig.host.stagedParent() + QLatin1Char('/') + digest);
    QCOMPARE(zelvora::test::readFile(staged + QStringLiteral("/runtime.json")), manifest.raw);
    QVERIFY(!QFileInfo::exists(staged + QStringLiteral("/unlisted.txt")));
    QVERIFY(QFileInfo(staged + QStringLiteral("/marlevet")).isExecutable());
    zelvora::test::awaitTask(Marlevet::_verify(staged, files(manifest)));
    // The host protected the parent of the copies.
    QCOMPARE(rig.host.events("protect").size(), std::size_t(1));
    QCOMPARE(QFile(rig.host.stagedParent()).permissions() & QFile::ReadGroup, QFileDevice::Permissions());
    QVERIFY(temporaryFolders(rig.host.stagedParent()).isEmpty());
    // A second staging finds the finished copy and checks it again.
    QCOMPARE(stage(rig, manifest), staged);
}

void KitStagingTest::aChangedStagedCopyFailsAndStays_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("failure");
    QTest::newRow("edited manifest") << "runtime.json" << QStringLiteral("Установленный компонент изменён");
    QTest::newRow("altered file") << "host/browser/entry.py" << kFileDamaged;
}

void KitStagingTest::aChangedStagedCopyFailsAndStays()
{
    QFETCH(QString, file);
    QFETCH(QString, failure);
    Rig rig;
    rig.host.layKit();
    const quillon::KitManifest manifest = installedManifest(rig);
    const QString staged = stage(rig, manifest);
    const QString path = staged + QLatin1Char('/') + file;
    QByteArray changed = zelvora::test::readFile(path);
    if (file == QLatin1String("runtime.json")) {
        // Still a sound manifest, of another kit.
        Json body = manifest.body;
        // _manifest ignores unknown keys, so the body stays valid, but its digest no longer
        // matches the one that names the folder.
        body["edited"] = true;
        zelvora::test::BrowserHostStandIn::writeManifest(staged, QByteArray::fromStdString(body.dump()));
        // Read back so that the comparisons below use the exact bytes writeManifest produced.
        changed = zelvora::test::readFile(path);
    } else {
        changed[0] = changed[0] == '#' ? '"' : '#';
    }
    zelvora::test::writeFile(path, changed);
    // The installed kit is still sound, so a fresh copy could be made from it. _stage and ensure
    // must both refuse instead and leave the altered bytes in place.
    QCOMPARE(failureOf(Marlevet::_stage(rig.host.kitFolder(), rig.browser(), manifest)), failure);
    QCOMPARE(zelvora::test::readFile(path), changed);
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), failure);
    QCOMPARE(zelvora::test::readFile(path), changed);
}

void KitStagingTest::aFailedStagingLeavesNoTemporaryFolder_data()
{
    QTest::addColumn<QString>("failure");
    // This column picks the branch taken in stagingHook and is not an expected failure text.
    QTest::newRow("copy altered before the rename") << "altered";
    QTest::newRow("copy step fails") << "thrown";
    QTest::newRow("finished copy appeared meanwhile") << "raced";
}

void KitStagingTest::aFailedStagingLeavesNoTemporaryFolder()
{
    QFETCH(QString, failure);
    Rig rig;
    const QString digest = rig.host.layKit();
    const quillon::KitManifest manifest = installedManifest(rig);
    const QString target = rig.host.stagedParent() + QLatin1Char('/') + digest;
    QString seen;
    // The hook gets the temporary folder after the copying and before the last check, otherwise
    // the altered row could not end in kFileDamaged. The raced branch puts a file into the target
    // because a POSIX rename can replace an empty folder but not a filled one.
    Marlevet::stagingHook = [&](const QString &temporary) {
        seen = temporary;
        if (failure == QLatin1String("altered"))
            zelvora::test::writeFile(temporary + QStringLiteral("/host/browser/entry.py"), "changed");
        else if (failure == QLatin1String("thrown"))
            throw quillon::UserError(QStringLiteral("Копирование прервано"));
        else
            zelvora::test::writeFile(target + QStringLiteral("/other"), "finished by another ensure");
    };
    const QString text = failureOf(Marlevet::_stage(rig.host.kitFolder(), rig.browser(), manifest));
    QVERIFY(!text.isEmpty());
    if (failure == QLatin1String("thrown"))
        QCOMPARE(text, QStringLiteral("Копирование прервано"));
    // Shows that the hook ran. Had seen stayed empty, the next check would pass without testing
    // anything.
    QVERIFY(seen.contains(QStringLiteral("/.browser34-")));
    QVERIFY(!QFileInfo::exists(seen));
    QVERIFY(temporaryFolders(rig.host.stagedParent()).isEmpty());
    if (failure == QLatin1String("altered"))
        QCOMPARE(text, kFileDamaged);
    // In the raced row the target belongs to the other run and may stay, while in the other rows
    // no copy may appear under the final name.
    QVERIFY(failure == QLatin1String("raced") || !QFileInfo::exists(target));
}

void KitStagingTest::protectionIsTheHostsAndIsCheckedAfterwards()
{
    Rig rig;
    rig.host.layKit();
    const QString folder = rig.browser();
    // No launcher path is set yet, so the call fails, and the empty event list shows that no host
    // was asked to protect anything.
    QCOMPARE(failureOf(Marlevet::_directory(folder)), QStringLiteral("Не удалось защитить данные браузера"));
    QVERIFY(rig.host.events("protect").empty());

    Marlevet::launcherPath = rig.host.kitFolder() + QStringLiteral("/marlevet");
    Json control = Json::object();
    control["protect_exit"] = 3;
    rig.host.setControl(control);
    QCOMPARE(failureOf(Marlevet::_directory(folder)), QStringLiteral("Не удалось защитить данные браузера"));
    QVERIFY(!QFileInfo::exists(folder));

    // Starting from a new object drops protect_exit, which would otherwise fail the call before
    // the link matters.
    control = Json::object();
    // The host leaves a link where the folder should be, so the path has to be looked at again
    // after the run and the exit code is not enough.
    control["protect_links"][folder.toStdString()] = rig.home.file(QStringLiteral("elsewhere")).toStdString();
    rig.host.setControl(control);
    QCOMPARE(failureOf(Marlevet::_directory(folder)), QStringLiteral("Путь компонента изменён"));

    // QFile::remove deletes the link and not its target, which frees the path for the successful
    // run.
    QFile::remove(folder);
    rig.host.setControl(Json::object());
    QCOMPARE(failureOf(Marlevet::_directory(folder)), QString());
    QVERIFY(QFileInfo(folder).isDir());
    QVERIFY(rig.host.events("protect").back()["folder"] == Json(folder.toStdString()));
}

void KitStagingTest::launcherRunsAreBounded_data()
{
    QTest::addColumn<Json>("control");
    QTest::addColumn<QString>("failure");
    Json fits = Json::object();
    // The cap is inclusive: exactly kLauncherStreamBytes bytes pass and one more is refused.
    fits["probe_flood"] = quillon::kLauncherStreamBytes;
    QTest::newRow("output at the cap") << fits << QString();
    Json flood = Json::object();
    flood["probe_flood"] = quillon::kLauncherStreamBytes + 1;
    QTest::newRow("output over the cap") << flood << QStringLiteral("Слишком большой ответ запуска");
    Json hang = Json::object();
    hang["hang"] = true;
    QTest::newRow("past the time limit") << hang << QStringLiteral("Запуск службы браузера не завершился вовремя");
}

void KitStagingTest::launcherRunsAreBounded()
{
    QFETCH(Json, control);
    QFETCH(QString, failure);
    Rig rig;
    rig.host.layKit();
    rig.host.setControl(control);
    // Short limits let the hanging row end within seconds.
    Marlevet::timings.runLimit = 2s;
    Marlevet::timings.killGrace = 300ms;
    quillon::LauncherRun run;
    const QString program = rig.host.kitFolder() + QStringLiteral("/marlevet");
    const QStringList arguments{QStringLiteral("--probe")};
    // The coroutine reaches run, program and arguments through the closure, which lives until the
    // end of this full expression. Keeping the task and awaiting it in a later statement would
    // leave it reading a destroyed closure.
    const QString text = failureOf([&]() -> QCoro::Task<> { run = co_await Marlevet::_run(program, arguments); }());
    QCOMPARE(text, failure);
    // run is assigned when _run returns normally, so its fields mean something in the successful
    // row alone. The exact size shows that output at the cap is not cut short.
    if (failure.isEmpty()) {
        QCOMPARE(run.code, 0);
        QCOMPARE(run.out.size(), quillon::kLauncherStreamBytes);
    }
    // Whatever happened, the launcher is gone.
    const auto probes = rig.host.events("probe");
    // One event means the launcher was started once and not tried again, and it makes front()
    // valid. The process check after it covers the refused rows too.
    QCOMPARE(probes.size(), std::size_t(1));
    QVERIFY(!platform::processRunning(probes.front()["pid"].get<qint64>()));
}

ZELVORA_TEST(KitStagingTest)
#include "kit_staging_test.moc"
