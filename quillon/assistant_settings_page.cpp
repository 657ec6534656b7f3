/*
 * Builds the assistant's settings page and keeps it in step with the controller. Widgets are
 * created once; after that redraw() gathers the state with inputs(), turns it into texts and flags
 * with assistantSettingsView(), and applies them. Button actions go through start() to run(),
 * which lets one action at a time through, marks the page busy and shows a failure on the error
 * line. Since the page or the controller may disappear while an action waits, coroutines hold
 * guarded pointers or the shared _alive flag and test them before use.
 */
#include "assistant_settings_page.h"
#include "skin_style.h"

#include "account_controls.h"
#include "appearance_theme.h"
#include "async.h"
#include "automation_settings.h"
#include "browser_settings.h"
#include "desktop_platform.h"
#include "errors.h"
#include "home_icons.h"
#include "messaging_settings.h"
#include "model_controls.h"
#include "network.h"
#include "quota_card.h"
#include "updates_card.h"
#include "usage_quota.h"
#include "workspace.h"

#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

namespace {

constexpr int kMargin = 24;
constexpr int kMostWidth = 760;

// A missing key, a value that is not a string and an object that is not a JSON object all give an
// empty string, so callers need no checks of their own.
QString textOf(const Json &object, const char *key)
{
    const auto found = object.is_object() ? object.find(key) : object.end();
    return found != object.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

QFrame *card(const QString &name, QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setProperty("skin", QStringLiteral("card"));
    return frame;
}

QLabel *label(const QString &text, const QString &name, QWidget *parent)
{
    auto *line = new QLabel(text, parent);
    line->setObjectName(name);
    line->setWordWrap(true);
    return line;
}

QPushButton *pushButton(const QString &text, const QString &name, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(name);
    return button;
}

} // namespace

const QString AssistantSettings::kInstallGuide = QStringLiteral("https://developers.openai.com/codex/cli");

// Depends on its argument alone, so every rule about what is shown or enabled can be followed here
// without widgets. For example, connected but not signed in gives the title "Нужен вход в аккаунт"
// and shows the sign-in, check and disconnect buttons together.
AssistantSettingsView assistantSettingsView(const AssistantSettingsInputs &in)
{
    AssistantSettingsView v;
    // The connection is tested first, so signedIn has no effect on the title while disconnected.
    v.title = !in.connected ? QStringLiteral("Нет подключения")
              : in.signedIn ? QStringLiteral("Codex подключён")
                            : QStringLiteral("Нужен вход в аккаунт");
    v.connectText = in.connected ? QStringLiteral("Переподключить") : QStringLiteral("Подключить Codex");
    v.connectEnabled = !in.pageBusy && !in.controllerBusy && !in.connecting;
    v.signInShown = in.connected && !in.signedIn;
    v.signInConfirms = in.canConfirmAccount;
    v.signInText = in.canConfirmAccount
        ? QStringLiteral("Использовать ")
            + (in.offeredEmail.isEmpty() ? QStringLiteral("выбранный аккаунт") : in.offeredEmail)
        : QStringLiteral("Войти через браузер");
    v.signInEnabled = !in.pageBusy && !in.controllerBusy;
    v.checkShown = in.connected && !in.signedIn;
    // Held back only by the page's own action, so the account can be read again while the
    // controller is busy.
    v.checkEnabled = !in.pageBusy;
    v.disconnectShown = in.connected;
    v.disconnectEnabled = !in.pageBusy && !in.controllerBusy;
    v.taskLine = in.controllerBusy;
    v.modelCard = in.modelsOffered;
    v.modelsEnabled = !in.controllerBusy && !in.pageBusy;
    v.pathEnabled = !in.pageBusy && !in.controllerBusy;
    v.quotaRefresh = !in.pageBusy;
    // The page's own failure hides the controller's; the latter appears once run() has cleared the
    // former.
    v.error = in.pageError ? in.pageError : in.controllerError;
    return v;
}

// Blank text, including spaces only, becomes nullopt, which asks for the automatic search; "
// /usr/bin/codex " becomes "/usr/bin/codex".
std::optional<QString> assistantEnginePath(const QString &fieldText)
{
    const QString trimmed = fieldText.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

void requireHttpsAddress(const QString &address)
{
    if (QUrl(address).scheme() != QLatin1String("https"))
        throw UserError(QStringLiteral("Нужен HTTPS-адрес"));
}

// Only a literal true hides a model: a missing "hidden" reads as null and counts as visible. An
// empty list offers nothing. Each entry must be a JSON object, since value() throws on other
// types.
bool offersVisibleModel(const std::vector<Json> &models)
{
    return std::any_of(models.begin(), models.end(),
                       [](const Json &entry) { return entry.value("hidden", Json()) != Json(true); });
}

AssistantSettings::AssistantSettings(BrennikController &controller, QWidget *parent)
    : QWidget(parent), _controller(&controller)
{
    setObjectName(QStringLiteral("assistantSettings"));
    // build() has to come before the first redraw(), which uses the widget pointers without
    // checking them.
    build();
    connect(&controller, &BrennikController::changed, this, &AssistantSettings::redraw);
    redraw();
}

// Coroutines and callbacks still pending keep their own copy of this shared flag, so they can read
// it after the page is gone.
AssistantSettings::~AssistantSettings() { *_alive = false; }

BrennikController *AssistantSettings::c() const { return _controller.data(); }

// From top to bottom: the heading, the rate limits, the neighbouring
// settings, the connection card, the model card, the manual engine path and
// the last failure.
void AssistantSettings::build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("assistantSettingsList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);

    auto *holder = new QWidget;
    auto *centre = new QHBoxLayout(holder);
    centre->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    auto *content = new QWidget(holder);
    content->setObjectName(QStringLiteral("assistantSettingsContent"));
    content->setMaximumWidth(kMostWidth);
    centre->addStretch(1);
    // The factor of 100 against 1 gives the content nearly all the width until it reaches its
    // maximum; the two stretches then share the rest and centre it. In a viewport 1008 wide, 960
    // remain inside the margins, so about 100 are left on each side of the 760.
    centre->addWidget(content, 100);
    centre->addStretch(1);
    scroll->setWidget(holder);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // The heading and its lead.
    QLabel *heading = label(QStringLiteral("Помощник"), QStringLiteral("assistantHeading"), content);
    QFont big = heading->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.4);
    heading->setFont(big);
    column->addWidget(heading);
    column->addWidget(label(QStringLiteral("Подключение Codex и модель для ваших проектов."),
                            QStringLiteral("assistantLead"), content));

    // The rate limits, rebuilt when the record changes.
    _quotaPlace = new QVBoxLayout;
    _quotaPlace->setContentsMargins(0, 0, 0, 0);
    // The empty layout reserves the card's position in the column. rebuildQuota() also takes the
    // card's parent from it, so it must be attached here before the first redraw().
    column->addLayout(_quotaPlace);

    addNeighbourLinks(content, column);
    column->addWidget(connectionCard(content));
    column->addWidget(modelCard(content));
    column->addWidget(manualPathCard(content));

    // The last failure.
    _errorLine = label(QString(), QStringLiteral("assistantError"), content);
    _errorLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_errorLine);
    column->addStretch(1);

    connectActions();
    followAppearance(this, [this] { redraw(); });
}

// The account, the updates card and the tiles of the automations, messaging
// and browser pages.
void AssistantSettings::addNeighbourLinks(QWidget *content, QVBoxLayout *column)
{
    _account = new AccountControls(*_controller, {}, content);
    column->addWidget(_account);
    column->addWidget(new DesktopUpdatesCard(*_controller, false, content));
    auto *automations = new AutomationSettingsLink(*_controller, content);
    connect(automations, &AutomationSettingsLink::openRequested, this, &AssistantSettings::pageRequested);
    column->addWidget(automations);
    // The messaging and browser folders lie beside the profile folder, not in it: for a profile at
    // /data/main they are /data/messaging and /data/browser.
    QDir data(_controller->profileDirectory());
    data.cdUp();
    auto *messaging = new MessagingSettingsLink(data.filePath(QStringLiteral("messaging")), content);
    connect(messaging, &MessagingSettingsLink::pageRequested, this, &AssistantSettings::pageRequested);
    column->addWidget(messaging);
    auto *browser = new BrowserSettingsLink(data.filePath(QStringLiteral("browser")), content);
    connect(browser, &BrowserSettingsLink::pageRequested, this, &AssistantSettings::pageRequested);
    column->addWidget(browser);
}

// The status icon and title, the phase, the four buttons and the line shown
// while a task runs.
QFrame *AssistantSettings::connectionCard(QWidget *content)
{
    QFrame *connection = card(QStringLiteral("assistantConnection"), content);
    auto *connectionColumn = new QVBoxLayout(connection);
    auto *titleRow = new QHBoxLayout;
    _statusIcon = new QLabel(connection);
    _statusIcon->setObjectName(QStringLiteral("assistantStatusIcon"));
    _title = label(QString(), QStringLiteral("assistantConnectionTitle"), connection);
    QFont bold = _title->font();
    bold.setBold(true);
    _title->setFont(bold);
    titleRow->addWidget(_statusIcon);
    titleRow->addWidget(_title, 1);
    connectionColumn->addLayout(titleRow);
    _phase = label(QString(), QStringLiteral("assistantPhase"), connection);
    connectionColumn->addWidget(_phase);
    auto *buttons = new QHBoxLayout;
    _connect = pushButton(QString(), QStringLiteral("assistantConnect"), connection);
    _signIn = pushButton(QString(), QStringLiteral("assistantSignIn"), connection);
    _check = pushButton(QStringLiteral("Я вошёл — проверить"), QStringLiteral("assistantCheck"), connection);
    _disconnect = pushButton(QStringLiteral("Отключить"), QStringLiteral("assistantDisconnect"), connection);
    for (QPushButton *button : {_connect, _signIn, _check, _disconnect})
        buttons->addWidget(button);
    buttons->addStretch(1);
    connectionColumn->addLayout(buttons);
    _taskLine = label(QStringLiteral("Идёт задача. Подключение можно изменить после её завершения."),
                      QStringLiteral("assistantTaskLine"), connection);
    connectionColumn->addWidget(_taskLine);
    return connection;
}

QFrame *AssistantSettings::modelCard(QWidget *content)
{
    QFrame *models = card(QStringLiteral("assistantModelCard"), content);
    auto *modelColumn = new QVBoxLayout(models);
    // Starts empty and disabled; redraw() supplies the models, the current choice and the enabled
    // state.
    _models = new ModelControls({}, std::nullopt, std::nullopt, false,
                                [this](const QString &model, const std::optional<QString> &effort) {
                                    // The action may outlast this callback and the page, so it
                                    // takes a guarded controller pointer and copies of both
                                    // arguments instead of using this or the references.
                                    QPointer<BrennikController> c = _controller;
                                    start([c, model, effort]() -> QCoro::Task<> {
                                        if (c)
                                            co_await c->setModelPreferences(model, effort);
                                    });
                                },
                                models);
    modelColumn->addWidget(_models);
    _modelCard = models;
    return models;
}

// The engine's path, folded at first.
QFrame *AssistantSettings::manualPathCard(QWidget *content)
{
    QFrame *manual = card(QStringLiteral("assistantManual"), content);
    auto *manualColumn = new QVBoxLayout(manual);
    auto *toggle = new QToolButton(manual);
    toggle->setObjectName(QStringLiteral("assistantManualToggle"));
    toggle->setText(QStringLiteral("Ручная настройка Codex\nЕсли программа не найдена автоматически"));
    toggle->setCheckable(true);
    toggle->setArrowType(Qt::RightArrow);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setAutoRaise(true);
    manualColumn->addWidget(toggle);
    _manualBody = new QWidget(manual);
    _manualBody->setObjectName(QStringLiteral("assistantManualBody"));
    auto *manualBody = new QVBoxLayout(_manualBody);
    manualBody->setContentsMargins(0, 0, 0, 0);
    manualBody->addWidget(label(QStringLiteral("Путь к Codex CLI"), QStringLiteral("assistantPathLabel"), _manualBody));
    _binary = new QLineEdit(_manualBody);
    _binary->setObjectName(QStringLiteral("assistantPath"));
    _binary->setPlaceholderText(QStringLiteral("Оставьте пустым для автоматического поиска"));
    // The saved path is read only once, here. redraw() leaves the text alone, so a controller
    // change does not overwrite what the user is typing.
    _binary->setText(_controller->codexPath().value_or(QString()));
    manualBody->addWidget(_binary);
    _guide = pushButton(QStringLiteral("Официальная инструкция установки"), QStringLiteral("assistantGuide"), _manualBody);
    _guide->setProperty("skin", QStringLiteral("text"));
    manualBody->addWidget(_guide, 0, Qt::AlignLeft);
    // Matches the unchecked toggle and its right arrow; the toggled handler changes arrow and body
    // together from then on.
    _manualBody->setVisible(false);
    manualColumn->addWidget(_manualBody);
    connect(toggle, &QToolButton::toggled, this, [this, toggle](bool open) {
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        _manualBody->setVisible(open);
    });
    return manual;
}

void AssistantSettings::connectActions()
{
    connect(_connect, &QPushButton::clicked, this, [this] {
        QPointer<AssistantSettings> self(this);
        start([self]() -> QCoro::Task<> {
            if (self)
                co_await self->connectEngine();
        });
    });
    connect(_signIn, &QPushButton::clicked, this, [this] {
        // Decided at the click, before start() redraws the page, so the action follows what the
        // button offered at that moment.
        const bool confirm = _controller && _controller->canConfirmAccount();
        QPointer<AssistantSettings> self(this);
        start([self, confirm]() -> QCoro::Task<> {
            if (self)
                co_await self->signIn(confirm);
        });
    });
    connect(_check, &QPushButton::clicked, this, [this] {
        QPointer<BrennikController> c = _controller;
        start([c]() -> QCoro::Task<> {
            if (c)
                co_await c->readAccount();
        });
    });
    connect(_disconnect, &QPushButton::clicked, this, [this] {
        QPointer<BrennikController> c = _controller;
        // disconnect() does not wait for anything; the co_return makes the lambda a coroutine, so
        // it passes through the same busy and failure handling as the other actions.
        start([c]() -> QCoro::Task<> {
            if (c)
                c->disconnect();
            co_return;
        });
    });
    connect(_guide, &QPushButton::clicked, this, [this] {
        std::function<QCoro::Task<>()> openGuide = [] { return open(kInstallGuide); };
        // run() drops actions while the page is busy, so in that case the guide is opened directly
        // and _busy stays with the action that set it.
        if (!_busy) {
            start(std::move(openGuide));
            return;
        }
        // Offered during another action too; its failure still reaches the error line.
        std::shared_ptr<bool> alive = _alive;
        // open() takes its address by value, so the local openGuide may end before the task does.
        // The callback tests the flag first because it touches the page's members.
        runDetached(openGuide(), [this, alive](const QString &failure) {
            if (!*alive)
                return;
            _error = failure;
            redraw();
        });
    });
}

void AssistantSettings::start(std::function<QCoro::Task<>()> action) { runDetached(run(std::move(action))); }

// Drops a second action instead of queueing it. The action is taken by value because the callers'
// lambdas are coroutines that reach their captures through the closure; this frame keeps that
// closure alive until the await ends. A reference parameter would leave those captures dangling.
QCoro::Task<> AssistantSettings::run(std::function<QCoro::Task<>()> action)
{
    if (_busy)
        co_return;
    // Copied into the frame before the await, because _alive itself is a member and cannot be read
    // once the page is destroyed.
    const std::shared_ptr<bool> alive = _alive;
    _busy = true;
    _error.reset();
    // Shows the buttons disabled and the old error gone before the action begins.
    redraw();
    std::optional<QString> failure;
    // Everything thrown is caught, so a failed action still reaches the reset of _busy below
    // instead of leaving the page locked.
    try {
        co_await action();
    } catch (...) {
        failure = currentFailureText();
    }
    // A closed page is left alone.
    if (!*alive)
        co_return;
    // Assigned only on failure, so success does not wipe an error that the guide button reported
    // in the meantime.
    if (failure)
        _error = failure;
    _busy = false;
    redraw();
}

// The scheme is checked before the platform is asked to open anything; a refusal travels as a
// UserError to the caller's error line.
QCoro::Task<> AssistantSettings::open(QString address)
{
    requireHttpsAddress(address);
    co_await DesktopPlatform::openUrl(address);
}

// Serves both the first connection and reconnecting: a live connection is dropped first, so the
// path now in the field takes effect. The field is read before any waiting, while the page is
// known to exist.
QCoro::Task<> AssistantSettings::connectEngine()
{
    QPointer<BrennikController> c = _controller;
    const std::optional<QString> program = assistantEnginePath(_binary->text());
    if (!c)
        co_return;
    if (c->connected())
        c->disconnect();
    co_await c->connect(program);
}

QCoro::Task<> AssistantSettings::signIn(bool confirm)
{
    QPointer<BrennikController> c = _controller;
    if (!c)
        co_return;
    if (confirm) {
        // The identity is copied out and passed along with the confirmation, so the request names
        // the account offered at this point.
        const QString identity = c->accountIdentity();
        co_await c->accountAction(QStringLiteral("account_confirm"), identity);
        co_return;
    }
    co_await c->login();
    // The controller may have been destroyed or disposed of during the login, so it is tested
    // again before its address is read. If there is no address, no browser is opened.
    if (!c || c->disposed())
        co_return;
    if (const std::optional<QString> address = c->browserLoginUrl()) {
        const QString url = *address;
        co_await open(url);
    }
}

AssistantSettingsInputs AssistantSettings::inputs() const
{
    AssistantSettingsInputs in;
    in.pageBusy = _busy;
    in.pageError = _error;
    // Without a controller only the page's own busy flag and error are filled in; the other inputs
    // keep their defaults.
    if (!_controller)
        return in;
    const BrennikController &c = *_controller;
    in.connected = c.connected();
    in.signedIn = c.authenticated();
    in.controllerBusy = c.busy();
    in.connecting = c.connecting();
    in.canConfirmAccount = c.canConfirmAccount();
    in.offeredEmail = textOf(c.account(), "email");
    in.modelsOffered = offersVisibleModel(c.pickerModels());
    in.controllerError = c.error();
    return in;
}

// Replaces the quota card only when something it was built from has changed. The start and end of
// a page action both flip refresh, so one action rebuilds the card twice even if the quota stays
// the same. The clock is not compared, so passing time alone does not rebuild it.
void AssistantSettings::rebuildQuota()
{
    const Json quota = _controller ? _controller->quota() : Json::object();
    const bool refresh = !_busy;
    const bool engine = _controller && _controller->connected() && _controller->authenticated();
    // The account is examined only when connected and signed in; otherwise key is false.
    const bool key = engine && keySignedIn(_controller->account(), true);
    if (_quota && quota == _shownQuota && refresh == _shownRefresh && engine == _shownEngine && key == _shownKey)
        return;
    _shownQuota = quota;
    _shownEngine = engine;
    _shownKey = key;
    _shownRefresh = refresh;
    // The old card may be the sender of the click that led here.
    if (_quota) {
        _quota->hide();
        _quota->deleteLater();
    }
    // Left empty while the page is busy, so the card receives no refresh action that run() would
    // drop anyway.
    std::function<void()> onRefresh;
    if (refresh) {
        onRefresh = [this] {
            QPointer<BrennikController> c = _controller;
            start([c]() -> QCoro::Task<> {
                if (c)
                    co_await c->refreshQuota();
            });
        };
    }
    const qint64 now = _controller ? _controller->clock().wallMillis() : 0;
    _quota = new QuotaCard(quota, std::move(onRefresh), now, _quotaPlace->parentWidget(), engine, key);
    _quotaPlace->addWidget(_quota);
}

// Safe to repeat at any point after build(): it derives everything from the current state and
// keeps no record of what changed. It runs on controller changes, appearance changes and both ends
// of an action.
void AssistantSettings::redraw()
{
    const AssistantSettingsView v = assistantSettingsView(inputs());
    rebuildQuota();
    const AppearanceTheme *theme = appearanceThemeOf(this);
    // Outside a themed window the icons take the palette's text colour.
    const QColor ink = theme ? theme->icon : palette().color(QPalette::WindowText);
    const bool connected = _controller && _controller->connected();
    _statusIcon->setPixmap(homeIcon(connected ? QStringLiteral("check") : QStringLiteral("link-off"), ink, 20).pixmap(20, 20));
    _title->setText(v.title);
    _phase->setText(_controller ? _controller->phase() : QString());
    _connect->setText(v.connectText);
    _connect->setIcon(homeIcon(QStringLiteral("link"), ink, 18));
    _connect->setEnabled(v.connectEnabled);
    _signIn->setText(v.signInText);
    _signIn->setVisible(v.signInShown);
    _signIn->setEnabled(v.signInEnabled);
    _check->setVisible(v.checkShown);
    _check->setEnabled(v.checkEnabled);
    _disconnect->setVisible(v.disconnectShown);
    _disconnect->setEnabled(v.disconnectEnabled);
    _taskLine->setVisible(v.taskLine);
    _modelCard->setVisible(v.modelCard);
    // Without a controller the model controls keep their last state.
    if (_controller)
        _models->setState(_controller->pickerModels(), _controller->shownModel(), _controller->shownEffort(),
                          v.modelsEnabled);
    _binary->setEnabled(v.pathEnabled);
    // Stays enabled while busy, which is why its click handler has a separate path for that case.
    _guide->setEnabled(true);
    setSkin(_errorLine, QStringLiteral("error"));
    _errorLine->setText(v.error.value_or(QString()));
    // Visibility follows the presence of an error, not its text, so the line takes no room when
    // there is none.
    _errorLine->setVisible(v.error.has_value());
}

} // namespace quillon
