#pragma once

#include "clock.h"
#include "engine_lines.h"
#include "errors.h"
#include "json_types.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class QProcess;

namespace simdjson::dom {
class element;
}

namespace quillon {

class EngineInput;
class EngineOutput;

// Failure of an engine-link operation that is not a plain state error.
class RpcFailure : public UserError {
public:
    explicit RpcFailure(const QString &message, std::optional<qint64> code = std::nullopt)
        : UserError(message), _code(code) {}
    const QString &message() const noexcept { return text(); }
    std::optional<qint64> code() const noexcept { return _code; }

private:
    std::optional<qint64> _code;
};

// Another client (an engine window or the editor) is the thread's active writer.
class ThreadWriterConflict : public RpcFailure {
public:
    ThreadWriterConflict();
};

// No reply within the request limit. Deliberately not an RpcFailure: a turn/start
// that timed out may have started a turn and must not be repeated.
class RpcTimeout : public UserError {
public:
    explicit RpcTimeout(const QString &method);
    const QString &method() const noexcept { return _method; }

private:
    QString _method;
};

// A call that the link's present state does not allow.
class BridgeStateError : public UserError {
public:
    using UserError::UserError;
};

// The spawn of the engine program failed (missing file, access refused).
class ProcessStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The "config" of thread/start and thread/resume: the given tool
// configuration ({"mcp_servers": ...} or null) plus the engine features the
// studio needs. Without the question feature the engine refuses to ask the
// owner anything outside its planning mode and tells only the model so.
Json engineThreadConfig(const Json &tools);

using EngineRequest = std::function<QCoro::Task<Json>(const QString &method, const Json &params)>;

// Reads a reply's result where its line was parsed, before any value is made
// of it, and only while the parse lasts (`line` is the whole reply line);
// true when it took the result (the request then gives an empty object),
// false to have the result made as for any request. A reply the fast parse
// cannot vouch for never comes here.
using EngineResultReader = std::function<bool(simdjson::dom::element result, std::string_view line)>;

// The one extension slot of a link. The extension fills and clears the slot
// itself (attachExtension / detachExtension) and subscribes to events itself.
class CodexBridgeExtension {
public:
    virtual ~CodexBridgeExtension();
    // Every request of the link passes through here; passOn is the link's _request.
    virtual QCoro::Task<Json> request(const QString &method, const Json &params, EngineRequest passOn) = 0;
    // The engine process ended or the link was closed. Never throws.
    virtual void disconnected() noexcept = 0;
};

// A listener of the link's event stream; cancelled when it goes out of scope.
class EventSubscription {
public:
    EventSubscription() = default;
    EventSubscription(EventSubscription &&) noexcept = default;
    EventSubscription &operator=(EventSubscription &&other) noexcept;
    EventSubscription(const EventSubscription &) = delete;
    EventSubscription &operator=(const EventSubscription &) = delete;
    ~EventSubscription() { cancel(); }
    void cancel();

private:
    friend class CodexBridge;
    struct Listener {
        std::function<void(const Json &)> deliver;
        bool active = true;
    };
    explicit EventSubscription(std::weak_ptr<Listener> listener) : _listener(std::move(listener)) {}
    std::weak_ptr<Listener> _listener;
};

// The link to one coding-engine process speaking line-delimited JSON-RPC.
class CodexBridge : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kRequestTimeoutMs = 45'000;

    explicit CodexBridge(Clock &clock = systemClock(), QObject *parent = nullptr);
    ~CodexBridge() override;

    // Declares the engine's experimental interface in "initialize"; set before start.
    bool experimentalApi = false;

    QCoro::Task<> start(QString executable, QString workingDirectory);
    QCoro::Task<Json> request(QString method, Json params = Json::object());
    // The same with the result read in place by `reader` where it can be;
    // through an extension the result is made as for any request.
    QCoro::Task<Json> request(QString method, Json params, EngineResultReader reader);
    QCoro::Task<Json> _request(QString method, Json params = Json::object(), EngineResultReader reader = {});
    void respond(const Json &id, const Json &result);
    void unsupported(const Json &id);
    void close();

    // Notifications, server requests and the link's own bridge/... events,
    // delivered after the line that produced them has been handled.
    [[nodiscard]] EventSubscription subscribe(std::function<void(const Json &)> listener);

    CodexBridgeExtension *extension() const { return _extension; }
    void attachExtension(CodexBridgeExtension *extension);
    void detachExtension(CodexBridgeExtension *extension);

    bool hasProcess() const { return _process != nullptr; }
    qint64 nextId() const { return _nextId; }
    int pendingCount() const { return int(_pending.size()); }

private:
    class Pending;

    void send(const Json &message);
    void onOutput(QProcess *process, bool drain = false);
    void onFinished(QProcess *process, int exitCode, bool crashed);
    void handleLine(const EngineLineReader::Line &line);
    bool readInPlace(const QByteArray &line);
    void receive(Json message);
    void emitEvent(Json event);
    void flushEvents();
    void failPending(const QString &message);
    void retire(QProcess *process);

    Clock &_clock;
    QProcess *_process = nullptr;
    EngineInput *_input = nullptr;   // the running process's input, a child of it
    EngineOutput *_output = nullptr; // and its output
    qint64 _nextId = 0;
    quint64 _generation = 0;
    std::map<qint64, std::shared_ptr<Pending>> _pending;
    CodexBridgeExtension *_extension = nullptr;

    EngineLineReader _lines;

    std::vector<std::shared_ptr<EventSubscription::Listener>> _listeners;
    std::deque<std::pair<Json, std::vector<std::shared_ptr<EventSubscription::Listener>>>> _queuedEvents;
    bool _flushScheduled = false;
};

} // namespace quillon
