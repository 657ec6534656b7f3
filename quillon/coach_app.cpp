#include "coach_app.h"
#include "pushed_pages.h"
#include "screen_text.h"

#include "appearance_theme.h"
#include "async.h"
#include "clock.h"
#include "conversation_list.h"
#include "desktop_composer.h"
#include "desktop_platform.h"
#include "desktop_setup.h"
#include "desktop_shared_conversation.h"
#include "errors.h"
#include "vscode_history_reader.h"
#include "home_cards.h"
#include "home_icons.h"
#include "legacy_course.h"
#include "model_controls.h"
#include "network.h"
#include "device_resources.h"
#include "progress.h"
#include "question_reply_form.h"
#include "question_sets.h"
#include "interrupted_task_card.h"
#include "request_cards.h"
#include "result_panel.h"
#include "usage_quota.h"
#include "widget_shown.h"
#include "usage_accounting.h"
#include "usage_page.h"
#include "workspace.h"

#include <QButtonGroup>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QSysInfo>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace quillon {

const QString CoachApp::kTitle = QStringLiteral("Зельвора · ваши идеи с Codex");
const QString CoachApp::kConnectFirst = QStringLiteral("Сначала подключите AI");
const QString CoachApp::kModeChanged = QStringLiteral("Изменился режим запуска");
const QString CoachApp::kDeviceFirst = QStringLiteral("Сначала подключите устройство к своей сети");

const QString CoachHome::kFirstProjectName = QStringLiteral("Мой первый проект");
const QString CoachHome::kConnectToSend = QStringLiteral("Подключите помощника для отправки задачи");
const QString CoachHome::kNoChatTitle = QStringLiteral("Что хотите сделать?");
const QString CoachHome::kAnswerPrepared = QStringLiteral("Ответ подготовлен в поле ввода. Нажмите «Отправить».");

namespace {

constexpr int kBannerLines = 4;

QToolButton *iconButton(const QString &name, const QString &tooltip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(name);
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    button->setIconSize(QSize(20, 20));
    return button;
}

// The text cut to at most `lines` lines of the width, with an ellipsis.
QString elideLines(const QString &text, const QFont &font, int width, int lines)
{
    if (width <= 0)
        return text;
    QTextLayout layout(text, font);
    layout.beginLayout();
    int shown = 0;
    int end = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (++shown > lines) {
            layout.endLayout();
            QString head = text.left(end);
            const QFontMetrics metrics(font);
            while (!head.isEmpty() && metrics.horizontalAdvance(head.section(QLatin1Char('\n'), -1) + QStringLiteral("…")) > width)
                head.chop(1);
            return head.trimmed() + QStringLiteral("…");
        }
        end = line.textStart() + line.textLength();
    }
    layout.endLayout();
    return text;
}

// The members a card is made of, found in one pass: a long chat reads every
// message on opening, and each lookup by name walks all the members.
struct MessageFields {
    const Json *text = nullptr;
    const Json *questions = nullptr;
    std::optional<std::string_view> phase; // when a string
    std::string_view role, archiveItemId, itemId, nativeTurnId, nativeChatId;
    bool streaming = false;
};

MessageFields messageFields(const Json &message)
{
    using namespace std::string_view_literals;
    MessageFields fields;
    if (!message.is_object())
        return fields;
    auto text = [](const Json &value) {
        return value.is_string() ? std::string_view(value.get_ref<const std::string &>()) : std::string_view();
    };
    for (auto member = message.begin(); member != message.end(); ++member) {
        const std::string_view name = member.key();
        const Json &value = member.value();
        if (name == "text"sv)
            fields.text = &value;
        else if (name == "role"sv)
            fields.role = text(value);
        else if (name == "phase"sv)
            fields.phase = value.is_string() ? std::optional<std::string_view>(text(value)) : std::nullopt;
        else if (name == "itemId"sv)
            fields.itemId = text(value);
        else if (name == "streaming"sv)
            fields.streaming = value.is_boolean() && value.get<bool>();
        else if (name == "questions"sv)
            fields.questions = &value;
        else if (name == "archive_item_id"sv)
            fields.archiveItemId = text(value);
        else if (name == "native_turn_id"sv)
            fields.nativeTurnId = text(value);
        else if (name == "native_chat_id"sv)
            fields.nativeChatId = text(value);
    }
    return fields;
}

// What a message card is kept by: the visible message identity where the
// message has one, since engine item ids repeat across turns; else the item
// id within its turn; else the task chat's own id; else the position. An
// engine item id alone never keys a card. In UTF-8, as the message holds it.
void appendMessageIdentity(std::string &key, const MessageFields &message, std::size_t position)
{
    if (!message.archiveItemId.empty()) {
        key += message.archiveItemId;
        return;
    }
    if (!message.itemId.empty() && !message.nativeTurnId.empty()) {
        key += message.nativeTurnId;
        key += '/';
        key += message.itemId;
        return;
    }
    if (!message.nativeChatId.empty()) {
        key += "task/";
        key += message.nativeChatId;
        return;
    }
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, position);
    key.append(digits, std::size_t(written.ptr - digits));
    key += '/';
    key += message.itemId;
}

// `start`, the UTF-8 `middle` and `end` as one text, made at its length at
// once: a long chat keys every message on opening.
QString joinedKey(const QString &start, std::string_view middle, const QString &end)
{
    if (!std::all_of(middle.begin(), middle.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return start + QString::fromUtf8(middle.data(), qsizetype(middle.size())) + end;
    QString key(start.size() + qsizetype(middle.size()) + end.size(), Qt::Uninitialized);
    QChar *out = std::copy(start.cbegin(), start.cend(), key.data());
    for (const char c : middle)
        *out++ = QLatin1Char(c);
    std::copy(end.cbegin(), end.cend(), out);
    return key;
}

} // namespace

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
    _banner = new QFrame(_workspaceBody);
    _banner->setObjectName(QStringLiteral("errorBanner"));
    auto *bannerRow = new QHBoxLayout(_banner);
    bannerRow->setContentsMargins(14, 10, 10, 10);
    _bannerText = new QLabel(_banner);
    _bannerText->setObjectName(QStringLiteral("errorBannerText"));
    _bannerText->setWordWrap(true);
    _bannerText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _bannerText->installEventFilter(this);
    bannerRow->addWidget(_bannerText, 1);
    auto *more = new QPushButton(QStringLiteral("Подробности"), _banner);
    more->setObjectName(QStringLiteral("errorBannerDetails"));
    more->setProperty("skin", QStringLiteral("text"));
    bannerRow->addWidget(more, 0, Qt::AlignTop);
    auto *hide = iconButton(QStringLiteral("errorBannerHide"), QStringLiteral("Скрыть сообщение"), _banner);
    bannerRow->addWidget(hide, 0, Qt::AlignTop);
    workspace->addWidget(_banner);
    connect(more, &QPushButton::clicked, this, [this] {
        if (_controller.error())
            details(QStringLiteral("Что случилось"), *_controller.error());
    });
    connect(hide, &QToolButton::clicked, this, [this] {
        // Only this screen redraws: the controller tells nobody else.
        _controller.setError(std::nullopt);
        refresh();
    });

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

void CoachHome::buildTopBar(QVBoxLayout *page)
{
    _topBar = new QFrame(_homePage);
    _topBar->setObjectName(QStringLiteral("homeTopBar"));
    _topBar->setProperty("skin", QStringLiteral("appBar"));
    auto *row = new QHBoxLayout(_topBar);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(6);
    _brand = new QLabel(_topBar);
    _brand->setObjectName(QStringLiteral("homeBrand"));
    row->addWidget(_brand);
    _title = new QLabel(QStringLiteral("Зельвора"), _topBar);
    _title->setObjectName(QStringLiteral("homeTitle"));
    QFont bold = _title->font();
    bold.setBold(true);
    _title->setFont(bold);
    row->addWidget(_title);
    row->addSpacing(8);

    _tabs = new QButtonGroup(this);
    _tabs->setExclusive(true);
    auto segment = [this, row](const QString &name, const QString &label, int value) {
        auto *button = new QToolButton(_topBar);
        button->setObjectName(name);
        button->setText(label);
        button->setToolTip(label);
        button->setCheckable(true);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setIconSize(QSize(18, 18));
        button->setProperty("segment", true);
        _tabs->addButton(button, value);
        row->addWidget(button);
        return button;
    };
    _workspaceTab = segment(QStringLiteral("tabWorkspace"), QStringLiteral("Моя среда"), 0);
    _learnTab = segment(QStringLiteral("tabLearn"), QStringLiteral("Учиться"), 1);
    _workspaceTab->setChecked(true);
    connect(_tabs, &QButtonGroup::idClicked, this, [this](int id) { setTab(id); });
    row->addStretch(1);

    _sharedChat = iconButton(QStringLiteral("topSharedChat"), QStringLiteral("Общий чат сети"), _topBar);
    _account = iconButton(QStringLiteral("topAccount"), QStringLiteral("Аккаунт PELLICOR"), _topBar);
    _versionInBar = new QLabel(DesktopFirstRun::kVersionLabel, _topBar);
    _versionInBar->setObjectName(QStringLiteral("versionLabel"));
    _settings = iconButton(QStringLiteral("topSettings"), QStringLiteral("Настройки Зельворы"), _topBar);
    _editorChats = iconButton(QStringLiteral("topEditorChats"), QStringLiteral("Чаты VS Code"), _topBar);
    row->addWidget(_sharedChat);
    row->addWidget(_account);
    row->addWidget(_versionInBar);
    row->addWidget(_settings);
    row->addWidget(_editorChats);
    page->addWidget(_topBar);

    _versionStrip = new QFrame(_homePage);
    _versionStrip->setObjectName(QStringLiteral("versionStrip"));
    auto *strip = new QHBoxLayout(_versionStrip);
    strip->setContentsMargins(12, 2, 12, 2);
    strip->addStretch();
    auto *stripVersion = new QLabel(DesktopFirstRun::kVersionLabel, _versionStrip);
    stripVersion->setObjectName(QStringLiteral("versionStripLabel"));
    strip->addWidget(stripVersion);
    page->addWidget(_versionStrip);

    connect(_sharedChat, &QToolButton::clicked, this, [this] {
        QPointer<CoachHome> self(this);
        runDetached(guard([self]() -> QCoro::Task<> {
            if (self && self->_shared)
                co_await self->_shared->showShared();
        }));
    });
    connect(_account, &QToolButton::clicked, this, [this] {
        QPointer<CoachHome> self(this);
        runDetached(guard([self]() -> QCoro::Task<> {
            if (self)
                self->openNetworkPage(1);
            co_return;
        }));
    });
    connect(_settings, &QToolButton::clicked, this, [this] {
        QPointer<CoachHome> self(this);
        runDetached(guard([self]() -> QCoro::Task<> {
            if (self)
                co_await self->settings();
        }));
    });
    connect(_editorChats, &QToolButton::clicked, this, [this] { openNetworkPage(3); });
}

ProjectSidebar *CoachHome::makeSidebar(QWidget *parent, bool inDrawer)
{
    ProjectSidebarActions actions;
    BrennikController *c = &_controller;
    actions.state = [c] {
        ProjectSidebarState state;
        state.busy = c->busy();
        state.switchingProject = c->switchingProject();
        state.connecting = c->connecting();
        state.connected = c->connected();
        state.authenticated = c->authenticated();
        state.selectedId = c->selectedId();
        for (const BrennikProject &project : c->projects())
            state.projectRows.push_back(projectSidebarRow(project));
        state.vscodeChats = c->vscodeChats();
        return state;
    };
    actions.selectProject = [c](QString id) { return c->selectProject(std::move(id)); };
    actions.createProject = [c](QString name) { return c->createProject(std::move(name)); };
    actions.addProjectRoot = [c](QString path) { return c->addProjectRoot(std::move(path)); };
    actions.openDirectory = [c](QString path) { return c->openDirectory(std::move(path)); };
    actions.disconnect = [c]() -> QCoro::Task<> {
        c->disconnect();
        co_return;
    };
    QPointer<CoachHome> self(this);
    actions.settings = [self]() -> QCoro::Task<> {
        if (self)
            co_await self->settings();
    };
    actions.guard = [self](std::function<QCoro::Task<>()> action) -> QCoro::Task<> {
        if (self)
            co_await self->guard(std::move(action));
    };
    actions.showWorkspaceTab = [self] {
        if (self)
            self->setTab(0);
    };
    if (inDrawer) {
        actions.closeDrawer = [self] {
            if (self)
                self->closeDrawer();
        };
    }
    // Editor chats: refresh, continue, and the full history whose continue
    // goes through this sidebar's own open.
    auto made = std::make_shared<QPointer<ProjectSidebar>>();
    actions.refreshVscodeChats = [c] { return c->refreshVscodeChats(); };
    actions.continueVscodeChat = [c](QString id, QString directory) {
        return c->continueVscodeChat(std::move(id), true, std::move(directory));
    };
    actions.readVscodeChat = [self, made](Json row) -> QCoro::Task<bool> {
        if (!self)
            co_return false;
        std::function<QCoro::Task<bool>(Json)> continueChat = [made](Json chat) -> QCoro::Task<bool> {
            if (!*made)
                co_return false;
            co_return co_await (*made)->openSidebarChat(std::move(chat));
        };
        co_return co_await self->readVscodeChat(std::move(row), std::move(continueChat));
    };
    actions.publishSnapshot = [self] {
        if (self && self->_network)
            self->_network->publish();
    };
    auto *sidebar = new ProjectSidebar(_input, &_chatInputs, std::move(actions), parent);
    *made = sidebar;
    return sidebar;
}

QWidget *CoachHome::buildConversation(QWidget *parent)
{
    auto *pane = new QWidget(parent);
    pane->setObjectName(QStringLiteral("conversationPane"));
    auto *column = new QVBoxLayout(pane);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(8);

    auto *header = new QHBoxLayout;
    _conversationHeader = header;
    _chatTitle = new QLabel(pane);
    _chatTitle->setObjectName(QStringLiteral("conversationTitle"));
    QFont bold = _chatTitle->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    _chatTitle->setFont(bold);
    _chatTitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _chatTitle->installEventFilter(this);
    header->addWidget(_chatTitle, 1);
    _paneActions = new WorkspacePanelActions(_layout, true, true, pane);
    header->addWidget(_paneActions);
    connect(_paneActions, &WorkspacePanelActions::showChatListRequested, this, &CoachHome::openDrawer);
    connect(_paneActions, &WorkspacePanelActions::showDetailsRequested, this, &CoachHome::openProjectInfo);
    _stop = iconButton(QStringLiteral("stopTask"), QStringLiteral("Остановить задачу"), pane);
    header->addWidget(_stop);
    connect(_stop, &QToolButton::clicked, this, [this] {
        BrennikController *c = &_controller;
        runDetached(guard([c]() { return c->interrupt(); }));
    });
    column->addLayout(header);

    _statusLine = new QLabel(pane);
    _statusLine->setObjectName(QStringLiteral("conversationStatus"));
    _statusLine->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _statusLine->installEventFilter(this);
    column->addWidget(_statusLine);

    auto *chips = new QHBoxLayout;
    chips->setSpacing(8);
    auto *phaseChip = new QFrame(pane);
    phaseChip->setObjectName(QStringLiteral("phaseChip"));
    auto *phaseRow = new QHBoxLayout(phaseChip);
    phaseRow->setContentsMargins(10, 4, 10, 4);
    _phaseIcon = new QLabel(phaseChip);
    _phaseIcon->setObjectName(QStringLiteral("phaseIcon"));
    _phaseLabel = new QLabel(phaseChip);
    _phaseLabel->setObjectName(QStringLiteral("phaseLabel"));
    phaseRow->addWidget(_phaseIcon);
    phaseRow->addWidget(_phaseLabel);
    chips->addWidget(phaseChip);
    _modelChip = new QPushButton(pane);
    _modelChip->setObjectName(QStringLiteral("modelChip"));
    _modelChip->setProperty("skin", QStringLiteral("outlined"));
    chips->addWidget(_modelChip);
    _limitsChip = new QPushButton(QStringLiteral("Лимиты"), pane);
    _limitsChip->setObjectName(QStringLiteral("limitsChip"));
    _limitsChip->setProperty("skin", QStringLiteral("outlined"));
    chips->addWidget(_limitsChip);
    chips->addStretch();
    column->addLayout(chips);
    connect(_modelChip, &QPushButton::clicked, this, [this] { chatModelSettings(); });
    connect(_limitsChip, &QPushButton::clicked, this, [this] { openLimits(); });

    _workToggle = new ConversationWorkToggle(_layout, {QStringLiteral("desktop"), QString()}, false, pane);
    column->addWidget(_workToggle);
    auto *divider = new QFrame(pane);
    divider->setFrameShape(QFrame::HLine);
    divider->setObjectName(QStringLiteral("conversationDivider"));
    column->addWidget(divider);

    _requestSlot = new QVBoxLayout;
    column->addLayout(_requestSlot);

    _messageArea = new ConversationList(
        [this](const ConversationListItem &item, QWidget *parent) { return makeCard(item.message, parent); }, pane);
    column->addWidget(_messageArea, 1);

    DesktopComposerActions actions;
    BrennikController *c = &_controller;
    actions.state = [c] {
        ComposerControllerState state;
        state.busy = c->busy();
        state.uncertain = c->uncertain();
        state.switchingProject = c->switchingProject();
        state.connected = c->connected();
        state.authenticated = c->authenticated();
        state.selectedId = c->selectedId();
        state.activeTurnId = c->activeTurnId();
        state.profileDirectory = c->profileDirectory();
        state.executionThread = c->executionThread();
        state.nativeChatConfigured = c->nativeChatConfigured();
        return state;
    };
    actions.chooseFile = []() -> QCoro::Task<std::optional<ChosenFile>> {
        const std::optional<QString> path = co_await DesktopPlatform::chooseFile();
        if (!path || path->isEmpty())
            co_return std::nullopt;
        co_return ChosenFile{*path, QFileInfo(*path).fileName()};
    };
    QPointer<CoachHome> self(this);
    actions.submit = [self](bool fullAccess, std::vector<ChatAttachment> attachments) -> QCoro::Task<bool> {
        if (!self)
            co_return false;
        co_return co_await self->submit(fullAccess, std::move(attachments));
    };
    actions.followUp = [c](std::vector<ChatAttachment> attachments, QString commandId, QString text, QString thread,
                           QString turn) {
        return c->followUp(std::move(attachments), std::move(commandId), std::move(text), std::move(thread),
                           std::move(turn));
    };
    _interruptedSlot = new QVBoxLayout;
    column->addLayout(_interruptedSlot);
    _composer = new DesktopComposer(_input, std::move(actions), pane);
    column->addWidget(_composer);
    return pane;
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
    // So do the cuts of the chat title and the status line, which are first
    // drawn before the pane has its width.
    for (QLabel *line : {_chatTitle, _statusLine}) {
        if (watched == line && event->type() == QEvent::Resize && !_disposed)
            line->setText(line->fontMetrics().elidedText(line->toolTip(), Qt::ElideRight, qMax(80, line->width())));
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
    _stop->setIcon(homeIcon(QStringLiteral("close"), ink, 20));
    _banner->setStyleSheet(QStringLiteral("#errorBanner { background: %1; border-radius: 12px; } "
                                          "#errorBanner QLabel { color: %2; }")
                               .arg(colorName(look(this, defaultLook::paleWarm)), colorName(ink)));
    qobject_cast<QToolButton *>(_banner->findChild<QToolButton *>(QStringLiteral("errorBannerHide")))
        ->setIcon(homeIcon(QStringLiteral("close"), ink, 18));
    _banner->findChild<QPushButton *>(QStringLiteral("errorBannerDetails"))
        ->setIcon(homeIcon(QStringLiteral("info"), ink, 18));
    _statusLine->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(colorName(muted)));
    _versionInBar->setStyleSheet(QStringLiteral("color: %1;").arg(colorName(muted)));
    _versionStrip->findChild<QLabel *>()->setStyleSheet(QStringLiteral("color: %1;").arg(colorName(muted)));
    _snack->setStyleSheet(QStringLiteral("#snackBar { background: %1; color: %2; border-radius: 8px; }")
                              .arg(colorName(skinAccentBackground(this)),
                                   colorName(skinOnAccent(this, QColor::fromRgba(defaultLook::white)))));
    const QString chip = QStringLiteral("#phaseChip { background: %1; border-radius: 14px; }")
                             .arg(colorName(look(this, defaultLook::paleGreen)));
    findChild<QFrame *>(QStringLiteral("phaseChip"))->setStyleSheet(chip);
    for (QToolButton *segment : {_workspaceTab, _learnTab})
        segment->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid %1; padding: 4px 10px; } "
                                              "QToolButton:checked { background: %2; }")
                                   .arg(colorName(look(this, defaultLook::mutedText)),
                                        colorName(look(this, defaultLook::paleGreenStrong))));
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

void CoachHome::refreshBanner()
{
    const std::optional<QString> &error = _controller.error();
    setShown(_banner, error.has_value());
    if (!error)
        return;
    _bannerText->setToolTip(*error);
    const int textWidth = _bannerText->width() > 0 ? _bannerText->width() : width() - 200;
    const QString cut = elideLines(*error, _bannerText->font(), textWidth, kBannerLines);
    if (cut != _bannerText->text())
        _bannerText->setText(cut);
}

void CoachHome::refreshConversation()
{
    const BrennikController &c = _controller;
    const BrennikProject *project = c.project();
    QString title;
    if (project)
        title = project->title && !project->title->isEmpty() ? *project->title : project->name;
    else
        title = kNoChatTitle;
    _chatTitle->setText(_chatTitle->fontMetrics().elidedText(title, Qt::ElideRight, qMax(80, _chatTitle->width())));
    _chatTitle->setToolTip(title);
    setShown(_stop, c.busy());

    setShown(_statusLine, c.connected());
    if (c.connected()) {
        const std::optional<QString> folder = c.projectDirectory();
        const QString line = QSysInfo::machineHostName() + QStringLiteral(" · ")
                             + (project && folder ? *folder : QStringLiteral("Папка не выбрана"));
        _statusLine->setText(_statusLine->fontMetrics().elidedText(line, Qt::ElideRight, qMax(80, _statusLine->width())));
        _statusLine->setToolTip(line);
    }

    const QColor accent = look(this, defaultLook::orangeAccent);
    if (c.busy()) {
        _phaseIcon->setPixmap(homeIcon(QStringLiteral("refresh"), accent, 16).pixmap(16, 16));
    } else {
        QPixmap dot(16, 16);
        dot.fill(Qt::transparent);
        QPainter painter(&dot);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Green says the engine is there; before and between connections
        // the dot stays muted whatever the phase text says.
        painter.setBrush(c.connected() ? QColor(0xFF2E9D5B) : look(this, defaultLook::mutedText));
        painter.drawEllipse(QRectF(4, 4, 8, 8));
        painter.end();
        _phaseIcon->setPixmap(dot);
    }
    _phaseLabel->setText(c.phase());
    const std::optional<QString> model = c.shownModel();
    _modelChip->setText((model ? *model : QStringLiteral("Модель: по умолчанию")) + QStringLiteral(" · ")
                        + effortLabel(c.shownEffort()));
    _limitsChip->setToolTip(quotaSummary(c.quota()));
    _limitsChip->setIcon(homeIcon(QStringLiteral("info"), look(this, defaultLook::darkInk), 16));

    const QStringList key{QStringLiteral("desktop"), chatKey()};
    _hasWork = false;
    if (project) {
        for (const Json &message : project->messages)
            _hasWork = _hasWork || isPublicWorkMessage(message);
    }
    _workToggle->setConversation(key, _hasWork);

    refreshRequest();
    refreshInterrupted();
    refreshMessages(0);
    if (_welcome)
        _welcome->refresh();
    _composer->refresh();
}

void CoachHome::refreshInterrupted()
{
    const auto &task = _controller.interruptedTask();
    const bool wanted = task && _controller.selectedId() == task->projectId && !_controller.busy();
    if (!wanted) {
        if (_interruptedCard) {
            _interruptedCard->hide();
            _interruptedCard->deleteLater();
        }
        return;
    }
    if (_interruptedCard)
        return;
    _interruptedCard = new InterruptedTaskCard(this);
    _interruptedSlot->addWidget(_interruptedCard);
    connect(_interruptedCard, &InterruptedTaskCard::checkRequested, this, [this] {
        QPointer<CoachHome> self(this);
        runDetached(_controller.checkInterruptedTask(), [self](const QString &failure) {
            if (self)
                self->showSnack(failure);
        });
    });
    connect(_interruptedCard, &InterruptedTaskCard::resendRequested, this, [this] {
        const auto &interrupted = _controller.interruptedTask();
        if (!interrupted)
            return;
        // Back into the composer only: the owner sends it, nothing goes by itself.
        if (!_input->toPlainText().trimmed().isEmpty() && _input->toPlainText() != interrupted->prompt) {
            showSnack(QStringLiteral("В поле уже есть текст. Очистите его, чтобы вернуть прерванное задание"));
            return;
        }
        _input->setPlainText(interrupted->prompt);
        if (auto *field = findChild<QWidget *>(QStringLiteral("composer-input")))
            field->setFocus();
    });
    connect(_interruptedCard, &InterruptedTaskCard::dismissed, this, [this] { _controller.dismissInterruptedTask(); });
}

void CoachHome::refreshRequest()
{
    const std::vector<Json> &pending = _controller.pendingRequests();
    const Json first = pending.empty() ? Json() : pending.front();
    if (_requestCard && first == _shownRequest)
        return;
    if (_requestCard) {
        _requestCard->hide();
        _requestCard->deleteLater();
        _requestCard = nullptr;
    }
    _shownRequest = first;
    if (first.is_null())
        return;
    _requestCard = new RequestCard(first, _controller.projectDirectory(), this);
    _requestSlot->addWidget(_requestCard);
    connect(_requestCard, &RequestCard::answered, this, [this](const Json &request, const Json &result) {
        try {
            _controller.answer(request, result);
        } catch (...) {
            showSnack(currentFailureText());
        }
    });
    connect(_requestCard, &RequestCard::detailsRequested, this,
            [this](const QString &title, const QString &text) { details(title, text); });
}

namespace {

// The phases a chat holds are few: shared, not converted once per message.
QString phaseText(std::string_view phase)
{
    static const QString known[] = {QStringLiteral("commentary"), QStringLiteral("final_answer"),
                                    QStringLiteral("partial_answer")};
    for (const QString &name : known) {
        if (phase.size() == std::size_t(name.size()) && QLatin1StringView(phase.data(), qsizetype(phase.size())) == name)
            return name;
    }
    return QString::fromUtf8(phase.data(), qsizetype(phase.size()));
}

} // namespace

void CoachHome::refreshMessages(std::size_t first)
{
    const BrennikProject *project = _controller.project();
    const std::optional<QString> chatId = _controller.selectedId();
    const QString chat = chatKey();
    const WorkState work = _layout.workFor({QStringLiteral("desktop"), chat});
    static const std::vector<Json> none;
    const std::vector<Json> &messages = project ? project->messages : none;
    // Another chat or work fold renews every key.
    if (chatId != _shownChat || work.collapsed != _shownWork.collapsed || work.generation != _shownWork.generation) {
        first = 0;
        _shownChat = chatId;
        _shownWork = work;
    }
    const bool empty = messages.empty();
    setShown(_messageArea, !empty);
    showWelcome(empty);
    // The list compares what it holds with the messages from `first` on and
    // keeps every card whose message is the same.
    first = std::min({first, messages.size(), _messageArea->count()});
    if (first == messages.size() && first == _messageArea->count())
        return;

    for (std::size_t i = first; i < _messageArea->count(); ++i)
        _takenKeys.remove(_messageArea->key(i));
    if (first == 0)
        _takenKeys.clear();
    std::vector<ConversationListItem> tail;
    tail.reserve(messages.size() - first);
    _takenKeys.reserve(qsizetype(messages.size()));
    const QString keyStart = QStringLiteral("desktop") + QChar(0x1F) + chat + QChar(0x1F);
    const QString workEnd = QChar(0x1F) + QString::number(work.generation);
    const QString otherEnd = QChar(0x1F) + QString::number(0);
    bool workAppeared = false;
    std::string identity;
    for (std::size_t i = first; i < messages.size(); ++i) {
        const MessageFields message = messageFields(messages[i]);
        const bool commentary = message.phase == "commentary";
        identity.clear();
        appendMessageIdentity(identity, message, i);
        QString key = joinedKey(keyStart, identity, commentary ? workEnd : otherEnd);
        // One card per key, even for a chat that repeats an identity.
        const qsizetype taken = _takenKeys.size();
        _takenKeys.insert(key);
        if (_takenKeys.size() == taken) {
            key += QChar(0x1F) + QString::number(i);
            _takenKeys.insert(key);
        }
        ConversationListItem item;
        item.key = key;
        ConversationMessage &shown = item.message;
        if (message.text && message.text->is_string())
            item.setUtf8Text(message.text->get_ref<const std::string &>());
        shown.fromOwner = message.role == "user";
        if (message.phase)
            shown.phase = phaseText(*message.phase);
        shown.streaming = message.streaming;
        // Only work messages fold; the others keep their cards.
        const bool isWork = isPublicWork(message.role, message.phase);
        workAppeared = workAppeared || isWork;
        shown.workCollapsed = isWork && work.collapsed;
        shown.questions = message.questions ? *message.questions : Json();
        shown.answerable = !shown.questions.is_null() && !asyncQuestionMetadata(shown.questions).empty();
        shown.identity = key;
        tail.push_back(std::move(item));
    }
    _messageArea->replaceFrom(first, std::move(tail));
    if (workAppeared && !_hasWork) {
        _hasWork = true;
        _workToggle->setConversation({QStringLiteral("desktop"), chat}, true);
    }
}

// Made when first shown: a chat with messages has no use for it.
void CoachHome::showWelcome(bool shown)
{
    if (!_welcomeArea) {
        if (!shown)
            return;
        QWidget *pane = _messageArea->parentWidget();
        auto *column = static_cast<QVBoxLayout *>(pane->layout());
        _welcomeArea = new QScrollArea(pane);
        _welcomeArea->setObjectName(QStringLiteral("welcomeArea"));
        _welcomeArea->setWidgetResizable(true);
        _welcomeArea->setFrameShape(QFrame::NoFrame);
        // The card goes into a holder set while empty: the area would otherwise
        // measure the whole card once more when it is set.
        auto *welcomeHolder = new QWidget(_welcomeArea->viewport());
        _welcomeArea->setWidget(welcomeHolder);
        auto *welcomeColumn = new QVBoxLayout(welcomeHolder);
        welcomeColumn->setContentsMargins(0, 0, 0, 0);
        _welcome = new WelcomeCard(*this, welcomeHolder);
        welcomeColumn->addWidget(_welcome);
        _welcomeArea->hide();
        column->insertWidget(column->indexOf(_messageArea) + 1, _welcomeArea, 1);
    }
    setShown(_welcomeArea, shown);
}

ConversationMessageCard *CoachHome::makeCard(const ConversationMessage &message, QWidget *parent)
{
    auto *card = new ConversationMessageCard(message, &_viewState, parent);
    if (message.answerable) {
        // The card may take newer states; the questions are read when asked.
        connect(card, &ConversationMessageCard::answerRequested, this,
                [this, card] { answerQuestions(card->message().questions); });
    }
    return card;
}

std::vector<ConversationMessageCard *> CoachHome::messageCards() const { return _messageArea->cards(); }

QCoro::Task<> CoachHome::guard(Action action)
{
    const std::shared_ptr<bool> alive = _alive;
    QString failure;
    bool failed = false;
    try {
        co_await action();
    } catch (...) {
        failed = true;
        failure = currentFailureText();
    }
    if (failed && *alive && isVisible())
        showSnack(failure);
}

void CoachHome::showSnack(const QString &text)
{
    _snack->setText(text);
    _snack->setMaximumWidth(qMax(120, qMin(560, width() - 32)));
    _snack->adjustSize();
    _snack->move((width() - _snack->width()) / 2, height() - _snack->height() - 24);
    _snack->show();
    _snack->raise();
    _snackTimer->start(kSnackMillis, false);
}

std::optional<QString> CoachHome::snackText() const
{
    if (!_snack->isVisible())
        return std::nullopt;
    return _snack->text();
}

QDialog *CoachHome::details(const QString &title, const QString &text)
{
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("detailsDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAttribute(Qt::WA_WindowPropagation);
    dialog->setWindowTitle(title);
    dialog->resize(640, 420);
    auto *layout = new QVBoxLayout(dialog);
    auto *heading = new QLabel(title, dialog);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    auto *body = new QPlainTextEdit(text, dialog);
    body->setObjectName(QStringLiteral("detailsText"));
    body->setReadOnly(true);
    layout->addWidget(body, 1);
    auto *ok = new QPushButton(QStringLiteral("Понятно"), dialog);
    ok->setObjectName(QStringLiteral("detailsClose"));
    layout->addWidget(ok, 0, Qt::AlignRight);
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    dialog->open();
    return dialog;
}

QWidget *CoachHome::openNetworkPage(int section)
{
    if (!_network)
        return nullptr;
    auto *holder = new QWidget(_navigator);
    holder->setObjectName(QStringLiteral("networkPageHolder"));
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *back = new QPushButton(QStringLiteral("Назад"), holder);
    back->setObjectName(QStringLiteral("networkPageBack"));
    back->setProperty("skin", QStringLiteral("text"));
    layout->addWidget(back, 0, Qt::AlignLeft);
    auto *page = new NetworkPage(*_network, false, section, holder);
    page->setObjectName(QStringLiteral("networkPage"));
    layout->addWidget(page, 1);
    _navigator->addWidget(holder);
    _navigator->setCurrentWidget(holder);
    connect(page, &NetworkPage::pageRequested, this, &CoachHome::pushPage);
    connect(page, &NetworkPage::closeRequested, back, &QPushButton::click, Qt::QueuedConnection);
    connect(back, &QPushButton::clicked, this, [this, holder, page] {
        page->dispose();
        _navigator->setCurrentWidget(_homePage);
        holder->deleteLater();
    });
    return holder;
}

BrennikApp *CoachHome::coursePage() const { return _coursePage; }

BrennikApp *CoachHome::openCourse()
{
    if (_coursePage) {
        _navigator->setCurrentWidget(_coursePage);
        return _coursePage;
    }
    auto *course = new BrennikApp(_course, _progress, AppearanceScope::maybeOf(this), _navigator);
    _coursePage = course;
    _navigator->addWidget(course);
    _navigator->setCurrentWidget(course);
    QPointer<AppearanceApp> home(appearanceRootOf(this));
    connect(course, &BrennikApp::closeRequested, this, [this, course, home] {
        _navigator->setCurrentWidget(_homePage);
        _navigator->removeWidget(course);
        course->hide();
        course->deleteLater();
        // The course root named the window while it was shown.
        if (home)
            home->setTitle(home->title());
    });
    return course;
}

QWidget *CoachHome::pushPage(QWidget *page)
{
    QWidget *holder = pushPageOnto(*_navigator, page, {QStringLiteral("pushedPageHolder"), QStringLiteral("pushedPageBack")},
                                   _homePage);
    // A history reader that closes itself after a continue takes its holder along.
    if (auto *reader = qobject_cast<VscodeHistoryReader *>(page)) {
        auto *back = holder->findChild<QPushButton *>(QStringLiteral("pushedPageBack"));
        connect(reader, &VscodeHistoryReader::finished, holder, [this, holder, back] {
            if (_navigator->currentWidget() == holder)
                back->click();
        });
    }
    return holder;
}

QCoro::Task<> CoachHome::settings()
{
    // Done when the owner leaves the page again.
    QPointer<QWidget> page = openNetworkPage(0);
    if (page) {
        SignalWait left(page.data(), &QObject::destroyed);
        co_await left;
    }
}

QCoro::Task<> CoachHome::newProject()
{
    // One name dialog for the whole screen: the sidebar's.
    QPointer<ProjectSidebar> sidebar = _sidebar;
    if (sidebar)
        co_await sidebar->newProject();
}

void CoachHome::openDrawer()
{
    if (_wide)
        return;
    if (!_drawer) {
        _drawer = new QFrame(this);
        _drawer->setObjectName(QStringLiteral("sidebarDrawer"));
        _drawer->setProperty("skin", QStringLiteral("drawer"));
        _drawer->setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(_drawer);
        layout->setContentsMargins(0, 0, 0, 0);
        _drawerSidebar = makeSidebar(_drawer, true);
        layout->addWidget(_drawerSidebar);
    }
    _drawer->setGeometry(0, 0, qMin(320, width() - 40), height());
    _drawer->show();
    _drawer->raise();
    _drawerSidebar->refresh();
}

void CoachHome::closeDrawer()
{
    if (!_drawer)
        return;
    _drawer->hide();
    _drawer->deleteLater();
    _drawer = nullptr;
    _drawerSidebar = nullptr;
}

QCoro::Task<bool> CoachHome::submit(bool fullAccess, std::vector<ChatAttachment> attachments)
{
    const std::shared_ptr<bool> alive = _alive;
    BrennikController &c = _controller;
    // Every press either leaves or says in the composer why it cannot.
    if (_input->toPlainText().trimmed().isEmpty() && attachments.empty())
        throw UserError(DesktopComposer::kEmptyTask);
    if (c.busy())
        throw UserError(c.sendBlocker().value_or(QString()));
    if (!c.selectedId()) {
        co_await c.createProject(kFirstProjectName);
        if (!*alive)
            co_return false;
    }
    if (!taskSendReady(c.connected(), c.authenticated(), c.nativeChatConfigured()))
        throw UserError(kConnectToSend);
    const QString text = _input->toPlainText();
    // A learning project's first message carries the example's task.
    std::optional<QString> taskContext;
    if (const BrennikProject *project = c.project(); project && project->messages.empty()) {
        if (const LearningExample *example = lesson(c))
            taskContext = example->prompt;
    }
    const bool started = co_await c.send(text, std::move(attachments), fullAccess, false, std::move(taskContext));
    if (!*alive)
        co_return false;
    if (!started) {
        if (const std::optional<QString> why = c.sendRefusal() ? c.sendRefusal() : c.error())
            throw UserError(*why);
        co_return false;
    }
    if (_input->toPlainText() == text)
        _input->setPlainText(QString());
    co_return true;
}

QDialog *CoachHome::chatModelSettings()
{
    auto *sheet = new QDialog(this);
    sheet->setObjectName(QStringLiteral("modelSettingsSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setAttribute(Qt::WA_WindowPropagation);
    sheet->setWindowTitle(QStringLiteral("Модель"));
    auto *layout = new QVBoxLayout(sheet);
    auto *scroll = new QScrollArea(sheet);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    BrennikController *c = &_controller;
    QPointer<CoachHome> self(this);
    auto *controls = new ModelControls(
        c->pickerModels(), c->shownModel(), c->shownEffort(), c->connected() && !c->busy(),
        [self, c](const QString &model, const std::optional<QString> &effort) {
            if (!self)
                return;
            runDetached(self->guard([c, model, effort]() { return c->setModelPreferences(model, effort); }));
        },
        scroll);
    scroll->setWidget(controls);
    layout->addWidget(scroll);
    fitDialogToTitle(sheet);
    // As tall as its controls, at most the window's height.
    QPointer<QWidget> frame(window());
    const auto fit = [sheet, scroll, controls, frame] {
        const QMargins margins = sheet->layout()->contentsMargins();
        const int inner = sheet->width() - margins.left() - margins.right() - 2 * scroll->frameWidth();
        const int content = controls->hasHeightForWidth() ? controls->heightForWidth(inner) : controls->sizeHint().height();
        const int wanted = content + margins.top() + margins.bottom() + 2 * scroll->frameWidth();
        const int tallest = frame ? frame->height() : wanted;
        sheet->resize(sheet->width(), std::max(std::min(wanted, tallest), sheet->minimumSizeHint().height()));
    };
    connect(c, &BrennikController::changed, controls, [c, controls, fit] {
        controls->setState(c->pickerModels(), c->shownModel(), c->shownEffort(), c->connected() && !c->busy());
        fit();
    });
    sheet->resize(std::max(sheet->minimumWidth(), width() / 2), sheet->height());
    fit();
    sheet->open();
    return sheet;
}

QDialog *CoachHome::openLimits()
{
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("limitsDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAttribute(Qt::WA_WindowPropagation);
    dialog->setWindowTitle(QStringLiteral("Лимиты провайдера"));
    auto *layout = new QVBoxLayout(dialog);
    auto *heading = new QLabel(QStringLiteral("Лимиты провайдера"), dialog);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    auto *summary = new QLabel(quotaSummary(_controller.quota()), dialog);
    summary->setObjectName(QStringLiteral("limitsSummary"));
    summary->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    summary->setWordWrap(true);
    layout->addWidget(summary);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *update = new QPushButton(QStringLiteral("Обновить"), dialog);
    update->setObjectName(QStringLiteral("limitsRefresh"));
    auto *close = new QPushButton(QStringLiteral("Закрыть"), dialog);
    close->setObjectName(QStringLiteral("limitsClose"));
    close->setProperty("skin", QStringLiteral("text"));
    buttons->addWidget(update);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    fitDialogToTitle(dialog);
    connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    BrennikController *c = &_controller;
    QPointer<QDialog> open(dialog);
    connect(update, &QPushButton::clicked, dialog, [c, open] {
        runDetached([](BrennikController *c, QPointer<QDialog> open) -> QCoro::Task<> {
            co_await c->refreshQuota();
            if (open)
                open->accept();
        }(c, open));
    });
    dialog->open();
    return dialog;
}

QDialog *CoachHome::openProjectInfo() { return openProjectInfoSheet(*this); }

QDialog *CoachHome::answerQuestions(const Json &questions)
{
    const Json shown = normalizedAsyncQuestions(questions);
    QPointer<CoachHome> self(this);
    auto *dialog = new QuestionReplyDialog(
        shown,
        [self, shown](Json answers) -> QCoro::Task<> {
            if (!self)
                co_return;
            Json payload = Json::object();
            payload["answers"] = Json::object();
            for (auto it = answers.begin(); it != answers.end(); ++it)
                payload["answers"][it.key()] = Json{{"answers", Json::array({it.value()})}};
            const QString clarification = clarificationText(shown, payload);
            const QString current = self->_input->toPlainText();
            self->_input->setPlainText(current.trimmed().isEmpty() ? clarification
                                                                   : current + QStringLiteral("\n\n") + clarification);
            co_return;
        },
        kAnswerPrepared, QStringLiteral("Подготовить ответ"), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAttribute(Qt::WA_WindowPropagation);
    connect(dialog->form(), &QuestionReplyForm::delivered, this, [this](const QString &text) { showSnack(text); });
    dialog->open();
    return dialog;
}

// ------------------------------------------------------------------ root

CoachApp::CoachApp(std::optional<DesktopStartupStore> store, AppearanceController *appearance,
                   BrennikController &controller, Course course, ProgressController &progress, QWidget *parent)
    : QWidget(parent), _store(std::move(store)), _appearance(appearance), _controller(controller),
      _course(std::move(course)), _progress(progress)
{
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
