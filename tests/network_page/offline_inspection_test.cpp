#include "page_rig.h"

#include "device_resources_ui.h"

#include <QMenu>

using namespace zelvora::test;
using quillon::Json;

namespace offline_inspection {

// This computer and a second one, which the list shows online or not.
Json routesWith(bool secondOnline, bool serverSeesIt)
{
    Json devices = Json::parse(R"([
        {"id": "dev-1", "name": "Мой компьютер", "kind": "host", "platform": "linux", "trusted": true, "online": true},
        {"id": "host-2", "name": "Домашний ПК", "kind": "host", "platform": "linux", "trusted": true}])");
    devices[1]["online"] = secondOnline;
    if (!secondOnline)
        devices[1]["last_seen"] = QDateTime::currentMSecsSinceEpoch() / 1000 - 600;
    return networkRoutes(devices, "Дом",
                         Json::array({route(QStringLiteral("GET"), QStringLiteral("/api/resource-capabilities/host-2"), 200,
                                            Json{{"online", serverSeesIt}, {"protocol", 1}})}));
}

// What the devices list says of a device, empty when it is not shown.
QString listedPresence(QWidget *page, const QString &id)
{
    return rowValue(deviceRow(shownList(page, QStringLiteral("knownDevices")), id), "presence").toString();
}

} // namespace offline_inspection

namespace oi = offline_inspection;

// A device the list shows online that the server no longer sees: the
// action on it says why it failed, and the list follows the server.
class OfflineInspectionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void listedOnlineButGone()
    {
        PageRig rig(oi::routesWith(true, true));
        QVERIFY(rig.link->signedIn());
        auto *page = rig.open(1280, 900);
        QTRY_COMPARE(oi::listedPresence(page, QStringLiteral("host-2")), QStringLiteral("Онлайн"));

        // The computer leaves while the page still shows the earlier list.
        rig.relay.setRoutes(oi::routesWith(false, false));
        auto *tabs = page->findChild<QTabBar *>(QStringLiteral("networkTabs"));
        clickTab(tabs, quillon::kFilesSection);
        auto *resources = shown<quillon::DeviceResourcesPanel>(page, QStringLiteral("deviceResourcesPanel"));
        QVERIFY(resources);
        QTRY_VERIFY(deviceRow(shownList(resources, QStringLiteral("resourceHosts")), QStringLiteral("host-2")).isValid());
        QMenu *menu = openPowerMenu(resources, QStringLiteral("host-2"));
        QVERIFY(menu);
        choose(menu, "powerOff");
        QTRY_VERIFY(!resources->notice().isEmpty());
        QVERIFY2(resources->notice().startsWith(QStringLiteral("Устройство не в сети: сервер сейчас не видит его подключения")),
                 qPrintable(resources->notice()));
        shot(rig.root.get(), QStringLiteral("network-offline-inspection"));
        // Nothing was sent to a computer the server does not see.
        QVERIFY(!rig.relay.requests().contains(QStringLiteral("POST /api/resource-actions")));

        // The list now tells the same as the refusal.
        clickTab(tabs, quillon::kNetworkSection);
        QTRY_VERIFY(!oi::listedPresence(page, QStringLiteral("host-2")).isEmpty());
        QCOMPARE(oi::listedPresence(page, QStringLiteral("host-2")), QStringLiteral("Было на связи 10 мин. назад"));
        shot(rig.root.get(), QStringLiteral("network-offline-list"));
        rig.link->dispose();
    }
};

ZELVORA_TEST(OfflineInspectionTest)
#include "offline_inspection_test.moc"
