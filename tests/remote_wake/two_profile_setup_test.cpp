// The console sets up remote start of the host by clicks on its network
// page: the setup page checks the host, runs the sleep test against the
// host's scripted wake host, and a manual wake then finds it connected.

#include "../device_resources/resource_rig.h"
#include "../device_resources/wake_host_fake.h"
#include "wake_fixtures.h"
#include "wake_machine.h"

#include "device_resources_ui.h"
#include "item_views.h"
#include "local_resource_store.h"
#include "network_page.h"
#include "network_page_rules.h"
#include "remote_wake_client.h"
#include "remote_wake_manual_control.h"
#include "remote_wake_setup_page.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace {

// The host's offer, its augment reply and the console's route all use this one value, so that they
// describe the same configuration.
const std::string kConfiguration(64, 'c');
const std::string kProfile(64, 'a');
const std::string kRevision(64, 'b');

Json setupRoute(const char *method, const char *pattern, const char *action)
{
    Json r = Json::object();
    r["method"] = method;
    r["pattern"] = pattern;
    r["action"] = action;
    return r;
}

// A scripted wake host that echoes what each request names.
struct EchoWakeHost : RecordingWakeHost {
    using RecordingWakeHost::RecordingWakeHost;
    // A Unix time set by the test from the rig's clock before requests arrive. It is a snapshot
    // and does not follow later clock advances; left at 0, reserve would give an expiry of 3600,
    // long past.
    qint64 now = 0;
    // Empty until prepare runs, then the id of the last test asked for; the test compares it with
    // the recorded replies.
    QString preparedTest;

    // Accepts any reservation and returns the caller's own signal_id, so the reply fits the
    // request whatever id was generated. The arguments are taken by value, so they live in the
    // coroutine's own frame.
    QCoro::Task<Json> reserve(Json v, Json i, Json s) override
    {
        calls.push_back(Call{QStringLiteral("reserve"), v, i, s});
        Json reply = Json::object();
        reply["reserved"] = true;
        reply["signal_id"] = v["signal_id"];
        reply["expires"] = now + 3600;
        co_return reply;
    }
    // Plays the whole sleep in one step: nothing really sleeps, but the stored augment reply is
    // edited so that later probes look like those of a computer that slept and woke. That reply
    // must already hold a sleep_counter, or reading it as a number throws.
    QCoro::Task<Json> prepare(Json v, Json i) override
    {
        calls.push_back(Call{QStringLiteral("prepare"), v, i, nullptr});
        preparedTest = QString::fromStdString(v["test_id"].get<std::string>());
        // The computer sleeps and wakes: its next probes show the test.
        Json &augment = results[QStringLiteral("augment")];
        augment["prepared_test"] = v["test_id"];
        augment["confirmed_mode"] = v["mode"];
        // The test starts the counter at 3, so the first prepare makes it 4, while boot and
        // hibernate_counter stay as they were. That leaves the traces of a sleep, not of a restart
        // or hibernation.
        augment["sleep_counter"] = augment["sleep_counter"].get<qint64>() + 1;
        Json reply = Json::object();
        reply["prepared"] = true;
        reply["test_id"] = v["test_id"];
        co_return reply;
    }
};

// Hidden widgets are skipped, so finding the sleep-test button through this also proves that the
// page shows it. Null means that no match is shown.
template <typename T>
T *setupShown(QWidget *root, const QString &name)
{
    for (T *child : root->findChildren<T *>(name))
        if (child->isVisibleTo(root))
            return child;
    return nullptr;
}

void setupShot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

} // namespace

class TwoProfileSetupTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void consoleSetsUpAndWakesTheHost();
};

void TwoProfileSetupTest::consoleSetsUpAndWakesTheHost()
{
    WakeMachine machine;
    machine.adapter(QStringLiteral("eth0"), QStringLiteral("0000:01:00.0"), QStringLiteral("aa:bb:cc:dd:ee:01"),
                    Json::array({Json::array({"192.168.1.3", 24})}), "pumbg", "g");
    machine.save();

    RelayStandIn relay;
    Json state = Json::object();
    state["bridge_ready"] = true;
    state["devices_by_token"]["token-host-0123456789abcdef"] = profileAccount("host-1");
    state["devices_by_token"]["token-console-0123456789abcdef"] = profileAccount("console-1");
    relay.setState(state);
    Json devices = Json::array();
    devices.push_back(Json::parse(R"({"id": "host-1", "name": "Рабочий ПК", "kind": "host", "trusted": true, "revoked": false, "online": true})"));
    devices.push_back(Json::parse(R"({"id": "console-1", "name": "Пульт", "kind": "phone", "trusted": true, "revoked": false, "online": true})"));
    // Sends the complete route table again with another device list. The test uses it later to
    // report the host offline while the other answers stay the same.
    const auto serve = [&relay](const Json &list) {
        Json routes = Json::array();
        routes.push_back(setupRoute("GET", "/api/me", "me"));
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, list));
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 404, Json::parse(R"({"detail": "Не найдено"})")));
        routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/auto-host/pulse"), 200, Json::object()));
        routes.push_back(setupRoute("POST", "/api/resource-actions", "resource_post"));
        routes.push_back(setupRoute("GET", "/api/resource-actions/[A-Za-z0-9_-]+", "resource_poll"));
        routes.push_back(setupRoute("GET", "/api/resource-capabilities/[a-z0-9-]+", "resource_online"));
        // Reading is enough here: the test signs the permission itself and puts it into the
        // relay's state, so no post is served.
        routes.push_back(setupRoute("GET", "/api/wake-permission/.+", "wake_permission"));
        relay.setRoutes(routes);
    };
    serve(devices);

    LinkRig hostRig;
    std::unique_ptr<NetworkLink> host = hostRig.link(relay.base(), false);
    host->setCallTimeouts(600'000, 600'000);
    // The host's side is scripted as well in this test, so a request to sleep ends in prepare and
    // only changes stored replies.
    auto *hostWake = new EchoWakeHost(*host);
    awaitTask(host->adoptIdentity(profileIdentity("token-host-0123456789abcdef", "host-1")));
    LinkRig consoleRig;
    std::unique_ptr<NetworkLink> console = consoleRig.link(relay.base(), true);
    console->setCallTimeouts(600'000, 600'000);
    // The console is its own LAN's mediator.
    auto *consoleWake = new EchoWakeHost(*console);
    awaitTask(console->adoptIdentity(profileIdentity("token-console-0123456789abcdef", "console-1")));
    awaitTask(console->refresh());

    const KeyPair owner;
    const std::string hostKey = awaitTask(host->deviceVault().publicKey()).toStdString();
    const std::string consoleKey = awaitTask(console->deviceVault().publicKey()).toStdString();
    // Each side learns the other's public key here. The host's key is also the target_key of the
    // console's route below, and its vault signs the permission.
    pairPeer(*console, "console-1", consoleKey, "host-1", hostKey, owner, consoleRig.clock.unixSeconds());
    pairPeer(*host, "host-1", hostKey, "console-1", consoleKey, owner, hostRig.clock.unixSeconds());
    QVERIFY(waitUntil([&] { return host->bridgeReady(); }, 15'000));

    // The host allows the check and publishes its wake permission.
    quillon::LocalResourceStore hostStore(hostRig.profile, QStringLiteral("net-1"), QStringLiteral("host-1"));
    // Settings are read, changed in one key and saved whole, which keeps the host's other
    // settings.
    Json access = hostStore.settings();
    access["wake_enabled"] = true;
    hostStore.save(access);
    PermissionTerms terms;
    // Issued by the host's own rig clock instead of the real time, so the permission's age is
    // measured in the same time the link runs on.
    terms.issued = hostRig.clock.unixSeconds();
    Json permissions = Json::object();
    // Signed by the host's vault, whose public key the console received in pairPeer.
    permissions["wake_permissions"]["host-1"] = awaitTask(host->deviceVault().sign(permissionEnvelope(terms)));
    permissions["wake_transport"]["host-1"] = 2;
    relay.setState(permissions);

    // Has to be set before the first reservation, as reserve counts its expiry from it.
    hostWake->now = hostRig.clock.unixSeconds();
    consoleWake->now = consoleRig.clock.unixSeconds();
    Json offer = Json::object();
    offer["configuration"] = kConfiguration;
    offer["offer_proof"] = Json::parse(R"({"body": "b2ZmZXI=", "signature": "c2ln"})");
    hostWake->results[QStringLiteral("offer")] = offer;
    Json augment = Json::object();
    augment["protocol"] = 1;
    augment["configuration"] = kConfiguration;
    augment["boot"] = std::string(64, '1');
    // Starting values for the comparison before and after the sleep; prepare raises the first one
    // only.
    augment["sleep_counter"] = 3;
    augment["hibernate_counter"] = 7;
    // Sleep is the one mode the host reports, and it is the mode whose result is checked after the
    // run.
    augment["power_modes"] = Json::array({"sleep"});
    hostWake->results[QStringLiteral("augment")] = augment;
    hostWake->results[QStringLiteral("readyProof")] = true;
    Json profile = Json::object();
    profile["profile"] = kProfile;
    profile["revision"] = kRevision;
    profile["target"] = "host-1";
    profile["target_key"] = hostKey;
    profile["method"] = "wol";
    profile["configuration"] = kConfiguration;
    profile["cooldown_seconds"] = 0;
    consoleWake->results[QStringLiteral("routes")] = Json::object({{"profiles", Json::array({profile})}});
    // The signal is accepted but ready is false, so this reply alone does not say that the
    // computer is up.
    consoleWake->results[QStringLiteral("signal")] =
        Json::parse(R"({"state": "signal_accepted", "signal_confirmed": true, "ready": false})");

    // The console's network page, tab «Файлы».
    auto *page = new quillon::NetworkPage(*console, false, quillon::kFilesSection);
    QWidget root;
    auto *rootColumn = new QVBoxLayout(&root);
    rootColumn->addWidget(page);
    QPointer<QWidget> pushed;
    // The handler keeps the requested page but, unlike a general page stack, does not delete a
    // former one. One page is requested in this test, and it is deleted by hand before the network
    // page is shown again.
    connect(page, &quillon::NetworkPage::pageRequested, this, [&](QWidget *next) {
        pushed = next;
        next->setParent(&root);
        page->hide();
        rootColumn->addWidget(next);
        next->show();
    });
    root.resize(900, 1100);
    root.show();
    auto *panel = setupShown<quillon::DeviceResourcesPanel>(page, QStringLiteral("deviceResourcesPanel"));
    QVERIFY(panel);
    // The panel fills in after it is shown, so the control for the host is waited for before its
    // pointer is taken.
    QTRY_VERIFY(panel->powerControl(QStringLiteral("host-1")));
    quillon::RemotePowerControl *control = panel->powerControl(QStringLiteral("host-1"));
    // The key joins the network, the console's own id and the host's id, which keeps controls for
    // different pairs apart.
    QCOMPARE(control->property("identityKey").toString(), QStringLiteral("device-power-net-1-console-1-host-1"));
    // The console gets no power control for itself, though it is in the same device list.
    QVERIFY(!panel->powerControl(QStringLiteral("console-1")));
    auto *mainButton = control->findChild<QPushButton *>(QStringLiteral("wake-only-host-1"));
    QCOMPARE(mainButton->text(), QStringLiteral("Компьютер в сети"));
    setupShot(&root, QStringLiteral("two-profile-files-before"));

    // Runs the event loop in steps of 150 ms and moves both rig clocks by 400 a step, until the
    // condition holds or 90 seconds pass. The condition is asked once more at the end, so it may
    // run again after it was met and must tolerate that.
    const auto drive = [&](const std::function<bool()> &done) {
        QDeadlineTimer deadline(90'000);
        while (!done() && !deadline.hasExpired()) {
            QTest::qWait(150);
            consoleRig.clock.advance(400);
            hostRig.clock.advance(400);
        }
        return done();
    };

    QTest::mouseClick(control->findChild<QToolButton *>(QStringLiteral("wake-only-setup-host-1")), Qt::LeftButton);
    QVERIFY(qobject_cast<quillon::RemoteWakeSetupPage *>(pushed.data()));
    auto *setup = static_cast<quillon::RemoteWakeSetupPage *>(pushed.data());
    QCOMPARE(setup->findChild<QLabel *>(QStringLiteral("remoteWakeTitle"))->text(), QStringLiteral("Удалённый запуск · Рабочий ПК"));
    QTest::mouseClick(setup->findChild<QPushButton *>(QStringLiteral("remote-wake-check")), Qt::LeftButton);
    QMessageBox *box = nullptr;
    // Stops at the question or at the end of the run, whichever comes first. The next check tells
    // them apart and reports the page's failure text if there is no box.
    QVERIFY2(drive([&] { return (box = setup->findChild<QMessageBox *>()) != nullptr || !setup->running(); }),
             "the check did not end");
    QVERIFY2(box, qPrintable(setup->findChild<QLabel *>(QStringLiteral("remoteWakeFailure"))->text()));
    QCOMPARE(box->windowTitle(), QStringLiteral("Вы рядом с компьютером?"));
    setupShot(&root, QStringLiteral("two-profile-setup-confirm"));
    // The button is picked by its text, since the box's buttons have no names used here. If the
    // wording changes, nothing is clicked and the sleep test does not begin.
    for (QAbstractButton *button : box->buttons())
        if (button->text() == QStringLiteral("Я рядом, можно проверить"))
            button->click();
    // Waits for the run to start before waiting for its end. Without this step, the next wait
    // could succeed at once because the run had not begun yet.
    QVERIFY(drive([&] { return setup->running(); }));
    QVERIFY2(drive([&] { return !setup->running(); }), "the test did not end");
    QVERIFY2(setup->tested().count(quillon::WakeMode::sleep),
             qPrintable(setup->findChild<QLabel *>(QStringLiteral("remoteWakeFailure"))->text()));
    QVERIFY(!hostWake->preparedTest.isEmpty());
    // Exactly one readiness reply is expected, and it must carry the id given to prepare; a second
    // reply or an id from another run fails.
    QCOMPARE(hostWake->replies, QStringList({hostWake->preparedTest}));
    // The button can appear a little after the run ends, hence the retry. On failure the message
    // tells an invalid page from one still showing progress.
    QTRY_VERIFY2(setupShown<QPushButton>(setup, QStringLiteral("wake-test-sleep")),
                 qPrintable(setup->findChild<QLabel *>(QStringLiteral("remoteWakeInvalid"))->isVisibleTo(setup)
                                ? QStringLiteral("invalid")
                                : setup->findChild<QLabel *>(QStringLiteral("remoteWakeProgress"))->text()));
    QCOMPARE(setupShown<QPushButton>(setup, QStringLiteral("wake-test-sleep"))->text(), QStringLiteral("Сон проверен — проверить ещё раз"));
    setupShot(&root, QStringLiteral("two-profile-setup-tested"));

    // Back on the page, the host is seen asleep: the control offers the wake.
    delete setup;
    page->show();
    // Index 0 is host-1, the first entry pushed above. The relay has to be given the list again
    // and the console refreshed before the panel can show the change.
    devices[0]["online"] = false;
    serve(devices);
    awaitTask(console->refresh());
    // Control and button are fetched again, because the refresh may have replaced the widgets
    // behind the old pointers.
    control = panel->powerControl(QStringLiteral("host-1"));
    mainButton = control->findChild<QPushButton *>(QStringLiteral("wake-only-host-1"));
    // The same button that said the computer was online now offers to switch it on.
    QTRY_COMPARE(mainButton->text(), QStringLiteral("Включить компьютер"));
    setupShot(&root, QStringLiteral("two-profile-files-verified"));
    QTest::mouseClick(mainButton, Qt::LeftButton);
    // The served list still says offline, so this message cannot come from the device list. It
    // also states that no AI task was sent, as this button only wakes.
    QVERIFY(drive([&] { return control->message() == QStringLiteral("Компьютер подключён и готов к работе. Задание ИИ не отправлялось."); }));
    setupShot(&root, QStringLiteral("two-profile-files-woken"));
    // The power menu's «Включить» has no configured route to use yet.
    auto *hosts = panel->findChild<QAbstractItemView *>(QStringLiteral("resourceHosts"));
    QVERIFY(hosts);
    const QModelIndex hostRow = zelvora::test::rowWith(hosts, QStringLiteral("host-1"), quillon::ResourceHostsModel::IdRole);
    QVERIFY(zelvora::test::clickRowArea(hosts, hostRow, QStringLiteral("power")));
    QMenu *menu = nullptr;
    // The menu opens as a popup that may appear after the click returns, so it is polled for. The
    // inner parentheses hold an assignment that keeps the pointer.
    QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())));
    QCOMPARE(menu->property("deviceId").toString(), QStringLiteral("host-1"));
    QAction *powerOn = menu->findChild<QAction *>(QStringLiteral("powerOn"));
    QVERIFY(powerOn);
    powerOn->trigger();
    menu->close();
    // The successful wake above used the tested route of the other control, yet this menu entry
    // still answers with advice naming the host.
    QTRY_COMPARE(panel->notice(), quillon::noWakeRouteAdvice(QStringLiteral("Рабочий ПК")));
    // The page is disposed before the two links, as it was built on the console's link.
    page->dispose();
    console->dispose();
    host->dispose();
}

ZELVORA_TEST(TwoProfileSetupTest)
#include "two_profile_setup_test.moc"
