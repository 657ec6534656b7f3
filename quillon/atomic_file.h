#pragma once

// Whole-file saves that never leave a half-written file behind, and reads
// that never follow a symbolic link planted in the data folder.

#include "errors.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class FileError : public UserError {
public:
    enum class Reason {
        SymbolicLink,   // a link in place of the file, its sibling or a folder on the way
        OutsideRoot,    // the path does not lie inside the folder it must stay in
        SiblingExists,  // exclusive creation found the sibling already there
        NotRegularFile, // a folder, device or pipe in place of the file
        MissingFolder,  // a folder on the way does not exist
        TooLarge,       // a read past its cap
        Io,             // the system refused
        Closed,         // the store's saver went away before this save's turn
    };

    FileError(Reason reason, const QString &text, const QString &detail = {});
    Reason reason() const noexcept { return _reason; }
    // For diagnostics only (system error text, path); never shown as is.
    const QString &detail() const noexcept { return _detail; }

private:
    Reason _reason;
    QString _detail;
};

// True when parseStrictJson accepts the bytes (with no size cap of its own).
bool isStrictJsonText(const QByteArray &bytes);

struct AtomicWriteOptions {
    // The folder the file must resolve inside. Every folder below it on the
    // way to the file must be a real folder, not a link; the root itself is
    // the caller's and is taken as it is. Empty: the file's own folder.
    QString root;
    // The sibling written first and renamed over the file: ".tmp", ".new", ".part".
    QString siblingSuffix = QStringLiteral(".tmp");
    // Refuse when the sibling already exists, instead of replacing a stale one.
    bool exclusiveSibling = false;
    // Mode of the new file, before the umask.
    unsigned permissions = 0666;

    // Before the file is replaced, a copy of its old content goes to
    // backupPath when it is parsable and to damagedPath when it is not (each
    // inside the same root; an empty path skips that copy).
    QString backupPath;
    QString damagedPath;
    // Empty: parsable means isStrictJsonText.
    std::function<bool(const QByteArray &)> isParsable;

    // Tests only: runs after the sibling is written and synced, just before
    // the rename.
    std::function<void()> beforeRename;
};

// Writes the sibling, flushes and syncs it, renames it over the file and
// syncs the folder. On failure the old file is untouched and the sibling is
// removed (unless it was never ours). Throws FileError.
void writeFileAtomically(const QString &path, const QByteArray &bytes, const AtomicWriteOptions &options = {});

// Reads a regular file that is not a link, inside `root` (empty: its own
// folder) under the same rules as the write. Absent file: nullopt. A file
// larger than maxBytes throws FileError (TooLarge).
std::optional<QByteArray> readFileNoLinks(const QString &path, qint64 maxBytes, const QString &root = {});

// What a look at a path tells without opening anything: which file stands
// there (or the error of the look), its length, times and mode. Two stamps
// that are equal are taken to mean unchanged content, except for a file
// changed just before the look: a file's times move in steps of the file
// system's clock (whole seconds on some), so a file written again within the
// same step, to the same length, would keep its stamp.
struct FileStamp {
    int error = 0; // errno of the look; 0 when something is at the path
    quint64 device = 0, inode = 0;
    qint64 size = 0, modified = 0, changed = 0; // times in nanoseconds
    unsigned mode = 0;
    bool operator==(const FileStamp &) const = default;

    // The path itself, a link not followed.
    static FileStamp of(const QString &path);
    // Whether the file changed too shortly before `now` (the system's wall
    // clock, in nanoseconds) for the stamp to vouch for its content.
    bool recent(qint64 now) const;
};

// Runs the saves of one store one after another, each starting only when the
// one before it has finished, in the order they were asked for.
//
// A save that writes synchronously cannot overlap another on the one event
// loop, so it needs none of this. A save that awaits something between taking
// its snapshot and writing does: without the queue a later save could finish
// first and then be overwritten by the older content. A failed job does not
// stop the ones after it; its failure goes to its own caller. When the saver
// is destroyed, jobs still waiting for their turn fail with FileError
// (Closed); the job running keeps running.
class SerialSaver : public QObject {
    Q_OBJECT
public:
    using Job = std::function<QCoro::Task<>()>;

    explicit SerialSaver(QObject *parent = nullptr);
    ~SerialSaver() override;

    // Idle: the job starts at once, inside this call.
    QCoro::Task<> run(Job job);
    bool busy() const { return _state->busy; }

private:
    struct Waiter {
        std::coroutine_handle<> handle;
        bool abandoned = false;
    };
    struct State {
        bool busy = false;
        bool closed = false;
        std::deque<Waiter *> queue;
        Waiter *handedOver = nullptr;
    };
    struct Turn;

    // Static: the saver may be gone by the time a job ends.
    static void release(SerialSaver *self, const std::shared_ptr<State> &state);

    std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace quillon
