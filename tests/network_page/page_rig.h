#pragma once

// A studio computer signed in on the relay stand-in with its network page in
// the app window, and the lookups the page's tests share.

#include "../network/link_rig.h"
#include "item_views.h"

#include "appearance_theme.h"
#include "network_page.h"
#include "network_page_view.h"

#include <QDir>
#include <QMenu>
#include <QTabBar>
#include <QTest>

#include <memory>

namespace zelvora::test {

// The network's devices and profile, then `more`, all behind the session,
// followed by the remembered-session exchange.
inline quillon::Json networkRoutes(const quillon::Json &devices, const char *networkName,
                                   quillon::Json more = quillon::Json::array())
{
    quillon::Json profile = quillon::Json::object();
    profile["name"] = networkName;
    profile["owner_name"] = "owner";
    quillon::Json routes = quillon::Json::array();
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, devices));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 200, profile));
    for (const quillon::Json &r : more)
        routes.push_back(r);
    for (quillon::Json &r : routes)
        r["auth"] = true;
    for (const quillon::Json &r : rememberedRoutes())
        routes.push_back(r);
    return routes;
}

// The owner signed in from this computer on the given routes; open() then
// shows the page. Members go down in the reverse order: window, link, relay.
struct PageRig {
    LinkRig links;
    RelayStandIn relay;
    std::unique_ptr<quillon::NetworkLink> link;
    std::unique_ptr<quillon::AppearanceController> appearance;
    quillon::NetworkPage *page = nullptr;
    std::unique_ptr<quillon::AppearanceApp> root;

    explicit PageRig(const quillon::Json &routes, const QString &deviceName = QStringLiteral("Мой компьютер"))
    {
        links.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
        relay.setState(ownerAccountState());
        relay.setRoutes(routes);
        link = links.link(relay.base());
        awaitTask(link->login(QStringLiteral("owner"), QStringLiteral("secret"), deviceName));
    }

    quillon::NetworkPage *open(int width, int height)
    {
        appearance = quillon::AppearanceController::memory();
        page = new quillon::NetworkPage(*link, false, 1);
        root = std::make_unique<quillon::AppearanceApp>(appearance.get(), page, quillon::studioBaseTheme(),
                                                        QStringLiteral("Зельвора"));
        root->resize(width, height);
        root->show();
        return page;
    }
};

template <typename T>
T *shown(QWidget *root, const QString &name)
{
    for (T *child : root->findChildren<T *>(name)) {
        if (child->isVisibleTo(root))
            return child;
    }
    return nullptr;
}

// The shown widget of that name standing for the device.
inline QWidget *rowWithId(QWidget *root, const QString &name, const QString &id)
{
    for (QWidget *row : root->findChildren<QWidget *>(name)) {
        if (row->isVisibleTo(root) && row->property("deviceId").toString() == id)
            return row;
    }
    return nullptr;
}

// The shown list of that name, or nullptr.
inline QAbstractItemView *shownList(QWidget *root, const QString &name) { return shown<QAbstractItemView>(root, name); }

// The number of rows of the shown list of that name, -1 while none is shown.
inline int shownRows(QWidget *root, const QString &name)
{
    QAbstractItemView *view = shownList(root, name);
    return view && view->model() ? view->model()->rowCount(view->rootIndex()) : -1;
}

// The row of a list standing for the device (its "id" role).
inline QModelIndex deviceRow(const QAbstractItemView *view, const QString &id)
{
    if (!view || !view->model())
        return {};
    return rowWith(view, id, view->model()->roleNames().key(QByteArrayLiteral("id"), -1));
}

// What a row holds in the role of that name.
inline QVariant rowValue(const QModelIndex &index, const char *role)
{
    return index.isValid() ? index.data(index.model()->roleNames().key(QByteArray(role), -1)) : QVariant();
}

// Opens the power menu of the host's row in a devices' folders panel, as a
// click on the row's power button does, and returns the menu once it shows.
inline QMenu *openPowerMenu(QWidget *panel, const QString &id)
{
    QAbstractItemView *hosts = shownList(panel, QStringLiteral("resourceHosts"));
    const QModelIndex row = deviceRow(hosts, id);
    if (!row.isValid() || !clickRowArea(hosts, row, QStringLiteral("power")))
        return nullptr;
    QMenu *menu = nullptr;
    const bool opened = QTest::qWaitFor([&] {
        for (QMenu *open : panel->findChildren<QMenu *>(QStringLiteral("resourcePowerMenu")))
            if (open->isVisible() && open->property("deviceId").toString() == id)
                menu = open;
        return menu != nullptr;
    });
    return opened ? menu : nullptr;
}

// Chooses an entry of an open menu with a click, as the owner does.
inline void choose(QMenu *menu, const char *action)
{
    QAction *entry = menu->findChild<QAction *>(QString::fromLatin1(action));
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(entry).center());
}

inline void clickTab(QTabBar *bar, int index) { QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center()); }

inline void shot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

} // namespace zelvora::test
