#include "owner_recovery_card.h"

#include "appearance_theme.h"
#include "async.h"
#include "clock.h"
#include "errors.h"
#include "home_icons.h"
#include "network.h"
#include "page_dialogs.h"
#include "skin_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

bool textIs(const Json &reply, const char *key, const QString &expected)
{
    const auto found = reply.find(key);
    return found != reply.end() && found->is_string() && QString::fromStdString(found->get<std::string>()) == expected;
}

bool flagIs(const Json &reply, const char *key, bool expected)
{
    const auto found = reply.find(key);
    return found != reply.end() && found->is_boolean() && found->get<bool>() == expected;
}

} // namespace

bool ownerRecoveryReplyMatches(const Json &reply, const QString &deviceId, const QString &networkId)
{
    return reply.is_object() && textIs(reply, "device", deviceId) && textIs(reply, "network", networkId)
           && textIs(reply, "scope", QStringLiteral("self-directory-membership"))
           && flagIs(reply, "inherits_native_grants", false);
}

QString ownerRecoveryExplanation(const std::optional<Json> &status)
{
    if (status && flagIs(*status, "eligible", true))
        return QStringLiteral("Старые доверенные входы истекли. Можно снова подключить это устройство без удаления сети.");
    if (status && textIs(*status, "reason", QStringLiteral("use_existing_trusted_device")))
        return QStringLiteral("В сети уже есть подтверждённое устройство. Используйте его для добавления этого "
                              "телефона или компьютера.");
    return QStringLiteral("Проверяем, можно ли безопасно подключить эту установку заново. Восстановление старых "
                          "криптографических ключей выполняется отдельно.");
}

const QString OwnerRecoveryCard::kCheckFailed =
    QStringLiteral("Не удалось проверить восстановление. Сохранённый вход не удалён.");
const QString OwnerRecoveryCard::kRecovered =
    QStringLiteral("Подключение восстановлено. Остальные устройства добавляйте через «Моя сеть».");
const QString OwnerRecoveryCard::kRecoveryFailed =
    QStringLiteral("Восстановление не подтверждено. Данные сохранены; повторная проверка использует тот же запрос.");

OwnerRecoveryCard::OwnerRecoveryCard(NetworkLink &link, Confirm confirm, QWidget *parent)
    : QWidget(parent), _link(&link), _confirm(std::move(confirm))
{
    setObjectName(QStringLiteral("ownerRecoveryCard"));
    if (!_confirm) {
        QPointer<OwnerRecoveryCard> self(this);
        _confirm = [self] {
            return askOwner(QPointer<QWidget>(self.data()), QStringLiteral("Снова подключить это устройство?"),
                            QStringLiteral("Старые входы в этой сети истекли. Подтвердите повторное подключение этой "
                                           "установки её локальным ключом. Старые устройства и переписка сохранятся. "
                                           "Их права управления и файловые разрешения не передаются."),
                            QStringLiteral("Подключить это устройство"), QStringLiteral("Отмена"));
        };
    }
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _body = new QFrame(this);
    _body->setProperty("skin", QStringLiteral("card"));
    outer->addWidget(_body);
    auto *layout = new QVBoxLayout(_body);
    auto *heading = new QLabel(QStringLiteral("Восстановить подключение"), _body);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    _explanation = new QLabel(_body);
    _explanation->setObjectName(QStringLiteral("ownerRecoveryExplanation"));
    _explanation->setWordWrap(true);
    layout->addWidget(_explanation);
    auto *row = new QHBoxLayout;
    _recover = new QPushButton(QStringLiteral("Восстановить на этом устройстве"), _body);
    _recover->setObjectName(QStringLiteral("ownerRecoveryRecover"));
    _check = new QPushButton(QStringLiteral("Проверить восстановление"), _body);
    _check->setObjectName(QStringLiteral("ownerRecoveryCheck"));
    _check->setProperty("skin", QStringLiteral("text"));
    row->addWidget(_recover);
    row->addWidget(_check);
    row->addStretch();
    layout->addLayout(row);
    _progress = new QProgressBar(_body);
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    layout->addWidget(_progress);
    _messageLine = new QLabel(_body);
    _messageLine->setObjectName(QStringLiteral("ownerRecoveryMessage"));
    _messageLine->setWordWrap(true);
    layout->addWidget(_messageLine);

    connect(_recover, &QPushButton::clicked, this, [this] { runDetached(recover()); });
    connect(_check, &QPushButton::clicked, this, [this] { runDetached(check()); });
    connect(&link, &NetworkLink::changed, this, &OwnerRecoveryCard::redraw);
    redraw();
    if (link.signedIn() && !link.trusted())
        runDetached(check());
}

OwnerRecoveryCard::~OwnerRecoveryCard() { *_alive = false; }

void OwnerRecoveryCard::redraw()
{
    const bool shown = _link && _link->signedIn() && !_link->trusted();
    _body->setVisible(shown);
    _explanation->setText(ownerRecoveryExplanation(_status));
    _recover->setVisible(_status && flagIs(*_status, "eligible", true));
    _recover->setEnabled(!_busy);
    _check->setEnabled(!_busy);
    _progress->setVisible(_busy);
    _messageLine->setText(_message.value_or(QString()));
    _messageLine->setVisible(_message.has_value());
}

QCoro::Task<> OwnerRecoveryCard::check()
{
    if (_busy || !_link)
        co_return;
    _busy = true;
    redraw();
    const std::shared_ptr<bool> alive = _alive;
    QPointer<NetworkLink> link = _link;
    std::optional<Json> accepted;
    try {
        const Json reply = co_await link->call(QStringLiteral("/api/auth/owner-recovery/status"));
        if (link && ownerRecoveryReplyMatches(reply, link->deviceId().value_or(QString()),
                                              link->networkId().value_or(QString())))
            accepted = reply;
    } catch (...) {
    }
    if (!*alive)
        co_return;
    if (accepted) {
        _status = accepted;
        _message.reset();
    } else {
        _message = kCheckFailed;
    }
    _busy = false;
    redraw();
}

QCoro::Task<> OwnerRecoveryCard::recover()
{
    if (_busy || !_link)
        co_return;
    const std::shared_ptr<bool> alive = _alive;
    Confirm confirm = _confirm;
    const bool yes = co_await confirm();
    if (!yes || !*alive || !_link)
        co_return;
    _busy = true;
    redraw();
    QPointer<NetworkLink> link = _link;
    bool recovered = false;
    try {
        co_await link->recoverOwnerMembership();
        recovered = true;
    } catch (...) {
    }
    if (!*alive)
        co_return;
    _message = recovered ? kRecovered : kRecoveryFailed;
    _busy = false;
    redraw();
}

// ------------------------------------------------------------------ status entry

RecoveryStatusEntry::RecoveryStatusEntry(Clock *clock, QWidget *parent)
    : QWidget(parent), _clock(clock ? *clock : systemClock())
{
    setObjectName(QStringLiteral("recoveryStatusEntry"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _button = new QPushButton(QStringLiteral("Восстановить управление"), this);
    _button->setObjectName(QStringLiteral("status-emergency-recovery"));
    _button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    followAppearance(_button, [this] {
        // The emergency's own action, in the theme's error colours.
        const AppearanceTheme *theme = appearanceThemeOf(_button);
        setSurface(_button, theme ? theme->scheme.error : QColor(0xFFB3261E), 0);
        const QColor onError = theme ? theme->scheme.onError : QColor(Qt::white);
        setForeground(_button, onError);
        _button->setIcon(homeIcon(QStringLiteral("hand"), onError, 18));
    });
    layout->addWidget(_button);
    connect(_button, &QPushButton::clicked, this, [this] {
        if (_onRecover)
            _onRecover();
    });
    update();
}

RecoveryStatusEntry::~RecoveryStatusEntry() = default;

bool RecoveryStatusEntry::eligible() const { return _unreachable && _targetId.has_value() && _onRecover != nullptr; }

void RecoveryStatusEntry::setParameters(bool unreachable, const std::optional<QString> &targetId,
                                        std::function<void()> onRecover)
{
    if (targetId != _targetId) {
        _delay.reset();
        _visible = false;
    }
    _unreachable = unreachable;
    _targetId = targetId;
    _onRecover = std::move(onRecover);
    update();
}

void RecoveryStatusEntry::update()
{
    if (eligible()) {
        if (!_visible && !_delay) {
            _delay = _clock.createTimer();
            connect(_delay.get(), &Timer::timeout, this, [this] {
                // Dropped on the next turn: this runs inside the timer's signal.
                _delay.release()->deleteLater();
                if (eligible()) {
                    _visible = true;
                    redraw();
                }
            });
            _delay->start(kDelayMs, false);
        }
    } else {
        _delay.reset();
        _visible = false;
    }
    redraw();
}

void RecoveryStatusEntry::redraw() { _button->setVisible(shownButton()); }

} // namespace quillon
