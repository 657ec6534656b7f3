// The controller's side of moving a long chat to a fresh engine thread:
// budgets and turn counts, the candidate thread, the proof that its first
// request is durable, re-adopting that request after a restart, keeping the
// answer of a refused move, and the final switch.
#include "workspace.h"

#include "browser_tools.h"

#include "crypto.h"
#include "errors.h"
#include "provider_session_rotation.h"
#include "runtime_switch.h"
#include "strict_json.h"
#include "visible_messages.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <set>

namespace quillon {

namespace {

const Json &member(const Json &object, const char *key)
{
    static const Json null;
    return object.is_object() && object.contains(key) ? object[key] : null;
}

Json textJson(const std::optional<QString> &text) { return text ? Json(text->toStdString()) : Json(nullptr); }

FormatError sentence(const char *text)
{
    const QString message = QString::fromUtf8(text);
    return FormatError(message, message);
}

Json unknownInspection() { return Json{{"state", "unknown"}, {"durable", false}}; }

bool allCompleted(const Json &turns)
{
    if (!turns.is_array() || turns.empty())
        return false;
    for (const Json &turn : turns) {
        if (!turn.is_object() || member(turn, "status") != Json("completed"))
            return false;
    }
    return true;
}

const QString kConfirmed = QStringLiteral("Результат внутреннего сеанса подтверждён");
const QString kRejectedKept = QStringLiteral("Ответ сохранён. Переход отклонён; можно продолжать исходный чат");

} // namespace

// ---- Budgets and turn counts ----

QString BrennikController::_runtimeBudgetKey() const
{
    const BrennikProject *selected = project();
    Json key = Json::array();
    key.push_back(selected ? Json(selected->id.toStdString()) : Json(nullptr));
    key.push_back(selected ? textJson(selected->threadId) : Json(nullptr));
    key.push_back(selected ? textJson(effectiveModel()) : Json(nullptr));
    return QString::fromStdString(key.dump());
}

void BrennikController::_observeRuntimeBudget(const Json &params)
{
    const BrennikProject *selected = project();
    if (!selected || !selected->threadId || !_activeTurnId
        || member(params, "threadId") != Json(selected->threadId->toStdString())
        || member(params, "turnId") != Json(_activeTurnId->toStdString()))
        return;
    const RuntimeContextBudget budget = RuntimeContextBudget::observe(member(params, "tokenUsage"));
    // Kept in the notification's own form; an unknown budget is stored as null.
    Json stored = nullptr;
    if (budget.known())
        stored = Json{{"last", {{"inputTokens", *budget.inputTokens()}, {"outputTokens", *budget.outputTokens()}}},
                      {"modelContextWindow", *budget.windowTokens()}};
    if (!_runtimeBudgets.is_object())
        _runtimeBudgets = Json::object();
    _runtimeBudgets[_runtimeBudgetKey().toStdString()] = std::move(stored);
    while (_runtimeBudgets.size() > kRuntimeBudgets)
        _runtimeBudgets.erase(_runtimeBudgets.begin());
}

RuntimeContextBudget BrennikController::runtimeContextBudget() const
{
    const std::string key = _runtimeBudgetKey().toStdString();
    if (!_runtimeBudgets.is_object() || !_runtimeBudgets.contains(key))
        return {};
    return RuntimeContextBudget::observe(_runtimeBudgets[key]);
}

void BrennikController::observeRuntimeHistory(const QString &projectId, const Json &thread)
{
    const BrennikProject *selected = project();
    if (!selected || selected->id != projectId || !selected->threadId
        || member(thread, "id") != Json(selected->threadId->toStdString()) || !member(thread, "turns").is_array())
        return;
    std::set<std::string> seen;
    for (const Json &turn : thread["turns"]) {
        const Json &id = member(turn, "id");
        const Json &status = member(turn, "status");
        if (!id.is_string() || id.get<std::string>().empty() || !seen.insert(id.get<std::string>()).second)
            return;
        if (status != Json("completed") && status != Json("failed") && status != Json("interrupted")
            && status != Json("inProgress"))
            return;
    }
    Json key = Json::array({selected->id.toStdString(), selected->threadId->toStdString()});
    const std::string text = key.dump();
    const qint64 count = qint64(thread["turns"].size());
    const qint64 stored = _runtimeTurns.contains(text) ? _runtimeTurns[text].get<qint64>() : 0;
    _runtimeTurns[text] = std::max(stored, count);
    while (_runtimeTurns.size() > kRuntimeTurnCounts)
        _runtimeTurns.erase(_runtimeTurns.begin());
}

qint64 BrennikController::currentRuntimeTurns() const
{
    const BrennikProject *selected = project();
    if (!selected)
        return 0;
    Json key = Json::array({Json(selected->id.toStdString()), textJson(selected->threadId)});
    const std::string text = key.dump();
    const qint64 stored = _runtimeTurns.contains(text) ? _runtimeTurns[text].get<qint64>() : 0;
    qint64 own = 0;
    for (const Json &message : selected->messages) {
        if (member(message, "role") != Json("user"))
            continue;
        const Json &thread = member(message, "provider_thread_id");
        if (thread.is_null() || thread == textJson(selected->threadId))
            ++own;
    }
    return std::max(stored, own);
}

// ---- The move ----

bool BrennikController::canRotateRuntime() const
{
    if (_disposed || !_connected || !_authenticated || _busy || _uncertain || _contextCompacting || _switchingProject
        || _connecting || _confirmationRequired || journalPending() || !_pendingRequests.empty()
        || nativeChatConfigured())
        return false;
    const BrennikProject *selected = project();
    return selected && selected->threadId && !isVscodeProject(selected->id);
}

QCoro::Task<Json> BrennikController::createRuntimeCandidate(QString projectId)
{
    if (!canRotateRuntime() || _selectedId != projectId)
        throw sentence("Рабочий разговор ещё занят");
    const QString profile = _profileDirectory;
    QPointer<BrennikController> alive(this);
    const std::optional<Json> bindings = co_await loadBrowserToolsConfig(profile);
    if (!alive || !canRotateRuntime() || _selectedId != projectId)
        throw sentence("Изменился рабочий разговор");
    const Json tools = engineThreadConfig(bindings ? *bindings : Json(nullptr));
    const QString folder = *projectDirectory();
    Json params = Json::object();
    params["cwd"] = folder.toStdString();
    if (!tools.is_null())
        params["config"] = tools;
    params["sandbox"] = "workspace-write";
    params["approvalPolicy"] = "on-request";
    params["approvalsReviewer"] = "user";
    if (!project()->directory)
        params["developerInstructions"] = developerInstructions().toStdString();
    if (const std::optional<QString> model = effectiveModel())
        params["model"] = model->toStdString();
    QPointer<BrennikController> self(this);
    const Json reply = co_await _bridge->request(QStringLiteral("thread/start"), params);
    if (!self || _selectedId != projectId || !canRotateRuntime()
        || member(member(reply, "thread"), "cwd") != Json(folder.toStdString()))
        throw sentence("Не подтверждён новый внутренний сеанс");
    co_return reply;
}

bool BrennikController::_runtimeRolloutIsDurable(const Json &thread) const
{
    const Json &path = member(thread, "path");
    if (!path.is_string() || !allCompleted(member(thread, "turns")))
        return false;
    const QString file = QString::fromStdString(path.get<std::string>());
    if (!QDir::isAbsolutePath(file))
        return false;
    const QFileInfo info(file);
    return info.exists() && info.isFile() && info.size() > 0;
}

QCoro::Task<bool> BrennikController::runtimeCandidateIsDurable(QString projectId, Json source)
{
    const BrennikProject *selected = project();
    if (!canRotateRuntime() || !selected || selected->id != projectId || member(source, "provider") != Json("codex")
        || member(source, "project") != Json(projectId.toStdString()) || !member(source, "thread").is_string()
        || member(source, "thread") == textJson(selected->threadId))
        co_return false;
    const QString folder = *projectDirectory();
    Json params = Json::object();
    params["threadId"] = source["thread"];
    params["includeTurns"] = true;
    QPointer<BrennikController> self(this);
    Json reply;
    try {
        reply = co_await _bridge->request(QStringLiteral("thread/read"), params);
    } catch (...) {
        co_return false;
    }
    if (!self || !canRotateRuntime() || _selectedId != projectId)
        co_return false;
    const Json &thread = member(reply, "thread");
    if (!thread.is_object() || member(thread, "id") != source["thread"] || member(thread, "cwd") != Json(folder.toStdString())
        || !member(thread, "path").is_string() || !allCompleted(member(thread, "turns")))
        co_return false;
    co_return _runtimeRolloutIsDurable(thread);
}

QCoro::Task<Json> BrennikController::inspectRuntimeFirstRequest(QString projectId, Json source, QString inputHash,
                                                                bool requireIdle)
{
    static const TextPattern hash(QStringLiteral("[a-f0-9]{64}"));
    const BrennikProject *selected = project();
    if (!selected || selected->id != projectId || member(source, "project") != Json(projectId.toStdString())
        || member(source, "provider") != Json("codex") || !member(source, "thread").is_string()
        || member(source, "thread") == textJson(selected->threadId) || !hash.matches(inputHash))
        co_return unknownInspection();
    const Json sourceThread = source["thread"];
    const QString folder = *projectDirectory();
    Json params = Json::object();
    params["threadId"] = sourceThread;
    params["includeTurns"] = true;
    QPointer<BrennikController> self(this);
    Json reply;
    try {
        reply = co_await _bridge->request(QStringLiteral("thread/read"), params);
    } catch (...) {
        co_return unknownInspection();
    }
    if (!self || _selectedId != projectId)
        co_return unknownInspection();
    const Json thread = member(reply, "thread");
    const Json &turns = member(thread, "turns");
    if (!thread.is_object() || member(thread, "id") != sourceThread || member(thread, "cwd") != Json(folder.toStdString())
        || !turns.is_array() || turns.size() != 1 || !turns[0].is_object() || !member(turns[0], "items").is_array()
        || !member(turns[0], "id").is_string())
        co_return unknownInspection();
    const Json turn = turns[0];
    int userMessages = 0;
    bool hashMatches = false;
    for (const Json &item : turn["items"]) {
        if (member(item, "type") != Json("userMessage"))
            continue;
        ++userMessages;
        const Json &content = member(item, "content");
        if (content.is_array() && content.size() == 1 && member(content[0], "type") == Json("text")
            && member(content[0], "text").is_string())
            hashMatches = resourceHash(QByteArray::fromStdString(content[0]["text"].get<std::string>())) == inputHash;
    }
    if (userMessages != 1 || !hashMatches)
        co_return unknownInspection();
    bool durable = false;
    if (member(turn, "status") == Json("completed")) {
        if (requireIdle)
            durable = co_await runtimeCandidateIsDurable(projectId, source);
        else
            durable = _runtimeRolloutIsDurable(thread);
    }
    if (!self)
        co_return unknownInspection();
    Json messages = Json::array();
    for (const Json &item : turn["items"]) {
        if (!item.is_object() || member(item, "type") != Json("agentMessage") || !member(item, "id").is_string()
            || !member(item, "text").is_string())
            continue;
        Json message = Json::object();
        message["role"] = "assistant";
        message["text"] = item["text"];
        message["itemId"] = item["id"];
        message["provider_thread_id"] = sourceThread;
        const Json identity = nativeMessageIdentity(turn["id"], Json("agentMessage"), item["id"]);
        for (const auto &[key, value] : identity.items())
            message[key] = value;
        messages.push_back(std::move(message));
    }
    Json result = Json::object();
    result["state"] = durable ? "completed" : "unknown";
    result["durable"] = durable;
    result["thread_id"] = sourceThread;
    result["turn_id"] = turn["id"];
    result["input_hash"] = inputHash.toStdString();
    result["messages"] = std::move(messages);
    co_return result;
}

qint64 BrennikController::_mergeRuntimeMessages(const QString &projectId, const Json &messages)
{
    BrennikProject *target = findProject(projectId);
    if (!target || !messages.is_array())
        return 0;
    qint64 added = 0;
    const std::size_t first = target->messages.size();
    for (const Json &message : messages) {
        const bool present = std::any_of(target->messages.begin(), target->messages.end(), [&](const Json &held) {
            return member(held, "provider_thread_id") == member(message, "provider_thread_id")
                   && member(held, "native_turn_id") == member(message, "native_turn_id")
                   && member(held, "itemId") == member(message, "itemId");
        });
        if (present)
            continue;
        target->messages.push_back(message);
        ++added;
    }
    if (added)
        noteMessagesChanged(first);
    return added;
}

void BrennikController::_clearStagedFirstRequest()
{
    _pendingRuntimeThread = std::nullopt;
    _pendingRuntimeProject = std::nullopt;
    _pendingInputHash = std::nullopt;
    _pendingRotation.reset();
}

QCoro::Task<bool> BrennikController::restoreRuntimeFirstRequest(std::shared_ptr<ProviderSessionRotation> rotation)
{
    rotation->guard();
    const std::optional<Json> state = rotation->read();
    const BrennikProject *selected = project();
    if (!state || !selected)
        throw RotationUncertain();
    const std::string phase = member(*state, "phase").get<std::string>();
    const int index = ProviderSessionRotation::phaseIndex(phase);
    const Json &source = member(member(*state, "plan"), "source");
    const Json &next = member(*state, "next_source");
    if (index < ProviderSessionRotation::phaseIndex("first_attempting")
        || index > ProviderSessionRotation::phaseIndex("native_committed")
        || member(source, "project") != Json(selected->id.toStdString()) || member(source, "thread") != textJson(selected->threadId)
        || member(next, "project") != Json(selected->id.toStdString()) || member(next, "provider") != Json("codex")
        || !member(next, "thread").is_string() || member(next, "thread") == textJson(selected->threadId)
        || !member(member(*state, "first_request"), "input_hash").is_string())
        throw RotationUncertain();
    const QString projectId = selected->id;
    const QString nextThread = QString::fromStdString(next["thread"].get<std::string>());
    const bool staged = _pendingRuntimeThread.has_value();
    if (staged && (_pendingRuntimeThread != nextThread || _pendingRuntimeProject != projectId))
        throw RotationUncertain();
    _pendingRuntimeThread = nextThread;
    _pendingRuntimeProject = projectId;
    _pendingRotation = rotation;
    _pendingInputHash = QString::fromStdString((*state)["first_request"]["input_hash"].get<std::string>());
    const Json &recordedTurn = member(*state, "first_turn_id");
    if (!staged) {
        // After a restart nothing proves the request's end yet.
        _uncertain = true;
        _activeTurnId = recordedTurn.is_string() ? std::optional<QString>(QString::fromStdString(recordedTurn.get<std::string>()))
                                                 : std::nullopt;
        notifyListeners();
    }
    QPointer<BrennikController> self(this);
    const Json result = co_await inspectRuntimeFirstRequest(projectId, next, *_pendingInputHash, false);
    if (!self)
        co_return false;
    rotation->guard();
    if (_selectedId != projectId || member(result, "state") != Json("completed") || member(result, "durable") != Json(true))
        co_return false;
    if (recordedTurn.is_string() && member(result, "turn_id") != recordedTurn)
        co_return false;
    const QString turnId = QString::fromStdString(result["turn_id"].get<std::string>());
    if (turnJournalBind)
        turnJournalBind(nextThread, turnId);
    if (turnJournalComplete)
        turnJournalComplete(nextThread, turnId);
    if (journalPending())
        co_return false;
    _busy = false;
    _uncertain = false;
    _activeTurnId = std::nullopt;
    _mergeRuntimeMessages(projectId, result["messages"]);
    co_await save();
    if (!self)
        co_return false;
    _phase = kConfirmed;
    bool confirmed = true;
    if (phase.rfind("first_", 0) == 0)
        confirmed = co_await reconcileRuntimeFirstRequest();
    if (!self)
        co_return false;
    notifyListeners();
    co_return confirmed;
}

QCoro::Task<bool> BrennikController::reconcileRuntimeFirstRequest()
{
    const BrennikProject *selected = project();
    if (!_pendingRotation || !selected || _pendingRuntimeProject != selected->id || !_pendingInputHash)
        throw RotationUncertain();
    const std::shared_ptr<ProviderSessionRotation> rotation = _pendingRotation;
    const std::optional<Json> state = rotation->read();
    if (!state)
        throw RotationUncertain();
    if (member(*state, "phase") == Json("rejected"))
        co_return co_await reconcileRejectedRuntimeFirstRequest(rotation);
    const QString projectId = selected->id;
    const QString inputHash = *_pendingInputHash;
    const Json &first = member(*state, "first_request");
    if (!member(first, "request_id").is_string())
        throw RotationUncertain();
    const QString requestId = QString::fromStdString(first["request_id"].get<std::string>());
    QPointer<BrennikController> self(this);
    ProviderSessionRotation::StartStep never = [](Json) -> QCoro::Task<Json> {
        // A reconciliation never sends the request again.
        throw RotationUncertain();
        co_return Json();
    };
    ProviderSessionRotation::InspectStep inspect = [self, projectId, inputHash](Json source) -> QCoro::Task<Json> {
        if (!self)
            co_return unknownInspection();
        co_return co_await self->inspectRuntimeFirstRequest(projectId, source, inputHash, true);
    };
    co_return co_await rotation->stageFirstRequest(requestId, inputHash, never, inspect);
}

bool BrennikController::_rejectedReconcileSafe(const QString &projectId) const
{
    return !_disposed && _selectedId == projectId && _connected && _authenticated && !_busy && !_nativeSubmitting
           && !nativeChatConfigured() && !(_uncertain && !_pendingRuntimeThread) && !_contextCompacting
           && !_switchingProject && !_connecting && !_confirmationRequired && !journalPending()
           && _pendingRequests.empty();
}

QCoro::Task<bool> BrennikController::reconcileRejectedRuntimeFirstRequest(std::shared_ptr<ProviderSessionRotation> rotation)
{
    const BrennikProject *selected = project();
    if (!selected || !rejectedRouteCheck || (_runtimeSwitch && !_runtimeSwitch->settled()))
        co_return false;
    const QString projectId = selected->id;
    if (!_rejectedReconcileSafe(projectId))
        co_return false;
    rotation->guard();
    const std::optional<Json> state = rotation->read();
    if (!state || member(*state, "phase") != Json("rejected") || !member(*state, "first_request").is_object()
        || !member(*state, "first_turn_id").is_string() || !member(*state, "next_source").is_object()
        || member(member(member(*state, "plan"), "source"), "project") != Json(projectId.toStdString())
        || member(member(member(*state, "plan"), "source"), "thread") != textJson(selected->threadId)
        || !member(member(*state, "first_request"), "input_hash").is_string() || !member(*state, "next_source")["thread"].is_string())
        co_return false;
    const Json next = (*state)["next_source"];
    const QString nextThread = QString::fromStdString(next["thread"].get<std::string>());
    const QString inputHash = QString::fromStdString((*state)["first_request"]["input_hash"].get<std::string>());
    const Json turnId = (*state)["first_turn_id"];
    const Json requestId = (*state)["request_id"];
    if (_pendingRuntimeThread
        && (_pendingRuntimeThread != nextThread || _pendingRuntimeProject != projectId || _pendingInputHash != inputHash))
        co_return false;

    auto pending = std::make_shared<RuntimeSwitch>();
    _runtimeSwitch = pending;
    QPointer<BrennikController> self(this);
    bool kept = false;
    std::exception_ptr failure;
    try {
        bool ok = co_await rejectedRouteCheck(rotation);
        if (ok && self && _rejectedReconcileSafe(projectId)) {
            const Json result = co_await inspectRuntimeFirstRequest(projectId, next, inputHash, false);
            rotation->guard();
            ok = self && _rejectedReconcileSafe(projectId) && member(result, "state") == Json("completed")
                 && member(result, "durable") == Json(true) && member(result, "thread_id") == next["thread"]
                 && member(result, "turn_id") == turnId && member(result, "input_hash") == Json(inputHash.toStdString());
            if (ok)
                ok = co_await rejectedRouteCheck(rotation);
            if (ok && self && _rejectedReconcileSafe(projectId)) {
                _mergeRuntimeMessages(projectId, result["messages"]);
                co_await save();
                rotation->guard();
                std::optional<Json> again;
                if (self && _rejectedReconcileSafe(projectId))
                    again = rotation->read();
                if (again && member(*again, "phase") == Json("rejected") && member(*again, "request_id") == requestId) {
                    Json record = Json::object();
                    record["schema"] = 1;
                    record["state"] = "retained_completed";
                    record["request_id"] = (*state)["first_request"]["request_id"];
                    record["input_hash"] = inputHash.toStdString();
                    record["thread_id"] = next["thread"];
                    record["turn_id"] = result["turn_id"];
                    (*again)["rejected_result"] = std::move(record);
                    co_await rotation->save(*again);
                    rotation->guard();
                    if (self && _rejectedReconcileSafe(projectId)) {
                        _clearStagedFirstRequest();
                        _uncertain = false;
                        _activeTurnId = std::nullopt;
                        _phase = kRejectedKept;
                        kept = true;
                    }
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && _runtimeSwitch == pending)
        _runtimeSwitch.reset();
    pending->complete();
    if (failure)
        std::rethrow_exception(failure);
    if (kept && self)
        notifyListeners();
    co_return kept;
}

QCoro::Task<> BrennikController::activateRuntime(QString projectId, Json state)
{
    BrennikProject *selected = mutableProject();
    const Json &old = member(member(member(state, "plan"), "source"), "thread");
    const Json &next = member(member(state, "next_source"), "thread");
    if (!selected || selected->id != projectId || !canRotateRuntime() || !old.is_string() || !next.is_string()
        || (textJson(selected->threadId) != old && textJson(selected->threadId) != next))
        throw sentence("Изменилась привязка разговора");
    if (textJson(selected->threadId) != next) {
        const QString oldThread = QString::fromStdString(old.get<std::string>());
        const QString nextThread = QString::fromStdString(next.get<std::string>());
        const Json &epoch = member(member(state, "native_receipt"), "epoch");
        if (!epoch.is_number_integer())
            throw sentence("Изменилась привязка разговора");
        for (Json &message : selected->messages) {
            if (!message.contains("provider_thread_id") || message["provider_thread_id"].is_null())
                message["provider_thread_id"] = old;
        }
        if (!selected->logicalThreadId)
            selected->logicalThreadId = oldThread;
        if (!selected->retiredThreads.contains(oldThread))
            selected->retiredThreads.append(oldThread);
        selected->threadId = nextThread;
        if (_pendingRuntimeThread == nextThread && _pendingRuntimeProject == projectId)
            _clearStagedFirstRequest();
        selected->runtimeEpoch = epoch.get<qint64>();
        const Json &memory = member(state["plan"], "memory_conversation");
        selected->memoryConversation =
            memory.is_string() ? std::optional<QString>(QString::fromStdString(memory.get<std::string>())) : std::nullopt;
        _currentThread = nextThread;
        ++_eventSerial;
        _historyRevisions.erase(projectId);
    }
    QPointer<BrennikController> self(this);
    co_await save();
    if (self)
        notifyListeners();
}

} // namespace quillon
