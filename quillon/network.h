#pragma once

#include "json_types.h"
#include "vscode_history_source.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quillon {

class AutoHostRuntime;
class BrennikController;
class ConversationArchiveSync;
class Clock;
class DeviceResources;
class DeviceVault;
class EncryptedConversation;
class EncryptedMemoryMirror;
class LocalOwnerPeerSigner;
class MemoryRuntimeLink;
class NativeTaskChat;
class OSDeviceStore;
class PairingRuntime;
struct PairingContext;
class PeerSigner;
class PortableMemoryController;
class ProviderSessionRotation;
struct RotationOperations;
class RuntimeMaintenanceTrace;
class RememberedSession;
class ServiceAgentCall;
class ServiceAgentRuntime;
class ServiceToolBinding;
struct ServiceToolTask;
class Timer;
class VscodeHistorySync;

// The relay base address: BRENNIK_RELAY_URL when set (an empty value
// included), else the built-in address.
QUrl relayBaseAddress();

// The same server always gives the same base: an address with a host and an
// empty path gets its final "/" (the relay's own form of its address, which
// the sign-in compares exactly). Anything else is kept as given.
QUrl normalizedRelayBase(QUrl base);

// The application's lifecycle notices as the link tells them apart.
enum class AppLifecycleState { Resumed, Inactive, Hidden, Paused, Detached };

// Where a link learns whether the window is in front. The screens give the
// window system's (followWindowLifecycle()); without one a link starts as not
// in front and hears of no change, as under a window system whose
// application has no active window.
struct AppLifecycleFeed {
    std::function<AppLifecycleState()> current;
    std::function<void(QObject *context, std::function<void(AppLifecycleState)> changed)> watch;
    std::function<void(QObject *context)> unwatch;
};

// The device's one session with the relay server. A new link is signed out,
// untrusted, with no bridge channel, and contacts nothing until restore.
// Everything runs on the app's event loop; the object that made the link
// disposes it.
class NetworkLink : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kWatchdogMs = 5'000;
    static constexpr int kMinTokenChars = 20;

    static const QString kSessionFile;       // "network-session.json"
    static const QString kRelayEnabledFile;  // "relay-enabled.json"

    NetworkLink(BrennikController &controller, const QUrl &relayBase, bool controlOnly = false,
                QObject *parent = nullptr);
    ~NetworkLink() override;

    // The host program's protected store for every link of the process;
    // given once by the app's start (tests give a store in memory).
    static void useDeviceStore(std::shared_ptr<OSDeviceStore> store);
    // The window's lifecycle for every link of the process made after it.
    static void useAppLifecycleFeed(AppLifecycleFeed feed);

    // Published state, written only by the link.
    BrennikController &controller() const { return _controller; }
    bool controlOnly() const { return _controlOnly; }
    const QUrl &base() const { return _base; }
    // The network page sets the server field's address before a sign-in.
    void setBase(const QUrl &base) { _base = normalizedRelayBase(base); }
    QString serverBase() const { return _base.toString(); }
    const std::optional<QString> &token() const { return _token; }
    const std::optional<QString> &deviceId() const { return _deviceId; }
    const std::optional<QString> &networkId() const { return _networkId; }
    const std::optional<QString> &username() const { return _username; }
    bool signedIn() const { return _signedIn; }
    bool trusted() const { return _trusted; }
    bool sessionRemembered() const { return _sessionRemembered; }
    const std::optional<double> &accessExpires() const { return _accessExpires; }
    const std::optional<QString> &stepUp() const { return _stepUp; }
    const std::optional<double> &stepUpExpires() const { return _stepUpExpires; }
    void setStepUp(const std::optional<QString> &stepUp, const std::optional<double> &expires);
    const std::vector<Json> &devices() const { return _devices; }
    const Json &networkProfile() const { return _networkProfile; }
    const QString &connectionStatus() const { return _connectionStatus; }
    const QString &statusDetail() const { return _statusDetail; }
    // The home screen writes a failed restore's text here.
    void setStatusDetail(const QString &detail);
    bool relayEnabled() const { return _relayEnabled; }
    bool accessStopped() const { return _accessStopped; }
    // The last relay request got no answer at all (refused, timed out, no
    // secure connection); the next answered one clears it.
    bool relayUnreachable() const { return _relayUnreachable; }
    bool bridgeReady() const { return _bridgeReady; }
    // The profile's relay-enabled preference (missing file: on).
    bool connectionWanted() const { return _connectionWanted; }
    // The console job being handled on this host, none when idle.
    const std::optional<QString> &activeJob() const { return _activeJob; }
    bool disposed() const { return _disposed; }
    bool signingOut() const { return _signingOut; }
    bool appVisible() const { return _appVisible; }
    bool restoreRetryPending() const { return _restoreRetry != nullptr; }
    bool watchdogRunning() const { return _watchdog != nullptr; }

    // The bridge switch.
    QCoro::Task<> enable();
    QCoro::Task<> disable();

    // Account session.
    QCoro::Task<> restore();
    QCoro::Task<> login(QString username, QString password, QString deviceName);
    QCoro::Task<> registerAccount(QString username, QString password);
    QCoro::Task<> adoptIdentity(Json result);
    QCoro::Task<> logout();

    // Account and devices.
    QCoro::Task<> refresh();
    QCoro::Task<> deviceLifecycle(QString id, QString action);
    QCoro::Task<> approve(QString id);

    // Relay API.
    QCoro::Task<Json> call(QString path, std::optional<Json> body = std::nullopt);
    QCoro::Task<> callDelete(QString path);

    // The bridge's reconnect; the watchdog, enable and resume run it.
    QCoro::Task<> recoverConnection(bool force);

    void notifyListeners();
    std::function<bool()> registerAccountGuard(const void *owner, std::function<bool()> predicate);
    void unregisterAccountGuard(const void *owner);
    bool accountChangeBlocked() const;
    bool _executionChangeBlocked() const;

    std::optional<QString> memoryScope() const;
    // Fails with "Для другого сервера нужен отдельный профиль" once the base
    // moved away from the vault's server.
    DeviceVault &deviceVault();
    RememberedSession &remembered();
    // The signer in force.
    std::unique_ptr<PeerSigner> _security();
    AutoHostRuntime &autoHost();

    void didChangeAppLifecycleState(AppLifecycleState state);
    void dispose();

    // The pairing driver (network_pairing.cpp): the link's one pairing
    // runtime, made on first use, and the pairing card's operations.
    PairingRuntime &pairing();
    std::optional<PairingContext> _pairingContext();
    QCoro::Task<> completePairing();
    QCoro::Task<> cancelPairing();
    QCoro::Task<> resumePairing();
    QCoro::Task<> acceptPairingLink(QString text);
    // Test seam: the runtime's delays, before its first use.
    void setPairingDelays(qint64 pollMs, qint64 maxMs);

    // Owner recovery (network_identity.cpp): re-enrols this installation
    // and completes the console pairing again.
    QCoro::Task<> recoverOwnerMembership();
    bool ownerRecoveryRunning() const { return _ownerRecoveryRunning; }

    // Test seams: the HTTP time-outs of call.
    void setCallTimeouts(qint64 connectMs, qint64 requestMs);

    // Conversation archive (network_archive.cpp). publish runs _archiveDuty
    // after the editor-history tick: false means the profile belongs to
    // another network and publish stops without a snapshot.
    ConversationArchiveSync &conversationArchive();
    bool _archiveDuty();
    QCoro::Task<Json> _readOwnedHistory(QString scope, QString projectId, QString threadId);

Q_SIGNALS:
    void changed();

private:
    Clock &clock() const;
    QString profilePath(const QString &name) const;
    QCoro::Task<Json> _signedBody(QString path, Json body);
    // call without the renewal of a due remembered session, for work that
    // holds the vault's exclusive section which the renewal also takes.
    QCoro::Task<Json> _callUnrenewed(QString path, std::optional<Json> body);
    QCoro::Task<> _restoreSession();
    void _retrySessionRestore(std::exception_ptr error);
    bool _showRememberedDenial(std::exception_ptr error);
    QCoro::Task<> _renewRemembered();
    void _setRemembered(const Json &session);
    QCoro::Task<> _saveRememberedPointer();
    QCoro::Task<> _saveSession(bool remembered);
    QCoro::Task<std::optional<QString>> _storedToken();
    QCoro::Task<> _storeToken(std::optional<QString> token);
    QString tokenKey() const;
    void _saveIntent();
    // relay-enabled.json reads on when absent or exactly {"enabled": true}.
    bool readRelaySwitchFile();
    void _startWatchdog();
    void _stopWatchdog();
    void _closeTransport();
    void _cancelRestoreRetry();
    std::optional<QString> pairingContext() const;
    void checkSourceOwner(const std::optional<QString> &networkId, const QString &refusal) const;

    // The device-bound sign-in protocol (network_remembered.cpp).
    QCoro::Task<std::optional<Json>> _rememberedRestore();
    QCoro::Task<Json> _rememberedLogin(QString username, QString password, QString deviceName);
    QCoro::Task<Json> _rememberedMigrate(Json plain);
    QCoro::Task<> _rememberedCancelBegin();
    // The status of a refusal of that protocol; none for other failures.
    static std::optional<int> _rememberedStatus(const std::exception_ptr &error);
    static bool _rememberedTransient(const std::exception_ptr &error);
    bool _renewalDue() const;

    BrennikController &_controller;
    QUrl _base;
    bool _controlOnly;

    std::optional<QString> _token;
    std::optional<QString> _deviceId;
    std::optional<QString> _networkId;
    std::optional<QString> _username;
    bool _signedIn = false;
    bool _trusted = false;
    bool _sessionRemembered = false;
    std::optional<double> _accessExpires;
    std::optional<QString> _stepUp;
    std::optional<double> _stepUpExpires;
    std::vector<Json> _devices;
    Json _networkProfile = Json::object();
    // Overlapping refreshes can get their replies out of order: each part of
    // the account keeps the reply to the latest request made for it.
    struct RefreshOrder {
        quint64 asked = 0;
        quint64 me = 0;
        quint64 devices = 0;
        quint64 profile = 0;
    } _refreshOrder;
    QString _connectionStatus;
    QString _statusDetail;
    bool _relayEnabled = false;
    bool _accessStopped = false;
    bool _relayUnreachable = false;
    bool _bridgeReady = false;
    bool _connectionWanted = true;
    std::optional<QString> _activeJob;

    bool _disposed = false;
    bool _signingOut = false;
    bool _disabledByOwner = false;
    bool _restoring = false;
    std::unique_ptr<Timer> _restoreRetry;
    int _restoreAttempts = 0;
    bool _ownerRecoveryRunning = false;
    bool _completingPairing = false;
    bool _appVisible = true;
    std::map<const void *, std::function<bool()>> _accountGuards;
    std::unique_ptr<Timer> _watchdog;

    std::shared_ptr<DeviceVault> _vault;
    std::shared_ptr<RememberedSession> _remembered;
    QPointer<AutoHostRuntime> _autoHost;
    class Renewal;
    std::shared_ptr<Renewal> _renewal;
    qint64 _connectMs;
    qint64 _requestMs;
    // The pairing runtime and its delays (network_pairing.cpp).
    QPointer<PairingRuntime> _pairing;
    qint64 _pairingPollMs = 3'000;
    qint64 _pairingMaxMs = 30'000;

    // ==== Bridge channel, workstation snapshot, console messages and the
    // console's follow-ups and answers (network_bridge.cpp,
    // workstation_snapshot.cpp, console_messages.cpp, console_followups.cpp) ====
public:
    static constexpr qint64 kBridgeOpenMs = 15'000;
    static constexpr qint64 kBridgeReadyMs = 15'000;
    static constexpr qint64 kBridgeDutyMs = 20'000;
    static constexpr qint64 kBridgeSilenceMs = 65'000;
    static constexpr qint64 kBridgeRetryMs = 2'000;
    static constexpr qint64 kBridgeCloseMs = 2'000;
    static constexpr qint64 kChangeDebounceMs = 250;
    static constexpr qint64 kQuestionCheckMs = 5'000;

    qint64 bridgeEpoch() const;
    bool resourceProtocol() const;
    int bridgeFailures() const;
    std::optional<qint64> nextBridgeAttempt() const; // monotonic milliseconds
    bool questionCapability() const;
    // The bridge's address for the server base: "bridge" under it, ws or wss.
    static QUrl bridgeAddress(const QUrl &base);

    // Sends one snapshot when the bridge is ready, after the duties that must
    // run at least as often.
    void publish();
    // Sends one message over the bridge; nothing without a socket.
    void _send(const Json &message);
    // A console's message from the bridge: never executed, always refused.
    QCoro::Task<> _secureEvent(Json message);
    // Re-arms the change debounce: one snapshot and one notification 250 ms
    // after the last change.
    void _changed();
    // The follow-up target for consoles: a host holds no console job.
    Json followUpSnapshot() const { return Json(); }
    Json workstationSnapshot() const;

    // A console's exactly-once deliveries, journalled in the vault state.
    QCoro::Task<> sendFollowUp(Json target, QString text, Json images);
    QCoro::Task<> answerQuestion(QString jobId, Json question, Json answers);

    // The owner runtime's {"op": "status"} call of the signer in force; none
    // while the device signer is in force.
    std::function<QCoro::Task<Json>(Json)> ownerSessionCall;

private:
    QCoro::Task<> _connectTransport();
    void _bridgeMessage(qint64 epoch, const QString &text);
    void _bridgeLost(qint64 epoch, bool malformed);
    QCoro::Task<> _answerChallenge(qint64 epoch, Json context);
    void _refreshQuestionCapability();
    QCoro::Task<> _checkQuestionCapability(QString scope, std::function<QCoro::Task<Json>(Json)> call);
    void _cancelChanged();
    class Bridge;
    Bridge &bridge();
    std::shared_ptr<Bridge> _bridge; // made on first use

public:
    // ==== Device resources (device_resources*.cpp): the link's one instance
    // that answers "resource_command" events, made on first use ====
    DeviceResources &resourceService();

    // Incoming files (network_incoming.cpp): every 5 s while the bridge is
    // ready, the transfers sent to this host are stored and confirmed.
    static constexpr qint64 kReceiveFilesMs = 5'000;
    QCoro::Task<> receiveFiles();
    const std::optional<QString> &fileReceiveError() const { return _fileReceiveError; }

private:
    QPointer<DeviceResources> _resourceService;
    bool _filesRunning = false;
    std::optional<QString> _fileReceiveError;

    // ==== Dictations (network_dictations.cpp): every 2 s while the bridge is
    // ready, the dictations waiting for this host are transcribed by the
    // local speech recognizer and answered ====
public:
    static constexpr qint64 kReceiveDictationsMs = 2'000;
    static constexpr qint64 kRecognizerCheckMs = 30'000;
    QCoro::Task<> receiveDictations();
    bool dictationAvailable() const { return _dictationAvailable; }
    bool recognizing() const { return _recognizing; }
    // The recognizer's base address (BRENNIK_ASR_URL, else the default).
    QUrl _asrBase() const;

private:
    QCoro::Task<> _dictationPass();
    QCoro::Task<> _answerDictation(Json item, QString id, QUrl base);
    bool _dictationsRunning = false;
    bool _dictationAvailable = false;
    std::optional<qint64> _asrCheckedAt; // monotonic milliseconds
    bool _recognizing = false;

private:
    // The archive sync, made on first use, disposed with the link.
    QPointer<ConversationArchiveSync> _conversationArchive;

    // ==== Runtime roll-over driver (network_rollover.cpp) ====
public:
    static constexpr qint64 kRotationSpacingMs = 15'000;
    // One driver run; publish starts it without waiting.
    QCoro::Task<> _maybeRotateRuntime();
    bool _runtimeRolloverEnabled(bool manualPreparationOnly = false) const;
    bool _rejectedRuntimeRecoveryRequired() const;
    QCoro::Task<bool> _verifyRejectedOriginalRoute(std::shared_ptr<ProviderSessionRotation> rotation);
    // The controller's rotation hook for the next send.
    std::shared_ptr<ProviderSessionRotation> _rotationForSend();
    void _traceRuntime(const QString &stage, const Json &fields = Json::object());
    bool rotating() const { return _rotating; }
    // When the last run passed the spacing check (monotonic milliseconds).
    const std::optional<qint64> &lastRotationAttempt() const { return _lastRotationAttempt; }

private:
    void _installRotationHooks();
    std::optional<QString> _rotationFile() const;
    // The steps of one driver run.
    struct RotationRun;
    bool _budgetHolds(const QString &file);
    RotationRun _rotationRun(const QString &projectId, const std::optional<QString> &scope,
                             std::function<QCoro::Task<Json>(Json)> owner);
    QCoro::Task<> _rotationSteps(RotationRun &run, QString file);
    QCoro::Task<bool> _ownerSpeaksRollover(const RotationRun &run);
    static RotationOperations _rotationOperations(const RotationRun &run);
    QCoro::Task<bool> _settleFirstRequest(const RotationRun &run);
    QCoro::Task<> _runJournalPlan(RotationRun &run, Json plan);
    QCoro::Task<> _traceSettledThread(const RotationRun &run);
    void _rotationFailed(const RotationRun &run, const std::exception_ptr &failure);
    bool _rotating = false;
    std::optional<qint64> _lastRotationAttempt;
    std::shared_ptr<ProviderSessionRotation> _rotation;
    std::unique_ptr<RuntimeMaintenanceTrace> _maintenanceTrace;
    QString _traceStage = QStringLiteral("eligibility");

    // ==== Editor history (network_vscode.cpp): the mirror of the editor
    // chats, the relay's catalog of a computer's editor chats and the history
    // source of one of them ====
public:
    static constexpr qint64 kVscodeTickMs = 3'000;
    VscodeHistorySync &vscodeArchive();
    // base|network|device, none while the link may not mirror history.
    std::optional<QString> _historyScope() const;
    // base|network|device|signed in|trusted.
    QString historyIdentity() const;
    QCoro::Task<Json> vscodeCatalog(QString hostId);
    // Host: this device unless given.
    QCoro::Task<VscodeHistorySource> vscodeHistory(Json chat, std::optional<QString> host = std::nullopt);

private:
    void _startVscodeTicks();
    QPointer<VscodeHistorySync> _vscodeArchive;
    std::unique_ptr<Timer> _vscodeTicks;

private:
    // Owned by the link once their subsystems join: the owner binding, the
    // service agent, the archive and editor-history syncs, the pairing
    // runtime, the device resources, the memory mirror and runtime link, the
    // wake client, the power trust and the bridge socket.

    // ==== Owner-runtime binding, memory hooks, task-chat and service hooks
    // (network_owner.cpp) ====
public:
    // The host's owner-runtime "paths" call and the shipped manifest, for
    // every link of the process; given once by the app's start.
    static void useOwnerRuntime(std::function<QCoro::Task<std::optional<Json>>()> paths, QString manifestPath);

    bool memoryTransportWanted() const;
    QString memoryAvailabilityLabel() const;
    QString memoryRuntimeLabel() const;
    // The bound owner signer while its scope is the link's memory scope.
    std::shared_ptr<LocalOwnerPeerSigner> _localOwnerSigner() const;
    std::shared_ptr<LocalOwnerPeerSigner> serviceNativeOwner() const;
    std::optional<QString> _serviceScope() const;
    // The service tools: the kit finder of every link's service agent (the
    // standard roots unless given), the agent, the engine turn check and one
    // tool call's execution.
    static void useServiceToolLoader(std::function<QCoro::Task<std::optional<ServiceToolBinding>>()> loader);
    ServiceAgentRuntime *serviceAgent() const { return _serviceAgent.get(); }
    bool _serviceTaskCurrent(const ServiceToolTask &task) const;
    QCoro::Task<Json> _executeServiceTool(std::shared_ptr<const ServiceToolTask> task, ServiceAgentCall call);
    QCoro::Task<> _waitServiceOwner();
    // Starts the agent's close without awaiting it and forgets the agent.
    void _closeServiceAgent();
    // The owner binding's state, for the network page and tests.
    bool ownerBindingRunning() const;
    bool ownerBindingClosed() const; // disposed and its binding closed
    // The memory objects of the current owner binding, made at the first
    // notification once a local owner signer is bound; none before.
    std::shared_ptr<EncryptedMemoryMirror> memoryMirror() const;
    std::shared_ptr<MemoryRuntimeLink> memoryRuntime() const;
    // A new notes controller and a new conversation reader over the bound
    // owner signer ("catalog": the catalog reader); none without one. They
    // contact nothing and belong to the caller (network_memory.cpp).
    std::unique_ptr<PortableMemoryController> createMemoryController();
    std::shared_ptr<EncryptedConversation> encryptedConversation(const QString &conversation);

    // Starts one reconcile of the owner binding; callers do not wait.
    QCoro::Task<> _syncPlatformOwner();
    void _syncMemoryRuntime();
    void _syncServiceAgent();
    void _syncNativeTaskChat(std::shared_ptr<LocalOwnerPeerSigner> signer);
    const std::optional<QString> &_nativeChatKey() const;

private:
    class OwnerHooks;
    OwnerHooks &ownerHooks();
    std::shared_ptr<NativeTaskChat> _nativeChatFor(const std::shared_ptr<LocalOwnerPeerSigner> &signer);
    bool _nativeChatCurrent(const QString &key, const QString &project, const QString &thread) const;
    void _followOwnerSessionCall(const std::shared_ptr<LocalOwnerPeerSigner> &signer);
    // Lets the memory objects see a session that has gone: the mirror's
    // sync (when asked) and the runtime link's heartbeat sync.
    QCoro::Task<> _pauseMemory(bool mirror);
    void _disposeOwnerBinding();
    std::shared_ptr<OwnerHooks> _ownerHooks; // made on first use
    std::shared_ptr<ServiceAgentRuntime> _serviceAgent; // kept until dispose
};

} // namespace quillon
