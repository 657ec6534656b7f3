#pragma once

#include "json_types.h"
#include "remote_wake_vault.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <vector>

namespace quillon {

class Clock;

// The saved ("frozen") tasks of the requester: each task's exact bytes in
// chunks of the wake journal, its header with target, digest and phase,
// and the list of tasks whose outcome is not settled. Never sends
// anything; the hand-over itself is guarded by the controller's record.
class FrozenWakeRequests {
public:
    static constexpr std::size_t kMaxTaskBytes = 1'048'576;
    static constexpr std::size_t kChunkBytes = 8'192;
    static constexpr std::size_t kMaxPending = 64;
    static constexpr qint64 kLifetimeMs = 300'000;
    static constexpr char kPendingId[] = "pending-wake-tasks-v2";

    FrozenWakeRequests(VaultWakeJournal journal, const Clock &clock);

    static QString key(const QString &requestId);
    static QString chunkId(const QString &requestId, const QString &digest, int index);

    // Saves the task; repeating it with the same id, target and task finishes
    // or confirms the earlier save.
    QCoro::Task<> freeze(QString requestId, QString target, Json task);
    // The headers of all unsettled tasks, in the order they were frozen.
    QCoro::Task<std::vector<Json>> pending();
    // Sets the header's phase; `resolved` also takes the id off the list.
    QCoro::Task<> phase(QString requestId, QString phase, bool resolved = false);
    // The saved task, checked against its size and digest.
    QCoro::Task<Json> request(QString requestId);

private:
    QCoro::Task<Json> _pendingList();

    VaultWakeJournal _journal;
    const Clock &_clock;
};

} // namespace quillon
