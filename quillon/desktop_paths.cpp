/*
 * Chooses the app's data folder and guards the installation and the profile with flock locks held
 * by move-only owners. Both acquire functions follow the same path: resolve the folder's links,
 * refuse a lock path that is a link, open the file, lock it without waiting, then hand the
 * descriptor to the returned object. The lock lasts until that object is closed, assigned over or
 * destroyed, so the caller must keep it alive. Failures along the way are thrown as UserError.
 */
#include "desktop_paths.h"
#include "toolkit_errors.h"

#include "errors.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon {

namespace {

const QString kUpdateInProgress =
    QStringLiteral("Пелликор обновляется. Дождитесь завершения и откройте его снова.");
const QString kUnsafeInstallationLock = QStringLiteral("Небезопасная блокировка установки");
const QString kUnsafeProfileLock = QStringLiteral("Небезопасный файл блокировки профиля");
const QString kProfileBusy = QStringLiteral(
    "Этот профиль уже открыт другим окном или фоновым узлом. Используйте пульт; второй агент не запущен.");

[[noreturn]] void failSystem(const QString &path, int error)
{
    throw UserError(path + QStringLiteral(": ") + systemErrorWording(error));
}

// lstat examines the link itself, not its target. A path that can't be examined, such as a lock
// file not yet created, counts as no link, and the open that follows reports any real error.
bool isSymbolicLink(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Opens for appending (created when missing, never truncated). O_NOFOLLOW keeps
// a link planted after the check from being followed.
int openLockFile(const QString &path, const QString &linkMessage)
{
    // O_CLOEXEC keeps programs started by exec from inheriting the descriptor, which could hold
    // the lock after this process ends.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            throw UserError(linkMessage);
        failSystem(path, error);
    }
    return fd;
}

// Takes the lock without waiting; on refusal the handle is closed.
void lockOrClose(int fd, int operation, const QString &path, const QString &busyMessage)
{
    int result;
    do {
        result = ::flock(fd, operation | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0)
        return;
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    // flock belongs to the open file, not the process, so a second conflicting acquire within this
    // process is refused too.
    if (error == EWOULDBLOCK)
        throw UserError(busyMessage);
    failSystem(path, error);
}

// The -1 makes repeated closing harmless. The lock file stays on disk: removing it would let a
// newcomer lock a fresh file while another process still holds the old one.
void release(int &fd)
{
    if (fd < 0)
        return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
}

} // namespace

QString desktopDataPath(const QString &applicationSupportPath, const QProcessEnvironment &environment)
{
    const QString dataDir = environment.value(QStringLiteral("BRENNIK_DATA_DIR"));
    // A variable set to an empty string counts as unset.
    if (!dataDir.isEmpty())
        return dataDir;
    const QString local = environment.value(QStringLiteral("LOCALAPPDATA"));
    if (!local.isEmpty()) {
        // Both "/data" and "/data/" give "/data/ZelvoraNetwork".
        const QString separator = local.endsWith(QDir::separator()) ? QString() : QString(QDir::separator());
        return local + separator + QStringLiteral("ZelvoraNetwork");
    }
    return applicationSupportPath;
}

InstallationOwnership::~InstallationOwnership() { close(); }

// The source is left with -1, so its destructor can't release the lock that moved here.
InstallationOwnership::InstallationOwnership(InstallationOwnership &&other) noexcept
    : _fd(std::exchange(other._fd, -1)), _lockPath(std::move(other._lockPath))
{
}

InstallationOwnership &InstallationOwnership::operator=(InstallationOwnership &&other) noexcept
{
    if (this != &other) {
        close();
        _fd = std::exchange(other._fd, -1);
        _lockPath = std::move(other._lockPath);
    }
    return *this;
}

InstallationOwnership InstallationOwnership::acquire(const QString &executablePath)
{
    const QString folder = QFileInfo(executablePath).absolutePath();
    QString resolved = QFileInfo(folder).canonicalFilePath();
    if (resolved.isEmpty())
        failSystem(folder, ENOENT);
    // For "/opt/app/tool" this is "/opt/app.update.lock", outside the folder itself.
    const QString lockPath = resolved + QStringLiteral(".update.lock");
    if (isSymbolicLink(lockPath))
        throw UserError(kUnsafeInstallationLock);
    const int fd = openLockFile(lockPath, kUnsafeInstallationLock);
    // Shared, so several running copies can hold it together.
    lockOrClose(fd, LOCK_SH, lockPath, kUpdateInProgress);
    InstallationOwnership holder;
    holder._fd = fd;
    holder._lockPath = lockPath;
    return holder;
}

void InstallationOwnership::close() { release(_fd); }

ProfileOwnership::~ProfileOwnership() { close(); }

ProfileOwnership::ProfileOwnership(ProfileOwnership &&other) noexcept
    : _fd(std::exchange(other._fd, -1)), _folder(std::move(other._folder))
{
}

ProfileOwnership &ProfileOwnership::operator=(ProfileOwnership &&other) noexcept
{
    if (this != &other) {
        close();
        _fd = std::exchange(other._fd, -1);
        _folder = std::move(other._folder);
    }
    return *this;
}

ProfileOwnership ProfileOwnership::acquire(const QString &folder)
{
    std::error_code created;
    // Missing parents are created too; an existing folder is no error.
    std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), created);
    if (created)
        failSystem(folder, created.value());
    // Resolving links makes different routes to one profile meet at the same lock file.
    const QString resolved = QFileInfo(folder).canonicalFilePath();
    if (resolved.isEmpty())
        failSystem(folder, ENOENT);
    const QString lockPath = resolved + QStringLiteral("/host-owner.lock");
    if (isSymbolicLink(lockPath))
        throw UserError(kUnsafeProfileLock);
    const int fd = openLockFile(lockPath, kUnsafeProfileLock);
    lockOrClose(fd, LOCK_EX, lockPath, kProfileBusy);
    ProfileOwnership holder;
    holder._fd = fd;
    holder._folder = resolved;
    return holder;
}

void ProfileOwnership::close() { release(_fd); }

} // namespace quillon
