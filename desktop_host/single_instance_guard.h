#pragma once

#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;
class QWidget;

namespace desktop_host {

// The data folder text the guard hashes: BRENNIK_DATA_DIR when set and not
// empty, else "/ZelvoraNetwork" under the local application data folder the
// host derives (LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share); with
// none of these, "/ZelvoraNetwork" alone.
QString guardDataFolderText(const QProcessEnvironment &environment);

// The text made absolute against the working folder: "." and ".." and
// doubled separators are folded, links are not resolved and a trailing
// separator stays. Empty optional when the result is empty or longer than
// 32,767 UTF-16 units.
std::optional<QString> guardFullPath(const QString &text, const QString &workingFolder);

// 64-bit FNV-1a over the UTF-16 units of the full path, as they are.
quint64 profileHash(const QString &fullPath);
// The hash, or 1 for the hash 0.
quint64 profileMark(quint64 hash);
// "Pellicor.Control." followed by the hash in decimal.
QString guardName(quint64 hash);

struct GuardTiming {
    int searchMs = 5000;
    int pauseMs = 50;
    int sendTimeoutMs = 2500;
};

// Keeps a console build to one copy per data folder and user. The first
// copy holds an exclusive lock on "<name>.lock" in the user's runtime
// folder and, once its window is marked, answers on a local socket of the
// same name: it tells its profile mark and program path, and on "activate"
// brings its window to the front. A later copy finds that socket, checks
// mark and program path, and asks for the window.
class SingleInstanceGuard : public QObject {
    Q_OBJECT
public:
    enum class Result { First, Activated, Failed };

    explicit SingleInstanceGuard(QString imagePath, GuardTiming timing = {}, QObject *parent = nullptr);
    ~SingleInstanceGuard() override;

    // Blocks for at most the search and send limits (before the event loop runs).
    Result check(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    // First copy: from now on later copies find this window; activation
    // restores it and brings it to the front.
    void markWindow(QWidget *window);
    // The same with what activation does given; true when it succeeded.
    void listen(std::function<bool()> bringToFront);
    void close();

    quint64 mark() const { return _mark; }
    bool holdsLock() const { return _lockFd >= 0; }

    // The per-user folder of the lock and the socket; empty when it cannot
    // be made private to this user.
    static QString runtimeFolder();

private:
    Result findFirstCopy(const QString &socketPath);
    void answer(QLocalSocket *socket);

    QString _imagePath;
    GuardTiming _timing;
    quint64 _mark = 0;
    int _lockFd = -1;
    QString _socketPath;
    std::unique_ptr<QLocalServer> _server;
    std::function<bool()> _bringToFront;
};

} // namespace desktop_host
