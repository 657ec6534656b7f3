#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace platform {

// The per-user local application data folder: LOCALAPPDATA when set and
// non-empty, else XDG_DATA_HOME, else ~/.local/share. Empty when none can be had.
QString localAppDataFolder();
// The same, read from the given environment.
QString localAppDataFolder(const QProcessEnvironment &environment);

// The per-user application-support folder of this program.
QString applicationSupportFolder();

// The per-user configuration folder (XDG_CONFIG_HOME, else ~/.config).
QString userConfigFolder();

// The folder of the running program, with every link resolved.
QString programFolder();

// True for a regular native executable (ELF magic and an executable bit):
// scripts and wrappers are never started in place of a program.
bool isNativeExecutable(const QString &path);

} // namespace platform
