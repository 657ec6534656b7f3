#include "elevation.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace platform {

namespace {

// Whole-text match: QRegularExpression's $ would also pass a final line feed.
bool whole(const QString &text, const QString &pattern)
{
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    return re.match(text).hasMatch();
}

std::optional<UserId> userId(const QString &text)
{
    if (!whole(text, QStringLiteral("[0-9]{1,10}")))
        return std::nullopt;
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    if (!ok || value >= 0xFFFFFFFFull)
        return std::nullopt;
    return UserId(value);
}

// logind's KEY=VALUE files; nothing when the file cannot be read.
std::map<QString, QString> keyValues(const QString &path)
{
    std::map<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return values;
    const QByteArray bytes = file.read(64 * 1024);
    for (const QByteArray &line : bytes.split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0 || line.startsWith('#'))
            continue;
        values[QString::fromUtf8(line.left(equals))] = QString::fromUtf8(line.mid(equals + 1));
    }
    return values;
}

QString value(const std::map<QString, QString> &values, const char *key)
{
    const auto found = values.find(QString::fromLatin1(key));
    return found == values.end() ? QString() : found->second;
}

} // namespace

ElevationSystem::~ElevationSystem() = default;

std::optional<UserId> invokingUserFrom(const QProcessEnvironment &environment, UserId realUser)
{
    for (const char *name : {"PKEXEC_UID", "SUDO_UID"}) {
        const QString key = QString::fromLatin1(name);
        if (environment.contains(key))
            return userId(environment.value(key));
    }
    return realUser;
}

std::optional<UserId> graphicalSessionOwner(const QString &logindFolder, const QString &processFolder)
{
    const QString session = value(keyValues(logindFolder + QStringLiteral("/seats/seat0")), "ACTIVE");
    if (!whole(session, QStringLiteral("[A-Za-z0-9_-]{1,64}")))
        return std::nullopt;
    const auto record = keyValues(logindFolder + QStringLiteral("/sessions/") + session);
    const QString type = value(record, "TYPE");
    if (type != QLatin1String("x11") && type != QLatin1String("wayland") && type != QLatin1String("mir"))
        return std::nullopt;
    if (value(record, "ACTIVE") == QLatin1String("0"))
        return std::nullopt;
    const std::optional<UserId> leader = userId(value(record, "LEADER"));
    if (!leader || *leader == 0)
        return std::nullopt;
    struct stat status {};
    const QByteArray process = QFile::encodeName(processFolder + QLatin1Char('/') + QString::number(*leader));
    if (::stat(process.constData(), &status) != 0)
        return std::nullopt;
    return UserId(status.st_uid);
}

bool isElevated() { return ::geteuid() == 0; }

SystemElevation::SystemElevation(std::function<void(const QString &caption, const QString &text)> box)
    : _box(std::move(box))
{
}

bool SystemElevation::elevated() const { return isElevated(); }

std::optional<UserId> SystemElevation::invokingUser() const
{
    return invokingUserFrom(QProcessEnvironment::systemEnvironment(), UserId(::getuid()));
}

std::optional<UserId> SystemElevation::desktopUser() const { return graphicalSessionOwner(); }

std::optional<QString> SystemElevation::ownPath() const
{
    std::vector<char> buffer(32'768);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || std::size_t(length) >= buffer.size())
        return std::nullopt;
    return QFile::decodeName(QByteArray(buffer.data(), qsizetype(length)));
}

bool SystemElevation::exists(const QString &path) const
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0;
}

bool SystemElevation::start(const QString &program, const QStringList &arguments, const QString &folder)
{
    const QByteArray path = QFile::encodeName(program);
    const QByteArray where = QFile::encodeName(folder);
    std::vector<QByteArray> texts{path};
    for (const QString &argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    // This program ignores SIGPIPE; the one it starts gets the default, as
    // from a desktop, and not an ignored signal its own children would keep.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    bool started = posix_spawnattr_setsigdefault(&attributes, &defaults) == 0
                   && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF) == 0
                   && posix_spawn_file_actions_addchdir_np(&actions, where.constData()) == 0;
    pid_t child = 0;
    if (started)
        started = posix_spawn(&child, path.constData(), &actions, &attributes, argv.data(), environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

void SystemElevation::messageBox(const QString &caption, const QString &text)
{
    if (_box) {
        _box(caption, text);
        return;
    }
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

} // namespace platform
