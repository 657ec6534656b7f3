// Sending a task: the one door through which a task reaches the engine.
#include "workspace.h"

#include "automation_engine.h"
#include "async.h"
#include "chat_titles.h"
#include "errors.h"
#include "provider_session_rotation.h"

#include <QPointer>

namespace quillon {

namespace {

// How long a press waits for work that ends by itself (a task chat's state
// read, a project switch) before it is refused.
constexpr qint64 kSendSettleMs = 15'000;

// Wakes a waiting send at each change of the controller and at its limit.
class SendSettle : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void moved();
};

const QString kConditions = QStringLiteral("\n\nУсловия выбранного учебного проекта (от приложения):\n");
const QString kUnsettled =
    QStringLiteral("Результат предыдущего задания неизвестен. Требуется сверка; автоматический повтор заблокирован.");
const QString kPowerTest = QStringLiteral("Идёт проверка питания компьютера. Дождитесь её завершения");
// A held check runs no more: it waits for the owner, so say where.
const QString kPowerTestHeld = QStringLiteral("Проверка питания не завершена. Завершите её в настройках Зельворы: вкладка "
                                              "«Файлы», кнопка «Компьютер включён — завершить незавершённую проверку»");
const QString kNotConfirmed = QStringLiteral(
    "Codex не подтвердил начало вовремя. Задача могла начаться: не отправляем её повторно. Остановите или переподключитесь.");

// The turn's input: the prompt, then each image attachment by its path.
Json turnInput(const QString &prompt, const std::vector<ChatAttachment> &attachments)
{
    // The text item comes first even when the prompt is empty. The staged first request relies on
    // this, as it reads the text from item 0.
    Json input = Json::array();
    Json textItem = Json::object();
    textItem["type"] = "text";
    textItem["text"] = prompt.toStdString();
    input.push_back(std::move(textItem));
    for (const ChatAttachment &attachment : attachments) {
        // Other attachments add no item of their own: one image and one PDF give two items, the
        // text and the image.
        if (!attachment.isImage())
            continue;
        Json image = Json::object();
        image["type"] = "localImage";
        image["path"] = attachment.path.toStdString();
        input.push_back(std::move(image));
    }
    return input;
}

// A review only reads; full access is unbounded; else writes stay in the folder.
Json sandboxPolicy(const QString &folder, bool fullAccess, bool review)
{
    Json sandbox = Json::object();
    // Review is tested first and so wins: a review with full access switched on still gets the
    // read-only policy.
    if (review) {
        sandbox["type"] = "readOnly";
        sandbox["networkAccess"] = false;
    } else if (fullAccess) {
        sandbox["type"] = "dangerFullAccess";
    } else {
        sandbox["type"] = "workspaceWrite";
        // The project folder is the single writable root, and the two exclude flags keep the
        // temporary folders from being added to it.
        sandbox["writableRoots"] = Json::array({folder.toStdString()});
        sandbox["networkAccess"] = false;
        sandbox["excludeTmpdirEnvVar"] = true;
        sandbox["excludeSlashTmp"] = true;
    }
    return sandbox;
}

} // namespace

// Just the two states that _awaitSendSettled() waits out. A running turn or a moving chat is not
// among them, so those sends are refused without this wait.
bool BrennikController::sendSettling() const
{
    return _nativeSubmitting || _switchingProject;
}

// The order of the tests picks the reason when several hold: a power test during a running turn is
// reported as the power test. An empty result does not mean the engine is connected or signed in;
// _engineTakesSend() tests that.
std::optional<QString> BrennikController::sendBlocker() const
{
    if (_powerTestId)
        return _powerTransitionRunning ? kPowerTest : kPowerTestHeld;
    if (_busy)
        return QStringLiteral("Codex ещё выполняет задание. Дождитесь конца или остановите его");
    if (journalPending() || _uncertain)
        return kUnsettled;
    if (_nativeSubmitting)
        return QStringLiteral("Предыдущая задача ещё передаётся. Отправьте, когда она уйдёт");
    if (_pendingRuntimeThread)
        return QStringLiteral("Разговор переходит в новую сессию. Отправьте после перехода");
    if (_connecting)
        return QStringLiteral("Идёт подключение к Codex. Отправьте после подключения");
    if (_switchingProject)
        return QStringLiteral("Идёт переключение проекта. Отправьте после него");
    if (!project())
        return QStringLiteral("Выберите проект для задачи");
    return std::nullopt;
}

// Returns without a verdict, whether the state settled, the limit passed or the controller went
// away. The caller has to test the state again.
QCoro::Task<> BrennikController::_awaitSendSettled()
{
    if (!sendSettling())
        co_return;
    QPointer<BrennikController> self(this);
    SendSettle settle;
    bool expired = false;
    const std::unique_ptr<Timer> limit = _clock.createTimer();
    // The lambda refers to locals of this coroutine. With settle as its context object, the
    // connection ends when settle is destroyed.
    QObject::connect(limit.get(), &Timer::timeout, &settle, [&] {
        expired = true;
        Q_EMIT settle.moved();
    });
    QObject::connect(this, &BrennikController::changed, &settle, &SendSettle::moved);
    limit->start(kSendSettleMs, false);
    // The signal comes for any change of the controller, so the condition is tested again after
    // each wake. self must stay first, since the other tests read members of the controller.
    while (self && !_disposed && !expired && sendSettling()) {
        SignalWait wait(&settle, &SendSettle::moved);
        co_await wait;
    }
}

// While a chat moves, the project still stores its old thread but the turn belongs to the new one.
// With old thread "A" and pending "B" for this project, the answer is "B"; another selected
// project gets its own thread.
std::optional<QString> BrennikController::executionThread() const
{
    const BrennikProject *selected = project();
    if (selected && _pendingRuntimeThread && _pendingRuntimeProject == selected->id)
        return _pendingRuntimeThread;
    return selected ? selected->threadId : std::nullopt;
}

// Sends the turn request and keeps the turn journal around it. Both the plain send and the staged
// one come through here.
QCoro::Task<Json> BrennikController::_turnStart(Json params, bool rotation)
{
    // In a staged start other steps run between _enterTurn() and this point, so the flag is raised
    // again.
    if (rotation)
        _busy = true;
    _reconcileRequired = false;
    const QString threadId = QString::fromStdString(params.value("threadId", std::string()));
    // The record is opened before the request leaves, so a lost reply still leaves a trace that a
    // turn may have started.
    if (turnJournalBegin)
        turnJournalBegin(threadId);
    std::exception_ptr failure;
    bool refused = false;
    Json reply;
    try {
        reply = co_await _bridge->request(QStringLiteral("turn/start"), params);
    } catch (const RpcFailure &) {
        failure = std::current_exception();
        // An engine refusal means no turn exists and none will end to close
        // the record; a closed link leaves the outcome open, so it stays.
        refused = _bridge->hasProcess();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The record is closed before the exception goes on. Rethrowing the same exception keeps
        // its type, which send() needs to tell a timeout from other failures.
        if (refused && turnJournalNotStarted)
            turnJournalNotStarted(threadId);
        std::rethrow_exception(failure);
    }
    // Only a staged start is bound here, to the new thread given in the params. A plain one is
    // bound by _bindStartedTurn(), which skips staged starts, so the turn is bound once.
    if (rotation && turnJournalBind && reply.contains("turn") && reply["turn"].is_object()
        && reply["turn"].value("id", Json()).is_string())
        turnJournalBind(threadId, QString::fromStdString(reply["turn"]["id"].get<std::string>()));
    co_return reply;
}

// True means the task chat took the task or the engine answered the start request. False leaves
// its reason in _sendRefusal or _error, except for an empty press; a power test and an unfit
// rotation throw instead. The states are tested more than once because each wait lets them change.
QCoro::Task<bool> BrennikController::send(QString text, std::vector<ChatAttachment> attachments, bool fullAccess,
                                          bool review, std::optional<QString> taskContext,
                                          std::optional<QString> automationRunId, std::optional<QString> taskRequestId)
{
    _sendRefusal = std::nullopt;
    co_await waitForRuntime();
    {
        QPointer<BrennikController> self(this);
        co_await _awaitSendSettled();
        if (!self)
            co_return false;
    }
    std::shared_ptr<ProviderSessionRotation> rotation = rotationSource ? rotationSource() : nullptr;
    if (rotation) {
        // The staged request is filed under this id, so a rotation cannot go on without one.
        if (!taskRequestId)
            taskRequestId = newTaskRequestId();
        rotationAdmitsSend(*rotation, !attachments.empty() || review || automationRunId.has_value());
    }
    // Tested apart because _sendHeldBack() does not look at the power test.
    if (_powerTestId) {
        const QString &text = _powerTransitionRunning ? kPowerTest : kPowerTestHeld;
        throw FormatError(text, text);
    }
    const QString trimmed = text.trimmed();
    // Comes before the test for an empty press, so even an empty press during a running turn
    // records why sending is blocked.
    if (_sendHeldBack(trimmed, !attachments.empty()))
        co_return false;
    if (trimmed.isEmpty() && attachments.empty())
        co_return false;
    // The task chat's answer decides unless it lets the task go the engine way.
    if (const std::optional<bool> offered =
            co_await _offerToTaskChat(trimmed, attachments, taskRequestId, taskContext, automationRunId))
        co_return *offered;
    // The offer was a wait, so the blocking states are tested again before anything is shown as
    // sent.
    if (!_engineTakesSend())
        co_return false;

    // The busy flag goes up before listeners are notified, so a send made in answer to that notice
    // is held back.
    _enterTurn(review);
    QString prompt = attachmentPrompt(trimmed, attachments);
    // The id is kept rather than the pointer, because the selection can change during the waits
    // below.
    const QString projectId = project()->id;
    _appendOwnerMessage(trimmed, attachments);
    notifyListeners();

    bool confirmed = false;
    bool timedOut = false;
    QString failureText;
    try {
        const BrennikProject *selected = co_await _threadForSend(projectId, automationRunId, rotation != nullptr);
        // Added after the owner's message was stored, so the conditions reach the engine but do
        // not appear in the chat.
        if (taskContext)
            prompt += kConditions + *taskContext;
        const Json params = _turnStartParams(*selected, prompt, attachments, fullAccess, review);
        Json reply;
        if (rotation)
            reply = co_await _stageRuntimeFirstRequest(rotation, params, *taskRequestId);
        else
            reply = co_await _turnStart(params);
        _bindStartedTurn(reply, projectId, automationRunId, rotation != nullptr);
        confirmed = true;
        _interrupted.reset();
    } catch (const RpcTimeout &) {
        // A timeout is kept apart from other failures because the turn may be running all the
        // same.
        timedOut = true;
    } catch (...) {
        failureText = currentFailureText();
    }
    if (!confirmed)
        _sendNotStarted(timedOut, failureText);
    // Saved on both outcomes: the owner's message stays in the chat even when the task did not
    // start.
    co_await save();
    notifyListeners();
    co_return confirmed;
}

// Returns true when the send must stop.
bool BrennikController::_sendHeldBack(const QString &trimmed, bool withAttachments)
{
    // Keep this list in step with sendBlocker(): a state tested here but unknown there would stop
    // the send with no reason recorded.
    if (!_nativeSubmitting && !_pendingRuntimeThread && !_connecting && !journalPending() && !_busy && !_uncertain
        && !_switchingProject && project())
        return false;
    // The one refusal that lasts: the owner is told why nothing starts.
    const bool unsettled = (journalPending() || _uncertain) && !_nativeSubmitting && !_pendingRuntimeThread
                           && !_connecting && !_busy && !_switchingProject && project();
    _sendRefusal = sendBlocker();
    // The lasting error is set only for a press with content and when no passing state holds as
    // well. If a turn is also running, just _sendRefusal is filled in.
    if (unsettled && !_disposed && (!trimmed.isEmpty() || withAttachments)) {
        _error = kUnsettled;
        notifyListeners();
    }
    return true;
}

// Three answers: true when the task chat took the task, false when the offer failed or the
// controller is gone, and empty when the engine should get it.
QCoro::Task<std::optional<bool>> BrennikController::_offerToTaskChat(QString trimmed,
                                                                     std::vector<ChatAttachment> attachments,
                                                                     std::optional<QString> taskRequestId,
                                                                     std::optional<QString> taskContext,
                                                                     std::optional<QString> automationRunId)
{
    QPointer<BrennikController> self(this);
    // While this is set a second send waits in _awaitSendSettled(). It has to come down on failure
    // too, which is why the exception is caught here and not passed on.
    _nativeSubmitting = true;
    std::optional<QString> refused;
    bool taken = false;
    try {
        taken = co_await _sendNativeChat(trimmed, std::move(attachments), taskRequestId, taskContext, automationRunId);
    } catch (...) {
        refused = currentFailureText();
    }
    // Must come before any member is touched, as the controller may have been destroyed during the
    // wait.
    if (!self)
        co_return false;
    _nativeSubmitting = false;
    if (refused) {
        if (!_disposed) {
            _error = refused;
            notifyListeners();
        }
        co_return false;
    }
    if (taken)
        co_return true;
    co_return std::nullopt;
}

// A missing connection or sign-in is reported through _error, the other blocking states through
// _sendRefusal.
bool BrennikController::_engineTakesSend()
{
    if (!_connected || !_authenticated) {
        _error = QStringLiteral("Подключите помощника для отправки задачи");
        notifyListeners();
        return false;
    }
    if (_pendingRuntimeThread || _busy || _connecting || _uncertain || _switchingProject || journalPending()
        || _powerTestId || !project()) {
        _sendRefusal = sendBlocker();
        return false;
    }
    return true;
}

void BrennikController::_enterTurn(bool review)
{
    _error = std::nullopt;
    _uncertain = false;
    _busy = true;
    _contextCompacting = false;
    _phase = review ? QStringLiteral("Codex проверяет проект") : QStringLiteral("Codex работает над вашей задачей");
    _workItems.clear();
}

// The owner's message as the chat shows it: the text and the attachments' names.
void BrennikController::_appendOwnerMessage(const QString &trimmed, const std::vector<ChatAttachment> &attachments)
{
    // For the text "Fix" with a.png and b.txt the chat shows "Fix", then on a new line "📎 a.png,
    // b.txt". The engine's prompt is built separately by attachmentPrompt().
    QString visible = trimmed;
    if (!attachments.empty()) {
        QStringList names;
        for (const ChatAttachment &attachment : attachments)
            names << attachment.name;
        visible += QStringLiteral("\n📎 ") + names.join(QStringLiteral(", "));
    }
    BrennikProject *selected = mutableProject();
    Json message = Json::object();
    message["role"] = "user";
    message["text"] = visible.toStdString();
    selected->messages.push_back(std::move(message));
    // Worked out after the message is added, so that a first message can count towards the title.
    // An empty result is stored as no title.
    const QString title = storedChatTitle(Json::object(), selected->messages,
                                          selected->title ? Json(selected->title->toStdString()) : Json(nullptr));
    selected->title = title.isEmpty() ? std::nullopt : std::optional<QString>(title);
}

// The project still selected, on its own engine thread, after the waits for it.
QCoro::Task<const BrennikProject *> BrennikController::_threadForSend(QString projectId,
                                                                      std::optional<QString> automationRunId,
                                                                      bool rotation)
{
    _validateDirectory(*project());
    co_await _requireSelectedVscodeIdle(false);
    // Skipped when the project's thread is already the current one.
    if (!project()->threadId || project()->threadId != _currentThread) {
        const bool running = co_await _ensureThread();
        // A scheduled or staged task must not join a turn already running in the chat. The
        // uncertain flag set here outlasts the failure and blocks later sends until it is cleared.
        if (running && (automationRunId || rotation)) {
            _uncertain = true;
            throw UserError(QStringLiteral("В выбранном чате уже выполняется задание"));
        }
    }
    // Looked up anew because the waits may have changed the project list or the selection. The
    // project must still be the selected one, since the turn's folder is read from the selection
    // and not from this pointer.
    const BrennikProject *selected = findProject(projectId);
    if (!selected || _selectedId != projectId)
        throw UserError(QStringLiteral("Проект не найден"));
    // Checked only now because _ensureThread() may have changed the thread, and the schedule is
    // asked about the thread that will really be used.
    if (automationRunId && !automations().admits(*automationRunId, projectId, selected->threadId.value_or(QString())))
        throw UserError(QStringLiteral("Расписание не разрешает запуск в изменившемся чате"));
    if (selected->runtimeEpoch > 0)
        throw UserError(QStringLiteral("Чат перенесён, а его задачи ещё не подключены. Задача не отправлена"));
    co_return selected;
}

// Needs a selected project with a directory. send() calls it right after _threadForSend(), with no
// wait between, so the project reference still holds.
Json BrennikController::_turnStartParams(const BrennikProject &selected, const QString &prompt,
                                         const std::vector<ChatAttachment> &attachments, bool fullAccess,
                                         bool review) const
{
    const QString folder = *projectDirectory();
    Json params = Json::object();
    // For a staged start this is the old thread; the start step replaces it with the new one in
    // its own copy.
    params["threadId"] = selected.threadId ? Json(selected.threadId->toStdString()) : Json(nullptr);
    params["input"] = turnInput(prompt, attachments);
    params["cwd"] = folder.toStdString();
    // Must agree with sandboxPolicy(): only full access without a review gives "never", and the
    // other three combinations give "on-request".
    params["approvalPolicy"] = fullAccess && !review ? "never" : "on-request";
    params["sandboxPolicy"] = sandboxPolicy(folder, fullAccess, review);
    // With no model or effort chosen the key is left out, not sent as null.
    if (const auto model = effectiveModel())
        params["model"] = model->toStdString();
    if (const auto effort = effectiveEffort())
        params["effort"] = effort->toStdString();
    return params;
}

void BrennikController::_bindStartedTurn(const Json &reply, const QString &projectId,
                                         const std::optional<QString> &automationRunId, bool rotation)
{
    // A reply without a turn object or a string id leaves no active turn id, yet send() still
    // counts the task as started.
    const Json turnId = reply.contains("turn") && reply["turn"].is_object() ? reply["turn"].value("id", Json()) : Json();
    if (!turnId.is_string()) {
        _activeTurnId = std::nullopt;
        return;
    }
    _activeTurnId = QString::fromStdString(turnId.get<std::string>());
    const std::optional<QString> thread = executionThread();
    // A staged start was already bound in _turnStart().
    if (turnJournalBind && thread && !rotation)
        turnJournalBind(*thread, *_activeTurnId);
    const BrennikProject *started = findProject(projectId);
    // A scheduled run never meets a staged start, because rotationAdmitsSend() refuses it, so the
    // project's stored thread is the right one here.
    if (automationRunId && started && started->threadId)
        automations().bind(*automationRunId, *started->threadId, *_activeTurnId);
}

void BrennikController::_sendNotStarted(bool timedOut, const QString &failureText)
{
    // Returns with _busy still set, since the turn may be running. The uncertain flag then keeps
    // the same task from being sent twice.
    if (timedOut) {
        _uncertain = true;
        _error = kNotConfirmed;
        return;
    }
    _busy = false;
    _error = failureText;
    // A journal record can outlive the failure: when the link closes during the request,
    // _turnStart() leaves it open. The outcome is then unknown, so later sends stay blocked
    // instead of the task being reported as not started.
    if (providerJournalPending()) {
        _uncertain = true;
        _phase = QStringLiteral("Состояние запуска требует сверки");
    } else {
        _phase = QStringLiteral("Задача не началась");
    }
}

} // namespace quillon

#include "workspace_send.moc"
