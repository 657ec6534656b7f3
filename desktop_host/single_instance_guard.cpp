/*
 * Lets one copy run per data folder and has later copies bring its window forward. The folder's
 * full path is hashed, and the hash names a lock file and a local socket in a folder private to
 * the user. check() must come first: the copy that gets the lock may then listen through
 * markWindow(), while one that finds it taken connects to the socket. There the listening side
 * speaks first with a JSON line, the other compares mark and program path, sends the activate line
 * and reads "1" or "0".
 */
#include "single_instance_guard.h"

#include "platform/folders.h"
#include "quillon/errors.h"
#include "quillon/json_types.h"
#include "quillon/strict_json.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QWidget>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop_host {

using quillon::Json;

namespace {

constexpr int kMaxFullPathUnits = 32767;
constexpr qint64 kMaxHelloBytes = 65536;
const char kActivate[] = "activate\n";

// lstat judges a link itself, not its target, so a link is refused. The mask 077 demands no rights
// for group or others: 0700 passes, 0750 does not.
bool privateFolder(const QString &folder)
{
    struct stat info {};
    return lstat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode)
           && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// Never below 0, since the socket's wait functions take -1 as no limit at all.
int remaining(const QElapsedTimer &timer, int limitMs) { return int(std::max<qint64>(0, limitMs - timer.elapsed())); }

// One line of at most kMaxHelloBytes within the time limit.
std::optional<QByteArray> readLine(QLocalSocket &socket, const QElapsedTimer &timer, int limitMs)
{
    while (!socket.canReadLine()) {
        if (socket.bytesAvailable() > kMaxHelloBytes || remaining(timer, limitMs) == 0)
            return std::nullopt;
        if (!socket.waitForReadyRead(remaining(timer, limitMs)))
            return std::nullopt;
    }
    // A line longer than the limit comes back without its newline and is refused below.
    QByteArray line = socket.readLine(kMaxHelloBytes);
    if (!line.endsWith('\n'))
        return std::nullopt;
    line.chop(1);
    return line;
}

// The first copy's answer names the same profile and program; anything
// malformed counts as no answer.
bool isMatchingAnswer(const QByteArray &hello, quint64 mark, const QString &imagePath)
{
    // Two copies that both failed to learn their own path would otherwise match on empty text.
    if (imagePath.isEmpty())
        return false;
    try {
        const Json record =
            quillon::parseStrictJson(std::string_view(hello.constData(), std::size_t(hello.size())), kMaxHelloBytes);
        const quillon::RecordReader reader(record);
        reader.requireExactKeys({"window", "profile", "image"});
        return reader.integer("window", 0, 1) == 1
               && reader.text("profile", kMaxFullPathUnits) == QString::number(mark)
               && reader.text("image", kMaxFullPathUnits) == imagePath;
    } catch (const quillon::FormatError &) {
        return false;
    }
}

} // namespace

QString guardDataFolderText(const QProcessEnvironment &environment)
{
    // A variable that is set but empty counts as not set.
    const QString data = environment.value(QStringLiteral("BRENNIK_DATA_DIR"));
    if (!data.isEmpty())
        return data;
    // The folder the host keeps its own files under; with no such folder at
    // all, the name alone.
    return platform::localAppDataFolder(environment) + QStringLiteral("/ZelvoraNetwork");
}

// Works on the text alone, so links are not resolved and the folder need not exist. "data/../x/"
// in /home/u becomes /home/u/x/. A closing slash is kept, so /a/b and /a/b/ give two different
// profiles.
std::optional<QString> guardFullPath(const QString &text, const QString &workingFolder)
{
    if (text.isEmpty())
        return std::nullopt;
    const QString joined = text.startsWith(QLatin1Char('/')) ? text : workingFolder + QLatin1Char('/') + text;
    QStringList parts;
    for (const QString &part : joined.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // A ".." at the root stays at the root.
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts << part;
    }
    QString full = QLatin1Char('/') + parts.join(QLatin1Char('/'));
    // The root already ends in its slash and gets no second one.
    if (!parts.isEmpty() && joined.endsWith(QLatin1Char('/')))
        full += QLatin1Char('/');
    if (full.size() > kMaxFullPathUnits)
        return std::nullopt;
    return full;
}

// This is FNV-1a taken over whole UTF-16 units instead of bytes, wrapping at 64 bits. The lock and
// socket names come from it, so copies that compute it differently would not find each other.
quint64 profileHash(const QString &fullPath)
{
    quint64 hash = 14695981039346656037ULL;
    // Folder names are case-sensitive here: /x/Data and /x/data are two
    // profiles, so every unit is hashed as it is.
    for (const QChar unit : fullPath) {
        hash ^= unit.unicode();
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Keeps the mark in the greeting from being 0. The file names use the hash itself, so both copies
// must apply this in the same place.
quint64 profileMark(quint64 hash) { return hash == 0 ? 1 : hash; }

QString guardName(quint64 hash) { return QStringLiteral("Pellicor.Control.") + QString::number(hash); }

QString SingleInstanceGuard::runtimeFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && privateFolder(runtime))
        return QDir::cleanPath(runtime);
    // The user id gives each user a name of their own in the shared temporary folder. The result
    // of mkdir is not looked at, because the folder may exist from an earlier run; privateFolder()
    // decides either way.
    const QString folder = QDir::tempPath() + QStringLiteral("/pellicor-control-") + QString::number(geteuid());
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    return privateFolder(folder) ? folder : QString();
}

SingleInstanceGuard::SingleInstanceGuard(QString imagePath, GuardTiming timing, QObject *parent)
    : QObject(parent), _imagePath(std::move(imagePath)), _timing(timing)
{
}

SingleInstanceGuard::~SingleInstanceGuard() { close(); }

SingleInstanceGuard::Result SingleInstanceGuard::check(const QProcessEnvironment &environment)
{
    const std::optional<QString> full = guardFullPath(guardDataFolderText(environment), QDir::currentPath());
    if (!full)
        return Result::Failed;
    const quint64 hash = profileHash(*full);
    _mark = profileMark(hash);
    const QString folder = runtimeFolder();
    if (folder.isEmpty())
        return Result::Failed;
    const QString base = folder + QLatin1Char('/') + guardName(hash);
    _socketPath = base;
    // O_NOFOLLOW makes a link at this name a failure. O_CLOEXEC keeps a started child program from
    // inheriting the descriptor and holding the lock after this one ends.
    const int fd = ::open(QFile::encodeName(base + QStringLiteral(".lock")).constData(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Result::Failed;
    // The lock belongs to the open descriptor, not to the file's existence: the system drops it
    // when the process ends, even by a crash, and a leftover file blocks nobody. _lockFd must
    // therefore stay open.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        _lockFd = fd;
        return Result::First;
    }
    // Saved at once, as close() may change errno.
    const int error = errno;
    ::close(fd);
    // Only this value means that the lock is held elsewhere; other errors say nothing about a
    // first copy.
    if (error != EWOULDBLOCK)
        return Result::Failed;
    return findFirstCopy(base);
}

// Tries again because the first copy takes its lock well before it listens. A wrong or missing
// greeting also leads to another try, but once the activate line is sent the result is final.
SingleInstanceGuard::Result SingleInstanceGuard::findFirstCopy(const QString &socketPath)
{
    QElapsedTimer search;
    search.start();
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(remaining(search, _timing.searchMs))) {
            // The first copy's window tells what it is; only the same mark and
            // the same program are asked to come to the front.
            const std::optional<QByteArray> hello = readLine(socket, search, _timing.searchMs);
            if (hello && isMatchingAnswer(*hello, _mark, _imagePath)) {
                // The request has its own time limit, shared by the write and the reply, so a long
                // search does not shorten it.
                QElapsedTimer send;
                send.start();
                socket.write(kActivate);
                if (!socket.waitForBytesWritten(remaining(send, _timing.sendTimeoutMs)))
                    return Result::Failed;
                const std::optional<QByteArray> reply = readLine(socket, send, _timing.sendTimeoutMs);
                return reply && *reply == "1" ? Result::Activated : Result::Failed;
            }
        }
        socket.abort();
        // Stops when the pause would end past the limit: with searchMs 1000 and pauseMs 100, a try
        // ending at 900 is followed by another, one ending at 920 is the last.
        if (search.elapsed() + _timing.pauseMs > _timing.searchMs)
            return Result::Failed;
        QThread::msleep(_timing.pauseMs);
    }
}

void SingleInstanceGuard::markWindow(QWidget *window)
{
    if (!window)
        return;
    // The callback may outlive the window, so it holds a QPointer and reports false, sent as "0",
    // once the window is gone.
    listen([window = QPointer<QWidget>(window)] {
        if (!window)
            return false;
        // Also shows a window that was hidden and restores a minimized one.
        window->showNormal();
        window->raise();
        window->activateWindow();
        return window->isVisible();
    });
}

void SingleInstanceGuard::listen(std::function<bool()> bringToFront)
{
    // Without the lock the socket name may be a running copy's, and removing it below would cut
    // that copy off.
    if (_lockFd < 0 || _server)
        return;
    _bringToFront = std::move(bringToFront);
    // Holding the lock makes any socket left at this name a dead copy's.
    QLocalServer::removeServer(_socketPath);
    _server = std::make_unique<QLocalServer>();
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server.get(), &QLocalServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so all are taken.
        while (QLocalSocket *socket = _server->nextPendingConnection())
            answer(socket);
    });
    // The lock is kept when listening fails: later copies still do not start, but their search
    // ends in Failed.
    if (!_server->listen(_socketPath))
        _server.reset();
}

void SingleInstanceGuard::answer(QLocalSocket *socket)
{
    // Each socket deletes itself once its connection ends.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    Json hello = Json::object();
    hello["window"] = 1;
    // Sent as text, since a JSON reader that keeps numbers as doubles would lose digits of a
    // 64-bit value.
    hello["profile"] = std::to_string(_mark);
    hello["image"] = _imagePath.toStdString();
    socket->write(QByteArray::fromStdString(hello.dump()) + '\n');
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // The line may arrive in pieces; an unfinished one waits for the next signal unless it has
        // outgrown the limit.
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > kMaxHelloBytes)
                socket->abort();
            return;
        }
        const QByteArray line = socket->readLine(kMaxHelloBytes);
        bool raised = false;
        // The line still has its newline here, as kActivate does.
        if (line == kActivate && _bringToFront)
            raised = _bringToFront();
        socket->write(raised ? "1\n" : "0\n");
        // Sends what is still waiting to be written before it disconnects, so the answer is not
        // lost.
        socket->disconnectFromServer();
    });
}

// The socket goes before the lock. In the other order a new first copy could already be listening
// under this name while the old server was still removing it.
void SingleInstanceGuard::close()
{
    if (_server) {
        _server->close();
        _server.reset();
    }
    if (_lockFd >= 0) {
        ::close(_lockFd);
        _lockFd = -1;
    }
}

} // namespace desktop_host
