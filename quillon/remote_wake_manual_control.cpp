#include "remote_wake_manual_control.h"

#include "async.h"
#include "errors.h"
#include "home_icons.h"
#include "network.h"
#include "remote_wake_client.h"
#include "remote_wake_setup_page.h"
#include "skin_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

RemotePowerControl::RemotePowerControl(NetworkLink &link, QString deviceId, QString name, bool online, bool enabled,
                                       bool hideTestHint, RemoteWakeClient *client, QWidget *parent)
    : QWidget(parent),
      _link(&link),
      _deviceId(std::move(deviceId)),
      _name(std::move(name)),
      _online(online),
      _enabled(enabled),
      _hideTestHint(hideTestHint)
{
    setObjectName(QStringLiteral("remotePowerControl"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 2, 0, 2);
    auto *row = new QHBoxLayout;
    _main = new QPushButton(this);
    _main->setObjectName(QStringLiteral("wake-only-") + _deviceId);
    connect(_main, &QPushButton::clicked, this, [this] {
        if (isValid() && _client->canWake(_deviceId))
            wake();
        else
            setup();
    });
    row->addWidget(_main, 1);
    _setup = new QToolButton(this);
    _setup->setObjectName(QStringLiteral("wake-only-setup-") + _deviceId);
    _setup->setToolTip(QStringLiteral("Проверить и настроить удалённый запуск"));
    _setup->setIcon(homeIcon(QStringLiteral("checklist"), palette().color(QPalette::Text)));
    connect(_setup, &QToolButton::clicked, this, &RemotePowerControl::setup);
    row->addWidget(_setup);
    column->addLayout(row);
    _hint = new QLabel(QStringLiteral("Один раз проверьте пробуждение, пока компьютер включён и вы рядом."), this);
    _hint->setObjectName(QStringLiteral("wakeTestHint"));
    _hint->setWordWrap(true);
    column->addWidget(_hint);
    _progress = new QProgressBar(this);
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    column->addWidget(_progress);
    _messageLine = new QLabel(this);
    _messageLine->setObjectName(QStringLiteral("wakeMessage"));
    _messageLine->setWordWrap(true);
    column->addWidget(_messageLine);
    _invalid = new QLabel(QStringLiteral("Сеть или устройство изменились. Откройте управление заново."), this);
    _invalid->setObjectName(QStringLiteral("wakeInvalid"));
    _invalid->setWordWrap(true);
    column->addWidget(_invalid);
    attach(client);
    rebuild();
}

RemotePowerControl::~RemotePowerControl() { detach(); }

void RemotePowerControl::attach(RemoteWakeClient *given)
{
    _given = given;
    _owned = given == nullptr;
    if (_owned && _link)
        _client = &RemoteWakeClient::acquire(*_link);
    else
        _client = given;
    _identity = _client ? _client->scope() : QString();
    if (_client)
        connect(_client, &RemoteWakeClient::changed, this, [this] {
            if (!isValid())
                _message.clear();
            rebuild();
        });
}

void RemotePowerControl::detach()
{
    if (_client) {
        disconnect(_client, nullptr, this, nullptr);
        if (_owned)
            _client->release();
    }
    _client.clear();
    _owned = false;
}

void RemotePowerControl::setInputs(QString deviceId, QString name, bool online, bool enabled, RemoteWakeClient *client)
{
    _name = std::move(name);
    _online = online;
    _enabled = enabled;
    if (deviceId == _deviceId && client == _given.data()) {
        rebuild();
        return;
    }
    detach();
    ++_generation;
    _deviceId = std::move(deviceId);
    _main->setObjectName(QStringLiteral("wake-only-") + _deviceId);
    _setup->setObjectName(QStringLiteral("wake-only-setup-") + _deviceId);
    _message.clear();
    _failed = false;
    attach(client);
    rebuild();
}

bool RemotePowerControl::isValid() const { return _client && _client->valid(_identity); }

void RemotePowerControl::rebuild()
{
    const bool valid = isValid();
    const bool canWake = valid && _client->canWake(_deviceId);
    const bool pending = valid && _client->pendingPowerFor(_deviceId);
    const bool busy = _client && _client->busy;
    const bool locked = !valid || !_enabled || busy;
    const QColor ink = palette().color(QPalette::ButtonText);
    // An icon or a style sheet set again lays the row out and paints it
    // again, though nothing changed: only changes are set.
    const QString icon = pending ? QStringLiteral("refresh") : QStringLiteral("computer");
    const QString iconDrawn = icon + u'|' + ink.name(QColor::HexArgb);
    if (_main->property("shownIcon").toString() != iconDrawn) {
        _main->setProperty("shownIcon", iconDrawn);
        _main->setIcon(homeIcon(icon, ink));
    }
    _main->setText(busy      ? QStringLiteral("Ожидаем подключения…")
                   : pending ? QStringLiteral("Проверить подключение")
                   : _online ? QStringLiteral("Компьютер в сети")
                   : canWake ? QStringLiteral("Включить компьютер")
                             : QStringLiteral("Настроить включение"));
    _main->setEnabled(!locked && !(_online && !pending));
    _setup->setEnabled(!locked);
    _hint->setVisible(!_hideTestHint && !canWake && valid);
    _progress->setVisible(busy);
    _messageLine->setVisible(valid && !_message.isEmpty());
    _messageLine->setText(_message);
    // A failure in the theme's error colour.
    if (_failed)
        setForeground(_messageLine, skinErrorColor(this));
    else
        clearForeground(_messageLine);
    _invalid->setVisible(!valid);
}

void RemotePowerControl::wake()
{
    if (!isValid() || !_enabled || _client->busy)
        return;
    const QString device = _deviceId;
    const QString identity = _identity;
    const int generation = _generation;
    _failed = false;
    _message = QStringLiteral("Проверяем подключение компьютера");
    rebuild();
    QPointer<RemotePowerControl> self(this);
    // Results apply only to the same computer and a client still valid for the noted identity.
    const auto current = [self, device, identity, generation] {
        return self && self->_generation == generation && self->_deviceId == device && self->_client
               && self->_client->valid(identity);
    };
    RemoteWakeClient::Progress progress = [self, current](QString text) {
        if (!current())
            return;
        self->_message = text;
        self->rebuild();
    };
    runDetached([](QPointer<RemoteWakeClient> client, QString device, RemoteWakeClient::Progress progress,
                   std::function<bool()> current, QPointer<RemotePowerControl> self) -> QCoro::Task<> {
        std::optional<WakeObservation> seen;
        std::exception_ptr failure;
        try {
            if (!client)
                co_return;
            QCoro::Task<WakeObservation> waking = client->wakeOnly(device, progress);
            seen = co_await std::move(waking);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!current())
            co_return;
        if (seen) {
            self->_message = seen->ready
                                 ? QStringLiteral("Компьютер подключён и готов к работе. Задание ИИ не отправлялось.")
                                 : QStringLiteral("Компьютер подключён. Исполнитель ИИ пока не готов; задания не отправлялись.");
        } else {
            self->_failed = true;
            try {
                std::rethrow_exception(failure);
            } catch (const TimeoutFailure &) {
                self->_message = QStringLiteral("Подключение пока не подтверждено. Кнопка «Проверить подключение» "
                                                "проверит результат без повторного сигнала.");
            } catch (...) {
                self->_message = wakeUserMessage(std::current_exception());
            }
        }
        self->rebuild();
    }(_client, device, progress, current, self));
}

void RemotePowerControl::setup()
{
    if (!isValid() || !_enabled || _client->busy || !_link)
        return;
    auto *page = new RemoteWakeSetupPage(*_link, _deviceId, _name, _client);
    QPointer<RemotePowerControl> self(this);
    // Back from the page: a verified route may change the label.
    connect(page, &QObject::destroyed, this, [self] {
        if (self && self->isValid())
            self->rebuild();
    });
    Q_EMIT pageRequested(page);
}

} // namespace quillon
