#include "coach_app.h"
#include "skin_style.h"
#include "coach_app_parts.h"
#include "screen_text.h"

#include "appearance_theme.h"
#include "async.h"
#include "clock.h"
#include "conversation_list.h"
#include "desktop_setup.h"
#include "desktop_shared_conversation.h"
#include "first_frame_hold.h"
#include "errors.h"
#include "home_cards.h"
#include "home_icons.h"
#include "home_text.h"
#include "network.h"
#include "device_resources.h"
#include "progress.h"
#include "result_panel.h"
#include "widget_shown.h"
#include "usage_accounting.h"
#include "usage_page.h"
#include "workspace.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

const QString CoachApp::kTitle = QStringLiteral("Зельвора · ваши идеи с Codex");
const QString CoachApp::kConnectFirst = QStringLiteral("Сначала подключите AI");
const QString CoachApp::kModeChanged = QStringLiteral("Изменился режим запуска");
const QString CoachApp::kDeviceFirst = QStringLiteral("Сначала подключите устройство к своей сети");

const QString CoachHome::kFirstProjectName = QStringLiteral("Мой первый проект");
const QString CoachHome::kConnectToSend = QStringLiteral("Подключите помощника для отправки задачи");
const QString CoachHome::kNoChatTitle = QStringLiteral("Что хотите сделать?");
const QString CoachHome::kAnswerPrepared = QStringLiteral("Ответ подготовлен в поле ввода. Нажмите «Отправить».");

QToolButton *coachIconButton(const QString &name, const QString &tooltip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(name);
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    button->setIconSize(QSize(20, 20));
    return button;
}

// ------------------------------------------------------------------ home

CoachHome::CoachHome(BrennikController &controller, const Course &course, ProgressController &progress,
                     NetworkLink *sessionLink, QWidget *parent)
    : QWidget(parent), _controller(controller), _course(course), _progress(progress), _sessionLink(sessionLink),
      _input(new QTextDocument)
{
    setObjectName(QStringLiteral("coachHome"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The navigator joins the shared-conversation wrapper while still empty:
    // moving a built screen into it would restyle every widget once more.
    _navigator = new QStackedWidget;
    wrapInSharedConversation(outer);

    // Pages join their stacks while empty: a stack shows its first page at
    // once, which lays out whatever the page already holds.
    _homePage = new QWidget(_navigator);
    _homePage->setObjectName(QStringLiteral("homePage"));
    _navigator->addWidget(_homePage);
    auto *page = new QVBoxLayout(_homePage);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    buildTopBar(page);

    _body = new QStackedWidget(_homePage);
    _workspaceBody = new QWidget(_body);
    _workspaceBody->setObjectName(QStringLiteral("workspaceBody"));
    _body->addWidget(_workspaceBody);
    auto *workspace = new QVBoxLayout(_workspaceBody);
    workspace->setContentsMargins(12, 12, 12, 12);
    workspace->setSpacing(10);

    // The connection cards are made when the state first asks for one.
    _flow = new FlowStrip(*this, _workspaceBody);
    workspace->addWidget(_flow);

    // The panes are made in their places: each one moved there later would
    // be restyled as a whole when it joins.
    _panels = new WorkspacePanels(_layout, true, _workspaceBody);
    _sidebar = makeSidebar(_panels, false);
    QWidget *conversation = buildConversation(_panels->conversationCard());
    _panels->setPanes(_sidebar, conversation, [this](QWidget *parent) {
        _resultPanel = new ResultPanel(*this, parent);
        return _resultPanel;
    });
    workspace->addWidget(_panels, 1);

    _learningBody = new QWidget(_body);
    _learningBody->setObjectName(QStringLiteral("learningBody"));
    _body->addWidget(_learningBody);
    auto *learning = new QVBoxLayout(_learningBody);
    learning->setContentsMargins(0, 0, 0, 0);
    page->addWidget(_body, 1);

    _snack = new QLabel(this);
    _snack->setObjectName(QStringLiteral("snackBar"));
    _snack->setWordWrap(true);
    _snack->setContentsMargins(16, 10, 16, 10);
    _snack->hide();
    _snackTimer = systemClock().createTimer();
    connect(_snackTimer.get(), &Timer::timeout, _snack, &QLabel::hide);

    _frameTimer = new QTimer(this);
    _frameTimer->setSingleShot(true);
    _frameTimer->setTimerType(Qt::PreciseTimer);
    connect(_frameTimer, &QTimer::timeout, this, &CoachHome::runUpdate);

    followAppearance(this, [this] { restyle(); });
    start();
    // Between the title and the pane's own buttons; no size until the relay allows.
    _usageEntry = new UsageEntryButton(_usage, [this](QWidget *usagePage) { pushPage(usagePage); },
                                       _chatTitle->parentWidget());
    _conversationHeader->insertWidget(1, _usageEntry);
    _shared->setNetwork(_network);
    _built = true;
    refresh();
}

CoachHome::~CoachHome()
{
    dispose();
    // The panes use the layout and the composer text, which are members:
    // they go first.
    delete _drawer;
    delete _navigator;
    delete _input;
}

void CoachHome::start()
{
    // Start-up may destroy the controller before the window goes.
    _controllerAlive = &_controller;
    connect(&_controller, &QObject::destroyed, this, &CoachHome::dispose);
    connect(&_controller, &BrennikController::changedParts, this, &CoachHome::scheduleUpdate);
    connect(&_layout, &WorkspaceLayout::changed, this, [this] { scheduleUpdate(); });
    if (_sessionLink) {
        _network = _sessionLink;
    } else {
        _network = new NetworkLink(_controller, relayBaseAddress(), false);
        _madeLink = true;
    }
    connect(_network, &NetworkLink::changed, this, [this] { scheduleUpdate(); });
    // The desktop's wake host answers power actions and publishes its
    // permission from the link's first notification on.
    if (!_network->controlOnly())
        DeviceResources(*_network).wakeHost();
    _usage = UsageAccounting::acquire(*_network);
    if (_madeLink) {
        QPointer<NetworkLink> link = _network;
        const std::shared_ptr<bool> alive = _alive;
        runDetached([](QPointer<NetworkLink> link, std::shared_ptr<bool> alive, CoachHome *home) -> QCoro::Task<> {
            try {
                co_await link->restore();
            } catch (...) {
                const QString text = currentFailureText();
                if (link && !link->disposed())
                    link->setStatusDetail(text);
                if (*alive)
                    home->refresh();
            }
        }(link, alive, this));
    }
}

void CoachHome::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    *_alive = false;
    disconnect(&_layout, nullptr, this, nullptr);
    if (_controllerAlive)
        disconnect(_controllerAlive, nullptr, this, nullptr);
    if (_shared)
        _shared->dispose();
    if (_usage) {
        _usage->release();
        _usage = nullptr;
    }
    if (_network) {
        disconnect(_network, nullptr, this, nullptr);
        _network->dispose();
        _network->deleteLater();
        _network = nullptr;
    }
}

void CoachHome::setTab(int tab)
{
    _tab = tab == 1 ? 1 : 0;
    refresh();
}

void CoachHome::setTried(bool tried)
{
    _tried = tried;
    refresh();
}

QString CoachHome::chatKey() const { return _controller.selectedId().value_or(QString()); }

void CoachHome::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyWidth();
    refreshBanner();
    refreshCards();
    if (_snack->isVisible()) {
        _snack->setMaximumWidth(qMin(560, width() - 32));
        _snack->adjustSize();
        _snack->move((width() - _snack->width()) / 2, height() - _snack->height() - 24);
    }
    if (_drawer && _drawer->isVisible())
        _drawer->setGeometry(0, 0, qMin(320, width() - 40), height());
}

bool CoachHome::eventFilter(QObject *watched, QEvent *event)
{
    // The cut of the banner text follows the label's own width.
    if (watched == _bannerText && event->type() == QEvent::Resize && !_disposed)
        refreshBanner();
    // The banner floats over the top of whichever fills the message area.
    if (watched && (watched == _messageArea || watched == _welcomeArea) && !_disposed) {
        const QEvent::Type type = event->type();
        if (type == QEvent::Resize || type == QEvent::Move || type == QEvent::Show || type == QEvent::Hide)
            placeBanner();
    }
    return QWidget::eventFilter(watched, event);
}

void CoachHome::applyWidth()
{
    const int w = width();
    const bool roomy = w > kTitleWidth;
    setShown(_title, roomy);
    for (QToolButton *segment : {_workspaceTab, _learnTab})
        segment->setToolButtonStyle(roomy ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
    setShown(_versionInBar, roomy);
    if (!roomy && !_versionStrip)
        buildVersionStrip();
    if (_versionStrip)
        setShown(_versionStrip, !roomy);
    const bool wide = w >= kWideWidth;
    if (wide != _wide) {
        _wide = wide;
        _panels->setSideBySide(wide);
        _paneActions->setSideBySide(wide);
        if (wide)
            closeDrawer();
    }
}

void CoachHome::restyle()
{
    const QColor ink = look(this, defaultLook::darkInk);
    const QColor accent = look(this, defaultLook::orangeAccent);
    const QColor muted = look(this, defaultLook::mutedText);
    _brand->setPixmap(homeIcon(QStringLiteral("bubble"), accent, 24).pixmap(24, 24));
    _workspaceTab->setIcon(homeIcon(QStringLiteral("bubble"), ink, 18));
    _learnTab->setIcon(learningIcon(QStringLiteral("compass"), ink, 18));
    _sharedChat->setIcon(homeIcon(QStringLiteral("person"), ink, 20));
    _account->setIcon(homeIcon(QStringLiteral("lock"), ink, 20));
    _editorChats->setIcon(homeIcon(QStringLiteral("history"), ink, 20));
    if (_stop)
        _stop->setIcon(homeIcon(QStringLiteral("close"), ink, 20));
    if (_banner)
        restyleBanner();
    setForeground(_statusLine, muted);
    setPixelSize(_statusLine, 11);
    setForeground(_versionInBar, muted);
    if (_versionStrip)
        setForeground(_versionStrip->findChild<QLabel *>(), muted);
    setSurface(_snack, skinAccentBackground(this), 8);
    setForeground(_snack, skinOnAccent(this, QColor::fromRgba(defaultLook::white)));
    setSurface(findChild<QFrame *>(QStringLiteral("phaseChip")), look(this, defaultLook::paleGreen), 14);
    // The segments' border and checked fill are the theme's (SkinLook).
    for (QToolButton *segment : {_workspaceTab, _learnTab})
        setSkin(segment, QStringLiteral("segment"));
    // While the screen is being built its constructor draws it once at the end.
    if (_built)
        refresh();
}

void CoachHome::scheduleUpdate(const ControllerChange &change)
{
    if (_disposed)
        return;
    if (_pending)
        _pending->add(change);
    else
        _pending = change;
    if (_frameTimer->isActive())
        return;
    const qint64 since = _sinceUpdate.isValid() ? _sinceUpdate.elapsed() : kFrameMillis;
    _frameTimer->start(int(std::max<qint64>(0, kFrameMillis - since)));
}

void CoachHome::runUpdate()
{
    if (!_pending || _disposed)
        return;
    const ControllerChange change = *_pending;
    if (change.parts != ControllerChange::Messages) {
        refresh();
        return;
    }
    _pending.reset();
    _sinceUpdate.restart();
    // Only messages moved: the list and what depends on it.
    refreshMessages(change.firstMessage);
}

void CoachHome::refresh()
{
    if (_disposed || _refreshing)
        return;
    _refreshing = true;
    // This redraw covers whatever was gathered.
    _pending.reset();
    _frameTimer->stop();
    _sinceUpdate.restart();
    _body->setCurrentIndex(_tab);
    if (QAbstractButton *segment = _tabs->button(_tab))
        segment->setChecked(true);
    const QColor ink = look(this, defaultLook::darkInk);
    const bool bridgeReady = _network && _network->bridgeReady();
    _settings->setIcon(homeIcon(QStringLiteral("dots"), bridgeReady ? look(this, defaultLook::orangeAccent) : ink, 20));
    refreshBanner();
    refreshCards();
    refreshConversation();
    if (_resultPanel)
        _resultPanel->refresh();
    if (_sidebar)
        _sidebar->refresh();
    if (_drawerSidebar)
        _drawerSidebar->refresh();
    _refreshing = false;
}

void CoachHome::refreshCards()
{
    const ConnectionState state = connectionStateOf(_controller);
    const bool card = needsConnectionCard(state);
    const bool full = width() >= kFullConnectionCardWidth;
    auto *column = static_cast<QVBoxLayout *>(_workspaceBody->layout());
    if (card && full && !_connection) {
        _connection = new ConnectionCard(*this, _workspaceBody);
        column->insertWidget(0, _connection);
    }
    if (card && !full && !_compactConnection) {
        _compactConnection = new CompactConnectionCard(*this, _workspaceBody);
        column->insertWidget(_connection ? 1 : 0, _compactConnection);
    }
    if (_connection)
        setShown(_connection, card && full);
    if (_compactConnection)
        setShown(_compactConnection, card && !full);
    if (card && full)
        _connection->refresh();
    if (card && !full)
        _compactConnection->refresh();
    setShown(_flow, !_layout.dialogFocus());
    // The learning tab is made when it is first shown or asked for.
    if (_learning || _tab == 1)
        learning()->refresh();
}

LearningView *CoachHome::learning()
{
    if (!_learning) {
        _learning = new LearningView(*this, _learningBody);
        _learningBody->layout()->addWidget(_learning);
        // Made inside a page already shown, it is shown now, not a turn later.
        setShown(_learning, true);
    }
    return _learning;
}

// ------------------------------------------------------------------ root

CoachApp::CoachApp(std::optional<DesktopStartupStore> store, AppearanceController *appearance,
                   BrennikController &controller, Course course, ProgressController &progress, QWidget *parent)
    : QWidget(parent), _store(std::move(store)), _appearance(appearance), _controller(controller),
      _course(std::move(course)), _progress(progress)
{
    // The package's hashing of a connect started just before waits for this
    // window's first frame.
    new FirstFrameHold(this);
    setObjectName(QStringLiteral("coachApp"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _root = new AppearanceApp(_appearance, nullptr, studioBaseTheme(), kTitle, this);
    layout->addWidget(_root);
    if (!_store) {
        showHome();
        return;
    }
    // While the first activation is pending the device-setup session leads
    // the owner through the network, the permissions and the engine; the
    // home screen then takes over the session's link.
    QPointer<CoachApp> self(this);
    _session = new DesktopSetupSession(
        _controller,
        [self](NetworkLink *link) -> QCoro::Task<> {
            if (!self)
                throw UserError(kModeChanged);
            return self->finishActivation(link);
        },
        [self](NetworkLink &link) -> QWidget * {
            if (!self)
                return nullptr;
            self->_store.reset();
            self->_home = new CoachHome(self->_controller, self->_course, self->_progress, &link);
            return self->_home;
        });
    _root->setHome(_session);
}

CoachApp::~CoachApp() = default;

AppearanceController *CoachApp::appearance() const { return _appearance; }

DesktopActivation *CoachApp::activation() const
{
    if (!_session || !_session->wizard())
        return nullptr;
    return _session->wizard()->activation();
}

void CoachApp::showHome()
{
    // The home screen makes the process's network link and restores it.
    // Made inside the styled root: its widgets are styled once, not again
    // when the screen joins the root.
    _home = new CoachHome(_controller, _course, _progress, nullptr, _root);
    _root->setHome(_home);
}

QCoro::Task<> CoachApp::finishActivation(NetworkLink *link)
{
    QPointer<CoachApp> self(this);
    QPointer<NetworkLink> guardLink(link);
    if (!_controller.connected() || !_controller.authenticated())
        throw UserError(kConnectFirst);
    if (!_store)
        throw UserError(kModeChanged);
    const DesktopStartupStore store = *_store;
    co_await _controller.prepareInitialConversation();
    const std::optional<DesktopStartupChoice> stored = co_await store.read();
    if (!stored || stored->control)
        throw UserError(kModeChanged);
    if (link && (!guardLink || !guardLink->signedIn() || !guardLink->trusted() || !guardLink->bridgeReady()))
        throw UserError(kDeviceFirst);
    co_await store.save(DesktopStartupChoice{false, true, stored->fullAccess, false});
}

// ------------------------------------------------------------------ shared chat

void CoachHome::wrapInSharedConversation(QVBoxLayout *outer)
{
    // The link is made later and handed over then; the wrapper asks these
    // only while it and so this screen exist.
    BrennikController *c = &_controller;
    QTextDocument *input = _input;
    auto facts = [this, c, input] {
        SharedSwitchFacts facts;
        facts.busy = c->busy();
        facts.uncertain = c->uncertain();
        facts.switchingProject = c->switchingProject();
        facts.consoleJob = _network && _network->activeJob().has_value();
        facts.inputEmpty = input->isEmpty();
        return facts;
    };
    _shared = new DesktopSharedConversation(
        nullptr, [facts] { return sharedSwitchAllowed(facts(), false); },
        [facts] { return sharedSwitchAllowed(facts(), true); }, _navigator, this);
    outer->addWidget(_shared);
    // The home's own activity decides whether it may be left.
    connect(&_controller, &BrennikController::changedParts, _shared, &DesktopSharedConversation::schedule);
    connect(_shared, &DesktopSharedConversation::sharedShownChanged, this, [this](bool shown) {
        if (shown)
            closeDrawer();
    });
}

} // namespace quillon
