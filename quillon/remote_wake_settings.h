#pragma once

#include "json_types.h"
#include "remote_wake_native.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace quillon {

inline constexpr qint64 kWakeConfigurationDeadlineSeconds = 85;
inline constexpr std::chrono::milliseconds kWakeConfigurationLimit{90'000};

using WakeInspect = std::function<QCoro::Task<Json>()>;

// Switches wake on magic packet on the physical adapters that are up and
// keeps it across boots (or takes back what was kept), up to the deadline
// (Unix seconds): exit 2 with no adapter, 3 past the deadline.
QString windowsWakeConfigurationScript(bool enabled, qint64 deadline);
// Runs the script elevated: the fixed interpreter through pkexec, the
// script as base64 of its UTF-8 text; ends with the elevated exit code.
QString windowsWakeElevationWrapper(const QString &script);

QCoro::Task<Json> configureWindowsWake(bool enabled, WakeInspect inspect, bool localAuthorization,
                                       std::chrono::milliseconds limit = kWakeConfigurationLimit);

// How the app switches wake on magic packet on this computer.
class NativeWakeSettings {
public:
    explicit NativeWakeSettings(NativeWakeInspector inspector = {}) : _inspector(inspector) {}
    QCoro::Task<Json> configure(bool enabled, bool localAuthorization = false) const;

private:
    QCoro::Task<Json> _windows(bool enabled, bool localAuthorization) const;
    NativeWakeInspector _inspector;
};

} // namespace quillon
