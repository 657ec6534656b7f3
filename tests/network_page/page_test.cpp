#include "page_rig.h"
#include "../remote_wake/wake_machine.h"

#include "device_resources_ui.h"
#include "file_exchange_page.h"
#include "network_devices_panel.h"
#include "network_page.h"
#include "phone_controls_page.h"

#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

using namespace zelvora::test;
using quillon::Json;

namespace {

// Both shared files carry this id. The delete route matches by pattern, so the test does not
// depend on which of them is deleted.
const char *const kTransferId = "0123456789abcdef0123456789abcdef01234567";

// Four devices in four states: this computer (dev-1), a trusted host that is offline, a forgotten
// laptop and a blocked phone. A change here shifts the row counts the slots expect.
Json devicesReply()
{
    // The time is taken at the call, in seconds, because last_seen has to lie in the recent past
    // whenever the test runs.
    Json now = double(QDateTime::currentSecsSinceEpoch());
    Json list = Json::parse(R"([
        {"id": "dev-1", "name": "Мой пульт", "kind": "console", "platform": "linux", "form": "desktop",
         "trusted": true, "online": true},
        {"id": "install-ab12-cd34-ef56-7890", "name": "Домашний ПК", "kind": "host", "platform": "windows",
         "trusted": true, "online": false},
        {"id": "dev-3", "name": "Старый ноутбук", "kind": "host", "platform": "linux", "form": "laptop",
         "access_state": "forgotten", "lifecycle_generation": 7},
        {"id": "dev-4", "name": "Чужой телефон", "platform": "android", "form": "phone", "access_state": "blocked",
         "online": true}])");
    // The offline host was last seen five minutes ago.
    list[1]["last_seen"] = now.get<double>() - 300;
    return list;
}

// The relay's answers for a signed-in owner. networkRoutes() marks the routes given here as
// needing the session and adds the devices, the profile and the sign-in exchange.
Json pageRoutes()
{
    Json routes = Json::array();
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/devices/dev-3/lifecycle"), 200, Json::object()));
    // The first item is named like a task file, which the page must hide; the second is an
    // ordinary 3 MB file that may be deleted. So two items arrive and one card is shown.
    Json shared = Json::parse(R"({"items": [
        {"id": "", "name": "Фото-задание-0123456789abcdef0123456789abcdef.json", "size": 10, "state": "ready"},
        {"id": "", "name": "отчёт.pdf", "size": 3145728, "state": "ready", "can_delete": true}]})");
    // The raw string cannot take in the constant, so the ids are filled in afterwards.
    shared["items"][0]["id"] = kTransferId;
    shared["items"][1]["id"] = kTransferId;
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/files/shared"), 200, shared));
    // The route is made with an empty path, which is then replaced by a pattern, so a delete of a
    // transfer gets 404 whatever its id. Code that walks the routes must therefore allow for one
    // without "path".
    Json missing = route(QStringLiteral("DELETE"), QString(), 404, Json::parse(R"({"detail": "Не найдено"})"));
    missing.erase("path");
    missing["pattern"] = "/api/transfers/.*";
    routes.push_back(missing);
    return networkRoutes(devicesReply(), "Дом и работа", routes);
}

// The host's protected store that refuses writes once told to.
class FailingVaultStore final : public quillon::OSDeviceStore {
public:
    // Off at first, so a sign-in can store its session; a test turns it on once the page is up.
    bool failWrites = false;

    // Reads go on working after writes have begun to fail.
    QCoro::Task<std::optional<QString>> read(const QString &key) override { co_return co_await _values.read(key); }
    QCoro::Task<> write(const QString &key, const QString &value) override
    {
        // The check comes before the inner write, so a refused write leaves the earlier value in
        // place. The text of the error is what the page is expected to show.
        if (failWrites)
            throw quillon::UserError(QStringLiteral("Защищённое хранилище недоступно"));
        co_await _values.write(key, value);
    }

private:
    quillon::MemoryDeviceStore _values;
};

// Like shown(), but returns all the matches, for widgets that repeat under one name, such as file
// cards.
template <typename T>
QList<T *> allShown(QWidget *root, const QString &name)
{
    QList<T *> result;
    for (T *child : root->findChildren<T *>(name)) {
        if (child->isVisibleTo(root))
            result.push_back(child);
    }
    return result;
}

// Empty both when the label is missing and when it is hidden, so a non-empty result means the
// owner can read it.
QString statusOf(QWidget *page)
{
    auto *status = page->findChild<QLabel *>(QStringLiteral("networkStatus"));
    return status && status->isVisibleTo(page) ? status->text() : QString();
}

// The id of the first dark palette, or an empty string when there is none.
QString darkPalette()
{
    for (const quillon::AppearancePalette &palette : quillon::appearancePalettes()) {
        if (palette.dark)
            return palette.id;
    }
    return {};
}

} // namespace

// Each slot makes its own relay and link and disposes of the link at its end, so no session passes
// from one slot to the next.
class NetworkPageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A console run: the sign-in form, a sign-in by clicks, the devices of
    // the network and a host's details; restoring a forgotten device names
    // the generation the list showed.
    void consoleSignsInAndManagesDevices()
    {
        // PageRig would sign in by itself, and this run has to start at the form, so the parts are
        // put together here.
        LinkRig rig;
        // The rig has a clock of its own; it is set to the real time because last_seen in the
        // device list is taken from the real clock.
        rig.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
        RelayStandIn relay;
        relay.setState(ownerAccountState());
        relay.setRoutes(pageRoutes());
        const auto link = rig.link(relay.base(), true);
        auto appearance = quillon::AppearanceController::memory();
        auto *page = new quillon::NetworkPage(*link, true, 1);
        quillon::AppearanceApp root(appearance.get(), page, quillon::consoleBaseTheme(), QStringLiteral("pellicor"));
        root.resize(720, 1100);
        root.show();

        // Looked up without regard to visibility: the bar exists before the sign-in but is hidden
        // until then.
        auto *nav = page->findChild<QTabBar *>(QStringLiteral("consoleNavigation"));
        QTRY_VERIFY(shown<QWidget>(page, QStringLiteral("signInForm")));
        QVERIFY(!nav->isVisibleTo(page));
        // shown() returns nullptr for a widget that is hidden as well as for one that was never
        // built, so these checks accept either.
        QVERIFY(!shown<QWidget>(page, QStringLiteral("messagingSettingsLink")));
        QCOMPARE(page->findChild<QLineEdit *>(QStringLiteral("deviceNameField"))->text(),
                 QStringLiteral("Пульт на компьютере"));
        QCOMPARE(page->findChild<QLabel *>(QStringLiteral("networkHeading"))->text(), QStringLiteral("Вход в вашу сеть"));
        shot(&root, QStringLiteral("console-signed-out"));

        QTest::keyClicks(page->findChild<QLineEdit *>(QStringLiteral("accountNameField")), QStringLiteral("owner"));
        QTest::keyClicks(page->findChild<QLineEdit *>(QStringLiteral("passwordField")), QStringLiteral("secret"));
        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("signInSubmit")), Qt::LeftButton);
        // The sign-in gets 20 seconds instead of the usual five of QTRY_VERIFY.
        QTRY_VERIFY_WITH_TIMEOUT(link->signedIn(), 20000);
        QTRY_VERIFY(nav->isVisibleTo(page));
        // Being signed in does not mean the page has finished its task; the checks below wait
        // until it is idle.
        QTRY_VERIFY(!page->view()->busy());
        // A successful sign-in must not leave the password in the field. After a failed one it
        // stays, as registrationThenFailedSignIn() checks.
        QVERIFY(page->findChild<QLineEdit *>(QStringLiteral("passwordField"))->text().isEmpty());
        QVERIFY(shown<QWidget>(page, QStringLiteral("phoneControlsSlot")));
        // The conversation is in front after the sign-in, so its controls must be polling now; the
        // tab switches below turn that off and on again.
        auto *controls = page->findChild<quillon::PhoneControls *>(QStringLiteral("phoneControls"));
        QVERIFY(controls && controls->state().polling());

        clickTab(nav, quillon::kConsoleSettingsTab);
        // The console page behind the settings asks the relay nothing.
        QVERIFY(!controls->state().polling());
        QTRY_VERIFY(shown<QWidget>(page, QStringLiteral("networkDevicesTile")));
        QVERIFY(shown<QWidget>(page, QStringLiteral("accountCard")));
        QVERIFY(shown<QWidget>(page, QStringLiteral("refreshDevices")));
        // The switch belongs to the studio's page, where desktopTabsFilesAndSignOut() expects it
        // to be shown.
        QVERIFY(!shown<QWidget>(page, QStringLiteral("relaySwitch")));
        QVERIFY(!shown<QWidget>(page, QStringLiteral("relayLine")));
        QVERIFY(!shown<QWidget>(page, QStringLiteral("devicePairingCardSlot")));
        QCOMPARE(page->findChild<QLabel *>(QStringLiteral("networkHeading"))->text(), QStringLiteral("Настройки пульта"));
        shot(&root, QStringLiteral("console-settings"));
        // A back key on the settings returns to the conversation.
        QTest::keyClick(page->view(), Qt::Key_Escape);
        QCOMPARE(page->view()->consoleTab(), int(quillon::kConversationTab));
        QVERIFY(controls->state().polling());
        clickTab(nav, quillon::kConsoleSettingsTab);

        // The page does not open a further page itself but hands it over in a signal. The click
        // delivers that signal before it returns, so the pointer can be read at once, without
        // waiting.
        QWidget *pushed = nullptr;
        connect(page, &quillon::NetworkPage::pageRequested, this, [&pushed](QWidget *w) { pushed = w; });
        QTest::mouseClick(shown<QPushButton>(page, QStringLiteral("networkDevicesTile")), Qt::LeftButton);
        // The cast gives nullptr both when nothing was pushed and when another kind of page was,
        // so one check covers the two cases.
        auto *devices = qobject_cast<quillon::NetworkDevicesPage *>(pushed);
        QVERIFY(devices);
        // The pushed page needs a window of its own here, as there is no host application to place
        // it.
        quillon::AppearanceApp devicesRoot(appearance.get(), devices, quillon::consoleBaseTheme(),
                                           QStringLiteral("Моя сеть"));
        devicesRoot.resize(720, 1100);
        devicesRoot.show();
        // Two of the four devices count as known; the forgotten laptop is looked for in its own
        // list further down. The summary below must give the same number.
        QTRY_COMPARE(shownRows(devices, QStringLiteral("knownDevices")), 2);
        QTRY_VERIFY(!devices->busy());
        // The panel redraws on every change of the link: read what is shown now.
        const auto shownText = [devices](const QString &name) {
            QLabel *label = shown<QLabel>(devices, name);
            return label ? label->text() : QString();
        };
        QTRY_COMPARE(shownText(QStringLiteral("networkName")), QStringLiteral("Дом и работа"));
        QTRY_COMPARE(shownText(QStringLiteral("networkSummary")), QStringLiteral("Аккаунт: owner\n2 устройств"));
        QAbstractItemView *known = shownList(devices, QStringLiteral("knownDevices"));
        // The code shown is a short form of the id: "install-ab12-cd34-ef56-7890" becomes
        // "AB12CD34EF56", without the prefix, the dashes and the last group. In the same way
        // "dev-3" appears as "DEV3" in the restore dialog.
        QStringList codes;
        for (int row = 0; row < known->model()->rowCount(); ++row)
            codes << rowValue(known->model()->index(row, 0), "code").toString();
        QVERIFY(codes.contains(QStringLiteral("№ AB12CD34EF56")));
        QVERIFY(shown<QWidget>(devices, QStringLiteral("forgottenList")));
        shot(&devicesRoot, QStringLiteral("console-devices"));

        const QModelIndex host = deviceRow(known, QStringLiteral("install-ab12-cd34-ef56-7890"));
        QVERIFY(host.isValid());
        QVERIFY(clickRowArea(known, host, QStringLiteral("details")));
        QDialog *details = nullptr;
        QTRY_VERIFY((details = devices->findChild<QDialog *>(QStringLiteral("deviceDetails"))));
        QCOMPARE(details->findChild<QLabel *>(QStringLiteral("detailsId"))->text(),
                 QStringLiteral("install-ab12-cd34-ef56-7890"));
        // The host is trusted already, so its details offer to block it and have no approval
        // button.
        QVERIFY(details->findChild<QPushButton *>(QStringLiteral("lifecycle_block")));
        QVERIFY(!details->findChild<QPushButton *>(QStringLiteral("approveDevice")));
        shot(details, QStringLiteral("console-device-details"));
        details->close();

        // The forgotten devices are folded away; their list is shown after this click.
        QTest::mouseClick(shown<QToolButton>(devices, QStringLiteral("forgottenListToggle")), Qt::LeftButton);
        QAbstractItemView *forgotten = nullptr;
        QTRY_VERIFY((forgotten = shownList(devices, QStringLiteral("forgottenDevices"))));
        QTRY_VERIFY(deviceRow(forgotten, QStringLiteral("dev-3")).isValid());
        relay.clearLog();
        QVERIFY(clickRowArea(forgotten, deviceRow(forgotten, QStringLiteral("dev-3")), QStringLiteral("restore")));
        QDialog *confirm = nullptr;
        QTRY_VERIFY((confirm = devices->findChild<QDialog *>(QStringLiteral("deviceLifecycleDialog"))));
        QCOMPARE(confirm->findChild<QLabel *>(QStringLiteral("dialogTitle"))->text(),
                 QStringLiteral("Восстановить устройство?"));
        QVERIFY(confirm->findChild<QLabel *>(QStringLiteral("dialogText"))->text().startsWith(
            QStringLiteral("Старый ноутбук · № DEV3\n\n")));
        QTest::mouseClick(confirm->findChild<QPushButton *>(QStringLiteral("dialogConfirm")), Qt::LeftButton);
        QTRY_VERIFY(relay.requests().contains(QStringLiteral("POST /api/devices/dev-3/lifecycle")));
        // The wait above guarantees at least one matching entry, without which this loop would
        // pass having compared nothing. The body is parsed first so that key order and spacing do
        // not matter. Generation 7 is the one devicesReply() gave for dev-3.
        for (const Json &entry : relay.log()) {
            if (entry["path"] == "/api/devices/dev-3/lifecycle")
                JSON_COMPARE(Json::parse(entry["body"].get<std::string>()),
                             Json::parse(R"({"action": "restore", "expected_generation": 7})"));
        }
        // The page is deleted only once its task has ended, and while the link it works on still
        // exists.
        QTRY_VERIFY(!devices->busy());
        delete devices;
        link->dispose();
    }

    // The own row of a studio computer: its power menu offers only what
    // works here, the shutdown asks first and takes the local path (no
    // network shutdown, so the network's switches, all off here, do not
    // stop it), and «Настройка и проверка» brings the local wake settings
    // forward. The system's power-off is the wake tools' stand-in.
    void ownRowPowerMenu()
    {
        // Declared before the rig, so it outlives the link that may call on it, and its record of
        // calls can be read to the end.
        WakeMachine machine;
        machine.save();
        Json routes = pageRoutes();
        // value() with a default is needed because the delete route has a pattern and no path.
        for (Json &entry : routes)
            if (entry.value("path", Json()) == "/api/devices") {
                // As a host, dev-1 gets a row among the resource hosts. That makes two rows, where
                // desktopTabsFilesAndSignOut() sees one with dev-1 as a console.
                entry["body"][0]["kind"] = "host";
                entry["body"][0]["name"] = "Этот ПК";
            }
        PageRig rig(routes, QStringLiteral("Этот ПК"));
        QVERIFY(rig.link->signedIn() && rig.link->trusted());
        auto *page = rig.open(1100, 1200);
        auto *tabs = page->findChild<QTabBar *>(QStringLiteral("networkTabs"));
        clickTab(tabs, quillon::kFilesSection);
        auto *resources = shown<quillon::DeviceResourcesPanel>(page, QStringLiteral("deviceResourcesPanel"));
        QVERIFY(resources);
        QTRY_COMPARE(shownRows(resources, QStringLiteral("resourceHosts")), 2);
        // This computer's own row: nothing to switch on, a shutdown asked
        // first and taken locally, never sent anywhere.
        rig.relay.clearLog();
        // Opened from the row's power button each time.
        const auto ownMenu = [&] { return openPowerMenu(resources, rig.link->deviceId().value_or(QString())); };
        QMenu *menu = ownMenu();
        QVERIFY(menu);
        // Names and the disabled mark are folded into one list, so a single comparison covers
        // which entries there are, their order and whether they can be chosen.
        QStringList entries;
        for (QAction *action : menu->actions())
            entries << action->objectName() + (action->isEnabled() ? QString() : QStringLiteral(" (off)"));
        QCOMPARE(entries, QStringList({QStringLiteral("powerOnOwn (off)"), QStringLiteral("powerOff"), QStringLiteral("powerSettings")}));
        // Looked up afresh at each use: the box is destroyed after an answer, and a kept pointer
        // would dangle.
        const auto question = [resources] { return resources->findChild<QMessageBox *>(); };
        choose(menu, "powerOff");
        QTRY_VERIFY(question());
        QCOMPARE(question()->windowTitle(), QStringLiteral("Выключить этот компьютер?"));
        shot(question(), QStringLiteral("desktop-own-shutdown-question"));
        // The buttons are found by their label, the same one the owner reads.
        for (QAbstractButton *button : question()->buttons())
            if (button->text() == QStringLiteral("Назад"))
                button->click();
        QTRY_VERIFY(!question());
        // Going back leaves no notice, so the notice checked after the second attempt can only
        // come from that attempt.
        QCOMPARE(resources->notice(), QString());
        QVERIFY((menu = ownMenu()));
        choose(menu, "powerOff");
        QTRY_VERIFY(question());
        for (QAbstractButton *button : question()->buttons())
            if (button->text() == QStringLiteral("Выключить"))
                button->click();
        // The local shutdown path takes it without the network's switches.
        QTRY_COMPARE(resources->notice(),
                     QStringLiteral("Запрос штатного выключения принят. Выключение ещё не подтверждено."));
        shot(rig.root.get(), QStringLiteral("desktop-own-shutdown-accepted"));
        // The accepted shutdown is already on record in the controller, though the system has not
        // been asked yet.
        QVERIFY(rig.link->controller().powerTestId().has_value());
        // 700 ms after its answer the system is asked, once.
        rig.links.clock.advance(700);
        QTRY_VERIFY_WITH_TIMEOUT(machine.calls().count(R"(["systemctl", "poweroff"])") == 1, 20000);
        // The filter matches any request whose text contains "resource", so this rules out reads
        // as well as actions since the log was cleared.
        QVERIFY(rig.relay.requests().filter(QStringLiteral("resource")).isEmpty());
        // «Настройка и проверка» brings the local wake settings forward, no page.
        int pages = 0;
        // The connection is kept so it can be cut below: the lambda holds a reference to a local
        // counter that goes out of scope before the rig does.
        const QMetaObject::Connection counting =
            connect(resources, &quillon::DeviceResourcesPanel::pageRequested, this, [&pages](QWidget *page) {
                ++pages;
                // A page handed over here has no other taker. It is deleted later, not at once,
                // since its sender is still in the middle of the signal.
                page->deleteLater();
            });
        QVERIFY((menu = ownMenu()));
        choose(menu, "powerSettings");
        disconnect(counting);
        QCOMPARE(pages, 0);
        // With nothing in focus the comparison sees an empty name and fails readably instead of
        // going through a null pointer.
        QCOMPARE(rig.root->focusWidget() ? rig.root->focusWidget()->objectName() : QString(), QStringLiteral("localWakeSwitch"));
        shot(rig.root.get(), QStringLiteral("desktop-own-row-wake-settings"));
        rig.link->dispose();
    }

    // The studio's page on every tab, light and dark; the shared files list
    // hides task files and shows a refused delete; leaving the account asks
    // first.
    void desktopTabsFilesAndSignOut()
    {
        PageRig rig(pageRoutes());
        QVERIFY(rig.link->signedIn() && rig.link->trusted());
        auto *page = rig.open(1100, 1200);
        auto *tabs = page->findChild<QTabBar *>(QStringLiteral("networkTabs"));
        QCOMPARE(tabs->currentIndex(), 1);
        // The devices arrive after the window is shown, so the count is awaited.
        QTRY_COMPARE(shownRows(page, QStringLiteral("knownDevices")), 2);
        QVERIFY(shown<QWidget>(page, QStringLiteral("relaySwitch")));
        // The console's page is never shown on the studio's: none is built.
        QVERIFY(!page->findChild<quillon::PhoneControls *>());

        clickTab(tabs, quillon::kFilesSection);
        auto *files = page->findChild<quillon::FileExchangePage *>();
        // The page's own list holds both files, the task file included; the hiding happens when
        // cards are made, which is why one card is expected below.
        QTRY_VERIFY(files && files->items().size() == 2);
        // The files list polls while its tab is in front only.
        auto *filesPoll = files->findChild<QTimer *>(QStringLiteral("fileExchangeRefresh"));
        QVERIFY(filesPoll && filesPoll->isActive());
        clickTab(tabs, quillon::kNetworkSection);
        QVERIFY(!filesPoll->isActive());
        // Cleared while the files tab is in the background, so the request found below was made
        // after the return to it.
        rig.relay.clearLog();
        clickTab(tabs, quillon::kFilesSection);
        QVERIFY(filesPoll->isActive());
        QTRY_VERIFY(rig.relay.requests().contains(QStringLiteral("GET /api/files/shared")));
        QTRY_COMPARE(allShown<QWidget>(page, QStringLiteral("sharedFileCard")).size(), 1);
        QVERIFY(!shown<QWidget>(page, QStringLiteral("fileEmpty")));
        auto *resources = shown<quillon::DeviceResourcesPanel>(page, QStringLiteral("deviceResourcesPanel"));
        QVERIFY(resources);
        // The trusted Windows computer alone: dev-1 is a console here, dev-3 is forgotten and
        // dev-4 is blocked and has no kind.
        QTRY_COMPARE(shownRows(resources, QStringLiteral("resourceHosts")), 1);
        // This computer's own power is never sent anywhere: its shutdown asks first.
        rig.relay.clearLog();
        // Called directly because dev-1 has no row in this list, and so no power button to click.
        resources->power(QStringLiteral("dev-1"), QStringLiteral("off"));
        QMessageBox *asked = nullptr;
        QTRY_VERIFY((asked = resources->findChild<QMessageBox *>()));
        for (QAbstractButton *button : asked->buttons())
            if (button->text() == QStringLiteral("Назад"))
                button->click();
        QTRY_VERIFY(!resources->findChild<QMessageBox *>());
        QVERIFY(rig.relay.requests().filter(QStringLiteral("resource")).isEmpty());
        // The list redraws when its reread answers: a card made then shows on the loop's next pass.
        QPushButton *remove = nullptr;
        QTRY_VERIFY((remove = shown<QPushButton>(page, QStringLiteral("sharedFileDelete"))));
        QTest::mouseClick(remove, Qt::LeftButton);
        // The 404 comes from the pattern route in pageRoutes(), and its number must reach the
        // message.
        QTRY_COMPARE(files->message().value_or(QString()), QStringLiteral("Удаление не выполнено (404)"));
        // The tabs are walked through once the refused delete has fully ended.
        QTRY_VERIFY(!files->busy());

        // The empty id stands for the look the window opened with, so no palette is applied on the
        // first pass. The dark one stays on for the rest of the slot.
        for (const QString &look : {QString(), darkPalette()}) {
            if (!look.isEmpty())
                awaitTask(rig.appearance->apply(look));
            const QString tone = look.isEmpty() ? QStringLiteral("light") : QStringLiteral("dark");
            for (int tab = 0; tab < tabs->count(); ++tab) {
                clickTab(tabs, tab);
                // Tab indexes and section numbers have to agree; clickTab() is given section
                // constants elsewhere on that ground.
                QTRY_COMPARE(page->view()->desktopSection(), tab);
                shot(rig.root.get(), QStringLiteral("desktop-tab%1-%2").arg(tab).arg(tone));
            }
        }
        QCOMPARE(page->findChild<QLabel *>(QStringLiteral("networkPageTitle"))->text(),
                 QStringLiteral("Настройки Зельворы"));

        // The account button returns to the network tab.
        QTest::mouseClick(page->findChild<QToolButton *>(QStringLiteral("accountButton")), Qt::LeftButton);
        QCOMPARE(tabs->currentIndex(), int(quillon::kNetworkSection));

        QTest::mouseClick(shown<QPushButton>(page, QStringLiteral("logoutAccount")), Qt::LeftButton);
        QDialog *leave = nullptr;
        QTRY_VERIFY((leave = page->findChild<QDialog *>(QStringLiteral("leaveAccountDialog"))));
        QCOMPARE(leave->findChild<QLabel *>(QStringLiteral("dialogTitle"))->text(), QStringLiteral("Выйти из PELLICOR?"));
        // Emptied before the cancel, so the missing logout request below speaks for this dialog.
        rig.relay.clearLog();
        QTest::mouseClick(leave->findChild<QPushButton *>(QStringLiteral("dialogCancel")), Qt::LeftButton);
        // Waiting for the dialog to be gone also keeps the next lookup from finding this one
        // again.
        QTRY_VERIFY(!page->findChild<QDialog *>(QStringLiteral("leaveAccountDialog")));
        QVERIFY(rig.link->signedIn());
        QVERIFY(!rig.relay.requests().contains(QStringLiteral("POST /api/logout")));

        QTest::mouseClick(shown<QPushButton>(page, QStringLiteral("logoutAccount")), Qt::LeftButton);
        QTRY_VERIFY((leave = page->findChild<QDialog *>(QStringLiteral("leaveAccountDialog"))));
        QTest::mouseClick(leave->findChild<QPushButton *>(QStringLiteral("dialogConfirm")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.link->signedIn(), 20000);
        QTRY_COMPARE(statusOf(page), QStringLiteral("Вы вышли из аккаунта PELLICOR."));
        QTRY_VERIFY(shown<QWidget>(page, QStringLiteral("signInForm")));
        // findChild() finds hidden widgets too, so nullptr means that signing out destroyed the
        // files page and its polling with it.
        QVERIFY(!page->findChild<quillon::FileExchangePage *>());
        shot(rig.root.get(), QStringLiteral("desktop-signed-out-dark"));
        rig.link->dispose();
    }

    // The server field is applied before the sign-in, also when it fails; a
    // registration that passes and a sign-in that fails leave the form in
    // sign-in mode with the failure.
    void registrationThenFailedSignIn()
    {
        LinkRig rig;
        rig.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
        RelayStandIn relay;
        Json routes = Json::array();
        // Registration is the one route given, so the sign-in that follows it has nothing to
        // succeed with.
        routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/register"), 200, Json::object()));
        relay.setRoutes(routes);
        // The link starts at an address other than the relay's; the server field has to move it
        // there, which the comparison of the two bases below proves.
        const auto link = rig.link(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        // On the stack and declared after the link, so the page is gone before the link it refers
        // to.
        quillon::NetworkPage page(*link, false, 1);
        page.resize(900, 1200);
        page.show();
        quillon::NetworkPageView *view = page.view();
        view->setRegistering(true);
        page.findChild<QLineEdit *>(QStringLiteral("accountNameField"))->setText(QStringLiteral("owner"));
        page.findChild<QLineEdit *>(QStringLiteral("passwordField"))->setText(QStringLiteral("0123456789"));
        page.findChild<QLineEdit *>(QStringLiteral("passwordRepeatField"))->setText(QStringLiteral("0123456789"));
        page.findChild<QLineEdit *>(QStringLiteral("serverField"))->setText(relay.base().toString());
        QCOMPARE(page.findChild<QPushButton *>(QStringLiteral("signInSubmit"))->text(), QStringLiteral("Создать аккаунт"));
        // Switching the mode clears the repeat but keeps name and password.
        view->setRegistering(false);
        // Off and on again, which is enough to empty the repeat field; it is filled in once more
        // before the form is sent.
        view->setRegistering(true);
        QVERIFY(page.findChild<QLineEdit *>(QStringLiteral("passwordRepeatField"))->text().isEmpty());
        QCOMPARE(page.findChild<QLineEdit *>(QStringLiteral("passwordField"))->text(), QStringLiteral("0123456789"));
        page.findChild<QLineEdit *>(QStringLiteral("passwordRepeatField"))->setText(QStringLiteral("0123456789"));
        QTest::mouseClick(page.findChild<QPushButton *>(QStringLiteral("signInSubmit")), Qt::LeftButton);
        // The note that the account was created appears between the two steps. Leaving it out of
        // the condition keeps the wait from ending before the sign-in has failed.
        QTRY_VERIFY_WITH_TIMEOUT(!view->busy() && !statusOf(&page).isEmpty() &&
                                     statusOf(&page) != QStringLiteral("Аккаунт создан. Если вход прервался, нажмите «Войти»."),
                                 20000);
        QCOMPARE(link->base(), relay.base());
        QVERIFY(relay.requests().contains(QStringLiteral("POST /api/register")));
        // The account exists now, so the form offers to sign in, with the password kept for
        // another try.
        QVERIFY(!view->registering());
        QCOMPARE(page.findChild<QPushButton *>(QStringLiteral("signInSubmit"))->text(), QStringLiteral("Войти"));
        QCOMPARE(page.findChild<QLineEdit *>(QStringLiteral("passwordField"))->text(), QStringLiteral("0123456789"));
        QVERIFY(!link->signedIn());
        link->dispose();
    }

    // A sign-out whose vault write fails keeps the session and shows why.
    void signOutWithAFailingVault()
    {
        LinkRig rig;
        // Installed before the link is made and while writes still succeed, so that the session
        // adopted below can be stored.
        const auto store = std::make_shared<FailingVaultStore>();
        quillon::NetworkLink::useDeviceStore(store);
        RelayStandIn relay;
        relay.setRoutes(accountRoutes());
        const auto link = rig.link(relay.base());
        // Adopts a ready sign-in result, so the slot needs neither the form nor a password.
        awaitTask(link->adoptIdentity(signInResult()));
        quillon::NetworkPage page(*link, false, 1);
        page.resize(900, 1200);
        page.show();
        // From here on the vault refuses to be changed, so the sign-out is the first thing to meet
        // the failure.
        store->failWrites = true;
        QPushButton *logout = nullptr;
        QTRY_VERIFY((logout = shown<QPushButton>(&page, QStringLiteral("logoutAccount"))));
        QTest::mouseClick(logout, Qt::LeftButton);
        QDialog *leave = nullptr;
        QTRY_VERIFY((leave = page.findChild<QDialog *>(QStringLiteral("leaveAccountDialog"))));
        QTest::mouseClick(leave->findChild<QPushButton *>(QStringLiteral("dialogConfirm")), Qt::LeftButton);
        // The relay is told of the sign-out even though the vault fails; the session that remains
        // is the local one.
        QTRY_VERIFY_WITH_TIMEOUT(relay.requests().contains(QStringLiteral("POST /api/logout")), 20000);
        QTRY_VERIFY(!page.view()->busy());
        // The page may put words of its own around the reason, so the text is searched for and not
        // compared whole.
        QVERIFY(statusOf(&page).contains(QStringLiteral("Защищённое хранилище недоступно")));
        QVERIFY(link->signedIn());
        // The session must survive on disk as well as in memory, or the next start would find the
        // owner signed out.
        QVERIFY(QFile::exists(rig.file(quillon::NetworkLink::kSessionFile)));
        shot(&page, QStringLiteral("sign-out-vault-failed"));
        link->dispose();
    }

};

ZELVORA_TEST(NetworkPageTest)
#include "page_test.moc"
