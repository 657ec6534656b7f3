#pragma once

// The desktop's updates: check the service for a signed release, fetch its
// archive, hand it to the updater.

#include "update_handoff.h"
#include "update_manifest.h"

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace quillon {

class Clock;

// Where this installation is: the program's folder and the updater scripts
// among the app's assets. Tests point it elsewhere.
struct DesktopInstallation {
    QString folder;
    QString scriptsFolder;
};
DesktopInstallation runningInstallation();

// The source and installation every new service uses; tests replace them
// (an empty value restores the built-in one).
void useDesktopUpdateSource(std::optional<DesktopUpdateSource> source);
void useDesktopInstallation(std::optional<DesktopInstallation> installation);
DesktopUpdateSource currentDesktopUpdateSource();
DesktopInstallation currentDesktopInstallation();

class DesktopUpdateService {
public:
    DesktopUpdateService(QString profile, QString role, Clock &clock);

    const QString &role() const { return _role; }
    QString cache() const; // "<data>/desktop-updates"

    // None when the service has no release for this platform and role.
    QCoro::Task<std::optional<DesktopRelease>> check();
    QCoro::Task<QString> download(DesktopRelease release, std::function<void(double)> progress);
    QCoro::Task<> install(DesktopRelease release, QString archive);
    bool bridgePending() const;

private:
    QString _profile;
    QString _role;
    Clock &_clock;
    DesktopUpdateSource _source;
    DesktopInstallation _installation;
};

} // namespace quillon
