/*
 * Keeps a ledger of token use, one row per root turn of the selected chat, fed by engine messages
 * and stored as JSON in the profile folder. A turn start opens a row and a part in it, usage
 * messages set the part's counts, _recount sums the parts, and completion of the active part ends
 * the row. The maps _rootRows, _partRows and _childThreads lead from thread and turn ids to row
 * keys. The stored file is read off the event loop and merged by _applyLoaded; until then changes
 * are only marked dirty, and afterwards they are saved after a short delay.
 */
#include "usage_accounting.h"

#include "async.h"
#include "atomic_file.h"
#include "clock.h"
#include "crypto.h"
#include "damaged_copies.h"
#include "network.h"
#include "shared_flight.h"
#include "strict_json.h"
#include "workspace.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <map>
#include <set>
#include <unordered_set>

namespace quillon {

const QString UsageAccounting::kFile = QStringLiteral("token-usage-v1.json");
const QString UsageAccounting::kDamagedStem = QStringLiteral("token-usage-v1");

namespace {

using Registry = std::vector<std::pair<QPointer<NetworkLink>, UsageAccounting *>>;

Registry &instances()
{
    static Registry registry;
    return registry;
}

// Also sweeps out entries whose link has been destroyed, since their QPointer has become null.
void forget(const UsageAccounting *instance)
{
    Registry &registry = instances();
    registry.erase(std::remove_if(registry.begin(), registry.end(),
                                  [instance](const auto &entry) { return entry.second == instance || !entry.first; }),
                   registry.end());
}

std::string str(const QString &value) { return value.toStdString(); }
QString qstr(const Json &value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

// Gives the fallback for a non-object, an absent member and a member that is not an integer, so a
// row with odd contents never makes the callers throw.
qint64 integer(const Json &object, const char *key, qint64 fallback = 0)
{
    if (!object.is_object())
        return fallback;
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<qint64>() : fallback;
}

bool hasValidCounts(const Json &row) { return usageCounts(row.value("counts", Json())).has_value(); }

// The status that a running row takes when its outcome can no longer be seen.
void markUnknown(Json &row)
{
    row["status"] = "unknown";
    row["quality"] = hasValidCounts(row) ? "partial" : "missing";
    row["revision"] = integer(row, "revision", 0) + 1;
}

} // namespace

// Holders of the same link share one instance. The first call creates it with one reference and
// later calls add one, so each acquire has to be paired with a release.
UsageAccounting *UsageAccounting::acquire(NetworkLink &link)
{
    Registry &registry = instances();
    registry.erase(std::remove_if(registry.begin(), registry.end(), [](const auto &entry) { return !entry.first; }),
                   registry.end());
    for (const auto &[held, instance] : registry) {
        if (held.data() == &link && !instance->_closed) {
            ++instance->_references;
            return instance;
        }
    }
    auto *instance = new UsageAccounting(link);
    registry.emplace_back(&link, instance);
    instance->_references = 1;
    return instance;
}

UsageAccounting::UsageAccounting(NetworkLink &link)
    : _link(&link), _controller(&link.controller()), _clock(&link.controller().clock())
{
    connect(&link, &NetworkLink::changed, this, &UsageAccounting::_linkChanged);
    // The link normally outlives its holders; if not, nothing more is recorded.
    connect(&link, &QObject::destroyed, this, [this] {
        if (!_closed)
            close();
    });
    // Without a bridge there is no subscription, and the instance then only loads, ticks and
    // saves.
    if (CodexBridge *bridge = link.controller().bridge())
        _events = bridge->subscribe([this](const Json &message) { _event(message); });
    _load();
    _tickTimer = _clock->createTimer();
    connect(_tickTimer.get(), &Timer::timeout, this, [this] {
        // A store that could not be written is tried again at the tick's pace only.
        if (_saveProblem && _dirty)
            _save();
        _detached(_tick(false));
    });
    _tickTimer->start(kTickMs, true);
}

UsageAccounting::~UsageAccounting() = default;

// The last release closes the instance and queues its deletion, so a holder must not use the
// pointer afterwards.
void UsageAccounting::release()
{
    --_references;
    if (_references <= 0 && !_closed)
        close();
}

void UsageAccounting::close()
{
    // Set first: from here _changed is silent, _scheduleSave arms no timer and resumed coroutines
    // give up. _save does not test this flag, so the last write below still happens.
    _closed = true;
    if (_tickTimer)
        _tickTimer->stop();
    if (_saveTimer)
        _saveTimer->stop();
    _events.cancel();
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
    forget(this);
    _save();
    // Deferred because close can run inside a signal handler connected to this very object, such
    // as the one for the link's destruction.
    deleteLater();
}

void UsageAccounting::_changed()
{
    if (!_closed)
        Q_EMIT changed();
}

void UsageAccounting::_detached(QCoro::Task<> task)
{
    runDetached(std::move(task));
}

double UsageAccounting::_now() const { return double(_clock->wallMillis()) / 1000.0; }

// Names who is looking: server, network and device joined by bars. There is none unless the link
// is signed in, trusted and in a network; a missing device id only leaves the last part empty.
std::optional<QString> UsageAccounting::identity() const
{
    if (!_link || !_link->signedIn() || !_link->trusted() || !_link->networkId())
        return std::nullopt;
    return _link->serverBase() + u'|' + *_link->networkId() + u'|' + _link->deviceId().value_or(QString());
}

// The same conditions as identity but without the device, so the scope put into row keys depends
// on server and network alone.
std::optional<QString> UsageAccounting::_uploadScope() const
{
    if (!_link || !_link->signedIn() || !_link->trusted() || !_link->networkId())
        return std::nullopt;
    return _link->serverBase() + u'|' + *_link->networkId();
}

// The live scope comes first. While the link cannot give one, the remembered scope still serves if
// the link's device id equals the remembered one, so turns go on being recorded offline; another
// device gets none.
std::optional<QString> UsageAccounting::_scope() const
{
    if (const std::optional<QString> scope = _uploadScope())
        return scope;
    if (_link && _storedDevice && _link->deviceId() == _storedDevice)
        return _storedScope;
    return std::nullopt;
}

QString UsageAccounting::_filePath() const
{
    return _controller ? QDir(_controller->profileDirectory()).filePath(kFile) : QString();
}

void UsageAccounting::_linkChanged()
{
    if (_closed)
        return;
    // Permission to view belongs to the identity it was given for, so any change, including
    // signing out, withdraws it at once.
    if (identity() != _accessIdentity && _canView) {
        _canView = false;
        _changed();
    }
    // Remembered only while an identity exists. Signing out therefore leaves the last valid pair
    // in place for _scope to fall back on.
    if (identity()) {
        _storedScope = _uploadScope();
        _storedDevice = _link->deviceId();
    }
    _detached(_tick(false));
}

void UsageAccounting::_touch(const QString &key)
{
    const std::string id = str(key);
    // Indexing with an absent key would insert an empty row, hence the test before it.
    if (!_rows.contains(id))
        return;
    Json &row = _rows[id];
    row["revision"] = integer(row, "revision", 0) + 1;
    _scheduleSave();
}

// Raising the generation also makes a read already under way discard its answer, which may
// describe the previous account.
void UsageAccounting::_dropAccount()
{
    ++_accountGeneration;
    _account.reset();
    _accountUntil = 0;
}

// ---- engine messages ----

void UsageAccounting::_event(const Json &message)
{
    if (_closed || !_link || _link->controlOnly() || !message.is_object())
        return;
    const std::string method = message.value("method", Json()).is_string() ? message["method"].get<std::string>() : "";
    const Json params = message.value("params", Json()).is_object() ? message["params"] : Json::object();

    if (method == "account/updated" || method == "account/login/completed") {
        _accountChanged();
        return;
    }
    if (method == "bridge/disconnected") {
        _engineLost();
        return;
    }
    if (method == "thread/started") {
        _threadStarted(params.value("thread", Json()));
        return;
    }
    const Json threadValue = params.value("threadId", Json());
    if (!threadValue.is_string())
        return;
    const QString thread = qstr(threadValue);
    const Json turnObject = params.value("turn", Json());
    // Handled before the lookups below because this message creates the entries they search.
    if (method == "turn/started" && turnObject.is_object() && turnObject.value("id", Json()).is_string()) {
        _turnStarted(thread, turnObject);
        return;
    }

    // The other messages belong to a turn's part, else to the thread's row.
    std::optional<QString> turnId;
    if (params.value("turnId", Json()).is_string())
        turnId = qstr(params["turnId"]);
    else if (turnObject.is_object() && turnObject.value("id", Json()).is_string())
        turnId = qstr(turnObject["id"]);
    std::optional<QString> partKey;
    // A part is named by thread and turn together: thread t1 with turn u2 gives "t1:u2". The same
    // form is rebuilt when stored rows are loaded.
    if (turnId)
        partKey = thread + u':' + *turnId;
    std::optional<QString> key;
    // The exact part wins. The thread's latest root row serves messages without a turn id or with
    // a turn that was not seen starting.
    if (partKey && _partRows.count(*partKey))
        key = _partRows[*partKey];
    else if (_rootRows.count(thread))
        key = _rootRows[thread];
    // Pruning and size fitting remove rows without cleaning the lookup maps, so a key found there
    // may be stale and then counts as no row.
    if (key && !_rows.contains(str(*key)))
        key.reset();

    if (method == "thread/tokenUsage/updated") {
        // Passed on even without a row: the thread's total still has to be remembered as the base
        // for its next turn.
        _tokenUsage(params.value("tokenUsage", Json()), thread, turnId, partKey, key);
        return;
    }
    if (!key)
        return;
    Json &row = _rows[str(*key)];
    if (method == "model/rerouted") {
        row["mixed_models"] = true;
        _touch(*key);
        return;
    }
    if (method == "item/started" || method == "item/completed") {
        _agentItem(row, *key, params.value("item", Json()));
        return;
    }
    if (method == "turn/completed")
        _turnCompleted(row, *key, thread, partKey, turnObject);
}

// Running rows keep the account they began with, or become mixed.
void UsageAccounting::_accountChanged()
{
    // The cached account is dropped first, so the bindings started below cannot be answered from
    // it.
    _dropAccount();
    std::vector<QString> binding;
    for (auto &[key, row] : _rows.items()) {
        if (row.value("status", Json()) != "running")
            continue;
        const Json account = row.value("ai_account", Json());
        if (account.is_object() && account.value("state", Json()) == "observed") {
            row["ai_account"] = Json{{"state", "mixed"}};
            row["revision"] = integer(row, "revision", 0) + 1;
            _scheduleSave();
        } else {
            // Collected first and bound after the loop, because binding works on _rows itself and
            // must not change it during this iteration.
            binding.push_back(QString::fromStdString(key));
        }
    }
    for (const QString &key : binding)
        _detached(_bindAIAccount(key));
}

// With the engine gone no completion message can arrive for the running rows, so they become
// unknown rather than staying open.
void UsageAccounting::_engineLost()
{
    _dropAccount();
    for (auto &[key, row] : _rows.items()) {
        if (row.value("status", Json()) == "running") {
            markUnknown(row);
            _scheduleSave();
        }
    }
}

// A child thread counts to its parent's row.
void UsageAccounting::_threadStarted(const Json &thread)
{
    if (!thread.is_object() || !thread.value("id", Json()).is_string()
        || !thread.value("parentThreadId", Json()).is_string())
        return;
    // Only a parent that already has a root row passes its key on; the child's turns then become
    // further parts of that same row.
    const auto parent = _rootRows.find(qstr(thread["parentThreadId"]));
    if (parent != _rootRows.end())
        _childThreads[qstr(thread["id"])] = parent->second;
}

// A turn of the selected chat opens its row (or a child thread's part of
// it); each turn is one part of the row.
void UsageAccounting::_turnStarted(const QString &thread, const Json &turnObject)
{
    const QString turn = qstr(turnObject["id"]);
    QString key;
    const auto child = _childThreads.find(thread);
    if (child != _childThreads.end()) {
        key = child->second;
    } else {
        const BrennikProject *project = _controller ? _controller->project() : nullptr;
        const std::optional<QString> scope = _scope();
        // Turns of other chats, and turns for which no scope is known, open no row.
        if (!project || project->threadId != thread || !scope)
            return;
        const QString root = turnObject.value("rootTurnId", Json()).is_string() ? qstr(turnObject["rootTurnId"]) : turn;
        const QString requestId = resourceHash((thread + u':' + root).toUtf8());
        // The request id hashes thread and root turn. Turns u1 and u2 of thread t1 that both name
        // u1 as root hash "t1:u1", so they share one row with two parts; a turn without a root id
        // is its own root.
        key = *scope + u':' + requestId;
        _rootRows[thread] = key;
        if (!_rows.contains(str(key)))
            _newRow(key, requestId, thread, root);
    }
    // A child thread can still point to a row that has since been removed; its turn is then
    // ignored.
    if (!_rows.contains(str(key)))
        return;
    Json &row = _rows[str(key)];
    const QString partKey = thread + u':' + turn;
    _partRows[partKey] = key;
    // Only turns on the row's own thread become the active part, reopen the row or count as
    // segments. Child turns just add their tokens.
    const bool onRoot = row.value("_thread", Json()) == Json(str(thread));
    if (onRoot)
        row["_active_part"] = str(partKey);
    if (!row["_parts"].is_object())
        row["_parts"] = Json::object();
    // A repeated start keeps the part as it is. Replacing it would lose its base and counts, and
    // the segment would be counted twice.
    if (row["_parts"].contains(str(partKey)))
        return;
    const auto total = _threadTotals.find(thread);
    Json part = Json::object();
    part["thread"] = str(thread);
    part["turn"] = str(turn);
    // The thread's total before this turn. If no total was seen yet the base stays null and
    // base_known false, and _tokenUsage derives one from the first usage message.
    part["base"] = total != _threadTotals.end() ? total->second : Json();
    part["base_known"] = total != _threadTotals.end();
    row["_parts"][str(partKey)] = part;
    if (onRoot) {
        row["segments"] = integer(row, "segments", 0) + 1;
        // A later turn of the same root reopens a row that an earlier one had ended.
        row["status"] = "running";
        row["ended_at"] = nullptr;
    }
    _touch(key);
    _detached(_bindAIAccount(key));
}

// The thread's running total; a part counts what grew since its base.
void UsageAccounting::_tokenUsage(const Json &usage, const QString &thread, const std::optional<QString> &turnId,
                                  const std::optional<QString> &partKey, const std::optional<QString> &key)
{
    if (!usage.is_object())
        return;
    const std::optional<Json> total = usageCounts(usage.value("total", Json()));
    const std::optional<Json> last = usageCounts(usage.value("last", Json()));
    if (!total || !last)
        return;
    // Recorded before the row test, so totals of turns without a row still give the next turn a
    // known base.
    _threadTotals[thread] = *total;
    if (!key || !partKey)
        return;
    Json &row = _rows[str(*key)];
    if (!row["_parts"].is_object())
        row["_parts"] = Json::object();
    Json part = row["_parts"].value(str(*partKey), Json::object());
    if (!part.is_object())
        part = Json::object();
    std::optional<Json> base = usageCounts(part.value("base", Json()));
    if (!base)
        base = _difference(*total, *last);
    if (!base)
        return;
    const std::optional<Json> counts = _difference(*total, *base);
    if (!counts) {
        // No difference can be formed from these totals: the part keeps its previous counts and
        // the row is marked as incomplete.
        row["quality"] = "partial";
    } else {
        part["thread"] = str(thread);
        part["turn"] = str(*turnId);
        part["base"] = *base;
        part["counts"] = *counts;
        part["quality"] = part.value("base_known", Json()) == Json(true) ? "reported" : "partial";
        // The largest input of a single step, not a sum; _recount carries the maximum over the
        // parts into the row.
        part["max_input"] = std::max(integer(part, "max_input", 0), (*last)["input_tokens"].get<qint64>());
        row["_parts"][str(*partKey)] = part;
        _recount(row);
    }
    _touch(*key);
}

// Agents the turn starts count to its row; their counts are only partly known.
void UsageAccounting::_agentItem(Json &row, const QString &key, const Json &item)
{
    if (!item.is_object() || item.value("type", Json()) != "collabAgentToolCall")
        return;
    const Json receivers = item.value("receiverThreadIds", Json());
    if (receivers.is_array()) {
        for (const Json &receiver : receivers) {
            // The receivers are mapped to the row before their turns start, so _turnStarted treats
            // those turns as parts of it.
            if (receiver.is_string())
                _childThreads[qstr(receiver)] = key;
        }
    }
    // This flag lasts: it keeps _recount from raising the row back to "reported" even when every
    // known part is complete.
    row["_has_children"] = true;
    row["quality"] = hasValidCounts(row) ? "partial" : "missing";
    _touch(key);
}

// Only the row's own active part ends it.
void UsageAccounting::_turnCompleted(Json &row, const QString &key, const QString &thread,
                                     const std::optional<QString> &partKey, const Json &turnObject)
{
    // Completions of child threads and of earlier turns on the same thread fail this test and
    // leave the row running.
    if (row.value("_thread", Json()) != Json(str(thread)) || !partKey
        || row.value("_active_part", Json()) != Json(str(*partKey)))
        return;
    const Json status = turnObject.is_object() ? turnObject.value("status", Json()) : Json();
    // Any other status is not taken as an end.
    if (status != "completed" && status != "failed" && status != "interrupted")
        return;
    row["status"] = status;
    const Json startedAt = row.value("started_at", Json());
    const double started = startedAt.is_number() ? startedAt.get<double>() : 0.0;
    // The wall clock can be set back during a turn. A row started at 100 and ended at 95 gets 100,
    // so its duration is never negative.
    row["ended_at"] = std::max(_now(), started);
    _touch(key);
    _detached(_audit(key));
    _detached(_tick(true));
}

void UsageAccounting::_newRow(const QString &key, const QString &requestId, const QString &thread, const QString &rootTurn)
{
    const BrennikProject *project = _controller ? _controller->project() : nullptr;
    QStringList said;
    if (project) {
        for (const Json &message : project->messages) {
            if (message.is_object() && message.value("role", Json()) == "user" && message.value("text", Json()).is_string())
                said.push_back(qstr(message["text"]));
        }
    }
    // Only the latest 40 user messages go into naming the operation, which bounds the work for a
    // long chat.
    if (said.size() > 40)
        said = said.mid(said.size() - 40);
    const QStringList files = _controller ? _controller->files() : QStringList();
    Json row = Json::object();
    row["request_id"] = str(requestId);
    row["revision"] = 1;
    row["started_at"] = _now();
    row["ended_at"] = nullptr;
    row["status"] = "running";
    row["operation"] = str(usageConversationOperation(said, files));
    row["_category_version"] = 2;
    row["ai_account"] = nullptr;
    // Marks a row made here; _bindAIAccount refuses rows without it.
    row["_ai_binding_origin"] = true;
    row["model"] = str(_safeModel(_controller ? _controller->shownModel().value_or(QString()) : QString()));
    row["provider"] = "";
    row["quality"] = "missing";
    row["counts"] = nullptr;
    row["max_step_input_tokens"] = 0;
    row["mixed_models"] = false;
    // Starts at zero because _turnStarted adds one for each new part on the root thread, including
    // the first.
    row["segments"] = 0;
    row["_scope"] = str(_scope().value_or(QString()));
    row["_thread"] = str(thread);
    row["_turn"] = str(rootTurn);
    row["_parts"] = Json::object();
    row["_ack"] = 0;
    _rows[str(key)] = std::move(row);
    _scheduleSave();
}

// Rebuilds the row's counts from its parts. A part without valid counts is skipped but makes the
// result partial, and the largest step starts from the stored value, so it can only grow.
void UsageAccounting::_recount(Json &row)
{
    static const char *fields[] = {"input_tokens", "cached_input_tokens", "cache_write_input_tokens",
                                   "output_tokens", "reasoning_output_tokens", "total_tokens"};
    Json sum = _zero();
    bool complete = true;
    bool any = false;
    qint64 largest = integer(row, "max_step_input_tokens", 0);
    const Json parts = row.value("_parts", Json());
    if (parts.is_object()) {
        for (const auto &[partKey, part] : parts.items()) {
            const std::optional<Json> counts = part.is_object() ? usageCounts(part.value("counts", Json())) : std::nullopt;
            if (!counts) {
                complete = false;
                continue;
            }
            if (part.value("quality", Json()) != "reported")
                complete = false;
            any = true;
            for (const char *field : fields)
                sum[field] = sum[field].get<qint64>() + (*counts)[field].get<qint64>();
            largest = std::max(largest, integer(part, "max_input", 0));
        }
    }
    row["max_step_input_tokens"] = largest;
    const std::optional<Json> stored = usageCounts(row.value("counts", Json()));
    if (!any) {
        // No part has counts, so there is nothing to sum: counts already in the row stay, but only
        // as partial.
        row["quality"] = stored ? "partial" : "missing";
        return;
    }
    // The sum of valid parts can overflow the per-count limit: it is then no record.
    const std::optional<Json> summed = usageCounts(sum);
    if (!summed) {
        row["quality"] = "partial";
        return;
    }
    // Recorded use never goes down. If the row holds 900 input tokens and the parts sum to 700,
    // one larger field is enough to keep all stored counts and mark the row partial.
    bool storedLarger = false;
    if (stored) {
        for (const char *field : fields)
            storedLarger = storedLarger || (*stored)[field].get<qint64>() > (*summed)[field].get<qint64>();
    }
    if (!stored || !storedLarger) {
        row["counts"] = *summed;
        row["quality"] = complete && row.value("_has_children", Json()) != Json(true) ? "reported" : "partial";
    } else {
        row["quality"] = "partial";
    }
}

// ---- engine account ----

namespace {

// Ends when the flight lands or the clock's limit passes, whichever is first.
struct FlightOrTimeout {
    // Owned by the awaiter, while the callbacks hold it only weakly. Once the waiting coroutine's
    // frame is destroyed the lock fails and its handle is not used.
    struct State {
        std::shared_ptr<SharedFlight> flight;
        std::unique_ptr<Timer> timer;
        bool ended = false;
        std::vector<QMetaObject::Connection> links;
    };
    std::shared_ptr<State> state;

    FlightOrTimeout(std::shared_ptr<SharedFlight> flight, Clock &clock, qint64 limitMs) : state(std::make_shared<State>())
    {
        state->flight = std::move(flight);
        state->timer = clock.createTimer();
        state->timer->start(limitMs, false);
    }
    // A flight that has already landed is not waited for; its finished signal would not come
    // again.
    bool await_ready() const noexcept { return state->flight->done(); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        std::weak_ptr<State> weak = state;
        const auto end = [weak, handle] {
            const std::shared_ptr<State> held = weak.lock();
            if (!held || held->ended)
                return;
            // Landing and timeout can both fire. The flag lets only the first through, since
            // resuming the same suspension twice is undefined.
            held->ended = true;
            for (const auto &link : held->links)
                QObject::disconnect(link);
            held->timer->stop();
            // Resumed from the loop, never from inside the emitter.
            QTimer::singleShot(0, [handle] { handle.resume(); });
        };
        state->links.push_back(QObject::connect(state->flight.get(), &SharedFlight::finished, end));
        state->links.push_back(QObject::connect(state->timer.get(), &Timer::timeout, end));
    }
    void await_resume() const noexcept {}
};

} // namespace

// Gives the engine's account, or nothing when the engine cannot be asked, the wait runs out or the
// account changed meanwhile. fresh skips the cached answer but still joins a read in flight, so
// parallel bindings send one request.
QCoro::Task<std::optional<Json>> UsageAccounting::_readAIAccount(bool fresh)
{
    if (_closed || !_link || _link->controlOnly() || !_controller || !_controller->connected() || !_controller->bridge())
        co_return std::nullopt;
    if (!fresh && _account && _clock->wallMillis() < _accountUntil) {
        // A named copy: this compiler loses a member handed to co_return.
        std::optional<Json> cached = _account;
        co_return cached;
    }
    QPointer<UsageAccounting> self(this);
    if (!_accountRead || _accountRead->done()) {
        auto result = std::make_shared<std::optional<Json>>();
        // Remembered before the wait: _dropAccount raises the counter, and an answer from before
        // the change is then refused below.
        const qint64 generation = _accountGeneration;
        CodexBridge *bridge = _controller->bridge();
        auto read = [](QPointer<CodexBridge> bridge, std::shared_ptr<std::optional<Json>> result) -> QCoro::Task<> {
            if (!bridge)
                throw UserError(QStringLiteral("Соединение закрыто"));
            Json params = Json::object();
            params["refreshToken"] = false;
            QCoro::Task<Json> asking = bridge->request(QStringLiteral("account/read"), params);
            const Json reply = co_await std::move(asking);
            *result = usageAIAccount(reply.is_object() ? reply.value("account", Json()) : Json());
        };
        _accountReadResult = result;
        _accountRead = SharedFlight::launch(read(QPointer<CodexBridge>(bridge), result));
        std::shared_ptr<SharedFlight> flight = _accountRead;
        FlightOrTimeout waiting(flight, *_clock, kAccountReadMs);
        co_await waiting;
        if (!self || self->_closed || !flight->done() || self->_accountGeneration != generation || !*result) {
            // A read that outlasted the limit is let go so that the next call starts a new one.
            // The comparison leaves a newer read, started by someone else during the wait, alone.
            if (self && self->_accountRead == flight && !flight->done())
                self->_accountRead.reset();
            co_return std::nullopt;
        }
        self->_account = **result;
        self->_accountUntil = self->_clock->wallMillis() + kAccountCacheMs;
        std::optional<Json> fetched = self->_account;
        co_return fetched;
    }
    // Joins the read in flight.
    std::shared_ptr<SharedFlight> flight = _accountRead;
    std::shared_ptr<std::optional<Json>> result = _accountReadResult;
    const qint64 generation = _accountGeneration;
    FlightOrTimeout waiting(flight, *_clock, kAccountReadMs);
    co_await waiting;
    if (!self || self->_closed || !flight->done() || self->_accountGeneration != generation || !*result)
        co_return std::nullopt;
    std::optional<Json> joined = *result;
    co_return joined;
}

// Ties a row to the account the engine reports. It runs at each new part and again after an
// account change for running rows that have no observed account yet.
QCoro::Task<> UsageAccounting::_bindAIAccount(QString key)
{
    const std::string id = str(key);
    if (!_rows.contains(id))
        co_return;
    {
        const Json &row = _rows[id];
        const Json account = row.value("ai_account", Json());
        // Rows of another scope and rows already mixed are left alone: mixed is final, since a
        // later single answer cannot undo two accounts. An absent scope equals no text, so it ends
        // here too.
        if (row.value("_ai_binding_origin", Json()) != Json(true) || qstr(row.value("_scope", Json())) != _scope()
            || (account.is_object() && account.value("state", Json()) == "mixed"))
            co_return;
    }
    QPointer<UsageAccounting> self(this);
    const std::optional<Json> record = co_await _readAIAccount(true);
    // Everything tested before the wait is tested again, since rows may have been removed and the
    // scope may have changed in between.
    if (!self || self->_closed || !record || !self->_rows.contains(id))
        co_return;
    // Looked up anew, because a reference taken before the wait may no longer point to this row.
    Json &row = self->_rows[id];
    if (qstr(row.value("_scope", Json())) != self->_scope())
        co_return;
    const Json account = row.value("ai_account", Json());
    // A row with an observed account takes the new record if the ids match and becomes mixed if
    // they differ. A row with no account takes the record as it is.
    if (account.is_object() && account.value("state", Json()) == "observed") {
        if (record->value("state", Json()) == "observed" && record->value("id", Json()) == account.value("id", Json()))
            row["ai_account"] = *record;
        else
            row["ai_account"] = Json{{"state", "mixed"}};
    } else if (!account.is_object()) {
        row["ai_account"] = *record;
    }
    self->_touch(key);
}

// ---- the store ----

// The stored rows as the queue takes them, made off the event loop: every row
// checked once, running rows made unknown, old categories flagged and the
// thread and part lookups built, so that the loop only swaps them in.
struct UsageLoadedStore {
    // While this is false the other members mean nothing, and _applyLoaded treats an existing file
    // as damaged.
    bool readable = false;
    bool damaged = false; // a stored row was not taken
    bool dirty = false;   // a taken row changed on the way in
    std::optional<QString> scope;
    std::optional<QString> device;
    Json rows = Json::object();
    std::map<QString, QString> rootRows;
    std::map<QString, QString> partRows;
};

namespace {

using RowContainer = Json::object_t::Container;

// Exposes the ordered object as the vector it is built on. Appending there skips the object's
// search for an equal key, so callers must make sure that keys are unique.
RowContainer &containerOf(Json &rows) { return static_cast<RowContainer &>(rows.get_ref<Json::object_t &>()); }

// A stored row the queue takes, as it takes it: running rows become unknown,
// finished rows of an old category rule are flagged. False when not sound.
bool takeStoredRow(UsageLoadedStore &loaded, const std::string &key, Json &row)
{
    if (!usageKeepStoredRow(row))
        return false;
    // The status is a text (checked); marking a row changes its members, so
    // nothing found in it before is used after.
    const std::string &status = row.find("status")->get_ref<const std::string &>();
    bool unknown = status == "unknown";
    // No engine turn survives a restart, so a row stored as running can never be completed;
    // marking it dirty gets the new status written back.
    if (status == "running") {
        markUnknown(row);
        loaded.dirty = true;
        unknown = true;
    } else if (status == "completed" || status == "failed" || status == "interrupted") {
        const auto version = row.find("_category_version");
        if (version == row.end() || *version != Json(2))
            row["_reclassify"] = true;
    }
    const QString rowKey = QString::fromStdString(key);
    // Only unknown rows stay reachable by thread, so late messages without a known part can still
    // find them. Among several for one thread, the last stored wins.
    if (unknown)
        loaded.rootRows[QString::fromStdString(row["_thread"].get_ref<const std::string &>())] = rowKey;
    std::string partKey;
    for (const auto &[name, part] : row["_parts"].items()) {
        if (!part.is_object())
            continue;
        const auto thread = part.find("thread");
        const auto turn = part.find("turn");
        // A part without textual ids gets no lookup entry, but the row itself is still taken.
        if (thread == part.end() || !thread->is_string() || turn == part.end() || !turn->is_string())
            continue;
        partKey = thread->get_ref<const std::string &>();
        partKey += ':';
        partKey += turn->get_ref<const std::string &>();
        loaded.partRows[QString::fromStdString(partKey)] = rowKey;
    }
    return true;
}

UsageLoadedStore takeStoredRows(Json stored)
{
    UsageLoadedStore loaded;
    if (!usageStoreReadable(stored))
        return loaded;
    loaded.readable = true;
    const Json scope = stored.value("scope", Json());
    const Json device = stored.value("device", Json());
    loaded.scope = scope.is_string() ? std::optional<QString>(qstr(scope)) : std::nullopt;
    loaded.device = device.is_string() ? std::optional<QString>(qstr(device)) : std::nullopt;
    Json &rows = stored["rows"];
    RowContainer &from = containerOf(rows);
    // Refusals are noted by position first, so the rows are rebuilt into a new object only if at
    // least one was refused.
    std::vector<bool> refused(from.size(), false);
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (!takeStoredRow(loaded, from[i].first, from[i].second)) {
            refused[i] = true;
            loaded.damaged = true;
        }
    }
    if (!loaded.damaged) {
        // Every row taken: the parsed rows become the queue's as they are.
        loaded.rows = std::move(rows);
        return loaded;
    }
    // Reserved: a row with its const key cannot be moved, so each growth of
    // the container would copy every row taken so far.
    RowContainer &into = containerOf(loaded.rows);
    into.reserve(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (!refused[i])
            into.emplace_back(from[i].first, std::move(from[i].second));
    }
    return loaded;
}

// The loaded lookups join those made in memory, which are newer and win.
void adoptLookups(std::map<QString, QString> &held, std::map<QString, QString> &loaded)
{
    for (const auto &[key, value] : held)
        loaded.insert_or_assign(key, value);
    // After the insertions the loaded map holds both sets with the held values on top, and the
    // swap makes it the live one.
    held.swap(loaded);
}

} // namespace

void UsageAccounting::_load()
{
    const QString path = _filePath();
    const QString root = _controller ? _controller->profileDirectory() : QString();
    auto reading = [](QPointer<UsageAccounting> self, QString filePath, QString folder) -> QCoro::Task<> {
        // Locals: the lambda below must not capture the coroutine's parameters.
        const QString path = filePath;
        const QString root = folder;
        auto loaded = std::make_shared<UsageLoadedStore>();
        auto present = std::make_shared<bool>(false);
        auto link = std::make_shared<bool>(false);
        // Runs on another thread, so it touches only its copied paths and the shared results,
        // never this object.
        std::function<void()> job = [path, root, loaded, present, link] {
            const QFileInfo info(path);
            *link = info.isSymLink();
            *present = info.exists() || *link;
            if (!*present || *link)
                return;
            try {
                const std::optional<QByteArray> bytes = readFileNoLinks(path, kMaxStoreBytes, root);
                if (bytes)
                    *loaded = takeStoredRows(parseStrictJson(std::string_view(bytes->constData(), std::size_t(bytes->size())),
                                                             std::size_t(kMaxStoreBytes)));
            } catch (...) {
                *loaded = UsageLoadedStore();
            }
        };
        co_await runOffLoop(std::move(job));
        // The instance may have been closed or deleted during the read; its result is then
        // dropped.
        if (!self || self->_closed)
            co_return;
        // A link in place is never copied or replaced; everything else that
        // exists and was not taken is kept aside before the next save.
        self->_applyLoaded(*loaded, *present && !*link);
    };
    _detached(reading(QPointer<UsageAccounting>(this), path, root));
}

void UsageAccounting::_applyLoaded(UsageLoadedStore &loaded, bool present)
{
    // A file that exists but was unreadable counts as damaged. A readable one does so only if some
    // row was refused, and an absent one does not.
    bool damaged = present;
    if (loaded.readable) {
        damaged = loaded.damaged;
        _storedScope = loaded.scope;
        _storedDevice = loaded.device;
        if (loaded.dirty)
            _dirty = true;
        if (_rows.empty()) {
            _rows = std::move(loaded.rows);
        } else {
            // Rows made in memory before the load ended win over stored
            // rows of the same key, and stay first.
            std::unordered_set<std::string> held;
            for (const auto &[key, row] : _rows.items())
                held.insert(key);
            std::set<QString> skipped;
            RowContainer &ordered = containerOf(_rows);
            ordered.reserve(ordered.size() + loaded.rows.size());
            for (auto &[key, row] : containerOf(loaded.rows)) {
                if (held.count(key))
                    skipped.insert(QString::fromStdString(key));
                else
                    ordered.emplace_back(key, std::move(row));
            }
            if (!skipped.empty()) {
                // A skipped stored row's lookups go with it. Otherwise its old threads and parts
                // would lead to the row made in memory under the same key.
                const auto ofSkipped = [&skipped](const auto &entry) { return skipped.count(entry.second) > 0; };
                std::erase_if(loaded.rootRows, ofSkipped);
                std::erase_if(loaded.partRows, ofSkipped);
            }
        }
        adoptLookups(_rootRows, loaded.rootRows);
        adoptLookups(_partRows, loaded.partRows);
    }
    _keepDamaged = damaged;
    // Opens saving. Changes made before this point only set _dirty, because an earlier write would
    // have replaced the file without its stored rows.
    _loaded = true;
    if (_dirty)
        _scheduleSave();
    // Comes last so that a live identity replaces the scope and device just taken from the file.
    _linkChanged();
}

void UsageAccounting::_scheduleSave()
{
    _dirty = true;
    // After a failed save the change stays dirty and waits for the tick timer instead of arming
    // this one.
    if (!_loaded || _closed || _saveProblem)
        return;
    if (!_saveTimer) {
        _saveTimer = _clock->createTimer();
        connect(_saveTimer.get(), &Timer::timeout, this, &UsageAccounting::_save);
    }
    // Restarting the timer on each change joins a burst of usage messages into one write once they
    // pause.
    _saveTimer->stop();
    _saveTimer->start(kSaveDelayMs, false);
}

// Drops settled rows in stored order until the text should fit, then encodes once more. Unsettled
// rows are never dropped, so the text can still be too large on return and _save tests it again.
void UsageAccounting::_fitStore(std::string &text)
{
    if (qint64(text.size()) <= kMaxStoreBytes)
        return;
    // Sizes of the rows as encoded: dropping them one by one and encoding
    // the whole store each time would cost a full encoding per row.
    qint64 over = qint64(text.size()) - kMaxStoreBytes;
    std::unordered_set<std::string> dropped;
    for (const auto &[key, row] : _rows.items()) {
        if (over <= 0)
            break;
        if (!usageRowSettled(row))
            continue;
        // The 2 stands for the colon and the comma. With 1500 bytes over and rows of 70 bytes of
        // key and 930 of content, each saves 1002, so the first leaves 498 over and the second
        // ends the loop.
        over -= qint64(Json(key).dump().size() + row.dump().size() + 2);
        dropped.insert(key);
    }
    if (dropped.empty())
        return;
    Json kept = Json::object();
    RowContainer &from = containerOf(_rows);
    RowContainer &into = containerOf(kept);
    into.reserve(from.size() - dropped.size());
    for (auto &[key, row] : from) {
        if (!dropped.count(key))
            into.emplace_back(key, std::move(row));
    }
    _rows = std::move(kept);
    text = usageStoreText(_storedScope ? Json(str(*_storedScope)) : Json(), _storedDevice ? Json(str(*_storedDevice)) : Json(),
                          _rows);
}

void UsageAccounting::_save()
{
    // Saving before the load has finished would overwrite stored rows. _saving keeps the method
    // from entering itself, and a clean store costs nothing.
    if (!_loaded || _saving || !_dirty || !_controller)
        return;
    const QString folder = _controller->profileDirectory();
    // A missing profile folder is not created and not reported; the rows stay dirty in memory.
    if (!QFileInfo(folder).isDir())
        return;
    _saving = true;
    usagePruneRows(_rows, kMaxRows);
    std::optional<QString> problem;
    const QString path = _filePath();
    // Both the target and the temporary file beside it are tested, so the store is not written
    // through a link at either name.
    if (QFileInfo(path).isSymLink() || QFileInfo(path + QStringLiteral(".tmp")).isSymLink()) {
        problem = QStringLiteral("вместо файла журнала стоит символическая ссылка");
    } else {
        std::string text = usageStoreText(_storedScope ? Json(str(*_storedScope)) : Json(),
                                          _storedDevice ? Json(str(*_storedDevice)) : Json(), _rows);
        _fitStore(text);
        if (qint64(text.size()) > kMaxStoreBytes) {
            problem = QStringLiteral("журнал больше 32 МиБ, а подтверждённых записей, которые можно убрать, нет");
        } else {
            // Cleared before the write, so a change that sets it again meanwhile is noticed at the
            // end and saved in its turn.
            _dirty = false;
            try {
                AtomicWriteOptions options;
                options.root = folder;
                options.siblingSuffix = QStringLiteral(".tmp");
                // When stored content was refused at load, the existing file is declared
                // unparsable to the writer and given a name for the copy, so what was not taken is
                // kept aside.
                const bool keep = _keepDamaged;
                if (keep)
                    options.damagedPath = nextDamagedCopy(folder, kDamagedStem);
                options.isParsable = [keep](const QByteArray &) { return !keep; };
                writeFileAtomically(path, QByteArray::fromStdString(text), options);
                if (keep)
                    trimDamagedCopies(folder, kDamagedStem);
                // Reached only after a successful write. A failure jumps past it, and the next
                // attempt asks for the damaged copy again.
                _keepDamaged = false;
            } catch (const UserError &error) {
                problem = error.text();
                // The text is placed after a colon in the message below, so its first letter is
                // lowered.
                if (!problem->isEmpty())
                    (*problem)[0] = problem->at(0).toLower();
            } catch (...) {
                problem = QStringLiteral("ошибка записи на диск");
            }
        }
    }
    _saving = false;
    if (problem) {
        // Trying again every 400 ms would only encode the whole store again
        // and fail the same way: the next attempt waits for the tick.
        _dirty = true;
        _saveProblem = QStringLiteral("Расход на этом компьютере не сохранён: ") + *problem
                       + QStringLiteral(". Записи пока хранятся в памяти, попытка повторится через 30 с.");
        _changed();
        return;
    }
    // The first success after a failure clears the message, tells the views and lets _scheduleSave
    // use its short delay again.
    if (_saveProblem) {
        _saveProblem.reset();
        _changed();
    }
    if (_dirty && !_closed)
        _scheduleSave();
}

} // namespace quillon
