/*
 * Manages the life of one relay link: where the relay is, whether the owner wants it on, when to
 * reconnect, and the teardown. The wish is kept in a small file, while _relayEnabled,
 * _accessStopped and _disabledByOwner steer at run time whether an app resume may reconnect. The
 * vault and the auto host are made on first use and then kept, whereas _security makes a new
 * signer over that vault at each call. The device store has to be set before the vault is asked
 * for, and the lifecycle feed before a link is constructed.
 */
#include "network.h"

#include "async.h"
#include "vscode_history_sync.h"
#include "atomic_file.h"
#include "auto_host.h"
#include "clock.h"
#include "conversation_archive_sync.h"
#include "device_vault.h"
#include "errors.h"
#include "local_owner_signer.h"
#include "network_power_trust.h"
#include "remote_wake_client.h"
#include "pairing_runtime.h"
#include "provider_session_rotation.h"
#include "runtime_budget.h"
#include "peer_signer.h"
#include "strict_json.h"
#include "workspace.h"

#include <QDir>
#include <QFileInfo>

namespace quillon {

namespace {

const char kBuiltInRelay[] = "https://relay.zelvora.network/brennik/";

std::shared_ptr<OSDeviceStore> &deviceStoreSlot()
{
    static std::shared_ptr<OSDeviceStore> store;
    return store;
}

// Links read this slot when constructed and again on dispose, so a feed set later is not watched
// by a link that already exists.
AppLifecycleFeed &lifecycleFeedSlot()
{
    static AppLifecycleFeed feed;
    return feed;
}

// relay-enabled.json holds exactly {"enabled": true} to mean on.
std::optional<bool> readRelaySwitch(const QString &path)
{
    // nullopt means that no stored choice was found, and both callers here turn it into on. A file
    // that is read but breaks the format gives false, so damage keeps the link off.
    if (!QFileInfo::exists(path))
        return std::nullopt;
    try {
        const std::optional<QByteArray> bytes = readFileNoLinks(path, 4096);
        if (!bytes)
            return std::nullopt;
        const Json value = parseStrictJson(std::string_view(bytes->constData(), std::size_t(bytes->size())), 4096);
        return value.is_object() && value.contains("enabled") && value["enabled"].is_boolean()
               && value["enabled"].get<bool>();
    } catch (const std::exception &) {
        return false;
    }
}

// A timer may be dropped from inside its own tick.
void dropTimer(std::unique_ptr<Timer> &timer)
{
    if (!timer)
        return;
    timer->stop();
    timer.release()->deleteLater();
}

} // namespace

const QString NetworkLink::kSessionFile = QStringLiteral("network-session.json");
const QString NetworkLink::kRelayEnabledFile = QStringLiteral("relay-enabled.json");

QUrl normalizedRelayBase(QUrl base)
{
    // A bare host gains a slash, so both spellings give the same text; the vault's server check
    // and the scopes are built on that text.
    if (base.isValid() && !base.host().isEmpty() && base.path().isEmpty())
        base.setPath(QStringLiteral("/"));
    return base;
}

QUrl relayBaseAddress()
{
    if (qEnvironmentVariableIsSet("BRENNIK_RELAY_URL"))
        return QUrl(qEnvironmentVariable("BRENNIK_RELAY_URL"));
    return QUrl(QString::fromLatin1(kBuiltInRelay));
}

void NetworkLink::useDeviceStore(std::shared_ptr<OSDeviceStore> store) { deviceStoreSlot() = std::move(store); }

void NetworkLink::useAppLifecycleFeed(AppLifecycleFeed feed) { lifecycleFeedSlot() = std::move(feed); }

NetworkLink::NetworkLink(BrennikController &controller, const QUrl &relayBase, bool controlOnly, QObject *parent)
    : QObject(parent), _controller(controller), _base(normalizedRelayBase(relayBase)), _controlOnly(controlOnly),
      _connectionStatus(QStringLiteral("Пульт выключен")), _connectMs(12'000), _requestMs(15'000)
{
    // Only the wish is loaded here; _relayEnabled is not set from it. A control-only link does not
    // read the file.
    if (!_controlOnly)
        _connectionWanted = readRelaySwitch(profilePath(kRelayEnabledFile)).value_or(true);
    else
        _connectionWanted = false;
    const AppLifecycleFeed &feed = lifecycleFeedSlot();
    _appVisible = feed.current && feed.current() == AppLifecycleState::Resumed;
    if (feed.watch)
        feed.watch(this, [this](AppLifecycleState state) { didChangeAppLifecycleState(state); });
    // Every controller change re-arms the snapshot debounce.
    connect(&_controller, &BrennikController::changed, this, &NetworkLink::_changed);
    _installRotationHooks();
    _syncServiceAgent();
}

NetworkLink::~NetworkLink() { dispose(); }

Clock &NetworkLink::clock() const { return _controller.clock(); }

QString NetworkLink::profilePath(const QString &name) const
{
    return _controller.profileDirectory() + u'/' + name;
}

void NetworkLink::setCallTimeouts(qint64 connectMs, qint64 requestMs)
{
    _connectMs = connectMs;
    _requestMs = requestMs;
}

void NetworkLink::setStatusDetail(const QString &detail)
{
    _statusDetail = detail;
    notifyListeners();
}

void NetworkLink::setStepUp(const std::optional<QString> &stepUp, const std::optional<double> &expires)
{
    // Listeners are not told, unlike in setStatusDetail, so a caller that wants them to see the
    // change has to notify.
    _stepUp = stepUp;
    _stepUpExpires = expires;
}

void NetworkLink::notifyListeners()
{
    if (_disposed)
        return;
    // The sync duties first (network_owner.cpp), then the listeners.
    _syncServiceAgent();
    _syncMemoryRuntime();
    Q_EMIT changed();
}

QCoro::Task<> NetworkLink::enable()
{
    if (_disposed)
        co_return;
    _disabledByOwner = false;
    if (_controlOnly)
        throw UserError(QStringLiteral("Пульт не запускает локальный host"));
    if (!_trusted)
        throw UserError(QStringLiteral("Подтвердите компьютер на доверенном устройстве"));
    _relayEnabled = true;
    _accessStopped = false;
    // The choice is saved before connecting, so it survives a restart even when this attempt
    // fails. This function touches no member after the await, so it needs no QPointer, unlike
    // disable.
    _saveIntent();
    _startWatchdog();
    co_await recoverConnection(true);
}

QCoro::Task<> NetworkLink::disable()
{
    QPointer<NetworkLink> self(this);
    // Set before the await: the app may resume while memory is being paused, and
    // didChangeAppLifecycleState reconnects only when this flag is clear.
    _disabledByOwner = true;
    _cancelRestoreRetry();
    _relayEnabled = false;
    _accessStopped = false;
    _stopWatchdog();
    _closeTransport();
    // The memory objects see the session gone before the switch is saved.
    co_await _pauseMemory(true);
    // The link can be destroyed or disposed during the await, so self is tested before a member is
    // read.
    if (!self || _disposed)
        co_return;
    _connectionStatus = QStringLiteral("Пульт выключен вручную");
    // The transport is already closed when a save fails, so listeners are told before the error
    // goes on.
    try {
        _saveIntent();
    } catch (...) {
        notifyListeners();
        throw;
    }
    notifyListeners();
}

void NetworkLink::_saveIntent()
{
    if (_disposed)
        return;
    QDir().mkpath(_controller.profileDirectory());
    Json value = Json::object();
    value["enabled"] = _relayEnabled;
    writeFileAtomically(profilePath(kRelayEnabledFile), QByteArray::fromStdString(value.dump()));
    // Assigned last, so a write that throws leaves the previous wish in place.
    _connectionWanted = _relayEnabled;
}

bool NetworkLink::readRelaySwitchFile()
{
    _connectionWanted = readRelaySwitch(profilePath(kRelayEnabledFile)).value_or(true);
    return _connectionWanted;
}

void NetworkLink::_startWatchdog()
{
    if (_watchdog || _disposed)
        return;
    _watchdog = clock().createTimer();
    connect(_watchdog.get(), &Timer::timeout, this, [this] { runDetached(recoverConnection(false)); });
    _watchdog->start(kWatchdogMs, true);
}

void NetworkLink::_stopWatchdog() { dropTimer(_watchdog); }

void NetworkLink::_cancelRestoreRetry() { dropTimer(_restoreRetry); }

void NetworkLink::didChangeAppLifecycleState(AppLifecycleState state)
{
    // Inactive counts as neither shown nor hidden, so it changes no state.
    if (_disposed || state == AppLifecycleState::Inactive)
        return;
    const bool resumed = state == AppLifecycleState::Resumed;
    if (resumed && !_disabledByOwner) {
        if (!_controlOnly && _relayEnabled && !_accessStopped)
            runDetached(recoverConnection(true));
        else if (_restoreRetry && !_accessStopped) {
            // A restore was waiting for its timer; the resume runs it now, and dropping the timer
            // first keeps that timer from starting it again.
            _cancelRestoreRetry();
            runDetached(restore());
        }
    }
    if (_controlOnly && _appVisible != resumed) {
        _appVisible = resumed;
        notifyListeners();
    }
}

std::function<bool()> NetworkLink::registerAccountGuard(const void *owner, std::function<bool()> predicate)
{
    // There is one predicate per owner, and registering again replaces it. It returns true to
    // block a change. The pointer is only a key and keeps nothing alive, so an owner must
    // unregister before anything its predicate uses is destroyed.
    _accountGuards[owner] = predicate;
    return predicate;
}

void NetworkLink::unregisterAccountGuard(const void *owner) { _accountGuards.erase(owner); }

bool NetworkLink::_executionChangeBlocked() const
{
    for (const auto &[owner, predicate] : _accountGuards)
        if (predicate && predicate())
            return true;
    return _signingOut || _controller.busy() || _controller.providerJournalPending() || _controller.uncertain();
}

bool NetworkLink::accountChangeBlocked() const
{
    return _executionChangeBlocked() || _completingPairing || _ownerRecoveryRunning;
}

std::optional<QString> NetworkLink::memoryScope() const
{
    // The scope is server, network and device joined with bars, such as base|n1|d1, so a change in
    // any one of them gives a different scope.
    if (!_signedIn || !_trusted || !_networkId || !_deviceId)
        return std::nullopt;
    return _base.toString() + u'|' + *_networkId + u'|' + *_deviceId;
}

DeviceVault &NetworkLink::deviceVault()
{
    // The vault is tied to the base it was made with. If the base differs now, this throws instead
    // of using one server's vault for another.
    if (_vault) {
        if (_vault->serverBase() != _base.toString())
            throw UserError(QStringLiteral("Для другого сервера нужен отдельный профиль"));
        return *_vault;
    }
    const std::shared_ptr<OSDeviceStore> store = deviceStoreSlot();
    if (!store)
        throw UserError(QStringLiteral("Защищённое хранилище недоступно"));
    _vault = std::make_shared<DeviceVault>(_controller.profileDirectory(), _base.toString(), store);
    return *_vault;
}

std::unique_ptr<PeerSigner> NetworkLink::_security()
{
    DeviceVault &vault = deviceVault();
    // With the owner binding in force, a signer over the bound owner process
    // and scope; it fails every request once the scope moves.
    if (const std::shared_ptr<LocalOwnerPeerSigner> bound = _localOwnerSigner()) {
        // The lambda reads the scope afresh at each call, while the bound scope is passed beside
        // it as a value taken now. Once the link is gone it gives nullopt.
        QPointer<NetworkLink> self(this);
        auto scope = [self]() -> std::optional<QString> {
            if (!self || self->_disposed)
                return std::nullopt;
            return self->memoryScope();
        };
        return std::make_unique<LocalOwnerPeerSigner>(vault, std::move(scope), bound->transport(), bound->memoryScope());
    }
    return std::make_unique<PeerSigner>(vault, clock());
}

AutoHostRuntime &NetworkLink::autoHost()
{
    if (!_autoHost) {
        // The callbacks may outlive the link, so each goes through a QPointer: without a link,
        // active gives false, scope an empty string, notify does nothing and call throws.
        QPointer<NetworkLink> self(this);
        auto active = [self] {
            return self && !self->_disposed && !self->_accessStopped && self->_signedIn && self->_trusted
                   && self->_token.has_value();
        };
        auto call = [self](QString path, Json body) -> QCoro::Task<Json> {
            if (!self)
                throw UserError(QStringLiteral("Связь с сервером закрыта"));
            QCoro::Task<Json> pending = self->call(std::move(path), std::move(body));
            co_return co_await std::move(pending);
        };
        auto notify = [self] {
            if (self)
                self->notifyListeners();
        };
        auto scope = [self] {
            return self ? self->_base.toString() + u'|' + self->_deviceId.value_or(QString()) : QString();
        };
        _autoHost = new AutoHostRuntime(active, call, notify, scope, clock(), this);
    }
    return *_autoHost;
}

std::optional<QString> NetworkLink::pairingContext() const
{
    // Unlike memoryScope this does not ask for _trusted, so a signed-in device has a pairing
    // context before it is confirmed. It does need a token, and no sign-out under way.
    if (_disposed || _signingOut || _accessStopped || !_signedIn || !_token || !_deviceId || !_networkId)
        return std::nullopt;
    return _base.toString() + u'|' + *_networkId + u'|' + *_deviceId;
}

void NetworkLink::dispose()
{
    if (_disposed)
        return;
    if (const AppLifecycleFeed &feed = lifecycleFeedSlot(); feed.unwatch)
        feed.unwatch(this);
    _closeServiceAgent();
    if (_ownerHooks)
        _disposeOwnerBinding();
    NetworkPowerTrust::forLink(*this).close();
    RemoteWakeClient::releaseLinkHold(*this);
    if (_autoHost)
        _autoHost->dispose();
    if (_pairing)
        _pairing->dispose();
    if (_conversationArchive)
        _conversationArchive->dispose();
    if (_vscodeArchive)
        _vscodeArchive->dispose();
    _vscodeTicks.reset();
    // Set after the parts above are disposed, so a notification they raise still goes through;
    // from here on notifyListeners and _saveIntent return at once.
    _disposed = true;
    _cancelRestoreRetry();
    // This is not saved, so the file keeps the owner's choice for the next start.
    _relayEnabled = false;
    _stopWatchdog();
    _bridgeReady = false;
    _closeTransport();
    _cancelChanged();
    disconnect(this, &NetworkLink::changed, nullptr, nullptr);
}

} // namespace quillon
