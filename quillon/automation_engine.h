/*
 * Declares the job record and the engine that owns the schedule of one profile directory. The
 * owner supplies two callbacks, one that tells whether a job may run now and one that sends its
 * prompt, then calls start(). While a launch is under way, the sending side asks admits(), reports
 * the turn with bind() and its end with complete(). Views read the accessors and refresh on
 * changed().
 */
#pragma once

// Timed assignments of a studio profile: the jobs, the run journal in
// automations.json and the periodic step that sends a due job's prompt.

#include "clock.h"
#include "json_types.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quillon {

// One entry of the "jobs" array; read() enforces the limits, the struct itself does not.
struct ScheduledJob {
    QString id;
    QString title;
    QString prompt;
    QString projectId;
    QString threadId;
    QDateTime nextAt; // UTC
    // Seconds between runs; empty for a one-time job, which is disabled as soon as its run is
    // logged.
    std::optional<qint64> intervalSeconds;
    bool enabled = true;

    Json toJson() const;
    // Throws FormatError "Неверное задание расписания".
    static ScheduledJob read(const Json &value);
};

// "2026-03-01T09:05:00.000Z"
QString automationTime(const QDateTime &instant);
// Any ISO 8601 form; without an offset, local time. Invalid when unreadable.
QDateTime parseAutomationTime(const QString &text);

class AutomationEngine : public QObject {
    Q_OBJECT
public:
    using Readiness = std::function<bool(const ScheduledJob &)>;
    using Launch = std::function<QCoro::Task<>(ScheduledJob job, QString runId)>;

    static constexpr qint64 kTickMs = 5'000;
    // A job later than this, 15 minutes, is logged as expired instead of launched.
    static constexpr qint64 kLateLimitSeconds = 900;
    static constexpr qint64 kMaxFileBytes = 1'048'576;
    // A file with more jobs or runs than these limits is refused on load, so lowering either can
    // halt existing profiles.
    static constexpr std::size_t kMaxJobs = 50;
    static constexpr std::size_t kMaxRuns = 200;
    static constexpr std::size_t kMaxEarlyCompletions = 8;
    static const QString kDamaged;
    static const QString kSaveFailed;
    static const QString kTickFailed;

    // The clock is held by reference and has to outlive the engine.
    AutomationEngine(QString profileDirectory, Readiness ready, Launch launch, Clock &clock = systemClock(),
                     qint64 tickMs = kTickMs, QObject *parent = nullptr);
    ~AutomationEngine() override;

    void start();
    void load();
    QCoro::Task<> tick();
    ScheduledJob add(const QString &title, const QString &prompt, const QString &projectId, const QString &threadId,
                     const QDateTime &firstRun, std::optional<qint64> intervalSeconds);
    void enable(const QString &jobId, bool enabled);
    void remove(const QString &jobId);
    void acknowledgeUnknown(const QString &runId);
    bool admits(const QString &runId, const QString &projectId, const QString &threadId) const;
    void bind(const QString &runId, const QString &threadId, const QString &turnId);
    void complete(const QString &threadId, const QString &turnId, const QString &status);
    void dispose();

    // A reference to the live list; add() and remove() can invalidate its elements.
    const std::vector<ScheduledJob> &jobs() const { return _jobs; }
    std::vector<Json> runs() const; // newest first
    std::optional<Json> active() const;
    bool unresolved() const;
    // Set once the engine has stopped itself; it then starts no job and refuses edits.
    const std::optional<QString> &haltMessage() const { return _halt; }
    // Stays true after dispose(), which stops the timer but keeps it.
    bool started() const { return _timer != nullptr; }
    QString filePath() const;

    static bool isUnresolvedStatus(const std::string &status);

Q_SIGNALS:
    void changed();

private:
    void notify();
    void _pathCheck() const;
    void _save();
    void _writable();
    void _advance(ScheduledJob &job, const QDateTime &now) const;
    QString _id() const;
    QDateTime now() const;
    Json *activeRun();
    ScheduledJob *findJob(const QString &id);
    void disableJob(const std::string &jobId);
    void readFile();

    QString _profileDirectory;
    Readiness _ready;
    Launch _launch;
    Clock &_clock;
    qint64 _tickMs;
    std::vector<ScheduledJob> _jobs;
    std::vector<Json> _runs; // oldest first
    // Final statuses that arrived before bind(), keyed "thread/turn".
    std::map<QString, QString> _early;
    std::unique_ptr<Timer> _timer;
    bool _loaded = false;
    bool _ticking = false;
    bool _disposed = false;
    std::optional<QString> _halt;
};

} // namespace quillon
