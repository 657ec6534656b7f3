#include "test_support.h"
#include "channel_test_support.h"

#include "desktop_host/device_vault_channel.h"
#include "platform/data_protection.h"

#include <QDir>
#include <QFile>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

using desktop_host::ChannelResult;
using desktop_host::ChannelValue;
using desktop_host::DeviceVaultChannel;
using desktop_host::MethodCall;
using desktop_host::Reply;

namespace {

const QString kKey = QStringLiteral("pellicor-device-v1-") + QString(64, QLatin1Char('a')) + QStringLiteral(".seed");
const QString kOtherKey = QStringLiteral("pellicor-device-v1-") + QString(64, QLatin1Char('b')) + QStringLiteral(".state");

ChannelValue keyArgument(const QString &key) { return ChannelValue::Map{{QStringLiteral("key"), key}}; }

ChannelValue writeArgument(const QString &key, const ChannelValue &value)
{
    return ChannelValue::Map{{QStringLiteral("key"), key}, {QStringLiteral("value"), value}};
}

} // namespace

class DeviceVaultChannelTest : public QObject {
    Q_OBJECT

    ChannelResult call(DeviceVaultChannel &vault, const QString &method, ChannelValue argument)
    {
        return host_test::callChannel([&](const MethodCall &c, const Reply &r) { vault.handle(c, r); }, method,
                                      std::move(argument));
    }

    static QString vaultFile(const zelvora::test::TempHome &home, const QString &key)
    {
        return home.file(QStringLiteral(".local/share/ZelvoraNetwork/DeviceVault/") + key + QStringLiteral(".dpapi"));
    }

    static void expectError(const ChannelResult &result, const char *code, const char *message)
    {
        QVERIFY2(result.isError(), "an error was expected");
        QCOMPARE(result.error().code, QString::fromUtf8(code));
        QCOMPARE(result.error().message, QString::fromUtf8(message));
        QVERIFY(result.error().details.isNull());
    }

private slots:
    void writeThenRead_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("text") << QByteArray("секрет устройства");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("exactly the limit") << QByteArray(desktop_host::kMaxVaultValueBytes, 'x');
    }
    void writeThenRead()
    {
        QFETCH(QByteArray, value);
        zelvora::test::TempHome home;
        DeviceVaultChannel vault;
        QVERIFY(call(vault, QStringLiteral("read"), keyArgument(kKey)).isSuccess());
        QVERIFY(call(vault, QStringLiteral("read"), keyArgument(kKey)).value().isNull());
        const ChannelResult written =
            call(vault, QStringLiteral("write"), writeArgument(kKey, QString::fromUtf8(value)));
        QVERIFY(written.isSuccess());
        QVERIFY(written.value().isNull());
        const QByteArray stored = zelvora::test::readFile(vaultFile(home, kKey));
        QVERIFY(!stored.isEmpty());
        if (!value.isEmpty())
            QVERIFY(!stored.contains(value.left(16)));
        QVERIFY(!QFile::exists(vaultFile(home, kKey) + QStringLiteral(".new")));
        const ChannelResult read = call(vault, QStringLiteral("read"), keyArgument(kKey));
        QVERIFY(read.isSuccess());
        QCOMPARE(read.value().text(), QString::fromUtf8(value));
    }

    void refusesOversizedValue()
    {
        zelvora::test::TempHome home;
        DeviceVaultChannel vault;
        QVERIFY(call(vault, QStringLiteral("write"), writeArgument(kKey, QStringLiteral("old"))).isSuccess());
        const QString big(desktop_host::kMaxVaultValueBytes + 1, QLatin1Char('x'));
        expectError(call(vault, QStringLiteral("write"), writeArgument(kKey, big)), "device_vault_unavailable",
                    "Не удалось сохранить защищённую сессию");
        QCOMPARE(call(vault, QStringLiteral("read"), keyArgument(kKey)).value().text(), QStringLiteral("old"));
    }

    void refusesKeys_data()
    {
        QTest::addColumn<ChannelValue>("argument");
        const QString digits(64, QLatin1Char('a'));
        auto key = [](const QString &k) { return keyArgument(k); };
        QTest::newRow("63 digits") << key(QStringLiteral("pellicor-device-v1-") + QString(63, QLatin1Char('a')) + ".seed");
        QTest::newRow("65 digits") << key(QStringLiteral("pellicor-device-v1-") + QString(65, QLatin1Char('a')) + ".seed");
        QTest::newRow("uppercase") << key(QStringLiteral("pellicor-device-v1-") + QString(64, QLatin1Char('A')) + ".seed");
        QTest::newRow("capital suffix") << key(QStringLiteral("pellicor-device-v1-") + digits + ".Seed");
        QTest::newRow("leading space") << key(QStringLiteral(" pellicor-device-v1-") + digits + ".seed");
        QTest::newRow("trailing space") << key(QStringLiteral("pellicor-device-v1-") + digits + ".seed ");
        QTest::newRow("trailing newline") << key(QStringLiteral("pellicor-device-v1-") + digits + ".seed\n");
        QTest::newRow("other prefix") << key(QStringLiteral("pellicor-device-v2-") + digits + ".seed");
        QTest::newRow("no key") << ChannelValue(ChannelValue::Map{});
        QTest::newRow("key not text") << ChannelValue(ChannelValue::Map{{QStringLiteral("key"), 5}});
    }
    void refusesKeys()
    {
        QFETCH(ChannelValue, argument);
        zelvora::test::TempHome home;
        DeviceVaultChannel vault;
        for (const QString &method : {QStringLiteral("read"), QStringLiteral("write"), QStringLiteral("erase")})
            expectError(call(vault, method, argument), "invalid_vault_key", "Недопустимый ключ хранилища");
    }

    void refusesRequests_data()
    {
        QTest::addColumn<ChannelValue>("argument");
        QTest::newRow("list") << ChannelValue(ChannelValue::List{keyArgument(kKey)});
        QTest::newRow("text") << ChannelValue(kKey);
        QTest::newRow("null") << ChannelValue();
    }
    void refusesRequests()
    {
        QFETCH(ChannelValue, argument);
        zelvora::test::TempHome home;
        DeviceVaultChannel vault;
        for (const QString &method : {QStringLiteral("read"), QStringLiteral("write"), QStringLiteral("erase")})
            expectError(call(vault, method, argument), "invalid_vault_request", "Некорректный запрос хранилища");
    }

    void otherMethodIsNotImplemented()
    {
        zelvora::test::TempHome home;
        DeviceVaultChannel vault;
        QVERIFY(call(vault, QStringLiteral("erase"), keyArgument(kKey)).isNotImplemented());
    }

    void writeWithoutTextValueFails_data()
    {
        QTest::addColumn<ChannelValue>("argument");
        QTest::newRow("missing") << keyArgument(kKey);
        QTest::newRow("number") << writeArgument(kKey, 3);
        QTest::newRow("bytes") << writeArgument(kKey, QByteArray("abc"));
    }
    void writeWithoutTextValueFails()
    {
        QFETCH(ChannelValue, argument);
        zelvora::test::TempHome home;
        DeviceVaultChannel vault;
        expectError(call(vault, QStringLiteral("write"), argument), "device_vault_unavailable",
                    "Не удалось сохранить защищённую сессию");
    }

    void unreadableFiles_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("empty file") << "empty";
        QTest::newRow("too large") << "large";
        QTest::newRow("copied under another key") << "copy";
        QTest::newRow("flipped byte") << "flip";
        QTest::newRow("another user key") << "rekey";
    }
    void unreadableFiles()
    {
        QFETCH(QString, damage);
        zelvora::test::TempHome home;
        DeviceVaultChannel vault;
        QVERIFY(call(vault, QStringLiteral("write"), writeArgument(kOtherKey, QStringLiteral("value"))).isSuccess());
        const QString source = vaultFile(home, kOtherKey);
        const QString target = vaultFile(home, kKey);
        QByteArray bytes = zelvora::test::readFile(source);
        if (damage == QLatin1String("empty"))
            bytes.clear();
        else if (damage == QLatin1String("large"))
            bytes = QByteArray(desktop_host::kMaxVaultFileBytes + 1, 'x');
        else if (damage == QLatin1String("flip"))
            bytes[bytes.size() - 1] = char(bytes.at(bytes.size() - 1) ^ 1);
        if (damage == QLatin1String("rekey")) {
            QVERIFY(QFile::remove(platform::dataProtectionKeyPath()));
            QVERIFY(call(vault, QStringLiteral("write"), writeArgument(kKey, QStringLiteral("other"))).isSuccess());
            QVERIFY(QFile::remove(platform::dataProtectionKeyPath()));
            // A new key is made by the next protection only; reading never makes one.
            expectError(call(vault, QStringLiteral("read"), keyArgument(kKey)), "device_vault_unavailable",
                        "Защищённое хранилище устройства недоступно");
            QVERIFY(!QFile::exists(platform::dataProtectionKeyPath()));
            QVERIFY(call(vault, QStringLiteral("write"), writeArgument(kOtherKey, QStringLiteral("x"))).isSuccess());
        } else {
            zelvora::test::writeFile(target, bytes);
        }
        expectError(call(vault, QStringLiteral("read"), keyArgument(kKey)), "device_vault_unavailable",
                    "Защищённое хранилище устройства недоступно");
        QVERIFY(QFile::exists(target));
        // A later write replaces the unreadable file.
        QVERIFY(call(vault, QStringLiteral("write"), writeArgument(kKey, QStringLiteral("fresh"))).isSuccess());
        QCOMPARE(call(vault, QStringLiteral("read"), keyArgument(kKey)).value().text(), QStringLiteral("fresh"));
    }

    void linkInPlaceOfVaultFile()
    {
        zelvora::test::TempHome home;
        DeviceVaultChannel vault;
        QVERIFY(call(vault, QStringLiteral("write"), writeArgument(kOtherKey, QStringLiteral("value"))).isSuccess());
        QVERIFY(QFile::link(vaultFile(home, kOtherKey), vaultFile(home, kKey)));
        expectError(call(vault, QStringLiteral("read"), keyArgument(kKey)), "device_vault_unavailable",
                    "Защищённое хранилище устройства недоступно");
        expectError(call(vault, QStringLiteral("write"), writeArgument(kKey, QStringLiteral("new"))),
                    "device_vault_unavailable", "Не удалось сохранить защищённую сессию");
        QVERIFY(QFileInfo(vaultFile(home, kKey)).isSymLink());
        QCOMPARE(call(vault, QStringLiteral("read"), keyArgument(kOtherKey)).value().text(), QStringLiteral("value"));
    }

    void unusableFolders_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("asLink");
        QTest::newRow("ZelvoraNetwork is a file") << "ZelvoraNetwork" << false;
        QTest::newRow("ZelvoraNetwork is a link") << "ZelvoraNetwork" << true;
        QTest::newRow("DeviceVault is a file") << "ZelvoraNetwork/DeviceVault" << false;
        QTest::newRow("DeviceVault is a link") << "ZelvoraNetwork/DeviceVault" << true;
    }
    void unusableFolders()
    {
        QFETCH(QString, folder);
        QFETCH(bool, asLink);
        zelvora::test::TempHome home;
        const QString base = home.file(QStringLiteral(".local/share"));
        QVERIFY(QDir().mkpath(base + QStringLiteral("/ZelvoraNetwork")));
        const QString path = base + QLatin1Char('/') + folder;
        QDir(path).removeRecursively();
        if (asLink) {
            QVERIFY(QDir().mkpath(home.file(QStringLiteral("elsewhere"))));
            QVERIFY(QFile::link(home.file(QStringLiteral("elsewhere")), path));
        } else {
            zelvora::test::writeFile(path, "x");
        }
        DeviceVaultChannel vault;
        expectError(call(vault, QStringLiteral("read"), keyArgument(kKey)), "invalid_vault_key",
                    "Недопустимый ключ хранилища");
        expectError(call(vault, QStringLiteral("write"), writeArgument(kKey, QStringLiteral("v"))), "invalid_vault_key",
                    "Недопустимый ключ хранилища");
    }

    void dataFolderVariableDoesNotMoveTheVault()
    {
        zelvora::test::TempHome home;
        qputenv("LOCALAPPDATA", home.file(QStringLiteral("local")).toUtf8());
        DeviceVaultChannel vault;
        QVERIFY(call(vault, QStringLiteral("write"), writeArgument(kKey, QStringLiteral("v"))).isSuccess());
        QVERIFY(QFile::exists(home.file(QStringLiteral("local/ZelvoraNetwork/DeviceVault/")) + kKey + ".dpapi"));
        QVERIFY(!QDir(home.dataDir() + QStringLiteral("/DeviceVault")).exists());
    }

    void staleTemporaryFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("writes");
        QTest::newRow("left by an ended write") << "file" << true;
        QTest::newRow("held by a running write") << "locked" << false;
        QTest::newRow("a link") << "link" << false;
    }
    void staleTemporaryFile()
    {
        QFETCH(QString, kind);
        QFETCH(bool, writes);
        zelvora::test::TempHome home;
        DeviceVaultChannel vault;
        QVERIFY(call(vault, QStringLiteral("write"), writeArgument(kKey, QStringLiteral("old"))).isSuccess());
        const QString temporary = vaultFile(home, kKey) + QStringLiteral(".new");
        const QString victim = home.file(QStringLiteral("victim"));
        zelvora::test::writeFile(victim, "keep");
        int held = -1;
        if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(victim, temporary));
        } else {
            zelvora::test::writeFile(temporary, "half a blob");
            if (kind == QLatin1String("locked")) {
                held = ::open(QFile::encodeName(temporary).constData(), O_RDONLY);
                QVERIFY(held >= 0);
                QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
            }
        }
        const ChannelResult result = call(vault, QStringLiteral("write"), writeArgument(kKey, QStringLiteral("new")));
        if (held >= 0)
            ::close(held);
        QCOMPARE(result.isSuccess(), writes);
        QCOMPARE(call(vault, QStringLiteral("read"), keyArgument(kKey)).value().text(),
                 writes ? QStringLiteral("new") : QStringLiteral("old"));
        QCOMPARE(zelvora::test::readFile(victim), QByteArray("keep"));
        if (writes)
            QVERIFY(!QFileInfo::exists(temporary));
    }
};

ZELVORA_TEST(DeviceVaultChannelTest)
#include "device_vault_channel_test.moc"
