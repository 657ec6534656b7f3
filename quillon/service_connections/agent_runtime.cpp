#include "service_connections/agent_runtime.h"

#include "clock.h"
#include "crypto.h"
#include "errors.h"
#include "json_members.h"
#include "service_connections/browser_services.h"
#include "service_connections/service_tls.h"
#include "service_connections/tool_endpoint.h"
#include "shared_flight.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace quillon {

namespace {

namespace text {
const QString wait = QStringLiteral("Сначала дождитесь завершения текущего поручения");
const QString renewal = QStringLiteral("Не удалось обновить инструменты чата");
const QString closed = QStringLiteral("Инструменты сервисов закрыты");
const QString cancelled = QStringLiteral("Подключение сервисов отменено");
const QString noThread = QStringLiteral("Не подтверждён чат для сервисов");
const QString otherThread = QStringLiteral("Выберите чат заново, чтобы подключить инструменты сервисов");
const QString threadChanged = QStringLiteral("Обновление изменило исходный чат");
const QString noTurn = QStringLiteral("Не подтверждено начало поручения");
const QString &noAdmission = kServiceNoAdmission;
const QString &badCall = kServiceBadCall;
const QString stopped = QStringLiteral("Поручение остановлено; старый результат не выдан");
} // namespace text

constexpr qint64 kSettleMs = 5'000;
constexpr qint64 kSettlePollMs = 10;
constexpr std::size_t kEarlyCompletions = 16;
// Repeats come soon after their call: older runs of a long turn may be forgotten.
constexpr std::size_t kRememberedCalls = 32;
// Bounded: a server that never reports ready leaves the turn to run without it.
constexpr qint64 kServerStartupMs = 15'000;
const QString kServerName = QStringLiteral("zelvora_services");

[[noreturn]] void refuse(const QString &sentence) { throw FormatError(sentence, sentence); }

std::optional<QString> nonEmptyText(const Json &value)
{
    if (!value.is_string() || value.get_ref<const std::string &>().empty())
        return std::nullopt;
    return QString::fromStdString(value.get<std::string>());
}

QCoro::Task<> loadInto(ServiceAgentRuntime::BindingLoader loader,
                       std::shared_ptr<std::optional<ServiceToolBinding>> result)
{
    *result = co_await loader();
}

} // namespace

QString ServiceToolTask::binding() const
{
    const Json list = Json::array({scope.toStdString(), projectId.toStdString(), threadId.toStdString(),
                                   turnId.toStdString(), lease.toStdString()});
    return resourceHash(QByteArray::fromStdString(serviceCanonicalJson(list)));
}

ServiceAgentRuntime::ServiceAgentRuntime(CodexBridge &link, TaskCheck taskCheck, ToolExecutor executor,
                                         TextFunction projectId, TextFunction ownerScope, QString profileFolder,
                                         Clock &clock, BindingLoader loader, QObject *parent)
    : QObject(parent), _link(&link), _taskCheck(std::move(taskCheck)), _executor(std::move(executor)),
      _projectId(std::move(projectId)), _ownerScope(std::move(ownerScope)), _profileFolder(std::move(profileFolder)),
      _clock(clock), _loader(std::move(loader))
{
    if (!_loader) {
        const QString folder = _profileFolder;
        _loader = [folder] { return ServiceToolBinding::load(folder); };
    }
    // The first provider read of a turn must not wait for the system's roots.
    preloadServiceTrust();
    link.attachExtension(this);
    _subscription = link.subscribe([this](const Json &message) { _event(message); });
}

ServiceAgentRuntime::~ServiceAgentRuntime()
{
    _closed = true;
    if (_link && _link->extension() == this)
        _link->detachExtension(this);
}

QString ServiceAgentRuntime::browserFolder() const
{
    const QString profile = QDir::cleanPath(QFileInfo(_profileFolder).absoluteFilePath());
    return QFileInfo(profile).absolutePath() + QStringLiteral("/browser");
}

ServiceToolEndpoint &ServiceAgentRuntime::endpoint()
{
    if (!_endpoint) {
        QPointer<ServiceAgentRuntime> self(this);
        _endpoint = new ServiceToolEndpoint(
            [self](Json call) -> QCoro::Task<Json> {
                if (!self)
                    refuse(text::noAdmission);
                co_return co_await self->_dispatch(std::move(call));
            },
            [self](const Json &call) {
                return self && self->_session && !self->_closed
                       && jsonAt(call, "lease") == Json(self->_session->lease.toStdString());
            },
            _clock, this);
    }
    return *_endpoint;
}

void ServiceAgentRuntime::_cancelBrowserTasks() noexcept
{
    if (!_browser || !_cancelAgentTasks)
        return;
    try {
        _cancelAgentTasks(_browser);
    } catch (...) {
        // Only started here; the canceller reports its own failures.
    }
}

QCoro::Task<std::optional<ServiceToolBinding>> ServiceAgentRuntime::_binding()
{
    if (!_bindingLoad) {
        BindingLoad load;
        load.result = std::make_shared<std::optional<ServiceToolBinding>>();
        load.flight = SharedFlight::launch(loadInto(_loader, load.result));
        _bindingLoad = load;
    }
    // Held by value: a disconnect meanwhile forgets the cache, not this load.
    const BindingLoad load = *_bindingLoad;
    co_await SharedFlight::wait(load.flight);
    co_return std::optional<ServiceToolBinding>(*load.result); // a copy: the result is moved from
}

QCoro::Task<Json> ServiceAgentRuntime::request(const QString &methodRef, const Json &paramsRef, EngineRequest send)
{
    const QString method = methodRef;
    const Json params = paramsRef;
    if (_closed)
        co_return co_await send(method, params);
    if (method == QLatin1String("turn/interrupt")) {
        _cancelBrowserTasks();
        _task.reset();
        co_return co_await send(method, params);
    }
    const bool threadStart = method == QLatin1String("thread/start") || method == QLatin1String("thread/resume");
    if (!threadStart && method != QLatin1String("turn/start"))
        co_return co_await send(method, params);

    QPointer<ServiceAgentRuntime> self(this);
    const std::optional<ServiceToolBinding> binding = co_await _binding();
    if (!self)
        refuse(text::cancelled);
    if (!binding || _closed)
        co_return co_await send(method, params);
    if (const std::optional<QString> scope = _ownerScope ? _ownerScope() : std::nullopt) {
        _browser = BrowserServiceSession::acquire(browserFolder(), *scope, [self]() -> std::optional<QString> {
            if (!self || self->_closed)
                return std::nullopt;
            return self->_ownerScope ? self->_ownerScope() : std::nullopt;
        });
    }
    if (_busy || _turnActive)
        refuse(text::wait);
    _busy = true;
    const quint64 generation = _generation;
    try {
        // Two statements: GCC 12 miscompiles a co_await in each arm of a conditional.
        Json reply;
        if (threadStart)
            reply = co_await _threadStart(method, params, *binding, send, generation);
        else
            reply = co_await _turnStart(params, *binding, send, generation);
        if (self)
            _busy = false;
        co_return reply;
    } catch (...) {
        if (self) {
            _busy = false;
            _task.reset();
        }
        throw;
    }
}

QCoro::Task<> ServiceAgentRuntime::_unsubscribe(QString threadId, EngineRequest send)
{
    Json params = Json::object();
    params["threadId"] = threadId.toStdString();
    const QString method = QStringLiteral("thread/unsubscribe");
    const Json reply = co_await send(method, params);
    const Json &status = jsonAt(reply, "status");
    if (status != Json("unsubscribed") && status != Json("notLoaded"))
        refuse(text::renewal);
}

QCoro::Task<std::shared_ptr<ServiceAgentRuntime::ToolSession>> ServiceAgentRuntime::_prepare(Json params)
{
    QPointer<ServiceAgentRuntime> self(this);
    if (_closed)
        refuse(text::closed);
    co_await endpoint().start();
    if (!self || _closed)
        refuse(text::closed);
    auto session = std::make_shared<ToolSession>();
    session->lease = serviceToolNonce();
    session->params = std::move(params);
    co_return session;
}

Json ServiceAgentRuntime::_config(const Json &params, const ServiceToolBinding &binding, const QString &address,
                                  const QString &lease) const
{
    Json copy = params.is_object() ? params : Json::object();
    Json config = jsonAt(copy, "config").is_object() ? copy["config"] : Json::object();
    Json servers = jsonAt(config, "mcp_servers").is_object() ? config["mcp_servers"] : Json::object();
    Json entry = binding.config(address, lease);
    // The engine would ask the studio about every call of this server, and
    // the studio declines such questions; each call is admitted by the owner
    // process instead, and outward actions only become proposals.
    entry["default_tools_approval_mode"] = "approve";
    servers["zelvora_services"] = std::move(entry);
    config["mcp_servers"] = std::move(servers);
    copy["config"] = std::move(config);
    return copy;
}

QCoro::Task<Json> ServiceAgentRuntime::_threadStart(QString method, Json params, ServiceToolBinding binding,
                                                    EngineRequest send, quint64 generation)
{
    QPointer<ServiceAgentRuntime> self(this);
    _task.reset();
    const std::shared_ptr<ToolSession> old = std::exchange(_session, nullptr);
    if (method == QLatin1String("thread/resume") && old && old->used
        && jsonAt(params, "threadId") == Json(old->threadId.toStdString())) {
        co_await _unsubscribe(old->threadId, send);
        if (!self)
            refuse(text::cancelled);
    }
    const std::shared_ptr<ToolSession> session = co_await _prepare(params);
    if (!self)
        refuse(text::cancelled);
    if (jsonAt(params, "threadId").is_string())
        _serverStatus.erase(QString::fromStdString(params["threadId"].get<std::string>()));
    const Json configured = _config(params, binding, endpoint().address(), session->lease);
    const Json reply = co_await send(method, configured);
    if (!self || _generation != generation || _closed)
        refuse(text::cancelled);
    const std::optional<QString> threadId = nonEmptyText(jsonAt(jsonAt(reply, "thread"), "id"));
    if (!threadId)
        refuse(text::noThread);
    session->threadId = *threadId;
    _session = session;
    co_return reply;
}

QCoro::Task<Json> ServiceAgentRuntime::_turnStart(Json params, ServiceToolBinding binding, EngineRequest send,
                                                  quint64 generation)
{
    QPointer<ServiceAgentRuntime> self(this);
    if (!_session || jsonAt(params, "threadId") != Json(_session->threadId.toStdString()))
        refuse(text::otherThread);
    _task.reset();
    std::shared_ptr<ToolSession> session = _session;
    if (session->used) {
        co_await _unsubscribe(session->threadId, send);
        if (!self)
            refuse(text::cancelled);
        Json copy = session->params;
        copy["threadId"] = session->threadId.toStdString();
        for (const char *key : {"ephemeral", "dynamicTools", "experimentalRawEvents", "historyMode",
                                "sessionStartSource", "threadSource", "projectId"})
            copy.erase(key);
        const std::shared_ptr<ToolSession> fresh = co_await _prepare(copy);
        if (!self)
            refuse(text::cancelled);
        const Json configured = _config(copy, binding, endpoint().address(), fresh->lease);
        _serverStatus.erase(session->threadId);
        const QString resume = QStringLiteral("thread/resume");
        const Json reply = co_await send(resume, configured);
        if (!self || _generation != generation
            || jsonAt(jsonAt(reply, "thread"), "id") != Json(session->threadId.toStdString()))
            refuse(text::threadChanged);
        fresh->threadId = session->threadId;
        _session = fresh;
        session = fresh;
    }
    co_await _awaitServerStartup(session->threadId, generation);
    if (!self || _generation != generation || _session != session)
        refuse(text::threadChanged);
    session->used = true;
    const std::optional<QString> scope = _ownerScope ? _ownerScope() : std::nullopt;
    const std::optional<QString> project = _projectId ? _projectId() : std::nullopt;
    _currentTurnId.reset();
    _earlyCompletions.clear();
    _turnActive = true;
    _awaitingUnknownTurn = false;

    Json reply;
    const QString start = QStringLiteral("turn/start");
    try {
        reply = co_await send(start, params);
    } catch (const RpcTimeout &) {
        // The engine may have started the turn: it stays active until a
        // completion on this thread says otherwise.
        if (self && _generation == generation)
            _awaitingUnknownTurn = true;
        throw;
    } catch (...) {
        // Refused: no turn runs, so nothing would ever end the mark.
        if (self && _generation == generation)
            _turnActive = false;
        throw;
    }
    if (!self)
        refuse(text::cancelled);
    if (_generation != generation || _closed)
        co_return reply;
    const std::optional<QString> turnId = nonEmptyText(jsonAt(jsonAt(reply, "turn"), "id"));
    if (!turnId) {
        _turnActive = false;
        refuse(text::noTurn);
    }
    _currentTurnId = *turnId;
    if (std::find(_earlyCompletions.begin(), _earlyCompletions.end(), *turnId) != _earlyCompletions.end())
        _turnActive = false;
    _earlyCompletions.clear();
    if (scope && project && _ownerScope && _ownerScope() == scope && _projectId && _projectId() == project
        && _turnActive) {
        auto task = std::make_shared<ServiceToolTask>();
        task->scope = *scope;
        task->projectId = *project;
        task->threadId = session->threadId;
        task->turnId = *turnId;
        task->lease = session->lease;
        _task = std::move(task);
    }
    co_return reply;
}

QCoro::Task<> ServiceAgentRuntime::_awaitServerStartup(QString threadId, quint64 generation)
{
    QPointer<ServiceAgentRuntime> self(this);
    const qint64 deadline = _clock.monotonicMillis() + kServerStartupMs;
    while (self && !_closed && _generation == generation && _clock.monotonicMillis() < deadline) {
        const auto found = _serverStatus.find(threadId);
        if (found == _serverStatus.end() || found->second != QLatin1String("starting"))
            co_return;
        co_await _clock.sleep(kSettlePollMs);
    }
}

void ServiceAgentRuntime::_event(const Json &message)
{
    const Json &method = jsonAt(message, "method");
    if (method == Json("bridge/disconnected")) {
        disconnected();
        return;
    }
    if (method == Json("mcpServer/startupStatus/updated")) {
        const Json &params = jsonAt(message, "params");
        if (jsonAt(params, "name") == Json(kServerName.toStdString()) && jsonAt(params, "threadId").is_string()
            && jsonAt(params, "status").is_string())
            _serverStatus[QString::fromStdString(params["threadId"].get<std::string>())] =
                QString::fromStdString(params["status"].get<std::string>());
        return;
    }
    if (method != Json("turn/completed") || !_session)
        return;
    const Json &params = jsonAt(message, "params");
    const Json &turn = jsonAt(params, "turn");
    if (jsonAt(params, "threadId") != Json(_session->threadId.toStdString()) || !turn.is_object()
        || !jsonAt(turn, "id").is_string())
        return;
    const QString id = QString::fromStdString(turn["id"].get<std::string>());
    if ((_currentTurnId && id == *_currentTurnId) || (!_currentTurnId && _awaitingUnknownTurn)) {
        _task.reset();
        _turnActive = false;
        _awaitingUnknownTurn = false;
    } else if (!_currentTurnId && _turnActive && _earlyCompletions.size() < kEarlyCompletions) {
        _earlyCompletions.push_back(id);
    }
}

bool ServiceAgentRuntime::isCurrent(const ServiceToolTaskPtr &task) const
{
    if (_closed || !task || task != _task)
        return false;
    const std::optional<QString> scope = _ownerScope ? _ownerScope() : std::nullopt;
    const std::optional<QString> project = _projectId ? _projectId() : std::nullopt;
    return scope == task->scope && project == task->projectId && _taskCheck && _taskCheck(*task);
}

QCoro::Task<Json> ServiceAgentRuntime::_dispatch(Json call)
{
    QPointer<ServiceAgentRuntime> self(this);
    const qint64 deadline = _clock.monotonicMillis() + kSettleMs;
    const auto settled = [&] {
        return _closed || !_session || jsonAt(call, "lease") != Json(_session->lease.toStdString()) || !_turnActive
            || (!_busy && (!_task || isCurrent(_task))) || _clock.monotonicMillis() >= deadline;
    };
    while (!settled()) {
        co_await _clock.sleep(kSettlePollMs);
        if (!self)
            refuse(text::noAdmission);
    }
    const ServiceToolTaskPtr task = _task;
    if (!task || !isCurrent(task))
        refuse(text::noAdmission);
    const ServiceAgentCall validated = readServiceToolCall(call, task->lease);
    if (_callsTask != task) {
        _callsTask = task;
        _calls.clear();
    }
    const QString identity = QString::fromStdString(serviceCanonicalJson(validated.descriptor()));
    auto found = _calls.find(validated.requestId());
    if (found != _calls.end() && found->second.identity != identity)
        refuse(text::badCall);
    if (found == _calls.end()) {
        // A different call while one runs; a repeat of the running one waits for it below.
        if (_callRunning)
            refuse(text::noAdmission);
        if (_calls.size() >= kRememberedCalls) {
            auto oldest = _calls.end();
            for (auto it = _calls.begin(); it != _calls.end(); ++it) {
                if (it->second.flight->done() && (oldest == _calls.end() || it->second.order < oldest->second.order))
                    oldest = it;
            }
            if (oldest != _calls.end())
                _calls.erase(oldest);
        }
        CallRun run;
        run.identity = identity;
        run.result = std::make_shared<Json>();
        run.order = ++_callOrder;
        _callRunning = true;
        run.flight = SharedFlight::launch(_runCall(self, _executor, task, validated, run.result));
        found = _calls.emplace(validated.requestId(), std::move(run)).first;
    }
    const std::shared_ptr<SharedFlight> flight = found->second.flight;
    const std::shared_ptr<Json> result = found->second.result;
    co_await SharedFlight::wait(flight);
    if (!self || !isCurrent(task))
        refuse(text::stopped);
    // A copy: the task's result is moved from, and a repeat reads the same run.
    Json reply = *result;
    co_return reply;
}

QCoro::Task<> ServiceAgentRuntime::_runCall(QPointer<ServiceAgentRuntime> self, ToolExecutor executor,
                                            ServiceToolTaskPtr task, ServiceAgentCall call, std::shared_ptr<Json> result)
{
    try {
        *result = co_await executor(std::move(task), std::move(call));
    } catch (...) {
        if (self)
            self->_callRunning = false;
        throw;
    }
    if (self)
        self->_callRunning = false;
}

void ServiceAgentRuntime::sync()
{
    const std::optional<QString> scope = _ownerScope ? _ownerScope() : std::nullopt;
    BrowserServiceSession::synchronize(browserFolder(), scope.value_or(QString()));
    if (_task && !isCurrent(_task)) {
        _task.reset();
        _cancelBrowserTasks();
    }
}

void ServiceAgentRuntime::disconnected() noexcept
{
    _cancelBrowserTasks();
    ++_generation;
    _task.reset();
    _session.reset();
    _turnActive = false;
    _awaitingUnknownTurn = false;
    _bindingLoad.reset();
    _currentTurnId.reset();
    _earlyCompletions.clear();
    _serverStatus.clear();
    _callsTask.reset();
    _calls.clear();
}

QCoro::Task<> ServiceAgentRuntime::close()
{
    _closed = true;
    disconnected();
    if (_link && _link->extension() == this)
        _link->detachExtension(this);
    _subscription.cancel();
    if (_endpoint)
        co_await _endpoint->close();
}

} // namespace quillon
