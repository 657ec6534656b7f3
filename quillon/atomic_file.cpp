/*
 * Replaces whole files through a sibling and a rename, reads files without following links, and
 * lines up asynchronous saves. A save and a read both start by turning the path into an open
 * folder descriptor plus a last name, and the file itself is then reached relative to that
 * descriptor. System failures become FileError, with a Russian sentence for the user and the path
 * and system wording kept apart as detail. The saver at the end knows nothing of files: it passes
 * one turn from coroutine to coroutine through a shared state that the coroutines also hold, so a
 * running job can outlive the saver object.
 */
#include "atomic_file.h"
#include "toolkit_errors.h"

#include "strict_json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon {

FileError::FileError(Reason reason, const QString &text, const QString &detail)
    : UserError(text), _reason(reason), _detail(detail)
{
}

// The size limit handed to the parser is the length of the bytes themselves, so it cannot be
// exceeded. Only a FormatError means "not JSON"; another exception passes through to the caller.
bool isStrictJsonText(const QByteArray &bytes)
{
    try {
        parseStrictJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                        static_cast<std::size_t>(bytes.size()));
        return true;
    } catch (const FormatError &) {
        return false;
    }
}

// ---------------------------------------------------------------- paths

namespace {

enum class Action { Save, Read };

QString failureText(Action action, FileError::Reason reason)
{
    const QString head = action == Action::Save ? QStringLiteral("Не удалось сохранить файл: ")
                                                : QStringLiteral("Не удалось прочитать файл: ");
    // There is no default label, so a compiler with switch warnings can point at a Reason added
    // without a text. The return after the switch covers values outside the enumerators.
    switch (reason) {
    case FileError::Reason::SymbolicLink:
        return head + QStringLiteral("вместо файла или папки стоит символическая ссылка");
    case FileError::Reason::OutsideRoot:
        return head + QStringLiteral("путь выходит за пределы своей папки");
    case FileError::Reason::SiblingExists:
        return head + QStringLiteral("временный файл уже существует");
    case FileError::Reason::NotRegularFile:
        return head + QStringLiteral("на месте файла находится не обычный файл");
    case FileError::Reason::MissingFolder:
        return head + QStringLiteral("папка не найдена");
    case FileError::Reason::TooLarge:
        return head + QStringLiteral("файл слишком большой");
    case FileError::Reason::Io:
        return head + (action == Action::Save ? QStringLiteral("ошибка записи на диск")
                                              : QStringLiteral("ошибка чтения с диска"));
    case FileError::Reason::Closed:
        return head + QStringLiteral("хранилище закрыто");
    }
    return head;
}

// Zero in `error` means that no system call failed, and the detail is then the path alone. Callers
// hand over errno as a value, so the string work here cannot change it.
[[noreturn]] void fail(Action action, FileError::Reason reason, const QString &path, int error = 0)
{
    QString detail = path;
    if (error)
        detail += QStringLiteral(": ") + systemErrorWording(error);
    throw FileError(reason, failureText(action, reason), detail);
}

// Owns one descriptor, with -1 for none. The declared move operations rule out copying, so two
// objects do not close the same number.
class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        // Without this check a self-move would close the descriptor and leave -1 behind.
        if (this != &other) {
            reset();
            _fd = std::exchange(other._fd, -1);
        }
        return *this;
    }
    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    void reset()
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }
    // Close that reports a failure (a delayed write error shows up here).
    int closeChecked() { return ::close(std::exchange(_fd, -1)); }

private:
    int _fd;
};

// The folder that holds a file, opened by walking down from the root one
// component at a time, never following a link below the root. Everything
// after this works relative to the folder's descriptor, so a link swapped
// in during the save is not followed either.
struct Location {
    Fd folder;
    QByteArray name;   // the file's last component
    QString path;      // cleaned absolute path, for diagnostics
};

// Works on the text of the path alone: "/data/app/../x" becomes "/data/x" before any comparison
// with the root, and links are not resolved. A relative path is taken from the current directory.
QString absoluteClean(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Compares the path with the root, opens the root, then opens each folder in between. For root
// "/data/app" and path "/data/app/sub/a.json" there are 2 and 4 parts, so the walk opens just
// parts[2], "sub", and parts[3] becomes the name.
Location locate(Action action, const QString &path, const QString &root)
{
    Location location;
    location.path = absoluteClean(path);
    const QStringList parts = location.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The path "/" has no components and so no file name.
    if (parts.isEmpty())
        fail(action, FileError::Reason::NotRegularFile, location.path);

    // With an empty root the file's own folder takes that role, so the walk below has no steps and
    // links in the folder's path are followed by the plain open.
    const QString rootPath = root.isEmpty() ? QFileInfo(location.path).path() : absoluteClean(root);
    const QStringList rootParts = rootPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Component by component: "/data/app" does not hold "/data/application".
    if (parts.size() <= rootParts.size())
        fail(action, FileError::Reason::OutsideRoot, location.path);
    // The length check above keeps parts[i] in range here and leaves at least one component for
    // the file name.
    for (qsizetype i = 0; i < rootParts.size(); ++i) {
        if (parts[i] != rootParts[i])
            fail(action, FileError::Reason::OutsideRoot, location.path);
    }

    location.folder = Fd(::open(QFile::encodeName(rootPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!location.folder.valid()) {
        // Saved at once, because later calls may overwrite errno.
        const int error = errno;
        fail(action, error == ENOENT ? FileError::Reason::MissingFolder : FileError::Reason::Io, rootPath, error);
    }
    for (qsizetype i = rootParts.size(); i + 1 < parts.size(); ++i) {
        const QByteArray component = QFile::encodeName(parts[i]);
        Fd next(::openat(location.folder.get(), component.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            const int error = errno;
            struct stat info {};
            // The error of the refused open does not reliably tell a link from an ordinary file,
            // so the entry itself is examined. If neither explains the refusal, the saved error
            // decides.
            if (::fstatat(location.folder.get(), component.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(info.st_mode))
                    fail(action, FileError::Reason::SymbolicLink, location.path);
                if (!S_ISDIR(info.st_mode))
                    fail(action, FileError::Reason::NotRegularFile, location.path);
            }
            fail(action, error == ENOENT ? FileError::Reason::MissingFolder : FileError::Reason::Io, location.path,
                 error);
        }
        // The move closes the parent folder, so the walk does not pile up descriptors.
        location.folder = std::move(next);
    }
    location.name = QFile::encodeName(parts.last());
    return location;
}

// What stands at a name in the folder: nothing, a regular file, or a refusal.
bool existingRegularFile(Action action, const Location &location, const QByteArray &name)
{
    struct stat info {};
    // The look is at the entry itself, so a link whose target is missing is refused as a link and
    // not taken for an absent file.
    if (::fstatat(location.folder.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return false;
        fail(action, FileError::Reason::Io, location.path, error);
    }
    if (S_ISLNK(info.st_mode))
        fail(action, FileError::Reason::SymbolicLink, location.path);
    if (!S_ISREG(info.st_mode))
        fail(action, FileError::Reason::NotRegularFile, location.path);
    return true;
}

// Reads an open regular file up to `cap` bytes; more than that is TooLarge.
QByteArray readAll(Action action, int fd, const QString &path, qint64 cap)
{
    // The check is made on the open descriptor, so it describes the very file that is read,
    // whatever happens to its name meanwhile.
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        fail(action, FileError::Reason::Io, path, errno);
    if (!S_ISREG(info.st_mode))
        fail(action, FileError::Reason::NotRegularFile, path);
    // A negative cap means no limit. With a cap of 100, a file of 100 bytes passes and one of 101
    // is refused before anything is read.
    if (cap >= 0 && info.st_size > cap)
        fail(action, FileError::Reason::TooLarge, path);
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail(action, FileError::Reason::Io, path, errno);
        }
        if (got == 0)
            break;
        // The file may grow after the size check.
        if (cap >= 0 && bytes.size() + got > cap)
            fail(action, FileError::Reason::TooLarge, path);
        bytes.append(buffer, got);
    }
    return bytes;
}

// Fetches the old content for the backup copy, without a size limit. The non-blocking open returns
// even for a pipe, which readAll then refuses as not regular.
QByteArray readExisting(Action action, const Location &location)
{
    Fd fd(::openat(location.folder.get(), location.name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        const int error = errno;
        fail(action, error == ELOOP ? FileError::Reason::SymbolicLink : FileError::Reason::Io, location.path, error);
    }
    return readAll(action, fd.get(), location.path, -1);
}

// One write may take fewer bytes than asked: if 6 of 10 are taken, the next round starts at offset
// 6 with 4 left. An interrupted call is repeated from the same place.
void writeAll(int fd, const QByteArray &bytes, const QString &path)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t put = ::write(fd, data, static_cast<size_t>(left));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            fail(Action::Save, FileError::Reason::Io, path, errno);
        }
        data += put;
        left -= put;
    }
}

} // namespace

// ---------------------------------------------------------------- write and read

void writeFileAtomically(const QString &path, const QByteArray &bytes, const AtomicWriteOptions &options)
{
    const Location location = locate(Action::Save, path, options.root);
    // Also a check: a link, folder or device at the target throws here, before anything on disk
    // has changed.
    const bool hadOld = existingRegularFile(Action::Save, location, location.name);
    // The sibling stands in the same folder as the file ("a.json" gives "a.json.tmp"), as a rename
    // cannot cross file systems.
    const QByteArray sibling = location.name + QFile::encodeName(options.siblingSuffix);
    const bool siblingThere = existingRegularFile(Action::Save, location, sibling);
    if (siblingThere && options.exclusiveSibling)
        fail(Action::Save, FileError::Reason::SiblingExists, location.path);

    if (hadOld && (!options.backupPath.isEmpty() || !options.damagedPath.isEmpty())) {
        const QByteArray old = readExisting(Action::Save, location);
        const bool parsable = options.isParsable ? options.isParsable(old) : isStrictJsonText(old);
        // Unparsable content goes to its own path, so a damaged file does not replace the last
        // good backup.
        const QString copyPath = parsable ? options.backupPath : options.damagedPath;
        if (!copyPath.isEmpty()) {
            // The copy may not be the file being saved.
            if (absoluteClean(copyPath) == location.path)
                fail(Action::Save, FileError::Reason::NotRegularFile, location.path);
            // The backup paths stay empty in these options, so the nested save makes no copy of
            // its own and the recursion ends after one level.
            AtomicWriteOptions copyOptions;
            copyOptions.root = options.root.isEmpty() ? QFileInfo(location.path).path() : options.root;
            copyOptions.siblingSuffix = options.siblingSuffix;
            copyOptions.permissions = options.permissions;
            // The copy is complete before the main file is touched; if it fails, the exception
            // ends this save with the old file still in place.
            writeFileAtomically(copyPath, old, copyOptions);
        }
    }

    // A stale sibling left by an interrupted save goes, so the new one is
    // created fresh with this save's mode.
    if (siblingThere && ::unlinkat(location.folder.get(), sibling.constData(), 0) != 0 && errno != ENOENT)
        fail(Action::Save, FileError::Reason::Io, location.path, errno);

    // Exclusive creation guarantees that the file written is one this call made, which is what
    // entitles the handler below to remove it.
    Fd out(::openat(location.folder.get(), sibling.constData(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(options.permissions)));
    if (!out.valid()) {
        const int error = errno;
        if (error == EEXIST) {
            // Someone else's sibling appeared since the check; never ours to remove.
            struct stat info {};
            const bool link = ::fstatat(location.folder.get(), sibling.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
                              && S_ISLNK(info.st_mode);
            fail(Action::Save, link ? FileError::Reason::SymbolicLink : FileError::Reason::SiblingExists,
                 location.path);
        }
        fail(Action::Save, error == ELOOP ? FileError::Reason::SymbolicLink : FileError::Reason::Io, location.path,
             error);
    }

    try {
        writeAll(out.get(), bytes, location.path);
        // The content must reach the disk before the rename; otherwise a crash could leave the
        // final name on an empty or partial file.
        if (::fsync(out.get()) != 0)
            fail(Action::Save, FileError::Reason::Io, location.path, errno);
        if (out.closeChecked() != 0)
            fail(Action::Save, FileError::Reason::Io, location.path, errno);
        if (options.beforeRename)
            options.beforeRename();
        if (::renameat(location.folder.get(), sibling.constData(), location.folder.get(), location.name.constData())
            != 0)
            fail(Action::Save, FileError::Reason::Io, location.path, errno);
    } catch (...) {
        // Does nothing if closeChecked has already run, since that gives up the number even when
        // the close fails. The result of the removal is ignored, so the first failure is the one
        // reported.
        out.reset();
        ::unlinkat(location.folder.get(), sibling.constData(), 0);
        throw;
    }

    // The rename is durable only once the folder is synced. Some file systems
    // cannot sync a folder at all (EINVAL); the rename itself has happened.
    if (::fsync(location.folder.get()) != 0 && errno != EINVAL)
        fail(Action::Save, FileError::Reason::Io, location.path, errno);
}

std::optional<QByteArray> readFileNoLinks(const QString &path, qint64 maxBytes, const QString &root)
{
    Location location;
    try {
        location = locate(Action::Read, path, root);
    } catch (const FileError &e) {
        // A missing folder on the way means the file is absent too; every other refusal goes on to
        // the caller.
        if (e.reason() == FileError::Reason::MissingFolder)
            return std::nullopt;
        throw;
    }
    // Non-blocking so that a pipe in place of the file cannot hold the open.
    Fd fd(::openat(location.folder.get(), location.name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ENOENT)
            return std::nullopt;
        if (error == ELOOP)
            fail(Action::Read, FileError::Reason::SymbolicLink, location.path);
        fail(Action::Read, FileError::Reason::Io, location.path, error);
    }
    return readAll(Action::Read, fd.get(), location.path, maxBytes);
}

// When the look fails, the other fields stay zero, so two looks at a path that is absent both
// times compare equal.
FileStamp FileStamp::of(const QString &path)
{
    FileStamp stamp;
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        stamp.error = errno;
        return stamp;
    }
    stamp.device = quint64(info.st_dev);
    stamp.inode = quint64(info.st_ino);
    stamp.size = qint64(info.st_size);
    stamp.modified = qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    // Kept beside the modification time because programs can set that one back, while the change
    // time still moves.
    stamp.changed = qint64(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
    stamp.mode = unsigned(info.st_mode);
    return stamp;
}

bool FileStamp::recent(qint64 now) const
{
    // Beyond the coarsest steps of the file systems in use (two seconds).
    constexpr qint64 kSettledNs = 5'000'000'000;
    // With `now` at 100 s, a file modified at 96 s is recent and one at 95 s is not. A
    // modification time ahead of the clock also counts as recent, and a failed look does not.
    return error == 0 && modified > now - kSettledNs;
}

// ---------------------------------------------------------------- serial saves

struct SerialSaver::Turn {
    std::shared_ptr<State> state;
    // Lives in the suspended coroutine's frame; the queue holds a bare pointer to it, valid until
    // that coroutine is resumed.
    Waiter waiter;

    // True means the coroutine goes on without suspending. The turn is taken right here, so the
    // next caller finds it busy and queues.
    bool await_ready()
    {
        if (state->busy)
            return false;
        state->busy = true;
        return true;
    }
    void await_suspend(std::coroutine_handle<> handle)
    {
        waiter.handle = handle;
        state->queue.push_back(&waiter);
    }
    void await_resume() const
    {
        // Thrown before the job is called and outside the try block in run, so an abandoned waiter
        // neither starts its job nor releases a turn it never had.
        if (waiter.abandoned)
            throw FileError(FileError::Reason::Closed, failureText(Action::Save, FileError::Reason::Closed));
    }
};

SerialSaver::SerialSaver(QObject *parent) : QObject(parent) {}

SerialSaver::~SerialSaver()
{
    // Set before any waiter is resumed, and read when a running job ends, to learn that the
    // saver's pointer is no longer usable.
    _state->closed = true;
    // Taken out of the state first, so nothing a resumed waiter does can disturb the loop. The
    // handed-over waiter left the queue earliest and goes back to the front.
    std::deque<Waiter *> waiting = std::exchange(_state->queue, {});
    if (_state->handedOver)
        waiting.push_front(std::exchange(_state->handedOver, nullptr));
    // The posted resume of a handed-over job dies with this object, so each
    // waiter is resumed exactly once, here.
    for (Waiter *waiter : waiting) {
        waiter->abandoned = true;
        waiter->handle.resume();
    }
}

QCoro::Task<> SerialSaver::run(Job job)
{
    // After the first suspension the saver may be gone, so the coroutine relies on its own share
    // of the state and not on members.
    std::shared_ptr<State> state = _state;
    SerialSaver *self = this;
    // A named awaiter: GCC 12 destroys a braced temporary in co_await twice.
    Turn turn{state, {}};
    co_await turn;
    std::exception_ptr failure;
    try {
        co_await job();
    } catch (...) {
        // Held back until the turn has been released, so a failing job still lets the next one
        // run.
        failure = std::current_exception();
    }
    release(state->closed ? nullptr : self, state);
    if (failure)
        std::rethrow_exception(failure);
}

void SerialSaver::release(SerialSaver *self, const std::shared_ptr<State> &state)
{
    // With the saver gone there is no object to post through, and its destructor has already
    // emptied the queue.
    if (!self || state->queue.empty()) {
        state->busy = false;
        return;
    }
    // The turn passes on from the event loop, not from inside the job that
    // just ended, so a long queue does not nest.
    Waiter *next = state->queue.front();
    state->queue.pop_front();
    // The waiter is now outside the queue but not yet resumed; this pointer lets the destructor
    // still find it. `busy` stays true meanwhile, so a save requested in the gap queues up behind
    // it.
    state->handedOver = next;
    QMetaObject::invokeMethod(
        self,
        [state, next] {
            // Cleared before the resume: the job may finish inside that call and hand the turn to
            // another waiter, whose pointer a later reset would wipe out.
            state->handedOver = nullptr;
            next->handle.resume();
        },
        Qt::QueuedConnection);
}

} // namespace quillon
