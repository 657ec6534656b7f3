// The link's binding of the local owner runtime to its account scope, the
// memory status texts, and the hooks that hand the bound signer to the
// owner-admitted task chat and the service tools.
#include "network.h"

#include "async.h"
#include "clock.h"
#include "device_vault.h"
#include "encrypted_memory_mirror.h"
#include "errors.h"
#include "local_owner_signer.h"
#include "memory_runtime_link.h"
#include "native_task_chat.h"
#include "owner_binding_lifecycle.h"
#include "owner_transport.h"
#include "service_connections/agent.h"
#include "service_connections/agent_runtime.h"
#include "service_connections/api.h"
#include "service_connections/browser_services.h"
#include "service_connections/configuration.h"
#include "service_connections/native_admission.h"
#include "service_connections/store.h"
#include "workspace.h"

namespace quillon {

namespace {

// Process-wide settings, shared by all links: useOwnerRuntime fills them and OwnerHooks::open
// reads them when it starts an owner process.
struct OwnerRuntimeSlot {
    OwnerRuntimePaths paths;
    QString manifestPath;
};

OwnerRuntimeSlot &ownerRuntimeSlot()
{
    static OwnerRuntimeSlot slot;
    return slot;
}

// One owner process and the signer attached to it; the vault is kept with
// them because the signer refers to it.
struct PlatformOwnerBinding {
    std::shared_ptr<LocalOwnerPeerSigner> signer;
    std::shared_ptr<LocalOwnerTransport> transport;
    std::shared_ptr<DeviceVault> vault;
};

// Without the host program nobody tells where the owner runtime is.
QCoro::Task<std::optional<Json>> noOwnerRuntimePaths() { co_return std::nullopt; }

// The weak pointer keeps a stored callback from prolonging the signer's life. Once locked, the
// signer is held until the call ends, even if the binding is released meanwhile; a call made after
// the release throws.
QCoro::Task<Json> callBoundSigner(std::weak_ptr<LocalOwnerPeerSigner> bound, Json request)
{
    const std::shared_ptr<LocalOwnerPeerSigner> held = bound.lock();
    if (!held)
        throw UserError(QStringLiteral("Изменился аккаунт"));
    QCoro::Task<Json> asking = held->sessionCall(std::move(request));
    co_return co_await std::move(asking);
}

QString chatThreadOf(const BrennikProject &project)
{
    // The chat's own thread wins, then the project's thread, then a name made from the id: a
    // project p1 with neither gets logical-p1.
    return project.nativeChatThread.value_or(project.threadId.value_or(QStringLiteral("logical-") + project.id));
}

// The relay session as the memory objects see it: only while the link
// wants its relay connection, is signed in and trusted, is not signing out
// and holds no refusal.
bool memorySessionHolds(const NetworkLink &link)
{
    return !link.disposed() && link.memoryTransportWanted() && link.signedIn() && link.trusted()
           && !link.signingOut() && !link.accessStopped() && link.token() && link.networkId() && link.deviceId();
}

std::optional<MemoryRuntimeSession> runtimeSessionOf(const NetworkLink &link)
{
    if (!memorySessionHolds(link))
        return std::nullopt;
    // The optionals dereferenced here were all tested by memorySessionHolds, so that check has to
    // stay in front.
    return MemoryRuntimeSession{link.base().toString(), *link.networkId(), *link.deviceId(), *link.token()};
}

std::optional<MemoryMirrorSession> mirrorSessionOf(const NetworkLink &link)
{
    const std::optional<QString> scope = link.memoryScope();
    // The mirror also needs the account scope, which the runtime session does without.
    if (!memorySessionHolds(link) || !scope)
        return std::nullopt;
    return MemoryMirrorSession{*scope, *link.networkId(), *link.deviceId(), *link.token(), link.base()};
}

// May the mirror exchange packets now: no console job, and a controller
// that is idle, not connecting and holds no turn of unknown outcome.
bool memoryMayRun(const NetworkLink &link)
{
    const BrennikController &controller = link.controller();
    return !link.disposed() && !link.activeJob() && controller.isIdle() && !controller.connecting()
           && !controller.uncertain() && !controller.journalPending();
}

QString taskChatKey(const QString &scope, const QString &project, const QString &thread)
{
    // A JSON array keeps the parts apart whatever they contain. Joined with commas, "a,b" and "c"
    // would give the same key as "a" and "b,c"; as quoted array elements they differ.
    Json key = Json::array();
    key.push_back(scope.toStdString());
    key.push_back(project.toStdString());
    key.push_back(thread.toStdString());
    return QString::fromStdString(key.dump());
}

} // namespace

// The link's owner state, held by a shared pointer so that detached closing work can finish after
// the link is gone. The lifecycle keeps the binding; the chat and the memory objects are built on
// the signer of that binding.
class NetworkLink::OwnerHooks {
public:
    // The clock is captured by reference, so it must outlive these hooks, including a release that
    // is still running.
    explicit OwnerHooks(Clock &clock) : lifecycle([&clock] { return clock.monotonicMillis(); }) {}

    OwnerBindingLifecycle<PlatformOwnerBinding> lifecycle;
    std::shared_ptr<NativeTaskChat> nativeChat;
    // The scope, project and thread for which nativeChat was made; another key means that another
    // chat is needed.
    std::optional<QString> nativeChatKey;
    // The key for which a resume was last started. Comparing it with nativeChatKey limits each
    // newly selected chat to one resume.
    std::optional<QString> resumedNativeChatKey;
    // True while ownerSessionCall was set from here, so that a callback installed by someone else
    // is not cleared.
    bool sessionCallInstalled = false;
    // Set when disposal begins and never reset; from then on no reconciliation starts.
    bool disposing = false;
    // Set after the detached release has finished, which is later than disposing.
    bool closed = false;

    // The memory objects of the current binding.
    std::shared_ptr<MemoryRuntimeLink> memoryRuntime;
    std::shared_ptr<EncryptedMemoryMirror> memoryMirror;

    // Starts the owner process for the scope and attaches a signer to it.
    static QCoro::Task<PlatformOwnerBinding> open(QPointer<NetworkLink> self, QString wanted);
    // The mirror, the runtime link, then the owner process.
    static QCoro::Task<> close(std::shared_ptr<OwnerHooks> hooks, PlatformOwnerBinding binding);
    // The returned function owns a reference to the hooks, so they stay alive for as long as a
    // lifecycle may still call it.
    std::function<QCoro::Task<>(PlatformOwnerBinding)> closer(const std::shared_ptr<OwnerHooks> &held)
    {
        return [held](PlatformOwnerBinding binding) { return close(held, std::move(binding)); };
    }
};

QCoro::Task<> NetworkLink::OwnerHooks::close(std::shared_ptr<OwnerHooks> hooks, PlatformOwnerBinding binding)
{
    // Each object is taken out of the hooks before it is closed, so a second close finds nothing,
    // and the next binding gets new objects.
    if (const std::shared_ptr<EncryptedMemoryMirror> mirror = std::exchange(hooks->memoryMirror, nullptr))
        mirror->close();
    if (const std::shared_ptr<MemoryRuntimeLink> runtime = std::exchange(hooks->memoryRuntime, nullptr)) {
        QCoro::Task<> stopping = runtime->close();
        // Awaited before the transport closes, because the runtime link was built on the signer
        // that is attached to this owner process.
        co_await std::move(stopping);
    }
    co_await PlatformOwnerTransport::close(binding.transport);
}

QCoro::Task<PlatformOwnerBinding> NetworkLink::OwnerHooks::open(QPointer<NetworkLink> self, QString wanted)
{
    if (!self || self->_disposed || !self->_deviceId || !self->_networkId)
        throw UserError(QStringLiteral("Изменился аккаунт"));
    // Copied before the first await, so the process start and the attach use the same device and
    // network even if the link changes in between.
    const QString device = *self->_deviceId;
    const QString network = *self->_networkId;
    self->deviceVault();
    const std::shared_ptr<DeviceVault> vault = self->_vault;
    Clock &clock = self->clock();
    // Lets the start notice that its result is no longer wanted: the link went away, the account
    // scope moved on, or an execution change became blocked.
    auto stillWanted = [self, wanted] {
        return self && !self->_disposed && self->memoryScope() == wanted && !self->_executionChangeBlocked();
    };
    const OwnerRuntimeSlot &slot = ownerRuntimeSlot();
    OwnerRuntimePaths paths = slot.paths;
    // An empty function would throw when called, so it is replaced by one that reports no paths.
    if (!paths)
        paths = noOwnerRuntimePaths;
    PlatformOwnerTransport platform(std::move(paths), slot.manifestPath, clock);
    QCoro::Task<std::shared_ptr<ProcessOwnerTransport>> starting =
        platform.open(device, *vault, std::move(stillWanted), network);
    const std::shared_ptr<LocalOwnerTransport> transport = co_await std::move(starting);
    // The signer gets both this live scope and the fixed wanted one, so it can tell when the
    // account has moved away from the scope it was attached for.
    auto currentScope = [self]() -> std::optional<QString> {
        if (!self || self->_disposed)
            return std::nullopt;
        return self->memoryScope();
    };
    // The failure is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and the cleanup has to await.
    std::exception_ptr failure;
    std::shared_ptr<LocalOwnerPeerSigner> signer;
    try {
        QCoro::Task<std::shared_ptr<LocalOwnerPeerSigner>> attaching =
            LocalOwnerPeerSigner::attach(std::move(currentScope), device, transport, network, wanted, *vault);
        signer = co_await std::move(attaching);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failed attach never leaves the owner process running.
        try {
            // An error while closing is dropped, so the caller gets the attach failure, which is
            // the cause.
            co_await PlatformOwnerTransport::close(transport);
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    co_return PlatformOwnerBinding{signer, transport, vault};
}

void NetworkLink::useOwnerRuntime(OwnerRuntimePaths paths, QString manifestPath)
{
    // Affects owner processes started from now on; a binding that already exists is not touched.
    ownerRuntimeSlot() = OwnerRuntimeSlot{std::move(paths), std::move(manifestPath)};
}

NetworkLink::OwnerHooks &NetworkLink::ownerHooks()
{
    // Made on first need. The const accessors test the pointer instead and report nothing bound,
    // so asking for the state does not create it.
    if (!_ownerHooks)
        _ownerHooks = std::make_shared<OwnerHooks>(clock());
    return *_ownerHooks;
}

bool NetworkLink::ownerBindingRunning() const { return _ownerHooks && _ownerHooks->lifecycle.running(); }

// A disposed link without hooks counts as closed at once; with hooks, the answer waits for the
// detached release to finish.
bool NetworkLink::ownerBindingClosed() const { return _disposed && (!_ownerHooks || _ownerHooks->closed); }

const std::optional<QString> &NetworkLink::_nativeChatKey() const
{
    // Static, because the function returns a reference and a temporary would be gone before the
    // caller reads it.
    static const std::optional<QString> none;
    return _ownerHooks ? _ownerHooks->nativeChatKey : none;
}

std::shared_ptr<LocalOwnerPeerSigner> NetworkLink::_localOwnerSigner() const
{
    if (!_ownerHooks)
        return nullptr;
    const auto &binding = _ownerHooks->lifecycle.binding();
    const std::optional<QString> scope = memoryScope();
    // The link, the lifecycle and the signer must agree on the scope. If the account moved from A
    // to B while the binding for A is still being released, callers get null instead of a signer
    // for A.
    if (!binding || !scope || _ownerHooks->lifecycle.boundScope() != scope || binding->signer->memoryScope() != *scope)
        return nullptr;
    return binding->signer;
}

QCoro::Task<> NetworkLink::_syncPlatformOwner()
{
    if (_disposed)
        co_return;
    QPointer<NetworkLink> self(this);
    OwnerHooks &hooks = ownerHooks();
    // Keeps the hooks, and with them the reference above, valid across the await even if the link
    // is destroyed meanwhile.
    const std::shared_ptr<OwnerHooks> held = _ownerHooks;
    if (hooks.disposing)
        co_return;
    auto scope = [self]() -> std::optional<QString> {
        if (!self || self->_disposed)
            return std::nullopt;
        return self->memoryScope();
    };
    // A link that no longer exists counts as blocked, so nothing new is started for it.
    auto blocked = [self] { return !self || self->_executionChangeBlocked(); };
    auto changed = [self] {
        if (!self || self->_disposed)
            return;
        // The duties run again after a change because the signer may have been missing on the
        // first round: the memory objects and the chat can be set up only once it is bound.
        self->_syncServiceAgent();
        self->_syncMemoryRuntime();
        Q_EMIT self->changed();
    };
    auto open = [self](QString wanted) { return OwnerHooks::open(self, std::move(wanted)); };
    auto close = hooks.closer(held);
    co_await hooks.lifecycle.reconcile(std::move(blocked), std::move(changed), std::move(close), std::move(scope),
                                       std::move(open));
}

void NetworkLink::_syncMemoryRuntime()
{
    // Runs detached, so the binding may not exist yet on the next line. The steps below work with
    // what is bound now, and the changed callback brings control back here later.
    runDetached(_syncPlatformOwner());
    const std::shared_ptr<LocalOwnerPeerSigner> signer = _localOwnerSigner();
    // Called before the null test on purpose: without a signer it has to withdraw the callback
    // installed earlier.
    _followOwnerSessionCall(signer);
    if (!signer)
        return;
    _syncNativeTaskChat(signer);
    OwnerHooks &hooks = ownerHooks();
    QPointer<NetworkLink> self(this);
    // The memory objects tell the listeners without running these duties again.
    auto memoryChanged = [self] {
        if (self && !self->_disposed)
            Q_EMIT self->changed();
    };
    // Created once per binding. OwnerHooks::close empties the pointer, so the sync after a rebind
    // builds a new object on the new signer.
    if (!hooks.memoryRuntime) {
        auto session = [self]() -> std::optional<MemoryRuntimeSession> {
            return self ? runtimeSessionOf(*self) : std::nullopt;
        };
        hooks.memoryRuntime = std::make_shared<MemoryRuntimeLink>(signer, std::move(session), memoryChanged, clock());
    }
    runDetached(hooks.memoryRuntime->sync());
    if (!hooks.memoryMirror) {
        auto session = [self]() -> std::optional<MemoryMirrorSession> {
            return self ? mirrorSessionOf(*self) : std::nullopt;
        };
        // Asked through the link each time, so the mirror sees the current state of the
        // controller; a destroyed link answers no.
        auto mayRun = [self] { return self && memoryMayRun(*self); };
        hooks.memoryMirror = std::make_shared<EncryptedMemoryMirror>(signer, std::move(session), std::move(mayRun),
                                                                     memoryChanged, clock());
    }
    runDetached(hooks.memoryMirror->sync());
}

std::shared_ptr<EncryptedMemoryMirror> NetworkLink::memoryMirror() const
{
    return _ownerHooks ? _ownerHooks->memoryMirror : nullptr;
}

std::shared_ptr<MemoryRuntimeLink> NetworkLink::memoryRuntime() const
{
    return _ownerHooks ? _ownerHooks->memoryRuntime : nullptr;
}

QCoro::Task<> NetworkLink::_pauseMemory(bool mirror)
{
    if (!_ownerHooks)
        co_return;
    // The hooks and the objects below are held by shared pointers, because closing the binding can
    // clear the members during the awaits.
    const std::shared_ptr<OwnerHooks> held = _ownerHooks;
    // When asked for, the mirror's sync is finished before the runtime link's, so its exchange is
    // not cut short by the step that follows.
    if (mirror)
        if (const std::shared_ptr<EncryptedMemoryMirror> current = held->memoryMirror)
            co_await current->sync();
    if (const std::shared_ptr<MemoryRuntimeLink> runtime = held->memoryRuntime)
        co_await runtime->sync(true);
}

// The question-capability check asks the owner runtime through the bound
// signer; while none is bound it has nobody to ask.
void NetworkLink::_followOwnerSessionCall(const std::shared_ptr<LocalOwnerPeerSigner> &signer)
{
    OwnerHooks &hooks = ownerHooks();
    if (signer) {
        // Weak, because the link stores the callback: a strong pointer would keep a released
        // signer alive until the next sync.
        const std::weak_ptr<LocalOwnerPeerSigner> bound = signer;
        ownerSessionCall = [bound](Json request) { return callBoundSigner(bound, std::move(request)); };
        hooks.sessionCallInstalled = true;
    } else if (hooks.sessionCallInstalled) {
        ownerSessionCall = nullptr;
        hooks.sessionCallInstalled = false;
    }
}

// A control-only link wants the connection while its app is visible; other links follow the relay
// switch and ignore visibility.
bool NetworkLink::memoryTransportWanted() const { return _controlOnly ? _appVisible : _relayEnabled; }

QString NetworkLink::memoryRuntimeLabel() const
{
    // Without a runtime link the phase is empty. An empty or unlisted phase falls through to the
    // last text, which says that memory is local.
    const QString phase = _ownerHooks && _ownerHooks->memoryRuntime ? _ownerHooks->memoryRuntime->phase() : QString();
    if (phase == QLatin1String("connected"))
        return QStringLiteral("Связь памяти установлена");
    if (phase == QLatin1String("starting"))
        return QStringLiteral("Подключение памяти");
    if (phase == QLatin1String("reconnecting"))
        return QStringLiteral("Нет соединения памяти");
    if (phase == QLatin1String("unavailable"))
        return QStringLiteral("Нужно обновить локальную службу памяти");
    if (phase == QLatin1String("unknown"))
        return QStringLiteral("Состояние связи памяти неизвестно");
    if (phase == QLatin1String("failed"))
        return QStringLiteral("Служба памяти требует проверки");
    return QStringLiteral("Локальная память");
}

QString NetworkLink::memoryAvailabilityLabel() const
{
    // The order of the tests decides the text, the earliest unmet condition first: a user who is
    // signed out and also untrusted is told to sign in.
    if (!_signedIn)
        return QStringLiteral("Войдите в аккаунт");
    if (!_trusted)
        return QStringLiteral("Устройство ещё не подтверждено в этой сети");
    const std::optional<QString> scope = memoryScope();
    if (!scope)
        return QStringLiteral("Сеть устройства ещё не готова");
    // A bound signer outranks a recorded failure, which is looked up for the current scope, so the
    // failure of another account is not shown.
    if (_localOwnerSigner())
        return memoryRuntimeLabel();
    if (_ownerHooks)
        if (const std::optional<QString> failure = _ownerHooks->lifecycle.failureFor(scope))
            return *failure;
    if (_executionChangeBlocked())
        return QStringLiteral("Подготовка памяти отложена до завершения текущей операции");
    return QStringLiteral("Локальный модуль памяти ещё не подключён");
}

void NetworkLink::_disposeOwnerBinding()
{
    OwnerHooks &hooks = ownerHooks();
    if (hooks.disposing)
        return;
    // Set before anything is released, so a sync that arrives meanwhile returns early and cannot
    // bind again.
    hooks.disposing = true;
    if (hooks.sessionCallInstalled)
        ownerSessionCall = nullptr;
    hooks.sessionCallInstalled = false;
    // The mirror stops at once; the runtime link once the binding is released.
    if (const std::shared_ptr<EncryptedMemoryMirror> mirror = std::exchange(hooks.memoryMirror, nullptr))
        mirror->close();
    // The hooks are passed as an argument, not captured: the lambda object dies at the end of this
    // statement, while the parameter lives in the coroutine's frame until the release ends.
    runDetached([](std::shared_ptr<OwnerHooks> held) -> QCoro::Task<> {
        auto close = held->closer(held);
        co_await held->lifecycle.dispose(std::move(close));
        // Catches a runtime link that the closer did not take; if the closer ran, the pointer is
        // already empty and this step is skipped.
        if (const std::shared_ptr<MemoryRuntimeLink> runtime = std::exchange(held->memoryRuntime, nullptr))
            co_await runtime->close();
        // Comes last, so ownerBindingClosed reports true only after the owner process and the
        // runtime link are done.
        held->closed = true;
    }(_ownerHooks));
}

// ---- the owner-admitted task chat ---------------------------------------------

void NetworkLink::_syncNativeTaskChat(std::shared_ptr<LocalOwnerPeerSigner> signer)
{
    QPointer<NetworkLink> self(this);
    // The controller asks this function for a chat each time, so the answer follows the selected
    // project without another installation.
    _controller.nativeChatSource = [self, signer]() -> std::shared_ptr<NativeTaskChat> {
        return self ? self->_nativeChatFor(signer) : nullptr;
    };
    // This call also has an effect: it updates nativeChatKey through _nativeChatFor, so it must
    // come before the comparison below.
    if (!_controller.nativeChatSource())
        return;
    OwnerHooks &hooks = ownerHooks();
    // Selecting project B after A changes the key and starts one resume; further syncs with B
    // still selected start none.
    if (hooks.resumedNativeChatKey != hooks.nativeChatKey) {
        hooks.resumedNativeChatKey = hooks.nativeChatKey;
        runDetached(_controller.resumeNativeChat(true));
    }
}

std::shared_ptr<NativeTaskChat> NetworkLink::_nativeChatFor(const std::shared_ptr<LocalOwnerPeerSigner> &signer)
{
    const std::optional<QString> scope = memoryScope();
    const BrennikProject *selected = _controller.project();
    if (_controlOnly || !scope || !_networkId || !_deviceId || !selected)
        return nullptr;
    const QString thread = chatThreadOf(*selected);
    const QString key = taskChatKey(*scope, selected->id, thread);
    OwnerHooks &hooks = ownerHooks();
    // The same scope, project and thread return the existing chat with its state; a difference in
    // one of them replaces it.
    if (hooks.nativeChatKey != key) {
        hooks.nativeChatKey = key;
        QPointer<NetworkLink> self(this);
        const QString project = selected->id;
        // Carries the values the chat was made for, so a chat that was replaced but is still held
        // elsewhere learns that it is out of date.
        auto current = [self, key, project, thread] { return self && self->_nativeChatCurrent(key, project, thread); };
        hooks.nativeChat =
            std::make_shared<NativeTaskChat>(signer, *_networkId, *_deviceId, project, thread, std::move(current));
    }
    return hooks.nativeChat;
}

bool NetworkLink::_nativeChatCurrent(const QString &key, const QString &project, const QString &thread) const
{
    if (_disposed || _signingOut || _accessStopped)
        return false;
    const std::optional<QString> scope = memoryScope();
    const BrennikProject *selected = _controller.project();
    // Checks the selection first, then rebuilds the key with the present scope; after an account
    // change the key differs even if project and thread are the same.
    return scope && selected && selected->id == project && chatThreadOf(*selected) == thread
           && taskChatKey(*scope, project, thread) == key;
}

// ---- the service tools ----------------------------------------------------------

namespace {

const QString kUpdateLocalService = QStringLiteral("Обновите локальную службу для подключения сервисов");
const QString kOwnerBusy = QStringLiteral("Служба занята; дождитесь окончания текущего действия");

using ServiceToolLoader = std::function<QCoro::Task<std::optional<ServiceToolBinding>>()>;

// One loader for the whole process, read when _syncServiceAgent builds a runtime, so it should be
// installed before that.
ServiceToolLoader &serviceToolLoaderSlot()
{
    static ServiceToolLoader loader;
    return loader;
}

// The runtime may go before a call it handed over ends: the call holds the
// link only through the pointer it was given.
QCoro::Task<Json> executeOn(QPointer<NetworkLink> link, ServiceToolTaskPtr task, ServiceAgentCall call)
{
    if (!link)
        throw FormatError(kUpdateLocalService, kUpdateLocalService);
    co_return co_await link->_executeServiceTool(std::move(task), std::move(call));
}

QCoro::Task<> waitOwnerOf(QPointer<NetworkLink> link)
{
    if (!link)
        throw FormatError(kOwnerBusy, kOwnerBusy);
    co_await link->_waitServiceOwner();
}

// Taking the session by value keeps it alive until the cancellation has finished, although the
// caller does not wait.
QCoro::Task<> cancelAgentTasksOf(std::shared_ptr<BrowserServiceSession> session) { co_await session->cancelAgentTasks(); }

QCoro::Task<> closeServiceAgent(std::shared_ptr<ServiceAgentRuntime> runtime) { co_await runtime->close(); }

} // namespace

void NetworkLink::useServiceToolLoader(std::function<QCoro::Task<std::optional<ServiceToolBinding>>()> loader)
{
    serviceToolLoaderSlot() = std::move(loader);
}

void NetworkLink::_syncServiceAgent()
{
    // An existing runtime is only synced, and the test below then leaves. Without a bridge nothing
    // is made, and the next sync tries again.
    if (_serviceAgent)
        _serviceAgent->sync();
    CodexBridge *bridge = _controller.bridge();
    if (_disposed || _controlOnly || _serviceAgent || !bridge || bridge->extension())
        return;
    QPointer<NetworkLink> self(this);
    auto current = [self](const ServiceToolTask &task) { return self && self->_serviceTaskCurrent(task); };
    auto execute = [self](ServiceToolTaskPtr task, ServiceAgentCall call) {
        return executeOn(self, std::move(task), std::move(call));
    };
    auto project = [self]() -> std::optional<QString> {
        // Reads the selection at the time of the call; a missing link and a missing project both
        // give no project.
        const BrennikProject *selected = self ? self->_controller.project() : nullptr;
        return selected ? std::optional<QString>(selected->id) : std::nullopt;
    };
    auto scope = [self]() -> std::optional<QString> { return self ? self->_serviceScope() : std::nullopt; };
    _serviceAgent = std::make_shared<ServiceAgentRuntime>(*bridge, std::move(current), std::move(execute),
                                                          std::move(project), std::move(scope),
                                                          _controller.profileDirectory(), clock(),
                                                          serviceToolLoaderSlot());
    _serviceAgent->setAgentTaskCanceller([](const std::shared_ptr<BrowserServiceSession> &session) {
        runDetached(cancelAgentTasksOf(session));
    });
}

void NetworkLink::_closeServiceAgent()
{
    // The member is emptied first, so the link reports no agent while the old runtime is still
    // closing, and a second call does nothing.
    if (std::shared_ptr<ServiceAgentRuntime> runtime = std::exchange(_serviceAgent, nullptr))
        runDetached(closeServiceAgent(std::move(runtime)));
}

bool NetworkLink::_serviceTaskCurrent(const ServiceToolTask &task) const
{
    const std::optional<QString> scope = _serviceScope();
    const BrennikProject *project = _controller.project();
    // The task must belong to the turn running now. If turn t1 ended and t2 began in the same
    // project, a late call from t1 is refused because the turn ids differ.
    return scope && *scope == task.scope && _controller.busy() && !_controller.uncertain() && project
           && project->id == task.projectId && project->threadId == task.threadId
           && _controller.activeTurnId() == task.turnId;
}

QCoro::Task<> NetworkLink::_waitServiceOwner()
{
    // No operation of the link holds the owner runtime for itself, so an
    // open link has nothing to wait for.
    if (_disposed)
        throw FormatError(kOwnerBusy, kOwnerBusy);
    // Makes this function a coroutine, so the exception above reaches the caller through the
    // awaited task.
    co_return;
}

QCoro::Task<Json> NetworkLink::_executeServiceTool(ServiceToolTaskPtr task, ServiceAgentCall call)
{
    // Signer and runtime are held by shared pointers for the whole call, so a release of the
    // binding or the agent during the await does not destroy them under the adapter.
    const std::shared_ptr<LocalOwnerPeerSigner> signer = _localOwnerSigner();
    const std::shared_ptr<ServiceAgentRuntime> runtime = _serviceAgent;
    if (_disposed || !signer || !runtime || !task || !runtime->isCurrent(task) || !_networkId || !_deviceId)
        throw FormatError(kUpdateLocalService, kUpdateLocalService);
    deviceVault();
    const std::shared_ptr<DeviceVault> vault = _vault;
    Clock &now = clock();
    QPointer<NetworkLink> self(this);
    const std::weak_ptr<ServiceAgentRuntime> agent = runtime;
    // Two scopes with different reach: this one lasts as long as the account allows services,
    // while taskScope below also ends when the task stops being current.
    auto linkScope = [self]() -> std::optional<QString> { return self ? self->_serviceScope() : std::nullopt; };
    auto taskScope = [self, agent, task]() -> std::optional<QString> {
        const std::shared_ptr<ServiceAgentRuntime> held = agent.lock();
        if (!self || !held || !held->isCurrent(task))
            return std::nullopt;
        return self->_serviceScope();
    };
    auto ownerWait = [self]() { return waitOwnerOf(self); };
    // The helpers are built in order of dependence, each from those before it, and live in this
    // coroutine's frame until the adapter has answered.
    ConnectionStore store(vault->store(), task->scope, std::move(linkScope), now);
    ConnectedServicesApi api(store, serviceRegistrations(), ServiceHttp(now), ServiceMailTransport(now), now);
    ServiceNativeAdmission admission(*signer, *vault, task->scope, *_networkId, *_deviceId, task->binding(),
                                     std::move(taskScope), std::move(ownerWait), now);
    ServiceAgentAdapter adapter(store, api, admission, runtime->browserFolder(), now);
    // Stored so that the admission is closed on both paths before the failure goes on to the
    // caller.
    std::exception_ptr failure;
    Json reply;
    try {
        reply = co_await adapter.call(std::move(call));
    } catch (...) {
        failure = std::current_exception();
    }
    // The API holds nothing that needs closing; the admission refuses every later check.
    admission.close();
    if (failure)
        std::rethrow_exception(failure);
    co_return reply;
}

std::optional<QString> NetworkLink::_serviceScope() const
{
    // Services have no scope on a control-only link or during sign-out, even though the account
    // scope itself may still exist then.
    if (_disposed || _signingOut || _controlOnly)
        return std::nullopt;
    return memoryScope();
}

std::shared_ptr<LocalOwnerPeerSigner> NetworkLink::serviceNativeOwner() const
{
    // Refuses as soon as sign-out begins or access is stopped, while the binding may still be
    // held; _localOwnerSigner alone tests neither.
    if (_disposed || _accessStopped || _signingOut || !memoryScope())
        return nullptr;
    return _localOwnerSigner();
}

} // namespace quillon
