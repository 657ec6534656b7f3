// The controller's side of moving a long chat to a fresh engine thread:
// budgets and turn counts, the candidate thread, the proof that its first
// request is durable, re-adopting that request after a restart, keeping the
// answer of a refused move, and the final switch.
#include "workspace.h"

#include "browser_tools.h"

#include "crypto.h"
#include "errors.h"
#include "json_at.h"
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
        if (!turn.is_object() || jsonAt(turn, "status") != Json("completed"))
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
    key.push_back(selected ? rolloverText(selected->threadId) : Json(nullptr));
    key.push_back(selected ? rolloverText(effectiveModel()) : Json(nullptr));
    return QString::fromStdString(key.dump());
}

void BrennikController::_observeRuntimeBudget(const Json &params)
{
    const BrennikProject *selected = project();
    if (!selected || !selected->threadId || !_activeTurnId
        || jsonAt(params, "threadId") != Json(selected->threadId->toStdString())
        || jsonAt(params, "turnId") != Json(_activeTurnId->toStdString()))
        return;
    const RuntimeContextBudget budget = RuntimeContextBudget::observe(jsonAt(params, "tokenUsage"));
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
        || jsonAt(thread, "id") != Json(selected->threadId->toStdString()) || !jsonAt(thread, "turns").is_array())
        return;
    std::set<std::string> seen;
    for (const Json &turn : thread["turns"]) {
        const Json &id = jsonAt(turn, "id");
        const Json &status = jsonAt(turn, "status");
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
    Json key = Json::array({Json(selected->id.toStdString()), rolloverText(selected->threadId)});
    const std::string text = key.dump();
    const qint64 stored = _runtimeTurns.contains(text) ? _runtimeTurns[text].get<qint64>() : 0;
    qint64 own = 0;
    for (const Json &message : selected->messages) {
        if (jsonAt(message, "role") != Json("user"))
            continue;
        const Json &thread = jsonAt(message, "provider_thread_id");
        if (thread.is_null() || thread == rolloverText(selected->threadId))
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
        || jsonAt(jsonAt(reply, "thread"), "cwd") != Json(folder.toStdString()))
        throw sentence("Не подтверждён новый внутренний сеанс");
    co_return reply;
}

bool BrennikController::_runtimeRolloutIsDurable(const Json &thread) const
{
    const Json &path = jsonAt(thread, "path");
    if (!path.is_string() || !allCompleted(jsonAt(thread, "turns")))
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
    if (!canRotateRuntime() || !selected || selected->id != projectId || jsonAt(source, "provider") != Json("codex")
        || jsonAt(source, "project") != Json(projectId.toStdString()) || !jsonAt(source, "thread").is_string()
        || jsonAt(source, "thread") == rolloverText(selected->threadId))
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
    const Json &thread = jsonAt(reply, "thread");
    if (!thread.is_object() || jsonAt(thread, "id") != source["thread"] || jsonAt(thread, "cwd") != Json(folder.toStdString())
        || !jsonAt(thread, "path").is_string() || !allCompleted(jsonAt(thread, "turns")))
        co_return false;
    co_return _runtimeRolloutIsDurable(thread);
}

QCoro::Task<Json> BrennikController::inspectRuntimeFirstRequest(QString projectId, Json source, QString inputHash,
                                                                bool requireIdle)
{
    static const TextPattern hash(QStringLiteral("[a-f0-9]{64}"));
    const BrennikProject *selected = project();
    if (!selected || selected->id != projectId || jsonAt(source, "project") != Json(projectId.toStdString())
        || jsonAt(source, "provider") != Json("codex") || !jsonAt(source, "thread").is_string()
        || jsonAt(source, "thread") == rolloverText(selected->threadId) || !hash.matches(inputHash))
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
    const Json thread = jsonAt(reply, "thread");
    const Json &turns = jsonAt(thread, "turns");
    if (!thread.is_object() || jsonAt(thread, "id") != sourceThread || jsonAt(thread, "cwd") != Json(folder.toStdString())
        || !turns.is_array() || turns.size() != 1 || !turns[0].is_object() || !jsonAt(turns[0], "items").is_array()
        || !jsonAt(turns[0], "id").is_string())
        co_return unknownInspection();
    const Json turn = turns[0];
    int userMessages = 0;
    bool hashMatches = false;
    for (const Json &item : turn["items"]) {
        if (jsonAt(item, "type") != Json("userMessage"))
            continue;
        ++userMessages;
        const Json &content = jsonAt(item, "content");
        if (content.is_array() && content.size() == 1 && jsonAt(content[0], "type") == Json("text")
            && jsonAt(content[0], "text").is_string())
            hashMatches = resourceHash(QByteArray::fromStdString(content[0]["text"].get<std::string>())) == inputHash;
    }
    if (userMessages != 1 || !hashMatches)
        co_return unknownInspection();
    bool durable = false;
    if (jsonAt(turn, "status") == Json("completed")) {
        if (requireIdle)
            durable = co_await runtimeCandidateIsDurable(projectId, source);
        else
            durable = _runtimeRolloutIsDurable(thread);
    }
    if (!self)
        co_return unknownInspection();
    Json messages = Json::array();
    for (const Json &item : turn["items"]) {
        if (!item.is_object() || jsonAt(item, "type") != Json("agentMessage") || !jsonAt(item, "id").is_string()
            || !jsonAt(item, "text").is_string())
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
            return jsonAt(held, "provider_thread_id") == jsonAt(message, "provider_thread_id")
                   && jsonAt(held, "native_turn_id") == jsonAt(message, "native_turn_id")
                   && jsonAt(held, "itemId") == jsonAt(message, "itemId");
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
    const std::string phase = jsonAt(*state, "phase").get<std::string>();
    const int index = ProviderSessionRotation::phaseIndex(phase);
    const Json &source = jsonAt(jsonAt(*state, "plan"), "source");
    const Json &next = jsonAt(*state, "next_source");
    if (index < ProviderSessionRotation::phaseIndex("first_attempting")
        || index > ProviderSessionRotation::phaseIndex("native_committed")
        || jsonAt(source, "project") != Json(selected->id.toStdString()) || jsonAt(source, "thread") != rolloverText(selected->threadId)
        || jsonAt(next, "project") != Json(selected->id.toStdString()) || jsonAt(next, "provider") != Json("codex")
        || !jsonAt(next, "thread").is_string() || jsonAt(next, "thread") == rolloverText(selected->threadId)
        || !jsonAt(jsonAt(*state, "first_request"), "input_hash").is_string())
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
    const Json &recordedTurn = jsonAt(*state, "first_turn_id");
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
    if (_selectedId != projectId || jsonAt(result, "state") != Json("completed") || jsonAt(result, "durable") != Json(true))
        co_return false;
    if (recordedTurn.is_string() && jsonAt(result, "turn_id") != recordedTurn)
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
    if (jsonAt(*state, "phase") == Json("rejected"))
        co_return co_await reconcileRejectedRuntimeFirstRequest(rotation);
    const QString projectId = selected->id;
    const QString inputHash = *_pendingInputHash;
    const Json &first = jsonAt(*state, "first_request");
    if (!jsonAt(first, "request_id").is_string())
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
    if (!state || jsonAt(*state, "phase") != Json("rejected") || !jsonAt(*state, "first_request").is_object()
        || !jsonAt(*state, "first_turn_id").is_string() || !jsonAt(*state, "next_source").is_object()
        || jsonAt(jsonAt(jsonAt(*state, "plan"), "source"), "project") != Json(projectId.toStdString())
        || jsonAt(jsonAt(jsonAt(*state, "plan"), "source"), "thread") != rolloverText(selected->threadId)
        || !jsonAt(jsonAt(*state, "first_request"), "input_hash").is_string() || !jsonAt(*state, "next_source")["thread"].is_string())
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
            ok = self && _rejectedReconcileSafe(projectId) && jsonAt(result, "state") == Json("completed")
                 && jsonAt(result, "durable") == Json(true) && jsonAt(result, "thread_id") == next["thread"]
                 && jsonAt(result, "turn_id") == turnId && jsonAt(result, "input_hash") == Json(inputHash.toStdString());
            if (ok)
                ok = co_await rejectedRouteCheck(rotation);
            if (ok && self && _rejectedReconcileSafe(projectId)) {
                _mergeRuntimeMessages(projectId, result["messages"]);
                co_await save();
                rotation->guard();
                std::optional<Json> again;
                if (self && _rejectedReconcileSafe(projectId))
                    again = rotation->read();
                if (again && jsonAt(*again, "phase") == Json("rejected") && jsonAt(*again, "request_id") == requestId) {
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
    const Json &old = jsonAt(jsonAt(jsonAt(state, "plan"), "source"), "thread");
    const Json &next = jsonAt(jsonAt(state, "next_source"), "thread");
    if (!selected || selected->id != projectId || !canRotateRuntime() || !old.is_string() || !next.is_string()
        || (rolloverText(selected->threadId) != old && rolloverText(selected->threadId) != next))
        throw sentence("Изменилась привязка разговора");
    if (rolloverText(selected->threadId) != next) {
        const QString oldThread = QString::fromStdString(old.get<std::string>());
        const QString nextThread = QString::fromStdString(next.get<std::string>());
        const Json &epoch = jsonAt(jsonAt(state, "native_receipt"), "epoch");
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
        const Json &memory = jsonAt(state["plan"], "memory_conversation");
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
