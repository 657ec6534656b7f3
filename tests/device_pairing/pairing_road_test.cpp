#include "../pairing/main_device.h"
#include "../device_resources/resource_rig.h"
#include "../phone_controls/phone_rig.h"

#include "console_pairing_hint.h"
#include "device_pairing.h"
#include "network_devices.h"
#include "network_page.h"
#include "network_page_screens.h"
#include "network_page_view.h"

#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>

using namespace zelvora::test;
using quillon::Json;

namespace {

Json handledBy(const char *method, const char *pattern, const char *action)
{
    Json r = Json::object();
    r["method"] = method;
    r["pattern"] = pattern;
    r["action"] = action;
    return r;
}

void shoot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (!folder.isEmpty() && QDir().mkpath(folder))
        widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

template <typename T> T *shown(QWidget *root, const QString &name)
{
    for (T *child : root->findChildren<T *>(name))
        if (child->isVisible())
            return child;
    return nullptr;
}

} // namespace

// The road of pairing a console, from both sides: the studio's network page
// says where the link comes from and where it goes in, and the console's
// refusal to command a host for want of pairing leads to the card that
// takes the link, until the owner's grant is stored.
class PairingRoadTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refusalLeadsToThePairingCard();
};

void PairingRoadTest::refusalLeadsToThePairingCard()
{
    quillon::useNetworkPageParts();
    PhoneRig phone;
    phone.rig.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
    Json view = readyView();
    view["security_core_required"] = true;
    // Each profile is its own device of the network.
    Json identities = Json::object();
    identities["devices_by_token"]["token-0123456789abcdef"] = profileAccount("dev-1");
    identities["devices_by_token"]["token-studio-0123456789ab"] = profileAccount("host-a");
    phone.relay.setState(identities);
    Json routes = Json::array();
    routes.push_back(handledBy("GET", "/api/me", "me"));
    routes.push_back(handledBy("POST", "/api/security/pairings/[a-f0-9]{32}", "pairing_request"));
    routes.push_back(handledBy("GET", "/api/security/pairings/[a-f0-9]{32}/result", "pairing_result"));
    for (const Json &r : PhoneRig::hostRoutes(view))
        routes.push_back(r);
    phone.use(routes);

    // The studio: its network section, reached by its tab.
    LinkRig studioRig;
    std::unique_ptr<quillon::NetworkLink> studio = studioRig.link(phone.relay.base(), false);
    awaitTask(studio->adoptIdentity(profileIdentity("token-studio-0123456789ab", "host-a")));
    quillon::NetworkPage studioPage(*studio, false, 0);
    studioPage.resize(1200, 860);
    studioPage.show();
    auto *tabs = studioPage.findChild<QTabBar *>(QStringLiteral("networkTabs"));
    QVERIFY(tabs);
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(quillon::kNetworkSection).center());
    QLabel *where = nullptr;
    QTRY_VERIFY((where = shown<QLabel>(&studioPage, QStringLiteral("relayPairingWhere"))));
    QCOMPARE(where->text(), quillon::studioPairingWhere());
    QTest::qWait(300);
    shoot(&studioPage, QStringLiteral("pairing-road-studio"));
    shoot(where->parentWidget(), QStringLiteral("pairing-road-studio-relay"));

    // The console: a task to a host that takes signed commands only.
    quillon::NetworkPage page(*phone.link, true, 0);
    page.resize(1000, 760);
    page.show();
    auto *nav = page.findChild<QTabBar *>(QStringLiteral("consoleNavigation"));
    nav->setCurrentIndex(quillon::kConversationTab);
    auto *controls = page.findChild<quillon::PhoneControls *>(QStringLiteral("phoneControls"));
    QVERIFY(controls);
    PhoneRig::settle(controls->state());
    auto *pairingOpen = controls->findChild<QPushButton *>(QStringLiteral("phonePairingOpen"));
    QVERIFY(pairingOpen);
    QVERIFY(!pairingOpen->isVisible());
    auto *composer = controls->findChild<QPlainTextEdit *>(QStringLiteral("phone-composer"));
    composer->setFocus();
    composer->insertPlainText(QStringLiteral("Собери сайт"));
    auto *send = controls->findChild<QToolButton *>(QStringLiteral("phone-send"));
    QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 20'000);
    QTest::mouseClick(send, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(pairingOpen->isVisible(), 20'000);
    QVERIFY(quillon::isConsoleNotPaired(controls->state().error.value_or(QString())));
    QCOMPARE(controls->findChild<QLabel *>(QStringLiteral("phonePairingWhere"))->text(), quillon::consolePairingWhere());
    QVERIFY(phone.posts(QStringLiteral("/api/commands")).empty());
    // Refused before it was posted: no send is left to settle, so pairing is not blocked.
    QVERIFY(!controls->state().unsettledSend());
    shoot(&page, QStringLiteral("pairing-road-console-refusal"));

    // «Открыть «Моя сеть»» opens the page whose pairing card takes the link.
    std::unique_ptr<QWidget> devices;
    connect(&page, &quillon::NetworkPage::pageRequested, this, [&](QWidget *pushed) {
        devices.reset(pushed);
        pushed->resize(1000, 760);
        pushed->show();
    });
    QTest::mouseClick(pairingOpen, Qt::LeftButton);
    QTRY_VERIFY(devices);
    QCOMPARE(devices->objectName(), QStringLiteral("networkDevicesPage"));
    quillon::DevicePairingCard *card = nullptr;
    QTRY_VERIFY((card = shown<quillon::DevicePairingCard>(devices.get(), QStringLiteral("devicePairingCard"))));

    MainDevice host(phone.relay.base().toString());
    host.target = "host-a";
    const QString offered = host.issueLink(phone.rig.clock.unixSeconds());
    QTest::mouseClick(card->findChild<QPushButton *>(QStringLiteral("pairingPaste")), Qt::LeftButton);
    QDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = devices->findChild<QDialog *>(QStringLiteral("pairingLinkDialog"))));
    dialog->findChild<QLineEdit *>(QStringLiteral("pairingLinkField"))->setText(offered);
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("pairingLinkAccept")), Qt::LeftButton);

    // The request reaches the relay; the main device answers it there.
    QTRY_VERIFY_WITH_TIMEOUT(phone.relay.state().value("pairings", Json::object()).contains(host.invitation), 20'000);
    QVERIFY(host.confirm(phone.relay, phone.rig.clock.unixSeconds()));
    const std::string key = "net-1|host-a";
    const auto granted = [&] {
        const Json state = awaitTask(phone.link->deviceVault().state());
        return state.contains("peer_grants") && state["peer_grants"].contains(key);
    };
    QDeadlineTimer deadline(30'000);
    while (!granted() && !deadline.hasExpired()) {
        phone.rig.clock.advance(1'000);
        QTest::qWait(50);
    }
    QVERIFY(granted());
    const Json entry = awaitTask(phone.link->deviceVault().state())["peer_grants"][key];
    QVERIFY(quillon::verifySignedRecord(entry["grant"], QString::fromStdString(host.key)));
    QTRY_VERIFY(card->findChild<QLabel *>(QStringLiteral("pairingStatus"))->text() == quillon::DevicePairingCard::kReadSignedIn);
    shoot(devices.get(), QStringLiteral("pairing-road-console-granted"));
}

ZELVORA_TEST(PairingRoadTest)
#include "pairing_road_test.moc"
