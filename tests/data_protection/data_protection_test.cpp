/*
 * Checks that data sealed by protectData() comes back through unprotectData() only under the right
 * conditions, and that the key file behind both is kept private. Each test creates a TempHome
 * before its first platform call, because the key lives below that home's .config folder. The
 * first successful protectData() makes the key as a side effect, and later calls depend on the
 * same file. Several tests therefore seal something first, then tamper with the blob, the entropy
 * or the key, and expect an empty optional instead of data.
 */
#include "test_support.h"

#include "platform/data_protection.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

class DataProtectionTest : public QObject {
    Q_OBJECT
private slots:
    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("секрет");
        // The length is given because the data begins with a zero byte, which would otherwise end
        // the array at once.
        QTest::newRow("binary") << QByteArray("\0\1\2\xff", 4);
    }
    void roundTrip()
    {
        QFETCH(QByteArray, data);
        zelvora::test::TempHome home;
        const std::optional<QByteArray> blob = platform::protectData(data, QStringLiteral("описание"), "entropy");
        QVERIFY(blob);
        // The first byte is the format number; the "unknown format" row in refusals() changes it
        // to 2.
        QCOMPARE(blob->at(0), char(1));
        QVERIFY(!blob->isEmpty());
        QString description;
        // The description is not passed in again: it is read back out of the blob through the
        // pointer. For the empty row the result must be an optional holding an empty array, which
        // differs from the nullopt of a refusal.
        QCOMPARE(platform::unprotectData(*blob, "entropy", &description), std::optional(data));
        QCOMPARE(description, QStringLiteral("описание"));
        // The same data is sealed under a fresh nonce each time.
        QVERIFY(*platform::protectData(data, QStringLiteral("описание"), "entropy") != *blob);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("other entropy") << "entropy";
        QTest::newRow("other description") << "description";
        QTest::newRow("flipped tag") << "tag";
        QTest::newRow("unknown format") << "format";
        QTest::newRow("cut short") << "short";
        QTest::newRow("key gone") << "nokey";
        QTest::newRow("other key") << "rekey";
    }
    void refusals()
    {
        QFETCH(QString, change);
        zelvora::test::TempHome home;
        QByteArray blob = *platform::protectData("value", QStringLiteral("d"), "e");
        QByteArray entropy = "e";
        // One thing is changed per row and the rest stays valid. The edits at byte 0, at byte 3
        // and at the last byte rely on the blob's layout, so a new layout has to move them. XOR
        // with 1 always alters the last byte while keeping the length.
        if (change == QLatin1String("entropy"))
            entropy = "f";
        else if (change == QLatin1String("description"))
            blob[3] = 'x';
        else if (change == QLatin1String("tag"))
            blob[blob.size() - 1] = char(blob.back() ^ 1);
        else if (change == QLatin1String("format"))
            blob[0] = 2;
        else if (change == QLatin1String("short"))
            blob.chop(17);
        else if (change == QLatin1String("nokey"))
            QVERIFY(QFile::remove(platform::dataProtectionKeyPath()));
        else if (change == QLatin1String("rekey")) {
            // With the old key removed, the next protectData() call makes a new one and its blob
            // is dropped. Unlike the "key gone" row, unprotectData() then finds a usable key, just
            // not the one that sealed this blob.
            QVERIFY(QFile::remove(platform::dataProtectionKeyPath()));
            QVERIFY(platform::protectData("x", QStringLiteral("d"), "e"));
        }
        QCOMPARE(platform::unprotectData(blob, entropy), std::nullopt);
    }

    void keyIsPrivate()
    {
        zelvora::test::TempHome home;
        QVERIFY(platform::protectData("x", QStringLiteral("d"), "e"));
        const QString key = platform::dataProtectionKeyPath();
        QVERIFY(key.startsWith(home.file(QStringLiteral(".config/"))));
        // The struct keyword is needed because stat also names the function called below.
        struct stat file {}, folder {};
        QCOMPARE(stat(QFile::encodeName(key).constData(), &file), 0);
        QCOMPARE(stat(QFile::encodeName(QFileInfo(key).absolutePath()).constData(), &folder), 0);
        // The mask drops the file type bits of st_mode, leaving the permissions: read and write
        // for the owner alone, and for the folder also search.
        QCOMPARE(file.st_mode & 0777, 0600u);
        QCOMPARE(folder.st_mode & 0777, 0700u);
        QCOMPARE(file.st_size, 32);
    }

    void leftoverKeyCopiesGo_data()
    {
        QTest::addColumn<bool>("keyExists");
        QTest::newRow("when the key is read") << true;
        QTest::newRow("when the key is made") << false;
    }
    void leftoverKeyCopiesGo()
    {
        QFETCH(bool, keyExists);
        zelvora::test::TempHome home;
        std::optional<QByteArray> blob;
        if (keyExists)
            blob = platform::protectData("x", QStringLiteral("d"), "e");
        const QString folder = QFileInfo(platform::dataProtectionKeyPath()).absolutePath();
        // When no key was made yet, the folder may not exist. mkpath() leaves the mode to the
        // umask, so the chmod after it sets the 0700 that keyIsPrivate() expects.
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0700) == 0);
        // What a crash between making the sibling and removing it leaves.
        const QString leftover = folder + QStringLiteral("/user-key-v1.0123456789abcdef.tmp");
        // Neither file may be removed: the first differs from the leftover only in having 4
        // characters in the middle instead of 16, so a cleanup matching just the prefix and suffix
        // would fail here.
        const QStringList others{folder + QStringLiteral("/user-key-v1.0123.tmp"), folder + QStringLiteral("/notes.txt")};
        for (const QString &path : QStringList{leftover} + others)
            zelvora::test::writeFile(path, QByteArray(32, 'k'));
        // The two branches reach the key by different routes, reading an existing one or making
        // the first, and both must clear the leftover. Unsealing "x" also shows that the real key
        // survived the cleanup.
        if (keyExists)
            QCOMPARE(platform::unprotectData(*blob, "e"), std::optional<QByteArray>("x"));
        else
            QVERIFY(platform::protectData("x", QStringLiteral("d"), "e"));
        QVERIFY(!QFileInfo::exists(leftover));
        for (const QString &path : others)
            QVERIFY(QFileInfo::exists(path));
    }

    void unsafeKeyIsNeitherUsedNorReplaced_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("readable by others") << "mode";
        QTest::newRow("wrong size") << "size";
        QTest::newRow("a link") << "link";
    }
    void unsafeKeyIsNeitherUsedNorReplaced()
    {
        QFETCH(QString, damage);
        zelvora::test::TempHome home;
        const QByteArray blob = *platform::protectData("x", QStringLiteral("d"), "e");
        const QString key = platform::dataProtectionKeyPath();
        const QByteArray before = zelvora::test::readFile(key);
        if (damage == QLatin1String("mode")) {
            // 0644 lets group and others read the key, while its content stays correct.
            QVERIFY(::chmod(QFile::encodeName(key).constData(), 0644) == 0);
        } else if (damage == QLatin1String("size")) {
            // Gives 33 bytes instead of 32. The mode is then set to 0600 so that the size is the
            // one thing wrong.
            zelvora::test::writeFile(key, before + "x");
            ::chmod(QFile::encodeName(key).constData(), 0600);
        } else {
            // The link leads to the untouched key with its old bytes and mode, so a refusal must
            // come from the path being a link.
            QVERIFY(QFile::rename(key, key + QStringLiteral(".real")));
            QVERIFY(QFile::link(key + QStringLiteral(".real"), key));
        }
        QCOMPARE(platform::unprotectData(blob, "e"), std::nullopt);
        // Sealing has to fail as well instead of making a fresh key, since a replaced key would
        // leave earlier blobs unreadable, as the "other key" row of refusals() shows.
        QCOMPARE(platform::protectData("y", QStringLiteral("d"), "e"), std::nullopt);
        // A prefix comparison fits both remaining rows: the file equals the old key after the mode
        // change and has one extra byte after the size change.
        if (damage != QLatin1String("link"))
            QVERIFY(zelvora::test::readFile(key).startsWith(before));
    }
};

ZELVORA_TEST(DataProtectionTest)
#include "data_protection_test.moc"
