#pragma once

// Keeps the owner runtime's own memory runtime configured and leased while
// the device has a relay session.

#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class Clock;
class NativeOwnerChannel;
class SharedFlight;
class Timer;

struct MemoryRuntimeSession {
    QString origin;
    QString network;
    QString device;
    QString token;

    // The token is left out: a renewed token is the same session.
    QString identity() const { return origin + u'|' + network + u'|' + device; }
    QString toString() const { return QStringLiteral("<memory-runtime-session>"); }
};

class MemoryRuntimeLink : public std::enable_shared_from_this<MemoryRuntimeLink> {
public:
    static constexpr qint64 kHeartbeatMs = 10'000;
    static constexpr qint64 kCallMs = 5'000;
    static constexpr int kLeaseSeconds = 30;
    static constexpr int kKeyBytes = 18;

    using SessionFunction = std::function<std::optional<MemoryRuntimeSession>()>;

    // Make it with std::make_shared: queued reconciles keep it alive.
    MemoryRuntimeLink(std::shared_ptr<NativeOwnerChannel> signer, SessionFunction session,
                      std::function<void()> changed, Clock &clock);
    ~MemoryRuntimeLink();

    // Queues one reconcile unless nothing changed; ends after the queued
    // reconcile, never with a failure.
    QCoro::Task<> sync(bool heartbeat = false);
    // Stops the heartbeat and the runtime for good.
    QCoro::Task<> close();

    const QString &phase() const { return _phase; }
    const std::optional<QString> &key() const { return _key; }
    bool unavailable() const { return _unavailable; }
    bool closed() const { return _closed; }
    bool heartbeatActive() const;

    static bool _same(const std::optional<MemoryRuntimeSession> &a, const std::optional<MemoryRuntimeSession> &b);

private:
    static QCoro::Task<> _queued(std::shared_ptr<MemoryRuntimeLink> self, std::shared_ptr<SharedFlight> previous);
    std::optional<MemoryRuntimeSession> _current() const;
    QCoro::Task<Json> _call(Json request);
    QCoro::Task<> _stop();
    QCoro::Task<> _reconcile();
    void _dropHeartbeat();
    void _notify();

    std::shared_ptr<NativeOwnerChannel> _signer;
    SessionFunction _session;
    std::function<void()> _changed;
    Clock &_clock;

    std::shared_ptr<SharedFlight> _chain; // none: completed
    std::optional<MemoryRuntimeSession> _configured;
    std::optional<QString> _key;
    std::optional<QString> _keyIdentity;
    bool _closed = false;
    bool _unavailable = false;
    std::unique_ptr<Timer> _heartbeat;
    QString _phase = QStringLiteral("stopped");
};

} // namespace quillon
