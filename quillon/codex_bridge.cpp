/*
 * Runs the Codex app-server as a child process and exchanges JSON messages with it, one per line,
 * over its own pipes. A request is entered in _pending under a new id, and its caller sleeps until
 * a reply, the timeout or the end of the link settles the entry. Incoming lines pass from onOutput
 * through handleLine to readInPlace or receive; what is no reply becomes an event, queued for the
 * subscribers. _process marks the current child, so late signals of an earlier one are ignored,
 * and _generation tells a start that it was overtaken.
 */
#include "codex_bridge.h"
#include "toolkit_errors.h"
#include "strict_json.h"

#include "async.h"
#include "engine_input.h"
#include "engine_output.h"
#include "json_fast_visit.h"
#include "quiet_pipe.h"
#include "platform/folders.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>

#include <unistd.h>

namespace quillon {

namespace {

const QString kNotConnected = QStringLiteral("Codex не подключён");

QString writerConflictText()
{
    return QStringLiteral("Этот чат уже открыт в другом окне Codex или VS Code. Переписку можно читать здесь. "
                          "Чтобы продолжить, завершите задачу и закройте исходный чат в другом окне, затем "
                          "выберите его снова.");
}

// A reply error such as "thread abc-1 already has an active writer" is turned by receive into
// ThreadWriterConflict, which carries the longer text above.
const TextPattern &activeWriterPattern()
{
    static const TextPattern pattern(QStringLiteral("thread [A-Za-z0-9_-]+ already has an active writer"));
    return pattern;
}

// The text form of a JSON value as a message: texts as they are, others as JSON.
QString messageText(const Json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return QStringLiteral("null");
    return QString::fromStdString(value.dump());
}

} // namespace

// Keeps the caller's other keys and forces one flag: {"features": {"x": 1}} keeps x and gains the
// flag. Input that is not an object counts as empty.
Json engineThreadConfig(const Json &tools)
{
    Json config = tools.is_object() ? tools : Json::object();
    // Indexing creates a missing "features" as null, so the test below covers both an absent value
    // and one of the wrong type.
    Json &features = config["features"];
    if (!features.is_object())
        features = Json::object();
    features["default_mode_request_user_input"] = true;
    return config;
}

ThreadWriterConflict::ThreadWriterConflict() : RpcFailure(writerConflictText()) {}

// The seconds in the text are written out, so a change of kRequestTimeoutMs needs a change here
// too.
RpcTimeout::RpcTimeout(const QString &method)
    : UserError(QStringLiteral("Codex не ответил за 45 с")), _method(method) {}

CodexBridgeExtension::~CodexBridgeExtension() = default;

EventSubscription &EventSubscription::operator=(EventSubscription &&other) noexcept
{
    // The subscription held so far is cancelled first; otherwise its listener would stay active
    // with no handle left to stop it. Assigning to itself must not cancel.
    if (this != &other) {
        cancel();
        _listener = std::move(other._listener);
    }
    return *this;
}

// Only lowers the flag: subscribe removes the entry from the list later, and flushEvents tests the
// flag before each delivery, so events already queued do not arrive either. A second call, or one
// after the link has gone, does nothing.
void EventSubscription::cancel()
{
    if (auto listener = _listener.lock())
        listener->active = false;
    _listener.reset();
}

// One outstanding request: settles once, with a result or a failure.
class CodexBridge::Pending : public QObject {
    Q_OBJECT
public:
    bool settled = false;
    EngineResultReader reader; // reads the reply in place where it can
    Json result;
    std::exception_ptr failure;
    std::unique_ptr<Timer> timer;

    // The first settlement counts and later ones are ignored. The result and failure are stored
    // before done is queued, so the resumed caller finds them ready.
    void settle(Json value, std::exception_ptr error)
    {
        if (settled)
            return;
        settled = true;
        result = std::move(value);
        failure = std::move(error);
        if (timer)
            timer->stop();
        // The waiting caller resumes from the event loop, never inside the
        // link's own line or exit handling.
        QMetaObject::invokeMethod(this, [this] { Q_EMIT done(); }, Qt::QueuedConnection);
    }

Q_SIGNALS:
    void done();
};

CodexBridge::CodexBridge(Clock &clock, QObject *parent) : QObject(parent), _clock(clock) {}

CodexBridge::~CodexBridge()
{
    // Callers still waiting belong to the link's owner, which is going too:
    // they are not resumed, as they would run on an object that is gone.
    // close() is the way to fail them while their owner lives.
    ++_generation;
    QProcess *process = std::exchange(_process, nullptr);
    _input = nullptr;
    _output = nullptr;
    if (process)
        retire(process);
    // The suspended callers' frames still share these entries. Marking them settled and stopping
    // their timers keeps a late timeout from waking a caller.
    for (auto &[id, entry] : _pending) {
        entry->settled = true;
        if (entry->timer)
            entry->timer->stop();
    }
    _pending.clear();
    // Killed children are reaped here rather than left to the process
    // objects' own destructors. The wait flushes what was queued for a child
    // that may already be gone.
    const QuietPipeWrites quiet;
    // Covers children retired earlier as well, since they stay children of the link until they
    // have finished. Each one is waited for at most two seconds.
    for (QProcess *child : findChildren<QProcess *>(Qt::FindDirectChildrenOnly)) {
        if (child->state() != QProcess::NotRunning) {
            child->kill();
            child->waitForFinished(2000);
        }
    }
}

// Completes once the child runs, has answered "initialize" and has been sent "initialized". A
// failure along the way ends the child and reaches the caller as an exception.
QCoro::Task<> CodexBridge::start(QString executable, QString workingDirectory)
{
    if (_process)
        throw BridgeStateError(QStringLiteral("Соединение уже открыто"));
    if (!platform::isNativeExecutable(executable))
        throw RpcFailure(QStringLiteral("Укажите native codex.exe, а не codex.cmd или скрипт."));
    // _process is set only when the child runs, so a second start during that wait passes the test
    // above. The number decides between them: the later start raises it, and the earlier one gives
    // up.
    const quint64 generation = ++_generation;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("CODEX_THREAD_ID"));

    auto *process = new QProcess(this);
    // Children of the process object, so they go with it, and retire can find them there.
    auto *input = new EngineInput(process);
    auto *output = new EngineOutput(process);
    if (!input->open() || !output->open()) {
        // The wording is made before the delete, which could change errno.
        const QString reason = QStringLiteral("Codex не запустился: ") + systemErrorWording(errno);
        delete process;
        throw ProcessStartError(reason.toStdString());
    }
    // The child's input and output are the link's own pipes, put in place
    // of the process object's (which would only ever read nothing and write
    // nowhere).
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    // Runs in the new child between fork and exec, after QProcess has set up the standard files,
    // so these two descriptors win. Only calls allowed at that point, such as dup2, belong here.
    process->setChildProcessModifier([in = input->childEnd(), out = output->childEnd()] {
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
    });
    process->setProgram(executable);
    process->setArguments({QStringLiteral("app-server"), QStringLiteral("--listen"), QStringLiteral("stdio://")});
    process->setWorkingDirectory(workingDirectory);
    process->setProcessEnvironment(environment);
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::SeparateChannels);

    QPointer<CodexBridge> self(this);
    QPointer<QProcess> guard(process);
    process->start();
    // The child has its own copies by now. If the parent kept the write end of the output pipe
    // open, reading would not reach an end when the child exits.
    input->closeChildEnd();
    output->closeChildEnd();
    while (guard && guard->state() == QProcess::Starting) {
        SignalWait changed(guard.data(), &QProcess::stateChanged);
        co_await changed;
    }
    // The wait also ends when the process goes with a destroyed link; the
    // caller belongs to the link's owner and is not resumed (see ~CodexBridge).
    if (!self)
        co_await std::suspend_always{};
    if (!guard || guard->state() != QProcess::Running) {
        const QString reason = QStringLiteral("Codex не запустился: ")
                               + (guard ? processErrorWording(guard->error()) : QStringLiteral("процесс пропал"));
        if (guard)
            guard->deleteLater();
        throw ProcessStartError(reason.toStdString());
    }
    // A close() or another start() during the wait has raised the number: this start took 5, say,
    // and now finds 6. Its child is not yet the link's own and is retired here.
    if (generation != _generation || _process) {
        retire(process);
        throw RpcFailure(QStringLiteral("Подключение отменено"));
    }

    _process = process;
    _input = input;
    _output = output;
    // Half a line left by an earlier child must not become the beginning of this one's first line.
    _lines.clear();
    connect(output, &EngineOutput::readyRead, this, [this, process] { onOutput(process); });
    connect(process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus status) {
        onFinished(process, code, status == QProcess::CrashExit);
    });
    // An engine that no longer reads its input has stopped for the link: it
    // is ended, and its exit fails what waits as any exit does.
    connect(input, &EngineInput::failed, this, [this, process] {
        if (process == _process)
            process->kill();
    });

    try {
        Json params = Json::object();
        if (experimentalApi)
            params["capabilities"] = Json{{"experimentalApi", true}};
        params["clientInfo"] = Json{{"name", "ai_brennik"}, {"title", "Зельвора"}, {"version", "0.2.0"}};
        co_await request(QStringLiteral("initialize"), std::move(params));
        if (!self)
            throw RpcFailure(QStringLiteral("Соединение закрыто"));
        // A notification without an id, so no reply is awaited. It is sent after the answer to
        // "initialize" has come.
        send(Json{{"method", "initialized"}, {"params", Json::object()}});
    } catch (...) {
        // The child may have exited or the link may have been restarted meanwhile; a newer
        // connection must not be closed for this failure.
        if (self && self->_process == process)
            self->close();
        throw;
    }
}

// An attached extension stands between the caller and the link: it gets the request along with a
// function that sends through _request, and its answer is what the caller receives.
QCoro::Task<Json> CodexBridge::request(QString method, Json params)
{
    if (_extension) {
        CodexBridge *link = this;
        co_return co_await _extension->request(
            method, params, [link](const QString &m, const Json &p) { return link->_request(m, p); });
    }
    co_return co_await _request(std::move(method), std::move(params));
}

// With an extension attached the reader is not used and the full result comes back. Without one, a
// reader that accepts the reply leaves an empty object as the result, so a caller has to handle
// both.
QCoro::Task<Json> CodexBridge::request(QString method, Json params, EngineResultReader reader)
{
    if (_extension)
        co_return co_await request(std::move(method), std::move(params));
    co_return co_await _request(std::move(method), std::move(params), std::move(reader));
}

QCoro::Task<Json> CodexBridge::_request(QString method, Json params, EngineResultReader reader)
{
    if (!params.is_object())
        params = Json::object();
    // Ids count upwards, so a reply that comes after its request timed out finds no entry and is
    // dropped by receive.
    const qint64 id = ++_nextId;
    auto entry = std::make_shared<Pending>();
    entry->reader = std::move(reader);
    // Entered before the line goes out, so that a reply has an entry to find.
    _pending.emplace(id, entry);
    try {
        send(Json{{"id", id}, {"method", method.toStdString()}, {"params", std::move(params)}});
    } catch (...) {
        // send throws when there is no process, and dump throws on text that is not valid UTF-8.
        // No reply can follow, so the entry must not stay.
        _pending.erase(id);
        throw;
    }
    entry->timer = _clock.createTimer();
    QPointer<CodexBridge> self(this);
    const QString methodName = method;
    // Captures the bare pointer: the entry owns the timer, and a shared pointer held by the
    // timer's connection would keep the two alive through each other. The waiting coroutine holds
    // the entry meanwhile.
    connect(entry->timer.get(), &Timer::timeout, entry.get(), [self, id, methodName, raw = entry.get()] {
        if (self) {
            auto it = self->_pending.find(id);
            if (it != self->_pending.end() && it->second.get() == raw)
                self->_pending.erase(it);
        }
        raw->settle({}, std::make_exception_ptr(RpcTimeout(methodName)));
    });
    entry->timer->start(kRequestTimeoutMs, false);
    if (!entry->settled)
        co_await qCoro(entry.get(), &Pending::done);
    // An answer on its way when the link went: its caller stays suspended
    // for the reason given in ~CodexBridge (nothing emits done again).
    if (!self)
        co_await qCoro(entry.get(), &Pending::done);
    if (entry->failure)
        std::rethrow_exception(entry->failure);
    co_return std::move(entry->result);
}

void CodexBridge::send(const Json &message)
{
    if (!_process)
        throw RpcFailure(kNotConnected);
    // dump without an indent puts no line break into the text and escapes those inside strings, so
    // the added newline is the one that ends the message.
    std::string line = message.dump();
    line.push_back('\n');
    // Not awaited: a dead child is noticed by the exit handler.
    _input->write(QByteArrayView(line.data(), qsizetype(line.size())));
}

// The id is passed back as the JSON value it came as, whether number or text. A result that is not
// an object is sent as an empty one.
void CodexBridge::respond(const Json &id, const Json &result)
{
    send(Json{{"id", id}, {"result", result.is_object() ? result : Json::object()}});
}

// Answers a request from the engine with an error, so that it gets a reply even though nothing was
// done.
void CodexBridge::unsupported(const Json &id)
{
    send(Json{{"id", id},
              {"error", Json{{"code", -32601},
                             {"message", "This client does not support this request. No permission granted."}}}});
}

// Ends the link on purpose: the waiting requests fail, but no "bridge/disconnected" event goes
// out, unlike when the child exits by itself. Without a current child it still raises _generation,
// which cancels a start in progress.
void CodexBridge::close()
{
    if (_extension)
        _extension->disconnected();
    ++_generation;
    _input = nullptr;
    _output = nullptr;
    if (QProcess *process = std::exchange(_process, nullptr))
        retire(process);
    failPending(QStringLiteral("Соединение закрыто"));
}

void CodexBridge::retire(QProcess *process)
{
    // The exit caused below then no longer reaches onFinished. The pipes keep their connections,
    // but those handlers compare the process with _process, which close and the destructor clear
    // first.
    process->disconnect(this);
    if (auto *input = process->findChild<EngineInput *>(QString(), Qt::FindDirectChildrenOnly))
        input->close();
    if (auto *output = process->findChild<EngineOutput *>(QString(), Qt::FindDirectChildrenOnly))
        output->close();
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        // Deletion waits for the exit, because a QProcess destroyed while running blocks in its
        // destructor until the child has ended.
        connect(process, &QProcess::finished, process, &QObject::deleteLater);
    } else {
        process->deleteLater();
    }
}

void CodexBridge::failPending(const QString &message)
{
    // Taken out of the member first, so the link has no open requests left when the entries are
    // settled. The clear is there because a moved-from map has no guaranteed content.
    auto pending = std::move(_pending);
    _pending.clear();
    for (auto &[id, entry] : pending)
        entry->settle({}, std::make_exception_ptr(RpcFailure(message)));
}

EventSubscription CodexBridge::subscribe(std::function<void(const Json &)> listener)
{
    // Cancelled listeners are swept out here, not at the time they are cancelled.
    std::erase_if(_listeners, [](const auto &l) { return !l->active; });
    auto entry = std::make_shared<EventSubscription::Listener>();
    entry->deliver = std::move(listener);
    _listeners.push_back(entry);
    return EventSubscription(entry);
}

void CodexBridge::attachExtension(CodexBridgeExtension *extension)
{
    if (_extension)
        throw BridgeStateError(QStringLiteral("SDK extension уже подключён"));
    _extension = extension;
}

void CodexBridge::detachExtension(CodexBridgeExtension *extension)
{
    // A call from an extension that is not the attached one changes nothing.
    if (_extension == extension)
        _extension = nullptr;
}

void CodexBridge::onOutput(QProcess *process, bool drain)
{
    if (process != _process)
        return;
    // The complete lines are taken out first: a handler may close or restart the link.
    const std::vector<EngineLineReader::Line> lines = _output->read(_lines, drain);
    QPointer<CodexBridge> self(this);
    for (const EngineLineReader::Line &line : lines) {
        // Lines left over after the link was closed, restarted or deleted no longer belong to the
        // current connection and are dropped.
        if (!self || process != _process)
            return;
        handleLine(line);
    }
}

// Tries the reading in place first and the full parse second. A line that is too long, does not
// parse or has the wrong shape becomes a "bridge/protocolError" event, and reading goes on with
// the next line.
void CodexBridge::handleLine(const EngineLineReader::Line &line)
{
    if (!line.oversize && readInPlace(line.bytes))
        return;
    std::optional<Json> message;
    if (!line.oversize)
        message = parseEngineLine(line.bytes);
    if (!message) {
        emitEvent(Json{{"method", "bridge/protocolError"}});
        return;
    }
    try {
        receive(std::move(*message));
    } catch (const Json::exception &) {
        emitEvent(Json{{"method", "bridge/protocolError"}});
    } catch (const FormatError &) {
        emitEvent(Json{{"method", "bridge/protocolError"}});
    }
}

// Lets a waiting reader take its result straight from the parsed line, without building the whole
// Json. True means that the line is used up; false sends it on to the full parse, with _pending
// unchanged.
bool CodexBridge::readInPlace(const QByteArray &line)
{
    const bool reading = std::any_of(_pending.begin(), _pending.end(), [](const auto &each) { return bool(each.second->reader); });
    // Counted after the bytes, as parseEngineLine counts them.
    QByteArray shared = line;
    // Worth trying only while some request has a reader. The parser reads past the end of the
    // text, so the buffer must have that much spare room; the copy shares the buffer and is made
    // just to ask for it.
    if (!reading || shared.data_ptr().freeSpaceAtEnd() < qsizetype(kJsonReadPadding))
        return false;
    bool handled = false;
    const std::string_view text(line.constData(), std::size_t(line.size()));
    const auto visit = [&](simdjson::dom::element root) {
        simdjson::dom::object message;
        if (root.get_object().get(message) != simdjson::SUCCESS)
            return;
        // The reply as receive() tells one: an integer id and no method.
        std::optional<simdjson::dom::element> id, error, result;
        for (const simdjson::dom::key_value_pair member : message) {
            if (member.key == "method")
                return;
            if (member.key == "id")
                id = member.value;
            else if (member.key == "error")
                error = member.value;
            else if (member.key == "result")
                result = member.value;
        }
        std::int64_t number = 0;
        if (!id || !id->is_int64() || id->get_int64().get(number) != simdjson::SUCCESS)
            return;
        const auto it = _pending.find(number);
        // Anything but a result for a reader goes the usual way.
        if (it == _pending.end() || !it->second->reader || (error && !error->is_null()) || !result || !result->is_object())
            return;
        // Set before the reader runs: the entry is about to leave _pending, so the line counts as
        // used up even if the reader throws.
        handled = true;
        std::shared_ptr<Pending> entry = it->second;
        _pending.erase(it);
        if (entry->settled)
            return;
        try {
            // A reader that returns true has taken what it needs, and the caller gets an empty
            // object. On false the full value is built for the caller instead.
            if (entry->reader(*result, text))
                entry->settle(Json::object(), nullptr);
            else
                entry->settle(buildJsonFast(*result), nullptr);
        } catch (...) {
            entry->settle({}, std::current_exception());
        }
    };
    if (!visitJsonFast(text, std::size_t(kMaxEngineLineBytes), visit))
        return false;
    return handled;
}

// Sorts a message by its id and method: {"id": 7, "result": {}} settles request 7, while {"id": 7,
// "method": "x"} and {"id": "a"} go out as events. A reply to an unknown id is dropped.
void CodexBridge::receive(Json message)
{
    const auto idIt = message.find("id");
    const bool integerId = idIt != message.end() && (idIt->is_number_integer());
    if (message.contains("method") || !integerId) {
        emitEvent(std::move(message));
        return;
    }
    const qint64 id = idIt->get<qint64>();
    auto it = _pending.find(id);
    if (it == _pending.end())
        return;
    std::shared_ptr<Pending> entry = it->second;
    _pending.erase(it);
    if (entry->settled)
        return;

    const auto errorIt = message.find("error");
    if (errorIt == message.end() || errorIt->is_null()) {
        const auto resultIt = message.find("result");
        // A missing or null result counts as success with an empty object.
        if (resultIt == message.end() || resultIt->is_null()) {
            entry->settle(Json::object(), nullptr);
            return;
        }
        if (!resultIt->is_object())
            throw FormatError(QStringLiteral("reply result is not an object"));
        entry->settle(std::move(*resultIt), nullptr);
        return;
    }
    if (!errorIt->is_object())
        throw FormatError(QStringLiteral("reply error is not an object"));
    const auto messageIt = errorIt->find("message");
    // An error without a message gives the text "null", and a message that is the number 5 gives
    // "5".
    const QString text = messageText(messageIt == errorIt->end() ? Json() : *messageIt);
    if (activeWriterPattern().matches(text.trimmed())) {
        entry->settle({}, std::make_exception_ptr(ThreadWriterConflict()));
        return;
    }
    std::optional<qint64> code;
    const auto codeIt = errorIt->find("code");
    if (codeIt != errorIt->end() && codeIt->is_number_integer())
        code = codeIt->get<qint64>();
    entry->settle({}, std::make_exception_ptr(RpcFailure(text, code)));
}

void CodexBridge::onFinished(QProcess *process, int exitCode, bool crashed)
{
    // A child that is not the current one has nothing to report to the link; just its object is
    // cleaned up.
    if (process != _process) {
        process->deleteLater();
        return;
    }
    // What the child wrote before it ended still counts.
    onOutput(process, true);
    // Handling the last output may have closed the link, and close has then retired this process
    // and failed what waited.
    if (process != _process)
        return;
    // A last line that came without its newline is still handled.
    if (const std::optional<EngineLineReader::Line> rest = _lines.finish()) {
        handleLine(*rest);
        if (process != _process)
            return;
    }
    // The sign tells the two endings apart: a crash with exit code 9 is reported as -9, a normal
    // exit with 1 stays 1.
    const int code = crashed ? -exitCode : exitCode;
    _process = nullptr;
    _input = nullptr;
    // A child of the engine's may still hold the pipe: nothing more is read.
    if (EngineOutput *output = std::exchange(_output, nullptr))
        output->close();
    process->deleteLater();
    if (_extension)
        _extension->disconnected();
    // The link is already cleared at this point and callers resume from the event loop, so a
    // caller that sees the failure can start again.
    failPending(QStringLiteral("Связь с Codex закрылась (%1)").arg(code));
    emitEvent(Json{{"method", "bridge/disconnected"}, {"params", Json{{"code", code}}}});
}

// Delivery is left to the event loop, so listeners do not run inside the handling of a line. The
// receivers are fixed here: whoever subscribes later does not get this event. Several events in a
// row share one scheduled flush.
void CodexBridge::emitEvent(Json event)
{
    std::vector<std::shared_ptr<EventSubscription::Listener>> listeners;
    listeners.reserve(_listeners.size());
    for (const auto &l : _listeners) {
        if (l->active)
            listeners.push_back(l);
    }
    if (listeners.empty())
        return;
    _queuedEvents.emplace_back(std::move(event), std::move(listeners));
    if (!_flushScheduled) {
        _flushScheduled = true;
        QMetaObject::invokeMethod(this, &CodexBridge::flushEvents, Qt::QueuedConnection);
    }
}

void CodexBridge::flushEvents()
{
    // Lowered before delivery, so an event emitted by a listener can schedule a flush. The loop
    // may deliver that event first, and the later flush then finds the queue empty.
    _flushScheduled = false;
    QPointer<CodexBridge> self(this);
    while (self && !_queuedEvents.empty()) {
        // Moved out before the listeners run: one of them may emit more events or delete the link,
        // and the inner loop touches nothing but these locals.
        auto [event, listeners] = std::move(_queuedEvents.front());
        _queuedEvents.pop_front();
        for (const auto &listener : listeners) {
            if (listener->active)
                listener->deliver(event);
        }
    }
}

} // namespace quillon

#include "codex_bridge.moc"
