#include "coach_app.h"
#include "coach_app_parts.h"
#include "home_text.h"
#include "screen_text.h"

#include "appearance_theme.h"
#include "async.h"
#include "conversation_list.h"
#include "desktop_composer.h"
#include "errors.h"
#include "home_cards.h"
#include "home_icons.h"
#include "model_controls.h"
#include "question_sets.h"
#include "request_cards.h"
#include "usage_quota.h"
#include "widget_shown.h"
#include "workspace_panels.h"

#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSysInfo>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

namespace quillon {

namespace {

// The members a card is made of, found in one pass: a long chat reads every
// message on opening, and each lookup by name walks all the members.
struct MessageFields {
    const Json *text = nullptr;
    const Json *questions = nullptr;
    std::optional<std::string_view> phase; // when a string
    std::string_view role, archiveItemId, itemId, nativeTurnId, nativeChatId;
    bool streaming = false;
    bool cutOff = false;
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
        else if (name == "cut_off"sv)
            fields.cutOff = value.is_boolean() && value.get<bool>();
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

QWidget *CoachHome::buildConversation(QWidget *parent)
{
    auto *pane = new QWidget(parent);
    pane->setObjectName(QStringLiteral("conversationPane"));
    auto *column = new QVBoxLayout(pane);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(8);

    auto *header = new QHBoxLayout;
    _conversationHeader = header;
    _chatTitle = new HomeText(pane);
    _chatTitle->setObjectName(QStringLiteral("conversationTitle"));
    QFont bold = _chatTitle->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    _chatTitle->setFont(bold);
    _chatTitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header->addWidget(_chatTitle, 1);
    _paneActions = new WorkspacePanelActions(_layout, true, true, pane);
    header->addWidget(_paneActions);
    connect(_paneActions, &WorkspacePanelActions::showChatListRequested, this, &CoachHome::openDrawer);
    connect(_paneActions, &WorkspacePanelActions::showDetailsRequested, this, &CoachHome::openProjectInfo);
    column->addLayout(header);
    _conversationPane = pane;

    // Its line is kept while it is hidden: the line that comes with the
    // engine's connection moves neither the chips nor the composer.
    _statusLine = new HomeText(pane);
    _statusLine->setObjectName(QStringLiteral("conversationStatus"));
    QSizePolicy statusPolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    statusPolicy.setRetainSizeWhenHidden(true);
    _statusLine->setSizePolicy(statusPolicy);
    // One line of the page's font, which is not smaller than the line's own.
    _statusLine->setMinimumHeight(_statusLine->fontMetrics().lineSpacing());
    column->addWidget(_statusLine);

    auto *chips = new QHBoxLayout;
    chips->setSpacing(8);
    auto *phaseChip = new QFrame(pane);
    phaseChip->setObjectName(QStringLiteral("phaseChip"));
    auto *phaseRow = new QHBoxLayout(phaseChip);
    phaseRow->setContentsMargins(10, 4, 10, 4);
    _phaseIcon = new QLabel(phaseChip);
    _phaseIcon->setObjectName(QStringLiteral("phaseIcon"));
    _phaseLabel = new HomeText(phaseChip);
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

    buildComposer(column, pane);
    return pane;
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
    _chatTitle->setElidedText(title);
    _chatTitle->setToolTip(title);
    if (c.busy() && !_stop)
        buildStop();
    if (_stop)
        setShown(_stop, c.busy());

    setShown(_statusLine, c.connected());
    if (c.connected()) {
        const std::optional<QString> folder = c.projectDirectory();
        const QString line = QSysInfo::machineHostName() + QStringLiteral(" · ")
                             + (project && folder ? *folder : QStringLiteral("Папка не выбрана"));
        _statusLine->setElidedText(line);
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

// A long chat's newest messages make its first frame, the older ones follow
// in pieces of this many, each in its own pass of the event loop.
constexpr std::size_t kOpeningMessages = 200;
constexpr std::size_t kOlderPiece = 500;

} // namespace

void CoachHome::refreshMessages(std::size_t first)
{
    const BrennikProject *project = _controller.project();
    const std::optional<QString> chatId = _controller.selectedId();
    const WorkState work = _layout.workFor({QStringLiteral("desktop"), chatKey()});
    static const std::vector<Json> none;
    const std::vector<Json> &messages = project ? project->messages : none;
    // Another chat or work fold renews every key.
    if (chatId != _shownChat || work.collapsed != _shownWork.collapsed || work.generation != _shownWork.generation) {
        first = 0;
        // Another chat keeps no card: it opens as the first one did.
        if (chatId != _shownChat) {
            _listedFrom = 0;
            _olderKeysCollided = false;
            _messageArea->replaceFrom(0, {});
        }
        _shownChat = chatId;
        _shownWork = work;
        _listedMessages.reset();
        _listedWhole = false;
    }
    const bool empty = messages.empty();
    setShown(_messageArea, !empty);
    showWelcome(empty);
    // Messages that went away from under the part not yet listed: all anew.
    if (_listedFrom > messages.size()) {
        first = 0;
        _listedFrom = 0;
        _olderKeysCollided = false;
        _messageArea->replaceFrom(0, {});
    }
    // A long chat opens with its newest messages only.
    if (_messageArea->count() == 0 && _listedFrom == 0 && messages.size() > kOpeningMessages) {
        first = 0;
        _listedFrom = messages.size() - kOpeningMessages;
    }
    // The list compares what it holds with the messages from `first` on and
    // keeps every card whose message is the same; its items start at the
    // message `_listedFrom`.
    first = std::min({std::max(first, _listedFrom), messages.size(), _listedFrom + _messageArea->count()});
    const std::size_t listed = _listedFrom + _messageArea->count();
    if (first == messages.size() && first == listed)
        return;
    if (first == 0 && _listedMessages && *_listedMessages == messages && listed == messages.size())
        return;
    _listedMessages.reset();

    for (std::size_t i = first - _listedFrom; i < _messageArea->count(); ++i)
        _takenKeys.remove(_messageArea->key(i));
    if (first == _listedFrom)
        _takenKeys.clear();
    std::vector<ConversationListItem> tail = listItems(first, messages.size());
    const bool whole = first == 0;
    _messageArea->replaceFrom(first - _listedFrom, std::move(tail));
    // A streamed message renews only the tail: the next whole pass makes them all.
    if (whole) {
        if (_listedWhole)
            _listedMessages = messages;
        _listedWhole = true;
    }
    if (_listedFrom > 0)
        listOlderLater();
}

std::vector<ConversationListItem> CoachHome::listItems(std::size_t from, std::size_t to)
{
    const BrennikProject *project = _controller.project();
    const QString chat = chatKey();
    const WorkState work = _layout.workFor({QStringLiteral("desktop"), chat});
    std::vector<ConversationListItem> items;
    if (!project || from >= to)
        return items;
    const std::vector<Json> &messages = project->messages;
    items.reserve(to - from);
    _takenKeys.reserve(qsizetype(messages.size()));
    const QString keyStart = QStringLiteral("desktop") + QChar(0x1F) + chat + QChar(0x1F);
    const QString workEnd = QChar(0x1F) + QString::number(work.generation);
    const QString otherEnd = QChar(0x1F) + QString::number(0);
    // Keys taken before these are a newer message's: older ones come last.
    const bool older = !_takenKeys.isEmpty() && from < _listedFrom;
    bool workAppeared = false;
    std::string identity;
    for (std::size_t i = from; i < to; ++i) {
        const MessageFields message = messageFields(messages[i]);
        const bool commentary = message.phase == "commentary";
        identity.clear();
        appendMessageIdentity(identity, message, i);
        QString key = joinedKey(keyStart, identity, commentary ? workEnd : otherEnd);
        // One card per key, even for a chat that repeats an identity.
        const qsizetype taken = _takenKeys.size();
        _takenKeys.insert(key);
        if (_takenKeys.size() == taken) {
            _olderKeysCollided = _olderKeysCollided || older;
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
        shown.cutOff = message.cutOff;
        // Only work messages fold; the others keep their cards.
        const bool isWork = isPublicWork(message.role, message.phase);
        workAppeared = workAppeared || isWork;
        shown.workCollapsed = isWork && work.collapsed;
        shown.questions = message.questions ? *message.questions : Json();
        shown.answerable = !shown.questions.is_null() && !asyncQuestionMetadata(shown.questions).empty();
        shown.identity = key;
        items.push_back(std::move(item));
    }
    if (workAppeared && !_hasWork) {
        _hasWork = true;
        _workToggle->setConversation({QStringLiteral("desktop"), chat}, true);
    }
    return items;
}

void CoachHome::listOlderLater()
{
    if (_olderScheduled || _listedFrom == 0)
        return;
    // Not before the list's first frame: that frame shows the newest only.
    if (!_messageArea->painted()) {
        connect(_messageArea, &ConversationList::firstPainted, this, &CoachHome::listOlderLater,
                Qt::SingleShotConnection);
        return;
    }
    _olderScheduled = true;
    QMetaObject::invokeMethod(this, [this] { listOlder(); }, Qt::QueuedConnection);
}

void CoachHome::listOlder()
{
    _olderScheduled = false;
    if (_disposed || _listedFrom == 0)
        return;
    const BrennikProject *project = _controller.project();
    if (!project || project->messages.size() < _listedFrom) {
        refreshMessages(0);
        return;
    }
    const std::size_t from = _listedFrom > kOlderPiece ? _listedFrom - kOlderPiece : 0;
    std::vector<ConversationListItem> older = listItems(from, _listedFrom);
    _listedFrom = from;
    _messageArea->prepend(std::move(older));
    if (_listedFrom > 0) {
        listOlderLater();
        return;
    }
    // All listed: keys an older message should have had are given in order.
    if (std::exchange(_olderKeysCollided, false)) {
        _listedMessages.reset();
        refreshMessages(0);
    }
}

void CoachHome::buildStop()
{
    _stop = coachIconButton(QStringLiteral("stopTask"), QStringLiteral("Остановить задачу"), _conversationPane);
    _stop->setIcon(homeIcon(QStringLiteral("close"), look(this, defaultLook::darkInk), 20));
    // After the pane's own buttons, where it always stood.
    _conversationHeader->addWidget(_stop);
    connect(_stop, &QToolButton::clicked, this, [this] {
        BrennikController *c = &_controller;
        runDetached(guard([c]() { return c->interrupt(); }));
    });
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
        _welcomeArea->installEventFilter(this);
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

} // namespace quillon
