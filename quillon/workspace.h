#pragma once

#include "atomic_file.h"
#include "clock.h"
#include "json_types.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Engine road.
#include "chat_attachments.h"
#include "codex_bridge.h"
#include "runtime_budget.h"

#include <QUrl>

#include <map>

namespace quillon {

class CodexBridge;
class AutomationEngine;
class ProviderSessionRotation;
class RuntimeSwitch;
class NativeTaskChat;
class PreviewServer;
struct ScheduledJob;

// One project and its chat, as kept in environment.json.
struct BrennikProject {
    BrennikProject(QString id, QString name);

    QString id;
    QString name;
    std::optional<QString> threadId;
    qint64 runtimeEpoch = 0;
    std::optional<QString> logicalThreadId;
    std::optional<QString> memoryConversation;
    QStringList retiredThreads;
    std::optional<QString> nativeChatThread;
    bool nativeChatRequired = false;
    std::optional<QString> title;
    std::optional<QString> model;
    std::optional<QString> effort;
    std::optional<QString> directory; // none: the internal folder projects/<id>
    std::optional<qint64> previewPort;
    std::optional<QString> exampleName;
    std::vector<Json> messages; // visible chat messages in order
    Json promptContextReceipts = Json::object(); // prompt hash -> hash of the visible text

    // Only the last messages are stored.
    static constexpr std::size_t kStoredMessages = 100;

    // All seventeen keys in their fixed order, null where unset.
    Json toJson() const;
    // The reading rules of a stored entry; throws FormatError on a bad one.
    static BrennikProject fromJson(Json entry);
};

// What moved in one notification of the controller. A notification that
// names nothing may have moved anything.
struct ControllerChange {
    enum Part : unsigned {
        Messages = 1u << 0, // messages of the selected chat, from firstMessage on
        Everything = ~0u,
    };
    unsigned parts = Everything;
    // Messages before this index are as they were.
    std::size_t firstMessage = 0;

    bool has(Part part) const { return (parts & part) != 0; }
    // Both changes together.
    void add(const ControllerChange &other);
};

// The hub of one profile: engine link, projects and chats, and the profile's
// files. Screens, the network link, the background node and the scheduler
// read its published state and call its operations; changed() tells them
// the state moved.
class BrennikController : public QObject {
    Q_OBJECT
public:
    // Touches no file but the power journal.
    explicit BrennikController(const QString &profileDirectory, Clock &clock = systemClock(),
                               QObject *parent = nullptr);
    ~BrennikController() override;

    // Reads environment.json; never fails for a damaged file (reports in error).
    QCoro::Task<> load(bool startScheduler);
    // Writes the state at the call; never fails (a failure lands in error).
    QCoro::Task<> save();
    // Stops all activity; the controller is not used afterwards.
    void dispose();
    void notifyListeners();
    // Narrows the next notification to the messages of the selected chat
    // from this index on; without it a notification moves everything.
    void noteMessagesChanged(std::size_t firstMessage);

    // Hooks over the turn journal, installed by start-up before load. An
    // absent turnJournalPending counts as false.
    std::function<void(const QString &threadId)> turnJournalBegin;
    std::function<void(const QString &threadId, const QString &turnId)> turnJournalStarted;
    std::function<void(const QString &threadId, const QString &turnId)> turnJournalBind;
    std::function<void(const QString &threadId, const QString &turnId)> turnJournalComplete;
    std::function<bool()> turnJournalPending;
    bool journalPending() const { return turnJournalPending && turnJournalPending(); }

    // Published state.
    const QString &profileDirectory() const { return _profileDirectory; }
    Clock &clock() const { return _clock; }
    CodexBridge *bridge() const { return _bridge.get(); }
    const std::vector<BrennikProject> &projects() const { return _projects; }
    const std::optional<QString> &selectedId() const { return _selectedId; }
    const std::optional<QString> &model() const { return _model; }
    const std::optional<QString> &engineModel() const { return _engineModel; }
    const QStringList &projectRoots() const { return _projectRoots; }
    const std::vector<Json> &directoryProjects() const { return _directoryProjects; }
    const QStringList &files() const { return _files; }
    const std::vector<Json> &models() const { return _models; }
    const Json &account() const { return _account; }
    const Json &quota() const { return _quota; }
    bool connecting() const { return _connecting; }
    bool connected() const { return _connected; }
    bool authenticated() const { return _authenticated; }
    bool wanted() const { return _wanted; }
    bool busy() const { return _busy; }
    bool uncertain() const { return _uncertain; }
    bool switchingProject() const { return _switchingProject; }
    bool accountBusy() const { return _accountBusy; }
    bool confirmationRequired() const { return _confirmationRequired; }
    const std::optional<QString> &loginId() const { return _loginId; }
    const std::optional<QString> &userCode() const { return _userCode; }
    const std::optional<QDateTime> &userCodeExpiresAt() const { return _userCodeExpiresAt; }
    const std::optional<QString> &browserLoginUrl() const { return _browserLoginUrl; }
    const QString &phase() const { return _phase; }
    const std::optional<QString> &error() const { return _error; }
    bool contextCompacting() const { return _contextCompacting; }
    const std::optional<QString> &currentThread() const { return _currentThread; }
    const std::optional<QString> &activeTurnId() const { return _activeTurnId; }
    const std::vector<Json> &workItems() const { return _workItems; }
    const std::vector<Json> &pendingRequests() const { return _pendingRequests; }
    const std::vector<Json> &vscodeChats() const { return _vscodeChats; }
    const std::optional<QString> &vscodeError() const { return _vscodeError; }
    const std::optional<QString> &vscodeCheckedAt() const { return _vscodeCheckedAt; }
    // The editor-history mirror marks the relay's conversation ids in the
    // entries themselves, so the workstation snapshot carries them.
    std::vector<Json> &_vscodeChatEntries() { return _vscodeChats; }
    const std::optional<QString> &powerTestId() const { return _powerTestId; }
    bool acceptingWork() const { return _acceptingWork; }
    bool reconcileRequired() const { return _reconcileRequired; }
    const std::optional<QString> &codexPath() const { return _codexPath; }
    const std::optional<QString> &pendingRuntimeThread() const { return _pendingRuntimeThread; }

    // A first request of a runtime rollover is staged.
    bool providerJournalPending() const { return _pendingRuntimeThread.has_value(); }
    // The guard of every changing operation.
    bool isIdle() const;
    // The selected project, or none.
    const BrennikProject *project() const;
    // The selected project's folder: its directory, else projects/<id> in
    // the profile; none without a selected project.
    std::optional<QString> projectDirectory() const;
    bool disposed() const { return _disposed; }
    // Whether load was asked to start the assignment scheduler.
    bool schedulerStartRequested() const { return _schedulerStartRequested; }
    // The assignment scheduler, made on first use (also after dispose).
    AutomationEngine &automations();
    // The scheduler's two operations over this controller's state.
    bool automationReady(const ScheduledJob &job) const;
    QCoro::Task<> automationLaunch(ScheduledJob job, QString runId);
    // The project preview on the loopback interface.
    QCoro::Task<QString> startPreview();
    std::optional<QString> previewUrl() const;
    void closePreview();

    // Writers outside the controller (start-up, network link, background
    // node); the caller notifies.
    void setUncertain(bool uncertain) { _uncertain = uncertain; }
    void setPhase(const QString &phase) { _phase = phase; }
    void setError(const std::optional<QString> &error) { _error = error; }
    void setActiveTurnId(const std::optional<QString> &turnId) { _activeTurnId = turnId; }

    // A task that was running in the selected chat when the program last
    // closed (the turn journal still held it at start). Its chat says so
    // until a new task goes out or the owner puts it aside; nothing of it is
    // ever sent again by itself.
    struct InterruptedTask {
        QString projectId;
        QString threadId;
        std::optional<QString> turnId;
        QString prompt; // the owner's last text in that chat
    };
    const std::optional<InterruptedTask> &interruptedTask() const { return _interrupted; }
    void noteInterruptedTask(const QString &threadId, const std::optional<QString> &turnId);
    void dismissInterruptedTask();
    // Reads the chat's thread from the engine again, which settles the turn
    // when the engine's history tells how it ended.
    QCoro::Task<> checkInterruptedTask();
    void setWanted(bool wanted) { _wanted = wanted; }
    void setAcceptingWork(bool accepting) { _acceptingWork = accepting; }

    static const QString kInitialPhase;
    static const QString kEnvironmentDamaged;

Q_SIGNALS:
    void changed();
    // Sent with every changed(): what moved.
    void changedParts(const quillon::ControllerChange &change);

private:
    QString environmentPath() const;
    QByteArray encodeEnvironment() const;
    void applyEnvironment(Json state);
    void writeEnvironment(const QByteArray &text);

    QString _profileDirectory;
    Clock &_clock;
    std::unique_ptr<CodexBridge> _bridge;
    std::vector<BrennikProject> _projects;
    std::optional<QString> _selectedId;
    std::optional<QString> _model;
    // What the engine runs with when the owner chose nothing: its own
    // configured default, never saved and never sent back to it.
    std::optional<QString> _engineModel;
    std::optional<QString> _engineEffort;
    QStringList _projectRoots;
    std::vector<Json> _directoryProjects;
    QStringList _files;
    std::vector<Json> _models;
    Json _account = Json::object();
    Json _quota = Json::object();
    // The reset journal's attempt as publicAccountState shows it, with the
    // stamp of the file it came from: read again only when that changes, so
    // the screens that ask on every redraw open no file while it stays.
    mutable FileStamp _resetJournalStamp;
    mutable std::optional<Json> _resetAttempt;
    bool _connecting = false;
    bool _connected = false;
    bool _authenticated = false;
    bool _wanted = false;
    bool _busy = false;
    bool _uncertain = false;
    bool _switchingProject = false;
    bool _accountBusy = false;
    bool _confirmationRequired = false;
    std::optional<QString> _loginId;
    std::optional<QString> _userCode;
    std::optional<QDateTime> _userCodeExpiresAt;
    std::optional<QString> _browserLoginUrl;
    QString _phase = kInitialPhase;
    std::optional<QString> _error;
    bool _contextCompacting = false;
    std::optional<QString> _currentThread;
    std::optional<QString> _activeTurnId;
    std::vector<Json> _workItems;
    std::vector<Json> _pendingRequests;
    std::vector<Json> _vscodeChats;
    std::optional<QString> _vscodeError;
    std::optional<QString> _vscodeCheckedAt;
    std::optional<QString> _powerTestId;
    bool _acceptingWork = true;
    bool _reconcileRequired = false;
    std::optional<QString> _codexPath;
    std::optional<QString> _pendingRuntimeThread;

    bool _disposed = false;
    std::optional<ControllerChange> _noted;
    qint64 _connectionGeneration = 0;
    bool _schedulerStartRequested = false;
    std::unique_ptr<AutomationEngine> _automations;
    std::unique_ptr<PreviewServer> _preview;
    // The last load stopped on a damaged file: the next save keeps the
    // owner's original aside before anything replaces it.
    bool _keepDamagedOriginal = false;

    // ==== Engine road: projects, connection, account, tasks and events ====
    // (workspace_projects.cpp, workspace_connection.cpp, workspace_account.cpp,
    //  workspace_thread.cpp, workspace_send.cpp, workspace_events.cpp,
    //  workspace_requests.cpp)
public:
    // Projects, roots, folders and files.
    QCoro::Task<> createProject(QString name, std::optional<QString> exampleName = std::nullopt);
    QCoro::Task<> selectProject(QString id);
    QCoro::Task<> openDirectory(QString path);
    QCoro::Task<> addProjectRoot(QString path);
    QCoro::Task<> refreshDirectoryProjects();
    QCoro::Task<> refreshFiles();
    QCoro::Task<> setModelPreferences(QString model, std::optional<QString> effort);
    QCoro::Task<> prepareInitialConversation();
    static QString directoryId(const QString &resolvedPath);
    std::optional<QString> effectiveModel() const;
    std::optional<QString> effectiveEffort() const;
    std::optional<Json> selectedModel() const;
    // The model and effort a task runs with, as shown: the owner's choice,
    // else what the engine reported as its own default.
    std::optional<QString> shownModel() const;
    std::optional<QString> shownEffort() const;
    // The engine's list, with the engine's own model added when the list
    // does not name it (a model set in the engine's configuration).
    std::vector<Json> pickerModels() const;
    void _takeEngineDefault();
    Json remoteProjects() const;
    // The one folder no project or root may touch: the app's data folder.
    QString excludedFolder() const;

    // Engine connection. Connection errors land in error/phase, not in a throw.
    QCoro::Task<> connect(std::optional<QString> binary = std::nullopt);
    void disconnect();
    int retryAttempt() const { return _retryAttempt; }
    qint64 connectionGeneration() const { return _connectionGeneration; }
    void _scheduleReconnect();
    QCoro::Task<> _checkBackend();
    void _recordConnection(const QString &state, const std::optional<QString> &errorCategory = std::nullopt);
    static constexpr qint64 kBackendCheckMs = 30'000;
    static constexpr qint64 kBackendReplyMs = 10'000;
    static constexpr qint64 kQuotaRefreshMs = 60'000;
    static constexpr qint64 kStreamSaveMs = 1'000;

    // Engine account. readAccount is the account read (the getter account()
    // keeps the name of the state it fills).
    QCoro::Task<> readAccount();
    QString accountIdentity() const;
    bool canConfirmAccount() const;
    Json publicAccountState() const;
    QCoro::Task<> accountAction(QString action, std::optional<QString> expectedIdentity = std::nullopt,
                                bool localBrowser = false);
    QCoro::Task<> login();
    static QUrl browserLoginUri(const QString &text);
    QCoro::Task<> refreshQuota();
    QCoro::Task<QString> consumeEarnedReset(QString commandId, QString creditId, QString identity);
    static const QString kDeviceLoginPage;

    // Engine thread of the selected project; true while a turn of it runs.
    QCoro::Task<bool> _ensureThread(bool persist = true, bool preserveThreadSettings = false);

    // Answers whether the engine confirmed the task's start; false whenever
    // nothing was sent or the start is unconfirmed, so a caller never drops
    // the owner's text and attachments for a task that did not leave.
    QCoro::Task<bool> send(QString text, std::vector<ChatAttachment> attachments = {}, bool fullAccess = false,
                           bool review = false, std::optional<QString> taskContext = std::nullopt,
                           std::optional<QString> automationRunId = std::nullopt,
                           std::optional<QString> taskRequestId = std::nullopt);
    std::optional<QString> executionThread() const;
    // Why a new task cannot start now; none when it can.
    std::optional<QString> sendBlocker() const;
    // Why the last send left nothing with the engine; none after a send
    // that went out or failed with its own error.
    const std::optional<QString> &sendRefusal() const { return _sendRefusal; }

    // The one handler of the engine stream.
    void _event(const Json &message);

    QCoro::Task<> followUp(std::vector<ChatAttachment> attachments, QString clientMessageId, QString text,
                           QString threadId, QString turnId);
    QCoro::Task<> interrupt();
    void answer(const Json &request, const Json &result);

    // Settles a record of turnJournalBegin whose turn/start the engine
    // refused outright (no turn exists to complete it later).
    std::function<void(const QString &threadId)> turnJournalNotStarted;

    quint64 eventSerial() const { return _eventSerial; }
    std::size_t turnStartIndex() const { return _turnStartIndex; }
    const std::optional<QString> &lastCompletedTurnId() const { return _lastCompletedTurnId; }
    const std::optional<QString> &resultTurnId() const { return _resultTurnId; }
    const std::optional<QString> &resultText() const { return _resultText; }
    const std::optional<QString> &resultProjectId() const { return _resultProjectId; }
    qint64 resultCount() const { return _resultCount; }

private:
    BrennikProject *mutableProject();
    BrennikProject *findProject(const QString &id);
    void requireIdle(const QString &message) const;
    void _validateDirectory(const BrennikProject &project) const;
    QCoro::Task<> _changeProject();
    bool projectRootAllows(const QString &resolved) const;
    void stopTimer(std::unique_ptr<Timer> &timer);
    void startPeriodic(std::unique_ptr<Timer> &timer, qint64 intervalMs, std::function<void()> tick);
    void writeAccountGate(bool confirmationRequired);
    // With `rotation` the start is a staged first request of a runtime rollover.
    QCoro::Task<Json> _turnStart(Json params, bool rotation = false);
    // The steps of connect (workspace_connection.cpp).
    QCoro::Task<> _startEngine(std::optional<QString> program);
    QCoro::Task<Json> _listModels();
    void _takeModels(const Json &reply);
    QCoro::Task<bool> _threadAfterConnect(std::function<bool()> current);
    void _connectFailed(const std::exception_ptr &failure, const QString &failureText);
    void _connectSucceeded(bool heldElsewhere);
    // The steps of _ensureThread (workspace_thread.cpp).
    Json _threadParams(const std::optional<Json> &tools, bool preserveThreadSettings) const;
    QCoro::Task<Json> _startOrResumeThread(QString projectId, Json params);
    void _adoptThread(BrennikProject &selected, const Json &reply, bool preserveThreadSettings);
    bool _followRunningTurn(const BrennikProject &selected, const Json &turns);
    // The steps of send (workspace_send.cpp).
    bool _sendHeldBack(const QString &trimmed, bool withAttachments);
    // True when the task chat took the task, false when the send ends here,
    // none when it goes the engine way.
    QCoro::Task<std::optional<bool>> _offerToTaskChat(QString trimmed, std::vector<ChatAttachment> attachments,
                                                      std::optional<QString> taskRequestId,
                                                      std::optional<QString> taskContext,
                                                      std::optional<QString> automationRunId);
    bool _engineTakesSend();
    void _enterTurn(bool review);
    void _appendOwnerMessage(const QString &trimmed, const std::vector<ChatAttachment> &attachments);
    QCoro::Task<const BrennikProject *> _threadForSend(QString projectId, std::optional<QString> automationRunId,
                                                       bool rotation);
    Json _turnStartParams(const BrennikProject &selected, const QString &prompt,
                          const std::vector<ChatAttachment> &attachments, bool fullAccess, bool review) const;
    void _bindStartedTurn(const Json &reply, const QString &projectId, const std::optional<QString> &automationRunId,
                          bool rotation);
    void _sendNotStarted(bool timedOut, const QString &failureText);
    void handleRateLimits(const Json &params);
    void handleDisconnect();
    void handleDelta(const Json &params, const std::optional<QString> &turnId);
    void handleItem(const QString &method, const Json &params, const std::optional<QString> &turnId);
    void handleTurnCompleted(const Json &params);
    void handleServerRequest(const QString &method, const Json &message, const Json &params);
    void saveLater();
    // A streamed answer reaches the disk within kStreamSaveMs of its pieces,
    // not with each, and through the stream journal: a save writes the whole
    // store.
    void _saveStreamLater();
    void _writeStreamJournal();
    // Whether the message at this index may be one of the running turn's.
    bool ofRunningTurn(std::size_t index) const;

    qint64 _retryAttempt = 0;
    // Whether the engine has answered since the controller was made or last
    // disconnected: a failed attempt before that never lost a link.
    bool _linkWasUp = false;
    std::optional<QString> _binary;
    bool _backendChecking = false;
    bool _quotaRefreshing = false;
    std::unique_ptr<Timer> _reconnectTimer;
    std::unique_ptr<Timer> _backendTimer;
    std::unique_ptr<Timer> _quotaTimer;
    // Active while streamed pieces wait for the stream journal.
    std::unique_ptr<Timer> _streamSaveTimer;
    quint64 _eventSerial = 0;
    std::size_t _turnStartIndex = 0;
    std::optional<QString> _lastCompletedTurnId;
    std::optional<QString> _resultTurnId;
    std::optional<QString> _resultText;
    std::optional<QString> _resultProjectId;
    qint64 _resultCount = 0;
    Json _runtimeBudgets = Json::object();
    std::map<QString, QString> _historyRevisions;
    // ==== Owner-admitted task chat (workspace_native_chat.cpp) ====
public:
    static constexpr qint64 kNativeChatPollMs = 700;
    // Set by the network link: the task chat of the selected chat, or none.
    std::function<std::shared_ptr<NativeTaskChat>()> nativeChatSource;
    bool nativeChatConfigured() const;
    // True when the task chat took the task, false when it goes the engine
    // way; throws when it may go neither way.
    QCoro::Task<bool> _sendNativeChat(QString text, std::vector<ChatAttachment> attachments,
                                      std::optional<QString> requestId, std::optional<QString> taskContext,
                                      std::optional<QString> automationRunId);
    QCoro::Task<> resumeNativeChat(bool reconcile = false);
    QCoro::Task<> _applyNativeChat(std::shared_ptr<NativeTaskChat> chat, Json state);
    QCoro::Task<> _readNativeChat(std::shared_ptr<NativeTaskChat> chat);
    const std::shared_ptr<NativeTaskChat> &nativeChat() const { return _nativeChat; }
    bool nativeChatReady() const { return _nativeChatReady; }
    bool nativeSubmitting() const { return _nativeSubmitting; }
    bool nativeChatPollPending() const;
    const std::optional<QString> &nativeRequestId() const { return _nativeRequestId; }
    const std::optional<QString> &nativeOutcome() const { return _nativeOutcome; }
    // "local-" and 32 lowercase hex digits of the secure random source.
    static QString newTaskRequestId();

private:
    void _cancelNativeChatPoll();
    void _scheduleNativeChatPoll(std::shared_ptr<NativeTaskChat> chat);
    QCoro::Task<> _stopNativeChat(std::shared_ptr<NativeTaskChat> chat);
    std::shared_ptr<NativeTaskChat> _nativeChat;
    bool _nativeChatReady = false;
    std::unique_ptr<Timer> _nativeChatTimer;
    std::shared_ptr<NativeTaskChat> _nativeChatPollChat;
    bool _nativeChatReading = false;
    bool _nativeSubmitting = false;
    std::optional<QString> _sendRefusal;
    std::optional<InterruptedTask> _interrupted;
    // Work a press waits for rather than being dropped.
    bool sendSettling() const;
    QCoro::Task<> _awaitSendSettled();
    std::optional<QString> _nativeRequestId;
    std::optional<QString> _nativeOutcome;
    // ==== Runtime switch: the network link sets it while it moves the chat
    // to a fresh runtime (runtime_switch.cpp) ====
public:
    // Completes at once without a pending switch, else once it settled;
    // fails with a failed switch's failure.
    QCoro::Task<> waitForRuntime();
    void setRuntimeSwitch(std::shared_ptr<class RuntimeSwitch> pending);

private:
    std::shared_ptr<class RuntimeSwitch> _runtimeSwitch;

    // Declared after _bridge: the handler is subscribed as the controller is made.
    EventSubscription _eventSubscription = _bridge->subscribe([this](const Json &message) { _event(message); });

    // ==== Runtime rollover: context budgets, turn counts, the staged first
    // request of a move to a fresh engine thread (workspace_rollover.cpp,
    // workspace_rollover_send.cpp) and the power-transition journal
    // (workspace_power.cpp) ====
public:
    void _observeRuntimeBudget(const Json &params);
    RuntimeContextBudget runtimeContextBudget() const;
    void observeRuntimeHistory(const QString &projectId, const Json &thread);
    qint64 currentRuntimeTurns() const;
    static constexpr std::size_t kRuntimeBudgets = 128;
    static constexpr std::size_t kRuntimeTurnCounts = 256;

    // Hooks of the network link: the prepared rotation of the selected chat
    // (throws RotationUncertain), and whether a rejected move still routes
    // to the old thread.
    std::function<std::shared_ptr<ProviderSessionRotation>()> rotationSource;
    std::function<QCoro::Task<bool>(std::shared_ptr<ProviderSessionRotation>)> rejectedRouteCheck;

    bool canRotateRuntime() const;
    QCoro::Task<Json> createRuntimeCandidate(QString projectId);
    QCoro::Task<bool> runtimeCandidateIsDurable(QString projectId, Json source);
    QCoro::Task<Json> inspectRuntimeFirstRequest(QString projectId, Json source, QString inputHash,
                                                 bool requireIdle = true);
    QCoro::Task<bool> restoreRuntimeFirstRequest(std::shared_ptr<ProviderSessionRotation> rotation);
    QCoro::Task<bool> reconcileRuntimeFirstRequest();
    QCoro::Task<bool> reconcileRejectedRuntimeFirstRequest(std::shared_ptr<ProviderSessionRotation> rotation);
    QCoro::Task<> activateRuntime(QString projectId, Json state);
    const std::optional<QString> &pendingRuntimeProject() const { return _pendingRuntimeProject; }
    const std::optional<QString> &pendingInputHash() const { return _pendingInputHash; }
    const std::shared_ptr<ProviderSessionRotation> &pendingRotation() const { return _pendingRotation; }
    const std::shared_ptr<RuntimeSwitch> &runtimeSwitch() const { return _runtimeSwitch; }
    static QString developerInstructions();

    // Power transitions of remote wake; a transition in force blocks new work.
    void beginPowerTransition(const QString &testId);
    void holdPowerTransition(const QString &testId);
    void endPowerTransition(const QString &testId);
    bool powerTransitionRunning() const { return _powerTransitionRunning; }

private:
    QString _runtimeBudgetKey() const;
    // Throws RotationUncertain unless the prepared rotation may take this send.
    void rotationAdmitsSend(ProviderSessionRotation &rotation, bool specialSend) const;
    bool _runtimeRolloutIsDurable(const Json &thread) const;
    bool _rejectedReconcileSafe(const QString &projectId) const;
    void _clearStagedFirstRequest();
    qint64 _mergeRuntimeMessages(const QString &projectId, const Json &messages);
    QCoro::Task<Json> _stageRuntimeFirstRequest(std::shared_ptr<ProviderSessionRotation> rotation, Json params,
                                                QString requestId);
    void _readPowerJournal();
    QString powerJournalPath() const;
    Json _runtimeTurns = Json::object();
    std::optional<QString> _pendingRuntimeProject;
    std::optional<QString> _pendingInputHash;
    std::shared_ptr<ProviderSessionRotation> _pendingRotation;
    bool _powerTransitionRunning = false;

    // ==== History of the open chat and editor chats ====
    // (workspace_history.cpp, workspace_vscode.cpp)
public:
    // Both never fail; the history refresh runs every 10 s while connected.
    QCoro::Task<> refreshCurrentHistory();
    QCoro::Task<> refreshCurrentTitle();
    const std::optional<QString> &historyError() const { return _historyError; }
    bool historyRefreshing() const { return _historyRefreshing; }
    static constexpr qint64 kHistoryRefreshMs = 10'000;
    static constexpr qint64 kVscodeRefreshMs = 10'000;

    // The visible thread record of an engine thread, read in the background.
    // `expected` is the reference entry ("directory"); null: the catalog entry.
    QCoro::Task<Json> readVscodeThread(QString threadId, Json expected = Json(),
                                       std::optional<QString> previousRevision = std::nullopt);

    // Editor chats: the catalog (never fails), continuing one in the app and
    // the proof that its last task ended.
    QCoro::Task<> refreshVscodeChats();
    QCoro::Task<> continueVscodeChat(QString threadId, bool authorizeDirectory = false,
                                     std::optional<QString> expectedDirectory = std::nullopt);
    void _requireVscodeIdle(const Json &thread) const;
    const BrennikProject *_boundVscodeProject(const QString &threadId, const QString &directory) const;
    static QString vscodeProjectId(const QString &threadId);
    static bool isVscodeProject(const QString &projectId);
    static constexpr int kVscodeReadEntries = 12;
    static constexpr int kVscodeMessages = 8;

private:
    // Reads the selected editor chat's thread and requires it idle; with
    // `binding` also that it still works in the project's folder.
    QCoro::Task<> _requireSelectedVscodeIdle(bool binding);
    QString projectFolder(const BrennikProject &project) const;
    bool _vscodeRefreshing = false;
    bool _historyRefreshing = false;
    bool _titleRefreshing = false;
    std::optional<QString> _historyError;
    std::unique_ptr<Timer> _historyTimer;
    std::unique_ptr<Timer> _vscodeTimer;
};

} // namespace quillon
