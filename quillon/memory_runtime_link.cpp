/*
 * Keeps one memory runtime configured through the owner channel for as long as the session
 * function returns a session. Syncs are chained, so passes run one after another, and the key, its
 * identity and the phase change only inside a pass. Each pass rereads the session, stops a run of
 * another identity, asks about the run it holds, picks a key when there is none and then sends the
 * configuration. A repeating timer queues further passes, and closing makes the session read as
 * absent, so the last pass stops the run.
 */
#include "memory_runtime_link.h"

#include "async.h"
#include "clock.h"
#include "crypto.h"
#include "errors.h"
#include "local_owner_signer.h"
#include "shared_flight.h"

#include <QObject>

namespace quillon {

namespace {

const QString kServiceUnavailable = QStringLiteral("Служба памяти недоступна");
const QString kDeviceChanged = QStringLiteral("Изменилось локальное устройство");
const QString kRunChanged = QStringLiteral("Изменился запуск памяти");
const QString kStateChanged = QStringLiteral("Изменилось состояние службы памяти");
const QString kStopUnconfirmed = QStringLiteral("Остановка памяти не подтверждена");
const QString kNoAnswer = QStringLiteral("Служба памяти не ответила вовремя");

// Ends the current pass: the exception travels up to _queued, which turns it into the phase
// "unknown".
[[noreturn]] void refuse(const QString &text) { throw FormatError(text, text); }

// Null stands for a missing member, so comparing the result with an expected text or number simply
// fails.
Json memberOf(const Json &object, const char *key)
{
    if (!object.is_object())
        return Json();
    const auto found = object.find(key);
    return found == object.end() ? Json() : *found;
}

bool isText(const Json &value, const QString &expected)
{
    return value.is_string() && value.get<std::string>() == expected.toStdString();
}

// One owner request that the link stops waiting for after its limit; the
// request itself keeps its place in the transport's queue.
class PendingCall : public QObject {
    Q_OBJECT
public:
    bool settled = false;
    bool timedOut = false;
    Json reply;
    std::exception_ptr failure;

    // The coroutine holds its own reference to the call, so a reply that comes after the limit
    // still has somewhere to land once _call has thrown.
    static QCoro::Task<> run(std::shared_ptr<PendingCall> call, QCoro::Task<Json> asking)
    {
        try {
            call->reply = co_await std::move(asking);
        } catch (...) {
            call->failure = std::current_exception();
        }
        call->finish();
    }
    void finish()
    {
        // Both the reply and the time limit end here; the first one wins and the signal goes out
        // once.
        if (settled)
            return;
        settled = true;
        Q_EMIT ended();
    }

Q_SIGNALS:
    void ended();
};

} // namespace

// The clock is kept by reference and must outlive the link.
MemoryRuntimeLink::MemoryRuntimeLink(std::shared_ptr<NativeOwnerChannel> signer, SessionFunction session,
                                     std::function<void()> changed, Clock &clock)
    : _signer(std::move(signer)), _session(std::move(session)), _changed(std::move(changed)), _clock(clock)
{
}

MemoryRuntimeLink::~MemoryRuntimeLink() { _dropHeartbeat(); }

bool MemoryRuntimeLink::heartbeatActive() const { return _heartbeat && _heartbeat->isActive(); }

// Two absent sessions are equal. The token counts here, unlike in identity(), so a renewed token
// leads to a new configure under the same key.
bool MemoryRuntimeLink::_same(const std::optional<MemoryRuntimeSession> &a, const std::optional<MemoryRuntimeSession> &b)
{
    if (!a || !b)
        return !a && !b;
    return a->identity() == b->identity() && a->token == b->token;
}

// After close() there is no session whatever the function would return, which sends _reconcile
// into its stopping branch.
std::optional<MemoryRuntimeSession> MemoryRuntimeLink::_current() const
{
    if (_closed || !_session)
        return std::nullopt;
    return _session();
}

void MemoryRuntimeLink::_dropHeartbeat()
{
    if (!_heartbeat)
        return;
    _heartbeat->stop();
    // Deletion waits for the event loop, so a drop made during the timer's own timeout does not
    // destroy it in the middle of the signal.
    _heartbeat.release()->deleteLater();
}

void MemoryRuntimeLink::_notify()
{
    if (!_closed && _changed)
        _changed();
}

QCoro::Task<> MemoryRuntimeLink::sync(bool heartbeat)
{
    const std::shared_ptr<MemoryRuntimeLink> self = shared_from_this();
    const std::optional<MemoryRuntimeSession> current = _current();
    // An absent session can equal an absent _configured while a key is still held, for example
    // when configure failed after the key was picked; that case still needs a pass to stop the
    // run.
    const bool unchanged = (_unavailable && current)
                           || (!heartbeat && _same(current, _configured) && (current || !_key));
    if (!unchanged)
        _chain = SharedFlight::launch(_queued(self, _chain));
    // A call that queues nothing still waits for the pass already at the tail. The local copy
    // matters because another sync may replace _chain meanwhile.
    if (const std::shared_ptr<SharedFlight> chain = _chain)
        co_await SharedFlight::wait(chain);
}

QCoro::Task<> MemoryRuntimeLink::_queued(std::shared_ptr<MemoryRuntimeLink> self, std::shared_ptr<SharedFlight> previous)
{
    if (previous) {
        try {
            co_await SharedFlight::wait(previous);
        } catch (...) {
        }
    }
    try {
        QCoro::Task<> reconciling = self->_reconcile();
        co_await std::move(reconciling);
    } catch (...) {
        // The key survives a failed pass, so a later one can ask about or stop the same run.
        self->_phase = QStringLiteral("unknown");
        self->_notify();
    }
}

QCoro::Task<> MemoryRuntimeLink::close()
{
    // Set before the sync, so that the pass it queues finds no session; passing true queues that
    // pass even when nothing seems changed.
    _closed = true;
    _dropHeartbeat();
    QCoro::Task<> stopping = sync(true);
    co_await std::move(stopping);
}

QCoro::Task<Json> MemoryRuntimeLink::_call(Json request)
{
    // Read now, because the request is moved away below.
    const std::string op = request.value("op", std::string());
    auto pending = std::make_shared<PendingCall>();
    const SignalWait ended(pending.get(), &PendingCall::ended);
    const std::shared_ptr<NativeOwnerChannel> signer = _signer;
    runDetached(PendingCall::run(pending, signer->sessionCall(std::move(request))));
    std::unique_ptr<Timer> limit = _clock.createTimer();
    PendingCall *raw = pending.get();
    QObject::connect(limit.get(), &Timer::timeout, raw, [raw] {
        raw->timedOut = !raw->settled;
        raw->finish();
    });
    limit->start(kCallMs, false);
    // A request that finished at once has already emitted its signal, so there is nothing left to
    // wait for.
    if (!pending->settled)
        co_await ended;
    limit->stop();
    if (pending->timedOut)
        throw TimeoutFailure(kNoAnswer);
    if (pending->failure)
        std::rethrow_exception(pending->failure);
    const Json reply = pending->reply;
    if (memberOf(reply, "allowed") == true)
        co_return reply;
    // A plain status reply may lack "allowed" and is accepted when it names a device and a
    // version; one that carries "allowed" with anything but true is refused.
    if (op == "status" && reply.is_object() && !reply.contains("allowed") && memberOf(reply, "device").is_string()
        && memberOf(reply, "version").is_string())
        co_return reply;
    throw UserError(kServiceUnavailable);
}

QCoro::Task<> MemoryRuntimeLink::_stop()
{
    // With a key, the reply must name the same scope and the phase "stopped" before the fields
    // below are cleared; otherwise this throws and the key stays. Without a key nothing is sent.
    if (const std::optional<QString> key = _key) {
        Json request = Json::object();
        request["op"] = "memory.runtime.stop";
        request["key"] = key->toStdString();
        QCoro::Task<Json> asking = _call(std::move(request));
        const Json reply = co_await std::move(asking);
        const Json runtime = memberOf(reply, "runtime");
        if (!runtime.is_object() || !isText(memberOf(runtime, "scope"), *key)
            || memberOf(runtime, "phase") != "stopped")
            refuse(kStopUnconfirmed);
    }
    _key.reset();
    _keyIdentity.reset();
    _configured.reset();
    _phase = QStringLiteral("stopped");
}

QCoro::Task<> MemoryRuntimeLink::_reconcile()
{
    const std::optional<MemoryRuntimeSession> current = _current();
    if (!current) {
        _dropHeartbeat();
        QCoro::Task<> stopping = _stop();
        co_await std::move(stopping);
        _notify();
        co_return;
    }
    // Only a change of origin, network or device comes here. The pass then goes on and picks a new
    // key for the new session.
    if (_key && _keyIdentity != current->identity()) {
        QCoro::Task<> stopping = _stop();
        co_await std::move(stopping);
    }
    if (const std::optional<QString> key = _key) {
        Json request = Json::object();
        request["op"] = "memory.runtime.status";
        request["key"] = key->toStdString();
        QCoro::Task<Json> asking = _call(std::move(request));
        const Json reply = co_await std::move(asking);
        const Json runtime = memberOf(reply, "runtime");
        if (!runtime.is_object() || !isText(memberOf(runtime, "scope"), *key))
            refuse(kRunChanged);
        // The run has ended on the other side; clearing its key lets the next block start a fresh
        // one in this same pass.
        if (memberOf(runtime, "phase") == "stopped") {
            QCoro::Task<> stopping = _stop();
            co_await std::move(stopping);
        }
    }
    if (!_key) {
        Json request = Json::object();
        request["op"] = "status";
        QCoro::Task<Json> asking = _call(std::move(request));
        const Json status = co_await std::move(asking);
        if (memberOf(status, "memory_runtime_protocol") != 1) {
            // Nothing resets this flag, so later syncs with a session queue no pass.
            _unavailable = true;
            _phase = QStringLiteral("unavailable");
            _notify();
            co_return;
        }
        if (!isText(memberOf(status, "device"), current->device))
            refuse(kDeviceChanged);
        // The session may have changed during the wait. No key is set yet, so there is no run to
        // stop.
        const std::optional<MemoryRuntimeSession> now = _current();
        if (!now || now->identity() != current->identity())
            co_return;
        _keyIdentity = current->identity();
        _key = QStringLiteral("memory-") + deviceRandom(kKeyBytes);
    }

    // Read again after the waits, so that the newest token is sent.
    const std::optional<MemoryRuntimeSession> session = _current();
    if (!session) {
        QCoro::Task<> stopping = _stop();
        co_await std::move(stopping);
        co_return;
    }
    const QString key = *_key;
    Json runtime = Json::object();
    runtime["scope"] = key.toStdString();
    runtime["network"] = session->network.toStdString();
    runtime["device"] = session->device.toStdString();
    runtime["origin"] = session->origin.toStdString();
    runtime["token"] = session->token.toStdString();
    // Configure is sent again on each full pass, also for an unchanged run: beats come every 10
    // seconds against a lease of 30.
    runtime["lease_seconds"] = kLeaseSeconds;
    Json request = Json::object();
    request["op"] = "memory.runtime.configure";
    request["runtime"] = std::move(runtime);
    QCoro::Task<Json> configuring = _call(std::move(request));
    const Json reply = co_await std::move(configuring);
    const std::optional<MemoryRuntimeSession> after = _current();
    // The run was just configured for a session that is gone or replaced, so it is stopped; a
    // renewed token alone does not count.
    if (!after || after->identity() != session->identity()) {
        QCoro::Task<> stopping = _stop();
        co_await std::move(stopping);
        co_return;
    }
    const Json reported = memberOf(reply, "runtime");
    const Json phase = memberOf(reported, "phase");
    const bool known = phase == "starting" || phase == "connected" || phase == "reconnecting" || phase == "failed"
                       || phase == "stopped";
    if (!reported.is_object() || !isText(memberOf(reported, "scope"), key)
        || !isText(memberOf(reported, "network"), session->network) || !known)
        refuse(kStateChanged);
    // Keeps the session that was sent, not the one read afterwards: a token renewed during the
    // call then still differs, and the next sync configures again.
    _configured = session;
    _phase = QString::fromStdString(phase.get<std::string>());
    if (_phase == QLatin1String("failed") || _phase == QLatin1String("stopped")) {
        QCoro::Task<> stopping = _stop();
        co_await std::move(stopping);
        // _stop() has set "stopped" and cleared the key; the failure is shown instead, and the
        // next beat starts over with a new key.
        _phase = QStringLiteral("failed");
    }
    if (!_heartbeat) {
        _heartbeat = _clock.createTimer();
        // The link owns the timer, so the handler holds it only weakly and does not keep it alive.
        const std::weak_ptr<MemoryRuntimeLink> weak = shared_from_this();
        QObject::connect(_heartbeat.get(), &Timer::timeout, _heartbeat.get(), [weak] {
            if (const std::shared_ptr<MemoryRuntimeLink> link = weak.lock())
                runDetached(link->sync(true));
        });
        _heartbeat->start(kHeartbeatMs, true);
    }
    _notify();
}

} // namespace quillon

#include "memory_runtime_link.moc"
