#include "page_rig.h"

#include "device_resources_ui.h"
#include "remote_wake_client.h"

#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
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

Json routesWith(const char *secondName) { return networkRoutes(twoHosts(secondName), "Дом"); }

// The hosts with a phone, and a blocked tablet named as given.
Json routesWithBlocked(const char *secondName, const char *blockedName)
{
    Json devices = twoHosts(secondName);
    devices.push_back(Json::parse(R"({"id": "phone-4", "name": "Телефон", "kind": "console", "platform": "android",
                                      "form": "phone", "trusted": true, "online": true})"));
    Json blocked = Json::parse(R"({"id": "tab-5", "platform": "android", "form": "tablet", "access_state": "blocked"})");
    blocked["name"] = blockedName;
    devices.push_back(blocked);
    return networkRoutes(devices, "Дом");
}

// Every signal by which a model says its rows changed, counted.
struct ModelSignals {
    explicit ModelSignals(const QAbstractItemModel *model)
        : changed(model, &QAbstractItemModel::dataChanged), inserted(model, &QAbstractItemModel::rowsInserted),
          removed(model, &QAbstractItemModel::rowsRemoved), moved(model, &QAbstractItemModel::rowsMoved),
          reset(model, &QAbstractItemModel::modelReset), layout(model, &QAbstractItemModel::layoutChanged)
    {
    }
    int total() const
    {
        return int(changed.size() + inserted.size() + removed.size() + moved.size() + reset.size() + layout.size());
    }
    void clear()
    {
        for (QSignalSpy *spy : {&changed, &inserted, &removed, &moved, &reset, &layout})
            spy->clear();
    }
    QSignalSpy changed, inserted, removed, moved, reset, layout;
};

QModelIndex hostRow(const QAbstractItemView *hosts, const QString &id) { return deviceRow(hosts, id); }

// Counts the paints of the widgets of one window.
class PaintCount : public QObject {
public:
    explicit PaintCount(QWidget *window) : _window(window) { qApp->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            auto *widget = static_cast<QWidget *>(watched);
            if (widget == _window || _window->isAncestorOf(widget))
                ++paints;
        }
        return false;
    }

private:
    QWidget *_window;
};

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
        PageRig rig(routesWith("Ноутбук"));
        QVERIFY(rig.link->signedIn());
        auto *page = rig.open(1280, 900);
        auto *tabs = page->findChild<QTabBar *>(QStringLiteral("networkTabs"));
        clickTab(tabs, quillon::kFilesSection);
        auto *resources = shown<quillon::DeviceResourcesPanel>(page, QStringLiteral("deviceResourcesPanel"));
        QVERIFY(resources);
        QAbstractItemView *hosts = nullptr;
        QTRY_VERIFY((hosts = shownList(resources, QStringLiteral("resourceHosts"))));
        QTRY_VERIFY(hostRow(hosts, QStringLiteral("host-2")).isValid() && hostRow(hosts, QStringLiteral("host-3")).isValid());
        const QPersistentModelIndex home = hostRow(hosts, QStringLiteral("host-2"));
        const QPersistentModelIndex laptop = hostRow(hosts, QStringLiteral("host-3"));
        // The tab settles first: what it loads on opening may still change rows.
        ModelSignals said(hosts->model());
        QTRY_VERIFY([&] {
            said.clear();
            awaitTask(rig.link->refresh());
            QCoreApplication::processEvents();
            return said.total() == 0;
        }());

        QPointer<QMenu> menu = openPowerMenu(resources, QStringLiteral("host-2"));
        QVERIFY(menu);
        QCoreApplication::processEvents();
        rig.link->notifyListeners();
        awaitTask(rig.link->refresh());
        QCoreApplication::processEvents();
        QVERIFY(menu && menu->isVisible());
        QCOMPARE(said.total(), 0);
        QCOMPARE(hostRow(hosts, QStringLiteral("host-2")), QModelIndex(home));
        QCOMPARE(hostRow(hosts, QStringLiteral("host-3")), QModelIndex(laptop));
        shot(rig.root.get(), QStringLiteral("network-power-menu-open"));

        // One host renamed: its row alone is drawn anew, the menu stays open.
        rig.relay.setRoutes(routesWith("Рабочий ноутбук"));
        awaitTask(rig.link->refresh());
        QTRY_COMPARE(said.changed.size(), 1);
        QCOMPARE(said.total(), 1);
        QCOMPARE(said.changed.at(0).at(0).value<QModelIndex>(), QModelIndex(laptop));
        QCOMPARE(laptop.data().toString(), QStringLiteral("Рабочий ноутбук"));
        QCOMPARE(hostRow(hosts, QStringLiteral("host-2")), QModelIndex(home));
        QVERIFY(menu && menu->isVisible());
        menu->close();
        QTRY_VERIFY(!menu);

        // «Включить» chosen from the menu starts the wake and says so, or why
        // not and what makes it possible, over the page: no row moves.
        const auto rowPlaces = [&] {
            std::vector<QRect> places;
            for (const char *id : {"dev-1", "host-2", "host-3"}) {
                const QModelIndex row = hostRow(hosts, QString::fromLatin1(id));
                const QRect rect = hosts->visualRect(row);
                places.push_back(row.isValid() ? QRect(hosts->viewport()->mapTo(rig.root.get(), rect.topLeft()), rect.size())
                                               : QRect());
            }
            return places;
        };
        std::vector<QRect> rowsBefore;
        QTRY_VERIFY([&] {
            const std::vector<QRect> now = rowPlaces();
            const bool same = now == rowsBefore;
            rowsBefore = now;
            return same;
        }());
        QVERIFY((menu = openPowerMenu(resources, QStringLiteral("host-2"))));
        choose(menu, "powerOn");
        QTRY_VERIFY(!resources->notice().isEmpty());
        QCOMPARE(rowPlaces(), rowsBefore);
        QTRY_COMPARE(resources->notice(), quillon::noWakeRouteAdvice(QStringLiteral("Домашний ПК")));
        QVERIFY(resources->notice().startsWith(quillon::RemoteWakeClient::kNoConfiguredRoute));
        QCOMPARE(rowPlaces(), rowsBefore);
        shot(rig.root.get(), QStringLiteral("network-power-on-refused"));
        rig.link->dispose();
    }

    // At rest the page draws nothing: a refresh that brings nothing new
    // leaves the sign-in methods card where it stands in its group, so the
    // group is not laid out and painted again.
    void restPaintsNothing()
    {
        PageRig rig(routesWith("Ноутбук"));
        auto *page = rig.open(1280, 900);
        QVERIFY(QTest::qWaitForWindowExposed(rig.root.get()));
        QTRY_VERIFY(shownRows(page, QStringLiteral("knownDevices")) > 0);
        auto *identity = page->findChild<QWidget *>(QStringLiteral("identityLoginCardSlot"));
        QVERIFY(identity && identity->parentWidget()->layout());
        QLayout *group = identity->parentWidget()->layout();
        PaintCount count(rig.root.get());
        // One refresh with nothing new, then what it queued: layouts, then paints.
        const auto quietPass = [&] {
            QLayoutItem *held = group->itemAt(group->indexOf(identity));
            count.paints = 0;
            awaitTask(rig.link->refresh());
            rig.link->notifyListeners();
            for (int i = 0; i < 3; ++i)
                QCoreApplication::processEvents();
            return count.paints == 0 && group->itemAt(group->indexOf(identity)) == held;
        };
        // The page settles first: what it loads on opening may still draw.
        QTRY_VERIFY(quietPass());
        for (int i = 0; i < 3; ++i)
            QVERIFY(quietPass());
        shot(rig.root.get(), QStringLiteral("network-page-at-rest"));
        rig.link->dispose();
    }

    // The device cards are rows of a model: a refresh that brings nothing new
    // says nothing, a renamed device redraws its row alone, one that comes or
    // goes is inserted or removed; the focused row and the page's scroll
    // position stay, and a press on a card's button outlives a refresh that
    // comes between the press and the release.
    void deviceCardsOutliveRefreshes()
    {
        PageRig rig(routesWithBlocked("Ноутбук", "Планшет"));
        auto *page = rig.open(1280, 600);
        QTRY_COMPARE(shownRows(page, QStringLiteral("knownDevices")), 4);
        QAbstractItemView *known = shownList(page, QStringLiteral("knownDevices"));
        auto *scroll = shown<QScrollArea>(page, QStringLiteral("settingsList"));
        QScrollBar *bar = scroll->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 200);
        // The page settles first: what it loads on opening may still change rows.
        ModelSignals said(known->model());
        QTRY_VERIFY([&] {
            said.clear();
            awaitTask(rig.link->refresh());
            QCoreApplication::processEvents();
            return said.total() == 0;
        }());
        known->setFocus(Qt::TabFocusReason);
        known->setCurrentIndex(deviceRow(known, QStringLiteral("host-3")));
        bar->setValue(bar->maximum() / 2);
        const int readAt = bar->value();

        for (int i = 0; i < 3; ++i) {
            awaitTask(rig.link->refresh());
            rig.link->notifyListeners();
            QCoreApplication::processEvents();
        }
        QCOMPARE(said.total(), 0);
        QCOMPARE(bar->value(), readAt);

        // One device renamed: its row alone says so, in place.
        const QPersistentModelIndex laptop = deviceRow(known, QStringLiteral("host-3"));
        rig.relay.setRoutes(routesWithBlocked("Рабочий ноутбук", "Планшет"));
        awaitTask(rig.link->refresh());
        QTRY_COMPARE(said.changed.size(), 1);
        QCOMPARE(said.total(), 1);
        QCOMPARE(said.changed.at(0).at(0).value<QModelIndex>(), QModelIndex(laptop));
        QCOMPARE(rowValue(laptop, "name").toString(), QStringLiteral("Рабочий ноутбук"));
        QCOMPARE(known->currentIndex(), QModelIndex(laptop));
        QCOMPARE(QApplication::focusWidget(), known);
        QCOMPARE(bar->value(), readAt);

        // A device that goes is removed, one that comes inserted; the rest stay.
        Json fewer = routesWithBlocked("Рабочий ноутбук", "Планшет");
        for (Json &entry : fewer)
            if (entry.value("path", Json()) == "/api/devices" && entry["body"].is_array()) {
                Json kept = Json::array();
                for (const Json &device : entry["body"])
                    if (device.value("id", Json()) != "host-2")
                        kept.push_back(device);
                entry["body"] = kept;
            }
        said.clear();
        rig.relay.setRoutes(fewer);
        awaitTask(rig.link->refresh());
        QTRY_COMPARE(said.removed.size(), 1);
        QCOMPARE(said.total(), 1);
        QCOMPARE(known->currentIndex(), QModelIndex(laptop));
        said.clear();
        rig.relay.setRoutes(routesWithBlocked("Рабочий ноутбук", "Планшет"));
        awaitTask(rig.link->refresh());
        QTRY_COMPARE(said.inserted.size(), 1);
        QCOMPARE(said.total(), 1);
        QCOMPARE(deviceRow(known, QStringLiteral("host-2")).row(), 1);
        QCOMPARE(known->currentIndex(), QModelIndex(laptop));

        // «Разблокировать» pressed, the list refreshed with the tablet
        // renamed, the press let go: the action opens for the renamed tablet.
        QTest::mouseClick(shown<QToolButton>(page, QStringLiteral("banListToggle")), Qt::LeftButton);
        QAbstractItemView *banned = nullptr;
        QTRY_VERIFY((banned = shownList(page, QStringLiteral("bannedDevices"))));
        const QModelIndex tablet = deviceRow(banned, QStringLiteral("tab-5"));
        QVERIFY(tablet.isValid());
        const auto *delegate = qobject_cast<const quillon::RowAreaDelegate *>(banned->itemDelegateForIndex(tablet));
        const QPoint at = delegate->areaRect(shownRow(banned, tablet), tablet, QStringLiteral("unblock")).center();
        QTest::mousePress(banned->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        rig.relay.setRoutes(routesWithBlocked("Рабочий ноутбук", "Планшет Ани"));
        awaitTask(rig.link->refresh());
        QTRY_COMPARE(rowValue(tablet, "name").toString(), QStringLiteral("Планшет Ани"));
        QTest::mouseRelease(banned->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QDialog *confirm = nullptr;
        QTRY_VERIFY((confirm = page->findChild<QDialog *>(QStringLiteral("deviceLifecycleDialog"))));
        QVERIFY(confirm->findChild<QLabel *>(QStringLiteral("dialogText"))->text().startsWith(QStringLiteral("Планшет Ани · № ")));
        shot(rig.root.get(), QStringLiteral("network-devices-refreshed"));
        confirm->close();
        rig.link->dispose();
    }

    // The network tab keeps its scroll position and the focused control
    // across refreshes that bring nothing new.
    void networkTabKeepsItsPlace()
    {
        PageRig rig(routesWith("Ноутбук"));
        auto *page = rig.open(1280, 600);
        QTRY_VERIFY(shownRows(page, QStringLiteral("knownDevices")) > 0);
        auto *scroll = shown<QScrollArea>(page, QStringLiteral("settingsList"));
        QVERIFY(scroll);
        QScrollBar *bar = scroll->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 200);
        auto *edit = shown<QPushButton>(page, QStringLiteral("networkNameEdit"));
        QVERIFY(edit);
        edit->setFocus();
        bar->setValue(bar->maximum() / 2);
        const int readAt = bar->value();
        for (int i = 0; i < 3; ++i) {
            awaitTask(rig.link->refresh());
            rig.link->notifyListeners();
            QCoreApplication::processEvents();
            QCOMPARE(bar->value(), readAt);
        }
        QCOMPARE(QApplication::focusWidget(), edit);
        shot(rig.root.get(), QStringLiteral("network-tab-kept-place"));
        rig.link->dispose();
    }
};

ZELVORA_TEST(RefreshPlaceTest)
#include "refresh_place_test.moc"
