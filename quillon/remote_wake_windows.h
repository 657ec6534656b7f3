#pragma once

#include "errors.h"
#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace quillon {

// The time-out of a wake script: it ran past its limit and was ended.
class WakeScriptTimeout : public TimeoutFailure {
public:
    WakeScriptTimeout();
};

struct WakeScriptResult {
    qint64 processId = 0;
    int exitCode = 0;
    QString standardOutput;
    QString standardError;
};

inline constexpr qsizetype kWakeScriptStreamLimit = 131'072;
inline constexpr std::chrono::milliseconds kWakeScriptKillGrace{2'000};

// The folder the wake scripts' programs come from: the program's own folder
// (the Windows system folder there).
QString windowsSystemDirectory();

// Runs one wake script in the platform's interpreter with stdin closed, at
// most `timeout`, each output stream capped and decoded as strict UTF-8. On a
// time-out, an over-long stream or bad UTF-8 the interpreter is killed (2 s of
// grace at most) and the failure raised.
QCoro::Task<WakeScriptResult> runWindowsWakeScript(QString script, std::chrono::milliseconds timeout);

// The power capabilities map: "sleep", "hibernate", "modern_standby",
// "sleep_states". Throws "wake_windows_capabilities_unavailable".
Json windowsPowerCapabilities();

// The desktop minimum of the modern channel for the architecture (x64 named
// as the system names it) and the OS major.
Json desktopWakeMinimum(const QString &architecture, std::optional<qint64> osMajor);

// {"boot", "events"} of this boot's power journal.
QCoro::Task<Json> windowsWakePowerSnapshot();
// The power journal script's output read strictly; "wake_windows_journal_invalid".
Json parseWakePowerSnapshot(const QString &output);
// Milliseconds spent suspended since boot; throws "wake_clock_unavailable".
qint64 nativeSuspendedMilliseconds();
// Whether the two snapshots prove one sleep or hibernation and the return.
bool windowsWakePowerEvidence(const Json &before, const Json &after, const QString &mode, qint64 suspendedMs,
                              bool modernStandby);
// Suspends (or hibernates) in a worker of its own and completes after the
// return: true when the system accepted and completed the transition.
QCoro::Task<bool> _windowsSuspend(bool hibernate);

// Python literal of a text (a JSON string is one), for the scripts.
QString wakeScriptLiteral(const QString &text);
// The scripts' first lines: the platform's tool paths and system roots.
QString wakeScriptHeader();

} // namespace quillon
