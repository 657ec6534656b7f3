/*
 * Leads a new computer through account, permissions and engine activation, then puts the home
 * widget where the wizard was. The wizard stores a step index but derives the visible view from
 * that index and the link's live state, so a lost connection brings back the account view without
 * changing the step. Link notices, appearance changes and step changes all end in refresh(), which
 * brings the widgets up to date. The session owns the network link until finish() hands it over,
 * and its destructor disposes of the link only if that never happened.
 */
#include "desktop_setup.h"
#include "skin_style.h"

#include "appearance_theme.h"
#include "async.h"
#include "desktop_onboarding_page.h"
#include "errors.h"
#include "home_icons.h"
#include "local_resource_settings.h"
#include "network_page.h"
#include "workspace.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

QLabel *line(const QString &text, QWidget *parent, const QString &name = {})
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    if (!name.isEmpty())
        label->setObjectName(name);
    return label;
}

QPushButton *button(const QString &text, QWidget *parent, const QString &name, bool textOnly = false)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(name);
    if (textOnly)
        b->setProperty("skin", QStringLiteral("text"));
    return b;
}

// A centred, scrollable column.
QWidget *scrolled(QWidget *content, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *holder = new QWidget(scroll);
    auto *row = new QHBoxLayout(holder);
    row->addStretch(1);
    content->setParent(holder);
    content->setMaximumWidth(620);
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The stretch factors 1, 100 and 1 give the column nearly the whole width until it reaches its
    // 620 pixel limit; the surplus then goes equally to both sides. In a row of 1020 pixels the
    // column takes 620 and about 200 remain on either side.
    row->addWidget(content, 100);
    row->addStretch(1);
    scroll->setWidget(holder);
    return scroll;
}

} // namespace

bool deviceReady(const NetworkLink &link) { return link.signedIn() && link.trusted() && link.bridgeReady(); }

// Names the first condition that is not met, in the order sign-in, trust, bridge. With signedIn
// true and the other two false, the text is about the pending confirmation and does not mention
// the bridge.
QString deviceSetupStatusText(bool signedIn, bool trusted, bool bridgeReady)
{
    if (!signedIn)
        return QStringLiteral("Вход ещё не выполнен");
    if (!trusted)
        return QStringLiteral("Устройство ожидает подтверждения");
    if (!bridgeReady)
        return QStringLiteral("Восстанавливаем связь");
    return QStringLiteral("Устройство подключено к вашей сети");
}

// Readiness outranks the step: (2, false) gives Account, while (2, true) gives Engine. A ready
// device at a step other than 0 or 2 gets Permissions.
DeviceSetupView deviceSetupView(int step, bool ready)
{
    if (!ready)
        return DeviceSetupView::Account;
    if (step == 2)
        return DeviceSetupView::Engine;
    return step == 0 ? DeviceSetupView::Account : DeviceSetupView::Permissions;
}

QString deviceSetupTitle(int step)
{
    return step == 0 ? QStringLiteral("1 из 3 · Аккаунт и устройство") : QStringLiteral("2 из 3 · Разрешения компьютера");
}

// ------------------------------------------------------------------ wizard

const QString DesktopDeviceSetup::kDeviceCheck = QStringLiteral("Подключение устройства требует проверки");
const QString DesktopDeviceSetup::kRestoreFailed =
    QStringLiteral("Не удалось восстановить связь. Войдите в аккаунт или повторите подключение.");

DesktopDeviceSetup::DesktopDeviceSetup(NetworkLink &link, Action onFinish, Action openAccount, QWidget *parent)
    : QWidget(parent), _link(&link), _onFinish(std::move(onFinish)), _openAccount(std::move(openAccount))
{
    setObjectName(QStringLiteral("desktopDeviceSetup"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("deviceSetupBar"));
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(12, 8, 12, 8);
    _back = new QToolButton(bar);
    _back->setObjectName(QStringLiteral("deviceSetupBack"));
    _back->setToolTip(QStringLiteral("Назад"));
    barLayout->addWidget(_back);
    _title = new QLabel(bar);
    _title->setObjectName(QStringLiteral("deviceSetupTitle"));
    QFont bold = _title->font();
    bold.setBold(true);
    _title->setFont(bold);
    barLayout->addWidget(_title, 1);
    outer->addWidget(bar);

    _content = new QStackedWidget(this);
    outer->addWidget(_content, 1);
    // The account page has to exist before the first refresh(), which writes to its icon, status
    // text and buttons without checking them for null. It also needs _content, which becomes the
    // parent of its scroll area.
    _accountPage = buildAccount();
    _content->addWidget(_accountPage);
    // An empty placeholder holds index 1 until refresh() first has to show the permissions. That
    // puts off creating LocalResourceSettings until the device is ready.
    _permissionsPage = new QWidget(_content);
    _content->addWidget(_permissionsPage);

    _errorLine = line(QString(), this, QStringLiteral("deviceSetupError"));
    _errorLine->setContentsMargins(24, 8, 24, 16);
    outer->addWidget(_errorLine);

    // This button is visible only in the Engine view, so its target can be fixed at step 1.
    connect(_back, &QToolButton::clicked, this, [this] { setStep(1); });
    connect(&link, &NetworkLink::changed, this, &DesktopDeviceSetup::refresh);
    followAppearance(this, [this] {
        setSkin(_errorLine, QStringLiteral("error"));
        _back->setIcon(homeIcon(QStringLiteral("left"), skinColor(this, QColor::fromRgba(defaultLook::darkInk)), 20));
        // The status icon is drawn in a skin colour inside refresh(), so a new appearance needs
        // the full refresh and not just a new back icon.
        refresh();
    });
    refresh();
}

DesktopDeviceSetup::~DesktopDeviceSetup()
{
    *_alive = false;
    // QObject would drop these connections by itself only in its base destructor, after this
    // class's members are gone. Disconnecting here keeps a late notice from reaching refresh() in
    // between. The guarded pointer is null if the link was destroyed first.
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
}

QWidget *DesktopDeviceSetup::buildAccount()
{
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(14);
    auto *heading = line(QStringLiteral("Ваша сеть PELLICOR"), column, QStringLiteral("deviceSetupHeading"));
    QFont big = heading->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.4);
    heading->setFont(big);
    layout->addWidget(heading);
    layout->addWidget(line(QStringLiteral("Войдите или зарегистрируйтесь. Сеть создаётся для вашего аккаунта. Если она "
                                          "уже есть — этот компьютер присоединится к ней после защищённого "
                                          "подтверждения."),
                           column));
    auto *status = new QHBoxLayout;
    _statusIcon = new QLabel(column);
    _statusIcon->setObjectName(QStringLiteral("deviceSetupStatusIcon"));
    status->addWidget(_statusIcon);
    _statusText = line(QString(), column, QStringLiteral("deviceSetupStatus"));
    status->addWidget(_statusText, 1);
    layout->addLayout(status);
    _signIn = button(QStringLiteral("Войти или создать аккаунт"), column, QStringLiteral("deviceSetupSignIn"));
    layout->addWidget(_signIn, 0, Qt::AlignLeft);
    _toPermissions =
        button(QStringLiteral("Продолжить к разрешениям"), column, QStringLiteral("deviceSetupToPermissions"));
    layout->addWidget(_toPermissions, 0, Qt::AlignLeft);
    _accountDetails =
        button(QStringLiteral("Аккаунт и подключение устройства"), column, QStringLiteral("deviceSetupAccount"), true);
    layout->addWidget(_accountDetails, 0, Qt::AlignLeft);
    layout->addStretch();
    // Both account buttons start the same coroutine; its _busy check turns a second start into a
    // no-op while the page is open.
    connect(_signIn, &QPushButton::clicked, this, [this] { runDetached(account()); });
    connect(_accountDetails, &QPushButton::clicked, this, [this] { runDetached(account()); });
    connect(_toPermissions, &QPushButton::clicked, this, [this] { setStep(1); });
    return scrolled(column, _content);
}

// Called from refresh() once the link is known to exist, which the unchecked use of _link below
// relies on. Setting _permissions also marks the page as built.
QWidget *DesktopDeviceSetup::buildPermissions()
{
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(14);
    layout->addWidget(line(QStringLiteral("Вы решаете, что доступно другим устройствам. AI-доступ не заменяет "
                                          "разрешение на папки, микрофон или мессенджеры."),
                           column));
    _permissions = new LocalResourceSettings(_link->resourceService(), column);
    layout->addWidget(_permissions);
    auto *next = button(QStringLiteral("Продолжить к AI"), column, QStringLiteral("deviceSetupToEngine"));
    layout->addWidget(next, 0, Qt::AlignLeft);
    auto *back = button(QStringLiteral("Назад к аккаунту"), column, QStringLiteral("deviceSetupBackToAccount"), true);
    layout->addWidget(back, 0, Qt::AlignLeft);
    layout->addStretch();
    connect(next, &QPushButton::clicked, this, [this] { setStep(2); });
    connect(back, &QPushButton::clicked, this, [this] { setStep(0); });
    return scrolled(column, _content);
}

void DesktopDeviceSetup::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Show events come again, for example when the account page above the wizard closes. The flag
    // limits the wizard to one restore attempt.
    if (_restoreStarted || !_link)
        return;
    _restoreStarted = true;
    const std::shared_ptr<bool> alive = _alive;
    QPointer<DesktopDeviceSetup> self(this);
    // The lambda captures nothing and receives its state as parameters. Coroutine parameters are
    // moved into the coroutine frame, while captures would stay in the closure object, which ends
    // with this statement although restore() may still be waiting.
    runDetached([](QPointer<NetworkLink> link, std::shared_ptr<bool> alive,
                   QPointer<DesktopDeviceSetup> self) -> QCoro::Task<> {
        try {
            co_await link->restore();
        } catch (...) {
            // A failed restore goes no further than this message, which stays until account()
            // clears it.
            if (*alive && self) {
                self->_error = kRestoreFailed;
                self->refresh();
            }
        }
    }(_link, alive, self));
}

DeviceSetupView DesktopDeviceSetup::view() const
{
    // A link that has been destroyed counts as not ready, so the view falls back to Account.
    return deviceSetupView(_step, _link && deviceReady(*_link));
}

QString DesktopDeviceSetup::title() const
{
    return view() == DeviceSetupView::Engine ? QStringLiteral("3 из 3 · Ваш AI") : deviceSetupTitle(_step);
}

void DesktopDeviceSetup::setStep(int step)
{
    // Out-of-range values are pulled in: 5 becomes 2 and -1 becomes 0. Readiness is not checked
    // here; a step set too early is held back by deviceSetupView() and takes effect once the
    // device is ready.
    _step = std::clamp(step, 0, 2);
    refresh();
}

void DesktopDeviceSetup::refresh()
{
    // Without a link the widgets keep whatever they last showed.
    if (!_link)
        return;
    const bool ready = deviceReady(*_link);
    const DeviceSetupView shown = view();
    _title->setText(title());
    _back->setVisible(shown == DeviceSetupView::Engine);
    // Built once, on first need. Later refreshes find _permissions set and keep the same page, so
    // link notices do not discard what it holds.
    if (shown == DeviceSetupView::Permissions && !_permissions) {
        _content->removeWidget(_permissionsPage);
        delete _permissionsPage;
        _permissionsPage = buildPermissions();
        // The new page takes the placeholder's index. Which page is current after the swap does
        // not matter, because the switch below selects it explicitly.
        _content->insertWidget(1, _permissionsPage);
    }
    if (shown == DeviceSetupView::Engine && !_activation) {
        // The activation screen keeps this callback, so it holds a guarded pointer: a call after
        // the wizard is gone becomes an error and not an access to a dead object.
        QPointer<DesktopDeviceSetup> self(this);
        _activation = new DesktopActivation(_link->controller(), [self]() -> QCoro::Task<> {
            if (!self)
                throw UserError(kDeviceCheck);
            return self->finishEngineStep();
        });
        _content->addWidget(_activation);
    }
    switch (shown) {
    case DeviceSetupView::Account:
        _content->setCurrentWidget(_accountPage);
        break;
    case DeviceSetupView::Permissions:
        _content->setCurrentWidget(_permissionsPage);
        break;
    case DeviceSetupView::Engine:
        _content->setCurrentWidget(_activation);
        break;
    }
    const QColor ink = skinColor(this, QColor::fromRgba(defaultLook::darkInk));
    _statusIcon->setPixmap(homeIcon(ready ? QStringLiteral("check") : QStringLiteral("person"), ink, 20).pixmap(20, 20));
    _statusText->setText(deviceSetupStatusText(_link->signedIn(), _link->trusted(), _link->bridgeReady()));
    // Exactly one of these two buttons is offered, depending on readiness. The account details
    // button remains in both cases and is only disabled while busy.
    _signIn->setVisible(!ready);
    _toPermissions->setVisible(ready);
    _signIn->setEnabled(!_busy);
    _accountDetails->setEnabled(!_busy);
    _errorLine->setText(_error.value_or(QString()));
    _errorLine->setVisible(_error.has_value());
}

QCoro::Task<> DesktopDeviceSetup::account()
{
    // A repeated call, or one without an account opener, completes at once without touching the
    // error text.
    if (_busy || !_openAccount)
        co_return;
    _busy = true;
    _error.reset();
    refresh();
    const std::shared_ptr<bool> alive = _alive;
    // The failure is stored so that the busy state is cleared on both paths. It is rethrown
    // afterwards and reaches the awaiting code even if the wizard has been deleted by then.
    std::exception_ptr failure;
    try {
        co_await _openAccount();
    } catch (...) {
        failure = std::current_exception();
    }
    // The wizard may have been deleted while the account page was open, so the local copy of the
    // flag is read before any member.
    if (*alive) {
        _busy = false;
        refresh();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> DesktopDeviceSetup::finishEngineStep()
{
    // The link can change between the moment the engine view appears and the moment activation
    // completes, so readiness is tested again.
    if (!_link || !deviceReady(*_link))
        throw UserError(kDeviceCheck);
    // The copy lives in the coroutine frame. The wizard, and with it the _onFinish member, may be
    // deleted while the callback is still running.
    Action finish = _onFinish;
    if (finish)
        co_await finish();
}

// ------------------------------------------------------------------ session

DesktopSetupSession::DesktopSetupSession(BrennikController &controller, Activated onActivated,
                                         HomeBuilder homeBuilder, QWidget *parent)
    : QWidget(parent), _controller(controller), _onActivated(std::move(onActivated)),
      _homeBuilder(std::move(homeBuilder))
{
    setObjectName(QStringLiteral("desktopSetupSession"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _navigator = new QStackedWidget(this);
    layout->addWidget(_navigator);
    QPointer<DesktopSetupSession> self(this);
    // The call to network() in these arguments is the link's first use, so the link is created
    // during construction and the wizard gets a valid reference.
    _wizard = new DesktopDeviceSetup(
        network(),
        [self]() -> QCoro::Task<> {
            if (!self)
                throw UserError(DesktopDeviceSetup::kDeviceCheck);
            return self->finish();
        },
        [self]() -> QCoro::Task<> {
            // This lambda is no coroutine itself, so it has to return a task: one that completes
            // at once and lets the wizard's account() end normally.
            if (!self)
                return []() -> QCoro::Task<> { co_return; }();
            return self->openAccount();
        },
        _navigator);
    _navigator->addWidget(_wizard);
}

DesktopSetupSession::~DesktopSetupSession()
{
    *_alive = false;
    // The wizard stops listening before the link can go.
    delete _navigator;
    _navigator = nullptr;
    // After a handover the link is in use by the home screen and must outlive the session. Before
    // that it is still the session's own and goes with it.
    if (_network && !_handedOver) {
        _network->dispose();
        delete _network.data();
    }
}

NetworkLink &DesktopSetupSession::network()
{
    // If the link has been destroyed elsewhere, the guarded pointer is null and the next call
    // creates a new one. A caller that must notice the loss needs its own guard, as finish() has.
    if (!_network)
        _network = new NetworkLink(_controller, relayBaseAddress(), false);
    return *_network;
}

QCoro::Task<> DesktopSetupSession::finish()
{
    const std::shared_ptr<bool> alive = _alive;
    NetworkLink *link = &network();
    // Watches the very link that is passed to the callback. Asking network() again after the wait
    // could create a replacement and hide that the activated one is gone.
    QPointer<NetworkLink> guard(link);
    Activated activated = _onActivated;
    if (activated)
        co_await activated(link);
    // The session went away meanwhile.
    if (!*alive)
        co_return;
    // The device may have lost its connection during activation. Throwing before _handedOver is
    // set leaves the link with the session, so the step can be tried again.
    if (!guard || !deviceReady(*guard))
        throw UserError(DesktopDeviceSetup::kDeviceCheck);
    // From here on the destructor leaves the link alone, whether or not the builder returns a home
    // widget.
    _handedOver = true;
    QWidget *home = _homeBuilder ? _homeBuilder(*guard) : nullptr;
    if (!home)
        co_return;
    _home = home;
    // The wizard goes on the next turn: its activation screen is still
    // finishing the action that ran this.
    home->setParent(_navigator);
    _navigator->addWidget(home);
    _navigator->setCurrentWidget(home);
    // Either page may be destroyed before the queued call runs, for instance the account page by
    // its back button. The guarded pointers are null then, and deleting null does nothing. With
    // the session as context object, the call is dropped if the session goes first.
    QPointer<DesktopDeviceSetup> wizard = _wizard;
    QPointer<QWidget> page = _accountPage;
    QMetaObject::invokeMethod(
        this,
        [wizard, page] {
            delete page.data();
            delete wizard.data();
        },
        Qt::QueuedConnection);
}

QCoro::Task<> DesktopSetupSession::openAccount()
{
    auto *holder = new QWidget(_navigator);
    holder->setObjectName(QStringLiteral("setupAccountPage"));
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *back = new QPushButton(QStringLiteral("Назад"), holder);
    back->setObjectName(QStringLiteral("setupAccountBack"));
    back->setProperty("skin", QStringLiteral("text"));
    layout->addWidget(back, 0, Qt::AlignLeft);
    // Section 1 is "Моя сеть".
    auto *page = new NetworkPage(network(), false, 1, holder);
    layout->addWidget(page, 1);
    _navigator->addWidget(holder);
    _navigator->setCurrentWidget(holder);
    _accountPage = holder;
    // Closing from the page is routed through the button, so both ways out share one handler. The
    // queued connection lets the page finish emitting before the handler disposes of it.
    connect(page, &NetworkPage::closeRequested, back, &QPushButton::click, Qt::QueuedConnection);
    connect(back, &QPushButton::clicked, this, [this, holder, page] {
        page->dispose();
        // The wizard is already gone if finish() has replaced it with the home screen.
        if (_wizard)
            _navigator->setCurrentWidget(_wizard);
        // The clicked button is a child of the holder, so deletion waits until its signal handler
        // has returned.
        holder->deleteLater();
    });
    // The end of the holder is what completes this coroutine, whether the back button, finish() or
    // the navigator's own destruction causes it. The wizard's account() stays busy until then.
    SignalWait closed(holder, &QObject::destroyed);
    co_await closed;
}

} // namespace quillon
