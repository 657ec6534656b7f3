#pragma once

#include "compact_json.h"
#include "json_types.h"
#include "service_connections/catalog.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

class Clock;
class OSDeviceStore;
class RecordTurns;

// Lowercase hex SHA-256 of the plain JSON text.
QString payloadDigest(const Json &payload);
// SHA-256 of the provider's name, "|" and the identity.
QString serviceAccountId(ServiceProvider provider, const QString &identity);
// The draft id an assistant's request names, the same for every repeat.
QString assistantDraftId(const QString &scope, const QString &account, const QString &requestId);

// The owner's API-connected accounts and the drafts of their outward actions:
// one device-vault record per owner scope, changed only inside `transaction`.
// Stores of one scope share the record and the lock, nothing in memory; every
// operation reads the record anew. The caller keeps the store and its device
// store alive while its tasks run.
class ConnectionStore {
public:
    static constexpr qsizetype kMaxRecordBytes = 98'304;
    static constexpr int kMaxAccounts = 20;
    static constexpr int kMaxDrafts = 200;
    static constexpr qsizetype kMaxPayloadChars = 32'768;
    static constexpr qint64 kDraftLifetimeMs = 600'000;

    using CurrentScope = std::function<std::optional<QString>()>;
    // Changes the record in place and may wait; what it returns is the transaction's result.
    using Change = std::function<QCoro::Task<Json>(Json &record)>;
    // Revokes the tokens of the account record: true revoked, false not
    // confirmed, none when the provider has nothing to revoke.
    using Revoke = std::function<QCoro::Task<std::optional<bool>>(Json account)>;
    // Performs the draft's action at the provider once, or searches for its
    // effect; answers the provider's confirmation (null for none).
    using ProviderCall = std::function<QCoro::Task<Json>(Json account, Json draft)>;
    // Throws when the account cannot be refreshed at all.
    using Prepare = std::function<void(const Json &account)>;
    // Asks the provider for new tokens: {"identity", "email", "token", "refresh", "expires"}.
    using Renew = std::function<QCoro::Task<Json>(Json account)>;

    ConnectionStore(OSDeviceStore &deviceStore, QString scope, CurrentScope currentScope, Clock &clock);
    ConnectionStore(const ConnectionStore &) = delete;
    ConnectionStore &operator=(const ConnectionStore &) = delete;

    const QString &scope() const { return _scope; }
    const QString &key() const { return _key; }
    bool closed() const { return _closed; }
    OSDeviceStore &deviceStore() const { return _deviceStore; }
    const CurrentScope &currentScope() const { return _currentScope; }

    // Throws unless the store is open and its scope is still the one in
    // force; a store that saw another scope stays closed.
    void ensureCurrent();
    void close() { _closed = true; }

    // The validated record; a missing one as the empty record.
    QCoro::Task<Json> _load();
    // FormatError when the text is too large to store.
    static QString _encoded(const Json &record);
    static bool _modeAllowed(const Json &account);

    // Runs the change in the read-change-write cycle, after every
    // transaction of this key queued before it in this process. Not
    // re-entrant: a change that starts another transaction on the same
    // scope waits for itself. Name the change before passing it.
    QCoro::Task<Json> transaction(Change change);

    // Account records without their tokens, in the record's order.
    QCoro::Task<std::vector<Json>> accounts();
    QCoro::Task<Json> assistantAccount(QString account, std::optional<QString> capability = std::nullopt,
                                       std::optional<qint64> revision = std::nullopt);
    QCoro::Task<QString> retain(ServiceProvider provider, QString identity, QString label, QString email,
                                QString token, QString refresh, qint64 expires, QStringList capabilities);
    QCoro::Task<> setAssistantAllowed(QString id, bool allowed);
    // {"local_disabled": true, "provider_status": "revoked" | "manual" | "unknown"}.
    QCoro::Task<Json> disconnectReviewed(QString id, Revoke revoke);

    // A copy of the account whose token stays valid for more than a minute;
    // one near its end is refreshed under the lock in two phases, and a
    // refresh whose outcome is not confirmed is never repeated.
    QCoro::Task<Json> freshCredential(QString accountId, QString capability, Prepare prepare, Renew renew);
    // A copy of the account usable now, without any refresh and without the lock.
    QCoro::Task<Json> credential(QString accountId, QString capability);

    // Drafts of outward actions.
    QCoro::Task<Json> draft(QString account, QString operation, Json payload,
                            std::optional<QString> assistantRequestId = std::nullopt,
                            std::optional<qint64> assistantRevision = std::nullopt);
    QCoro::Task<Json> assistantProposal(QString account, QString requestId);
    QCoro::Task<std::vector<Json>> drafts();
    QCoro::Task<> discard(QString id);
    QCoro::Task<> acknowledgeUnknown(QString id, QString digest);
    QCoro::Task<Json> resolve(QString id, QString digest, ProviderCall lookup);
    QCoro::Task<Json> dispatch(QString id, QString digest, ProviderCall send);

private:
    // The transactions queued on each vault key, process-wide.
    static RecordTurns &_turns();

    qint64 _now() const;
    QCoro::Task<> _write(const Json &record);

    QCoro::Task<Json> _retainChange(Json &record, Json account);
    QCoro::Task<Json> _allowChange(Json &record, QString id, bool allowed);
    QCoro::Task<Json> _disconnectChange(Json &record, QString id, Revoke revoke);
    QCoro::Task<Json> _draftChange(Json &record, QString account, QString operation, Json payload,
                                   std::optional<QString> requestId, std::optional<qint64> revision);
    QCoro::Task<Json> _refreshChange(Json &record, QString accountId, QString capability, Prepare prepare,
                                     Renew renew);
    QCoro::Task<Json> _discardChange(Json &record, QString id);
    QCoro::Task<Json> _acknowledgeChange(Json &record, QString id, QString digest);
    QCoro::Task<Json> _resolveChange(Json &record, QString id, QString digest, ProviderCall lookup);
    QCoro::Task<Json> _dispatchChange(Json &record, QString id, QString digest, ProviderCall send);

    OSDeviceStore &_deviceStore;
    QString _scope;
    CurrentScope _currentScope;
    Clock &_clock;
    QString _key;
    bool _closed = false;
};

} // namespace quillon
