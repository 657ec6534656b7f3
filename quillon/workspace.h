#pragma once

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


namespace quillon {

class CodexBridge;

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
    static BrennikProject fromJson(const Json &entry);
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
    CodexBridge *bridge() const { return _bridge.get(); }
    const std::vector<BrennikProject> &projects() const { return _projects; }
    const std::optional<QString> &selectedId() const { return _selectedId; }
    const std::optional<QString> &model() const { return _model; }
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

    // Writers outside the controller (start-up, network link, background
    // node); the caller notifies.
    void setUncertain(bool uncertain) { _uncertain = uncertain; }
    void setPhase(const QString &phase) { _phase = phase; }
    void setError(const std::optional<QString> &error) { _error = error; }
    void setActiveTurnId(const std::optional<QString> &turnId) { _activeTurnId = turnId; }
    void setWanted(bool wanted) { _wanted = wanted; }
    void setAcceptingWork(bool accepting) { _acceptingWork = accepting; }

    static const QString kInitialPhase;
    static const QString kEnvironmentDamaged;

Q_SIGNALS:
    void changed();

private:
    QString environmentPath() const;
    QByteArray encodeEnvironment() const;
    void readEnvironment();
    void writeEnvironment(const QByteArray &text);

    QString _profileDirectory;
    Clock &_clock;
    std::unique_ptr<CodexBridge> _bridge;
    std::vector<BrennikProject> _projects;
    std::optional<QString> _selectedId;
    std::optional<QString> _model;
    QStringList _projectRoots;
    std::vector<Json> _directoryProjects;
    QStringList _files;
    std::vector<Json> _models;
    Json _account = Json::object();
    Json _quota = Json::object();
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
    qint64 _connectionGeneration = 0;
    bool _schedulerStartRequested = false;
    // The last load stopped on a damaged file: the next save keeps the
    // owner's original aside before anything replaces it.
    bool _keepDamagedOriginal = false;

};

} // namespace quillon
