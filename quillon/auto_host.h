#pragma once

#include "json_types.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class Clock;
class Timer;

// Announces this app instance to the relay every 10 s and keeps the last
// execution-lease state it accepted. Every failure is swallowed: the next
// tick tries again, and no status text ever changes here.
class AutoHostRuntime : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kPeriodMs = 10'000;
    static constexpr double kMaxLeaseSeconds = 31;

    using Call = std::function<QCoro::Task<Json>(QString path, Json body)>;

    AutoHostRuntime(std::function<bool()> active, Call call, std::function<void()> notify,
                    std::function<QString()> scope, Clock &clock, QObject *parent = nullptr);
    ~AutoHostRuntime() override;

    const QString &instanceId() const { return _instanceId; }
    const std::optional<Json> &lastState() const { return _lastState; }
    bool started() const { return _timer != nullptr; }
    bool disposed() const { return _disposed; }

    void start();
    // The pulse in flight (one at a time), or nothing when inactive.
    QCoro::Task<> tick();
    void dispose();

private:
    class Flight;
    QCoro::Task<> _pulse();
    QCoro::Task<> _fly(std::shared_ptr<Flight> flight);

    std::function<bool()> _active;
    Call _call;
    std::function<void()> _notify;
    std::function<QString()> _scope;
    Clock &_clock;
    QString _instanceId;
    std::unique_ptr<Timer> _timer;
    std::shared_ptr<Flight> _inFlight;
    bool _disposed = false;
    std::optional<QString> _lastScope;
    std::optional<Json> _lastState;
};

// The reason a pulse reply is refused against the last accepted state, or
// nothing when it is accepted.
std::optional<QString> leaseReplyRefusal(const Json &reply, const std::optional<Json> &last);

} // namespace quillon
