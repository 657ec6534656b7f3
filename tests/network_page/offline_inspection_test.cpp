#include "../network/link_rig.h"

#include "appearance_theme.h"
#include "device_resources_ui.h"
#include "network_page_view.h"

#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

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
    Json routes = Json::array();
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, devices));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 200,
                           Json::parse(R"({"name": "Дом", "owner_name": "owner"})")));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/resource-capabilities/host-2"), 200,
                           Json{{"online", serverSeesIt}, {"protocol", 1}}));
    for (Json &r : routes)
        r["auth"] = true;
    for (const Json &r : rememberedRoutes())
        routes.push_back(r);
    return routes;
}

template <typename T>
T *visible(QWidget *root, const QString &name)
{
    for (T *child : root->findChildren<T *>(name)) {
        if (child->isVisibleTo(root))
            return child;
    }
    return nullptr;
}

QWidget *withId(QWidget *root, const QString &name, const QString &id)
{
    for (QWidget *row : root->findChildren<QWidget *>(name)) {
        if (row->isVisibleTo(root) && row->property("deviceId").toString() == id)
            return row;
    }
    return nullptr;
}

// What the devices list says of a device, empty when it is not shown.
QString listedPresence(QWidget *page, const QString &id)
{
    QWidget *card = withId(page, QStringLiteral("deviceCard"), id);
    auto *line = card ? card->findChild<QLabel *>(QStringLiteral("devicePresence")) : nullptr;
    return line ? line->text() : QString();
}

void picture(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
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
        LinkRig rig;
        rig.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
        RelayStandIn relay;
        relay.setState(ownerAccountState());
        relay.setRoutes(oi::routesWith(true, true));
        const auto link = rig.link(relay.base());
        awaitTask(link->login(QStringLiteral("owner"), QStringLiteral("secret"), QStringLiteral("Мой компьютер")));
        QVERIFY(link->signedIn());
        auto appearance = quillon::AppearanceController::memory();
        auto *page = new quillon::NetworkPage(*link, false, 1);
        quillon::AppearanceApp root(appearance.get(), page, quillon::studioBaseTheme(), QStringLiteral("Зельвора"));
        root.resize(1280, 900);
        root.show();
        QTRY_COMPARE(oi::listedPresence(page, QStringLiteral("host-2")), QStringLiteral("Онлайн"));

        // The computer leaves while the page still shows the earlier list.
        relay.setRoutes(oi::routesWith(false, false));
        auto *tabs = page->findChild<QTabBar *>(QStringLiteral("networkTabs"));
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(quillon::kFilesSection).center());
        auto *resources = oi::visible<quillon::DeviceResourcesPanel>(page, QStringLiteral("deviceResourcesPanel"));
        QVERIFY(resources);
        QTRY_VERIFY(oi::withId(resources, QStringLiteral("resourceHost"), QStringLiteral("host-2")));
        QWidget *row = oi::withId(resources, QStringLiteral("resourceHost"), QStringLiteral("host-2"));
        auto *power = oi::visible<QToolButton>(row, QStringLiteral("resourcePower"));
        QVERIFY(power);
        QPointer<QMenu> menu = power->findChild<QMenu *>(QStringLiteral("resourcePowerMenu"));
        QTimer::singleShot(0, this, [&] {
            QTRY_VERIFY(menu && menu->isVisible());
            QAction *off = menu->findChild<QAction *>(QStringLiteral("powerOff"));
            QVERIFY(off);
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(off).center());
        });
        QTest::mouseClick(power, Qt::LeftButton);
        QTRY_VERIFY(!resources->notice().isEmpty());
        QVERIFY2(resources->notice().startsWith(QStringLiteral("Устройство не в сети: сервер сейчас не видит его подключения")),
                 qPrintable(resources->notice()));
        oi::picture(&root, QStringLiteral("network-offline-inspection"));
        // Nothing was sent to a computer the server does not see.
        QVERIFY(!relay.requests().contains(QStringLiteral("POST /api/resource-actions")));

        // The list now tells the same as the refusal.
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(quillon::kNetworkSection).center());
        QTRY_VERIFY(!oi::listedPresence(page, QStringLiteral("host-2")).isEmpty());
        QCOMPARE(oi::listedPresence(page, QStringLiteral("host-2")), QStringLiteral("Было на связи 10 мин. назад"));
        oi::picture(&root, QStringLiteral("network-offline-list"));
        link->dispose();
    }
};

ZELVORA_TEST(OfflineInspectionTest)
#include "offline_inspection_test.moc"
