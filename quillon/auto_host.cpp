/*
 * Sends a pulse with the instance id and platform name on a repeating timer and keeps the last
 * reply that passed the lease checks. A tick joins the flight in progress or starts one; the
 * flight runs the pulse, which checks the reply against the stored state and then calls the notify
 * callback. The stored state belongs to one scope and is dropped when the scope text changes.
 */
#include "auto_host.h"

#include "async.h"
#include "clock.h"
#include "crypto.h"
#include "platform/platform_words.h"

#include <QPointer>

#include <qcoro/qcorosignal.h>

namespace quillon {

namespace {

const QString kMalformed = QStringLiteral("Некорректное состояние сети");
const QString kInconsistent = QStringLiteral("Несогласованное состояние сети");
const QString kStale = QStringLiteral("Устаревшее состояние сети");
const QString kExpired = QStringLiteral("Истёкшее состояние сети");

bool isNumber(const Json &value) { return value.is_number() && !value.is_boolean(); }

} // namespace

// A QObject so that tick() can await its finished signal; shared ownership lets it outlive the
// runtime while a coroutine still holds it.
class AutoHostRuntime::Flight : public QObject {
    Q_OBJECT
public:
    bool done = false;
Q_SIGNALS:
    void finished();
};

std::optional<QString> leaseReplyRefusal(const Json &reply, const std::optional<Json> &last)
{
    if (!reply.is_object())
        return kMalformed;
    const auto member = [&reply](const char *key) -> const Json * {
        const auto found = reply.find(key);
        return found == reply.end() ? nullptr : &*found;
    };
    const Json *protocol = member("protocol");
    const Json *epoch = member("epoch");
    const Json *owner = member("owner");
    const Json *ownerInstance = member("owner_instance");
    const Json *serverTime = member("server_time");
    const Json *leaseUntil = member("lease_until");
    const Json *execution = member("execution_enabled");
    if (!protocol || !protocol->is_string() || protocol->get<std::string>() != "auto-host-v1")
        return kMalformed;
    if (!epoch || !epoch->is_number_integer() || epoch->get<qint64>() <= 0)
        return kMalformed;
    if (!owner || !owner->is_string() || !ownerInstance || !ownerInstance->is_string())
        return kMalformed;
    if (!serverTime || !isNumber(*serverTime) || !leaseUntil || !isNumber(*leaseUntil))
        return kMalformed;
    // A reply passes only with execution_enabled present and false; true is refused just like a
    // missing field.
    if (!execution || !execution->is_boolean() || execution->get<bool>())
        return kMalformed;
    // With a stored epoch of 5, a reply with 5 must name the same owner and instance, 4 is stale,
    // and 6 may name a new owner.
    if (last && last->contains("epoch") && (*last)["epoch"].is_number_integer()) {
        const qint64 lastEpoch = (*last)["epoch"].get<qint64>();
        if (lastEpoch == epoch->get<qint64>()
            && ((*last).value("owner", Json()) != *owner || (*last).value("owner_instance", Json()) != *ownerInstance))
            return kInconsistent;
        if (lastEpoch > epoch->get<qint64>())
            return kStale;
    }
    // Both times come from the reply, so the local clock plays no part: 100 and 131 give 31 and
    // pass, 100 and 132 give 32 and fail. The negated test also refuses NaN.
    const double lease = leaseUntil->get<double>() - serverTime->get<double>();
    if (!(lease > 0) || lease > AutoHostRuntime::kMaxLeaseSeconds)
        return kExpired;
    return std::nullopt;
}

AutoHostRuntime::AutoHostRuntime(std::function<bool()> active, Call call, std::function<void()> notify,
                                 std::function<QString()> scope, Clock &clock, QObject *parent)
    : QObject(parent), _active(std::move(active)), _call(std::move(call)), _notify(std::move(notify)),
      _scope(std::move(scope)), _clock(clock), _instanceId(toHex(secureRandom(16)))
{
}

AutoHostRuntime::~AutoHostRuntime() { dispose(); }

void AutoHostRuntime::start()
{
    if (_disposed || _timer || !_active())
        return;
    _timer = _clock.createTimer();
    connect(_timer.get(), &Timer::timeout, this, [this] { runDetached(tick()); });
    _timer->start(kPeriodMs, true);
    runDetached(tick());
}

QCoro::Task<> AutoHostRuntime::tick()
{
    if (_disposed || !_active())
        co_return;
    std::shared_ptr<Flight> flight = _inFlight;
    if (!flight) {
        flight = std::make_shared<Flight>();
        _inFlight = flight;
        runDetached(_fly(flight));
    }
    // A pulse that ended without suspending has already emitted finished, and awaiting the signal
    // then would never resume.
    if (!flight->done)
        co_await qCoro(flight.get(), &Flight::finished);
}

QCoro::Task<> AutoHostRuntime::_fly(std::shared_ptr<Flight> flight)
{
    QPointer<AutoHostRuntime> self(this);
    try {
        co_await _pulse();
    } catch (...) {
        // Swallowed: the next tick tries again.
    }
    // Cleared before finished is emitted, so a waiter that calls tick() again starts a new pulse.
    if (self && _inFlight == flight)
        _inFlight.reset();
    flight->done = true;
    Q_EMIT flight->finished();
}

QCoro::Task<> AutoHostRuntime::_pulse()
{
    QPointer<AutoHostRuntime> self(this);
    const QString scope = _scope();
    // Epochs of one scope must not be compared with those of another.
    if (!_lastScope || *_lastScope != scope) {
        _lastScope = scope;
        _lastState.reset();
    }
    Json body = Json::object();
    body["instance_id"] = _instanceId.toStdString();
    body["platform"] = std::string(platform::kPlatformName.data(), std::size_t(platform::kPlatformName.size()));
    // The copy lives in the coroutine frame, so the callable survives even if the runtime is
    // destroyed during the request.
    Call call = _call;
    std::optional<Json> reply;
    try {
        QCoro::Task<Json> pending = call(QStringLiteral("/api/auto-host/pulse"), std::move(body));
        reply = co_await std::move(pending);
    } catch (...) {
        reply.reset();
    }
    // self is tested first because the other tests read members. A reply that arrives after the
    // scope changed is dropped without a notify.
    if (!self || _disposed || !_active() || _scope() != scope)
        co_return;
    if (reply && !leaseReplyRefusal(*reply, _lastState))
        _lastState = std::move(*reply);
    if (!_disposed && _notify)
        _notify();
}

void AutoHostRuntime::dispose()
{
    _disposed = true;
    if (_timer)
        _timer->stop();
}

} // namespace quillon

#include "auto_host.moc"
