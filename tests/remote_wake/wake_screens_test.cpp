#include "wake_client_rig.h"

#include "../support/json_metatype.h"
#include "remote_wake_manual_control.h"
#include "remote_wake_native.h"
#include "remote_wake_setup_page.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace zelvora::test;
using quillon::Json;
using quillon::RemotePowerControl;
using quillon::RemoteWakeClient;
using quillon::RemoteWakeSetupPage;
using quillon::WakeMode;
using quillon::WakeProof;
using quillon::WakeRoute;

namespace {

WakeRoute screenRoute(ClientRig &c, const QString &configuration = QString(64, u'c'))
{
    WakeRoute route = sampleRoute(QString::fromStdString(c.r.peer.publicKey()), QStringLiteral("bWVkaWF0b3Ita2V5"));
    route.configuration = configuration;
    c.resources->keys[route.mediator] = route.mediatorKey;
    WakeProof proof;
    proof.binding = route.binding();
    proof.testId = QStringLiteral("wake-") + quillon::wakeNonce();
    proof.checked = (c.r.rig.clock.wallMillis() - 1000) * 1000;
    proof.expires = proof.checked + WakeProof::kLifetimeSeconds * 1'000'000;
    awaitTask(c.journal().write(proof.testId, proof.verifiedRecord()));
    Json record = Json::object();
    record["route"] = quillon::_routeJson(route);
    record["proof"] = proof.toJson();
    record["proofs"]["sleep"] = proof.toJson();
    record["policy_generation"] = 1;
    record["stale"] = false;
    awaitTask(c.journal().write(quillon::_targetKey("target-", QStringLiteral("host-1")), record));
    awaitTask(c.journal().write(QStringLiteral("verified-targets-v2"), Json::parse(R"({"items": ["host-1"]})")));
    return route;
}

QPushButton *wakeButton(QWidget *control) { return control->findChild<QPushButton *>(QStringLiteral("wake-only-host-1")); }

QMessageBox *confirmationOf(QWidget *page)
{
    QMessageBox *box = nullptr;
    waitUntil([&] { return (box = page->findChild<QMessageBox *>()) != nullptr && box->isVisible(); }, 5'000);
    return box;
}

void pressLabel(QMessageBox *box, const QString &label)
{
    for (QAbstractButton *button : box->buttons())
        if (button->text() == label) {
            button->click();
            return;
        }
    QFAIL(qPrintable(QStringLiteral("no button ") + label));
}

void screenShot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

} // namespace

class WakeScreensTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void powerControlLabels();
    void powerControlTimeoutChecksWithoutASecondSignal();
    void setupPageModes_data();
    void setupPageModes();
    void setupPageSaysWhyAProvenRouteIsTestedAgain_data();
    void setupPageSaysWhyAProvenRouteIsTestedAgain();
};

void WakeScreensTest::powerControlLabels()
{
    ClientRig c;
    RemoteWakeClient &client = c.acquire();
    RemotePowerControl control(*c.r.link, QStringLiteral("host-1"), QStringLiteral("ПК"), true, true, false, &client);
    QCOMPARE(wakeButton(&control)->text(), QStringLiteral("Компьютер в сети"));
    QVERIFY(!wakeButton(&control)->isEnabled());
    QVERIFY(control.findChild<QToolButton *>(QStringLiteral("wake-only-setup-host-1"))->isEnabled());

    control.setInputs(QStringLiteral("host-1"), QStringLiteral("ПК"), false, true, &client);
    QCOMPARE(wakeButton(&control)->text(), QStringLiteral("Настроить включение"));
    QVERIFY(wakeButton(&control)->isEnabled());
    QVERIFY(control.findChild<QLabel *>(QStringLiteral("wakeTestHint"))->isVisibleTo(&control));
    QWidget *opened = nullptr;
    connect(&control, &RemotePowerControl::pageRequested, this, [&opened](QWidget *page) { opened = page; });
    wakeButton(&control)->click();
    QVERIFY(qobject_cast<RemoteWakeSetupPage *>(opened));
    delete opened;

    // A client given by the caller is never released by the control.
    QCOMPARE(client.refCount(), 1);
    client.release();
}

void WakeScreensTest::powerControlTimeoutChecksWithoutASecondSignal()
{
    ClientRig c;
    const WakeRoute route = screenRoute(c);
    RemoteWakeClient &client = c.acquire();
    Json entry = Json::object();
    entry["profile"] = route.id.toStdString();
    entry["revision"] = route.revision.toStdString();
    c.resources->replace(quillon::power_action::routes, Json::object({{"profiles", Json::array({entry})}}));
    c.resources->replace(quillon::power_action::signal,
                         Json::parse(R"({"state": "signal_accepted", "signal_confirmed": true})"));
    c.resources->handlers[QStringLiteral("power.reserve")] = [&c](const ScriptedWakeResources::Call &call) {
        Json reply = Json::object();
        reply["reserved"] = true;
        reply["signal_id"] = call.payload["signal_id"];
        reply["expires"] = c.r.now() + 40;
        return reply;
    };
    bool online = false;
    const std::string configuration = route.configuration.toStdString();
    c.resources->handlers[QStringLiteral("power.probe")] = [&online, configuration](const ScriptedWakeResources::Call &call) {
        if (!online)
            throw quillon::FormatError(QStringLiteral("Устройство не в сети"), QStringLiteral("Устройство не в сети"));
        Json reply = Json::object();
        reply["protocol"] = 1;
        reply["boot"] = std::string(64, '1');
        reply["configuration"] = configuration;
        reply["nonce"] = call.payload["nonce"];
        reply["probe_completed"] = true;
        reply["ready"] = true;
        return reply;
    };

    RemotePowerControl control(*c.r.link, QStringLiteral("host-1"), QStringLiteral("ПК"), false, true, false);
    QCOMPARE(control.client(), &client);
    QCOMPARE(client.refCount(), 2);
    QCOMPARE(wakeButton(&control)->text(), QStringLiteral("Включить компьютер"));
    QVERIFY(!control.findChild<QLabel *>(QStringLiteral("wakeTestHint"))->isVisibleTo(&control));
    wakeButton(&control)->click();
    QCOMPARE(wakeButton(&control)->text(), QStringLiteral("Ожидаем подключения…"));
    QVERIFY(!wakeButton(&control)->isEnabled());
    // The clock stands still until the one signal went out, so a slow
    // machine cannot let the reservation run out before it.
    QTRY_COMPARE_WITH_TIMEOUT(c.resources->count("power.signal"), 1, 30'000);
    QDeadlineTimer deadline(60'000);
    while (client.busy && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        c.r.rig.clock.advance(2'000);
    }
    QVERIFY(!client.busy);
    QCOMPARE(control.message(), QStringLiteral("Подключение пока не подтверждено. Кнопка «Проверить подключение» "
                                               "проверит результат без повторного сигнала."));
    QVERIFY(control.failed());
    QCOMPARE(c.resources->count("power.signal"), 1);
    // Seen online now, the pending wake still offers its check.
    control.setInputs(QStringLiteral("host-1"), QStringLiteral("ПК"), true, true);
    QCOMPARE(wakeButton(&control)->text(), QStringLiteral("Проверить подключение"));
    QVERIFY(wakeButton(&control)->isEnabled());
    online = true;
    wakeButton(&control)->click();
    QTRY_COMPARE(control.message(), QStringLiteral("Компьютер подключён и готов к работе. Задание ИИ не отправлялось."));
    QCOMPARE(c.resources->count("power.signal"), 1);
    QVERIFY(!client.pendingPowerFor(QStringLiteral("host-1")));
    client.release();
}

void WakeScreensTest::setupPageModes_data()
{
    QTest::addColumn<Json>("modes");
    QTest::addColumn<QString>("dialogText");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("hibernate only") << Json::parse(R"(["hibernate"])") << QStringLiteral("перейдёт в гибернацию")
                                    << QStringList({QStringLiteral("wake-test-hibernate")});
    QTest::newRow("both") << Json() << QStringLiteral("уснёт")
                          << QStringList({QStringLiteral("wake-test-sleep"), QStringLiteral("wake-test-hibernate")});
    QTest::newRow("none") << Json::array() << QString() << QStringList();
}

void WakeScreensTest::setupPageModes()
{
    QFETCH(Json, modes);
    QFETCH(QString, dialogText);
    QFETCH(QStringList, buttons);
    ClientRig c;
    RemoteWakeClient &client = c.acquire();
    c.scriptTarget(modes);
    Json listing = Json::object();
    listing["profiles"] = Json::array({c.profile("wol", std::string(64, 'a'))});
    c.resources->replace(quillon::power_action::routes, listing);
    auto *page = new RemoteWakeSetupPage(*c.r.link, QStringLiteral("host-1"), QStringLiteral("Рабочий ПК"), &client);
    page->resize(600, 700);
    page->show();
    QCOMPARE(page->findChild<QLabel *>(QStringLiteral("remoteWakeTitle"))->text(), QStringLiteral("Удалённый запуск · Рабочий ПК"));
    page->findChild<QPushButton *>(QStringLiteral("remote-wake-check"))->click();
    QVERIFY(page->property("leaveRefused").toBool());
    if (dialogText.isEmpty()) {
        QTRY_COMPARE(page->findChild<QLabel *>(QStringLiteral("remoteWakeProgress"))->text(),
                     QStringLiteral("ОС не предоставила доступный режим для испытания. Обычная работа при включённом ПК доступна."));
        QVERIFY(!page->findChild<QMessageBox *>());
    } else {
        QMessageBox *box = confirmationOf(page);
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("Вы рядом с компьютером?"));
        QVERIFY(box->text().contains(dialogText));
        QStringList labels;
        for (QAbstractButton *button : box->buttons())
            labels << button->text();
        labels.sort();
        QCOMPARE(labels, QStringList({QStringLiteral("Отмена"), QStringLiteral("Я рядом, можно проверить")}));
        screenShot(page, QStringLiteral("wake-setup-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
        pressLabel(box, QStringLiteral("Отмена"));
        QTRY_VERIFY(!page->findChild<QMessageBox *>());
    }
    QVERIFY(!page->running());
    QVERIFY(!page->property("leaveRefused").toBool());
    QCOMPARE(c.resources->count("power.prepare"), 0);
    QStringList shownButtons;
    for (QPushButton *button : page->findChildren<QPushButton *>())
        if (button->objectName().startsWith(QStringLiteral("wake-test-")) && button->isVisibleTo(page))
            shownButtons << button->objectName();
    QCOMPARE(shownButtons, buttons);
    delete page;
    QCOMPARE(client.refCount(), 1);
    client.release();
}

void WakeScreensTest::setupPageSaysWhyAProvenRouteIsTestedAgain_data()
{
    QTest::addColumn<bool>("onlyLastingAdded");
    QTest::addColumn<bool>("forgottenBefore");
    QTest::newRow("kept setting added") << true << false;
    QTest::newRow("kept setting added, route forgotten before the page") << true << true;
    QTest::newRow("the adapter changed as well") << false << false;
}

// A route proven before the configuration digest covered whether the wake
// setting is kept across boots reads as changed after the update: the page
// says so, and only where that is all that changed.
void WakeScreensTest::setupPageSaysWhyAProvenRouteIsTestedAgain()
{
    QFETCH(bool, onlyLastingAdded);
    QFETCH(bool, forgottenBefore);
    const QString why = QStringLiteral(
        "В проверяемую настройку пробуждения добавлен способ её сохранения после перезагрузки компьютера. Поэтому "
        "прежняя проверка этого пути больше не действует: проверьте пробуждение ещё раз.");
    // The target's inspection as this version makes it, and the digest that
    // the version before made of the same computer.
    const Json raw = Json::parse(R"({"protocol": 1, "os_major": 6, "architecture": "x86_64", "boot": "boot-1",
        "interfaces": [{"id": "0000:00:1f.6", "name": "eth0", "mac": "AA:BB:CC:DD:EE:FF",
                        "addresses": [{"address": "192.168.1.20", "prefix": 24}],
                        "wake_magic": "Enabled", "wake_lasting": true}],
        "verified_modes": [], "hardware_management": "not_provisioned",
        "sleep_counter": null, "hibernate_counter": null})");
    const Json capabilities = Json::parse(R"({"sleep": true, "hibernate": false, "modern_standby": false,
                                              "sleep_states": [3]})");
    const Json inspection = quillon::completeWakeInspection(raw, capabilities);
    Json before = raw;
    before["interfaces"][0].erase("wake_lasting");
    if (!onlyLastingAdded)
        before["interfaces"][0]["mac"] = "AA:BB:CC:DD:EE:00";
    const QString earlier =
        QString::fromStdString(quillon::completeWakeInspection(before, capabilities)["configuration"].get<std::string>());

    ClientRig c;
    c.configuration = inspection["configuration"].get<std::string>();
    c.setPermission();
    screenRoute(c, earlier);
    RemoteWakeClient &client = c.acquire();
    QVERIFY(client.target(QStringLiteral("host-1")).has_value());
    c.scriptTarget();
    c.resources->replace(quillon::power_action::inspect, inspection);
    Json listing = Json::object();
    listing["profiles"] = Json::array({c.profile("wol", std::string(64, 'a'))});
    c.resources->replace(quillon::power_action::routes, listing);
    if (forgottenBefore) {
        // An automatic check met the new digest first and set the route aside.
        awaitTask(client.prepare(QStringLiteral("host-1"), {}, true));
        QVERIFY(!client.target(QStringLiteral("host-1")).has_value());
    }

    auto *page = new RemoteWakeSetupPage(*c.r.link, QStringLiteral("host-1"), QStringLiteral("Рабочий ПК"), &client);
    page->resize(600, 800);
    page->show();
    QCOMPARE(page->tested().empty(), forgottenBefore);
    page->findChild<QPushButton *>(QStringLiteral("remote-wake-check"))->click();
    QMessageBox *box = confirmationOf(page);
    QVERIFY(box);
    QVERIFY(page->tested().empty());
    QVERIFY(!client.target(QStringLiteral("host-1")).has_value());
    QVERIFY(c.record(quillon::_targetKey("target-", QStringLiteral("host-1")))->value("stale", false));
    // A rebuild hides the steps it replaces and shows the new ones queued.
    const auto shownReason = [page]() -> QLabel * {
        for (QLabel *label : page->findChildren<QLabel *>(QStringLiteral("remoteWakeRetestReason")))
            if (label->isVisibleTo(page))
                return label;
        return nullptr;
    };
    if (onlyLastingAdded) {
        QTRY_VERIFY(shownReason());
        QCOMPARE(shownReason()->text(), why);
    } else {
        QVERIFY(!page->findChild<QLabel *>(QStringLiteral("remoteWakeRetestReason")));
    }
    bool untested = false;
    for (QLabel *label : page->findChildren<QLabel *>())
        untested = untested || label->text() == QStringLiteral("Пока не проверено. Одной настройки сети недостаточно.");
    QVERIFY(untested);
    screenShot(page, QStringLiteral("wake-setup-retest-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
    pressLabel(box, QStringLiteral("Отмена"));
    QTRY_VERIFY(!page->findChild<QMessageBox *>());
    delete page;
    client.release();
}

ZELVORA_TEST(WakeScreensTest)
#include "wake_screens_test.moc"
