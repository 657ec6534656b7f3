// The console page's conversation, chats and files sections and its two
// sheets.

#include "phone_controls_page.h"
#include "phone_controls_widgets.h"

#include "async.h"
#include "chat_titles.h"
#include "clock.h"
#include "conversation_scrollback.h"
#include "console_pairing_hint.h"
#include "conversation_sidebar.h"
#include "crypto.h"
#include "device_resources_ui.h"
#include "earlier_history_button.h"
#include "emergency_page.h"
#include "file_exchange_page.h"
#include "home_icons.h"
#include "model_controls.h"
#include "network.h"
#include "network_devices_panel.h"
#include "owner_recovery_card.h"
#include "phone_composer_toolbar.h"
#include "phone_execution_status.h"
#include "phone_readiness.h"
#include "phone_task_stop.h"
#include "question_sets.h"
#include "quota_card.h"
#include "remote_wake_client.h"
#include "remote_wake_manual_control.h"
#include "usage_page.h"
#include "voice_input_button.h"
#include "vscode_chats.h"
#include "vscode_history_reader.h"
#include "workspace_panels.h"
#include "skin_style.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

// A new icon or style sheet repaints the button even when it is the same as
// before; a redraw with nothing new must not repaint anything.
void showIcon(QAbstractButton *button, const QString &name, const QColor &color, int size)
{
    // The key joins name, colour and size, as in lock-open|#ff2e7d32|20, so a change in one of
    // them repaints. No name gives an empty key, which equals the property of a button that was
    // not given an icon yet, so such a button is left untouched.
    const QString key = name.isEmpty() ? QString() : name + u'|' + color.name(QColor::HexArgb) + u'|' + QString::number(size);
    if (button->property("shownIcon").toString() == key)
        return;
    button->setProperty("shownIcon", key);
    button->setIcon(name.isEmpty() ? QIcon() : homeIcon(name, color, size));
}


using phone_page::clearLayout;
using phone_page::line;
using phone_page::listOf;
using phone_page::textOf;
using phone_page::vectorOf;

QToolButton *toolButton(const char *name, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    return button;
}

// Returns a copy of the first record with this id. A missing id gives nothing at once; without
// that test it would match a record that has no id of its own, since two empty optionals compare
// equal.
std::optional<Json> recordWithId(const Json &list, const std::optional<QString> &id)
{
    if (!id)
        return std::nullopt;
    for (const Json &entry : list)
        if (textOf(entry, "id") == id)
            return entry;
    return std::nullopt;
}

// The full history of one editor chat as a page; its continue opens the
// chat only while the host and the account are still the ones it was read for.
QCoro::Task<bool> readEditorChat(QPointer<PhoneControlsState> state, std::function<void(QWidget *)> push, Json row)
{
    if (!state)
        co_return false;
    // Host and account are noted now because the reader may stay open while the user picks another
    // computer or signs in elsewhere. The history is read for this host whatever is chosen later,
    // and continueChat refuses when either has changed.
    const std::optional<QString> host = state->chosenHost;
    const QString identity = state->link().historyIdentity();
    QPointer<NetworkLink> link(&state->link());
    auto open = [link, host](Json entry) -> QCoro::Task<VscodeHistorySource> {
        if (!link)
            throw UserError(QStringLiteral("Изменился аккаунт"));
        QCoro::Task<VscodeHistorySource> reading = link->vscodeHistory(std::move(entry), host);
        co_return co_await std::move(reading);
    };
    auto continueChat = [state, host, identity](Json chat) -> QCoro::Task<bool> {
        if (!state || state->chosenHost != host || state->link().historyIdentity() != identity)
            throw UserError(QStringLiteral("Выбран другой компьютер или аккаунт"));
        QCoro::Task<bool> opening = state->openSidebarChat(std::move(chat));
        co_return co_await std::move(opening);
    };
    auto *reader = new VscodeHistoryReader(std::move(row), open, continueChat, state->clock());
    // The answer is read after the reader has been destroyed, so the flag lives in shared memory
    // and not in the reader. Closing the page without a finished signal leaves it false.
    auto continued = std::make_shared<bool>(false);
    QObject::connect(reader, &VscodeHistoryReader::finished, reader, [continued](bool result) { *continued = result; });
    push(reader);
    // The coroutine sleeps here for the reader's whole life and goes on when it is destroyed. So
    // the caller learns the result once the page is really gone, not when it is pushed.
    SignalWait gone(reader, &QObject::destroyed);
    co_await gone;
    co_return *continued;
}

// The state's error, refresh problem and selection notice in a pane's
// notices line, which is hidden while there are none.
void showStateNotices(QWidget *pane, const QString &name, const PhoneControlsState &s)
{
    auto *notices = pane->findChild<QLabel *>(name);
    if (!notices)
        return;
    // The order is fixed: error, refresh problem, selection notice, one per line. With an error
    // and a notice set, the label shows two lines and leaves no gap for the missing one.
    QStringList texts;
    for (const auto &text : {s.error, s.refreshProblem, s.selectionNotice})
        if (text)
            texts << *text;
    notices->setText(texts.join(u'\n'));
    notices->setVisible(!texts.isEmpty());
}

} // namespace

// The navigation pane beside one column: the status strip, the messages,
// the notice lines, the composer; the drawer and the sidebar last.
void PhoneControls::buildConversation()
{
    _conversation = new QWidget(_stack);
    _conversation->setObjectName(QStringLiteral("phoneConversation"));
    auto *row = new QHBoxLayout(_conversation);
    row->setContentsMargins(0, 0, 0, 0);
    // The pane starts empty with a fixed width; buildSidebar() puts the sidebar into its layout,
    // and redrawConversation() shows or hides the pane. The main column takes the rest through its
    // stretch of 1.
    _navigation = new QWidget(_conversation);
    _navigation->setObjectName(QStringLiteral("phoneNavigationPane"));
    _navigation->setFixedWidth(260);
    new QVBoxLayout(_navigation);
    row->addWidget(_navigation);
    auto *main = new QWidget(_conversation);
    main->setObjectName(QStringLiteral("phone-scaffold"));
    row->addWidget(main, 1);
    auto *column = new QVBoxLayout(main);
    column->setContentsMargins(6, 6, 6, 6);

    // These calls add to the same column, so their order is the order on the screen.
    // buildSidebar() comes after the pane exists because it adds the sidebar to that pane's
    // layout.
    buildStatusStrip(main, column);
    buildMessageArea(main, column);
    buildNoticeLines(main, column);
    buildComposer(main, column);
    buildSidebar();
    _stack->addWidget(_conversation);
}

// The header, the power strip, the progress bar, the wake and fragment lines.
void PhoneControls::buildStatusStrip(QWidget *main, QVBoxLayout *column)
{
    _header = new QWidget(main);
    _header->setObjectName(QStringLiteral("conversation-summary"));
    _headerLayout = new QVBoxLayout(_header);
    _headerLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_header);
    // Created once and kept, unlike the rest of the header: redrawHeader() spares it when it
    // clears the layout and adds it again at its new place.
    _recovery = new RecoveryStatusEntry(&_state->clock(), _header);

    // An empty holder for now. redrawConversation() puts a RemotePowerControl in it when the
    // chosen computer is offline or a power request is under way, and hides it otherwise.
    _powerSlot = new QWidget(main);
    _powerSlot->setObjectName(QStringLiteral("phonePowerStrip"));
    new QVBoxLayout(_powerSlot);
    _powerSlot->layout()->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_powerSlot);
    _progress = new QProgressBar(main);
    // Equal ends of the range make Qt show a moving bar without a percentage, since there is no
    // measured progress to give.
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    column->addWidget(_progress);
    _wakeLine = line(QString(), main, "phoneWakeStatus", true);
    column->addWidget(_wakeLine);
    _fragment = line(QString(), main, "phoneFragment", true);
    column->addWidget(_fragment);
}

// The scrolling message list with its empty text and the newer/latest buttons.
void PhoneControls::buildMessageArea(QWidget *main, QVBoxLayout *column)
{
    auto *area = new QWidget(main);
    area->setObjectName(QStringLiteral("phone-message-area"));
    auto *areaLayout = new QVBoxLayout(area);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    _messageArea = new QScrollArea(area);
    _messageArea->setObjectName(QStringLiteral("phoneMessageList"));
    _messageArea->setWidgetResizable(true);
    _messageArea->setFrameShape(QFrame::NoFrame);
    // One width for the cards: a bar that comes and goes would lay every text out twice per relayout.
    _messageArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    areaLayout->addWidget(_messageArea, 1);
    // Movement caused by a redraw is not reported to the state as the user's scrolling. Following
    // is decided by position alone: at 500 of 500 the list follows new messages, at 480 it stays
    // where the reader left it until the end is reached again.
    connect(_messageArea->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!_redrawing)
            _state->historyScrolled(value);
        _followNewest = value >= _messageArea->verticalScrollBar()->maximum();
        showLatestWhenNeeded();
    });
    // Cards finish their layout after the list was put at its end: a list
    // that showed the newest message keeps showing it as it grows.
    connect(_messageArea->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        if (_followNewest)
            _messageArea->verticalScrollBar()->setValue(maximum);
        showLatestWhenNeeded();
    });
    _empty = line(QString(), area, "phoneEmptyText");
    _empty->setAlignment(Qt::AlignCenter);
    areaLayout->addWidget(_empty);
    auto *bottom = new QHBoxLayout;
    _newer = new QPushButton(QStringLiteral("Более новые сообщения"), area);
    _newer->setObjectName(QStringLiteral("phoneNewerMessages"));
    bottom->addWidget(_newer);
    bottom->addStretch(1);
    _latest = new QPushButton(QStringLiteral("К последним сообщениям"), area);
    _latest->setObjectName(QStringLiteral("phoneLatestMessages"));
    // Its room stays when it goes, so the list above never moves for it.
    QSizePolicy keep = _latest->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    _latest->setSizePolicy(keep);
    _latest->hide();
    bottom->addWidget(_latest);
    areaLayout->addLayout(bottom);
    column->addWidget(area, 1);
    QPointer<PhoneControlsState> state(_state);
    connect(_newer, &QPushButton::clicked, this, [state] {
        if (state)
            runDetached(state->scrollback().newer());
    });
    // Two different distances are covered. If the scrollback shows an older part, its newest
    // messages are requested first; the bar then goes to the end of what is shown now. When the
    // requested messages arrive, redrawMessages() scrolls to the end again.
    connect(_latest, &QPushButton::clicked, this, [this, state] {
        if (state && !state->scrollback().followingNewest())
            runDetached(state->scrollback().latest());
        QScrollBar *bar = _messageArea->verticalScrollBar();
        bar->setValue(bar->maximum());
    });
}

// The selection notice, the notice, the error line that opens the details and
// the way to pairing.
void PhoneControls::buildNoticeLines(QWidget *main, QVBoxLayout *column)
{
    _selectionLine = line(QString(), main, "phoneSelectionNotice", true);
    column->addWidget(_selectionLine);
    _notice = line(QString(), main, "phoneNotice", true);
    column->addWidget(_notice);
    // A flat button rather than a label because it leads somewhere: redrawConversation() cuts the
    // text to one line, and the click opens the details sheet, where the error stands in full.
    _errorLine = new QPushButton(main);
    _errorLine->setObjectName(QStringLiteral("phoneErrorLine"));
    _errorLine->setFlat(true);
    setSurface(_errorLine, Qt::transparent, 0);
    setForeground(_errorLine, QColor(0xFFE65100));
    setButtonLayout(_errorLine, Qt::AlignLeft);
    connect(_errorLine, &QPushButton::clicked, this, [this] { details(); });
    column->addWidget(_errorLine);
    _pairingWhere = line(consolePairingWhere(), main, "phonePairingWhere", true);
    column->addWidget(_pairingWhere);
    _pairingOpen = new QPushButton(QStringLiteral("Открыть «Моя сеть»"), main);
    _pairingOpen->setObjectName(QStringLiteral("phonePairingOpen"));
    _pairingOpen->setProperty("skin", QStringLiteral("outlined"));
    connect(_pairingOpen, &QPushButton::clicked, this, &PhoneControls::openPairing);
    column->addWidget(_pairingOpen, 0, Qt::AlignLeft);
}

void PhoneControls::openPairing()
{
    // The page is made without a parent and handed on through pageRequested. Pages it asks for
    // itself take the same way, so the host page receives them all from one signal.
    auto *page = new NetworkDevicesPage(_link);
    connect(page, &NetworkDevicesPage::pageRequested, this, &PhoneControls::pushPage);
    pushPage(page);
}

// The requests button, the text, the upload state, the attachments and the
// toolbar, in the composer panel.
void PhoneControls::buildComposer(QWidget *main, QVBoxLayout *column)
{
    QPointer<PhoneControlsState> state(_state);
    // Built without a parent; the PhoneComposerPanel made at the end is given the finished column
    // and is what goes into the page.
    auto *composerColumn = new QWidget;
    auto *composerLayout = new QVBoxLayout(composerColumn);
    composerLayout->setContentsMargins(0, 0, 0, 0);
    _requests = new QPushButton(QStringLiteral("Есть вопрос или запрос разрешения"), composerColumn);
    _requests->setObjectName(QStringLiteral("phoneRequestsButton"));
    connect(_requests, &QPushButton::clicked, this, [this] { requestSheet(); });
    composerLayout->addWidget(_requests);
    _composer = new QPlainTextEdit(composerColumn);
    _composer->setObjectName(QStringLiteral("phone-composer"));
    _composer->setAccessibleName(QStringLiteral("Что поручить Codex?"));
    // The text flows both ways: typing goes to state->composer, and redrawComposer() writes the
    // state's text back. The guard breaks the circle, since setPlainText during a redraw fires
    // this same signal.
    connect(_composer, &QPlainTextEdit::textChanged, this, [this] {
        if (!_redrawing)
            _state->composer = _composer->toPlainText();
    });
    composerLayout->addWidget(_composer);
    _uploadBar = new QProgressBar(composerColumn);
    _uploadBar->setRange(0, 0);
    _uploadBar->setMaximumHeight(4);
    _uploadBar->setTextVisible(false);
    composerLayout->addWidget(_uploadBar);
    _uploadLine = line(QString(), composerColumn, "phoneUploadStatus", true);
    composerLayout->addWidget(_uploadLine);
    _chips = new QWidget(composerColumn);
    _chips->setObjectName(QStringLiteral("phoneAttachments"));
    new QHBoxLayout(_chips);
    _chips->layout()->setContentsMargins(0, 0, 0, 0);
    composerLayout->addWidget(_chips);

    _voiceSlot = new QWidget(composerColumn);
    new QHBoxLayout(_voiceSlot);
    _voiceSlot->layout()->setContentsMargins(0, 0, 0, 0);
    _attach = toolButton("phoneAttach", composerColumn);
    _attach->setToolButtonStyle(Qt::ToolButtonIconOnly);
    _attach->setIcon(homeIcon(QStringLiteral("clip"), palette().color(QPalette::WindowText), 20));
    _attach->setToolTip(QStringLiteral("Прикрепить файл"));
    _access = toolButton("phoneFullAccess", composerColumn);
    _access->setCheckable(true);
    _access->setToolButtonStyle(Qt::ToolButtonIconOnly);
    _followUp = toolButton("phone-follow-up", composerColumn);
    _followUp->setToolButtonStyle(Qt::ToolButtonIconOnly);
    _send = toolButton("phone-send", composerColumn);
    _send->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // The stop button gets no click handler here. redrawComposer() gives it the current job and
    // its callbacks on every redraw, so that it acts on the job then shown.
    _stop = new PhoneTaskStop(composerColumn);
    connect(_attach, &QToolButton::clicked, this, [state] {
        if (state)
            runDetached(state->chooseAttachment());
    });
    // The new value is the opposite of the state's, not the button's own check mark, which Qt has
    // already flipped by the time clicked arrives. The next redraw sets the mark from the state.
    connect(_access, &QToolButton::clicked, this, [this, state] {
        if (state)
            state->setFullAccess(!state->fullAccess);
    });
    connect(_followUp, &QToolButton::clicked, this, [state] {
        if (state)
            runDetached(state->sendCurrentFollowUp());
    });
    connect(_send, &QToolButton::clicked, this, [state] {
        if (state)
            runDetached(state->send());
    });
    auto *toolbar = new PhoneComposerToolbar(_voiceSlot, {_followUp, _send, _stop}, {_attach, _access}, composerColumn);
    composerLayout->addWidget(toolbar);
    _composerPanel = new PhoneComposerPanel(composerColumn, main);
    column->addWidget(_composerPanel);
}

// The drawer and the conversation sidebar with its actions.
void PhoneControls::buildSidebar()
{
    QPointer<PhoneControlsState> state(_state);
    // A child of the page itself and in no layout, so it can lie over the conversation.
    // openDrawer() and resizeEvent() give it its place; until then it stays hidden.
    _drawer = new QFrame(this);
    _drawer->setObjectName(QStringLiteral("phoneDrawer"));
    _drawer->setAutoFillBackground(true);
    static_cast<QFrame *>(_drawer)->setFrameShape(QFrame::StyledPanel);
    new QVBoxLayout(_drawer);
    _drawer->hide();

    ConversationSidebarActions actions;
    actions.open = [state](Json row) -> QCoro::Task<bool> {
        // The outer lambda is not a coroutine: it returns a task made elsewhere. With the state
        // gone it returns one from a lambda without captures, so the task does not lean on a
        // closure that may die before it finishes.
        if (!state)
            return []() -> QCoro::Task<bool> { co_return false; }();
        return state->openSidebarChat(std::move(row));
    };
    actions.refresh = [state]() -> QCoro::Task<> {
        if (!state)
            return []() -> QCoro::Task<> { co_return; }();
        return state->refresh();
    };
    QPointer<PhoneControls> page(this);
    actions.read = [state, page](Json row) {
        // The reader needs a way out even when the page has gone. deleteLater() destroys it on a
        // later turn, after readEditorChat has begun to wait for destroyed; deleting it at once
        // would let that signal pass before anyone listens.
        return readEditorChat(state, [page](QWidget *reader) {
            if (page)
                page->pushPage(reader);
            else
                reader->deleteLater();
        }, std::move(row));
    };
    // Called once a chat has been opened from the list. The drawer is closed first, so that it
    // does not cover the conversation that _showConversation brings forward.
    actions.afterOpen = [this] {
        if (_drawer->isVisible())
            _drawer->hide();
        if (_showConversation)
            _showConversation();
    };
    // Starts with no rows and no selection; redrawConversation() supplies both through setRows().
    // The same sidebar later moves between this pane and the drawer, which is why one object
    // serves both widths.
    _sidebar = new ConversationSidebar({}, std::nullopt, false, actions, _navigation);
    _navigation->layout()->addWidget(_sidebar);
}

// Everything the header is drawn from but the messages (only whether any is
// work counts): a redraw that would draw the same header keeps the one shown.
QString PhoneControls::headerKey() const
{
    // redrawHeader() keeps the old header while this key stays the same. A value newly read there
    // must therefore be added here too, or the header would go on showing its old state until
    // something else changed.
    const PhoneControlsState &s = *_state;
    std::string key;
    // The separator after each part keeps neighbours apart: "ab" then "c" must not give the same
    // key as "a" then "bc".
    const auto add = [&key](const std::string &part) {
        key += part;
        key += '\x1f';
    };
    for (const auto &[name, value] : s.view.items())
        if (name != "messages")
            add(name + '=' + value.dump());
    // One bit stands for the whole message list. A growing answer would otherwise change the key
    // with every piece of text and rebuild the header each time, though the header needs to know
    // just whether there is work to fold.
    bool work = false;
    for (const Json &message : listOf(s.view, "messages"))
        work = work || isPublicWorkMessage(message);
    add(work ? "work" : "");
    for (const Json &job : s.jobs)
        add(job.dump());
    for (const Json &host : s.hosts())
        add(host.dump());
    // A mark in front tells a missing value from an empty one: nothing gives "-", an empty string
    // gives "+", and pc1 gives "+pc1".
    const auto text = [](const std::optional<QString> &value) { return value ? "+" + value->toStdString() : std::string("-"); };
    for (const std::optional<QString> &part : {s.chosenHost, s.projectId, s.refreshProblem, s.queueNotice, s.partialNotice})
        add(text(part));
    add(s.health ? s.health->dump() : "-");
    const QStringList workKey{QStringLiteral("phone"), s.chosenHost.value_or(QString()), s.projectId.value_or(QString())};
    // One digit per flag in a fixed order, so no separators are needed here. The size flags are
    // among them because compact() and wide() change which rows and actions the header has.
    for (const bool flag : {s.uploading, s.controlPending, s.sending, _link.trusted(), _link.signedIn(), compact(), wide(),
                            s.layout().dialogFocus(), s.layout().workFor(workKey).collapsed,
                            s.remoteWake() && s.remoteWake()->busy})
        key += flag ? '1' : '0';
    // Icons are painted in the text colour when the header is built, so a change of palette has to
    // lead to a new header.
    add(palette().color(QPalette::WindowText).name().toStdString());
    // The address is enough: UsageEntryButton is built with this pointer, so another usage object
    // needs another button, while changes inside the same object do not alter the key.
    add(std::to_string(reinterpret_cast<quintptr>(s.usage())));
    return QString::fromStdString(key);
}

void PhoneControls::redrawHeader()
{
    PhoneControlsState &s = *_state;
    const QString key = headerKey();
    // The count guards the first draw, when there is no header to keep. The compact form has no
    // picker, and then findChild gives null and there is nothing to put back.
    if (key == _headerKey && _headerLayout->count() > 0) {
        // A choice the state did not follow leaves the picker where the state is.
        if (auto *picker = _header->findChild<QComboBox *>(QStringLiteral("host-") + s.chosenHost.value_or(QStringLiteral("none"))))
            picker->setCurrentIndex(picker->findData(s.chosenHost.value_or(QString())));
        return;
    }
    _headerKey = key;
    // Everything but the recovery entry goes. Since it is also out of the layout's order now, it
    // is added again near the end, between the rows above it and the work toggle.
    clearLayout(_headerLayout, {_recovery});
    const bool confirmed = s.projectId && textOf(s.view, "selected_id") == s.projectId;
    const PhoneReadiness readiness = phoneReadiness(s.uploading, confirmed, s.controlPending, s.sending,
                                                    s.refreshProblem.has_value(), _link.trusted(), s.view);
    // A low window or dialog focus drops the whole first row with the picker and settings button.
    // The status badge moves into the title row, so the details sheet can still be reached through
    // it.
    const bool small = compact() || s.layout().dialogFocus();
    const auto badge = [&](QWidget *parent) {
        auto *button = new QToolButton(parent);
        button->setObjectName(QStringLiteral("phone-codex-status"));
        // Being able to send wins over the state name: green then, blue while working, orange for
        // the rest. The mark follows the same order but sets waiting apart with a question sign,
        // so waiting is an orange badge with a question mark.
        const QString tint = readiness.canSend                      ? QStringLiteral("#2e7d32")
                             : readiness.state == QLatin1String("working") ? QStringLiteral("#1565c0")
                                                                           : QStringLiteral("#ef6c00");
        const QString mark = readiness.canSend                      ? QStringLiteral("check")
                             : readiness.state == QLatin1String("working") ? QStringLiteral("refresh")
                             : readiness.state == QLatin1String("waiting") ? QStringLiteral("question")
                                                                           : QStringLiteral("info");
        button->setText(readiness.title);
        button->setIcon(homeIcon(mark, Qt::white, 16));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setToolTip(readiness.detail);
        setSurface(button, QColor(tint), 8);
        setForeground(button, Qt::white);
        setToolPadding(button, QSize(9, 3));
        connect(button, &QToolButton::clicked, this, [this] { details(); });
        return button;
    };
    const std::optional<Json> folder = recordWithId(listOf(s.view, "projects"), s.projectId);
    if (!small) {
        auto *first = new QWidget(_header);
        first->setObjectName(QStringLiteral("phoneHeaderFirstRow"));
        auto *row = new QHBoxLayout(first);
        row->setContentsMargins(0, 0, 0, 0);
        auto *computer = new QLabel(first);
        computer->setPixmap(homeIcon(QStringLiteral("computer"), palette().color(QPalette::WindowText), 20).pixmap(20, 20));
        row->addWidget(computer);
        row->addWidget(hostPicker(first), 1);
        row->addWidget(badge(first));
        auto *settings = new QToolButton(first);
        settings->setObjectName(QStringLiteral("phoneConversationSettings"));
        settings->setIcon(homeIcon(QStringLiteral("settings"), palette().color(QPalette::WindowText), 20));
        settings->setToolTip(QStringLiteral("Настройки разговора"));
        connect(settings, &QToolButton::clicked, this, [this] { details(); });
        row->addWidget(settings);
        _headerLayout->addWidget(first);
    }
    auto *titleRow = new QWidget(_header);
    auto *row = new QHBoxLayout(titleRow);
    row->setContentsMargins(0, 0, 0, 0);
    auto *title = new QLabel(remoteChatTitle(s.view, confirmed), titleRow);
    title->setObjectName(QStringLiteral("phoneChatTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setToolTip(QStringLiteral("Папка: ")
                      + (folder ? textOf(*folder, "name").value_or(QString()) : QStringLiteral("не выбрана")));
    row->addWidget(title, 1);
    if (small)
        row->addWidget(badge(titleRow));
    auto *history = new QToolButton(titleRow);
    history->setObjectName(QStringLiteral("phoneLoadedHistory"));
    history->setIcon(homeIcon(QStringLiteral("read"), palette().color(QPalette::WindowText), 20));
    history->setToolTip(QStringLiteral("Читать и копировать загруженную историю"));
    // The text is gathered at the click, not when the header is built, because messages may grow
    // while the header stays the same.
    connect(history, &QToolButton::clicked, this, [this] {
        pushPage(openConversationText(this, loadedHistoryText(), QStringLiteral("Загруженная история"), &_state->clock()));
    });
    row->addWidget(history);
    QPointer<PhoneControls> self(this);
    row->addWidget(new UsageEntryButton(s.usage(), [self](QWidget *page) {
        if (self)
            self->pushPage(page);
    }, titleRow));
    auto *actions = new WorkspacePanelActions(s.layout(), wide(), false, titleRow);
    connect(actions, &WorkspacePanelActions::showChatListRequested, this, &PhoneControls::openDrawer);
    row->addWidget(actions);
    _headerLayout->addWidget(titleRow);
    _headerLayout->addWidget(new PhoneExecutionStatusLine(s.view, s.jobs, s.chosenHost, s.projectId, _header));
    if (s.queueNotice)
        _headerLayout->addWidget(line(*s.queueNotice, _header, "phoneQueueNotice", true));
    if (s.partialNotice)
        _headerLayout->addWidget(line(*s.partialNotice, _header, "phonePartialNotice", true));
    // Shown just when there is both an observed health record and a refresh problem, so a working
    // connection does not carry old figures. A reason that is not text reads as "проверяется"; a
    // count of 3 is written as 3 whether it came as a number or a string.
    if (s.health && s.health->value("observed", Json()) == true && s.refreshProblem) {
        const Json reason = s.health->value("close_reason", Json());
        const Json disconnects = s.health->value("disconnects", Json());
        _headerLayout->addWidget(line(QStringLiteral("Канал ПК: ")
                                          + (reason.is_string() ? QString::fromStdString(reason.get<std::string>())
                                                                : QStringLiteral("проверяется"))
                                          + QStringLiteral(" · разрывов ")
                                          + QString::fromStdString(disconnects.is_string() ? disconnects.get<std::string>()
                                                                                           : disconnects.dump()),
                                      _header, "phoneChannelLine", true));
    }
    const bool problem = readiness.state == QLatin1String("offline") || readiness.state == QLatin1String("disconnected")
                         || readiness.state == QLatin1String("unknown");
    std::function<void()> open;
    // The emergency page needs a signed-in, trusted link and a chosen host. If one is missing,
    // open stays empty and is passed on empty. The host is copied so that the page opens for the
    // computer this header was drawn for.
    if (_link.signedIn() && _link.trusted() && s.chosenHost) {
        const QString host = *s.chosenHost;
        open = [self, host] {
            if (self)
                self->pushPage(new EmergencyPage(self->_link, host, true));
        };
    }
    _recovery->setParameters(problem, s.chosenHost, open);
    _headerLayout->addWidget(_recovery);
    _recovery->show();
    bool work = false;
    for (const Json &message : listOf(s.view, "messages"))
        work = work || isPublicWorkMessage(message);
    _headerLayout->addWidget(new ConversationWorkToggle(
        s.layout(), QStringList{QStringLiteral("phone"), s.chosenHost.value_or(QString()), s.projectId.value_or(QString())},
        work, _header));
}

void PhoneControls::redrawMessages()
{
    PhoneControlsState &s = *_state;
    const bool confirmed = s.projectId && textOf(s.view, "selected_id") == s.projectId;
    // Read where they are: most redraws show the same messages, and a copy
    // of a long conversation per redraw would cost more than the comparison.
    const std::vector<Json> *scrolled = nullptr;
    const Json *listed = nullptr;
    const bool scoped = s.historyScope().has_value();
    if (confirmed) {
        // The scrollback is the source when this conversation has a history scope and it holds
        // something; until then the view's own list fills the screen. Unless the view confirms the
        // project, both pointers stay null and the count is 0. The pointers look into the state's
        // storage, so nothing below may change that storage before the loop has ended.
        if (scoped && !s.scrollback().messages().empty())
            scrolled = &s.scrollback().messages();
        else
            listed = &listOf(s.view, "messages");
    }
    const std::size_t count = scrolled ? scrolled->size() : listed ? listed->size() : 0;
    const auto message = [&](std::size_t i) -> const Json & { return scrolled ? (*scrolled)[i] : (*listed)[i]; };
    // A fragment is an older part of the history: newer messages exist and the scrollback is not
    // following them. It brings up the newer button and a line such as "Фрагмент истории: 41–80 из
    // 300".
    const bool fragment = scoped && s.scrollback().hasNewer() && !s.scrollback().followingNewest();
    const bool archive = scoped && s.scrollback().paging();
    _fragmentShown = fragment;
    _newer->setVisible(fragment);
    _newer->setEnabled(!s.scrollback().loading());
    _fragment->setVisible(fragment);
    if (fragment)
        _fragment->setText(QStringLiteral("Фрагмент истории: ") + QString::number(s.scrollback().firstSequence().value_or(0))
                           + QStringLiteral("–") + QString::number(s.scrollback().lastSequence().value_or(0))
                           + QStringLiteral(" из ") + QString::number(s.scrollback().archiveTotal())
                           + QStringLiteral(". Кнопка со стрелкой вернёт к последним сообщениям."));
    const Json threadId = s.view.value("thread_id", Json());
    // Names what the list belongs to: host, project, conversation, thread, and whether it pages
    // through an archive. A change in one of them means another list, even if its first messages
    // happen to be equal. The archive flag counts because it decides whether the earlier-history
    // button stands at the top.
    const QString frame = QStringLiteral("history-") + s.chosenHost.value_or(QString()) + u'-' + s.projectId.value_or(QString())
                          + u'-' + s.chosenConversation.value_or(QString()) + u'-' + QString::fromStdString(threadId.dump())
                          + QString::number(archive);
    const std::optional<Json> folder = recordWithId(listOf(s.view, "projects"), s.projectId);
    const std::optional<Json> hostRecord = recordWithId(Json(s.hosts()), s.chosenHost);
    // An empty list is not announced while the scrollback is loading, so the text does not flash
    // up before the messages arrive.
    _empty->setVisible(count == 0 && !s.scrollback().loading());
    _empty->setText(!folder ? QStringLiteral("Выберите компьютер и рабочую папку")
                            : QStringLiteral("Разговор: ") + textOf(*folder, "name").value_or(QString())
                                  + QStringLiteral("\nПоручение будет выполнено на ")
                                  + (hostRecord ? textOf(*hostRecord, "name").value_or(QStringLiteral("выбранном ПК"))
                                                : QStringLiteral("выбранном ПК")));
    QWidget *list = _messageList;
    // The old list can be reused if it still exists, was built for this frame and is still the one
    // in the scroll area. _messageList is a QPointer and turns null when the widget is deleted
    // elsewhere.
    const bool sameFrame = list && frame == _messagesKey && _messageArea->widget() == list;
    // Cards the list already shows stay: a new message or a growing answer
    // redraws only what changed, not a thousand cards.
    std::size_t kept = 0;
    // Counts the messages equal from the start. With A B C shown and A B C2 D wanted, it stops at
    // 2: the card of C is deleted below, and cards for C2 and D are added.
    if (sameFrame)
        while (kept < count && kept < _shownMessages.size() && message(kept) == _shownMessages[kept])
            ++kept;
    // Nothing was added, changed or removed, so the cards and the scroll position stay as they
    // are. This is the way out for a redraw caused by some other part of the state.
    if (sameFrame && kept == count && kept == _shownMessages.size()) {
        showLatestWhenNeeded();
        return;
    }
    // With no common start a new list costs no more than emptying the old one. This happens, for
    // example, when earlier messages were put in front, since the first one then differs. An empty
    // list of the same frame is kept and simply filled.
    if (!sameFrame || (kept == 0 && !_shownMessages.empty())) {
        kept = 0;
        _messagesKey = frame;
        _messageCards.clear();
        list = new QWidget;
        list->setObjectName(QStringLiteral("phoneMessages"));
        auto *column = new QVBoxLayout(list);
        if (archive)
            column->addWidget(new EarlierHistoryButton(&s.scrollback(), list));
        // The stretch stands above the cards, so a short conversation sits at the bottom, next to
        // the composer.
        column->addStretch(1);
    }
    // Removes the cards past the common start, last first; deleting a widget also takes it out of
    // its layout. A card that is already gone gives a null pointer, for which delete does nothing.
    // For a new list the vector is empty and the old cards go with their own list.
    while (_messageCards.size() > kept) {
        delete _messageCards.back().data();
        _messageCards.pop_back();
    }
    auto *column = static_cast<QVBoxLayout *>(list->layout());
    const QStringList workKey{QStringLiteral("phone"), s.chosenHost.value_or(QString()), s.projectId.value_or(QString())};
    const bool collapsed = s.layout().workFor(workKey).collapsed;
    QPointer<PhoneControlsState> state(_state);
    // Cut to the same length as _messageCards, since index i must mean the same message in both.
    // The loop then adds one entry to each per message, which the next redraw relies on for its
    // comparison.
    _shownMessages.resize(kept);
    for (std::size_t i = kept; i < count; ++i) {
        const Json &shown = message(i);
        _shownMessages.push_back(shown);
        ConversationMessage card;
        card.text = textOf(shown, "text").value_or(QString());
        card.fromOwner = shown.value("role", Json()) == "user";
        card.phase = textOf(shown, "phase");
        card.streaming = shown.value("streaming", Json()) == true;
        card.workCollapsed = collapsed;
        card.questions = shown.value("questions", Json());
        card.answerable = !asyncQuestionMetadata(card.questions).empty();
        auto *widget = new ConversationMessageCard(card, nullptr, list, &s.clock());
        widget->setObjectName(QStringLiteral("phoneMessageCard"));
        // The click comes later, when the scrollback or the view may hold other messages, so the
        // handler keeps the whole message and not a reference or an index.
        const Json copy = shown;
        connect(widget, &ConversationMessageCard::answerRequested, this, [state, copy] {
            if (state)
                runDetached(state->answerMessageQuestions(copy));
        });
        column->addWidget(widget);
        _messageCards.emplace_back(widget);
    }
    // setWidget() deletes the list that was there before, with its cards. A reused list skips
    // this, because it is already in place.
    if (list != _messageList) {
        _messageList = list;
        _messageArea->setWidget(list);
    }
    // The new cards have no final height yet, so the bar's maximum is still the old one. The
    // scroll therefore waits one turn, and _followNewest lets the rangeChanged handler follow as
    // later layout makes the list grow.
    _followNewest = true;
    QTimer::singleShot(0, _messageArea, [area = QPointer<QScrollArea>(_messageArea)] {
        if (area)
            area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    });
    showLatestWhenNeeded();
}

// A list that fits has value and maximum both 0 and counts as showing its newest message. An older
// fragment needs the button even at its very end, because the end of the fragment is not the end
// of the conversation.
void PhoneControls::showLatestWhenNeeded()
{
    const QScrollBar *bar = _messageArea->verticalScrollBar();
    const bool newestInView = bar->value() >= bar->maximum();
    _latest->setVisible(!_shownMessages.empty() && (_fragmentShown || !newestInView));
}

void PhoneControls::redrawComposer()
{
    PhoneControlsState &s = *_state;
    const QColor ink = palette().color(QPalette::WindowText);
    const bool confirmed = s.projectId && textOf(s.view, "selected_id") == s.projectId;
    const std::optional<Json> job = stoppablePhoneJob(s.jobs, s.chosenHost, s.projectId);
    const bool online = jsonTrue(s.view, "online");
    const bool busy = jsonTrue(s.view, "busy");
    _requests->setVisible(job && !listOf(s.view, "requests").empty());
    // Written just when the texts differ. setPlainText() on every redraw would throw the cursor to
    // the end and clear the undo history while the user is typing.
    if (_composer->toPlainText() != s.composer) {
        _composer->setPlainText(s.composer);
        _composer->moveCursor(QTextCursor::End);
    }
    const std::optional<Json> folder = recordWithId(listOf(s.view, "projects"), s.projectId);
    const std::optional<Json> hostRecord = recordWithId(Json(s.hosts()), s.chosenHost);
    _composer->setPlaceholderText(QStringLiteral("Что поручить Codex? Для ")
                                  + (hostRecord ? textOf(*hostRecord, "name").value_or(QStringLiteral("выбранного ПК"))
                                                : QStringLiteral("выбранного ПК"))
                                  + QStringLiteral(" / ")
                                  + (folder ? textOf(*folder, "name").value_or(QStringLiteral("папки")) : QStringLiteral("папки")));
    // With a line spacing of 16 the field is at least 28 high and at most 60, or 44 in a compact
    // window. Twelve is added to the lines in both limits.
    const int lines = compact() ? 2 : 3;
    const int lineHeight = _composer->fontMetrics().lineSpacing();
    _composer->setMinimumHeight(lineHeight + 12);
    _composer->setMaximumHeight(lineHeight * lines + 12);
    _composer->setProperty("maxLines", lines);
    _uploadBar->setVisible(s.uploading);
    _uploadLine->setVisible(s.uploading);
    _uploadLine->setText(s.uploadStatus.value_or(QStringLiteral("Загрузка файла")));

    clearLayout(_chips->layout());
    const std::vector<Json> &files = s.attached();
    _chips->setVisible(!files.empty());
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto *chip = new QToolButton(_chips);
        chip->setObjectName(QStringLiteral("phoneAttachmentChip"));
        chip->setText(textOf(files[i], "name").value_or(QString()));
        chip->setIcon(homeIcon(QStringLiteral("close"), ink, 14));
        chip->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        chip->setEnabled(!s.sending && !s.uploading);
        // The id is compared in its dumped form, so that text and numbers work alike: 7 becomes 7
        // and a1 becomes "a1" with its quotes. The position is not used, as the attachments may
        // have changed by the time of the click.
        const QString id = QString::fromStdString(files[i].value("id", Json()).dump());
        QPointer<PhoneControlsState> state(_state);
        connect(chip, &QToolButton::clicked, this, [state, id] {
            if (!state)
                return;
            std::vector<Json> &list = state->attached();
            for (auto it = list.begin(); it != list.end(); ++it)
                if (QString::fromStdString(it->value("id", Json()).dump()) == id) {
                    // Erasing invalidates the iterator, so the loop has to end right here. Just
                    // the first attachment with this id is taken out.
                    list.erase(it);
                    break;
                }
            Q_EMIT state->changed();
        });
        _chips->layout()->addWidget(chip);
    }

    const QString voiceKey = QStringLiteral("voice-") + s.chosenHost.value_or(QString()) + u'-' + s.projectId.value_or(QString());
    const bool voiceEnabled = s.inForeground && !s.sending && !s.controlPending && !s.uploading;
    // Another host or project gets a new voice button, so that what was begun for one conversation
    // does not run on in another. Within the same one the button stays across redraws and just has
    // its enabled state renewed.
    if (voiceKey != _voiceKey || !_voice) {
        _voiceKey = voiceKey;
        clearLayout(_voiceSlot->layout());
        VoiceInputButtonOptions options;
        options.enabled = voiceEnabled;
        options.compact = true;
        options.inlineForm = true;
        options.unavailableText =
            QStringLiteral("Распознавание сейчас недоступно. Проверьте подключение к устройству с распознаванием речи.");
        _voice = new VoiceInputButton(_composer, s.voiceService(), options, s.clock(), _voiceSlot);
        _voice->setObjectName(voiceKey);
        _voiceSlot->layout()->addWidget(_voice);
    }
    _voice->setVoiceEnabled(voiceEnabled);

    // Both file_transfer and chat_attachments must be reported by an online host, and a project
    // must be chosen. A refresh problem also blocks attaching, because the view may then no longer
    // match the host.
    const bool attachAllowed = !s.refreshProblem && !s.sending && !s.controlPending && !s.uploading && s.projectId && online
                               && jsonTrue(s.view, "file_transfer") && jsonTrue(s.view, "chat_attachments");
    _attach->setEnabled(attachAllowed);
    // The view must report full access twice, under full_access and relay_full_access. Without
    // both the button is disabled and unchecked, even if the state still holds the choice.
    const bool hostAccess = jsonTrue(s.view, "full_access") && jsonTrue(s.view, "relay_full_access");
    _access->setEnabled(!s.sending && !s.controlPending && !busy && hostAccess);
    _access->setChecked(s.fullAccess && hostAccess);
    showIcon(_access, s.fullAccess ? QStringLiteral("lock-open") : QStringLiteral("lock"),
             s.fullAccess ? QColor(0x2e, 0x7d, 0x32) : ink, 20);
    _access->setToolTip(s.fullAccess ? QStringLiteral("Полный доступ включён — выключить")
                                     : QStringLiteral("Полный доступ выключен — включить"));
    if (s.fullAccess)
        setForeground(_access, QColor(0xFF2E7D32));
    else
        clearForeground(_access);

    // Adding to a task needs a stoppable job and follow-up protocol 1. Attached files ask for
    // more: with one in the list, follow_up_images_protocol must be 1 as well, while a text alone
    // goes without it.
    const bool followShown = job && s.view.value("follow_up_protocol", Json()) == 1;
    _followUp->setVisible(followShown);
    _followUp->setEnabled(!s.sending && !s.controlPending && !s.uploading
                          && (s.attached().empty() || s.view.value("follow_up_images_protocol", Json()) == 1)
                          && !s.refreshProblem && s.queueConfirmed && _link.trusted() && online && confirmed);
    showIcon(_followUp, s.sending ? QStringLiteral("hourglass") : QStringLiteral("plus"), ink, 20);
    _followUp->setToolTip(s.sending ? QStringLiteral("Передаём дополнение…") : QStringLiteral("Дополнить текущую задачу"));

    // Send and stop share one place, and exactly one is visible. A busy host without a stoppable
    // job still shows the stop button, but with no job id, so a new task is not offered while the
    // host works.
    const bool sendShown = !job && !busy;
    _send->setVisible(sendShown);
    _stop->setVisible(!sendShown);
    // When the send would first wake the computer, the text says so. A send in progress comes
    // before that in the choice, so the button reads "Отправляем…" in either case.
    const bool first = wakeFirst();
    _send->setEnabled(sendAllowed());
    const QString sendText = s.sending ? QStringLiteral("Отправляем…")
                             : first   ? QStringLiteral("Выполнить задание после запуска устройства")
                                       : QStringLiteral("Отправить поручение");
    _send->setText(sendText);
    _send->setToolButtonStyle(s.sending ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonTextOnly);
    showIcon(_send, s.sending ? QStringLiteral("hourglass") : QString(), ink, 18);
    _send->setToolTip(sendText);
    QPointer<PhoneControlsState> state(_state);
    // Renewed on every redraw while the widget stays the same. The permission asks for a confirmed
    // project, a trusted link, an online host and no refresh problem, since a stop based on an
    // outdated view could name a job that has already ended.
    _stop->setParameters(
        job ? textOf(*job, "id") : std::nullopt, confirmed && !s.refreshProblem && _link.trusted() && online,
        [state](QString id) -> QCoro::Task<> {
            if (!state)
                return []() -> QCoro::Task<> { throw UserError(QStringLiteral("Пульт закрыт")); co_return; }();
            return state->stopJob(std::move(id));
        },
        [state]() -> QCoro::Task<> {
            if (!state)
                return []() -> QCoro::Task<> { co_return; }();
            return state->refresh();
        });
}

void PhoneControls::redrawConversation()
{
    PhoneControlsState &s = *_state;
    const bool isWide = wide();
    // Hiding the pane does not move the sidebar: on a wide page with a collapsed pane or dialog
    // focus it stays in the hidden pane, and the drawer is not used.
    const bool paneShown = isWide && !s.layout().dialogFocus() && !s.layout().navigationCollapsed();
    // There is one sidebar and two homes for it. When the page goes from 1000 to 700 wide it moves
    // from the pane to the drawer, keeping its own state. Qt hides a widget on setParent(), hence
    // the show() after the move.
    QWidget *sidebarHome = isWide ? _navigation : _drawer;
    if (_sidebar->parentWidget() != sidebarHome) {
        _sidebar->setParent(sidebarHome);
        sidebarHome->layout()->addWidget(_sidebar);
        _sidebar->show();
    }
    _navigation->setVisible(paneShown);
    if (isWide)
        _drawer->hide();
    // Choosing another conversation is allowed when nothing is under way and the host is online,
    // idle and offers project selection. The reason for a refusal is worked out separately and
    // goes to the sidebar with the rows.
    const bool switching = !s.sending && !s.controlPending && !s.uploading && !jsonTrue(s.view, "busy")
                           && jsonTrue(s.view, "online") && jsonTrue(s.view, "project_selection");
    const std::optional<QString> blocked = phoneSwitchingBlocked(
        PhoneSwitchFacts{s.chosenHost.has_value(), s.sending, s.uploading, s.controlPending}, s.view);
    _sidebar->setRows(sidebarConversations(vectorOf(listOf(s.view, "projects")), vectorOf(listOf(s.view, "vscode_chats"))),
                      s.projectId, switching, blocked.value_or(QString()));

    redrawHeader();
    // The power strip appears for a chosen computer that is offline, that has a power request
    // pending, or while a wake is busy. So it does not vanish the moment the computer comes online
    // if a request is still open.
    const bool strip = s.chosenHost
                       && (!jsonTrue(s.view, "online") || (s.remoteWake() && s.remoteWake()->pendingPowerFor(*s.chosenHost))
                           || (s.remoteWake() && s.remoteWake()->busy));
    _powerSlot->setVisible(strip);
    if (strip) {
        const std::optional<Json> hostRecord = recordWithId(Json(s.hosts()), s.chosenHost);
        const QString name = hostRecord ? textOf(*hostRecord, "name").value_or(QStringLiteral("Компьютер")) : QStringLiteral("Компьютер");
        const bool enabled = !s.sending && !s.controlPending && !s.uploading && !s.refreshProblem;
        const QString key = QStringLiteral("manual-power-") + _link.networkId().value_or(QString()) + u'-'
                            + _link.deviceId().value_or(QString()) + u'-' + *s.chosenHost;
        auto *control = _powerSlot->findChild<RemotePowerControl *>();
        // The key holds network, this device and the computer. If one differs, a new control is
        // built; otherwise setInputs() updates the one there, so an operation it is showing is not
        // cut off by an ordinary redraw.
        if (!control || key != _powerKey) {
            clearLayout(_powerSlot->layout());
            _powerKey = key;
            control = new RemotePowerControl(_link, *s.chosenHost, name, jsonTrue(s.view, "online"), enabled, true,
                                             s.remoteWake(), _powerSlot);
            control->setObjectName(key);
            connect(control, &RemotePowerControl::pageRequested, this, &PhoneControls::pushPage);
            _powerSlot->layout()->addWidget(control);
        } else {
            control->setInputs(*s.chosenHost, name, jsonTrue(s.view, "online"), enabled, s.remoteWake());
        }
    }
    _progress->setVisible(s.controlPending || s.wakeStatus);
    _wakeLine->setVisible(s.wakeStatus.has_value());
    _wakeLine->setText(s.wakeStatus.value_or(QString()));
    redrawMessages();
    _selectionLine->setVisible(s.selectionNotice.has_value());
    _selectionLine->setText(s.selectionNotice.value_or(QString()));
    _notice->setVisible(s.notice.has_value());
    _notice->setText(s.notice.value_or(QString()));
    // The line has room for one problem, and the state's own error comes before a failed refresh.
    // The details sheet shows both.
    const std::optional<QString> problem = s.error ? s.error : s.refreshProblem;
    _errorLine->setVisible(problem.has_value());
    // The text is cut to the page width less 40, so 400 leaves 360 pixels, and to no less than 80
    // on a very narrow page. The whole text stays in the tooltip and in the fullText property.
    if (problem)
        _errorLine->setText(_errorLine->fontMetrics().elidedText(*problem, Qt::ElideRight, qMax(80, width() - 40)));
    _errorLine->setToolTip(problem.value_or(QString()));
    _errorLine->setProperty("fullText", problem.value_or(QString()));
    // The pairing hint depends on the problem shown in the line, so it goes away with the error
    // that called for it.
    const bool unpaired = problem && isConsoleNotPaired(*problem);
    _pairingWhere->setVisible(unpaired);
    _pairingOpen->setVisible(unpaired);
    redrawComposer();
}

void PhoneControls::redrawChats()
{
    PhoneControlsState &s = *_state;
    const QString key = QStringLiteral("vscode-catalog-") + _link.historyIdentity() + u'-' + s.chosenHost.value_or(QString());
    auto *column = static_cast<QVBoxLayout *>(_chats->layout());
    VscodeChats *chats = _chats->findChild<VscodeChats *>();
    // The chats pane gets a small object with the three editor fields instead of the whole view,
    // so messages and jobs do not reach it.
    Json snapshot = Json::object();
    snapshot["vscode_chats"] = listOf(s.view, "vscode_chats");
    snapshot["vscode_error"] = s.view.value("vscode_error", Json());
    snapshot["vscode_checked_at"] = s.view.value("vscode_checked_at", Json());
    // A new account or host needs a new pane, because the callbacks below are bound to the host
    // chosen now. For the same pair the pane stays and takes the fresh snapshot, which keeps its
    // own state over frequent redraws.
    if (key != _chatsKey || !chats) {
        _chatsKey = key;
        clearLayout(column);
        column->addWidget(hostPicker(_chats));
        QPointer<PhoneControls> self(this);
        QPointer<NetworkLink> link(&_link);
        VscodeChats::LoadCatalog load;
        // Without a signed-in link and a chosen host the loader stays empty. The host is copied,
        // so a catalogue read later is still the one of the computer this pane was built for.
        if (_link.signedIn() && s.chosenHost) {
            const QString host = *s.chosenHost;
            load = [link, host]() -> QCoro::Task<Json> {
                if (!link)
                    return []() -> QCoro::Task<Json> { co_return Json::array(); }();
                return link->vscodeCatalog(host);
            };
        }
        const std::optional<QString> host = s.chosenHost;
        VscodeChats::OpenHistory open = [link, host](Json chat) -> QCoro::Task<VscodeHistorySource> {
            return link->vscodeHistory(std::move(chat), host);
        };
        VscodeChats::ContinueChat continueChat;
        if (jsonTrue(s.view, "online") && jsonTrue(s.view, "project_selection")) {
            QPointer<PhoneControlsState> state(_state);
            continueChat = [state](Json chat) -> QCoro::Task<bool> {
                if (!state)
                    return []() -> QCoro::Task<bool> { co_return false; }();
                return state->openEditorChat(std::move(chat));
            };
        }
        chats = new VscodeChats(snapshot, load, open, continueChat, _showConversation, s.clock(), _chats);
        chats->setObjectName(key);
        connect(chats, &VscodeChats::pageRequested, this, &PhoneControls::pushPage);
        column->addWidget(chats, 1);
        column->addWidget(line(QString(), _chats, "phoneChatsNotices", true));
    } else {
        chats->setSnapshot(snapshot);
    }
    showStateNotices(_chats, QStringLiteral("phoneChatsNotices"), s);
}

void PhoneControls::redrawFiles()
{
    PhoneControlsState &s = *_state;
    auto *column = static_cast<QVBoxLayout *>(_files->layout());
    // The chosen computer, or else this device itself, or an empty string when neither is known.
    const QString target = s.chosenHost.value_or(_link.deviceId().value_or(QString()));
    // The count is needed beside the key: _filesKey starts empty, and an empty target would equal
    // it on the first draw and leave the section blank. Afterwards the pane is rebuilt just for
    // another target, so transfers and open folders are not disturbed by each change of state.
    if (target != _filesKey || column->count() == 0) {
        _filesKey = target;
        clearLayout(column);
        column->addWidget(hostPicker(_files));
        auto *panel = new DeviceResourcesPanel(_link, _files);
        connect(panel, &DeviceResourcesPanel::pageRequested, this, &PhoneControls::pushPage);
        column->addWidget(panel);
        auto *page = new FileExchangePage(_link, target, _link.signedIn() && _link.trusted(), _files);
        page->setObjectName(QStringLiteral("phoneFiles-") + target);
        column->addWidget(page, 1);
        column->addWidget(line(QString(), _files, "phoneFilesNotices", true));
    }
    showStateNotices(_files, QStringLiteral("phoneFilesNotices"), s);
}

// The rows are made once from the requests listed now; the sheet is not refilled. What may go out
// of date meanwhile is handled by each row: approval buttons switch off on a change of job, and
// questions carry their own job id.
QWidget *PhoneControls::requestSheet()
{
    PhoneControlsState &s = *_state;
    auto *sheet = new QDialog(this);
    sheet->setObjectName(QStringLiteral("phoneRequestSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto *column = new QVBoxLayout(sheet);
    const std::optional<Json> job = stoppablePhoneJob(s.jobs, s.chosenHost, s.projectId);
    QPointer<PhoneControlsState> state(_state);
    QPointer<QDialog> dialog(sheet);
    for (const Json &entry : listOf(s.view, "requests")) {
        const Json method = entry.value("method", Json());
        auto *row = new QWidget(sheet);
        auto *rowLayout = new QVBoxLayout(row);
        // These two methods ask for text and open a reply form. Whatever else is listed is treated
        // as a request for permission, with an accept and a decline button.
        if (method == "item/tool/requestUserInput" || method == "brennik/asyncQuestion") {
            row->setObjectName(QStringLiteral("phoneQuestionRow"));
            QStringList questions;
            for (const Json &question : listOf(entry, "questions"))
                questions << textOf(question, "question").value_or(QString());
            // At most two questions are written on the button; with five, the other three are seen
            // in the form.
            auto *button = new QPushButton(QStringLiteral("Уточнение по задаче\n") + questions.mid(0, 2).join(u'\n'), row);
            button->setObjectName(QStringLiteral("phoneQuestionButton"));
            // Only a host that takes answers into the running job, for that job's own question.
            const bool enabled = s.view.value("question_reply_protocol", Json()) == 2 && job
                                 && entry.value("job_id", Json()) == job->value("id", Json());
            button->setEnabled(enabled);
            const QString jobId = job ? textOf(*job, "id").value_or(QString()) : QString();
            const Json request = entry;
            QPointer<PhoneControls> self(this);
            connect(button, &QPushButton::clicked, this, [self, dialog, jobId, request] {
                // The sheet is closed before the form opens, so that the two do not lie on top of
                // each other. What the form needs was copied into the handler, because the sheet
                // deletes itself on closing.
                if (dialog)
                    dialog->close();
                if (!self)
                    return;
                Json questions;
                // questionSet throws on a set it does not accept. The text then goes to the page's
                // error line, and changed is emitted by hand because setting the field alone does
                // not cause a redraw.
                try {
                    questions = questionSet(request.value("questions", Json()));
                } catch (...) {
                    self->_state->error = currentFailureText();
                    Q_EMIT self->_state->changed();
                    return;
                }
                QPointer<NetworkLink> link(&self->_link);
                // The answer goes to the job noted when the sheet was built, not to the one
                // running at submission. The form may outlive the link, and the missing link is
                // then reported as an error through the task.
                QuestionReplyForm::Submit submit = [link, jobId, request](Json answers) -> QCoro::Task<> {
                    if (!link)
                        return []() -> QCoro::Task<> { throw UserError(QStringLiteral("Пульт закрыт")); co_return; }();
                    return link->answerQuestion(jobId, request, std::move(answers));
                };
                auto *form = new QuestionReplyDialog(questions, submit,
                                                     QStringLiteral("Ответ передан хосту. Ожидаем продолжения задачи."),
                                                     QStringLiteral("Ответить"), self);
                form->setObjectName(QStringLiteral("phoneQuestionDialog"));
                form->setAttribute(Qt::WA_DeleteOnClose);
                form->open();
            });
            rowLayout->addWidget(button);
        } else {
            row->setObjectName(QStringLiteral("phoneApprovalRow"));
            rowLayout->addWidget(line(QStringLiteral("Codex просит разрешение: ") + textOf(entry, "reason").value_or(QString()), row));
            const Json command = entry.value("command", Json());
            // A command given as text is shown as it is, and a missing one leaves the line empty.
            // Another shape, such as a list, is shown as JSON: ["ls","-l"].
            rowLayout->addWidget(line(command.is_string() ? QString::fromStdString(command.get<std::string>())
                                      : command.is_null() ? QString()
                                                          : QString::fromStdString(command.dump()),
                                      row, nullptr, true));
            auto *buttons = new QHBoxLayout;
            // Approvals go only to the job this request belongs to; a row whose
            // job stops being the stoppable one goes off instead of moving on.
            const QString approvalJob = textOf(entry, "job_id").value_or(QString());
            // An id that is not text is taken in its dumped form, so a numeric 12 becomes "12" and
            // the request can still be named in the reply.
            const QString requestId = textOf(entry, "id").value_or(QString::fromStdString(entry.value("id", Json()).dump()));
            for (const auto &[label, decision] : {std::pair{"Разрешить", "accept"}, std::pair{"Отказать", "decline"}}) {
                auto *button = new QPushButton(QString::fromUtf8(label), row);
                button->setObjectName(QStringLiteral("phoneApproval-") + QString::fromLatin1(decision));
                button->setEnabled(s.approvalOpen(approvalJob));
                // The handler can switch the button off but not on again, so a job that returns
                // does not revive an old row. The button is the connection's context, so the
                // connection ends when the sheet is deleted.
                connect(_state, &PhoneControlsState::changed, button, [state, button, approvalJob] {
                    if (state && !state->approvalOpen(approvalJob))
                        button->setEnabled(false);
                });
                const QString choice = QString::fromLatin1(decision);
                connect(button, &QPushButton::clicked, this, [state, dialog, approvalJob, requestId, choice] {
                    // Closing comes first and the sheet is not needed afterwards: approve() runs
                    // on the state, so the decision goes on after the dialog has been deleted.
                    if (dialog)
                        dialog->close();
                    if (state)
                        runDetached(state->approve(approvalJob, requestId, choice));
                });
                buttons->addWidget(button);
            }
            rowLayout->addLayout(buttons);
        }
        column->addWidget(row);
    }
    sheet->open();
    return sheet;
}

namespace {

// The details sheet refills itself through this after an action; the
// sheet's controls hold it, not the sheet.
using DetailsRefill = std::shared_ptr<std::function<void()>>;

// The title, the computer, the folder, the chat and the host's phase.
void addDetailsSummary(PhoneControlsState &s, NetworkLink &link, QWidget *content, QVBoxLayout *column)
{
    auto *title = line(QStringLiteral("Настройки текущего разговора"), content);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    // The name comes from the link's devices rather than the state's host list. The test of
    // chosenHost keeps a device without an id from matching when no computer is chosen.
    std::optional<QString> hostName;
    for (const Json &device : link.devices())
        if (textOf(device, "id") == s.chosenHost && s.chosenHost)
            hostName = textOf(device, "name");
    column->addWidget(line(QStringLiteral("Компьютер: ") + hostName.value_or(QStringLiteral("не выбран")), content,
                           "phoneDetailsHost"));
    const std::optional<Json> folder = recordWithId(listOf(s.view, "projects"), s.projectId);
    column->addWidget(line(QStringLiteral("Рабочая папка: ")
                               + (folder ? textOf(*folder, "directory").value_or(QStringLiteral("не выбрана"))
                                         : QStringLiteral("не выбрана")),
                           content));
    // The title helper is told whether the view belongs to the chosen project, the same test as in
    // the header, so both places name the chat alike.
    const bool confirmed = s.projectId && textOf(s.view, "selected_id") == s.projectId;
    column->addWidget(line(QStringLiteral("Чат: ") + remoteChatTitle(s.view, confirmed), content));
    column->addWidget(line(textOf(s.view, "phase").value_or(QStringLiteral("Нет связи")), content));
}

// No computer to choose: why none is listed, and how a console is paired
// with one.
void addDetailsNoHost(PhoneControlsState &s, QWidget *content, QVBoxLayout *column, std::function<void()> openPairing)
{
    // Three cases: a chosen computer needs no hint; computers listed but none chosen gives one
    // line that points to the list; an empty list gets the longer explanation with the way to
    // pairing.
    if (s.chosenHost)
        return;
    if (!s.hosts().empty()) {
        column->addWidget(line(QStringLiteral("Выберите компьютер в списке над разговором."), content,
                               "phoneDetailsNoHost", true));
        return;
    }
    column->addWidget(line(QStringLiteral("В сети нет компьютера, которым может управлять этот пульт. Здесь появляются "
                                          "компьютеры, на которых Зельвора вошла в этот же аккаунт PELLICOR и "
                                          "подтверждена в сети."),
                           content, "phoneDetailsNoHost", true));
    column->addWidget(line(QStringLiteral("Чтобы давать компьютеру поручения, пульт подключают к нему один раз. ")
                               + consolePairingWhere(),
                           content, "phoneDetailsPairing", true));
    auto *open = new QPushButton(QStringLiteral("Открыть «Моя сеть»"), content);
    open->setObjectName(QStringLiteral("phoneDetailsOpenPairing"));
    QObject::connect(open, &QPushButton::clicked, content, std::move(openPairing));
    column->addWidget(open, 0, Qt::AlignLeft);
}

// The model choice and the full-access box, each refilling the sheet.
void addDetailsControls(PhoneControlsState &s, const DetailsRefill &fill, QWidget *content, QVBoxLayout *column)
{
    QPointer<PhoneControlsState> state(&s);
    const bool busy = jsonTrue(s.view, "busy");
    // Changing the model needs an online, idle host that reports relay_model_selection, and no
    // command or send in progress. configureModel() has a shorter guard of its own, so the box
    // carries the rest of these conditions.
    const bool modelEnabled = !s.controlPending && !s.sending && !busy && jsonTrue(s.view, "online")
        && jsonTrue(s.view, "relay_model_selection");
    auto *models = new ModelControls(
        vectorOf(listOf(s.view, "models")), textOf(s.view, "model"), textOf(s.view, "effort"), modelEnabled,
        [state, fill](const QString &model, const std::optional<QString> &effort) {
            if (!state)
                return;
            // The inner lambda has no captures and takes all it needs as arguments, which are
            // copied into the coroutine's frame. Captures would live in the temporary closure, and
            // that is gone while configureModel() is still polling.
            runDetached([](QPointer<PhoneControlsState> state, QString model, std::optional<QString> effort,
                           std::shared_ptr<std::function<void()>> fill) -> QCoro::Task<> {
                QCoro::Task<> changing = state->configureModel(model, effort);
                // The sheet is refilled after the whole pass has ended, so the model controls are
                // built again from the state that the pass left behind.
                co_await std::move(changing);
                (*fill)();
            }(state, model, effort, fill));
        },
        content);
    column->addWidget(models);
    const bool hostAccess = jsonTrue(s.view, "full_access") && jsonTrue(s.view, "relay_full_access");
    auto *access = new QCheckBox(QStringLiteral("Дать полный доступ"), content);
    access->setObjectName(QStringLiteral("phoneDetailsFullAccess"));
    // Set before the connection below is made, so putting the box into its first position does not
    // count as the user's choice.
    access->setChecked(s.fullAccess && hostAccess);
    access->setEnabled(!s.sending && !s.controlPending && !busy && hostAccess);
    QObject::connect(access, &QCheckBox::toggled, content, [state, fill](bool value) {
        if (!state)
            return;
        state->setFullAccess(value);
        // The refill replaces the sheet's content, this box included. It waits one turn so that
        // the box has finished sending toggled before it is deleted.
        QTimer::singleShot(0, [fill] { (*fill)(); });
    });
    column->addWidget(access);
    column->addWidget(line(QStringLiteral("Для следующих поручений: файлы и сеть без подтверждения каждой команды. "
                                          "Уже начатая задача не изменится."),
                           content, nullptr, true));
}

// The quota and the last eight jobs on the chosen computer.
void addDetailsQuotaAndJobs(PhoneControlsState &s, QWidget *content, QVBoxLayout *column)
{
    // The default covers a missing quota; a quota that is present but null or of another type is
    // caught by the test in the next statement. The card then gets an empty object.
    const Json quota = s.view.value("quota", Json::object());
    column->addWidget(new QuotaCard(quota.is_object() ? quota : Json::object(), {}, s.clock().wallMillis(), content));
    column->addWidget(line(QStringLiteral("Последние действия на этом компьютере"), content));
    int shown = 0;
    for (const Json &job : s.jobs) {
        // Eight jobs of this computer are shown, not those among the first eight of all: jobs of
        // other computers are skipped without being counted. With no chosen host none is shown,
        // since a job without host_id would otherwise match.
        if (textOf(job, "host_id") != s.chosenHost || !s.chosenHost || shown >= 8)
            continue;
        ++shown;
        column->addWidget(line(textOf(job, "state").value_or(QString()) + QStringLiteral(" · ")
                                   + textOf(job, "detail").value_or(QString()),
                               content, "phoneDetailsJob", true));
    }
}

// Unlike the single error line of the page, the sheet shows the error and the refresh problem
// together and in full.
void addDetailsProblems(PhoneControlsState &s, QWidget *content, QVBoxLayout *column)
{
    if (s.error) {
        auto *error = line(*s.error, content, "phoneDetailsError");
        setForeground(error, QColor(0xFFEF6C00));
        column->addWidget(error);
    }
    if (s.refreshProblem)
        column->addWidget(line(*s.refreshProblem, content, "phoneDetailsProblem"));
}

// The first task saved for the chosen computer while it slept, with its
// three actions.
void addDetailsSavedTask(PhoneControlsState &s, QWidget *content, QVBoxLayout *column)
{
    QPointer<PhoneControlsState> state(&s);
    if (!s.remoteWake() || !s.chosenHost)
        return;
    // Several tasks may be waiting, but the row stands for the first one; its id is copied into
    // the handlers. When that task is settled, the next filling of the sheet takes the one that is
    // then first.
    const std::vector<Json> saved = s.remoteWake()->pendingFor(*s.chosenHost);
    if (saved.empty())
        return;
    const QString id = textOf(saved.front(), "id").value_or(QString());
    auto *row = new QWidget(content);
    row->setObjectName(QStringLiteral("phoneSavedTask"));
    auto *rowLayout = new QVBoxLayout(row);
    rowLayout->addWidget(line(QStringLiteral("Есть сохранённое поручение"), row));
    auto *buttons = new QHBoxLayout;
    const std::vector<std::pair<const char *, const char *>> labels = {
        {"Посмотреть поручение", "view"}, {"Проверить доставку", "check"}, {"Отменить ожидание", "cancel"}};
    for (const auto &[label, what] : labels) {
        auto *button = new QPushButton(QString::fromUtf8(label), row);
        button->setObjectName(QStringLiteral("phoneSavedTask-") + QString::fromLatin1(what));
        // While a send is in progress the three actions are off, so a cancel cannot clear the
        // remembered command of a send that is still running.
        button->setEnabled(!s.sending);
        const QString kind = QString::fromLatin1(what);
        // The second word of each pair does double duty: it ends the button's object name and
        // selects the action here. Everything other than view and check leads to cancelling, so a
        // new kind needs its own branch.
        QObject::connect(button, &QPushButton::clicked, row, [state, id, kind] {
            if (!state)
                return;
            if (kind == QLatin1String("view"))
                runDetached(state->viewSavedTask(id));
            else if (kind == QLatin1String("check"))
                runDetached(state->reconcileSavedTask(id));
            else
                runDetached(state->cancelSavedTask(id));
        });
        buttons->addWidget(button);
    }
    rowLayout->addLayout(buttons);
    column->addWidget(row);
}

// A send whose delivery is not settled: check it or stop waiting.
void addDetailsUnsettledSend(PhoneControlsState &s, const DetailsRefill &fill, QWidget *content, QVBoxLayout *column)
{
    QPointer<PhoneControlsState> state(&s);
    // This concerns a send from this console whose fate is unknown, kept apart from the tasks
    // saved for a sleeping computer above. Both rows can stand in the sheet at once.
    const std::optional<QString> unsettled = s.unsettledSend();
    if (!unsettled)
        return;
    auto *row = new QWidget(content);
    row->setObjectName(QStringLiteral("phoneUnsettledSend"));
    auto *rowLayout = new QVBoxLayout(row);
    rowLayout->addWidget(line(unsettledSendNote(*unsettled, true), row, "phoneUnsettledText"));
    auto *buttons = new QHBoxLayout;
    auto *check = new QPushButton(QStringLiteral("Проверить доставку"), row);
    check->setObjectName(QStringLiteral("phoneUnsettledSend-check"));
    auto *cancel = new QPushButton(QStringLiteral("Отменить ожидание"), row);
    cancel->setObjectName(QStringLiteral("phoneUnsettledSend-cancel"));
    // The sheet shows the check's outcome once it is known.
    QObject::connect(check, &QPushButton::clicked, row, [state, fill] {
        // As with the model choice, the state and the refill are passed as arguments, not
        // captured, because the coroutine outlives this closure's call. The refill comes after
        // checkDelivery(), so the row then shows its outcome or is gone.
        runDetached(
            [](QPointer<PhoneControlsState> state, std::shared_ptr<std::function<void()>> refill) -> QCoro::Task<> {
                if (state)
                    co_await state->checkDelivery();
                (*refill)();
            }(state, fill));
    });
    QObject::connect(cancel, &QPushButton::clicked, row, [state, fill] {
        if (state)
            state->forgetUnsettledSend();
        (*fill)();
    });
    buttons->addWidget(check);
    buttons->addWidget(cancel);
    rowLayout->addLayout(buttons);
    column->addWidget(row);
}

} // namespace

// Opens the sheet and returns it at once. The content is made by one function that draws
// everything from the state, used for the first filling and again after each action, so there is
// no separate code for updating single rows.
QWidget *PhoneControls::details()
{
    auto *sheet = new QDialog(this);
    sheet->setObjectName(QStringLiteral("phoneDetailsSheet"));
    sheet->setWindowTitle(QStringLiteral("Настройки текущего разговора"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto *outer = new QVBoxLayout(sheet);
    auto *scroll = new QScrollArea(sheet);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    QPointer<QDialog> dialog(sheet);
    QPointer<PhoneControls> self(this);
    auto fill = std::make_shared<std::function<void()>>();
    // Held by the sheet's controls that refill it, not by itself.
    *fill = [self, dialog, scroll, weakFill = std::weak_ptr<std::function<void()>>(fill)] {
        // The function knows itself through a weak pointer, since a strong one would keep it alive
        // for good. Locking it here gives the controls their share, and also holds the function
        // while it runs: replacing the content deletes the old controls, which may be its last
        // other owners.
        const DetailsRefill fill = weakFill.lock();
        // An action can end after the sheet was closed or the page deleted. The refill then does
        // nothing, so the callers need not test for it.
        if (!fill || !self || !dialog)
            return;
        PhoneControlsState &s = self->state();
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        addDetailsSummary(s, self->_link, content, column);
        // The sheet is closed before the pairing page is pushed, so it does not stay in front of
        // that page. Both pointers are tested because closing and pushing happen at a later click.
        addDetailsNoHost(s, content, column, [self, dialog] {
            if (dialog)
                dialog->close();
            if (self)
                self->openPairing();
        });
        addDetailsControls(s, fill, content, column);
        addDetailsQuotaAndJobs(s, content, column);
        addDetailsProblems(s, content, column);
        addDetailsSavedTask(s, content, column);
        addDetailsUnsettledSend(s, fill, content, column);
        if (s.selectionNotice)
            column->addWidget(line(*s.selectionNotice, content));
        column->addStretch(1);
        // Setting the new content deletes the previous one with all its controls. It is therefore
        // done last, when the new column is complete.
        scroll->setWidget(content);
    };
    (*fill)();
    // The sheet is as wide as the page and 0.8 of its height, with lower limits: a page of 1000 by
    // 700 gives 1000 by 560, and one of 250 by 200 gives 320 by 240.
    sheet->resize(qMax(320, width()), int(qMax(300, height()) * 0.8));
    sheet->open();
    return sheet;
}

} // namespace quillon
