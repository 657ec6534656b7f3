#pragma once

// The power machinery of this machine: sleep states, hibernation, the
// suspended time, the suspend and power-off commands, and the interpreter
// and system tools that the wake scripts run with. Every program path is a
// setting with a fixed default, never taken from the environment, so tests
// put stand-ins in their place.

#include <QLatin1StringView>
#include <QString>
#include <QStringList>

#include <optional>

namespace platform {

// The interpreter of the wake scripts (PowerShell on Windows) and its words:
// no user site folder, no PYTHON* variables.
inline constexpr QLatin1StringView kWakeScriptInterpreter{"/usr/bin/python3"};
// The minimum kernel major of the modern desktop channel (Windows 10 there).
inline constexpr int kWakeMinimumOsMajor = 5;
// The trusted source of power events: the sleep service of the system
// journal, run by the superuser (the kernel's power provider, the "System"
// log and process 4 on Windows).
inline constexpr QLatin1StringView kPowerEventProvider{"systemd-sleep"};
inline constexpr QLatin1StringView kPowerEventChannel{"journal"};
inline constexpr int kPowerEventProcess = 0;

struct PowerSettings {
    QString interpreter{kWakeScriptInterpreter};
    QStringList interpreterArguments{QStringLiteral("-E"), QStringLiteral("-s")};
    QString ethtool{QStringLiteral("/usr/sbin/ethtool")};
    QString ip{QStringLiteral("/usr/bin/ip")};
    QString journalctl{QStringLiteral("/usr/bin/journalctl")};
    QString systemctl{QStringLiteral("/usr/bin/systemctl")};
    QString pkexec{QStringLiteral("/usr/bin/pkexec")};
    QString nmcli{QStringLiteral("/usr/bin/nmcli")};
    QString uname{QStringLiteral("/usr/bin/uname")};
    // Roots of the kernel's file systems the scripts and capabilities read.
    QString sysRoot{QStringLiteral("/sys")};
    QString procRoot{QStringLiteral("/proc")};
    // The system's configuration folder, where .link files go.
    QString etcRoot{QStringLiteral("/etc")};
    // Empty: the kernel's clocks. Else a file holding the suspended
    // milliseconds, which a stand-in's suspend raises.
    QString suspendedTimeFile;
};

// The process-wide settings; tests replace them before a run.
PowerSettings &powerSettings();

// The four files of <sys>/power that tell the sleep states; a missing file
// reads as none.
struct PowerStateFiles {
    std::optional<QString> state;
    std::optional<QString> memSleep;
    std::optional<QString> disk;
    std::optional<QString> resume;
};

struct PowerCapabilities {
    bool sleep = false;
    bool hibernate = false;
    bool modernStandby = false;
    QList<int> sleepStates; // 2 (standby), 4 (deep), ascending
};

// Reads <sys>/power; none when the state file cannot be read.
std::optional<PowerStateFiles> readPowerStateFiles();

// "standby" gives state 2 and a "deep" memory sleep state 4; suspend to idle
// alone is modern standby; hibernation needs "disk" and a resume device.
PowerCapabilities decodePowerCapabilities(const PowerStateFiles &files);

// Milliseconds spent suspended since boot (boot time minus monotonic time).
std::optional<qint64> suspendedMilliseconds();

// The command that suspends (or hibernates) the machine, and the one that
// powers it off: the program first.
QStringList suspendCommand(bool hibernate);
QStringList powerOffCommand();

// Runs a command to its end on the calling thread, which blocks: only for a
// worker. True when it started and exited normally with code 0.
bool runBlockingCommand(const QStringList &command);

} // namespace platform
