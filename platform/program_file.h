#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

class QProcess;

namespace platform {

// A program file opened once. Its bytes are read through this descriptor and
// its process is started from the same descriptor, so a file renamed over
// the path after the check is never the one that runs.
class ProgramFile {
public:
    // Not open when the path is a link, no regular file or unreadable.
    explicit ProgramFile(const QString &path);
    ~ProgramFile();
    ProgramFile(const ProgramFile &) = delete;
    ProgramFile &operator=(const ProgramFile &) = delete;

    bool isOpen() const { return _fd >= 0; }
    // True for a file of this user that nobody may write to.
    bool readOnlyAndOurs() const;
    // The whole content, read from the start; none on a read failure.
    std::optional<QByteArray> readAll() const;
    // QProcess::start and startDetached with this file as the program (the
    // process's program, arguments and channels are set by the caller).
    void start(QProcess &process, const QStringList &arguments) const;
    bool startDetached(QProcess &process, qint64 *processId) const;

private:
    int _fd = -1;
};

// Makes `folder` (and its parents) as needed and gives its resolved path
// when it is a folder of this user that no other account can write to or
// replace: it is this user's and closed to others, and every folder above
// it belongs to this user or the system and is writable by no one else
// unless it is sticky (as /tmp is). None otherwise.
std::optional<QString> ensurePrivateFolder(const QString &folder);

} // namespace platform
