#include "device_resources_ui.h"
#include "file_exchange_page.h"
#include "network_devices.h"
#include "network_page_rules.h"
#include "relay_client.h"
#include "test_support.h"

#include <QDateTime>
#include <QTest>

using quillon::Json;

namespace {

QString refusalOf(const quillon::SignInFields &fields)
{
    try {
        quillon::checkSignIn(fields);
    } catch (const quillon::RelayFailure &failure) {
        return QString::number(failure.status()) + u' ' + failure.detail();
    }
    return QString();
}

Json record(const char *text) { return Json::parse(text); }

} // namespace

class NetworkPageRulesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void signInChecks_data()
    {
        QTest::addColumn<bool>("registering");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("repeat");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("refusal");
        const QString ok = QStringLiteral("http://127.0.0.1:8000/");
        const QString nameText = QStringLiteral("400 Имя: от 3 до 64 символов, латинские буквы, цифры, _ или -.");
        const QString passwordText = QStringLiteral(
            "400 Пароль должен содержать от 10 символов. Если пароль очень длинный, сократите его.");
        const QString deviceText = QStringLiteral("400 Введите название устройства: от 1 до 64 символов.");
        const QString cyr10 = QString(10, QChar(0x0436));
        const QString cyr37 = QString(37, QChar(0x0436));
        QTest::newRow("empty name") << false << QStringLiteral("   ") << QStringLiteral("x") << QString()
                                    << QStringLiteral("ПК") << ok << QStringLiteral("400 Введите имя аккаунта и пароль.");
        QTest::newRow("empty password") << false << QStringLiteral("owner") << QString() << QString()
                                        << QStringLiteral("ПК") << ok << QStringLiteral("400 Введите имя аккаунта и пароль.");
        QTest::newRow("sign-in keeps a short name") << false << QStringLiteral("ab") << QStringLiteral("x") << QString()
                                                    << QStringLiteral("ПК") << ok << QString();
        QTest::newRow("two-letter registration") << true << QStringLiteral("ab") << QStringLiteral("0123456789")
                                                 << QStringLiteral("0123456789") << QStringLiteral("ПК") << ok << nameText;
        QTest::newRow("nine characters") << true << QStringLiteral("owner") << QStringLiteral("012345678")
                                         << QStringLiteral("012345678") << QStringLiteral("ПК") << ok << passwordText;
        QTest::newRow("ten Cyrillic letters") << true << QStringLiteral("owner") << cyr10 << cyr10
                                              << QStringLiteral("ПК") << ok << QString();
        QTest::newRow("73 ASCII characters") << true << QStringLiteral("owner") << QString(73, u'a') << QString(73, u'a')
                                             << QStringLiteral("ПК") << ok << passwordText;
        QTest::newRow("37 Cyrillic letters") << true << QStringLiteral("owner") << cyr37 << cyr37
                                             << QStringLiteral("ПК") << ok << passwordText;
        QTest::newRow("repeat differs") << true << QStringLiteral("owner") << QStringLiteral("0123456789")
                                        << QStringLiteral("0123456788") << QStringLiteral("ПК") << ok
                                        << QStringLiteral("400 Пароли не совпадают. Повторите пароль.");
        QTest::newRow("blank device") << false << QStringLiteral("owner") << QStringLiteral("x") << QString()
                                      << QStringLiteral("  ") << ok << deviceText;
        QTest::newRow("65-character device") << false << QStringLiteral("owner") << QStringLiteral("x") << QString()
                                             << QString(65, u'д') << ok << deviceText;
        QTest::newRow("64-character device") << false << QStringLiteral("owner") << QStringLiteral("x") << QString()
                                             << QString(64, u'д') << ok << QString();
        QTest::newRow("unparsable server") << false << QStringLiteral("owner") << QStringLiteral("x") << QString()
                                           << QStringLiteral("ПК") << QStringLiteral("не адрес")
                                           << QStringLiteral("400 Адрес сети не распознан: не адрес");
    }

    void signInChecks()
    {
        QFETCH(bool, registering);
        QFETCH(QString, name);
        QFETCH(QString, password);
        QFETCH(QString, repeat);
        QFETCH(QString, device);
        QFETCH(QString, server);
        QFETCH(QString, refusal);
        quillon::SignInFields fields{name, password, repeat, device, server, registering};
        QCOMPARE(refusalOf(fields), refusal);
    }

    void signInTrimsNameDeviceAndServer()
    {
        const quillon::SignInRequest request = quillon::checkSignIn(
            {QStringLiteral("  owner "), QStringLiteral(" pass "), QString(), QStringLiteral(" Дом "),
             QStringLiteral(" http://127.0.0.1:5/x/ "), false});
        QCOMPARE(request.accountName, QStringLiteral("owner"));
        QCOMPARE(request.password, QStringLiteral(" pass "));
        QCOMPARE(request.deviceName, QStringLiteral("Дом"));
        QCOMPARE(request.base, QUrl(QStringLiteral("http://127.0.0.1:5/x/")));
    }

    void settingsEntries()
    {
        using quillon::SettingsContext;
        // A control-only console that is signed out: no messaging tile, the
        // form and the pairing card.
        SettingsContext console{true, 1, false, false, true, false};
        quillon::SettingsView v = quillon::settingsView(console);
        QVERIFY(!v.messagingTile && v.signInForm && v.pairingCard && v.servicesTile && v.appearanceCard);
        QCOMPARE(v.heading, QStringLiteral("Вход в вашу сеть"));
        QVERIFY(v.intro.startsWith(QStringLiteral("Войдите в свой аккаунт PELLICOR")));
        // Signed in on the console: no relay line or switch, no pairing card;
        // the refresh stays in the relay block.
        console.signedIn = console.trusted = true;
        v = quillon::settingsView(console);
        QVERIFY(v.relayBlock && !v.relayLine && !v.relaySwitch && !v.pairingCard && v.devicesTile && !v.devicesPanel);
        QVERIFY(v.engineAccount && v.messagingTile && !v.signInForm);
        QCOMPARE(v.heading, QStringLiteral("Настройки пульта"));
        QVERIFY(v.intro.isEmpty());
        // Desktop tabs pick their groups.
        SettingsContext desk{false, 2, true, false, false, true};
        v = quillon::settingsView(desk);
        QVERIFY(v.folders && !v.networkHeading && !v.accountGroup && !v.servicesTile && v.updatesCard);
        desk.section = 4;
        v = quillon::settingsView(desk);
        QVERIFY(v.files && !v.resourcesPanel && !v.fileExchange); // signed in, not yet trusted
        desk.section = 1;
        v = quillon::settingsView(desk);
        QVERIFY(v.ownerRecovery && !v.emergency && v.devicesPanel && v.relaySwitch && v.pairingCard);
        QCOMPARE(v.heading, QStringLiteral("Устройства и телефон"));
        QCOMPARE(quillon::networkPageTitle(false, 3), QStringLiteral("Чаты"));
        QCOMPARE(quillon::networkPageTitle(false, 1), QStringLiteral("Настройки Зельворы"));
        QCOMPARE(quillon::networkPageTitle(true, 3), QStringLiteral("pellicor"));
        QVERIFY(quillon::backStaysOnPage(true, 2) && !quillon::backStaysOnPage(true, 0) &&
                !quillon::backStaysOnPage(false, 2));
    }

    void deviceCodes_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("code");
        QTest::newRow("install id") << R"({"id":"install-ab12-cd34-ef56-7890"})" << QStringLiteral("AB12CD34EF56");
        QTest::newRow("short id") << R"({"id":"ab-c"})" << QStringLiteral("ABC");
        QTest::newRow("display id") << R"({"id":"install-ab12","display_id":"x-1"})" << QStringLiteral("x-1");
        QTest::newRow("prefix is case-sensitive") << R"({"id":"Install-ab"})" << QStringLiteral("INSTALLAB");
    }

    void deviceCodes()
    {
        QFETCH(QString, json);
        QFETCH(QString, code);
        QCOMPARE(quillon::deviceCode(record(json.toUtf8().constData())), code);
    }

    void devicePresence_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("presence");
        QTest::addColumn<bool>("active");
        QTest::newRow("blocked online") << R"({"access_state":"blocked","online":true})" << QStringLiteral("Заблокировано")
                                        << false;
        QTest::newRow("forgotten") << R"({"access_state":"forgotten"})" << QStringLiteral("Забыто") << false;
        QTest::newRow("revoked") << R"({"revoked":true,"online":true})" << QStringLiteral("Вход отключён") << false;
        QTest::newRow("signed out") << R"({"access_state":"signed_out"})" << QStringLiteral("Вход отключён") << false;
        QTest::newRow("online") << R"({"online":true})" << QStringLiteral("Онлайн") << true;
        QTest::newRow("recent contact") << R"({"online":true,"presence_source":"recent_contact"})"
                                        << QStringLiteral("Недавно на связи") << true;
        QTest::newRow("no last seen") << R"({})" << QStringLiteral("Не в сети · время неизвестно") << false;
        QTest::newRow("zero") << R"({"last_seen":0})" << QStringLiteral("Не в сети · время неизвестно") << false;
        QTest::newRow("text") << R"({"last_seen":"1"})" << QStringLiteral("Не в сети · время неизвестно") << false;
    }

    void devicePresence()
    {
        QFETCH(QString, json);
        QFETCH(QString, presence);
        QFETCH(bool, active);
        const Json r = record(json.toUtf8().constData());
        QCOMPARE(quillon::devicePresence(r, 1'700'000'000'000), presence);
        QCOMPARE(quillon::devicePresenceActive(r), active);
    }

    void presenceByTime()
    {
        const qint64 now = QDateTime(QDate(2025, 3, 6), QTime(12, 0)).toMSecsSinceEpoch();
        const auto at = [](qint64 ms) {
            Json r = Json::object();
            r["last_seen"] = double(ms) / 1000.0;
            return r;
        };
        QCOMPARE(quillon::devicePresence(at(now + 60'000), now), QStringLiteral("Было на связи только что"));
        QCOMPARE(quillon::devicePresence(at(now - 59'999), now), QStringLiteral("Было на связи только что"));
        QCOMPARE(quillon::devicePresence(at(now - 59 * 60'000), now), QStringLiteral("Было на связи 59 мин. назад"));
        const qint64 hour = now - 60 * 60'000;
        QCOMPARE(quillon::devicePresence(at(hour), now),
                 QStringLiteral("Было на связи ") + QDateTime::fromMSecsSinceEpoch(hour).toString(
                                                        QStringLiteral("dd.MM.yyyy в HH:mm")));
        const qint64 march = QDateTime(QDate(2025, 3, 5), QTime(9, 7)).toMSecsSinceEpoch();
        QCOMPARE(quillon::devicePresence(at(march), now), QStringLiteral("Было на связи 05.03.2025 в 09:07"));
    }

    void deviceLists()
    {
        const Json revokedBlocked = record(R"({"revoked":true,"access_state":"blocked"})");
        const Json revoked = record(R"({"revoked":true})");
        const Json signedOut = record(R"({"access_state":"signed_out"})");
        QVERIFY(!quillon::isKnownDevice(revokedBlocked) && !quillon::isArchivedDevice(revokedBlocked));
        QVERIFY(!quillon::isKnownDevice(revoked) && quillon::isArchivedDevice(revoked));
        QVERIFY(quillon::isKnownDevice(signedOut) && !quillon::isArchivedDevice(signedOut));
        QVERIFY(quillon::isArchivedDevice(record(R"({"access_state":"forgotten"})")));
        QCOMPARE(quillon::devicePlatform(record(R"({"platform":"macos"})")), QStringLiteral("macOS"));
        QCOMPARE(quillon::devicePlatform(record(R"({"platform":"Linux"})")), QStringLiteral("Платформа не указана"));
        QCOMPARE(quillon::deviceIcon(record(R"({"form":"tablet","kind":"host"})")), QStringLiteral("tablet"));
        QCOMPARE(quillon::deviceIcon(record(R"({"form":"tv","kind":"host"})")), QStringLiteral("computer"));
        QCOMPARE(quillon::deviceIcon(record(R"({"kind":"phone"})")), QStringLiteral("device"));
        QCOMPARE(quillon::middleLifecycleAction(revokedBlocked), QStringLiteral("unblock"));
        QCOMPARE(quillon::middleLifecycleAction(record(R"({"access_state":"forgotten"})")), QStringLiteral("restore"));
        QCOMPARE(quillon::middleLifecycleAction(revoked), QStringLiteral("block"));
        QCOMPARE(quillon::initialDeviceForm(record(R"({"form":"unknown"})")), QStringLiteral("desktop"));
        QCOMPARE(quillon::initialDeviceForm(record(R"({"form":"laptop"})")), QStringLiteral("laptop"));
        QCOMPARE(QString::fromStdString(quillon::deviceSettingsBody(QStringLiteral("  ПК "), QStringLiteral("shared"),
                                                                     QStringLiteral("laptop"))
                                            .dump()),
                 QStringLiteral(R"({"name":"ПК","usage":"shared","form":"laptop","platform":"linux"})"));
        QCOMPARE(quillon::lifecycleWording(QStringLiteral("restore")).title, QStringLiteral("Восстановить устройство?"));
    }

    void sharedFiles()
    {
        const QString hex32 = QStringLiteral("0123456789abcdef0123456789abcdef");
        Json task = Json::object();
        task["name"] = QString(QStringLiteral("Фото-задание-") + hex32 + QStringLiteral(".json")).toStdString();
        QVERIFY(quillon::hiddenSharedEntry(task));
        task["name"] = QString(QStringLiteral("Файл-задание-") + hex32 + QStringLiteral(".json")).toStdString();
        QVERIFY(quillon::hiddenSharedEntry(task));
        task["name"] = QString(QStringLiteral("Фото-задание-") + hex32 + QStringLiteral(".json\n")).toStdString();
        QVERIFY(!quillon::hiddenSharedEntry(task));
        task["name"] = QString(QStringLiteral("Фото-задание-") + hex32.toUpper() + QStringLiteral(".json")).toStdString();
        QVERIFY(!quillon::hiddenSharedEntry(task));
        QCOMPARE(quillon::sharedEntryState(record(R"({"state":"ready"})")), QStringLiteral("Готов к получению"));
        QCOMPARE(quillon::sharedEntryState(record(R"({"state":"delivered"})")),
                 QStringLiteral("Получатель подтвердил сохранение"));
        QCOMPARE(quillon::sharedEntryState(record(R"({"state":"uploading"})")), QStringLiteral("Загрузка не завершена"));
        QVERIFY(!quillon::sharedEntrySavable(record(R"({"state":"uploading"})")));
        QCOMPARE(quillon::sharedEntries(record(R"([{"id":"a"}])")).size(), std::size_t(1));
        QCOMPARE(quillon::sharedEntries(record(R"({"items":[{"id":"a"},{"id":"b"}]})")).size(), std::size_t(2));
        QVERIFY(quillon::sharedEntries(record(R"({})")).empty());
        QCOMPARE(quillon::transferProgressText(0, 0), QStringLiteral("Выберите файл или место сохранения…"));
        QCOMPARE(quillon::transferProgressText(1'572'864, 3'145'728), QStringLiteral("1.5 МиБ из 3.0 МиБ"));
    }

    void savedFolderTakesOnlyTransferIds_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("transfer id") << QStringLiteral("0123456789abcdef0123456789abcdef01234567") << true;
        QTest::newRow("climbs out") << QStringLiteral("../../../../etc") << false;
        QTest::newRow("upper case") << QStringLiteral("0123456789ABCDEF0123456789abcdef01234567") << false;
        QTest::newRow("trailing line feed") << QStringLiteral("0123456789abcdef0123456789abcdef01234567\n") << false;
        QTest::newRow("empty") << QString() << false;
    }

    void savedFolderTakesOnlyTransferIds()
    {
        QFETCH(QString, id);
        QFETCH(bool, accepted);
        const std::optional<QString> folder = quillon::savedEntryFolder(QStringLiteral("/p"), id);
        QCOMPARE(folder.has_value(), accepted);
        if (accepted)
            QCOMPARE(*folder, QStringLiteral("/p/received_files/") + id);
    }

    void resourceHostsAndShutdown()
    {
        const Json list = record(R"([{"id":"a","kind":"host","trusted":true},
                                     {"id":"b","kind":"host","trusted":false},
                                     {"id":"c","kind":"host","trusted":true,"revoked":true},
                                     {"id":"d","kind":"phone","trusted":true},
                                     {"id":"e","kind":"host","trusted":true,"revoked":false}])");
        const std::vector<Json> hosts = quillon::resourceHosts(std::vector<Json>(list.begin(), list.end()));
        QCOMPARE(hosts.size(), std::size_t(2));
        QVERIFY(hosts[0]["id"] == "a");
        QVERIFY(hosts[1]["id"] == "e");
        QCOMPARE(quillon::shutdownOutcome(record(R"({"prepared":true})")),
                 QStringLiteral("Запрос штатного выключения принят. Выключение ещё не подтверждено."));
        QCOMPARE(quillon::shutdownOutcome(record(R"({"prepared":"true"})")), QStringLiteral("Запрос выключения не подтверждён"));
    }
};

ZELVORA_TEST(NetworkPageRulesTest)
#include "rules_test.moc"
