#include "test_support.h"

#include "desktop_onboarding.h"
#include "errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorotask.h>

using namespace quillon;

namespace {

// The failure is caught inside the coroutine: the text comes back as its result.
QCoro::Task<QString> caught(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (const UserError &e) {
        co_return e.text();
    }
    co_return QString();
}

QString failureOf(QCoro::Task<> task)
{
    return QCoro::waitFor(caught(std::move(task)));
}

QCoro::Task<> readOnly(const DesktopStartupStore &store)
{
    co_await store.read();
}

} // namespace

class StartupStoreTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readsStoredChoice_data();
    void readsStoredChoice();
    void refusesDamaged_data();
    void refusesDamaged();
    void refusesLinkOnRead();
    void infersFromProfiles_data();
    void infersFromProfiles();
    void saveWritesTheFixedForm();
    void leftOverSiblingBlocksEverySave();
    void saveRefusesLink();
    void permissionsWrittenOnce();
};

void StartupStoreTest::readsStoredChoice_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("control");
    QTest::addColumn<bool>("activation");
    QTest::addColumn<bool>("fullAccess");
    QTest::addColumn<bool>("bootstrap");
    QTest::newRow("assistant pending")
        << QByteArray(R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":false,"full_access":true})")
        << false << false << true << false;
    QTest::newRow("console with bootstrap and other keys")
        << QByteArray(R"({"schema":1,"language":"ru","mode":"control","activation_complete":true,)"
                      R"("full_access":false,"native_bootstrap_required":true,"extra":1})")
        << true << true << false << true;
}

void StartupStoreTest::readsStoredChoice()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, control);
    QFETCH(bool, activation);
    QFETCH(bool, fullAccess);
    QFETCH(bool, bootstrap);
    zelvora::test::TempHome home;
    zelvora::test::writeFile(home.dataDir() + QStringLiteral("/desktop-startup.json"), content);
    const auto choice = QCoro::waitFor(DesktopStartupStore(home.dataDir()).read());
    QVERIFY(choice.has_value());
    QVERIFY(*choice == (DesktopStartupChoice{control, activation, fullAccess, bootstrap}));
}

void StartupStoreTest::refusesDamaged_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    const QString damaged = QStringLiteral("Настройки запуска повреждены. Профиль не сброшен.");
    QTest::newRow("other mode")
        << QByteArray(R"({"schema":1,"language":"ru","mode":"studio","activation_complete":true,"full_access":false})")
        << damaged;
    QTest::newRow("other language")
        << QByteArray(R"({"schema":1,"language":"en","mode":"assistant","activation_complete":true,"full_access":false})")
        << damaged;
    QTest::newRow("full access text")
        << QByteArray(R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,"full_access":"no"})")
        << damaged;
    QTest::newRow("bootstrap text")
        << QByteArray(R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,)"
                      R"("full_access":false,"native_bootstrap_required":"x"})")
        << damaged;
    QTest::newRow("schema 2")
        << QByteArray(R"({"schema":2,"language":"ru","mode":"assistant","activation_complete":true,"full_access":false})")
        << damaged;
    QTest::newRow("not JSON") << QByteArray("{") << QStringLiteral("Некорректный формат данных");
}

void StartupStoreTest::refusesDamaged()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    zelvora::test::TempHome home;
    zelvora::test::writeFile(home.dataDir() + QStringLiteral("/desktop-startup.json"), content);
    QCOMPARE(failureOf(readOnly(DesktopStartupStore(home.dataDir()))), message);
}

void StartupStoreTest::refusesLinkOnRead()
{
    zelvora::test::TempHome home;
    QVERIFY(QFile::link(home.file(QStringLiteral("x.json")), home.dataDir() + QStringLiteral("/desktop-startup.json")));
    QCOMPARE(failureOf(readOnly(DesktopStartupStore(home.dataDir()))),
             QStringLiteral("Настройки запуска являются ссылкой. Исходные данные сохранены."));
}

void StartupStoreTest::infersFromProfiles_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("expected"); // -1 none, 0 assistant, 1 console
    QTest::newRow("nothing") << QStringList() << -1;
    QTest::newRow("studio journal") << QStringList{QStringLiteral("studio/node-turn.json")} << 0;
    QTest::newRow("console session") << QStringList{QStringLiteral("control/network-session.json")} << 1;
    QTest::newRow("both: studio wins") << QStringList{QStringLiteral("control/environment.json"),
                                                      QStringLiteral("studio/environment.json")}
                                       << 0;
    QTest::newRow("other files do not count") << QStringList{QStringLiteral("studio/host-owner.lock")} << -1;
}

void StartupStoreTest::infersFromProfiles()
{
    QFETCH(QStringList, files);
    QFETCH(int, expected);
    zelvora::test::TempHome home;
    for (const QString &file : files)
        zelvora::test::writeFile(home.dataDir() + QLatin1Char('/') + file, "{}");
    const auto choice = QCoro::waitFor(DesktopStartupStore(home.dataDir()).read());
    if (expected < 0) {
        QVERIFY(!choice);
    } else {
        QVERIFY(choice);
        QVERIFY(*choice == (DesktopStartupChoice{expected == 1, true, false, false}));
    }
    QVERIFY(!QFileInfo::exists(home.dataDir() + QStringLiteral("/desktop-startup.json")));
}

void StartupStoreTest::saveWritesTheFixedForm()
{
    zelvora::test::TempHome home;
    const QString data = home.file(QStringLiteral("new/data"));
    DesktopStartupStore store(data);
    QCoro::waitFor(store.save({false, false, true, false}));
    QCOMPARE(zelvora::test::readFile(data + QStringLiteral("/desktop-startup.json")),
             QByteArray(R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":false,)"
                        R"("full_access":true,"native_bootstrap_required":false})"));
    QVERIFY(!QFileInfo::exists(data + QStringLiteral("/desktop-startup.json.new")));
    const auto back = QCoro::waitFor(store.read());
    QVERIFY(back && *back == (DesktopStartupChoice{false, false, true, false}));
}

void StartupStoreTest::leftOverSiblingBlocksEverySave()
{
    zelvora::test::TempHome home;
    DesktopStartupStore store(home.dataDir());
    QCoro::waitFor(store.save({true, true, false, false}));
    const QByteArray before = zelvora::test::readFile(store.path());
    zelvora::test::writeFile(store.path() + QStringLiteral(".new"), "half");
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(failureOf(store.save({false, true, false, false})),
                 QStringLiteral("Незавершённое сохранение настроек. Профиль не изменён."));
    }
    QCOMPARE(zelvora::test::readFile(store.path()), before);
    QCOMPARE(zelvora::test::readFile(store.path() + QStringLiteral(".new")), QByteArray("half"));
}

void StartupStoreTest::saveRefusesLink()
{
    zelvora::test::TempHome home;
    DesktopStartupStore store(home.dataDir());
    QVERIFY(QFile::link(home.file(QStringLiteral("x.json")), store.path()));
    QCOMPARE(failureOf(store.save({false, true, false, false})), QStringLiteral("Небезопасный файл настроек запуска"));
    QVERIFY(!QFileInfo::exists(home.file(QStringLiteral("x.json"))));
}

void StartupStoreTest::permissionsWrittenOnce()
{
    zelvora::test::TempHome home;
    DesktopStartupStore store(home.dataDir());
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    QCoro::waitFor(store.initializePermissions(profile, {false, false, true, false}));
    QCOMPARE(zelvora::test::readFile(profile + QStringLiteral("/desktop-input.json")),
             QByteArray(R"({"full_access":true})"));
    zelvora::test::writeFile(profile + QStringLiteral("/desktop-input.json"), R"({"full_access":false})");
    QCoro::waitFor(store.initializePermissions(profile, {false, false, true, false}));
    QCOMPARE(zelvora::test::readFile(profile + QStringLiteral("/desktop-input.json")),
             QByteArray(R"({"full_access":false})"));
    // A link in its place counts as existing and is left alone.
    QVERIFY(QFile::remove(profile + QStringLiteral("/desktop-input.json")));
    QVERIFY(QFile::link(home.file(QStringLiteral("elsewhere.json")), profile + QStringLiteral("/desktop-input.json")));
    QCoro::waitFor(store.initializePermissions(profile, {false, false, true, false}));
    QVERIFY(!QFileInfo::exists(home.file(QStringLiteral("elsewhere.json"))));
}

ZELVORA_TEST(StartupStoreTest)
#include "startup_store_test.moc"
