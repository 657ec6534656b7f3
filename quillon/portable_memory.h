#pragma once

// The model behind the protected memory pages of one network: the memory's
// state on this device, its newest notes, adding and deleting notes, the
// exchange with the relay's memory store on demand, and which devices may
// pass the memory to each other.

#include "json_types.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

class NativeOwnerChannel;
class NetworkLink;
class SharedFlight;

using MemoryScopeFunction = std::function<std::optional<QString>()>;
// The link's relay call: body present posts, absent gets.
using MemoryRelayCall = std::function<QCoro::Task<Json>(QString path, std::optional<Json> body)>;

// The memory pages' one door to the owner runtime.
class BrokerMemory {
public:
    explicit BrokerMemory(std::shared_ptr<NativeOwnerChannel> signer) : _signer(std::move(signer)) {}
    QCoro::Task<Json> call(Json request);

private:
    std::shared_ptr<NativeOwnerChannel> _signer;
};

// A request to the memory door: {"op", "network"} and the operation's own members.
Json memoryRequest(const QString &op, const QString &network, const Json &extra);

// A note as listed: the page hands the same object back to delete it, so a
// record of a list read before the latest one is told apart.
using MemoryNote = std::shared_ptr<const Json>;

// The event id of a note ("note-") and of a deletion ("note-delete-").
QString newNoteEventId();
QString newNoteDeletionEventId();
// The text of a deletion event: {"version":1,"author","event_id","text_hash"}.
std::string noteDeletionRequest(const QString &author, const QString &eventId, const QString &text);

class PortableMemoryController : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kNewestNotes = 100;
    static constexpr std::size_t kPageItems = 6;
    static constexpr qint64 kMaxOffset = 100'000;
    static constexpr std::size_t kStorePageItems = 50;
    static constexpr std::size_t kMaxPeers = 128;

    PortableMemoryController(std::shared_ptr<BrokerMemory> broker, QString network, QString scope,
                             MemoryScopeFunction currentScope, NetworkLink *link, MemoryRelayCall relayCall,
                             QObject *parent = nullptr);
    ~PortableMemoryController() override;

    // Published state.
    bool busy() const { return _busy; }
    const std::optional<QString> &error() const { return _error; }
    bool loaded() const { return _loaded; }
    bool initialized() const { return _initialized; }
    bool canInitialize() const { return _canInitialize; }
    bool memoryReady() const { return _memoryReady; }
    bool readOnly() const { return _readOnly; }
    bool deleteSupported() const { return _deleteSupported; }
    bool pendingChanges() const { return _pendingChanges; }
    const QString &phase() const { return _phase; }
    const std::vector<MemoryNote> &notes() const { return _notes; }
    const Json &peers() const { return _peers; }
    const Json &receive() const { return _receive; }
    bool accessLoaded() const { return _accessLoaded; }

    // What the shared chat memory controller is made from.
    const std::shared_ptr<BrokerMemory> &broker() const { return _broker; }
    const QString &network() const { return _network; }
    const QString &scope() const { return _scope; }
    const MemoryScopeFunction &currentScope() const { return _currentScope; }

    bool stale() const { return _stale; }
    bool disposed() const { return _disposed; }
    qint64 outboxOffset() const { return _outboxOffset; }
    qint64 nextCursor() const { return _nextCursor; }

    // Operations: one at a time; a call made while one runs is dropped.
    QCoro::Task<> load();
    QCoro::Task<> initialize();
    QCoro::Task<> saveNote(QString text);
    QCoro::Task<> deleteNote(MemoryNote note);
    QCoro::Task<> sync();
    // The page's poll: one status request, the notes only when it changed.
    QCoro::Task<> refreshLocalIfChanged();

    // Access between devices.
    QCoro::Task<> loadAccess();
    QCoro::Task<> setSharing(QString peer, QString value);
    QCoro::Task<> allowReceive(QString peer, bool writer);
    QCoro::Task<> cancelReceive();

    void dispose();

    static bool _samePacket(const Json &a, const Json &b);
    static QString _stamp(const Json &status);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> _run(std::function<QCoro::Task<>()> action);
    void _guard();
    void _scopeChanged();
    void _notify();
    QCoro::Task<Json> _local(QString op, Json extra);
    QCoro::Task<Json> _remote(QString path, std::optional<Json> body);
    QCoro::Task<> _cache();
    QCoro::Task<> _refreshLocal();
    QCoro::Task<> _initialize();
    QCoro::Task<> _saveNote(QString text);
    QCoro::Task<> _deleteNote(MemoryNote note);
    QCoro::Task<> _sync();
    QCoro::Task<> _upload();
    QCoro::Task<> _download();
    QCoro::Task<> _access(QString op, Json extra);
    QCoro::Task<> _setSharing(QString peer, QString value);
    QCoro::Task<> _allowReceive(QString peer, bool writer);
    void _clearAccess();

    std::shared_ptr<BrokerMemory> _broker;
    QString _network;
    QString _scope;
    MemoryScopeFunction _currentScope;
    MemoryRelayCall _relayCall;

    bool _busy = false;
    std::optional<QString> _error;
    bool _loaded = false;
    bool _initialized = false;
    bool _canInitialize = false;
    bool _memoryReady = false;
    bool _readOnly = true;
    bool _deleteSupported = false;
    bool _pendingChanges = false;
    QString _phase = QStringLiteral("local");
    std::vector<MemoryNote> _notes;
    Json _peers = Json::array();
    Json _receive;
    bool _accessLoaded = false;

    bool _stale = false;
    bool _disposed = false;
    std::optional<QString> _stampText;
    qint64 _outboxOffset = 0;
    qint64 _nextCursor = 0;
    // The running sync left a packet unposted.
    bool _heldBack = false;
    std::optional<QString> _retryEventId;
    std::optional<QString> _retryText;
    std::map<std::string, QString> _deletionIds;
    std::shared_ptr<SharedFlight> _refreshing;
    QMetaObject::Connection _linkListener;
};

} // namespace quillon
