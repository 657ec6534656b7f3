#pragma once

#include "json_types.h"

#include <QString>

#include <optional>

namespace quillon {

// The crash-safe record of the engine task in progress in one assistant
// profile ("node-turn.json"). A record still pending at start means the last
// task's outcome is unknown; nothing is ever repeated on that account.
class NativeTurnGuard {
public:
    // Opens the journal; fails on a link in its place or a damaged file.
    explicit NativeTurnGuard(const QString &profileFolder);

    void begin(const QString &threadId);
    void bind(const QString &threadId, const QString &turnId);
    void complete(const QString &threadId, const QString &turnId);
    // Settles a record still without a turn: the engine refused to start it.
    void notStarted(const QString &threadId);

    bool pending() const { return _pending.has_value(); }
    std::optional<QString> pendingThreadId() const;
    std::optional<QString> pendingTurnId() const;
    QString path() const { return _path; }

private:
    void write(const Json &object);
    void settle();

    QString _path;
    std::optional<Json> _pending;
};

} // namespace quillon
