/*
 * Drives a pairing from a saved pending record to a bound connection, one step per tick. A step
 * reads the record, fetches its result, sends the request when the result is missing, and on
 * completion adopts, completes and finishes, showing phases on the way. A waiting step or a
 * transient failure arms the timer for the next tick. SharedFlight keeps steps from overlapping,
 * while _generation and _lastContext let a step notice after an await that it was paused or that
 * the context changed.
 */
#include "pairing_runtime.h"

#include "async.h"
#include "clock.h"
#include "json_members.h"
#include "shared_flight.h"
#include "strict_json.h"

#include <QPointer>

#include <algorithm>

namespace quillon {

namespace {

// The pending pairing belongs to this network and to a host other than this device.
bool belongsTo(const Json &pending, const PairingContext &context)
{
    static const TextPattern invitation(QStringLiteral("[a-f0-9]{32}"));
    const Json &target = jsonAt(pending, "target");
    const Json &peer = jsonAt(pending, "peer");
    const Json &id = jsonAt(pending, "id");
    // A record with no peer passes, while one that names a peer must name this device.
    // id.is_string() has to come before get<std::string>(), which throws on another type.
    return jsonAt(pending, "network") == context.networkId.toStdString() && target.is_string()
           && target != context.deviceId.toStdString()
           && (!pending.contains("peer") || peer == context.deviceId.toStdString()) && id.is_string()
           && invitation.matches(QString::fromStdString(id.get<std::string>()));
}

enum class Outcome { Blocked, Review, Retry };

// Sorts a failed step by its exception: a refusal stops as blocked, malformed data stops for a
// review, and the rest, including unknown exception types, counts as transient and is tried again.
Outcome classify(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const PairingBlocked &) {
        return Outcome::Blocked;
    } catch (const FormatError &) {
        return Outcome::Review;
    } catch (...) {
        return Outcome::Retry;
    }
}

} // namespace

std::optional<QString> PairingRuntime::messageOf(const QString &phase)
{
    static const QHash<QString, QString> texts = {
        {QStringLiteral("checking"), QStringLiteral("Проверяем сохранённое подключение…")},
        {QStringLiteral("applying"), QStringLiteral("Сохраняем защищённое подключение…")},
        {QStringLiteral("complete"), QStringLiteral("Устройство подключено. Можно отправлять поручения.")},
        {QStringLiteral("waiting"), QStringLiteral("Ожидаем подтверждение. Повторно сканировать код не нужно.")},
        {QStringLiteral("invalid_result"), QStringLiteral("Ответ подключения не подтверждён. Данные сохранены.")},
        {QStringLiteral("scope_mismatch"), QStringLiteral("Подключение относится к другой сети или устройству.")},
        {QStringLiteral("blocked"),
         QStringLiteral("Устройство с этим кодом не может подтвердить подключение в вашем аккаунте. Проверьте его "
                        "доверие в «Моя сеть». Повторное сканирование не поможет.")},
        {QStringLiteral("review_required"), QStringLiteral("Подключение требует проверки. Сохранённые ключи не изменены.")},
        {QStringLiteral("retrying"), QStringLiteral("Связь временно недоступна. Подключение продолжится автоматически.")},
    };
    const auto found = texts.find(phase);
    if (found == texts.end())
        return std::nullopt;
    return *found;
}

PairingRuntime::PairingRuntime(Operations operations, Clock &clock, qint64 pollDelayMs, qint64 maxDelayMs,
                               QObject *parent)
    : QObject(parent), _ops(std::move(operations)), _clock(clock), _pollDelayMs(pollDelayMs), _maxDelayMs(maxDelayMs)
{
}

PairingRuntime::~PairingRuntime()
{
    _disposed = true;
    _cancelTimer();
}

void PairingRuntime::_show(const QString &phase)
{
    _phase = phase;
    _message = messageOf(phase);
    if (!_disposed && _ops.changed)
        _ops.changed();
}

bool PairingRuntime::_current(const PairingContext &context, quint64 generation) const
{
    // Reads the context afresh, so a switch that tick() has not handled yet already counts.
    // _generation catches the case where the context went away and came back equal.
    return !_disposed && _generation == generation && _ops.context() == std::optional<PairingContext>(context);
}

void PairingRuntime::_cancelTimer()
{
    if (!_timer)
        return;
    // The timer may be the one whose tick runs now.
    _timer->stop();
    _timer.release()->deleteLater();
}

std::optional<qint64> PairingRuntime::scheduledDelay() const
{
    if (!_timer || !_timer->isActive())
        return std::nullopt;
    return _timerDelay;
}

void PairingRuntime::_schedule()
{
    _cancelTimer();
    // With the default delays, 0 attempts give 3,000 ms, 1 gives 6,000, 2 gives 12,000 and 3 gives
    // 24,000; 4 gives 48,000, cut to 30,000. The exponent limit also keeps the shift small however
    // long failures go on.
    const int exponent = std::min(_attempts, 4);
    _timerDelay = std::min(_pollDelayMs * (qint64(1) << exponent), _maxDelayMs);
    _timer = _clock.createTimer();
    connect(_timer.get(), &Timer::timeout, this, [this] { runDetached(tick()); });
    _timer->start(_timerDelay, false);
}

void PairingRuntime::start()
{
    if (!_disposed && _ops.context() != _lastContext)
        runDetached(tick());
}

QCoro::Task<> PairingRuntime::tick()
{
    if (_disposed)
        co_return;
    _cancelTimer();
    if (const std::shared_ptr<SharedFlight> running = _inFlight) {
        co_await SharedFlight::wait(running);
        co_return;
    }
    const std::shared_ptr<SharedFlight> flight = SharedFlight::launch(_run(QPointer<PairingRuntime>(this)));
    // When the step ends without suspending, _run has already reset _inFlight; storing the
    // finished flight now would leave it there, and later ticks would wait on it instead of
    // stepping.
    if (!flight->done())
        _inFlight = flight;
    co_await SharedFlight::wait(flight);
}

QCoro::Task<> PairingRuntime::_run(QPointer<PairingRuntime> self)
{
    std::exception_ptr failure;
    try {
        co_await self->_step();
    } catch (...) {
        failure = std::current_exception();
    }
    // The runtime may have been destroyed while the step was suspended, hence the QPointer. A
    // context that changed meanwhile gets its own tick at once, after _inFlight is cleared so that
    // this tick does not join the step that just ended.
    if (self) {
        self->_inFlight.reset();
        if (!self->_disposed && self->_ops.context() != self->_lastContext)
            runDetached(self->tick());
    }
    if (failure)
        std::rethrow_exception(failure);
}

void PairingRuntime::pause()
{
    // Makes a suspended step give up at its next check. Clearing _lastContext below lets a later
    // start() see a difference and step again.
    ++_generation;
    _cancelTimer();
    _lastContext.reset();
    _attempts = 0;
    _show(QStringLiteral("idle"));
}

void PairingRuntime::dispose()
{
    _disposed = true;
    _cancelTimer();
}

QCoro::Task<> PairingRuntime::_step()
{
    const std::optional<PairingContext> context = _ops.context();
    if (context != _lastContext) {
        ++_generation;
        _lastContext = context;
        _attempts = 0;
        _show(QStringLiteral("idle"));
    }
    if (!context || _disposed)
        co_return;
    const quint64 generation = _generation;
    QPointer<PairingRuntime> self(this);
    // Copies: an operation keeps running when the runtime goes.
    const Operations ops = _ops;
    // Checked after each await, since the runtime may be gone by then; self is tested first, as
    // _current() needs a live object.
    auto current = [&] { return self && self->_current(*context, generation); };

    std::exception_ptr failure;
    try {
        const std::optional<Json> pending = co_await ops.pending();
        if (!current())
            co_return;
        if (!pending) {
            // After a completed pairing the record may be gone; the success text then stays
            // instead of falling back to idle.
            if (_phase != QLatin1String("complete"))
                _show(QStringLiteral("idle"));
            co_return;
        }
        if (!belongsTo(*pending, *context)) {
            _show(QStringLiteral("scope_mismatch"));
            co_return;
        }
        const QString id = QString::fromStdString(pending->at("id").get<std::string>());
        _show(QStringLiteral("checking"));
        Json result = co_await ops.result(id);
        if (!current())
            co_return;
        if (jsonAt(result, "phase") == "missing") {
            co_await ops.send(*pending, *context);
            if (!current())
                co_return;
            result = co_await ops.result(id);
            if (!current())
                co_return;
        }
        const Json &phase = jsonAt(result, "phase");
        if (phase == "complete" && jsonAt(result, "packet").is_object()) {
            const Json packet = result.at("packet");
            co_await ops.adopt(packet);
            if (!current())
                co_return;
            _show(QStringLiteral("applying"));
            co_await ops.complete(*context);
            if (!current())
                co_return;
            // finish comes last: if adopt or complete throws, it is skipped, and a retry fetches
            // the result and adopts it again.
            co_await ops.finish(id);
            if (!current())
                co_return;
            _attempts = 0;
            _show(QStringLiteral("complete"));
            co_return;
        }
        if (phase == "pending") {
            _attempts = 0;
            _show(QStringLiteral("waiting"));
            _schedule();
            co_return;
        }
        // Also reached by a complete result without a packet object. No timer is armed, so the
        // step is not repeated by itself.
        _show(QStringLiteral("invalid_result"));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!current())
        co_return;
    switch (classify(failure)) {
    case Outcome::Blocked:
        _show(QStringLiteral("blocked"));
        break;
    case Outcome::Review:
        _show(QStringLiteral("review_required"));
        break;
    case Outcome::Retry:
        ++_attempts;
        _show(QStringLiteral("retrying"));
        _schedule();
        break;
    }
}

} // namespace quillon
