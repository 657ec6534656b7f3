#include "../network/link_rig.h"

#include "appearance_theme.h"
#include "device_resources_ui.h"
#include "network_page_view.h"

#include <QDir>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

using namespace zelvora::test;
using quillon::Json;

namespace refresh_place {

Json twoHosts(const char *secondName)
{
    Json list = Json::parse(R"([
        {"id": "dev-1", "name": "Мой компьютер", "kind": "host", "platform": "linux", "trusted": true, "online": true},
        {"id": "host-2", "name": "Домашний ПК", "kind": "host", "platform": "linux", "trusted": true, "online": false},
        {"id": "host-3", "name": "", "kind": "host", "platform": "linux", "trusted": true, "online": false}])");
    list[2]["name"] = secondName;
    return list;
}

Json routesWith(const char *secondName)
{
    Json routes = Json::array();
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, twoHosts(secondName)));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 200,
                           Json::parse(R"({"name": "Дом", "owner_name": "owner"})")));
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

QWidget *hostRow(QWidget *root, const QString &id)
{
    for (QWidget *row : root->findChildren<QWidget *>(QStringLiteral("resourceHost"))) {
        if (row->isVisibleTo(root) && row->property("deviceId").toString() == id)
            return row;
    }
    return nullptr;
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

} // namespace refresh_place

using namespace refresh_place;

// A refresh of the network page while the owner reads and acts on it.
class RefreshPlaceTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The power menu opens on a click and stays open across refreshes; a
    // changed host redraws its row only; «Включить» says what it does.
    void powerMenuOutlivesRefreshes()
    {
        LinkRig rig;
        rig.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
        RelayStandIn relay;
        relay.setState(ownerAccountState());
        relay.setRoutes(routesWith("Ноутбук"));
        const auto link = rig.link(relay.base());
        awaitTask(link->login(QStringLiteral("owner"), QStringLiteral("secret"), QStringLiteral("Мой компьютер")));
        QVERIFY(link->signedIn());
        auto appearance = quillon::AppearanceController::memory();
        auto *page = new quillon::NetworkPage(*link, false, 1);
        quillon::AppearanceApp root(appearance.get(), page, quillon::studioBaseTheme(), QStringLiteral("Зельвора"));
        root.resize(1280, 900);
        root.show();
        auto *tabs = page->findChild<QTabBar *>(QStringLiteral("networkTabs"));
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(quillon::kFilesSection).center());
        auto *resources = visible<quillon::DeviceResourcesPanel>(page, QStringLiteral("deviceResourcesPanel"));
        QVERIFY(resources);
        QTRY_VERIFY(hostRow(resources, QStringLiteral("host-2")) && hostRow(resources, QStringLiteral("host-3")));
        // The first showing of the tab settles its palette, which draws the rows anew once.
        QWidget *home = nullptr;
        const auto settled = [&] {
            QWidget *now = hostRow(resources, QStringLiteral("host-2"));
            const bool same = now && now == home;
            home = now;
            return same;
        };
        QTRY_VERIFY(settled());
        QWidget *laptop = nullptr;

        auto *power = visible<QToolButton>(home, QStringLiteral("resourcePower"));
        QVERIFY(power);
        QPointer<QMenu> menu = power->findChild<QMenu *>(QStringLiteral("resourcePowerMenu"));
        // The menu runs its own loop while open: the refreshes happen in it.
        bool stayedOpen = false;
        bool sameRows = false;
        QTimer::singleShot(0, this, [&] {
            QTRY_VERIFY(menu && menu->isVisible());
            QCoreApplication::processEvents();
            laptop = hostRow(resources, QStringLiteral("host-3"));
            link->notifyListeners();
            awaitTask(link->refresh());
            QCoreApplication::processEvents();
            stayedOpen = menu && menu->isVisible();
            sameRows = hostRow(resources, QStringLiteral("host-2")) == home
                       && hostRow(resources, QStringLiteral("host-3")) == laptop;
            picture(&root, QStringLiteral("network-power-menu-open"));
            if (menu)
                menu->hide();
        });
        QTest::mouseClick(power, Qt::LeftButton);
        QTRY_VERIFY(!menu || !menu->isVisible());
        QVERIFY(stayedOpen);
        QVERIFY(sameRows);

        // One host renamed: its row is drawn anew, the other stays.
        relay.setRoutes(routesWith("Рабочий ноутбук"));
        awaitTask(link->refresh());
        QTRY_VERIFY(hostRow(resources, QStringLiteral("host-3")) != laptop);
        QCOMPARE(hostRow(resources, QStringLiteral("host-2")), home);

        // «Включить» chosen from the menu starts the wake and says so, or why not.
        menu = power->findChild<QMenu *>(QStringLiteral("resourcePowerMenu"));
        QTimer::singleShot(0, this, [&] {
            QTRY_VERIFY(menu && menu->isVisible());
            QAction *on = menu->findChild<QAction *>(QStringLiteral("powerOn"));
            QVERIFY(on);
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(on).center());
        });
        QTest::mouseClick(power, Qt::LeftButton);
        QTRY_VERIFY(!resources->notice().isEmpty());
        QTRY_COMPARE(resources->notice(), QStringLiteral("Приложение ещё не нашло разрешённый путь включения"));
        picture(&root, QStringLiteral("network-power-on-refused"));
        link->dispose();
    }

    // The network tab keeps its scroll position and the focused control
    // across refreshes that bring nothing new.
    void networkTabKeepsItsPlace()
    {
        LinkRig rig;
        rig.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
        RelayStandIn relay;
        relay.setState(ownerAccountState());
        relay.setRoutes(routesWith("Ноутбук"));
        const auto link = rig.link(relay.base());
        awaitTask(link->login(QStringLiteral("owner"), QStringLiteral("secret"), QStringLiteral("Мой компьютер")));
        auto appearance = quillon::AppearanceController::memory();
        auto *page = new quillon::NetworkPage(*link, false, 1);
        quillon::AppearanceApp root(appearance.get(), page, quillon::studioBaseTheme(), QStringLiteral("Зельвора"));
        root.resize(1280, 600);
        root.show();
        QTRY_VERIFY(visible<QWidget>(page, QStringLiteral("deviceCard")));
        auto *scroll = visible<QScrollArea>(page, QStringLiteral("settingsList"));
        QVERIFY(scroll);
        QScrollBar *bar = scroll->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 200);
        auto *edit = visible<QPushButton>(page, QStringLiteral("networkNameEdit"));
        QVERIFY(edit);
        edit->setFocus();
        bar->setValue(bar->maximum() / 2);
        const int readAt = bar->value();
        for (int i = 0; i < 3; ++i) {
            awaitTask(link->refresh());
            link->notifyListeners();
            QCoreApplication::processEvents();
            QCOMPARE(bar->value(), readAt);
        }
        QCOMPARE(QApplication::focusWidget(), edit);
        picture(&root, QStringLiteral("network-tab-kept-place"));
        link->dispose();
    }
};

ZELVORA_TEST(RefreshPlaceTest)
#include "refresh_place_test.moc"
