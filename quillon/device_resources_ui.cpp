/*
 * Shows the owner's host computers as rows with power, folder and voice actions, and below them
 * the settings cards of this computer. A change of the link runs redraw, which refreshes the host
 * model, puts a power control under the rows of other computers and rebuilds the column only if
 * its widgets changed. A click in a row goes through the delegate to a page factory or to the
 * power menu, and the menu calls power. Wake and shutdown run as detached coroutines that may
 * outlive the panel, so they hold guarded pointers and report through the snack bar. The page
 * factories are shared by all panels and must be registered before a panel is built.
 */
#include "device_resources_ui.h"

#include "async.h"
#include "device_resources.h"
#include "network.h"
#include "page_content.h"
#include "page_dialogs.h"
#include "remote_wake_client.h"
#include "remote_wake_manual_control.h"
#include "remote_wake_page.h"
#include "remote_wake_setup_page.h"
#include "resource_hosts_delegate.h"
#include "resource_message.h"
#include "row_list_view.h"
#include "snack_bar.h"

#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillon {

namespace {

DeviceResourcesPanel::DevicePage &folderBrowser()
{
    // A function-local static is built on first use, so registration works however early it is
    // called. An empty function means that no page is provided.
    static DeviceResourcesPanel::DevicePage page;
    return page;
}

DeviceResourcesPanel::DevicePage &voiceMessage()
{
    static DeviceResourcesPanel::DevicePage page;
    return page;
}

DeviceResourcesPanel::LocalCard &localSettings()
{
    static DeviceResourcesPanel::LocalCard card;
    return card;
}

} // namespace

QString noWakeRouteAdvice(const QString &name)
{
    // An empty name gives the neutral wording, while "Studio" appears as «Studio».
    const QString target = name.isEmpty() ? QStringLiteral("тот компьютер") : u'«' + name + u'»';
    return RemoteWakeClient::kNoConfiguredRoute + QStringLiteral(". Пока ") + target
           + QStringLiteral(" работает, включите на нём «Разрешить пробуждение этого компьютера» (раздел «Файлы») — "
                            "путь настроится сам. Если он в другой локальной сети, сигнал передаст работающий "
                            "компьютер той сети с включённым «Помогать пробуждать мои устройства».");
}

QString shutdownOutcome(const Json &result)
{
    // Only a literal true under "prepared" counts as accepted. An object without the key, the
    // string "true" and a result that is no object all end in the unconfirmed line. Even
    // acceptance is worded as a request taken, since the result does not prove that the computer
    // went off.
    if (result.is_object() && result.value("prepared", Json()) == Json(true))
        return QStringLiteral("Запрос штатного выключения принят. Выключение ещё не подтверждено.");
    return QStringLiteral("Запрос выключения не подтверждён");
}

// A later call replaces the earlier factory for every panel, since openPage looks it up at click
// time.
void DeviceResourcesPanel::useFolderBrowser(DevicePage page) { folderBrowser() = std::move(page); }
void DeviceResourcesPanel::useVoiceMessage(DevicePage page) { voiceMessage() = std::move(page); }
void DeviceResourcesPanel::useLocalSettings(LocalCard card) { localSettings() = std::move(card); }

DeviceResourcesPanel::DeviceResourcesPanel(NetworkLink &link, QWidget *parent) : QWidget(parent), _link(link)
{
    setObjectName(QStringLiteral("deviceResourcesPanel"));
    setProperty("skin", QStringLiteral("card"));
    setAttribute(Qt::WA_StyledBackground);
    _column = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("Папки и голос на устройства"), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    _column->addWidget(title);
    _column->addWidget(new QLabel(QStringLiteral("Прямые действия, без ожидания Codex"), this));
    // The last argument is 2 here, because the title and the subtitle are already in the column.
    QVBoxLayout *layout = replacePageContent(_content, this, _column, _column->count());
    _hosts = new ResourceHostsModel(link, this);
    _hostsView = new RowListView(_content);
    _hostsView->setObjectName(QStringLiteral("resourceHosts"));
    _hostsView->setFitted(true);
    // Whether the folder and voice factories exist is read once, here. A factory registered later
    // does not reach the delegate of a panel that is already built.
    auto *delegate = new ResourceHostsDelegate(_hostsView, bool(folderBrowser()), bool(voiceMessage()));
    _hostsView->setItemDelegate(delegate);
    _hostsView->setModel(_hosts);
    layout->addWidget(_hostsView);
    connect(delegate, &RowAreaDelegate::areaClicked, this, [this](const QModelIndex &index, const QString &area, const QRect &where) {
        if (area == QLatin1String("power"))
            openPowerMenu(index, where);
        else
            openPage(index, area);
    });
    // The keyboard's Enter opens the focused row's power menu.
    connect(_hostsView, &QAbstractItemView::activated, this, [this, delegate](const QModelIndex &index) {
        // visualRect is in viewport coordinates, but the menu pops up at a global position, so the
        // corner is mapped before use. moveTopLeft keeps the size, which openPowerMenu needs to
        // find the bottom edge.
        QRect where = delegate->areaRect(_hostsView->visualRect(index), index, QStringLiteral("power"));
        where.moveTopLeft(_hostsView->viewport()->mapToGlobal(where.topLeft()));
        openPowerMenu(index, where);
    });
    // A row that comes or changes gets its power control.
    connect(_hosts, &QAbstractItemModel::rowsInserted, this, &DeviceResourcesPanel::placePowerControls);
    connect(_hosts, &QAbstractItemModel::dataChanged, this, &DeviceResourcesPanel::placePowerControls);
    connect(&link, &NetworkLink::changed, this, &DeviceResourcesPanel::redraw);
    // The first fill is done by hand, as the link may not signal a change for a long time.
    redraw();
}

// The snack bar lives on the window, outside the page's scrolling column.
DeviceResourcesPanel::~DeviceResourcesPanel() { delete _notice.data(); }

QString DeviceResourcesPanel::notice() const
{
    return _notice ? _notice->shownText().value_or(QString()) : QString();
}

void DeviceResourcesPanel::show(const QString &text)
{
    // What a power action says is shown only while the panel is.
    if (!isVisible())
        return;
    // The panel may have moved to another window since the bar was made. Deleting the bar clears
    // the guarded pointer, so the next test builds a new one on the current window.
    if (_notice && _notice->parentWidget() != window())
        delete _notice.data();
    if (!_notice)
        _notice = new SnackBar(window());
    _notice->showText(text);
}

RemotePowerControl *DeviceResourcesPanel::powerControl(const QString &deviceId) const
{
    // The map's key also holds the network and this computer's id, so a lookup by device id alone
    // has to walk the entries. An entry is null once the view has deleted the control with its
    // row.
    for (const auto &[key, control] : _powerControls)
        if (control && control->deviceId() == deviceId)
            return control;
    return nullptr;
}

void DeviceResourcesPanel::openPowerMenu(const QModelIndex &index, const QRect &where)
{
    // The values are copied out now because the actions fire later, when a refresh may have made
    // the index invalid.
    const QString id = index.data(ResourceHostsModel::IdRole).toString();
    const QString name = index.data(ResourceHostsModel::NameRole).toString();
    const QString computer = index.data(ResourceHostsModel::ComputerRole).toString();
    if (_powerMenu)
        _powerMenu->close();
    // The menu is the panel's, not the row's: a refresh of the list leaves it open.
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("resourcePowerMenu"));
    menu->setProperty("deviceId", id);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Without an own id the comparison is with an empty string, so a host that has an id is
    // treated as another computer.
    if (id != _link.deviceId().value_or(QString())) {
        QAction *on = menu->addAction(QStringLiteral("Включить"));
        on->setObjectName(QStringLiteral("powerOn"));
        connect(on, &QAction::triggered, this, [this, id, name] { power(id, QStringLiteral("on"), name); });
    } else {
        // Says why there is nothing to switch on here.
        QAction *why = menu->addAction(QStringLiteral("Этот компьютер уже включён: включение — для других компьютеров"));
        why->setObjectName(QStringLiteral("powerOnOwn"));
        why->setEnabled(false);
    }
    QAction *off = menu->addAction(QStringLiteral("Выключить"));
    off->setObjectName(QStringLiteral("powerOff"));
    connect(off, &QAction::triggered, this, [this, id] { power(id, QStringLiteral("off")); });
    QAction *settings = menu->addAction(QStringLiteral("Настройка и проверка"));
    settings->setObjectName(QStringLiteral("powerSettings"));
    connect(settings, &QAction::triggered, this,
            [this, id, computer] { power(id, QStringLiteral("settings"), computer); });
    _powerMenu = menu;
    // QRect's bottom edge is its last row inside, so one pixel is added to start just below. With
    // a top of 100 and a height of 30, bottomLeft is at 129 and the menu opens at 130. popup
    // returns at once, without waiting for a choice.
    menu->popup(where.bottomLeft() + QPoint(0, 1));
}

void DeviceResourcesPanel::openPage(const QModelIndex &index, const QString &area)
{
    // "power" is handled before this call, and whatever is not "folders" opens the voice page.
    const DevicePage &factory = area == QLatin1String("folders") ? folderBrowser() : voiceMessage();
    if (!factory)
        return;
    // A factory may return null to open nothing. The panel keeps no pointer to the page and leaves
    // it to the signal's receiver.
    if (QWidget *page = factory(_link, index.data(ResourceHostsModel::IdRole).toString(),
                                index.data(ResourceHostsModel::ShownRole).toString()))
        Q_EMIT pageRequested(page);
}

void DeviceResourcesPanel::placePowerControls()
{
    const QString own = _link.deviceId().value_or(QString());
    const QString network = _link.networkId().value_or(QString());
    // Entries are carried over row by row, so controls whose host has left the list drop out when
    // the map is replaced at the end.
    std::map<QString, QPointer<RemotePowerControl>> kept;
    for (int row = 0; row < _hosts->rowCount(); ++row) {
        const QModelIndex index = _hosts->index(row);
        if (index.data(ResourceHostsModel::OwnRole).toBool())
            continue;
        const QString id = index.data(ResourceHostsModel::IdRole).toString();
        const QString computer = index.data(ResourceHostsModel::ComputerRole).toString();
        const bool online = index.data(ResourceHostsModel::OnlineRole).toBool();
        // The key ties a control to one pair of computers in one network: network "n1", own id "a"
        // and host "b" give "device-power-n1-a-b". If the network or the own id changes, the key
        // no longer matches and a new control is made.
        const QString key = QStringLiteral("device-power-") + network + u'-' + own + u'-' + id;
        QPointer<RemotePowerControl> control;
        // A found key is not enough, since the view may have deleted the control with its row. A
        // live control is kept and only given the new inputs, so it is not rebuilt on each
        // refresh.
        if (const auto found = _powerControls.find(key); found != _powerControls.end() && found->second) {
            control = found->second;
            control->setInputs(id, computer, online, true);
        } else {
            control = new RemotePowerControl(_link, id, computer, online, true, false);
            control->setProperty("identityKey", key);
            connect(control, &RemotePowerControl::pageRequested, this, &DeviceResourcesPanel::pageRequested);
        }
        // The view owns the row's control: it goes with its row.
        if (_hostsView->indexWidget(index) != control)
            _hostsView->setIndexWidget(index, control);
        kept[key] = control;
    }
    _powerControls = std::move(kept);
}

void DeviceResourcesPanel::redraw()
{
    // The rows are the model's: a refresh changes only the rows that changed,
    // so an open menu, the focus and the page's scroll position outlive it.
    _hosts->refresh();
    // Called directly as well as by the model's signals, because a new network or own id changes
    // the keys even where no row changed.
    placePowerControls();
    _hostsView->setVisible(_hosts->rowCount() > 0);
    auto *layout = static_cast<QVBoxLayout *>(_content->layout());
    // Collects the wanted order from top to bottom: hosts, local settings card, wake card. It is
    // compared with the layout at the end.
    std::vector<QWidget *> placed{_hostsView};
    if (!_link.controlOnly() && localSettings()) {
        // The card is built once and reused. If the factory returned null, the next redraw asks it
        // again.
        if (!_localCard)
            _localCard = localSettings()(_link);
        if (_localCard) {
            if (_localCard->parentWidget() != _content)
                _localCard->setParent(_content);
            placed.push_back(_localCard);
            // setParent hides a widget, so it has to be shown again after a move.
            _localCard->show();
        }
    } else if (_localCard) {
        // Deleting the card also takes it out of its layout and clears the guarded pointer, so a
        // later redraw can build a new one.
        delete _localCard.data();
    }
    if (!_link.controlOnly()) {
        if (!_wakeCard) {
            _wakeCard = new LocalWakeSettings(_link, this);
            connect(_wakeCard, &LocalWakeSettings::pageRequested, this, &DeviceResourcesPanel::pageRequested);
        }
        if (_wakeCard->parentWidget() != _content)
            _wakeCard->setParent(_content);
        placed.push_back(_wakeCard);
        _wakeCard->show();
    } else if (_wakeCard) {
        delete _wakeCard.data();
    }
    // The same widgets in the same order stay in the layout: taken out and
    // put back, they would lay the page out and paint it again.
    bool same = layout->count() == int(placed.size());
    for (int i = 0; same && i < layout->count(); ++i)
        same = layout->itemAt(i)->widget() == placed[std::size_t(i)];
    if (!same) {
        // takeAt hands over the layout item, not the widget, so deleting the item leaves the
        // widget alive to be added again. This runs, for example, when the layout holds only the
        // host list and both cards have just been made.
        while (QLayoutItem *item = layout->takeAt(0))
            delete item;
        for (QWidget *widget : placed)
            layout->addWidget(widget);
    }
}

void DeviceResourcesPanel::power(const QString &id, const QString &value, const QString &name)
{
    // The panel and the link may both be destroyed while a coroutine waits. The guarded pointers
    // turn null then, and they are tested after each wait before use.
    QPointer<DeviceResourcesPanel> self(this);
    QPointer<NetworkLink> link(&_link);
    const bool own = id == _link.deviceId().value_or(QString());
    if (value == QLatin1String("settings")) {
        if (own) {
            showLocalWakeSettings();
            return;
        }
        Q_EMIT pageRequested(new RemoteWakeSetupPage(_link, id, name.isEmpty() ? QStringLiteral("Компьютер") : name));
        return;
    }
    if (value == QLatin1String("on") && own) {
        show(QStringLiteral("Этот компьютер уже включён: включение — для других компьютеров"));
        return;
    }
    if (value == QLatin1String("on")) {
        // The acquire is paired with the release after the try block, which is reached on success
        // and on failure alike. The only early exit is taken when the client is already gone.
        QPointer<RemoteWakeClient> client(&RemoteWakeClient::acquire(_link));
        // The wake's steps show as they happen, not only its end.
        show(QStringLiteral("Проверяем подключение компьютера"));
        // The lambda captures nothing and takes its values as parameters. Parameters are copied
        // into the coroutine's frame, while captures would die with the temporary lambda at the
        // first suspension.
        runDetached([](QPointer<DeviceResourcesPanel> self, QPointer<RemoteWakeClient> client, QString id,
                       QString name) -> QCoro::Task<> {
            QString text;
            try {
                if (!client)
                    co_return;
                const RemoteWakeClient::Progress steps = [self](QString step) {
                    if (self)
                        self->show(step);
                };
                QCoro::Task<WakeObservation> waking = client->tryConfiguredWake(id, steps);
                co_await std::move(waking);
                text = QStringLiteral("Компьютер подключился");
            } catch (const TimeoutFailure &) {
                // This handler has to stand before the catch-all, which would otherwise take the
                // timeout too.
                text = QStringLiteral("Устройство не подтвердило действие вовремя. Проверьте состояние перед повтором.");
            } catch (...) {
                text = currentResourceMessage();
                // No route yet: what makes one, not only that there is none.
                if (text == RemoteWakeClient::kNoConfiguredRoute)
                    text = noWakeRouteAdvice(name);
            }
            if (client)
                client->release();
            if (self)
                self->show(text);
        }(self, client, id, name));
        return;
    }
    // An unknown value is ignored, so only an exact "off" gets as far as a shutdown request.
    if (value != QLatin1String("off"))
        return;
    runDetached([](QPointer<DeviceResourcesPanel> self, QPointer<NetworkLink> link, QString id, bool own) -> QCoro::Task<> {
        QString text;
        try {
            if (own) {
                const QString title = QStringLiteral("Выключить этот компьютер?");
                const QString question = QStringLiteral("Компьютер выключится штатно, как по запросу из сети. "
                                                        "Несохранённая работа в других программах может пропасть.");
                const QString confirm = QStringLiteral("Выключить");
                QCoro::Task<bool> asking = askOwner(self.data(), title, question, confirm);
                // No request is sent if the owner declines or if the panel was destroyed while the
                // question was open.
                if (!co_await std::move(asking) || !self)
                    co_return;
            }
            if (!link)
                co_return;
            // The object lives in the coroutine's frame, so it stays alive until the answer or the
            // failure has arrived.
            auto resources = std::make_unique<DeviceResources>(*link);
            QCoro::Task<Json> asking =
                resources->request(id, QStringLiteral("power.shutdown"), Json::object());
            const Json result = co_await std::move(asking);
            text = shutdownOutcome(result);
        } catch (...) {
            text = currentFailureText();
        }
        if (self)
            self->show(text);
    }(self, link, id, own));
}

void DeviceResourcesPanel::showLocalWakeSettings()
{
    // The card is absent on a control-only link, where redraw deletes it, so there is nothing to
    // scroll to.
    if (!_wakeCard) {
        show(QStringLiteral("Настройки пробуждения этого компьютера есть только на компьютере с ассистентом"));
        return;
    }
    // Walks up to the nearest enclosing scroll area and stops there. Without one the loop just
    // ends, and the focus below is still set.
    for (QWidget *up = parentWidget(); up; up = up->parentWidget())
        if (auto *scroll = qobject_cast<QScrollArea *>(up)) {
            scroll->ensureWidgetVisible(_wakeCard, 0, 0);
            break;
        }
    if (auto *first = _wakeCard->findChild<QWidget *>(QStringLiteral("localWakeSwitch")))
        first->setFocus(Qt::OtherFocusReason);
}

} // namespace quillon
