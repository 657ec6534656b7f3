// The controller's side of the owner-admitted task chat: a task goes to the
// owner runtime, which admits and runs it; the controller follows its state.
#include "workspace.h"

#include "async.h"
#include "chat_titles.h"
#include "crypto.h"
#include "errors.h"
#include "native_chat_state.h"
#include "native_task_chat.h"

#include <QPointer>

namespace quillon {

namespace {

[[noreturn]] void refuse(const QString &text) { throw FormatError(text, text); }

const QString kUnavailable = QStringLiteral("Недоступен защищённый запуск");
const QString kRequired = QStringLiteral("Нужен защищённый запуск прежней задачи");

// Gives a member as text whether it came as a string or an integer, so an id of 42 reads as "42".
// An absent member, null, a boolean or a fraction gives nullopt, and callers treat these alike.
std::optional<QString> textMember(const Json &record, const char *key)
{
    if (!record.contains(key))
        return std::nullopt;
    if (record[key].is_string())
        return QString::fromStdString(record[key].get<std::string>());
    if (record[key].is_number_integer())
        return QString::number(record[key].get<qint64>());
    return std::nullopt;
}

// Only a literal JSON true counts. An absent key, 1 or the string "true" all read as false.
bool flag(const Json &record, const char *key) { return record.contains(key) && record[key] == true; }

// Scans the whole list; _applyNativeChat asks this before adding a message, since it sees the same
// request again on every poll.
bool hasNativeId(const std::vector<Json> &messages, const std::string &id)
{
    for (const Json &message : messages)
        if (message.is_object() && message.value("native_chat_id", Json()) == id)
            return true;
    return false;
}

} // namespace

QString BrennikController::newTaskRequestId() { return QStringLiteral("local-") + toHex(secureRandom(16)); }

// Answers from the flag kept by the last applied state, without a request. The source is asked
// afresh, so a flag left by a chat that is no longer current does not count.
bool BrennikController::nativeChatConfigured() const
{
    if (!_nativeChatReady || !nativeChatSource)
        return false;
    const std::shared_ptr<NativeTaskChat> chat = nativeChatSource();
    return chat && chat->isCurrent();
}

bool BrennikController::nativeChatPollPending() const { return _nativeChatTimer && _nativeChatTimer->isActive(); }

// Stops the tick and also drops the waiting chat, so the timer holds no reference to it.
void BrennikController::_cancelNativeChatPoll()
{
    if (_nativeChatTimer)
        _nativeChatTimer->stop();
    _nativeChatPollChat.reset();
}

void BrennikController::_scheduleNativeChatPoll(std::shared_ptr<NativeTaskChat> chat)
{
    // One timer for the controller's life: it is never deleted from its own tick.
    if (!_nativeChatTimer) {
        _nativeChatTimer = _clock.createTimer();
        // The slot is emptied before the read starts, because that read may schedule the next poll
        // and fill the slot again.
        QObject::connect(_nativeChatTimer.get(), &Timer::timeout, this, [this] {
            if (std::shared_ptr<NativeTaskChat> due = std::exchange(_nativeChatPollChat, nullptr))
                runDetached(_readNativeChat(due));
        });
    }
    // Stopping first means a newer request replaces the older one: at most one poll waits, and it
    // reads the chat given last.
    _nativeChatTimer->stop();
    _nativeChatPollChat = std::move(chat);
    _nativeChatTimer->start(kNativeChatPollMs, false);
}

// Offers the text to the task chat. False means the chat does not take it and no project or status
// field was changed here; true means it was submitted or the controller went away meanwhile. A
// refusal or a failed submit is thrown.
QCoro::Task<bool> BrennikController::_sendNativeChat(QString text, std::vector<ChatAttachment> attachments,
                                                     std::optional<QString> requestId,
                                                     std::optional<QString> taskContext,
                                                     std::optional<QString> automationRunId)
{
    // The controller can be destroyed during any co_await below, so self is tested after each one
    // before a member is touched.
    QPointer<BrennikController> self(this);
    const std::shared_ptr<NativeTaskChat> chat = nativeChatSource ? nativeChatSource() : nullptr;
    const auto projectRequires = [this] {
        const BrennikProject *selected = project();
        return selected && selected->nativeChatRequired;
    };
    // For a project already marked as requiring the task chat, a missing chat is an error and not
    // a reason to answer false.
    if (!chat) {
        if (projectRequires())
            refuse(kUnavailable);
        co_return false;
    }
    const std::optional<Json> state = co_await chat->state();
    if (!self)
        co_return false;
    // Either the stored project mark or the state itself can make the chat required. Required but
    // not configured passes the next block and ends in the "not ready" refusal; neither flag set
    // returns false.
    const bool required = projectRequires() || (state && flag(*state, "required"));
    if (!state || (!required && !flag(*state, "configured"))) {
        // With required set, this block is entered only when there is no state at all.
        if (required)
            refuse(kRequired);
        co_return false;
    }
    if (!flag(*state, "configured"))
        refuse(QStringLiteral("Исполнитель пока не готов. Настройки защищённого запуска сохранены"));
    // The running task is applied first, so the screen shows it and polling goes on, and then the
    // new text is refused.
    if (flag(*state, "pending")) {
        co_await _applyNativeChat(chat, *state);
        refuse(QStringLiteral("Предыдущая задача ещё выполняется. Новый текст сохранён в поле ввода"));
    }
    if (!attachments.empty() || taskContext || automationRunId)
        refuse(QStringLiteral("Этот режим пока поддерживает текстовые задачи без вложений и расписаний"));
    // Checked before the project is written and once more after the save, because the chat may
    // have changed while the save was waiting.
    chat->guard();
    // The mark is saved before the submit. From then on a send without a chat or a state is
    // refused instead of returning false, even if the submit below fails.
    if (BrennikProject *selected = mutableProject()) {
        selected->nativeChatRequired = true;
        selected->nativeChatThread = chat->thread();
    }
    co_await save();
    if (!self)
        co_return true;
    chat->guard();

    _nativeChat = chat;
    _busy = true;
    _uncertain = false;
    _phase = QStringLiteral("Отправляем задачу");
    _error = std::nullopt;
    notifyListeners();
    const QString id = requestId.value_or(newTaskRequestId());
    // The exception is carried out of the handler because C++ does not allow co_await inside a
    // catch block.
    std::exception_ptr failure;
    try {
        const Json record = co_await chat->submit(id, text);
        if (!self)
            co_return true;
        co_await _applyNativeChat(chat, record);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed submit does not tell whether the task arrived. It is therefore shown as uncertain,
    // the state is read to find out, and the caller still gets the original exception.
    if (self && !_disposed && chat->isCurrent()) {
        _busy = false;
        _uncertain = true;
        // Thrown again just to make it the current exception, which currentFailureText needs.
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            _error = currentFailureText();
        }
        _phase = QStringLiteral("Проверяем состояние отправленной задачи");
        co_await _readNativeChat(chat);
    }
    std::rethrow_exception(failure);
}

// Picks up the state of a task after an interruption. With reconcile set, a pending request is
// submitted again under its own id and input instead of getting a new id. It does nothing while
// another submit, a journal or work outside the task chat is in progress.
QCoro::Task<> BrennikController::resumeNativeChat(bool reconcile)
{
    if (_disposed || _nativeSubmitting || providerJournalPending() || journalPending() || (_busy && !_nativeChat))
        co_return;
    const std::shared_ptr<NativeTaskChat> chat = nativeChatSource ? nativeChatSource() : nullptr;
    if (!chat)
        co_return;
    QPointer<BrennikController> self(this);
    // Keeps a second resume out while this one waits. The early returns below skip the reset only
    // when the controller itself is gone.
    _nativeSubmitting = true;
    std::optional<QString> failure;
    try {
        std::optional<Json> state = co_await chat->state();
        if (!self)
            co_return;
        const BrennikProject *selected = project();
        if (!state) {
            if (selected && selected->nativeChatRequired)
                refuse(kRequired);
        } else {
            const std::optional<QString> id = textMember(*state, "request_id");
            if (reconcile && id && flag(*state, "pending") && flag(*state, "configured")) {
                const QString input = textMember(*state, "input").value_or(QString());
                state = co_await chat->submit(*id, input);
                if (!self)
                    co_return;
            }
            co_await _applyNativeChat(chat, *state);
        }
    } catch (...) {
        failure = currentFailureText();
    }
    if (!self)
        co_return;
    _nativeSubmitting = false;
    const BrennikProject *selected = project();
    // The failure is shown only for a project that requires the task chat; for other projects it
    // is dropped without a message.
    if (failure && !_disposed && chat->isCurrent() && selected && selected->nativeChatRequired) {
        _busy = false;
        _uncertain = true;
        _error = failure;
        notifyListeners();
    }
}

// One read at a time: a call made while another read waits returns at once. A failed read or apply
// is noted and schedules a new poll after the handler.
QCoro::Task<> BrennikController::_readNativeChat(std::shared_ptr<NativeTaskChat> chat)
{
    if (_disposed || !chat->isCurrent() || _nativeChatReading)
        co_return;
    QPointer<BrennikController> self(this);
    _nativeChatReading = true;
    bool failed = false;
    try {
        const std::optional<Json> state = co_await chat->state();
        if (!self)
            co_return;
        if (state)
            co_await _applyNativeChat(chat, *state);
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    _nativeChatReading = false;
    if (failed && !_disposed && chat->isCurrent()) {
        _busy = false;
        _uncertain = true;
        _phase = QStringLiteral("Связь прервалась. Проверяем состояние задачи");
        notifyListeners();
        _scheduleNativeChatPoll(chat);
    }
}

// Merges one state into the selected project and the status fields, then polls again unless the
// task is over. Chat and state are taken by value, so the coroutine frame keeps them across the
// save. The selected pointer is not used after a co_await.
QCoro::Task<> BrennikController::_applyNativeChat(std::shared_ptr<NativeTaskChat> chat, Json state)
{
    chat->guard();
    BrennikProject *selected = mutableProject();
    if (_disposed || !selected)
        co_return;
    QPointer<BrennikController> self(this);
    _nativeChatReady = flag(state, "configured");
    // The mark is only ever set here; a later state without the flag leaves it in place.
    if (flag(state, "required")) {
        selected->nativeChatRequired = true;
        selected->nativeChatThread = chat->thread();
    }
    const std::optional<QString> requestId = textMember(state, "request_id");
    if (!requestId) {
        // A chat that just became ready changes what the send button offers.
        co_await save();
        if (self && !_disposed && chat->isCurrent())
            notifyListeners();
        co_return;
    }
    _nativeRequestId = requestId;
    // Message ids are derived from the request id: request 42 gives native-user-42 and
    // native-answer-42. Applying the same state ten times therefore still leaves one message of
    // each.
    const std::string userId = QString(QStringLiteral("native-user-") + *requestId).toStdString();
    if (!hasNativeId(selected->messages, userId)) {
        Json message = Json::object();
        message["role"] = "user";
        message["text"] = state.value("input", std::string());
        message["native_chat_id"] = userId;
        selected->messages.push_back(std::move(message));
    }
    // Worked out after the user message is added, so the title is chosen with that message in the
    // list.
    const QString title = storedChatTitle(Json::object(), selected->messages,
                                          selected->title ? Json(selected->title->toStdString()) : Json(nullptr));
    selected->title = title.isEmpty() ? std::nullopt : std::optional<QString>(title);
    _nativeChat = chat;
    _activeTurnId = std::nullopt;

    const QString outcome = textMember(state, "state").value_or(QString());
    const bool terminal = state.value("phase", Json()) == "terminal";
    const NativeChatView view = nativeChatView(state);
    _nativeOutcome = view.outcome;
    _busy = view.busy;
    _uncertain = view.uncertain;
    _phase = view.phase;
    _error = view.error;

    if (terminal) {
        _cancelNativeChatPoll();
        const QString answerId = QStringLiteral("native-answer-") + *requestId;
        const QString text = textMember(state, "text").value_or(QString());
        if (!text.isEmpty() && !hasNativeId(selected->messages, answerId.toStdString())) {
            Json message = Json::object();
            message["role"] = "assistant";
            message["text"] = text.toStdString();
            message["native_chat_id"] = answerId.toStdString();
            selected->messages.push_back(std::move(message));
        }
        if (outcome == QLatin1String("completed")) {
            _resultProjectId = selected->id;
            _resultText = text;
            // A new result is counted once: when the same finished state is applied again, the
            // stored id already equals answerId.
            if (_resultTurnId != answerId)
                ++_resultCount;
            _resultTurnId = answerId;
        }
    } else {
        // This closes the loop of timer, read and apply, which runs until a state arrives with the
        // phase "terminal".
        _scheduleNativeChatPoll(chat);
    }
    co_await save();
    if (self && !_disposed && chat->isCurrent())
        notifyListeners();
}

QCoro::Task<> BrennikController::_stopNativeChat(std::shared_ptr<NativeTaskChat> chat)
{
    QPointer<BrennikController> self(this);
    std::optional<QString> failure;
    try {
        const std::optional<Json> state = co_await chat->state();
        if (!self)
            co_return;
        // Just a string id is passed on to stop; an absent, null or integer one leads to the
        // refusal below, which the handler turns into the shown error.
        const std::optional<QString> id = state && (*state).contains("request_id") && (*state)["request_id"].is_string()
                                              ? textMember(*state, "request_id")
                                              : std::nullopt;
        if (!id)
            refuse(QStringLiteral("Не найдена задача для остановки"));
        const Json record = co_await chat->stop(*id);
        if (!self)
            co_return;
        co_await _applyNativeChat(chat, record);
    } catch (...) {
        failure = currentFailureText();
    }
    // Only the error text is set. Busy and phase stay as they were, because a failed stop does not
    // mean that the task has ended.
    if (self && failure && !_disposed && chat->isCurrent()) {
        _error = failure;
        notifyListeners();
    }
}

} // namespace quillon
