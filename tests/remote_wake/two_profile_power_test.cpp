// The owner turns network power control on at the host by clicks on its
// network page: the host publishes its wake permission through its real
// wake host, and the console's setup page then finds the host's offer and
// permission. The card's two pages open from the same tab.

#include "../device_resources/resource_rig.h"
#include "../device_resources/wake_host_fake.h"
#include "../support/json_metatype.h"
#include "wake_fixtures.h"
#include "wake_machine.h"

#include "device_resources_ui.h"
#include "local_resource_store.h"
#include "network_page.h"
#include "network_page_rules.h"
#include "remote_wake_amt_settings.h"
#include "remote_wake_native.h"
#include "remote_wake_page.h"
#include "remote_wake_setup_page.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace two_profile_power {

Json actionOf(const char *method, const char *pattern, const char *action)
{
    Json r = Json::object();
    r["method"] = method;
    r["pattern"] = pattern;
    r["action"] = action;
    return r;
}

// Returns the first match not hidden inside root, so a widget of the same name on a hidden tab is
// passed over. isVisibleTo judges relative to root, whether or not root itself is on screen. With
// no match the result is null.
template <typename T>
T *shownChild(QWidget *root, const QString &name)
{
    for (T *child : root->findChildren<T *>(name))
        if (child->isVisibleTo(root))
            return child;
    return nullptr;
}

// Does nothing unless ZELVORA_SCREENSHOTS names a folder, so ordinary runs write no files. Pending
// events run before the grab so that the picture shows the current layout.
void powerShot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// A network page in a window that shows the pages it asks for in its place.
struct PageWindow {
    // Declared first because column is built on &root. Root also becomes the parent of the pages
    // placed in the layout and deletes them when the window goes.
    QWidget root;
    QVBoxLayout *column = new QVBoxLayout(&root);
    quillon::NetworkPage *page;
    // A QPointer turns null when its page is deleted, so deleting through it a second time, as
    // back() followed by a new request does, has no effect.
    QPointer<QWidget> pushed;

    explicit PageWindow(NetworkLink &link) : page(new quillon::NetworkPage(link, false, quillon::kFilesSection))
    {
        column->addWidget(page);
        QObject::connect(page, &quillon::NetworkPage::pageRequested, &root, [this](QWidget *next) {
            // At most one requested page exists at a time: the former one is deleted before the
            // next takes its place.
            delete pushed.data();
            pushed = next;
            next->setParent(&root);
            page->hide();
            column->addWidget(next);
            next->show();
        });
        root.resize(900, 1300);
        root.show();
    }
    // Deletes the requested page at once, so a raw pointer taken from pushed must not be used
    // after this call.
    void back()
    {
        delete pushed.data();
        page->show();
    }
};

// Counts the wake permissions posted to the relay and leaves the generation of the last one in
// generation, which stays untouched when there is none.
int permissionPosts(RelayStandIn &relay, Json *generation)
{
    int count = 0;
    for (const Json &entry : relay.log()) {
        if (entry.value("method", "") != "POST" || entry.value("path", "") != "/api/wake-permission")
            continue;
        ++count;
        // The permission is wrapped twice: the logged request body is JSON text whose own body
        // field is Base64 of the envelope, and the generation sits under result in that envelope.
        const Json body = Json::parse(entry["body"].get<std::string>());
        const Json envelope =
            Json::parse(QByteArray::fromBase64(QByteArray::fromStdString(body["body"].get<std::string>())).toStdString());
        *generation = envelope["result"]["generation"];
    }
    return count;
}

} // namespace two_profile_power

using namespace two_profile_power;

class TwoProfilePowerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void hostSwitchesNetworkPowerOnAndTheConsoleFindsIt();
};

void TwoProfilePowerTest::hostSwitchesNetworkPowerOnAndTheConsoleFindsIt()
{
    WakeMachine machine;
    machine.adapter(QStringLiteral("eth0"), QStringLiteral("0000:01:00.0"), QStringLiteral("aa:bb:cc:dd:ee:01"),
                    Json::array({Json::array({"192.168.1.3", 24})}), "pumbg", "g");
    machine.save();

    RelayStandIn relay;
    Json state = Json::object();
    state["bridge_ready"] = true;
    // The tokens must equal those passed to profileIdentity further down, or a link would act
    // under a token the relay's state does not list.
    state["devices_by_token"]["token-host-0123456789abcdef"] = profileAccount("host-1");
    state["devices_by_token"]["token-console-0123456789abcdef"] = profileAccount("console-1");
    relay.setState(state);
    Json devices = Json::array();
    devices.push_back(Json::parse(R"({"id": "host-1", "name": "Рабочий ПК", "kind": "host", "trusted": true, "revoked": false, "online": true})"));
    devices.push_back(Json::parse(R"({"id": "console-1", "name": "Пульт", "kind": "phone", "trusted": true, "revoked": false, "online": true})"));
    Json routes = Json::array();
    routes.push_back(actionOf("GET", "/api/me", "me"));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, devices));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 404, Json::parse(R"({"detail": "Не найдено"})")));
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/auto-host/pulse"), 200, Json::object()));
    routes.push_back(actionOf("POST", "/api/resource-actions", "resource_post"));
    routes.push_back(actionOf("GET", "/api/resource-actions/[A-Za-z0-9_-]+", "resource_poll"));
    routes.push_back(actionOf("GET", "/api/resource-capabilities/[a-z0-9-]+", "resource_online"));
    routes.push_back(actionOf("GET", "/api/wake-permission/.+", "wake_permission"));
    // The host's permission is posted here and the console's GET on the line above reads it, so
    // the test needs both routes.
    routes.push_back(actionOf("POST", "/api/wake-permission", "wake_permission_post"));
    relay.setRoutes(routes);

    LinkRig hostRig;
    std::unique_ptr<NetworkLink> host = hostRig.link(relay.base(), false);
    host->setCallTimeouts(600'000, 600'000);
    awaitTask(host->adoptIdentity(profileIdentity("token-host-0123456789abcdef", "host-1")));
    LinkRig consoleRig;
    std::unique_ptr<NetworkLink> console = consoleRig.link(relay.base(), true);
    console->setCallTimeouts(600'000, 600'000);
    // The console is its own LAN's mediator, scripted.
    auto *consoleWake = new RecordingWakeHost(*console);
    awaitTask(console->adoptIdentity(profileIdentity("token-console-0123456789abcdef", "console-1")));
    awaitTask(console->refresh());
    awaitTask(host->refresh());

    const KeyPair owner;
    const std::string hostKey = awaitTask(host->deviceVault().publicKey()).toStdString();
    const std::string consoleKey = awaitTask(console->deviceVault().publicKey()).toStdString();
    // The two calls mirror each other: a side's own id and key come first, then the peer's, with
    // the same owner key pair and that side's own clock. Both public keys have to be read from the
    // vaults beforehand.
    pairPeer(*console, "console-1", consoleKey, "host-1", hostKey, owner, consoleRig.clock.unixSeconds());
    pairPeer(*host, "host-1", hostKey, "console-1", consoleKey, owner, hostRig.clock.unixSeconds());
    QVERIFY(waitUntil([&] { return host->bridgeReady(); }, 15'000));
    // Opened on the host's own profile, so the check after the click reads what was stored and not
    // just what the checkbox shows.
    quillon::LocalResourceStore hostStore(hostRig.profile, QStringLiteral("net-1"), QStringLiteral("host-1"));

    // The host's network page, tab «Файлы»: the card below the resource settings.
    PageWindow window(*host);
    auto *card = shownChild<quillon::LocalWakeSettings>(window.page, QStringLiteral("localWakeSettings"));
    QVERIFY(card);
    // The card may still be loading when the page opens. The click has to wait, and the box must
    // be off first, or the click would switch power off.
    QTRY_VERIFY(!card->busy());
    auto *power = card->findChild<QCheckBox *>(QStringLiteral("localNetworkPower"));
    QVERIFY(!power->isChecked());
    powerShot(&window.root, QStringLiteral("host-files-wake-card"));
    // Emptied just before the click, so the posts and requests counted below come after it.
    relay.clearLog();
    // Eight pixels from the left edge at half height lands on the box itself. The centre of a
    // stretched checkbox can lie beyond its text, where QCheckBox ignores clicks.
    QTest::mouseClick(power, Qt::LeftButton, {}, QPoint(8, power->height() / 2));
    QVERIFY(waitUntil([&] { return !card->busy(); }, 60'000));
    // Comparing the text instead of testing for a value prints the card's error when the check
    // fails.
    QCOMPARE(card->error().value_or(QString()), QString());
    QVERIFY(card->findChild<QCheckBox *>(QStringLiteral("localNetworkPower"))->isChecked());
    QVERIFY(card->findChild<QCheckBox *>(QStringLiteral("localWakeSwitch"))->isChecked());
    const Json stored = hostStore.settings();
    // One click has to turn on five settings. An absent key reads as null, which differs from
    // true, and the key's name becomes the failure message.
    for (const char *key : {"power_network_enabled", "power_shutdown_enabled", "wake_enabled", "wake_mediator", "wake_diagnostics"})
        QVERIFY2(stored.value(key, Json()) == Json(true), key);
    Json generation;
    QCOMPARE(permissionPosts(relay, &generation), 1);
    JSON_COMPARE(generation, Json(1));
    bool refreshed = false;
    // The routes above do not serve this path, so the check is that the host asked, whatever the
    // answer was.
    for (const QString &request : relay.requests())
        refreshed = refreshed || request.startsWith(QStringLiteral("GET /api/power-membership/"));
    QVERIFY(refreshed);
    powerShot(&window.root, QStringLiteral("host-files-wake-card-on"));

    // The card's two pages.
    QTest::mouseClick(shownChild<QPushButton>(card, QStringLiteral("localWakeAmt")), Qt::LeftButton);
    // Nothing waits between click and check, so the card has to request its page during the click
    // itself.
    QVERIFY(qobject_cast<quillon::LocalAMTSettings *>(window.pushed.data()));
    QVERIFY(window.pushed->findChild<QLabel *>(QStringLiteral("localAmtTitle")));
    powerShot(&window.root, QStringLiteral("host-local-amt-page"));
    window.back();
    QTest::mouseClick(shownChild<QPushButton>(card, QStringLiteral("localWakeInspect")), Qt::LeftButton);
    auto *inspection = qobject_cast<quillon::RemoteWakePage *>(window.pushed.data());
    QVERIFY(inspection);
    QTest::mouseClick(inspection->findChild<QPushButton *>(QStringLiteral("wake-check")), Qt::LeftButton);
    QVERIFY(waitUntil([&] { return !inspection->checking(); }, 30'000));
    QCOMPARE(inspection->error().value_or(QString()), QString());
    QVERIFY(inspection->inspection());
    powerShot(&window.root, QStringLiteral("host-remote-wake-page"));
    window.back();

    // The console's route through itself to the host, as the host's inspection has it.
    const Json hostInspection = awaitTask(quillon::NativeWakeInspector().inspect());
    Json profile = Json::object();
    profile["profile"] = std::string(64, 'a');
    profile["revision"] = std::string(64, 'b');
    profile["target"] = "host-1";
    profile["target_key"] = hostKey;
    profile["method"] = "wol";
    // Taken from a real inspection of the host, so that the console's route names the same
    // configuration as the host.
    profile["configuration"] = hostInspection["configuration"];
    profile["cooldown_seconds"] = 0;
    consoleWake->results[QStringLiteral("routes")] = Json::object({{"profiles", Json::array({profile})}});

    // The console's setup page finds the host's signed offer and permission.
    relay.clearLog();
    // Has no parent, so the test deletes it by hand below, before the console link is disposed.
    auto *setup = new quillon::RemoteWakeSetupPage(*console, QStringLiteral("host-1"), QStringLiteral("Рабочий ПК"));
    setup->resize(700, 800);
    setup->show();
    QTest::mouseClick(setup->findChild<QPushButton *>(QStringLiteral("remote-wake-check")), Qt::LeftButton);
    QMessageBox *box = nullptr;
    QDeadlineTimer deadline(90'000);
    // Ends at the question, at the end of the run or after 90 seconds. With 150 ms a round that is
    // at most about 600 rounds, and both clocks move by the same 400 each time, so they keep their
    // distance.
    while (!(box = setup->findChild<QMessageBox *>()) && setup->running() && !deadline.hasExpired()) {
        QTest::qWait(150);
        consoleRig.clock.advance(400);
        hostRig.clock.advance(400);
    }
    // Looked up again because the loop can also end on a finished run or the deadline; without a
    // box the page's failure text is reported.
    box = setup->findChild<QMessageBox *>();
    QVERIFY2(box, qPrintable(setup->findChild<QLabel *>(QStringLiteral("remoteWakeFailure"))->text()));
    QCOMPARE(box->windowTitle(), QStringLiteral("Вы рядом с компьютером?"));
    QVERIFY(relay.requests().contains(QStringLiteral("GET /api/wake-permission/host-1")));
    powerShot(setup, QStringLiteral("console-setup-found-host"));
    // The question is declined, so this test stops before the sleep test is agreed to.
    box->reject();
    delete setup;
    window.page->dispose();
    console->dispose();
    host->dispose();
}

ZELVORA_TEST(TwoProfilePowerTest)
#include "two_profile_power_test.moc"
