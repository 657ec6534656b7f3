#pragma once

#include "json_types.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace quillon {

class Clock;

// Mirrors this studio's editor chats into the relay's history store: it
// reports the chat catalog, then uploads in full each chat the relay asks
// for (begin, batches, finish). The network link makes one, ticks it while
// its bridge is ready and disposes it with itself.
class VscodeHistorySync : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kPassSpacingMs = 3'000;
    static constexpr std::size_t kCatalogPage = 100;
    static constexpr std::size_t kBatchMessages = 40;
    static constexpr std::size_t kBatchBytes = 7'340'032;
    static constexpr std::size_t kMessageCodePoints = 1'048'576;
    static const QString kCatalogPath; // "/api/vscode-history/catalog"
    static const QString kWorkPath;    // "/api/vscode-history/work"

    // No body: GET; else POST. Fails as the relay client does.
    using RelayCall = std::function<QCoro::Task<Json>(QString path, std::optional<Json> body)>;
    // The history scope, none while the link may not sync.
    using ScopeReader = std::function<std::optional<QString>()>;
    // The controller's own editor chat entries; the sync marks their
    // conversation ids in place.
    using ChatsReader = std::function<std::vector<Json> *()>;
    using ThreadReader = std::function<QCoro::Task<Json>(QString threadId)>;
    using Operation = std::function<QCoro::Task<>()>;
    using Notice = std::function<void()>;

    VscodeHistorySync(RelayCall call, ScopeReader scope, ChatsReader chats, ThreadReader readThread,
                      Operation claimOwner, Notice notify, Operation refreshChats, Clock &clock,
                      QObject *parent = nullptr);
    ~VscodeHistorySync() override;

    // Runs one pass unless one runs, the sync is disposed, there is no scope
    // or the spacing has not passed; completes when that pass ends. Never fails.
    QCoro::Task<> tick();
    void dispose();

    RelayCall call;

    bool running() const { return _running; }
    bool disposed() const { return _disposed; }
    const std::optional<QString> &catalogKey() const { return _catalogKey; }

private:
    struct Abandoned {};
    QCoro::Task<> pass(QString scope);
    QCoro::Task<> upload(QString scope, QString conversationId, QString threadId, Json ticket,
                         std::optional<qint64> *expected);
    QCoro::Task<> sendBatch(QString scope, QString conversationId, const Json &ticket, bool pending,
                            qint64 *offset, Json *batch);
    void check(const QString &scope) const;
    bool current(const QString &scope) const;

    ScopeReader _scope;
    ChatsReader _chats;
    ThreadReader _readThread;
    Operation _claimOwner;
    Notice _notify;
    Operation _refreshChats;
    Clock &_clock;
    bool _running = false;
    bool _disposed = false;
    std::optional<QString> _catalogKey;
    std::optional<qint64> _nextPassAt;
};

// The catalog entry reported for one controller chat entry.
Json vscodeCatalogEntry(const Json &chat);

} // namespace quillon
