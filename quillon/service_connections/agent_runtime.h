#pragma once

// The engine link's one extension: every engine thread the studio starts or
// resumes gets the service-tools server with a fresh lease, and every tool
// call that reaches the loopback endpoint is checked against the current turn
// and lease, validated and handed to the executor.

#include "codex_bridge.h"
#include "json_types.h"
#include "service_connections/agent_request.h"
#include "service_connections/tool_binding.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quillon {

class BrowserServiceSession;
class Clock;
class ServiceToolEndpoint;
class SharedFlight;

// The engine turn that tool calls belong to.
struct ServiceToolTask {
    QString scope;
    QString projectId;
    QString threadId;
    QString turnId;
    QString lease;

    // SHA-256 of the canonical list [scope, project id, thread id, turn id, lease].
    QString binding() const;
};
using ServiceToolTaskPtr = std::shared_ptr<const ServiceToolTask>;

class ServiceAgentRuntime : public QObject, public CodexBridgeExtension {
    Q_OBJECT
public:
    using TaskCheck = std::function<bool(const ServiceToolTask &)>;
    using ToolExecutor = std::function<QCoro::Task<Json>(ServiceToolTaskPtr task, ServiceAgentCall call)>;
    using TextFunction = std::function<std::optional<QString>()>;
    using BindingLoader = std::function<QCoro::Task<std::optional<ServiceToolBinding>>()>;
    // Starts cancelling the assistant's browser leases of a session; not awaited.
    using AgentTaskCanceller = std::function<void(const std::shared_ptr<BrowserServiceSession> &)>;

    // One start or resume of a thread through the runtime.
    struct ToolSession {
        QString lease;
        Json params;
        QString threadId;
        bool used = false;
    };

    // Attaches to the link's extension slot ("SDK extension уже подключён"
    // when it is taken). The binding loader defaults to ServiceToolBinding::load
    // of the profile folder.
    ServiceAgentRuntime(CodexBridge &link, TaskCheck taskCheck, ToolExecutor executor, TextFunction projectId,
                        TextFunction ownerScope, QString profileFolder, Clock &clock, BindingLoader loader = {},
                        QObject *parent = nullptr);
    ~ServiceAgentRuntime() override;

    QCoro::Task<Json> request(const QString &method, const Json &params, EngineRequest send) override;
    void disconnected() noexcept override;
    void sync();
    bool isCurrent(const ServiceToolTaskPtr &task) const;
    QCoro::Task<> close();

    void setAgentTaskCanceller(AgentTaskCanceller canceller) { _cancelAgentTasks = std::move(canceller); }

    QCoro::Task<Json> _dispatch(Json call);
    Json _config(const Json &params, const ServiceToolBinding &binding, const QString &address,
                 const QString &lease) const;
    QCoro::Task<std::shared_ptr<ToolSession>> _prepare(Json params);
    void _event(const Json &message);

    // Read by the link and by tests.
    bool closed() const { return _closed; }
    bool busy() const { return _busy; }
    bool turnActive() const { return _turnActive; }
    bool callRunning() const { return _callRunning; }
    const ServiceToolTaskPtr &task() const { return _task; }
    std::shared_ptr<const ToolSession> toolSession() const { return _session; }
    const std::shared_ptr<BrowserServiceSession> &browserSession() const { return _browser; }
    QString browserFolder() const;
    ServiceToolEndpoint &endpoint();

private:
    QCoro::Task<std::optional<ServiceToolBinding>> _binding();
    QCoro::Task<Json> _threadStart(QString method, Json params, ServiceToolBinding binding, EngineRequest send,
                                   quint64 generation);
    QCoro::Task<Json> _turnStart(Json params, ServiceToolBinding binding, EngineRequest send, quint64 generation);
    QCoro::Task<> _unsubscribe(QString threadId, EngineRequest send);
    QCoro::Task<> _awaitServerStartup(QString threadId, quint64 generation);
    static QCoro::Task<> _runCall(QPointer<ServiceAgentRuntime> self, ToolExecutor executor, ServiceToolTaskPtr task,
                                  ServiceAgentCall call, std::shared_ptr<Json> result);
    void _cancelBrowserTasks() noexcept;

    QPointer<CodexBridge> _link;
    TaskCheck _taskCheck;
    ToolExecutor _executor;
    TextFunction _projectId;
    TextFunction _ownerScope;
    QString _profileFolder;
    Clock &_clock;
    BindingLoader _loader;
    AgentTaskCanceller _cancelAgentTasks;

    struct BindingLoad {
        std::shared_ptr<SharedFlight> flight;
        std::shared_ptr<std::optional<ServiceToolBinding>> result;
    };
    std::optional<BindingLoad> _bindingLoad;

    ServiceToolEndpoint *_endpoint = nullptr;
    EventSubscription _subscription;
    std::shared_ptr<ToolSession> _session;
    ServiceToolTaskPtr _task;
    std::shared_ptr<BrowserServiceSession> _browser;

    bool _closed = false;
    bool _busy = false;
    bool _turnActive = false;
    bool _callRunning = false;
    // A turn start that timed out may have started a turn whose id is not
    // known: the next completion on the tool session's thread ends it.
    bool _awaitingUnknownTurn = false;
    quint64 _generation = 0;
    std::optional<QString> _currentTurnId;
    std::vector<QString> _earlyCompletions;
    // The engine's last startup status of the tools server, by thread: a
    // turn started while it is "starting" would run without the tools.
    std::map<QString, QString> _serverStatus;

    // The calls of `_callsTask` that reached the executor, by request id: a
    // repeat of one takes its outcome and is never run (nor admitted) again.
    struct CallRun {
        QString identity;
        std::shared_ptr<SharedFlight> flight;
        std::shared_ptr<Json> result;
        quint64 order = 0;
    };
    ServiceToolTaskPtr _callsTask;
    std::map<QString, CallRun> _calls;
    quint64 _callOrder = 0;
};

} // namespace quillon
