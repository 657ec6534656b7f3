#pragma once

// The updater's entry on this machine: its Python script, run by python3
// with the request file and the step, as the Windows build runs its
// PowerShell entry.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace platform {

// The updater script this build hands an update to.
inline constexpr QLatin1StringView kUpdaterEntry{"apply_linux.py"};

enum class UpdaterStep { ValidateOnly, Schedule };

struct UpdaterExit {
    int exitCode = -1; // -1: the updater did not start or did not exit normally
    QByteArray standardError;
};

// The interpreter and the words it gets: python3 without user site or
// PYTHON* variables, the entry in the attempt folder, the request, the step.
QString updaterProgram();
QStringList updaterArguments(const QString &attemptFolder, const QString &requestPath, UpdaterStep step);

// Runs one step and waits for it to exit; standard error is kept up to 1 MiB.
QCoro::Task<UpdaterExit> runUpdater(QString attemptFolder, QString requestPath, UpdaterStep step);

} // namespace platform
