#pragma once

#include "codex_bridge.h"
#include "json_types.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillon {

class BrennikController;
class Clock;
class NetworkLink;
class SharedFlight;
class Timer;
struct UsageLoadedStore;

// ---- Counts, categories and engine-account records (pure rules) ----

// The six token counts {"input_tokens", "cached_input_tokens",
// "cache_write_input_tokens", "output_tokens", "reasoning_output_tokens",
// "total_tokens"} from snake- or camel-case keys, each 0..10^12, with the
// invariants of a consistent report; none otherwise.
std::optional<Json> usageCounts(const Json &value);
Json _zero();
// a minus b, when that is itself a consistent record.
std::optional<Json> _difference(const Json &a, const Json &b);
// "coding", "household" or none, from one text.
std::optional<QString> _usageCategorySignal(const QString &text);
// The last message with a signal decides; else the project's files.
QString usageConversationOperation(const QStringList &messages, const QStringList &files);
QString usageOperation(const QStringList &files);
// {"state": "observed", "kind": "chatgpt", "id", "label"}, or {"state":
// "unknown"} with the kind when it is a known one.
Json usageAIAccount(const Json &account);

// What the engine's session log says about one turn.
struct UsageAudit {
    Json counts;
    QString quality; // "reported" or "partial"
    qint64 maxStepInputTokens = 0;
    std::optional<QString> model;
    bool mixedModels = false;
    bool finished = false;
    std::optional<QString> status; // "completed" or "interrupted"
    bool children = false;
    Json baseline;
    std::optional<QString> operation;
};
// The user's own words of a "response_item" payload, without the context
// blocks the engine adds; none when there are none.
std::optional<QString> _usageUserText(const Json &payload);
std::optional<UsageAudit> parseUsageAudit(const std::vector<QByteArray> &lines, const QString &turnId);

// A relay refusal of an ingest for what the batch holds (not a time-out, a
// server failure or a lost session, which are worth sending again).
bool usageIngestRefusedForContent(int status);
// The row waits for the relay: not acknowledged at its revision, nor set
// aside after the relay refused it at that revision.
bool usageRowPending(const Json &row);
// The row may leave the store when it is old: finished, and acknowledged at
// its revision, or set aside at its revision after the relay acknowledged an
// earlier one. A row the relay never acknowledged is never settled.
bool usageRowSettled(const Json &row);

// A stored file's shape: an object of schema 1 whose "rows" is an object.
bool usageStoreReadable(const Json &stored);
// A stored row as the store keeps it ("_parts" always an object); none when
// the row is not sound.
std::optional<Json> usageStoredRow(const Json &value);
// The same check on a row the caller gives up: true with the row made as the
// store keeps it, false (the row unchanged) when it is not sound.
bool usageKeepStoredRow(Json &row);
// The oldest settled rows leave until at most `cap` remain; a row that is not
// settled always stays.
void usagePruneRows(Json &rows, std::size_t cap);
// The store file's text: {"schema": 1, "scope", "device", "rows"}, compact.
std::string usageStoreText(const Json &scope, const Json &device, const Json &rows);

// The engine's home and the folders its session logs must lie in: true
// when `path` (resolved) lies in "sessions" or "archived_sessions" of the
// resolved home, ends in ".jsonl" and is not a link.
bool usageLogInsideEngineHome(const QString &path, const QString &engineHome);

// ---- The per-link usage queue ----

// One row per owner request in the profile's "token-usage-v1.json", fed by
// the engine's message stream, uploaded to the relay, settled by acks and
// receipts and audited against the engine's session logs. One instance per
// NetworkLink, shared by the screens that acquire it.
class UsageAccounting : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kTickMs = 30'000;
    static constexpr qint64 kSaveDelayMs = 400;
    static constexpr qint64 kAccessEveryMs = 60'000;
    static constexpr qint64 kUploadEveryMs = 30'000;
    static constexpr qint64 kAccountCacheMs = 60'000;
    static constexpr qint64 kAccountReadMs = 5'000;
    static constexpr std::size_t kMaxRows = 1'500;
    static constexpr std::size_t kBatch = 40;
    static constexpr int kAuditsPerTick = 3;
    static constexpr int kPartsPerAudit = 12;
    static constexpr qint64 kMaxStoreBytes = 33'554'432;
    static constexpr qint64 kLogTailBytes = 16'777'216;
    static constexpr int kRefusalReasonChars = 500;
    static const QString kFile;        // "token-usage-v1.json"
    // Unreadable stores are kept as "token-usage-v1.damaged-<n>.json".
    static const QString kDamagedStem; // "token-usage-v1"

    static UsageAccounting *acquire(NetworkLink &link);
    void release();

    // base|network|device while signed in and trusted with a network.
    std::optional<QString> identity() const;
    bool canView() const { return _canView; }
    bool closed() const { return _closed; }
    bool loaded() const { return _loaded; }
    bool ticking() const { return _ticking; }
    Clock &clock() const { return *_clock; }
    // Row key to row, in store order.
    const Json &rows() const { return _rows; }
    // Why the rows are not on disk now (Russian), while saves are failing.
    const std::optional<QString> &saveProblem() const { return _saveProblem; }

    // Forces an upload and access check now.
    QCoro::Task<> sync();
    QCoro::Task<Json> report(QDateTime start, QDateTime end, QString operation, qint64 offset,
                             std::optional<QString> aiAccountId, std::optional<qint64> userId);
    // The report query for the page's filters.
    static QString reportPath(const QDateTime &start, const QDateTime &end, const QString &operation, qint64 offset,
                              const std::optional<QString> &aiAccountId, const std::optional<qint64> &userId);

    static QString _safeModel(const QString &text);
    void _event(const Json &message);
    QCoro::Task<> _tick(bool force);
    QCoro::Task<> _audit(QString key);
    // The row as the relay receives it.
    Json _wire(const Json &row) const;
    void _receipt(const QString &key, const Json &record);

Q_SIGNALS:
    void changed();

private:
    explicit UsageAccounting(NetworkLink &link);
    ~UsageAccounting() override;
    void close();
    void _changed();
    void _linkChanged();
    std::optional<QString> _scope() const;
    std::optional<QString> _uploadScope() const;
    QString _filePath() const;
    double _now() const;
    void _touch(const QString &key);
    void _scheduleSave();
    void _save();
    // Drops settled rows, oldest first, until the encoded store fits its cap.
    void _fitStore(std::string &text);
    // The rows of a refused batch, at the revisions that were sent.
    void _setAside(const std::vector<std::pair<QString, qint64>> &sent, const QString &reason);
    void _load();
    void _applyLoaded(UsageLoadedStore &loaded, bool present);
    void _recount(Json &row);
    void _newRow(const QString &key, const QString &requestId, const QString &thread, const QString &rootTurn);
    void _dropAccount();
    // The engine messages, one kind each.
    void _accountChanged();
    void _engineLost();
    void _threadStarted(const Json &thread);
    void _turnStarted(const QString &thread, const Json &turnObject);
    void _tokenUsage(const Json &usage, const QString &thread, const std::optional<QString> &turnId,
                     const std::optional<QString> &partKey, const std::optional<QString> &key);
    void _agentItem(Json &row, const QString &key, const Json &item);
    void _turnCompleted(Json &row, const QString &key, const QString &thread, const std::optional<QString> &partKey,
                        const Json &turnObject);
    QCoro::Task<std::optional<Json>> _readAIAccount(bool fresh);
    QCoro::Task<> _bindAIAccount(QString key);
    QCoro::Task<> _accessCheck(QString identity);
    // One ingest post of the rows under `keys` (those still held), and what
    // came of it.
    struct IngestPost {
        bool gone = false; // closed, or another identity, when the answer came
        bool accepted = false;
        int status = 0; // the relay's refusal; 0 for any other failure
        QString detail;
        Json reply;
        std::vector<std::pair<QString, qint64>> sent; // rows at the revisions sent
    };
    QCoro::Task<> _upload(QString identity);
    QCoro::Task<IngestPost> _post(QString identity, Json envelope, std::vector<QString> keys);
    // A batch refused for what it holds: the rows the relay takes alone are
    // sent in smaller batches, and only a row refused alone is set aside.
    QCoro::Task<> _sortRefused(QString identity, Json envelope, std::vector<QString> batch, IngestPost refused);
    void _acks(const Json &reply, const std::vector<QString> &batch);
    QCoro::Task<> _conflict(QString identity, std::vector<QString> batch);
    void _startAudits();
    void _detached(QCoro::Task<> task);

    QPointer<NetworkLink> _link;
    QPointer<BrennikController> _controller;
    Clock *_clock = nullptr;
    Json _rows = Json::object();
    std::map<QString, QString> _rootRows;
    std::map<QString, QString> _childThreads;
    std::map<QString, QString> _partRows;
    std::map<QString, Json> _threadTotals;
    std::set<QString> _auditing;
    int _references = 0;
    bool _closed = false;
    bool _loaded = false;
    bool _saving = false;
    bool _dirty = false;
    bool _ticking = false;
    bool _canView = false;
    bool _accountTracking = false;
    std::optional<Json> _account;
    qint64 _accountUntil = 0;
    std::shared_ptr<SharedFlight> _accountRead;
    std::shared_ptr<std::optional<Json>> _accountReadResult;
    qint64 _accountGeneration = 0;
    std::optional<QString> _accessIdentity;
    std::optional<QString> _storedScope;
    std::optional<QString> _storedDevice;
    qint64 _nextAccess = 0;
    qint64 _nextUpload = 0;
    std::unique_ptr<Timer> _tickTimer;
    std::unique_ptr<Timer> _saveTimer;
    EventSubscription _events;
    // The file on disk held rows this instance could not take: its bytes go
    // to the damaged copy before the first save replaces it.
    bool _keepDamaged = false;
    // Set while the store cannot be written; saves then wait for the tick.
    std::optional<QString> _saveProblem;
};

} // namespace quillon
