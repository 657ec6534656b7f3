/*
 * Lets a desktop channel be tested without real dialogs or programs: the overrides append what
 * they were asked to a Log owned by the test, then return the answer fixed at construction.
 */
#pragma once

#include "desktop_host/desktop_channel.h"

#include <QStringList>

namespace host_test {

// Records what the channel asked of the desktop and answers as told.
class FakeDesktopShell final : public desktop_host::DesktopShell {
public:
    struct Log {
        QList<QUrl> opened;
        QStringList titles;
        // Filled by save dialogs alone, as folders is by chooseFile; titles takes both, so their
        // indexes need not match.
        QStringList names;
        QList<bool> folders;
    };
    explicit FakeDesktopShell(Log &log, desktop_host::DialogOutcome outcome = {}, bool opens = true)
        : _log(log), _outcome(outcome), _opens(opens)
    {
    }
    desktop_host::DialogOutcome chooseFile(QWidget *, const QString &title, bool folder) override
    {
        _log.titles << title;
        _log.folders << folder;
        return _outcome;
    }
    desktop_host::DialogOutcome chooseSaveDestination(QWidget *, const QString &title, const QString &name) override
    {
        _log.titles << title;
        _log.names << name;
        return _outcome;
    }
    bool open(const QUrl &target) override
    {
        _log.opened << target;
        return _opens;
    }

private:
    // A reference, so the Log must outlive the shell.
    Log &_log;
    desktop_host::DialogOutcome _outcome;
    bool _opens;
};

} // namespace host_test
