// The link's binding of the local owner runtime to its account scope, the
// memory status texts, and the hooks that hand the bound signer to the
// owner-admitted task chat and the service tools.
#include "network.h"

#include "async.h"
#include "clock.h"
#include "device_vault.h"
#include "errors.h"
#include "local_owner_signer.h"
#include "native_task_chat.h"
#include "owner_binding_lifecycle.h"
#include "owner_transport.h"
#include "workspace.h"

namespace quillon {

namespace {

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

// The memory runtime link and the mirror close here first once their
// subsystem joins; until then the binding is the transport alone.
QCoro::Task<> closePlatformOwner(PlatformOwnerBinding binding)
{
    co_await PlatformOwnerTransport::close(binding.transport);
}

// Without the host program nobody tells where the owner runtime is.
QCoro::Task<std::optional<Json>> noOwnerRuntimePaths() { co_return std::nullopt; }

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
    return project.nativeChatThread.value_or(project.threadId.value_or(QStringLiteral("logical-") + project.id));
}

QString taskChatKey(const QString &scope, const QString &project, const QString &thread)
{
    Json key = Json::array();
    key.push_back(scope.toStdString());
    key.push_back(project.toStdString());
    key.push_back(thread.toStdString());
    return QString::fromStdString(key.dump());
}

} // namespace

class NetworkLink::OwnerHooks {
public:
    explicit OwnerHooks(Clock &clock) : lifecycle([&clock] { return clock.monotonicMillis(); }) {}

    OwnerBindingLifecycle<PlatformOwnerBinding> lifecycle;
    std::shared_ptr<NativeTaskChat> nativeChat;
    std::optional<QString> nativeChatKey;
    std::optional<QString> resumedNativeChatKey;
    bool sessionCallInstalled = false;
    bool disposing = false;
    bool closed = false;

    // Starts the owner process for the scope and attaches a signer to it.
    static QCoro::Task<PlatformOwnerBinding> open(QPointer<NetworkLink> self, QString wanted);
};

QCoro::Task<PlatformOwnerBinding> NetworkLink::OwnerHooks::open(QPointer<NetworkLink> self, QString wanted)
{
    if (!self || self->_disposed || !self->_deviceId || !self->_networkId)
        throw UserError(QStringLiteral("Изменился аккаунт"));
    const QString device = *self->_deviceId;
    const QString network = *self->_networkId;
    self->deviceVault();
    const std::shared_ptr<DeviceVault> vault = self->_vault;
    Clock &clock = self->clock();
    auto stillWanted = [self, wanted] {
        return self && !self->_disposed && self->memoryScope() == wanted && !self->_executionChangeBlocked();
    };
    const OwnerRuntimeSlot &slot = ownerRuntimeSlot();
    OwnerRuntimePaths paths = slot.paths;
    if (!paths)
        paths = noOwnerRuntimePaths;
    PlatformOwnerTransport platform(std::move(paths), slot.manifestPath, clock);
    QCoro::Task<std::shared_ptr<ProcessOwnerTransport>> starting =
        platform.open(device, *vault, std::move(stillWanted), network);
    const std::shared_ptr<LocalOwnerTransport> transport = co_await std::move(starting);
    auto currentScope = [self]() -> std::optional<QString> {
        if (!self || self->_disposed)
            return std::nullopt;
        return self->memoryScope();
    };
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
            co_await PlatformOwnerTransport::close(transport);
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    co_return PlatformOwnerBinding{signer, transport, vault};
}

void NetworkLink::useOwnerRuntime(OwnerRuntimePaths paths, QString manifestPath)
{
    ownerRuntimeSlot() = OwnerRuntimeSlot{std::move(paths), std::move(manifestPath)};
}

NetworkLink::OwnerHooks &NetworkLink::ownerHooks()
{
    if (!_ownerHooks)
        _ownerHooks = std::make_shared<OwnerHooks>(clock());
    return *_ownerHooks;
}

bool NetworkLink::ownerBindingRunning() const { return _ownerHooks && _ownerHooks->lifecycle.running(); }

bool NetworkLink::ownerBindingClosed() const { return _disposed && (!_ownerHooks || _ownerHooks->closed); }

const std::optional<QString> &NetworkLink::_nativeChatKey() const
{
    static const std::optional<QString> none;
    return _ownerHooks ? _ownerHooks->nativeChatKey : none;
}

std::shared_ptr<LocalOwnerPeerSigner> NetworkLink::_localOwnerSigner() const
{
    if (!_ownerHooks)
        return nullptr;
    const auto &binding = _ownerHooks->lifecycle.binding();
    const std::optional<QString> scope = memoryScope();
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
    const std::shared_ptr<OwnerHooks> held = _ownerHooks;
    if (hooks.disposing)
        co_return;
    auto scope = [self]() -> std::optional<QString> {
        if (!self || self->_disposed)
            return std::nullopt;
        return self->memoryScope();
    };
    auto blocked = [self] { return !self || self->_executionChangeBlocked(); };
    auto changed = [self] {
        if (!self || self->_disposed)
            return;
        self->_syncMemoryRuntime();
        Q_EMIT self->changed();
    };
    auto open = [self](QString wanted) { return OwnerHooks::open(self, std::move(wanted)); };
    co_await hooks.lifecycle.reconcile(std::move(blocked), std::move(changed), closePlatformOwner, std::move(scope),
                                       std::move(open));
}

void NetworkLink::_syncMemoryRuntime()
{
    runDetached(_syncPlatformOwner());
    const std::shared_ptr<LocalOwnerPeerSigner> signer = _localOwnerSigner();
    _followOwnerSessionCall(signer);
    if (!signer)
        return;
    _syncNativeTaskChat(signer);
    // The memory runtime link and the encrypted mirror are made here from
    // the signer once the memory subsystem joins.
}

// The question-capability check asks the owner runtime through the bound
// signer; while none is bound it has nobody to ask.
void NetworkLink::_followOwnerSessionCall(const std::shared_ptr<LocalOwnerPeerSigner> &signer)
{
    OwnerHooks &hooks = ownerHooks();
    if (signer) {
        const std::weak_ptr<LocalOwnerPeerSigner> bound = signer;
        ownerSessionCall = [bound](Json request) { return callBoundSigner(bound, std::move(request)); };
        hooks.sessionCallInstalled = true;
    } else if (hooks.sessionCallInstalled) {
        ownerSessionCall = nullptr;
        hooks.sessionCallInstalled = false;
    }
}

bool NetworkLink::memoryTransportWanted() const { return _controlOnly ? _appVisible : _relayEnabled; }

QString NetworkLink::memoryRuntimeLabel() const
{
    // The memory runtime link's phases show here once it joins.
    return QStringLiteral("Локальная память");
}

QString NetworkLink::memoryAvailabilityLabel() const
{
    if (!_signedIn)
        return QStringLiteral("Войдите в аккаунт");
    if (!_trusted)
        return QStringLiteral("Устройство ещё не подтверждено в этой сети");
    const std::optional<QString> scope = memoryScope();
    if (!scope)
        return QStringLiteral("Сеть устройства ещё не готова");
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
    hooks.disposing = true;
    if (hooks.sessionCallInstalled)
        ownerSessionCall = nullptr;
    hooks.sessionCallInstalled = false;
    runDetached([](std::shared_ptr<OwnerHooks> held) -> QCoro::Task<> {
        co_await held->lifecycle.dispose(closePlatformOwner);
        held->closed = true;
    }(_ownerHooks));
}

// ---- the owner-admitted task chat ---------------------------------------------

void NetworkLink::_syncNativeTaskChat(std::shared_ptr<LocalOwnerPeerSigner> signer)
{
    QPointer<NetworkLink> self(this);
    _controller.nativeChatSource = [self, signer]() -> std::shared_ptr<NativeTaskChat> {
        return self ? self->_nativeChatFor(signer) : nullptr;
    };
    if (!_controller.nativeChatSource())
        return;
    OwnerHooks &hooks = ownerHooks();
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
    if (hooks.nativeChatKey != key) {
        hooks.nativeChatKey = key;
        QPointer<NetworkLink> self(this);
        const QString project = selected->id;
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
    return scope && selected && selected->id == project && chatThreadOf(*selected) == thread
           && taskChatKey(*scope, project, thread) == key;
}

// ---- the service tools ----------------------------------------------------------

void NetworkLink::_syncServiceAgent()
{
    // The service-agent runtime of the assistant's service tools is made
    // here once the service subsystem joins; until then a link makes none.
}

std::optional<QString> NetworkLink::_serviceScope() const
{
    if (_disposed || _signingOut || _controlOnly)
        return std::nullopt;
    return memoryScope();
}

std::shared_ptr<LocalOwnerPeerSigner> NetworkLink::serviceNativeOwner() const
{
    if (_disposed || _accessStopped || _signingOut || !memoryScope())
        return nullptr;
    return _localOwnerSigner();
}

} // namespace quillon
