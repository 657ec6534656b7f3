#pragma once

#include "errors.h"
#include "json_types.h"
#include "remote_wake_vault.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillon {

class Clock;
class SignedResourceWakePort;

// The plain compact JSON text that wake digests and saved tasks use: keys
// in their own order, nothing but quotes, backslashes and controls escaped.
std::string wakeJsonText(const Json &value);
// The SHA-256 (lowercase hex) of that text; a bare text is hashed with its quotes.
QString wakeDigest(const Json &value);
// 24 secure random bytes as 48 lowercase hex digits.
QString wakeNonce();
bool isWakeHex64(const QString &text);

enum class WakeMode { sleep, hibernate, shutdown };
enum class WakeMethod { wol, amt };

QString wakeModeName(WakeMode mode);
std::optional<WakeMode> wakeModeNamed(const QString &name);
QString wakeMethodName(WakeMethod method);
std::optional<WakeMethod> wakeMethodNamed(const QString &name);

// One verified way to wake one target through one mediator.
struct WakeRoute {
    QString id;
    QString network;
    QString target;
    QString targetKey;
    QString mediator;
    QString mediatorKey;
    QString configuration;
    QString revision;
    WakeMethod method = WakeMethod::wol;

    // Names the route in every proof and record: any field change changes it.
    QString binding() const;
};

// A successful power test of a route. Times are Unix microseconds.
struct WakeProof {
    static constexpr qint64 kLifetimeSeconds = 604'800;

    QString binding;
    QString testId;
    WakeMode mode = WakeMode::sleep;
    qint64 checked = 0;
    qint64 expires = 0;

    Json toJson() const;
    // Reads what toJson wrote; FormatError otherwise.
    static WakeProof fromJson(const Json &value);
    // The journal record of the verified test: "phase" first, then toJson.
    Json verifiedRecord() const;
    bool valid(const WakeRoute &route, qint64 atMicros) const;
};

// "2025-01-31T08:05:03.120Z", the microseconds only when they are not zero.
QString wakeTimeText(qint64 unixMicros);
std::optional<qint64> wakeTimeFromText(const QString &text);

// What one probe of the target showed; never stored.
struct WakeObservation {
    QString network;
    QString target;
    QString targetKey;
    QString nonce;
    QString configuration;
    QString boot;
    std::optional<QString> preparedTest;
    std::optional<WakeMode> confirmedMode;
    bool ready = false;
    bool probeCompleted = false;
    std::optional<qint64> sleepCounter;
    std::optional<qint64> hibernateCounter;
};

// The sentence the owner sees for any failure of a wake, test or saved task.
QString wakeUserMessage(const std::exception &error);
QString wakeUserMessage(const std::exception_ptr &error);

// Runs the remote-wake operations on one target for the requester, one per
// object, each step journalled before it acts so that nothing of unknown
// outcome is ever repeated. Make it with std::make_shared: an operation
// keeps its controller alive until it ends.
class RemoteWakeController : public std::enable_shared_from_this<RemoteWakeController> {
public:
    static constexpr qint64 kWaitLimitMs = 180'000;
    static constexpr qint64 kPollIntervalMs = 2'000;
    static constexpr int kMaxPasses = 180;
    static constexpr qint64 kPrepareSettleMs = 5'000;

    using Delay = std::function<QCoro::Task<>(qint64 ms)>;

    RemoteWakeController(VaultWakeJournal journal, std::shared_ptr<SignedResourceWakePort> port,
                         std::function<bool()> inScope, std::function<void(QString)> progress);

    // Set by the creator; the defaults are the system clock, a timer wait, 180 s and 2 s.
    Clock *clock;
    Delay delay;
    qint64 waitLimitMs = kWaitLimitMs;
    qint64 pollIntervalMs = kPollIntervalMs;

    bool busy() const { return _busy; }

    // Wakes the target and hands the saved task over exactly once.
    QCoro::Task<> execute(WakeRoute route, WakeProof proof, QString originalDigest, QString requestId);
    // Wakes the target and waits until it is connected; sends no task.
    QCoro::Task<WakeObservation> wakeOnly(WakeRoute route, WakeProof proof, QString requestId);
    // The attended power test that proves the route.
    QCoro::Task<WakeProof> test(WakeRoute route, WakeMode mode);

    void _scope(const WakeRoute &route) const;
    void _match(const WakeRoute &route, const WakeObservation &observation, const QString &nonce) const;

private:
    QCoro::Task<> _requireVerified(WakeRoute route, WakeProof proof);
    QCoro::Task<std::optional<WakeObservation>> _probe(WakeRoute route, QString nonce);
    qint64 _nowMicros() const;
    void _tell(const QString &text) const;

    VaultWakeJournal _journal;
    std::shared_ptr<SignedResourceWakePort> _port;
    std::function<bool()> _inScope;
    std::function<void(QString)> _progress;
    bool _busy = false;
};

} // namespace quillon
