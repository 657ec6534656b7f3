#pragma once

#include "json_types.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <functional>
#include <optional>

namespace quillon {

class Clock;

// Mirrors the finished messages of the selected chat into the relay's
// conversation archive. The network link makes one, ticks it on each publish
// and disposes it with itself. Every pass sends the chat's finished visible
// messages from the first (the archive keys them by their stable ids), in
// batches; a failed pass is repeated whole by a later tick.
class ConversationArchiveSync : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kPassSpacingMs = 15'000;
    static constexpr std::size_t kBatchMessages = 40;
    static constexpr std::size_t kBatchBytes = 7'340'032;
    static constexpr std::size_t kMessageCodePoints = 1'048'576;
    static const QString kArchivePath; // "/api/conversations/archive"
    static const QString kDefaultTitle; // "Разговор"

    using RelayCall = std::function<QCoro::Task<Json>(QString path, Json body)>;
    // (network scope, project id, thread id) -> thread history.
    using HistoryReader = std::function<QCoro::Task<Json>(QString scope, QString projectId, QString threadId)>;
    using Notice = std::function<void()>;
    using CurrentCheck = std::function<bool(const QString &scope, const QString &projectId, const QString &threadId)>;

    ConversationArchiveSync(RelayCall call, HistoryReader readHistory, Notice notify, CurrentCheck current,
                            Clock &clock, QObject *parent = nullptr);
    ~ConversationArchiveSync() override;

    // Starts a pass unless one runs, the key scope|thread|revision is the
    // last complete one, or the spacing since the last pass has not passed.
    // Completes with the pass in flight (or at once); never fails.
    QCoro::Task<> tick(QString scope, QString projectId, QString threadId, QString title, QString model,
                       QString effort, QString revision);
    QCoro::Task<Json> call(QString path, Json body);
    void dispose();

    bool disposed() const { return _disposed; }
    bool passRunning() const;
    const std::optional<QString> &syncedKey() const { return _syncedKey; }

private:
    class Pass;
    struct Batch;
    static QCoro::Task<> awaitPass(QPointer<Pass> pass);
    QCoro::Task<> runPass(QPointer<Pass> pass, QString key, QString scope, QString projectId, QString threadId,
                          Json header);
    // False: the pass is abandoned (disposed, or its chat or account moved).
    QCoro::Task<bool> send(Batch &batch, QString scope, QString projectId, QString threadId);
    bool onChat(const QString &scope, const QString &projectId, const QString &threadId) const;

    RelayCall _call;
    HistoryReader _readHistory;
    Notice _notify;
    CurrentCheck _current;
    Clock &_clock;
    QPointer<Pass> _pass;
    std::optional<QString> _syncedKey;
    std::optional<qint64> _nextPassAt;
    bool _disposed = false;
};

} // namespace quillon
