#pragma once

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

// How this computer is used: assistant (profile "studio") or console of the
// owner's network (profile "control").
struct DesktopStartupChoice {
    bool control = false;
    bool activationComplete = false;
    bool fullAccess = false;
    bool nativeBootstrapRequired = false;

    bool operator==(const DesktopStartupChoice &) const = default;
};

// The start-up choice in "<data>/desktop-startup.json".
class DesktopStartupStore {
public:
    explicit DesktopStartupStore(const QString &dataFolder) : _dataFolder(dataFolder) {}
    const QString &dataFolder() const { return _dataFolder; }

    // The stored choice, one inferred from existing profiles, or none.
    QCoro::Task<std::optional<DesktopStartupChoice>> read() const;
    QCoro::Task<> save(DesktopStartupChoice choice) const;
    // First write of the profile's desktop-input.json; an existing one is kept.
    QCoro::Task<> initializePermissions(QString profileFolder, DesktopStartupChoice choice) const;

    QString path() const { return _dataFolder + QStringLiteral("/desktop-startup.json"); }

private:
    QString _dataFolder;
};

} // namespace quillon
