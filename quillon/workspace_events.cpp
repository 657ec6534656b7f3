// The one handler of the engine's event stream.
#include "workspace.h"

#include "automation_engine.h"
#include "async.h"
#include "chat_titles.h"
#include "cut_off_answers.h"
#include "memory_json.h"
#include "question_sets.h"
#include "usage_quota.h"
#include "visible_messages.h"

namespace quillon {

namespace {

// Limit of the list of commands, file changes and tool calls; handleItem drops the oldest entries
// beyond it.
constexpr std::size_t kMaxWorkItems = 100;

// Keeps a missing or non-string value apart from an empty string, which matters where an id is
// compared or passed on.
std::optional<QString> textOf(const Json &value)
{
    return value.is_string() ? std::optional<QString>(QString::fromStdString(value.get<std::string>())) : std::nullopt;
}

// Request ids may be strings or numbers. The number 7 and the string "7" both become 7, so a
// request and its resolution match in either form.
QString idText(const Json &value) { return value.is_string() ? *textOf(value) : QString::fromStdString(value.dump()); }

// Engine item ids repeat across turns: a message is the item's only within
// its turn. One without a recorded turn is taken only where it can belong to
// the running turn (`ofRunningTurn`), never one kept from an earlier turn.
bool sameVisibleItem(const Json &message, const QString &itemId, const std::optional<QString> &turnId,
                     bool ofRunningTurn)
{
    if (jsonMember(message, "itemId") != Json(itemId.toStdString()))
        return false;
    // Without a turn to compare, the item id alone decides.
    if (!turnId)
        return true;
    const Json recorded = jsonMember(message, "native_turn_id");
    // For example, an item id recorded under turn A does not match the same id arriving in turn B,
    // so the answer in B gets a message of its own.
    return recorded.is_null() ? ofRunningTurn : recorded == Json(turnId->toStdString());
}

void merge(Json &target, const Json &source)
{
    for (const auto &[key, value] : source.items())
        target[key] = value;
}

} // namespace

void BrennikController::saveLater() { runDetached(save()); }

// Deltas come in quick succession, and a save for each would be wasteful. The first starts a
// one-shot timer and later ones leave it running, so a steady stream cannot keep pushing the write
// back.
void BrennikController::_saveStreamLater()
{
    if (!_streamSaveTimer) {
        _streamSaveTimer = _clock.createTimer();
        QObject::connect(_streamSaveTimer.get(), &Timer::timeout, this, [this] { _writeStreamJournal(); });
    }
    if (!_streamSaveTimer->isActive())
        _streamSaveTimer->start(kStreamSaveMs, false);
}

// With _turnStartIndex at 4, message 3 is from before the turn and message 4 belongs to it.
// Without an active turn nothing does.
bool BrennikController::ofRunningTurn(std::size_t index) const { return _activeTurnId && index >= _turnStartIndex; }

// Filters a message by project and thread, then passes it to one branch and tells the listeners at
// the end. The filters and some branches return early, and then the listeners are not told unless
// the branch does so itself.
void BrennikController::_event(const Json &message)
{
    if (_disposed || !message.is_object())
        return;
    // Counted before the filters, so messages that are dropped below raise the number too.
    ++_eventSerial;
    const QString method = textOf(jsonMember(message, "method")).value_or(QString());
    // connect resumes the task chat of such a project and starts no engine for it, so turn and
    // item events here must not touch its messages.
    if (const BrennikProject *selected = project(); selected && selected->nativeChatRequired
        && (method.startsWith(QLatin1String("turn/")) || method.startsWith(QLatin1String("item/"))))
        return;
    const Json params = jsonMember(message, "params").is_object() ? message["params"] : Json::object();
    // Stands before the thread filter, so reports for threads other than the selected one are
    // observed as well.
    if (method == QLatin1String("thread/tokenUsage/updated"))
        _observeRuntimeBudget(params);
    // Budgets are tied to the connection and the account, and either may have changed.
    if (method == QLatin1String("bridge/disconnected") || method == QLatin1String("account/updated")
        || method == QLatin1String("account/login/completed"))
        _runtimeBudgets = Json::object();
    if (method == QLatin1String("account/rateLimits/updated")) {
        handleRateLimits(params);
        notifyListeners();
        return;
    }
    const std::optional<QString> execution = executionThread();
    const Json threadId = jsonMember(params, "threadId");
    const Json executionJson = execution ? Json(execution->toStdString()) : Json(nullptr);
    // While a provider journal is pending the rule is stricter than the next one: a turn or item
    // event without a threadId is dropped too if an execution thread is known. Otherwise it could
    // be taken for the pending task's own.
    if (providerJournalPending() && (method.startsWith(QLatin1String("turn/")) || method.startsWith(QLatin1String("item/")))
        && threadId != executionJson)
        return;
    if (!threadId.is_null() && threadId != executionJson)
        return;
    // An event that names no turn is counted to the running one.
    const std::optional<QString> turnId = jsonMember(params, "turnId").is_string() ? textOf(params["turnId"]) : _activeTurnId;
    // A message with an id expects an answer, in the JSON-RPC manner; a notification carries none.
    const bool serverRequest = message.contains("id");

    if (method == QLatin1String("serverRequest/resolved")) {
        const QString resolved = idText(jsonMember(params, "requestId"));
        std::erase_if(_pendingRequests, [&](const Json &request) { return idText(jsonMember(request, "id")) == resolved; });
    } else if (method == QLatin1String("thread/name/updated")) {
        BrennikProject *selected = mutableProject();
        if (!selected)
            return;
        // threadName is preferred and name is the fallback. A title that is empty after cleaning
        // leaves the present one in place.
        const QString title = cleanChatTitle(params.contains("threadName") ? params["threadName"] : jsonMember(params, "name"));
        if (title.isEmpty())
            return;
        selected->title = title;
        saveLater();
    } else if (serverRequest
               && (method == QLatin1String("item/commandExecution/requestApproval")
                   || method == QLatin1String("item/fileChange/requestApproval")
                   || method == QLatin1String("item/tool/requestUserInput"))) {
        // The whole message is kept because its id is needed for the answer. It leaves the list
        // when the request is resolved, the turn ends or the link closes.
        _pendingRequests.push_back(message);
        _phase = QStringLiteral("Codex ждёт вашего ответа");
    } else if (serverRequest) {
        handleServerRequest(method, message, params);
    } else if (method == QLatin1String("bridge/disconnected")) {
        handleDisconnect();
    } else if (method == QLatin1String("account/login/completed") || method == QLatin1String("account/updated")) {
        // Only the completion of the sign-in now open clears its data. One for an earlier,
        // cancelled sign-in leaves the new code or address alone.
        if (method == QLatin1String("account/login/completed") && _loginId
            && jsonMember(params, "loginId") == Json(_loginId->toStdString())) {
            _loginId = std::nullopt;
            _userCode = std::nullopt;
            _userCodeExpiresAt = std::nullopt;
            _browserLoginUrl = std::nullopt;
            // Even a successful sign-in only leads to the confirmation step; accountAction opens
            // the gate.
            if (_confirmationRequired)
                _phase = jsonMember(params, "success") == Json(true)
                             ? QStringLiteral("Проверьте аккаунт и подтвердите выбор")
                             : QStringLiteral("Вход не завершён. Повторите вход через браузер");
        }
        // The event is taken only as a hint to ask again: account and _authenticated come from the
        // read. It runs detached, so its failure is shown through _error.
        runDetached(readAccount(), [this](const QString &failure) {
            if (_disposed)
                return;
            _error = failure;
            notifyListeners();
        });
    } else if (method == QLatin1String("turn/started")) {
        const BrennikProject *selected = project();
        // Messages already in the list count as earlier ones. ofRunningTurn and the search for the
        // result in handleTurnCompleted both depend on this mark.
        _turnStartIndex = selected ? selected->messages.size() : 0;
        _busy = true;
        // A turn seen to start means the engine's state is known again.
        _uncertain = false;
        const Json turn = jsonMember(params, "turn");
        _activeTurnId = textOf(jsonMember(turn, "id"));
        if (threadId.is_string() && _activeTurnId && turnJournalStarted)
            turnJournalStarted(*textOf(threadId), *_activeTurnId);
    } else if (method == QLatin1String("item/agentMessage/delta")) {
        // handleDelta uses the selected project without testing it, so the test belongs here.
        if (project())
            handleDelta(params, turnId);
    } else if (method == QLatin1String("item/started") || method == QLatin1String("item/completed")) {
        handleItem(method, params, turnId);
    } else if (method == QLatin1String("turn/completed")) {
        const Json turn = jsonMember(params, "turn");
        const Json id = jsonMember(turn, "id");
        const Json status = jsonMember(turn, "status");
        // With a journal attached, a completion must name its thread and turn and carry a final
        // status. One that does not is ignored whole, so the task stays open rather than being
        // settled on incomplete data.
        if (turnJournalComplete
            && (!id.is_string() || !threadId.is_string()
                || (status != Json("completed") && status != Json("failed") && status != Json("interrupted"))))
            return;
        // A late completion of an earlier turn must not end the one now running.
        if (id.is_string() && _activeTurnId && Json(_activeTurnId->toStdString()) != id)
            return;
        handleTurnCompleted(params);
    } else if (method == QLatin1String("error")) {
        // The nested message is tried first, then one at the top level, then a general text.
        const Json inner = jsonMember(jsonMember(params, "error"), "message");
        if (inner.is_string())
            _error = textOf(inner);
        else if (jsonMember(params, "message").is_string())
            _error = textOf(params["message"]);
        else
            _error = QStringLiteral("Ошибка Codex");
    }
    notifyListeners();
}

// Answers the requests that the owner is not asked about. Each gets a reply, so the engine is not
// left waiting, and _error tells the owner what was asked.
void BrennikController::handleServerRequest(const QString &method, const Json &message, const Json &params)
{
    Q_UNUSED(params);
    const Json id = message["id"];
    // A link that closed meanwhile refuses the answer; the request died with
    // it, and the owner is told what was asked all the same.
    if (method == QLatin1String("item/permissions/requestApproval")) {
        try {
            // An empty permission set is a regular answer that grants nothing, and the scope
            // limits it to this turn.
            const Json none = Json{{"permissions", Json::object()}, {"scope", "turn"}};
            _bridge->respond(id, none);
        } catch (...) {
        }
        _error = QStringLiteral("Codex запросил дополнительные права. В этой версии они не выдаются автоматически.");
        return;
    }
    try {
        _bridge->unsupported(id);
    } catch (...) {
    }
    _error = QStringLiteral("Codex запросил действие, которое эта версия ещё не поддерживает: ") + method
             + QStringLiteral(". Запрос отклонён.");
}

// Merges a report that may cover only some limits into the buckets already held. With a and b
// held, a new report of a gives b followed by the new a; b keeps its older figures.
void BrennikController::handleRateLimits(const Json &params)
{
    Json buckets = _quota.is_object() && _quota.value("buckets", Json()).is_array() ? _quota["buckets"] : Json::array();
    // Buckets are keyed by their "id"; a newer report of a limit replaces the older one.
    for (const Json &bucket : quotaBuckets(params)) {
        const Json limit = jsonMember(bucket, "id");
        Json kept = Json::array();
        for (const Json &present : buckets) {
            if (jsonMember(present, "id") != limit)
                kept.push_back(present);
        }
        kept.push_back(bucket);
        buckets = std::move(kept);
    }
    Json quota = Json::object();
    quota["buckets"] = std::move(buckets);
    quota["reset"] = resetCredits(params, _clock.unixSeconds());
    // The stamp lets publicAccountState show this record, since it compares the identity with the
    // present one.
    quota["identity"] = accountIdentity().toStdString();
    quota["checked_at"] = _clock.isoUtcMillis().toStdString();
    _quota = std::move(quota);
}

// Handles a link that was lost, unlike disconnect, which closes it on request: _wanted stays set,
// so a reconnect follows. _activeTurnId is kept as well, because _threadAfterConnect needs it to
// look up how the interrupted turn ended.
void BrennikController::handleDisconnect()
{
    // The engine went before the answer was written to its end.
    if (BrennikProject *selected = mutableProject(); selected && markStreamsCutOff(selected->messages))
        saveLater();
    // Must come before _busy is cleared below; otherwise a task cut off in the middle would seem
    // settled and could be repeated.
    _uncertain = _uncertain || _busy || providerJournalPending() || journalPending();
    _currentThread = std::nullopt;
    // Has to be false before _scheduleReconnect is called, which does nothing while the link
    // counts as up.
    _connected = false;
    _authenticated = false;
    stopTimer(_quotaTimer);
    stopTimer(_backendTimer);
    stopTimer(_historyTimer);
    stopTimer(_vscodeTimer);
    _quota = Json::object();
    _vscodeChats.clear();
    _busy = false;
    _pendingRequests.clear();
    _phase = QStringLiteral("Связь прервалась. Восстанавливаем подключение");
    // The record copies the flags at the time of the call, so it is made after they have been
    // reset.
    _recordConnection(QStringLiteral("disconnected"));
    _scheduleReconnect();
    _error = QStringLiteral("Связь закрылась. Изменённые файлы остаются в проекте. Подключитесь и проверьте состояние, "
                            "прежде чем повторять задачу.");
}

// Adds a piece of text to its message, or starts the message if this is the first sign of the
// item. The selected project must exist.
void BrennikController::handleDelta(const Json &params, const std::optional<QString> &turnId)
{
    const Json itemId = jsonMember(params, "itemId");
    if (!itemId.is_string() || itemId.get<std::string>().empty())
        return;
    const QString item = *textOf(itemId);
    BrennikProject *selected = mutableProject();
    const std::optional<QString> execution = executionThread();
    const Json identity = nativeMessageIdentity(turnId ? Json(turnId->toStdString()) : Json(nullptr), Json("agentMessage"), itemId);
    const Json delta = jsonMember(params, "delta");
    // Searched from the newest, where the message being written normally stands, and an older
    // message with the same item id is met last.
    for (auto it = selected->messages.rbegin(); it != selected->messages.rend(); ++it) {
        // Turns the reverse iterator into an index: with five messages the newest is at distance 5
        // from rend, which gives index 4.
        if (!sameVisibleItem(*it, item, turnId, ofRunningTurn(std::size_t(std::distance(it, selected->messages.rend())) - 1)))
            continue;
        Json &message = *it;
        // "Hel" followed by "lo" gives "Hello". If no text is stored yet, the delta becomes the
        // text.
        if (delta.is_string())
            message["text"] = jsonMember(message, "text").is_string() ? message["text"].get<std::string>() + delta.get<std::string>()
                                                                  : delta.get<std::string>();
        message["provider_thread_id"] = execution ? Json(execution->toStdString()) : Json(nullptr);
        merge(message, identity);
        merge(message, publicMessageMetadata(params, message, true));
        // Written to again, it is no longer cut off.
        message.erase(kCutOffKey);
        // Reported with the message's index, which is why the reverse position is worked out
        // again.
        noteMessagesChanged(std::size_t(std::distance(it, selected->messages.rend())) - 1);
        _saveStreamLater();
        return;
    }
    // No message matched, as when a delta arrives before item/started; handleItem later finds this
    // one by the same item and turn.
    Json message = Json::object();
    message["role"] = "assistant";
    message["provider_thread_id"] = execution ? Json(execution->toStdString()) : Json(nullptr);
    message["itemId"] = itemId;
    merge(message, identity);
    message["text"] = delta.is_string() ? delta : Json("");
    merge(message, publicMessageMetadata(params, Json(nullptr), true));
    selected->messages.push_back(std::move(message));
    noteMessagesChanged(selected->messages.size() - 1);
    _saveStreamLater();
}

// Takes both the start and the completion of an item. A user message gets its engine id, an answer
// is created or brought up to date, a compaction sets its flag, and tool work goes into
// _workItems.
void BrennikController::handleItem(const QString &method, const Json &params, const std::optional<QString> &turnId)
{
    const Json item = jsonMember(params, "item").is_object() ? params["item"] : Json::object();
    const Json type = jsonMember(item, "type");
    const Json itemId = jsonMember(item, "id");
    const Json turnJson = turnId ? Json(turnId->toStdString()) : Json(nullptr);
    BrennikProject *selected = mutableProject();
    const bool started = method == QLatin1String("item/started");
    if (type == Json("userMessage") && itemId.is_string() && selected) {
        const QString id = *textOf(itemId);
        for (auto it = selected->messages.rbegin(); it != selected->messages.rend(); ++it) {
            Json &message = *it;
            if (jsonMember(message, "role") != Json("user"))
                continue;
            const bool same = sameVisibleItem(message, id, turnId,
                                              ofRunningTurn(std::size_t(std::distance(it, selected->messages.rend())) - 1));
            const Json recordedTurn = jsonMember(message, "native_turn_id");
            // A message without an item id is one the engine has not yet named. It may take this
            // id if its recorded turn is empty or the same and the event belongs to the active
            // turn, if there is one. If nothing fits, no message is added.
            const bool unclaimed = jsonMember(message, "itemId").is_null()
                                   && (recordedTurn.is_null() || recordedTurn == turnJson)
                                   && (!_activeTurnId || turnId == _activeTurnId);
            if (same || unclaimed) {
                message["itemId"] = itemId;
                merge(message, nativeMessageIdentity(turnJson, Json("userMessage"), itemId));
                break;
            }
        }
    } else if (type == Json("contextCompaction") || type == Json("ContextCompaction")) {
        // Set by the start and cleared by the completion. handleTurnCompleted clears it too, in
        // case the completion never comes.
        _contextCompacting = started;
        // Compaction changes how much of the context is used, so earlier figures no longer hold.
        _runtimeBudgets = Json::object();
        _phase = started ? QStringLiteral("Codex сокращает рабочий контекст. История чата сохранена")
                         : QStringLiteral("Контекст подготовлен. Ожидаем ответ Codex");
    } else if (type == Json("agentMessage") && itemId.is_string() && !itemId.get<std::string>().empty() && selected) {
        const QString id = *textOf(itemId);
        const Json identity = nativeMessageIdentity(turnJson, Json("agentMessage"), itemId);
        Json *found = nullptr;
        for (auto it = selected->messages.rbegin(); it != selected->messages.rend(); ++it) {
            if (sameVisibleItem(*it, id, turnId, ofRunningTurn(std::size_t(std::distance(it, selected->messages.rend())) - 1))) {
                found = &*it;
                break;
            }
        }
        // No delta or start has made the message yet, so it is built from the item, with empty
        // text if the item has none.
        if (!found) {
            Json message = Json::object();
            message["role"] = "assistant";
            message["itemId"] = itemId;
            merge(message, identity);
            message["text"] = jsonMember(item, "text").is_string() ? item["text"] : Json("");
            merge(message, publicMessageMetadata(item, Json(nullptr), started));
            selected->messages.push_back(std::move(message));
        } else {
            merge(*found, identity);
            const std::optional<QString> execution = executionThread();
            (*found)["provider_thread_id"] = execution ? Json(execution->toStdString()) : Json(nullptr);
            // The completed item's text replaces what the deltas built up, which also mends a lost
            // piece. At the start the text is left alone, so deltas that came first are not
            // overwritten.
            if (!started && jsonMember(item, "text").is_string())
                (*found)["text"] = item["text"];
            merge(*found, publicMessageMetadata(item, *found, started));
            found->erase(kCutOffKey);
        }
        _saveStreamLater();
    } else if (type == Json("commandExecution") || type == Json("fileChange") || type == Json("mcpToolCall")) {
        const Json id = jsonMember(item, "id");
        // The completion of an item replaces the entry made at its start, so it appears once and
        // keeps its place.
        auto present = std::find_if(_workItems.begin(), _workItems.end(), [&](const Json &entry) { return jsonMember(entry, "id") == id; });
        if (present != _workItems.end())
            *present = item;
        else
            _workItems.push_back(item);
        // The front holds the entries first added: the 101st item pushes out the first.
        while (_workItems.size() > kMaxWorkItems)
            _workItems.erase(_workItems.begin());
        _phase = type == Json("fileChange") ? QStringLiteral("Codex меняет файлы") : QStringLiteral("Codex выполняет действия");
    }
}

// Closes the turn: journal and automations are told, the running flags are cleared, the final
// answer is picked out, and files and project are refreshed and saved. _event has already turned
// away completions of another turn.
void BrennikController::handleTurnCompleted(const Json &params)
{
    const Json turn = jsonMember(params, "turn");
    const Json id = jsonMember(turn, "id");
    const Json status = jsonMember(turn, "status");
    const Json threadId = jsonMember(params, "threadId");
    _contextCompacting = false;
    if (threadId.is_string() && id.is_string() && turnJournalComplete)
        turnJournalComplete(*textOf(threadId), *textOf(id));
    // Without a status string an empty text is passed, so the automation is still told that its
    // turn ended.
    if (threadId.is_string() && id.is_string())
        automations().complete(*textOf(threadId), *textOf(id), status.is_string() ? *textOf(status) : QString());
    BrennikProject *selected = mutableProject();
    if (selected) {
        // Goes through all messages, so that a flag left by an item that never completed is
        // cleared as well.
        for (Json &message : selected->messages) {
            if (message.is_object() && message.contains("streaming"))
                message["streaming"] = false;
        }
    }
    _busy = false;
    _uncertain = false;
    _pendingRequests.clear();
    if (status == Json("completed"))
        _phase = QStringLiteral("Codex закончил. Посмотрите результат");
    else if (status == Json("interrupted"))
        _phase = QStringLiteral("Задача остановлена. Файлы могли измениться");
    else
        _phase = QStringLiteral("Codex не смог завершить задачу");
    const std::optional<QString> execution = executionThread();
    // A repeated completion of the same turn is not counted as a second result, and only the
    // execution thread can supply one.
    if (status == Json("completed") && execution && threadId == Json(execution->toStdString()) && id.is_string()
        && textOf(id) != _lastCompletedTurnId) {
        _lastCompletedTurnId = textOf(id);
        if (selected) {
            // Counts down from the end and reads i - 1, so the unsigned index never goes below
            // zero. With the turn starting at 3 and six messages, it looks at 5, 4 and 3.
            for (std::size_t i = selected->messages.size(); i > _turnStartIndex && i > 0; --i) {
                const Json &message = selected->messages[i - 1];
                const Json text = jsonMember(message, "text");
                // Blank answers are passed over, so the result is the turn's last answer with
                // visible text. If there is none, the earlier result stays.
                if (jsonMember(message, "role") == Json("assistant") && text.is_string()
                    && !QString::fromStdString(text.get<std::string>()).trimmed().isEmpty()) {
                    _resultTurnId = textOf(id);
                    _resultText = textOf(text);
                    _resultProjectId = selected->id;
                    ++_resultCount;
                    break;
                }
            }
        }
    }
    if (status == Json("failed")) {
        const Json message = jsonMember(jsonMember(turn, "error"), "message");
        _error = message.is_string() ? *textOf(message) : QStringLiteral("Ошибка выполнения");
    }
    // Done whatever the status, since an interrupted or failed turn may have changed files too.
    runDetached(refreshFiles());
    saveLater();
}

} // namespace quillon
