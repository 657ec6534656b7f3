#pragma once

// The chats the owner runtime knows, each with whether its content takes
// part in the network's shared memory, and the switch between shared and
// excluded.

#include "json_types.h"
#include "portable_memory.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace quillon {

class SharedMemoryController : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxCatalogPages = 64;
    static constexpr std::size_t kMaxChats = 256;
    static constexpr int kEventIdBytes = 20;

    SharedMemoryController(MemoryScopeFunction currentScope, std::shared_ptr<BrokerMemory> broker, QString network,
                           QString scope, QObject *parent = nullptr);
    ~SharedMemoryController() override;

    // {"id", "preview", "sharing"} in the runtime's order.
    const Json &chats() const { return _chats; }
    bool busy() const { return _busy; }
    bool readOnly() const { return _readOnly; }
    bool unconfirmed() const { return _unconfirmed; }
    const std::optional<QString> &error() const { return _error; }
    bool stale() const { return _stale; }
    bool disposed() const { return _disposed; }

    // Neither fails: the outcome shows in error.
    QCoro::Task<> load();
    QCoro::Task<> setSharing(QString id, bool shared);
    void dispose();

    // A copy of a valid sharing record of that chat; FormatError otherwise.
    static Json state(const Json &record, const QString &id);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<Json> call(QString op, Json extra);
    void guard();
    void _notify();
    QCoro::Task<> _load();

    MemoryScopeFunction _currentScope;
    std::shared_ptr<BrokerMemory> _broker;
    QString _network;
    QString _scope;

    Json _chats = Json::array();
    bool _busy = false;
    bool _readOnly = true;
    bool _unconfirmed = false;
    std::optional<QString> _error;
    bool _disposed = false;
    bool _stale = false;
};

} // namespace quillon
