/*
 * Keeps a list of timed jobs and a journal of their runs in one JSON file, and starts at most one
 * due job per tick. A run is written to disk as "accepted" before its prompt is launched; bind()
 * then ties it to a turn and complete() records the outcome. While a run is accepted, running or
 * unknown, no other job starts. Public edits go through _writable(), change memory, save the whole
 * file and emit changed. A failed load, save or tick sets _halt, which nothing here clears, so the
 * engine stays stopped for the life of the object.
 */
#include "automation_engine.h"

#include "async.h"
#include "atomic_file.h"
#include "crypto.h"
#include "errors.h"
#include "strict_json.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimeZone>

#include <algorithm>

namespace quillon {

namespace {

const QString kBadJob = QStringLiteral("Неверное задание расписания");
const QString kUnsafeFile = QStringLiteral("Небезопасный журнал расписания");
// Limits of a repeat period in seconds, both inclusive: 5 minutes to 365 days.
constexpr qint64 kMinInterval = 300;
constexpr qint64 kMaxInterval = 31'536'000;

// The closed set of run states: a journal that holds any other word is refused as a whole by
// readFile().
const std::vector<std::string> &statuses()
{
    static const std::vector<std::string> all{"accepted", "running",     "unknown", "completed",
                                              "failed",   "interrupted", "expired", "acknowledged"};
    return all;
}

[[noreturn]] void badJob(const QString &detail) { throw FormatError(detail, kBadJob); }

// The key is tested first because operator[] on a const Json must not be used with a missing key.
// Bytes are checked before the conversion, which would replace invalid UTF-8 instead of failing.
QString jobText(const Json &value, const char *key)
{
    if (!value.contains(key) || !value[key].is_string())
        badJob(QString::fromLatin1(key) + QStringLiteral(" is not text"));
    const std::string &bytes = value[key].get_ref<const std::string &>();
    if (!isValidUtf8(bytes))
        badJob(QString::fromLatin1(key) + QStringLiteral(" is not UTF-8"));
    return QString::fromStdString(bytes);
}

// Lenient, unlike jobText(): a missing or non-text value, such as the null turn_id of an unbound
// run, reads as an empty string, so comparing it with a real id simply fails.
QString runText(const Json &run, const char *key)
{
    const Json *value = run.contains(key) ? &run[key] : nullptr;
    return value && value->is_string() ? QString::fromStdString(value->get<std::string>()) : QString();
}

} // namespace

const QString AutomationEngine::kDamaged =
    QStringLiteral("Расписание повреждено или результат неизвестен. Автозапуск остановлен; исходный файл сохранён.");
const QString AutomationEngine::kSaveFailed = QStringLiteral("Не удалось сохранить журнал. Автозапуск остановлен.");
const QString AutomationEngine::kTickFailed = QStringLiteral("Автозапуск остановлен для проверки журнала.");

QString automationTime(const QDateTime &instant)
{
    return instant.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

QDateTime parseAutomationTime(const QString &text)
{
    QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid())
        return {};
    return parsed.toUTC();
}

// Writes exactly the eight keys that read() demands; a null interval_seconds marks a one-time job.
// A new field has to be added in both places.
Json ScheduledJob::toJson() const
{
    Json object = Json::object();
    object["id"] = id.toStdString();
    object["title"] = title.toStdString();
    object["prompt"] = prompt.toStdString();
    object["project_id"] = projectId.toStdString();
    object["thread_id"] = threadId.toStdString();
    object["next_at"] = automationTime(nextAt).toStdString();
    object["interval_seconds"] = intervalSeconds ? Json(*intervalSeconds) : Json(nullptr);
    object["enabled"] = enabled;
    return object;
}

ScheduledJob ScheduledJob::read(const Json &value)
{
    if (!value.is_object())
        badJob(QStringLiteral("job is not an object"));
    static const std::vector<std::string> keys{"id",        "title",   "prompt",           "project_id",
                                               "thread_id", "next_at", "interval_seconds", "enabled"};
    // The count together with the loop below rules out extra keys as well as missing ones: eight
    // entries that include all eight names leave no room for a ninth.
    if (value.size() != keys.size())
        badJob(QStringLiteral("job has other keys"));
    for (const std::string &key : keys) {
        if (!value.contains(key))
            badJob(QStringLiteral("job lacks ") + QString::fromStdString(key));
    }
    ScheduledJob job;
    job.id = jobText(value, "id");
    // Lengths here are in UTF-16 units, as QString counts them, so a character outside the basic
    // plane counts as two.
    if (job.id.isEmpty() || job.id.size() > 160)
        badJob(QStringLiteral("id length"));
    job.title = jobText(value, "title");
    if (job.title.trimmed().isEmpty() || job.title.size() > 120)
        badJob(QStringLiteral("title"));
    job.prompt = jobText(value, "prompt");
    if (job.prompt.trimmed().isEmpty() || job.prompt.size() > 4000)
        badJob(QStringLiteral("prompt"));
    job.projectId = jobText(value, "project_id");
    job.threadId = jobText(value, "thread_id");
    if (job.projectId.isEmpty() || job.threadId.isEmpty())
        badJob(QStringLiteral("chat"));
    job.nextAt = parseAutomationTime(jobText(value, "next_at"));
    if (!job.nextAt.isValid())
        badJob(QStringLiteral("next_at"));
    const Json &interval = value["interval_seconds"];
    if (!interval.is_null()) {
        if (!interval.is_number_integer())
            badJob(QStringLiteral("interval_seconds is not an integer"));
        // A huge unsigned value is replaced by 31536001, which the range check below refuses.
        // Converted directly, 18446744073709551615 would turn into -1.
        const qint64 seconds = interval.is_number_unsigned() && interval.get<quint64>() > quint64(kMaxInterval)
                                   ? kMaxInterval + 1
                                   : interval.get<qint64>();
        if (seconds < kMinInterval || seconds > kMaxInterval)
            badJob(QStringLiteral("interval_seconds out of range"));
        job.intervalSeconds = seconds;
    }
    if (!value["enabled"].is_boolean())
        badJob(QStringLiteral("enabled"));
    job.enabled = value["enabled"].get<bool>();
    return job;
}

AutomationEngine::AutomationEngine(QString profileDirectory, Readiness ready, Launch launch, Clock &clock,
                                   qint64 tickMs, QObject *parent)
    : QObject(parent), _profileDirectory(std::move(profileDirectory)), _ready(std::move(ready)),
      _launch(std::move(launch)), _clock(clock), _tickMs(tickMs)
{
}

AutomationEngine::~AutomationEngine() { dispose(); }

QString AutomationEngine::filePath() const { return _profileDirectory + QStringLiteral("/automations.json"); }

// The three states whose outcome is still open. One such run stops tick() from starting any job,
// and blocks removing or enabling its own job.
bool AutomationEngine::isUnresolvedStatus(const std::string &status)
{
    return status == "accepted" || status == "running" || status == "unknown";
}

// All time decisions use the given clock, so whoever supplies the Clock also controls when jobs
// fall due.
QDateTime AutomationEngine::now() const
{
    return QDateTime::fromMSecsSinceEpoch(_clock.wallMillis(), QTimeZone::utc());
}

void AutomationEngine::notify()
{
    if (!_disposed)
        Q_EMIT changed();
}

void AutomationEngine::_pathCheck() const
{
    if (QFileInfo(filePath()).isSymLink())
        throw UserError(kUnsafeFile);
}

// Loads first, so the journal is settled before a tick can run. No tick is made here: the first
// one comes with the timer.
void AutomationEngine::start()
{
    load();
    if (_timer || _disposed)
        return;
    _timer = _clock.createTimer();
    QObject::connect(_timer.get(), &Timer::timeout, this, [this] { runDetached(tick()); });
    _timer->start(_tickMs, true);
}

void AutomationEngine::load()
{
    if (_loaded)
        return;
    // Set before reading, so a file that failed is not read again. Jobs parsed before the bad
    // entry stay in memory, but the halt stops tick() and the editing calls.
    _loaded = true;
    try {
        readFile();
    } catch (...) {
        _halt = kDamaged;
    }
    notify();
}

void AutomationEngine::readFile()
{
    QDir().mkpath(_profileDirectory);
    _pathCheck();
    const std::optional<QByteArray> bytes = readFileNoLinks(filePath(), kMaxFileBytes, _profileDirectory);
    // No file content means an empty schedule, not a damaged one, so the engine is not halted.
    if (!bytes)
        return;
    const Json state = parseStrictJson(std::string_view(bytes->constData(), bytes->size()), kMaxFileBytes);
    if (!state.is_object() || !state.contains("schema") || state["schema"] != Json(1))
        throw FormatError(QStringLiteral("schema"));
    if (!state.contains("jobs") || !state["jobs"].is_array() || state["jobs"].size() > kMaxJobs)
        throw FormatError(QStringLiteral("jobs"));
    if (!state.contains("runs") || !state["runs"].is_array() || state["runs"].size() > kMaxRuns)
        throw FormatError(QStringLiteral("runs"));
    for (const Json &entry : state["jobs"]) {
        ScheduledJob job = ScheduledJob::read(entry);
        // findJob() searches the jobs accepted so far, so the second of two equal ids is the one
        // that fails.
        if (findJob(job.id))
            throw FormatError(QStringLiteral("duplicate job id"));
        _jobs.push_back(std::move(job));
    }
    for (const Json &entry : state["runs"]) {
        if (!entry.is_object())
            throw FormatError(QStringLiteral("run is not an object"));
        for (const char *key : {"id", "job_id", "thread_id", "status"}) {
            if (!entry.contains(key) || !entry[key].is_string())
                throw FormatError(QStringLiteral("run key"));
        }
        const std::string status = entry["status"].get<std::string>();
        if (std::find(statuses().begin(), statuses().end(), status) == statuses().end())
            throw FormatError(QStringLiteral("run status"));
        Json run = entry;
        if (status == "accepted" || status == "running") {
            // Whether the engine took the prompt cannot be known now: never send it again.
            run["status"] = "unknown";
            // Jobs have to be read before runs for this to find its target. The journal may name a
            // job that was removed since; then nothing is disabled.
            disableJob(run["job_id"].get<std::string>());
        }
        _runs.push_back(std::move(run));
    }
    // Puts the change to "unknown" and the disabled jobs on disk at once. It also rewrites the
    // file when the run was already unknown.
    if (unresolved())
        _save();
}

// Writes jobs and runs together, so the file never pairs a new run with an old next time. On
// failure it halts the engine and rethrows; the change already made in memory is not rolled back.
void AutomationEngine::_save()
{
    try {
        _pathCheck();
        Json state = Json::object();
        state["schema"] = 1;
        Json jobs = Json::array();
        for (const ScheduledJob &job : _jobs)
            jobs.push_back(job.toJson());
        state["jobs"] = std::move(jobs);
        state["runs"] = Json(_runs);
        const std::string text = state.dump();
        AtomicWriteOptions options;
        options.root = _profileDirectory;
        writeFileAtomically(filePath(), QByteArray::fromStdString(text), options);
    } catch (...) {
        _halt = kSaveFailed;
        throw;
    }
}

// Gate for add(), enable(), remove() and acknowledgeUnknown(): it loads on first use and throws
// the halt text, so these calls cannot overwrite a file that failed to load.
void AutomationEngine::_writable()
{
    load();
    if (_halt)
        throw UserError(*_halt);
}

QString AutomationEngine::_id() const { return toHex(secureRandom(16)); }

// The pointer leads into _jobs and is valid only until a job is added or removed.
ScheduledJob *AutomationEngine::findJob(const QString &id)
{
    for (ScheduledJob &job : _jobs) {
        if (job.id == id)
            return &job;
    }
    return nullptr;
}

void AutomationEngine::disableJob(const std::string &jobId)
{
    const QString id = QString::fromStdString(jobId);
    for (ScheduledJob &job : _jobs) {
        if (job.id == id)
            job.enabled = false;
    }
}

// Searches from the newest run back and returns a pointer into _runs, which adding or erasing a
// run invalidates.
Json *AutomationEngine::activeRun()
{
    for (auto it = _runs.rbegin(); it != _runs.rend(); ++it) {
        if (isUnresolvedStatus(runText(*it, "status").toStdString()))
            return &*it;
    }
    return nullptr;
}

std::optional<Json> AutomationEngine::active() const
{
    const Json *run = const_cast<AutomationEngine *>(this)->activeRun();
    return run ? std::optional<Json>(*run) : std::nullopt;
}

bool AutomationEngine::unresolved() const { return active().has_value(); }

std::vector<Json> AutomationEngine::runs() const { return std::vector<Json>(_runs.rbegin(), _runs.rend()); }

// Moves a repeating job to its first slot after present and keeps its rhythm; missed slots are not
// made up. With 10:00, 3600 s and present 12:30, elapsed is 9000, steps is 2 + 1 = 3, and the next
// time is 13:00. Exactly at 10:00, steps is 1 and the result 11:00. Needs nextAt at or before
// present, which tick() ensures.
void AutomationEngine::_advance(ScheduledJob &job, const QDateTime &present) const
{
    if (!job.intervalSeconds) {
        job.enabled = false;
        return;
    }
    const qint64 elapsed = job.nextAt.msecsTo(present) / 1000;
    const qint64 steps = elapsed / *job.intervalSeconds + 1;
    job.nextAt = job.nextAt.addSecs(*job.intervalSeconds * steps);
}

QCoro::Task<> AutomationEngine::tick()
{
    // _ticking stays set while the launch is awaited, so timer ticks during a long launch return
    // here.
    if (_ticking || _disposed)
        co_return;
    load();
    if (_halt || unresolved())
        co_return;
    _ticking = true;
    QPointer<AutomationEngine> self(this);
    try {
        const QDateTime present = now();
        std::vector<ScheduledJob *> due;
        for (ScheduledJob &job : _jobs) {
            if (job.enabled && job.nextAt <= present)
                due.push_back(&job);
        }
        // The longest overdue job comes first; jobs with equal times keep their list order.
        std::stable_sort(due.begin(), due.end(),
                         [](const ScheduledJob *a, const ScheduledJob *b) { return a->nextAt < b->nextAt; });
        ScheduledJob *chosen = nullptr;
        for (ScheduledJob *job : due) {
            // A job more than 900 s late is taken without asking _ready, since it will only be
            // logged as expired. A job that is due but not ready is passed over, so it does not
            // hold up the next one; it stays due for later ticks. Due at 10:00, it may still
            // launch at 10:15:00 but expires at 10:15:01.
            if (job->nextAt.msecsTo(present) > kLateLimitSeconds * 1000 || _ready(*job)) {
                chosen = job;
                break;
            }
        }
        if (!chosen) {
            _ticking = false;
            co_return;
        }
        const bool expired = chosen->nextAt.msecsTo(present) > kLateLimitSeconds * 1000;
        const QString runId = _id();
        Json run = Json::object();
        run["id"] = runId.toStdString();
        run["job_id"] = chosen->id.toStdString();
        run["title"] = chosen->title.toStdString();
        run["thread_id"] = chosen->threadId.toStdString();
        run["turn_id"] = nullptr;
        run["due_at"] = automationTime(chosen->nextAt).toStdString();
        run["started_at"] = automationTime(present).toStdString();
        run["status"] = expired ? "expired" : "accepted";
        // The dropped oldest run cannot be an open one, because tick() has already returned if any
        // run is unresolved.
        if (_runs.size() >= kMaxRuns)
            _runs.erase(_runs.begin());
        _runs.push_back(std::move(run));
        _advance(*chosen, present);
        // Copied before notify() and the await, during which jobs may be added or removed and
        // chosen would dangle. The copy already carries the advanced nextAt.
        const ScheduledJob job = *chosen;
        // The accepted run and the moved next time must be on disk before the prompt goes out.
        // After a crash during the launch, the next load then finds the run and marks it unknown
        // instead of sending it twice. If saving throws, nothing is launched.
        _save();
        notify();
        if (expired) {
            _ticking = false;
            co_return;
        }
        try {
            co_await _launch(job, runId);
        } catch (...) {
            // The run stays "accepted" and is settled below.
        }
        // The engine may have been destroyed during the await; from here on its members may be
        // touched only if self is still set.
        if (!self)
            co_return;
        // Looks the run up again by id, since _runs may have changed meanwhile. Still "accepted"
        // means that bind() never tied it to a turn, so the outcome is unknown and the job is
        // disabled. A run that bind() or complete() has moved on is left alone.
        for (Json &entry : _runs) {
            if (runText(entry, "id") == runId && runText(entry, "status") == QStringLiteral("accepted")) {
                entry["status"] = "unknown";
                disableJob(job.id.toStdString());
                _save();
                notify();
                break;
            }
        }
    } catch (...) {
        if (!self)
            co_return;
        // Keeps the more exact text that a failed _save() has already set.
        if (!_halt)
            _halt = kTickFailed;
        notify();
    }
    _ticking = false;
}

ScheduledJob AutomationEngine::add(const QString &title, const QString &prompt, const QString &projectId,
                                   const QString &threadId, const QDateTime &firstRun,
                                   std::optional<qint64> intervalSeconds)
{
    _writable();
    if (_jobs.size() >= kMaxJobs)
        throw UserError(QStringLiteral("Не более 50 заданий"));
    if (!firstRun.isValid() || firstRun <= now())
        throw FormatError(QStringLiteral("first run not in the future"), QStringLiteral("Выберите будущее время"));
    ScheduledJob job;
    job.id = _id();
    job.title = title.trimmed();
    job.prompt = prompt.trimmed();
    job.projectId = projectId;
    job.threadId = threadId;
    job.nextAt = firstRun.toUTC();
    job.intervalSeconds = intervalSeconds;
    job.enabled = true;
    // The round trip applies the same rules as loading, so bad lengths, an empty chat or an
    // interval of 60 s throw before the list is touched.
    job = ScheduledJob::read(job.toJson());
    _jobs.push_back(job);
    try {
        _save();
    } catch (...) {
        // The listeners have to learn of the halt that _save() has just set; the new job stays in
        // memory.
        notify();
        throw;
    }
    notify();
    return job;
}

void AutomationEngine::enable(const QString &jobId, bool enabled)
{
    _writable();
    const auto matching = std::count_if(_jobs.begin(), _jobs.end(), [&](const ScheduledJob &j) { return j.id == jobId; });
    if (matching != 1)
        throw UserError(QStringLiteral("Задание не найдено"));
    ScheduledJob *job = findJob(jobId);
    // Only switching on has conditions. A time already passed is refused because the next tick
    // would at once run the job or log it as expired.
    if (enabled) {
        for (const Json &run : _runs) {
            if (runText(run, "job_id") == jobId && isUnresolvedStatus(runText(run, "status").toStdString()))
                throw UserError(QStringLiteral("Сначала проверьте предыдущий результат"));
        }
        if (job->nextAt <= now())
            throw UserError(QStringLiteral("Создайте новое расписание с будущим временем"));
    }
    job->enabled = enabled;
    _save();
    notify();
}

void AutomationEngine::remove(const QString &jobId)
{
    _writable();
    for (const Json &run : _runs) {
        if (runText(run, "job_id") == jobId && isUnresolvedStatus(runText(run, "status").toStdString()))
            throw UserError(QStringLiteral("Результат ещё не проверен"));
    }
    // An unknown id removes nothing, yet the file is still saved and changed emitted.
    std::erase_if(_jobs, [&](const ScheduledJob &job) { return job.id == jobId; });
    _save();
    notify();
}

void AutomationEngine::acknowledgeUnknown(const QString &runId)
{
    _writable();
    Json *found = nullptr;
    int matching = 0;
    for (Json &run : _runs) {
        if (runText(run, "id") == runId) {
            found = &run;
            ++matching;
        }
    }
    if (matching != 1)
        throw UserError(QStringLiteral("Запуск не найден"));
    // Only "unknown" can be acknowledged; accepted and running runs may still report a result.
    // Acknowledging lets tick() start jobs again but leaves this run's job disabled.
    if (runText(*found, "status") != QStringLiteral("unknown"))
        throw UserError(QStringLiteral("Нельзя подтверждать активное задание"));
    (*found)["status"] = "acknowledged";
    _save();
    notify();
}

// True only between the journal entry and bind(): once the run is "running", the same run id is
// refused. The job supplies the project id, which the run does not hold. Its enabled flag is not
// asked, because _advance() has already disabled a one-time job by now.
bool AutomationEngine::admits(const QString &runId, const QString &projectId, const QString &threadId) const
{
    if (_halt)
        return false;
    const std::optional<Json> run = active();
    if (!run || runText(*run, "id") != runId || runText(*run, "thread_id") != threadId
        || runText(*run, "status") != QStringLiteral("accepted"))
        return false;
    const QString jobId = runText(*run, "job_id");
    return std::any_of(_jobs.begin(), _jobs.end(), [&](const ScheduledJob &job) {
        return job.id == jobId && job.projectId == projectId && job.threadId == threadId;
    });
}

void AutomationEngine::bind(const QString &runId, const QString &threadId, const QString &turnId)
{
    Json *run = activeRun();
    if (!run || runText(*run, "id") != runId || runText(*run, "thread_id") != threadId || turnId.isEmpty())
        return;
    // A repeated bind with the same turn is accepted, one with another turn is ignored. For a run
    // without the key, operator[] inserts a null, which counts as unbound.
    const Json &bound = (*run)["turn_id"];
    if (!bound.is_null() && bound != Json(turnId.toStdString()))
        return;
    (*run)["turn_id"] = turnId.toStdString();
    (*run)["status"] = "running";
    try {
        _save();
        const QString key = threadId + QLatin1Char('/') + turnId;
        // The turn may have ended before bind() was called; complete() then left its status here.
        // The status is copied out before erase() because the entry dies with it.
        if (auto early = _early.find(key); early != _early.end()) {
            const QString status = early->second;
            _early.erase(early);
            complete(threadId, turnId, status);
        }
    } catch (...) {
    }
    notify();
}

void AutomationEngine::complete(const QString &threadId, const QString &turnId, const QString &status)
{
    if (status != QStringLiteral("completed") && status != QStringLiteral("failed")
        && status != QStringLiteral("interrupted"))
        return;
    Json *run = activeRun();
    if (!run || runText(*run, "thread_id") != threadId)
        return;
    // Without a turn id the result cannot be matched yet, so it is kept under "thread/turn" for
    // bind(). At most 8 are held, further ones are dropped, and emplace keeps the first status for
    // a key.
    if (!(*run).contains("turn_id") || (*run)["turn_id"].is_null()) {
        if (_early.size() < kMaxEarlyCompletions)
            _early.emplace(threadId + QLatin1Char('/') + turnId, status);
        return;
    }
    if (runText(*run, "turn_id") != turnId)
        return;
    (*run)["status"] = status.toStdString();
    (*run)["finished_at"] = automationTime(now()).toStdString();
    // A failed or interrupted run pauses its job, so a repeating job does not go on until it is
    // enabled again.
    if (status != QStringLiteral("completed"))
        disableJob((*run)["job_id"].get<std::string>());
    try {
        _save();
    } catch (...) {
    }
    notify();
}

void AutomationEngine::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    if (_timer) {
        _timer->stop();
        // Cuts the timer off from the engine, so a later timeout cannot call tick().
        _timer->disconnect(this);
    }
}

} // namespace quillon
