#include "program_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The child finds the file under this descriptor number, which survives
// the exec because the copy is made without close-on-exec.
class InheritedCopy {
public:
    explicit InheritedCopy(int fd) : _fd(::fcntl(fd, F_DUPFD, 3)) {}
    ~InheritedCopy()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    InheritedCopy(const InheritedCopy &) = delete;
    InheritedCopy &operator=(const InheritedCopy &) = delete;
    QString path() const { return QStringLiteral("/proc/self/fd/") + QString::number(_fd); }
    bool valid() const { return _fd >= 0; }

private:
    int _fd;
};

bool safeFolder(const struct stat &info)
{
    const bool owner = info.st_uid == geteuid() || info.st_uid == 0;
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return S_ISDIR(info.st_mode) && owner && (!othersWrite || (info.st_mode & S_ISVTX) != 0);
}

} // namespace

ProgramFile::ProgramFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return;
    }
    _fd = fd;
}

ProgramFile::~ProgramFile()
{
    if (_fd >= 0)
        ::close(_fd);
}

bool ProgramFile::readOnlyAndOurs() const
{
    struct stat info {};
    return _fd >= 0 && ::fstat(_fd, &info) == 0 && info.st_uid == geteuid()
           && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

std::optional<QByteArray> ProgramFile::readAll() const
{
    if (_fd < 0)
        return std::nullopt;
    QByteArray bytes;
    char chunk[65'536];
    off_t offset = 0;
    while (true) {
        const ssize_t read = ::pread(_fd, chunk, sizeof chunk, offset);
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return std::nullopt;
        if (read == 0)
            return bytes;
        bytes.append(chunk, qsizetype(read));
        offset += read;
    }
}

void ProgramFile::start(QProcess &process, const QStringList &arguments) const
{
    const InheritedCopy copy(_fd);
    // A path that names nothing makes the start fail the usual way.
    process.start(copy.valid() ? copy.path() : QStringLiteral("/proc/self/fd/-1"), arguments);
}

bool ProgramFile::startDetached(QProcess &process, qint64 *processId) const
{
    const InheritedCopy copy(_fd);
    if (!copy.valid())
        return false;
    process.setProgram(copy.path());
    return process.startDetached(processId);
}

std::optional<QString> ensurePrivateFolder(const QString &folder)
{
    if (!QDir().mkpath(folder))
        return std::nullopt;
    const QString resolved = QFileInfo(folder).canonicalFilePath();
    if (resolved.isEmpty())
        return std::nullopt;
    const QByteArray path = QFile::encodeName(resolved);
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        return std::nullopt;
    if ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return std::nullopt;
    for (QString above = QFileInfo(resolved).absolutePath();; above = QFileInfo(above).absolutePath()) {
        if (::lstat(QFile::encodeName(above).constData(), &info) != 0 || !safeFolder(info))
            return std::nullopt;
        if (QFileInfo(above).isRoot())
            return resolved;
    }
}

} // namespace platform
