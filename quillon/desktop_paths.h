#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace quillon {

// The folder that holds every file of the app: BRENNIK_DATA_DIR as given,
// else "ZelvoraNetwork" under LOCALAPPDATA, else the application-support
// folder. Nothing is created or checked.
QString desktopDataPath(const QString &applicationSupportPath, const QProcessEnvironment &environment);

// A shared lock on "<installation folder>.update.lock" beside the
// installation. The updater takes it exclusively while it replaces files.
class InstallationOwnership {
public:
    InstallationOwnership() = default;
    ~InstallationOwnership();
    InstallationOwnership(InstallationOwnership &&other) noexcept;
    InstallationOwnership &operator=(InstallationOwnership &&other) noexcept;
    InstallationOwnership(const InstallationOwnership &) = delete;
    InstallationOwnership &operator=(const InstallationOwnership &) = delete;

    // Never waits: a held exclusive lock fails at once.
    static InstallationOwnership acquire(const QString &executablePath);

    bool isHeld() const { return _fd >= 0; }
    QString lockPath() const { return _lockPath; }
    void close();

private:
    int _fd = -1;
    QString _lockPath;
};

// An exclusive lock on "<folder>/host-owner.lock": one process per profile.
class ProfileOwnership {
public:
    ProfileOwnership() = default;
    ~ProfileOwnership();
    ProfileOwnership(ProfileOwnership &&other) noexcept;
    ProfileOwnership &operator=(ProfileOwnership &&other) noexcept;
    ProfileOwnership(const ProfileOwnership &) = delete;
    ProfileOwnership &operator=(const ProfileOwnership &) = delete;

    // Creates the folder, resolves its links and locks without waiting.
    static ProfileOwnership acquire(const QString &folder);

    bool isHeld() const { return _fd >= 0; }
    // The resolved folder; its users take it as the folder from then on.
    QString folder() const { return _folder; }
    void close();

private:
    int _fd = -1;
    QString _folder;
};

} // namespace quillon
