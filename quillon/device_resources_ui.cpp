#include "device_resources_ui.h"

#include "async.h"
#include "device_resources.h"
#include "home_icons.h"
#include "network.h"
#include "page_content.h"
#include "page_dialogs.h"
#include "remote_wake_client.h"
#include "remote_wake_manual_control.h"
#include "remote_wake_page.h"
#include "remote_wake_setup_page.h"
#include "resource_message.h"
#include "snack_bar.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

DeviceResourcesPanel::DevicePage &folderBrowser()
{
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

QString textOf(const Json &record, const char *key)
{
    if (!record.is_object() || !record.contains(key) || !record[key].is_string())
        return {};
    return QString::fromStdString(record[key].get<std::string>());
}

} // namespace

std::vector<Json> resourceHosts(const std::vector<Json> &devices)
{
    std::vector<Json> hosts;
    for (const Json &record : devices) {
        if (!record.is_object())
            continue;
        if (textOf(record, "kind") == QLatin1String("host") && record.value("trusted", Json()) == Json(true) &&
            record.value("revoked", Json()) != Json(true))
            hosts.push_back(record);
    }
    return hosts;
}

QString noWakeRouteAdvice(const QString &name)
{
    const QString target = name.isEmpty() ? QStringLiteral("тот компьютер") : u'«' + name + u'»';
    return RemoteWakeClient::kNoConfiguredRoute + QStringLiteral(". Пока ") + target
           + QStringLiteral(" работает, включите на нём «Разрешить пробуждение этого компьютера» (раздел «Файлы») — "
                            "путь настроится сам. Если он в другой локальной сети, сигнал передаст работающий "
                            "компьютер той сети с включённым «Помогать пробуждать мои устройства».");
}

QString shutdownOutcome(const Json &result)
{
    if (result.is_object() && result.value("prepared", Json()) == Json(true))
        return QStringLiteral("Запрос штатного выключения принят. Выключение ещё не подтверждено.");
    return QStringLiteral("Запрос выключения не подтверждён");
}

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
    connect(&link, &NetworkLink::changed, this, &DeviceResourcesPanel::redraw);
    redraw();
}

void DeviceResourcesPanel::changeEvent(QEvent *event)
{
    // Icons follow the palette in force.
    if (event->type() == QEvent::PaletteChange)
        QTimer::singleShot(0, this, &DeviceResourcesPanel::redraw);
    QWidget::changeEvent(event);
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
    if (_notice && _notice->parentWidget() != window())
        delete _notice.data();
    if (!_notice)
        _notice = new SnackBar(window());
    _notice->showText(text);
}

RemotePowerControl *DeviceResourcesPanel::powerControl(const QString &deviceId) const
{
    for (const auto &[key, control] : _powerControls)
        if (control && control->deviceId() == deviceId)
            return control;
    return nullptr;
}

QWidget *DeviceResourcesPanel::hostRow(const Json &host)
{
    const QColor ink = palette().color(QPalette::Text);
    const QString id = textOf(host, "id");
    const QString name = textOf(host, "name");
    const QString shown = name.isEmpty() ? QStringLiteral("Устройство") : name;
    const QString computer = name.isEmpty() ? QStringLiteral("Компьютер") : name;
    auto *row = new QWidget(_content);
    row->setObjectName(QStringLiteral("resourceHost"));
    row->setProperty("deviceId", id);
    auto *block = new QVBoxLayout(row);
    block->setContentsMargins(0, 0, 0, 0);
    auto *line = new QHBoxLayout;
    block->addLayout(line);
    line->setContentsMargins(0, 4, 0, 4);
    auto *icon = new QLabel(row);
    icon->setPixmap(homeIcon(QStringLiteral("computer"), ink, 22).pixmap(22));
    line->addWidget(icon);
    line->addWidget(new QLabel(shown, row), 1);

    auto *powerButton = new QToolButton(row);
    powerButton->setObjectName(QStringLiteral("resourcePower"));
    powerButton->setToolTip(QStringLiteral("Питание устройства"));
    powerButton->setText(QStringLiteral("Питание"));
    powerButton->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(powerButton);
    menu->setObjectName(QStringLiteral("resourcePowerMenu"));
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
    // A row that changed while its menu was open is redrawn once it closes.
    connect(menu, &QMenu::aboutToHide, this, [this] { QTimer::singleShot(0, this, &DeviceResourcesPanel::redraw); });
    powerButton->setMenu(menu);
    line->addWidget(powerButton);

    const auto pageButton = [&](const char *object, const QString &tip, const QString &glyph,
                                const DevicePage &factory) {
        if (!factory)
            return;
        auto *button = new QToolButton(row);
        button->setObjectName(QString::fromLatin1(object));
        button->setToolTip(tip);
        button->setIcon(homeIcon(glyph, ink));
        connect(button, &QToolButton::clicked, this, [this, id, shown, factory] {
            if (QWidget *page = factory(_link, id, shown))
                Q_EMIT pageRequested(page);
        });
        line->addWidget(button);
    };
    pageButton("resourceFolders", QStringLiteral("Папки устройства"), QStringLiteral("folder"), folderBrowser());
    pageButton("resourceVoice", QStringLiteral("Сказать на устройство"), QStringLiteral("mic"), voiceMessage());
    return row;
}

void DeviceResourcesPanel::redraw()
{
    // Rows whose content is unchanged stay as they are, so an open menu, the
    // focus and the page's scroll position outlive a refresh of the list.
    if (!_content)
        replacePageContent(_content, this, _column, _column->count());
    auto *layout = static_cast<QVBoxLayout *>(_content->layout());
    std::vector<QWidget *> placed;
    const QString look = palette().color(QPalette::Text).name();
    const QString own = _link.deviceId().value_or(QString());
    const QString network = _link.networkId().value_or(QString());
    std::map<QString, HostRow> rows;
    std::map<QString, QPointer<RemotePowerControl>> kept;
    for (const Json &host : resourceHosts(_link.devices())) {
        const QString id = textOf(host, "id");
        const QString name = textOf(host, "name");
        const QString computer = name.isEmpty() ? QStringLiteral("Компьютер") : name;
        const QString signature = QStringList{id, name, look, id == own ? QStringLiteral("own") : QString(),
                                              folderBrowser() ? QStringLiteral("folders") : QString(),
                                              voiceMessage() ? QStringLiteral("voice") : QString()}
                                      .join(QChar(0x1f));
        HostRow row;
        if (const auto found = _rows.find(id); found != _rows.end() && found->second.widget) {
            const QMenu *menu = found->second.widget->findChild<QMenu *>(QStringLiteral("resourcePowerMenu"));
            if (found->second.signature == signature || (menu && menu->isVisible()))
                row = found->second;
        }
        if (!row.widget) {
            row.widget = hostRow(host);
            row.signature = signature;
        }
        if (id != own) {
            const QString key = QStringLiteral("device-power-") + network + u'-' + own + u'-' + id;
            const bool online = host.value("online", Json()) == Json(true);
            QPointer<RemotePowerControl> control;
            if (const auto found = _powerControls.find(key); found != _powerControls.end() && found->second) {
                control = found->second;
                control->setInputs(id, computer, online, true);
            } else {
                control = new RemotePowerControl(_link, id, computer, online, true, false);
                connect(control, &RemotePowerControl::pageRequested, this, &DeviceResourcesPanel::pageRequested);
            }
            control->setProperty("identityKey", key);
            if (control->parentWidget() != row.widget) {
                // A wake under way keeps its text in the row that replaces its old one.
                control->setParent(row.widget);
                static_cast<QVBoxLayout *>(row.widget->layout())->addWidget(control);
            }
            control->show();
            kept[key] = control;
        }
        placed.push_back(row.widget);
        rows[id] = row;
    }
    for (auto &[key, control] : _powerControls)
        if (control && !kept.count(key))
            delete control.data();
    _powerControls = std::move(kept);
    for (auto &[id, row] : _rows) {
        const auto next = rows.find(id);
        if (row.widget && (next == rows.end() || next->second.widget != row.widget)) {
            row.widget->hide();
            row.widget->deleteLater();
        }
    }
    _rows = std::move(rows);
    if (!_link.controlOnly() && localSettings()) {
        if (!_localCard)
            _localCard = localSettings()(_link);
        if (_localCard) {
            if (_localCard->parentWidget() != _content)
                _localCard->setParent(_content);
            placed.push_back(_localCard);
            _localCard->show();
        }
    } else if (_localCard) {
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
        while (QLayoutItem *item = layout->takeAt(0))
            delete item;
        for (QWidget *widget : placed)
            layout->addWidget(widget);
    }
}

void DeviceResourcesPanel::power(const QString &id, const QString &value, const QString &name)
{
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
        QPointer<RemoteWakeClient> client(&RemoteWakeClient::acquire(_link));
        // The wake's steps show as they happen, not only its end.
        show(QStringLiteral("Проверяем подключение компьютера"));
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
                if (!co_await std::move(asking) || !self)
                    co_return;
            }
            if (!link)
                co_return;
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
    if (!_wakeCard) {
        show(QStringLiteral("Настройки пробуждения этого компьютера есть только на компьютере с ассистентом"));
        return;
    }
    for (QWidget *up = parentWidget(); up; up = up->parentWidget())
        if (auto *scroll = qobject_cast<QScrollArea *>(up)) {
            scroll->ensureWidgetVisible(_wakeCard, 0, 0);
            break;
        }
    if (auto *first = _wakeCard->findChild<QWidget *>(QStringLiteral("localWakeSwitch")))
        first->setFocus(Qt::OtherFocusReason);
}

} // namespace quillon
