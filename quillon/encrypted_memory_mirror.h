#pragma once

// The background exchange of signed memory packets between this device's
// owner runtime and the relay's memory store.

#include "json_types.h"
#include "memory_store_page.h"

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class Clock;
class NativeOwnerChannel;
class Timer;
struct RelayReply;
struct RelayRequest;

inline constexpr qint64 kMemoryPacketMaxChars = 524'288;
// The store cuts its pages to this; no packet is posted that a page of its
// own could not carry (memoryRecordTravels).
inline constexpr qint64 kMemoryReplyMaxBytes = 524'288;
// The echo of a posted packet wraps a packet that may fill its own cap.
inline constexpr qint64 kMemoryPostReplyMaxBytes = kMemoryPacketMaxChars + 4'096;
inline constexpr qint64 kMemoryMaxCursor = 9'007'199'254'740'991; // 2^53 - 1
inline constexpr char kMemoryEventsPath[] = "/api/memory/v1/events";

// The device's relay session as the memory code sees it.
struct MemoryMirrorSession {
    QString scope;
    QString network;
    QString device;
    QString token;
    QUrl base;

    // The token is left out, so a renewed token is the same session.
    QString identity() const;
    QString toString() const { return QStringLiteral("<memory-mirror-session>"); }
};

// The reply cap of a store request: a page, or the echo of a post.
void boundMemoryResponse(RelayRequest &request, bool post);

// One store request of the mirror; path and address are checked before any
// connection is made. body present: POST, absent: GET.
QCoro::Task<Json> memoryMirrorHttp(Clock &clock, MemoryMirrorSession session, QString path,
                                   std::optional<Json> body);

class EncryptedMemoryMirror : public std::enable_shared_from_this<EncryptedMemoryMirror> {
public:
    static constexpr qint64 kPeriodMs = 15'000;
    static constexpr int kPagesPerDirection = 4;
    static constexpr std::size_t kOutboxPageItems = 6;
    static constexpr std::size_t kStorePageItems = 50;
    static constexpr qint64 kMaxEvents = 10'000;

    using SessionFunction = std::function<std::optional<MemoryMirrorSession>()>;

    // Make it with std::make_shared: a pass keeps its mirror alive.
    EncryptedMemoryMirror(std::shared_ptr<NativeOwnerChannel> signer, SessionFunction session,
                          std::function<bool()> mayRun, std::function<void()> changed, Clock &clock);
    ~EncryptedMemoryMirror();

    // Starts a pass when none runs and the conditions hold; ends with that
    // pass (at once when none starts). Never fails.
    QCoro::Task<> sync();
    void close();

    static bool _packet(const Json &value) { return isMemoryPacket(value); }

    bool closed() const { return _closed; }
    bool running() const { return _running; }
    bool timerActive() const;
    qint64 generation() const { return _generation; }
    const std::optional<QString> &agent() const { return _agent; }
    qint64 outboxOffset() const { return _outboxOffset; }
    qint64 nextCursor() const { return _nextCursor; }
    // Why the latest pass stopped, for diagnostics; none after one that
    // succeeded or ended early without a failure.
    const std::optional<QString> &lastFailure() const { return _lastFailure; }

private:
    QCoro::Task<> _pass(MemoryMirrorSession session);
    QCoro::Task<> _upload(const MemoryMirrorSession &session);
    QCoro::Task<> _download(const MemoryMirrorSession &session);
    QCoro::Task<Json> _local(MemoryMirrorSession session, QString op, Json extra);
    QCoro::Task<Json> _remote(MemoryMirrorSession session, QString path, std::optional<Json> body);
    void _guard(const MemoryMirrorSession &session) const;
    void _resetCursors();
    void _dropTimer();

    std::shared_ptr<NativeOwnerChannel> _signer;
    SessionFunction _session;
    std::function<bool()> _mayRun;
    std::function<void()> _changed;
    Clock &_clock;

    std::unique_ptr<Timer> _timer;
    bool _running = false;
    bool _closed = false;
    std::optional<QString> _seenIdentity;
    qint64 _generation = 0;
    qint64 _passGeneration = 0;
    std::optional<QString> _cursorIdentity;
    std::optional<QString> _agent;
    qint64 _outboxOffset = 0;
    qint64 _nextCursor = 0;
    std::optional<QString> _lastFailure;
    // The running pass left one of this device's packets unposted.
    bool _heldBack = false;
};

} // namespace quillon
