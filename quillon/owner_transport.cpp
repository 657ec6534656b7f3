#include "owner_transport.h"

#include "async.h"
#include "atomic_file.h"
#include "clock.h"
#include "crypto.h"
#include "engine_lines.h"
#include "owner_reply.h"
#include "native_credential_vault.h"
#include "quiet_pipe.h"
#include "strict_json.h"
#include "update_manifest.h"

#include "desktop_host/channels.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace quillon {

namespace {

const QString kNotPinned = QStringLiteral("Нет закреплённого компонента");
const QString kNotConfirmed = QStringLiteral("Не подтверждён локальный компонент");
const QString kUnavailable = QStringLiteral("Локальный модуль недоступен");
const QString kNoPlatform = QStringLiteral("Нет компонента для этой платформы");
const QString kWrongComponent = QStringLiteral("Неверный компонент");
const QString kClosed = QStringLiteral("Локальный модуль закрыт");
const QString kTooLarge = QStringLiteral("Запрос слишком большой");
const QString kEnded = QStringLiteral("Результат требует проверки");
const QString kReplyTooLarge = QStringLiteral("Ответ слишком большой");
const QString kNotStarted = QStringLiteral("Не удалось запустить локальный модуль");
constexpr qint64 kManifestMaxBytes = 64 * 1024;

[[noreturn]] void refuse(const QString &text) { throw FormatError(text, text); }

void prepare(QProcess &process, const QString &program, const QStringList &arguments)
{
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::SeparateChannels);
}

// Starts the process and waits until it has started; throws when it could
// not. A program that has already ended by then did start: its exit and
// output are the caller's to read.
QCoro::Task<> startProcess(QProcess *process)
{
    QPointer<QProcess> guard(process);
    process->start();
    while (guard && guard->state() == QProcess::Starting) {
        SignalWait changed(guard.data(), &QProcess::stateChanged);
        co_await changed;
    }
    if (!guard || (guard->state() == QProcess::NotRunning && guard->error() == QProcess::FailedToStart))
        throw UserError(kNotStarted);
}

bool writeLine(QProcess &process, const QByteArray &text)
{
    QByteArray line = text;
    line.append('\n');
    return process.write(line) == line.size();
}

void endProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.closeWriteChannel();
    process.kill();
    const QuietPipeWrites quiet;
    process.waitForFinished(2000);
}

} // namespace

OwnerTimeout::OwnerTimeout() : UserError(QStringLiteral("Локальный модуль не ответил вовремя")) {}

LocalOwnerTransport::~LocalOwnerTransport() = default;

void verifyOwnerProgram(const QString &program, const QString &digest)
{
    static const TextPattern kDigest(QStringLiteral("[a-f0-9]{64}"));
    if (!kDigest.matches(digest))
        refuse(kNotPinned);
    const QFileInfo info(program);
    if (program.isEmpty() || info.isSymLink() || !info.isFile())
        refuse(kNotConfirmed);
    // A link anywhere on the way gives a different resolved path.
    if (info.canonicalFilePath() != info.absoluteFilePath())
        refuse(kNotConfirmed);
    if (fileDigest(program) != digest)
        refuse(kNotConfirmed);
}

QCoro::Task<OwnerRun> runOwnerProgram(QString program, QStringList arguments, std::optional<QByteArray> input,
                                      qsizetype maxOutput, Clock &clock)
{
    // Declared before the process: its destructor may still deliver output.
    OwnerRun run;
    bool timedOut = false;
    auto process = std::make_unique<QProcess>();
    prepare(*process, program, arguments);
    QProcess *raw = process.get();
    auto collect = [raw, &run, maxOutput] {
        const QByteArray chunk = raw->readAllStandardOutput();
        const qsizetype room = maxOutput - run.output.size();
        if (chunk.size() > room) {
            run.oversize = true;
            run.output.append(chunk.left(std::max<qsizetype>(room, 0)));
        } else {
            run.output.append(chunk);
        }
    };
    QObject::connect(raw, &QProcess::readyReadStandardOutput, raw, collect);
    co_await startProcess(raw);
    if (input) {
        const bool written = writeLine(*raw, *input);
        raw->closeWriteChannel();
        if (!written) {
            endProcess(*raw);
            throw UserError(kNotStarted);
        }
    }
    std::unique_ptr<Timer> limit = clock.createTimer();
    QObject::connect(limit.get(), &Timer::timeout, raw, [raw, &timedOut] {
        timedOut = true;
        raw->kill();
    });
    limit->start(kOwnerReplyTimeoutMs, false);
    while (raw->state() != QProcess::NotRunning) {
        SignalWait finished(raw, &QProcess::finished);
        co_await finished;
    }
    limit->stop();
    collect();
    if (timedOut)
        throw OwnerTimeout();
    run.exitCode = raw->exitStatus() == QProcess::NormalExit ? raw->exitCode() : -1;
    co_return run;
}

// ---- ProcessOwnerTransport --------------------------------------------------

// Ends a request's turn on every way out, so the next one may start.
class ProcessOwnerTransport::TurnEnd {
public:
    TurnEnd(ProcessOwnerTransport &transport, std::shared_ptr<Turn> turn)
        : _transport(transport), _turn(std::move(turn)) {}
    ~TurnEnd()
    {
        _turn->done = true;
        Q_EMIT _transport.progressed();
    }

private:
    ProcessOwnerTransport &_transport;
    std::shared_ptr<Turn> _turn;
};

ProcessOwnerTransport::ProcessOwnerTransport(Clock &clock)
    : _clock(clock), _reader(std::make_unique<EngineLineReader>(kOwnerReplyMaxBytes))
{
}

ProcessOwnerTransport::~ProcessOwnerTransport()
{
    if (_process) {
        _process->disconnect(this);
        endProcess(*_process);
    }
}

QCoro::Task<std::shared_ptr<ProcessOwnerTransport>>
ProcessOwnerTransport::open(QString program, QString digest, QString profile,
                            std::optional<QString> protectedCredentials, Clock &clock)
{
    verifyOwnerProgram(program, digest);
    std::shared_ptr<ProcessOwnerTransport> transport(new ProcessOwnerTransport(clock));
    transport->_process = std::make_unique<QProcess>();
    QProcess *process = transport->_process.get();
    QStringList arguments{QStringLiteral("--directory"), profile};
    if (protectedCredentials)
        arguments << QStringLiteral("--protected-vault-stdio");
    prepare(*process, program, arguments);
    ProcessOwnerTransport *raw = transport.get();
    connect(process, &QProcess::readyReadStandardOutput, raw, [raw] { raw->onOutput(); });
    connect(process, &QProcess::finished, raw, [raw] { raw->onFinished(); });
    // A runtime that no longer reads its input cannot answer: it is ended,
    // and its exit refuses the request that waits.
    connect(process, &QProcess::errorOccurred, raw, [process](QProcess::ProcessError error) {
        if (error == QProcess::WriteError)
            process->kill();
    });
    co_await startProcess(process);
    if (protectedCredentials && !writeLine(*process, protectedCredentials->toUtf8())) {
        process->closeWriteChannel();
        throw UserError(kNotStarted);
    }
    co_return transport;
}

void ProcessOwnerTransport::onOutput()
{
    if (!_process)
        return;
    const QByteArray chunk = _process->readAllStandardOutput();
    for (EngineLineReader::Line &line : _reader->feed(chunk))
        _lines.emplace_back(std::move(line.bytes), line.oversize);
    Q_EMIT progressed();
}

void ProcessOwnerTransport::onFinished()
{
    onOutput();
    if (std::optional<EngineLineReader::Line> rest = _reader->finish())
        _lines.emplace_back(std::move(rest->bytes), rest->oversize);
    _ended = true;
    Q_EMIT progressed();
}

void ProcessOwnerTransport::fail()
{
    _closed = true;
    if (_process)
        _process->closeWriteChannel();
}

QCoro::Task<> ProcessOwnerTransport::waitForTail(std::shared_ptr<Turn> previous)
{
    while (previous && !previous->done) {
        SignalWait next(this, &ProcessOwnerTransport::progressed);
        co_await next;
    }
}

namespace {

// Sets `timedOut` and wakes the transport's waits when a reply is overdue.
std::unique_ptr<Timer> startReplyDeadline(Clock &clock, ProcessOwnerTransport *transport, bool &timedOut)
{
    std::unique_ptr<Timer> limit = clock.createTimer();
    QObject::connect(limit.get(), &Timer::timeout, transport, [transport, &timedOut] {
        timedOut = true;
        Q_EMIT transport->progressed();
    });
    limit->start(kOwnerReplyTimeoutMs, false);
    return limit;
}

} // namespace

QCoro::Task<QByteArray> ProcessOwnerTransport::nextLine()
{
    bool timedOut = false;
    const std::unique_ptr<Timer> limit = startReplyDeadline(_clock, this, timedOut);
    while (true) {
        if (!_lines.empty()) {
            auto [bytes, oversize] = std::move(_lines.front());
            _lines.pop_front();
            if (oversize)
                refuse(kReplyTooLarge);
            co_return bytes;
        }
        if (_ended)
            refuse(kEnded);
        if (timedOut)
            throw OwnerTimeout();
        SignalWait next(this, &ProcessOwnerTransport::progressed);
        co_await next;
    }
}

QCoro::Task<Json> ProcessOwnerTransport::call(Json request)
{
    const std::shared_ptr<ProcessOwnerTransport> self = shared_from_this();
    std::shared_ptr<Turn> previous = std::exchange(_tail, std::make_shared<Turn>());
    const TurnEnd end(*this, _tail);
    co_await waitForTail(previous);
    if (_closed)
        refuse(kClosed);
    try {
        std::string text;
        try {
            text = request.dump();
        } catch (const Json::exception &) {
            refuse(QStringLiteral("Некорректный запрос"));
        }
        if (qsizetype(text.size()) > kOwnerRequestMaxBytes)
            refuse(kTooLarge);
        // Written from the dumped text itself, its line feed appended in place.
        text.push_back('\n');
        if (!_process || _ended || _process->write(text.data(), qint64(text.size())) != qint64(text.size()))
            refuse(kEnded);
        const QByteArray line = co_await nextLine();
        co_return decodeOwnerReply(line);
    } catch (...) {
        fail();
        throw;
    }
}

QCoro::Task<> ProcessOwnerTransport::close()
{
    const std::shared_ptr<ProcessOwnerTransport> self = shared_from_this();
    _closed = true;
    std::shared_ptr<Turn> previous = _tail;
    co_await waitForTail(previous);
    if (!_process)
        co_return;
    _process->closeWriteChannel();
    bool timedOut = false;
    const std::unique_ptr<Timer> limit = startReplyDeadline(_clock, this, timedOut);
    while (_process->state() != QProcess::NotRunning && !timedOut) {
        SignalWait next(this, &ProcessOwnerTransport::progressed);
        co_await next;
    }
    if (timedOut)
        throw OwnerTimeout();
    _process->disconnect(this);
}

// ---- PlatformOwnerTransport -------------------------------------------------

OwnerRuntimePaths hostOwnerRuntimePaths(desktop_host::BinaryMessenger &messenger)
{
    desktop_host::BinaryMessenger *host = &messenger;
    return [host]() -> QCoro::Task<std::optional<Json>> {
        desktop_host::MethodCall call;
        call.method = QStringLiteral("paths");
        QString channel = QStringLiteral("pellicor_pult/owner_runtime");
        const desktop_host::ChannelResult result = co_await host->invoke(std::move(channel), std::move(call));
        const desktop_host::ChannelValue value = result.valueOrThrow();
        if (!value.isMap())
            co_return std::nullopt;
        Json paths = Json::object();
        for (const desktop_host::ChannelMapEntry &entry : value.map()) {
            if (entry.value.isInt())
                paths[entry.key.toStdString()] = entry.value.toInt();
            else if (entry.value.isText())
                paths[entry.key.toStdString()] = entry.value.text().toStdString();
        }
        co_return paths;
    };
}

// Where the installation keeps the app's assets, beside the wake helper and
// the speech kit.
QString ownerManifestPath(const QString &programFolder)
{
    return programFolder + QStringLiteral("/data/") + appAssetsFolderName()
           + QStringLiteral("/assets/owner_runtime/manifest.json");
}

PlatformOwnerTransport::PlatformOwnerTransport(OwnerRuntimePaths paths, QString manifestPath, Clock &clock)
    : _paths(std::move(paths)), _manifestPath(std::move(manifestPath)), _clock(clock)
{
}

QCoro::Task<std::shared_ptr<ProcessOwnerTransport>>
PlatformOwnerTransport::open(QString device, DeviceVault &vault, std::function<bool()> guard, QString network)
{
    // The object may be gone while the runs below wait: nothing after the
    // first wait reads it.
    const OwnerRuntimePaths askPaths = _paths;
    const QString manifestPath = _manifestPath;
    Clock *clock = &_clock;
    const std::optional<Json> paths = co_await askPaths();
    if (!paths || !paths->is_object() || !paths->contains("protocol") || !(*paths)["protocol"].is_number_integer()
        || (*paths)["protocol"].get<qint64>() != 1)
        refuse(kUnavailable);
    for (const char *key : {"platform", "artifact", "profile"})
        if (!paths->contains(key) || !(*paths)[key].is_string())
            refuse(kUnavailable);
    const std::string platformName = (*paths)["platform"].get<std::string>();
    const QString artifact = QString::fromStdString((*paths)["artifact"].get<std::string>());
    const QString profile = QString::fromStdString((*paths)["profile"].get<std::string>());

    Json manifest;
    try {
        const std::optional<QByteArray> bytes = readFileNoLinks(manifestPath, kManifestMaxBytes);
        if (!bytes)
            refuse(kNoPlatform);
        manifest = parseStrictJson(std::string_view(bytes->constData(), std::size_t(bytes->size())), kManifestMaxBytes);
    } catch (const std::exception &) {
        refuse(kNoPlatform);
    }
    if (!manifest.is_object() || !manifest.contains("schema") || !manifest["schema"].is_number_integer()
        || manifest["schema"].get<qint64>() != 1 || !manifest.contains("platforms") || !manifest["platforms"].is_object()
        || !manifest["platforms"].contains(platformName) || !manifest["platforms"][platformName].is_object())
        refuse(kNoPlatform);
    const Json &entry = manifest["platforms"][platformName];
    const QString file = entry.contains("file") && entry["file"].is_string()
                             ? QString::fromStdString(entry["file"].get<std::string>())
                             : QString();
    if (file.isEmpty() || artifact.section(QLatin1Char('/'), -1) != file)
        refuse(kWrongComponent);
    const QString digest = entry.contains("sha256") && entry["sha256"].is_string()
                               ? QString::fromStdString(entry["sha256"].get<std::string>())
                               : QString();

    if (!QFileInfo::exists(profile)) {
        NativeCredentialVault credentials(vault, *clock);
        co_await ProcessOwnerTransport::initializeAccountJoining(artifact, digest, profile, credentials, device, guard,
                                                                 network, *clock);
    }
    if (QFileInfo::exists(profile + QStringLiteral("/credentials.ref.json"))) {
        NativeCredentialVault credentials(vault, *clock);
        co_return co_await ProcessOwnerTransport::openProtected(artifact, digest, profile, credentials, *clock);
    }
    co_return co_await ProcessOwnerTransport::open(artifact, digest, profile, std::nullopt, *clock);
}

QCoro::Task<> PlatformOwnerTransport::close(std::shared_ptr<LocalOwnerTransport> transport)
{
    if (transport)
        co_await transport->close();
}

} // namespace quillon
