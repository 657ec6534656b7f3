// The engine connection: connect, back-off, the backend check, the health record.
#include "workspace.h"

#include "async.h"
#include "atomic_file.h"
#include "background_writes.h"
#include "codex_discovery.h"
#include "errors.h"

#include <QDir>
#include <QPointer>
#include <QFileInfo>

namespace quillon {

namespace {

constexpr qint64 kFirstRetryMs = 2'000;
constexpr qint64 kLongestRetryMs = 30'000;
constexpr qint64 kRetrySteps = 4;

const QString kNoEngine =
    QStringLiteral("Движок Codex отсутствует в установке. Переустановите настольный клиент.");

// The kind of a failure as written to the health record.
QString failureKind(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ThreadWriterConflict &) {
        return QStringLiteral("ThreadWriterConflict");
    } catch (const RpcFailure &) {
        return QStringLiteral("RpcFailure");
    } catch (const RpcTimeout &) {
        return QStringLiteral("RpcTimeout");
    } catch (const FormatError &) {
        return QStringLiteral("FormatError");
    } catch (const UserError &) {
        return QStringLiteral("UserError");
    } catch (const std::exception &) {
        return QStringLiteral("Exception");
    } catch (...) {
        return QStringLiteral("Unknown");
    }
}

bool isWriterConflict(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ThreadWriterConflict &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

void BrennikController::stopTimer(std::unique_ptr<Timer> &timer)
{
    if (timer)
        timer->stop();
    timer.reset();
}

void BrennikController::startPeriodic(std::unique_ptr<Timer> &timer, qint64 intervalMs, std::function<void()> tick)
{
    stopTimer(timer);
    timer = _clock.createTimer();
    QObject::connect(timer.get(), &Timer::timeout, this, std::move(tick));
    timer->start(intervalMs, true);
}

void BrennikController::_recordConnection(const QString &state, const std::optional<QString> &errorCategory)
{
    Json record = Json::object();
    record["schema"] = 1;
    record["state"] = state.toStdString();
    record["time"] = _clock.isoUtcMillis().toStdString();
    record["connected"] = _connected;
    record["authenticated"] = _authenticated;
    record["connecting"] = _connecting;
    record["wanted"] = _wanted;
    record["retry_attempt"] = _retryAttempt;
    if (state == QLatin1String("failed") && errorCategory)
        record["error_category"] = errorCategory->toStdString();
    // The record is taken now; its write, whose flushes would hold the loop
    // (a connect starts as the home draws its first frame), is made on the
    // background writer, after the records taken before it. The folder and
    // the link are looked at when the file is written.
    const QString folder = _profileDirectory;
    writeInBackground([folder, bytes = QByteArray::fromStdString(record.dump())] {
        const QString path = folder + QStringLiteral("/connection-health.json");
        if (!QFileInfo(folder).isDir() || QFileInfo(path).isSymLink())
            return;
        // A diagnosis file read by no part of the system: a failed write is ignored.
        try {
            writeFileAtomically(path, bytes);
        } catch (const std::exception &) {
        }
    });
}

QCoro::Task<> BrennikController::connect(std::optional<QString> binary)
{
    // A project served by the owner-admitted task chat starts no engine: its
    // task chat is resumed and reconciled instead.
    if (const BrennikProject *selected = project(); selected && selected->nativeChatRequired) {
        co_await resumeNativeChat(true);
        co_return;
    }
    if (_disposed || _connecting || _connected)
        co_return;
    stopTimer(_reconnectTimer);
    if (binary)
        _binary = binary;
    const qint64 generation = ++_connectionGeneration;
    _wanted = true;
    _connecting = true;
    _error = std::nullopt;
    _phase = QStringLiteral("Подключаем Codex");
    _recordConnection(QStringLiteral("connecting"));
    notifyListeners();

    auto current = [this, generation] { return !_disposed && _wanted && _connectionGeneration == generation; };
    bool heldElsewhere = false;
    bool stillCurrent = true;
    std::exception_ptr failure;
    QString failureText;
    try {
        std::optional<QString> program = _binary;
        if (!program) {
            // The search runs on a thread of its own: the controller may be
            // gone when it ends.
            QPointer<BrennikController> self(this);
            program = co_await findCodex();
            if (!self)
                co_return;
        }
        stillCurrent = current();
        if (stillCurrent) {
            co_await _startEngine(program);
            stillCurrent = current();
        }
        if (stillCurrent) {
            co_await readAccount();
            stillCurrent = current();
        }
        if (stillCurrent) {
            const Json models = co_await _listModels();
            stillCurrent = current();
            if (stillCurrent)
                _takeModels(models);
        }
        if (stillCurrent) {
            heldElsewhere = co_await _threadAfterConnect(current);
            stillCurrent = current();
        }
    } catch (...) {
        failure = std::current_exception();
        failureText = currentFailureText();
    }
    if (failure && current())
        _connectFailed(failure, failureText);
    else if (!failure && stillCurrent)
        _connectSucceeded(heldElsewhere);
    if (_connectionGeneration == generation && !_disposed) {
        _connecting = false;
        if (_connected)
            _recordConnection(_authenticated ? QStringLiteral("ready") : QStringLiteral("login_required"));
        _scheduleReconnect();
        notifyListeners();
    }
}

QCoro::Task<> BrennikController::_startEngine(std::optional<QString> program)
{
    _codexPath = program;
    if (!program)
        throw UserError(kNoEngine);
    const BrennikProject *selected = project();
    const QString folder = selected ? *projectDirectory() : _profileDirectory;
    if (selected && selected->directory) {
        // The owner's own folder is never made again, empty, once it is gone.
        if (!QFileInfo(folder).isDir())
            throw UserError(QStringLiteral("Папка проекта недоступна"));
    } else {
        QDir().mkpath(folder);
    }
    co_await _bridge->start(*program, folder);
}

// Without a sign-in the engine lists nothing and is not asked.
QCoro::Task<Json> BrennikController::_listModels()
{
    if (!_authenticated)
        co_return Json::object();
    co_return co_await _bridge->request(QStringLiteral("model/list"), Json::object());
}

void BrennikController::_takeModels(const Json &reply)
{
    _models.clear();
    // The owner's stored model choice is kept for the next signed-in connect.
    if (!_authenticated)
        return;
    if (reply.contains("data") && reply["data"].is_array()) {
        for (const Json &entry : reply["data"])
            _models.push_back(entry);
    }
    const bool known = _model && std::any_of(_models.begin(), _models.end(), [&](const Json &entry) {
                           return entry.value("model", Json()) == Json(_model->toStdString());
                       });
    // Without an owner's choice nothing is chosen for him: the engine's
    // configured model stays in force and is only shown.
    if (!known)
        _model = std::nullopt;
    _takeEngineDefault();
}

// The selected project's thread, unless an unsettled task waits; true when
// another window holds the chat.
QCoro::Task<bool> BrennikController::_threadAfterConnect(std::function<bool()> current)
{
    _reconcileRequired = _uncertain || journalPending();
    // The turn that the previous engine left open is looked up in its
    // thread once more: only that thread's turns tell how it ended, and
    // nothing else would ever settle the record.
    // A power test or a staged first request has a settling of its own.
    const BrennikProject *selected = project();
    const bool reconcile = _reconcileRequired && selected && selected->threadId && _activeTurnId && !_busy
                           && !_powerTestId && !providerJournalPending() && !selected->nativeChatRequired;
    bool heldElsewhere = false;
    if (_authenticated && project() && (!_reconcileRequired || reconcile)) {
        try {
            co_await _ensureThread();
        } catch (const ThreadWriterConflict &conflict) {
            _currentThread = std::nullopt;
            _error = conflict.text();
            heldElsewhere = true;
        }
        if (reconcile && current())
            _reconcileRequired = _uncertain || journalPending();
    }
    co_return heldElsewhere;
}

void BrennikController::_connectFailed(const std::exception_ptr &failure, const QString &failureText)
{
    _error = failureText;
    _bridge->close();
    _connected = false;
    _authenticated = false;
    if (isWriterConflict(failure)) {
        _wanted = false;
        _phase = QStringLiteral("Чат занят в другом окне. Историю можно открыть отдельно");
        _recordConnection(QStringLiteral("writer_conflict"));
    } else {
        _phase = _linkWasUp ? QStringLiteral("Связь с Codex прервалась. Повторяем подключение")
                            : QStringLiteral("Codex не подключён. Повторяем подключение");
        _recordConnection(QStringLiteral("failed"), failureKind(failure));
    }
}

void BrennikController::_connectSucceeded(bool heldElsewhere)
{
    _connected = true;
    _linkWasUp = true;
    _retryAttempt = 0;
    if (_reconcileRequired)
        _phase = QStringLiteral("Codex подключён. Проверяем предыдущее задание; история доступна");
    else if (heldElsewhere)
        _phase = QStringLiteral("Codex подключён. Выбранный чат занят в другом окне");
    else if (_busy)
        _phase = QStringLiteral("Codex продолжает предыдущую задачу");
    else if (_authenticated)
        _phase = QStringLiteral("Codex подключён. Можно разговаривать");
    else
        _phase = QStringLiteral("Осталось войти в аккаунт");
    startPeriodic(_backendTimer, kBackendCheckMs, [this] { runDetached(_checkBackend()); });
    startPeriodic(_historyTimer, kHistoryRefreshMs, [this] { runDetached(refreshCurrentHistory()); });
    runDetached(refreshCurrentHistory());
    if (_authenticated) {
        runDetached(refreshQuota());
        startPeriodic(_quotaTimer, kQuotaRefreshMs, [this] { runDetached(refreshQuota()); });
        runDetached(refreshVscodeChats());
        startPeriodic(_vscodeTimer, kVscodeRefreshMs, [this] { runDetached(refreshVscodeChats()); });
    }
}

void BrennikController::_scheduleReconnect()
{
    if (_disposed || !_wanted || _connected || _connecting || _reconnectTimer)
        return;
    qint64 n = _retryAttempt;
    if (n < kRetrySteps)
        _retryAttempt = n + 1;
    else
        n = kRetrySteps;
    const qint64 delay = std::min(kFirstRetryMs << n, kLongestRetryMs);
    _reconnectTimer = _clock.createTimer();
    QObject::connect(_reconnectTimer.get(), &Timer::timeout, this, [this] {
        // Deleted later: the timer is the sender of this very signal.
        _reconnectTimer.release()->deleteLater();
        if (!_disposed && _wanted && !_connected && !_connecting)
            runDetached(connect(_binary));
    });
    _reconnectTimer->start(delay, false);
}

QCoro::Task<> BrennikController::_checkBackend()
{
    auto blocked = [this] {
        return _disposed || !_connected || _busy || _switchingProject || _accountBusy || providerJournalPending()
               || (_uncertain && !_reconcileRequired) || (journalPending() && !_reconcileRequired);
    };
    if (_backendChecking || !_wanted || _connecting || blocked())
        co_return;
    _backendChecking = true;
    const qint64 generation = _connectionGeneration;
    // The reply and the ten-second limit race; the first to arrive settles the check.
    auto settled = std::make_shared<bool>(false);
    auto outcome = [this, generation, settled, blocked](bool answered) {
        if (*settled)
            return;
        *settled = true;
        _backendChecking = false;
        if (answered || generation != _connectionGeneration || blocked())
            return;
        _bridge->close();
        _event(Json{{"method", "bridge/disconnected"}});
    };
    std::shared_ptr<Timer> limit = _clock.createTimer();
    QObject::connect(limit.get(), &Timer::timeout, this, [outcome] { outcome(false); });
    limit->start(kBackendReplyMs, false);
    bool answered = false;
    try {
        Json readParams = Json::object();
        readParams["refreshToken"] = false;
        co_await _bridge->request(QStringLiteral("account/read"), readParams);
        answered = true;
    } catch (...) {
    }
    limit->stop();
    outcome(answered);
}

void BrennikController::disconnect()
{
    _wanted = false;
    ++_connectionGeneration;
    stopTimer(_reconnectTimer);
    stopTimer(_backendTimer);
    stopTimer(_quotaTimer);
    stopTimer(_historyTimer);
    stopTimer(_vscodeTimer);
    _quota = Json::object();
    _vscodeChats.clear();
    _currentThread = std::nullopt;
    _bridge->close();
    _connected = false;
    _linkWasUp = false;
    _authenticated = false;
    _connecting = false;
    _busy = false;
    _pendingRequests.clear();
    _activeTurnId = std::nullopt;
    _phase = QStringLiteral("Связь закрыта. Проект остаётся на компьютере");
    _recordConnection(QStringLiteral("disabled"));
    notifyListeners();
}

} // namespace quillon
