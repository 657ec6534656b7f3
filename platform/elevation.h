#pragma once

// What the elevated starter asks of the system: its rights, the user who
// asked for them, the user of the graphical session, its own file, and a
// start that is not waited for. Tests give a fake.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace platform {

using UserId = unsigned int;

// Running with full rights: the effective user is root.
bool isElevated();

class ElevationSystem {
public:
    virtual ~ElevationSystem();
    // Running with full rights (the effective user is root).
    virtual bool elevated() const = 0;
    // The user who had the program elevated; none when that cannot be told.
    virtual std::optional<UserId> invokingUser() const = 0;
    // The owner of the active graphical session's leading process; none
    // without such a session.
    virtual std::optional<UserId> desktopUser() const = 0;
    // The running program's own file; none when it cannot be read.
    virtual std::optional<QString> ownPath() const = 0;
    virtual bool exists(const QString &path) const = 0;
    // Starts the program with exactly `arguments` after its own path, in the
    // folder, with this process's environment; not waited for.
    virtual bool start(const QString &program, const QStringList &arguments, const QString &folder) = 0;
    // An error box without owner window and one OK button.
    virtual void messageBox(const QString &caption, const QString &text) = 0;
};

class SystemElevation final : public ElevationSystem {
public:
    // box shows the error box; without one the text is written to standard
    // error only, so a program without windows needs no window system.
    explicit SystemElevation(std::function<void(const QString &caption, const QString &text)> box = {});
    bool elevated() const override;
    std::optional<UserId> invokingUser() const override;
    std::optional<UserId> desktopUser() const override;
    std::optional<QString> ownPath() const override;
    bool exists(const QString &path) const override;
    bool start(const QString &program, const QStringList &arguments, const QString &folder) override;
    void messageBox(const QString &caption, const QString &text) override;

private:
    std::function<void(const QString &caption, const QString &text)> _box;
};

// PKEXEC_UID, else SUDO_UID, else the real user; a variable that is set but
// not a plain decimal user id gives none.
std::optional<UserId> invokingUserFrom(const QProcessEnvironment &environment, UserId realUser);

// The owner of the leading process of seat0's active session when that
// session is graphical (x11, wayland or mir), read from logind's runtime
// folder and the process folder.
std::optional<UserId> graphicalSessionOwner(const QString &logindFolder = QStringLiteral("/run/systemd"),
                                            const QString &processFolder = QStringLiteral("/proc"));

} // namespace platform
