#include "test_support.h"

#include "desktop_paths.h"
#include "errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace quillon;

namespace {

const QString kUpdate = QStringLiteral("Пелликор обновляется. Дождитесь завершения и откройте его снова.");
const QString kBusy = QStringLiteral(
    "Этот профиль уже открыт другим окном или фоновым узлом. Используйте пульт; второй агент не запущен.");

QString failureOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const UserError &e) {
        return e.text();
    }
    return {};
}

// A lock held the way the updater holds it: its own descriptor, exclusively.
class ExclusiveHolder {
public:
    explicit ExclusiveHolder(const QString &path)
    {
        _fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (_fd < 0 || ::flock(_fd, LOCK_EX | LOCK_NB) != 0)
            qFatal("cannot hold %s", qPrintable(path));
    }
    ~ExclusiveHolder() { ::close(_fd); }

private:
    int _fd = -1;
};

} // namespace

class DesktopPathsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void dataPath_data();
    void dataPath();
    void installationLockIsSharedBesideTheFolder();
    void installationLockRefusedDuringUpdate();
    void installationLockFollowsTheResolvedFolder();
    void installationLockLinkRefused();
    void profileLockIsExclusive();
    void profileLockResolvesLinkedFolder();
    void profileLockFileLinkRefused();
    void setupEntryUsesTheSameLock();
};

void DesktopPathsTest::dataPath_data()
{
    QTest::addColumn<QVariant>("dataDir");
    QTest::addColumn<QVariant>("localAppData");
    QTest::addColumn<QString>("expected");
    const QVariant unset;
    QTest::newRow("data dir as given") << QVariant(QStringLiteral("relative/../data")) << QVariant(QStringLiteral("/l"))
                                       << QStringLiteral("relative/../data");
    QTest::newRow("empty data dir falls back") << QVariant(QString()) << QVariant(QStringLiteral("/home/u/local"))
                                               << QStringLiteral("/home/u/local/ZelvoraNetwork");
    QTest::newRow("trailing separator") << unset << QVariant(QStringLiteral("/home/u/local/"))
                                        << QStringLiteral("/home/u/local/ZelvoraNetwork");
    QTest::newRow("empty local app data") << unset << QVariant(QString()) << QStringLiteral("/support/zelvora");
    QTest::newRow("neither") << unset << unset << QStringLiteral("/support/zelvora");
}

void DesktopPathsTest::dataPath()
{
    QFETCH(QVariant, dataDir);
    QFETCH(QVariant, localAppData);
    QFETCH(QString, expected);
    QProcessEnvironment environment;
    if (dataDir.isValid())
        environment.insert(QStringLiteral("BRENNIK_DATA_DIR"), dataDir.toString());
    if (localAppData.isValid())
        environment.insert(QStringLiteral("LOCALAPPDATA"), localAppData.toString());
    QCOMPARE(desktopDataPath(QStringLiteral("/support/zelvora"), environment), expected);
}

void DesktopPathsTest::installationLockIsSharedBesideTheFolder()
{
    zelvora::test::TempHome home;
    const QString program = home.file(QStringLiteral("install/zelvora_network"));
    zelvora::test::writeFile(program, "x");
    InstallationOwnership first = InstallationOwnership::acquire(program);
    InstallationOwnership second = InstallationOwnership::acquire(program);
    QVERIFY(first.isHeld() && second.isHeld());
    QCOMPARE(first.lockPath(), QFileInfo(home.path()).canonicalFilePath() + QStringLiteral("/install.update.lock"));
    QVERIFY(QFileInfo(first.lockPath()).isFile());
    QCOMPARE(QFileInfo(first.lockPath()).size(), 0);
}

void DesktopPathsTest::installationLockRefusedDuringUpdate()
{
    zelvora::test::TempHome home;
    const QString program = home.file(QStringLiteral("install/zelvora_network"));
    zelvora::test::writeFile(program, "x");
    {
        ExclusiveHolder updater(home.file(QStringLiteral("install.update.lock")));
        QCOMPARE(failureOf([&] { InstallationOwnership::acquire(program); }), kUpdate);
    }
    // The refused attempt kept nothing: once the updater is gone a start succeeds.
    QVERIFY(InstallationOwnership::acquire(program).isHeld());
    // And a running instance keeps the updater out.
    InstallationOwnership running = InstallationOwnership::acquire(program);
    const int fd = ::open(QFile::encodeName(running.lockPath()).constData(), O_WRONLY);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), -1);
    running.close();
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

void DesktopPathsTest::installationLockFollowsTheResolvedFolder()
{
    zelvora::test::TempHome home;
    zelvora::test::writeFile(home.file(QStringLiteral("real/zelvora_network")), "x");
    QVERIFY(QFile::link(home.file(QStringLiteral("real")), home.file(QStringLiteral("alias"))));
    InstallationOwnership lock = InstallationOwnership::acquire(home.file(QStringLiteral("alias/zelvora_network")));
    QCOMPARE(lock.lockPath(), QFileInfo(home.path()).canonicalFilePath() + QStringLiteral("/real.update.lock"));
    QVERIFY(!QFileInfo::exists(home.file(QStringLiteral("alias.update.lock"))));
}

void DesktopPathsTest::installationLockLinkRefused()
{
    zelvora::test::TempHome home;
    const QString program = home.file(QStringLiteral("install/zelvora_network"));
    zelvora::test::writeFile(program, "x");
    QVERIFY(QFile::link(home.file(QStringLiteral("elsewhere")), home.file(QStringLiteral("install.update.lock"))));
    QCOMPARE(failureOf([&] { InstallationOwnership::acquire(program); }),
             QStringLiteral("Небезопасная блокировка установки"));
    QVERIFY(!QFileInfo::exists(home.file(QStringLiteral("elsewhere"))));
}

void DesktopPathsTest::profileLockIsExclusive()
{
    zelvora::test::TempHome home;
    const QString profile = home.dataDir() + QStringLiteral("/nested/studio");
    ProfileOwnership first = ProfileOwnership::acquire(profile);
    QVERIFY(first.isHeld());
    QCOMPARE(first.folder(), QFileInfo(profile).canonicalFilePath());
    QVERIFY(QFileInfo(profile + QStringLiteral("/host-owner.lock")).isFile());
    QCOMPARE(failureOf([&] { ProfileOwnership::acquire(profile); }), kBusy);
    // Another profile of the same data folder is free.
    QVERIFY(ProfileOwnership::acquire(home.dataDir() + QStringLiteral("/control")).isHeld());
    first.close();
    QVERIFY(!first.isHeld());
    QVERIFY(ProfileOwnership::acquire(profile).isHeld());
    QVERIFY(QFileInfo::exists(profile + QStringLiteral("/host-owner.lock")));
}

void DesktopPathsTest::profileLockResolvesLinkedFolder()
{
    zelvora::test::TempHome home;
    QVERIFY(QDir().mkpath(home.file(QStringLiteral("real-studio"))));
    QVERIFY(QFile::link(home.file(QStringLiteral("real-studio")), home.dataDir() + QStringLiteral("/studio")));
    ProfileOwnership lock = ProfileOwnership::acquire(home.dataDir() + QStringLiteral("/studio"));
    QCOMPARE(lock.folder(), QFileInfo(home.file(QStringLiteral("real-studio"))).canonicalFilePath());
    QVERIFY(QFileInfo::exists(home.file(QStringLiteral("real-studio/host-owner.lock"))));
}

void DesktopPathsTest::profileLockFileLinkRefused()
{
    zelvora::test::TempHome home;
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QVERIFY(QDir().mkpath(profile));
    QVERIFY(QFile::link(home.file(QStringLiteral("target.lock")), profile + QStringLiteral("/host-owner.lock")));
    QCOMPARE(failureOf([&] { ProfileOwnership::acquire(profile); }),
             QStringLiteral("Небезопасный файл блокировки профиля"));
    QVERIFY(!QFileInfo::exists(home.file(QStringLiteral("target.lock"))));
}

void DesktopPathsTest::setupEntryUsesTheSameLock()
{
    zelvora::test::TempHome home;
    const QString entry = home.dataDir() + QStringLiteral("/setup-entry");
    ProfileOwnership first = ProfileOwnership::acquire(entry);
    QVERIFY(QFileInfo(entry + QStringLiteral("/host-owner.lock")).isFile());
    QCOMPARE(failureOf([&] { ProfileOwnership::acquire(entry); }), kBusy);
}

ZELVORA_TEST(DesktopPathsTest)
#include "desktop_paths_test.moc"
