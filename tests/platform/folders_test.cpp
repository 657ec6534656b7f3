/*
 * Checks how the platform layer picks the folder for local application data and which files it
 * accepts as native programs. Both tests build their paths under a TempHome, and the expected
 * results depend on its environment and on files made there.
 */
#include "test_support.h"

#include "platform/folders.h"

#include <QDir>
#include <QFile>

class FoldersTest : public QObject {
    Q_OBJECT
private slots:
    void localAppDataPrefersLocalAppDataThenXdg()
    {
        zelvora::test::TempHome home;
        QCOMPARE(platform::localAppDataFolder(), home.path() + QStringLiteral("/.local/share"));
        qunsetenv("XDG_DATA_HOME");
        QCOMPARE(platform::localAppDataFolder(), home.path() + QStringLiteral("/.local/share"));
        qputenv("LOCALAPPDATA", (home.path() + QStringLiteral("/win")).toUtf8());
        QCOMPARE(platform::localAppDataFolder(), home.path() + QStringLiteral("/win"));
        // An empty LOCALAPPDATA must count as unset, or it would hide the XDG folder set on the
        // next line.
        qputenv("LOCALAPPDATA", "");
        qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/xdg")).toUtf8());
        QCOMPARE(platform::localAppDataFolder(), home.path() + QStringLiteral("/xdg"));
    }

    void nativeExecutableNeedsElfAndExecBit()
    {
        zelvora::test::TempHome home;
        const QString script = home.file(QStringLiteral("codex"));
        zelvora::test::writeFile(script, "#!/bin/sh\necho hi\n");
        // The script may be executed, so its content is the only ground for refusing it.
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(!platform::isNativeExecutable(script));

        const QString copy = home.file(QStringLiteral("elf"));
        QVERIFY(QFile::copy(QStringLiteral("/bin/true"), copy));
        // Permissions are set outright because a copy takes over those of its source; the two
        // checks then differ in the exec bit alone.
        QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(!platform::isNativeExecutable(copy));
        QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(platform::isNativeExecutable(copy));
        QVERIFY(!platform::isNativeExecutable(home.path()));
        QVERIFY(!platform::isNativeExecutable(home.file(QStringLiteral("missing"))));
    }
};

ZELVORA_TEST(FoldersTest)
#include "folders_test.moc"
