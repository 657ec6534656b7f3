#pragma once

// The one conversation of this process with the browser host for one
// browser folder and one owner scope, the record of the owner's
// browser-signed connections, and the facade the pages and the assistant
// reach them through.

#include "marlevet_client.h"

#include <QString>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace quillon {

class OSDeviceStore;
class RecordTurns;
class SharedFlight;

// The lease of one connection for one task, as the host issued it. Two
// leases are the same only when all three fields are.
struct BrowserLease {
    bool agent = false;
    QString task;
    QString token;
    bool operator==(const BrowserLease &) const = default;
};

// What the host's capabilities reply allows; all off until a binding succeeds.
struct BrowserCapabilities {
    bool mailBody = false;
    bool mailSearch = false;
    bool resourceRead = false;
    bool calendarWrite = false;
    bool fileBody = false;
    bool serviceExtended = false;
    // Only protocol 2 carries detailed calendar events.
    bool calendarDetails = false;
};

// The owner's sentence for a failure of the browser host or the session:
// the code table for the host's codes (the client's text for the others),
// the text of any other format error, and a lost connection otherwise.
QString browserServicesError(const std::exception &failure);
QString browserServicesError(const std::exception_ptr &failure);

class BrowserServiceSession : public std::enable_shared_from_this<BrowserServiceSession> {
public:
    // The owner scope in force now, or none.
    using ScopeFunction = std::function<std::optional<QString>()>;

    // The one shared session of the folder: the stored one while it is open
    // and both scopes still agree, else a new one that replaces it while the
    // old one closes. Contacts nothing.
    static std::shared_ptr<BrowserServiceSession> acquire(const QString &directory, const QString &scope,
                                                          ScopeFunction currentScope);
    static std::shared_ptr<BrowserServiceSession> existing(const QString &directory, const QString &scope);
    // Starts the close of a stored session of another scope.
    static void synchronize(const QString &directory, const QString &scope);

    BrowserServiceSession(QString directory, QString scope, ScopeFunction currentScope);
    BrowserServiceSession(const BrowserServiceSession &) = delete;
    BrowserServiceSession &operator=(const BrowserServiceSession &) = delete;

    const QString &directory() const { return _directory; }
    const QString &scope() const { return _scope; }
    bool closed() const { return _closed; }
    BrowserLocalApi &owner() { return _owner; }
    BrowserLocalApi &executor() { return _executor; }
    const BrowserCapabilities &capabilities() const { return _capabilities; }
    std::optional<BrowserLease> leaseOf(const QString &connectionId) const;

    // Throws when the session closed or the owner's account changed under it.
    void ensureCurrent() const;
    // One close for the session's life; every later call returns it.
    std::shared_ptr<SharedFlight> close();

    // The binding text of the owner scope at the host; concurrent callers
    // share one bind, made only after the replaced session unbound.
    QCoro::Task<QString> binding();
    // One connections action under the binding. A "list" that meets a
    // restarted host binds again and is asked once more; nothing else is repeated.
    QCoro::Task<Json> call(QString operation, Json args = Json::object());
    QCoro::Task<std::vector<Json>> accounts();
    // Replaces any lease of the connection.
    QCoro::Task<> lease(QString connectionId, QString task, bool agent = false);
    // One executor operation under the connection's lease; a result whose
    // lease changed meanwhile is never handed out.
    QCoro::Task<Json> execute(QString connectionId, QString operation, Json args = Json::object());
    QCoro::Task<> stop(QString connectionId);
    // Stops every connection whose lease is still the assistant's.
    QCoro::Task<> cancelAgentTasks();
    bool ownsAgentLease(const QString &connectionId, const QString &task) const;
    bool ownsOwnerLease(const QString &connectionId, const QString &task) const;
    QCoro::Task<Json> readAgentMessage(QString connectionId, QString task, QString reference);
    QCoro::Task<Json> readAgentFile(QString connectionId, QString task, QString reference);
    QCoro::Task<Json> mail(QString connectionId, QString operation, Json args = Json::object());
    QCoro::Task<Json> resource(QString connectionId, QString resource, QString operation, Json args = Json::object());
    QCoro::Task<Json> extended(QString connectionId, QString resource, QString action, Json args = Json::object());

private:
    struct Binding;

    bool _current() const;
    QCoro::Task<> _bind(std::shared_ptr<Binding> binding);
    QCoro::Task<> _close();
    QCoro::Task<Json> _readAgent(QString connectionId, QString task, QString reference, bool file);
    bool _owns(const QString &connectionId, const QString &task, bool agent) const;

    QString _directory;
    QString _scope;
    ScopeFunction _currentScope;
    BrowserLocalApi _owner;
    BrowserLocalApi _executor;
    bool _closed = false;
    std::shared_ptr<SharedFlight> _predecessorClose;
    std::shared_ptr<SharedFlight> _closeFlight;
    std::shared_ptr<Binding> _binding;
    std::optional<QString> _boundFingerprint;
    BrowserCapabilities _capabilities;
    std::map<QString, BrowserLease> _leases;
    std::set<QString> _assistantConnections;
};

// The protected record of the browser connections of one owner scope: the
// owner's bound and assistant flags of each connection and every proposal
// with its state, in the device vault. Read strictly, never reset; every
// write is one read-change-write after the earlier ones of the same record
// in this process. Reads nothing when made.
class BrowserServiceData {
public:
    static constexpr qsizetype kMaxRecordBytes = 98'304;
    static constexpr qsizetype kMaxManagedBytes = 48'000;
    static constexpr qsizetype kMaxMailTextBytes = 32'768;
    static constexpr qint64 kMaxEventSeconds = 2'678'400;

    // Changes the record in place; its result is the change's.
    using Transform = std::function<QCoro::Task<Json>(Json &record)>;

    BrowserServiceData(OSDeviceStore &store, std::shared_ptr<BrowserServiceSession> session);

    OSDeviceStore &store() const { return _store; }
    const std::shared_ptr<BrowserServiceSession> &session() const { return _session; }
    const QString &key() const { return _key; }
    QString accountId(const QString &connectionId) const;
    // The proposal's request id at the host.
    QString broker(const QString &connectionId, const QString &proposalId) const;

    // The record; the empty one when nothing is stored.
    QCoro::Task<Json> read();
    QCoro::Task<Json> change(Transform transform);
    QCoro::Task<Json> getDraft(QString proposalId);
    // A copy of the stored proposal, new or the identical one made before.
    QCoro::Task<Json> draft(QString connectionId, QString proposalId, Json payload, bool fromAssistant = false,
                            QString operation = QStringLiteral("mail.send"),
                            std::optional<QString> taskBinding = std::nullopt);
    QCoro::Task<> update(QString proposalId, Json fields);
    QCoro::Task<> discard(QString proposalId);
    // The connection's account entry as written.
    QCoro::Task<Json> retain(QString connectionId, std::optional<bool> assistant = std::nullopt,
                             std::optional<bool> bound = std::nullopt, std::optional<QString> email = std::nullopt);

private:
    // The changes queued on each record key, process-wide.
    static RecordTurns &_turns();

    QCoro::Task<Json> _draftChange(Json &record, QString connectionId, QString proposalId, Json payload,
                                   bool fromAssistant, QString operation, std::optional<QString> taskBinding);
    QCoro::Task<Json> _retainChange(Json &record, QString connectionId, std::optional<bool> assistant,
                                    std::optional<bool> bound, std::optional<QString> email);
    QCoro::Task<Json> _updateChange(Json &record, QString proposalId, Json fields);
    QCoro::Task<Json> _discardChange(Json &record, QString proposalId);
    QCoro::Task<Json> _payloadFor(QString operation, Json payload);

    OSDeviceStore &_store;
    std::shared_ptr<BrowserServiceSession> _session;
    QString _key;
};

// The browser-connection facade: the connections the assistant may use and
// every proposal from its local form through the site's preview, the
// owner's confirmation and execution to its check, review and discard.
// Each outward step is journalled in the record first; an execution of
// unknown outcome is never repeated. Contacts nothing when made.
class BrowserServices {
public:
    // Fails when the owner's permission for the running command lapsed.
    using Admission = std::function<QCoro::Task<>()>;

    BrowserServices(std::shared_ptr<BrowserServiceSession> session, std::shared_ptr<BrowserServiceData> data);

    const std::shared_ptr<BrowserServiceSession> &session() const { return _session; }
    const std::shared_ptr<BrowserServiceData> &data() const { return _data; }

    QCoro::Task<std::vector<Json>> enabledAccounts();
    QCoro::Task<> assistantAllowed(QString connectionId, bool allowed);
    // The host's preview reply.
    QCoro::Task<Json> prepareReview(QString proposalId, Admission admission = {});
    // The host's execution reply.
    QCoro::Task<Json> confirm(QString proposalId, QString digest, Admission admission = {});
    QCoro::Task<Json> check(QString proposalId, bool reconcile = false);
    QCoro::Task<> discardProposal(QString proposalId);
    QCoro::Task<Json> reviewUnknown(QString proposalId);

    static bool _managed(const Json &entry);
    static bool _calendar(const Json &entry);
    static QString _resource(const Json &entry);

private:
    QCoro::Task<Json> _ownerAction(Json entry, QString action, Json args);
    // The reply merged into the entry, the entry's own fields kept.
    QCoro::Task<> _store(QString proposalId, Json reply, Json fields);

    std::shared_ptr<BrowserServiceSession> _session;
    std::shared_ptr<BrowserServiceData> _data;
};

} // namespace quillon
