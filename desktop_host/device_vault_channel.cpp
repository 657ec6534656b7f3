#include "device_vault_channel.h"
#include "quillon/strict_json.h"

#include "platform/data_protection.h"
#include "platform/file_io.h"
#include "platform/folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop_host {

namespace {

using platform::syncFolder;
using platform::writeAll;

const QString kDescription = QStringLiteral("PELLICOR remembered device");

void unavailable(const Reply &reply)
{
    reply.error(QStringLiteral("device_vault_unavailable"), QStringLiteral("Защищённое хранилище устройства недоступно"));
}

void writeFailed(const Reply &reply)
{
    reply.error(QStringLiteral("device_vault_unavailable"), QStringLiteral("Не удалось сохранить защищённую сессию"));
}

// Made when missing; must then be a real folder, never a link.
bool prepareFolder(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    return lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporary file only while it is still the one behind fd.
void removeIfSame(const QByteArray &path, int fd)
{
    struct stat opened {}, named {};
    if (fstat(fd, &opened) == 0 && lstat(path.constData(), &named) == 0 && sameFile(opened, named))
        ::unlink(path.constData());
}

// A "<key>.dpapi.new" that no writer holds locked is left over from a write
// that ended halfway: it is removed so that the key can be written again.
// A link, a non-file or a locked file stays, and the write then fails.
void clearStaleTemporary(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        removeIfSame(path, fd);
    ::close(fd);
}

std::optional<QByteArray> readVaultFile(const QString &file, bool *missing)
{
    *missing = false;
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *missing = errno == ENOENT;
        return std::nullopt;
    }
    struct stat info {};
    std::optional<QByteArray> result;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 1 && info.st_size <= kMaxVaultFileBytes) {
        QByteArray bytes(qsizetype(info.st_size), '\0');
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        if (done == bytes.size())
            result = std::move(bytes);
    }
    ::close(fd);
    return result;
}

} // namespace

DeviceVaultChannel::DeviceVaultChannel(QString localAppDataFolder) : _localAppData(std::move(localAppDataFolder)) {}

bool DeviceVaultChannel::isVaultKey(const QString &key)
{
    static const quillon::TextPattern pattern(QStringLiteral("pellicor-device-v1-[a-f0-9]{64}\\.(?:seed|state)"));
    return pattern.matches(key);
}

std::optional<QString> DeviceVaultChannel::vaultPath(const QString &key) const
{
    if (!isVaultKey(key))
        return std::nullopt;
    const QString base = _localAppData.isEmpty() ? platform::localAppDataFolder() : _localAppData;
    if (base.isEmpty() || !QDir().mkpath(base))
        return std::nullopt;
    const QString network = base + QStringLiteral("/ZelvoraNetwork");
    const QString vault = network + QStringLiteral("/DeviceVault");
    if (!prepareFolder(network) || !prepareFolder(vault))
        return std::nullopt;
    return vault + QLatin1Char('/') + key + QStringLiteral(".dpapi");
}

void DeviceVaultChannel::handle(const MethodCall &call, const Reply &reply)
{
    if (!call.arguments.isMap()) {
        reply.error(QStringLiteral("invalid_vault_request"), QStringLiteral("Некорректный запрос хранилища"));
        return;
    }
    const ChannelValue *key = call.arguments.find(QStringLiteral("key"));
    const std::optional<QString> path = key && key->isText() ? vaultPath(key->text()) : std::nullopt;
    if (!path) {
        reply.error(QStringLiteral("invalid_vault_key"), QStringLiteral("Недопустимый ключ хранилища"));
        return;
    }
    const QByteArray entropy = key->text().toLatin1();

    if (call.method == QLatin1String("read")) {
        bool missing = false;
        const std::optional<QByteArray> blob = readVaultFile(*path, &missing);
        if (!blob) {
            if (missing)
                reply.success();
            else
                unavailable(reply);
            return;
        }
        std::optional<QByteArray> value = platform::unprotectData(*blob, entropy);
        if (!value || value->size() > kMaxVaultValueBytes) {
            if (value)
                value->fill('\0');
            unavailable(reply);
            return;
        }
        reply.success(QString::fromUtf8(*value));
        value->fill('\0');
        return;
    }

    if (call.method != QLatin1String("write")) {
        reply.notImplemented();
        return;
    }
    const ChannelValue *value = call.arguments.find(QStringLiteral("value"));
    if (!value || !value->isText()) {
        writeFailed(reply);
        return;
    }
    QByteArray bytes = value->text().toUtf8();
    if (bytes.size() > kMaxVaultValueBytes) {
        writeFailed(reply);
        return;
    }
    const QByteArray file = QFile::encodeName(*path);
    struct stat info {};
    if (lstat(file.constData(), &info) == 0 && S_ISLNK(info.st_mode)) {
        writeFailed(reply);
        return;
    }
    const std::optional<QByteArray> blob = platform::protectData(bytes, kDescription, entropy);
    bytes.fill('\0');
    if (!blob) {
        writeFailed(reply);
        return;
    }
    const QByteArray temporary = file + ".new";
    clearStaleTemporary(temporary);
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        writeFailed(reply);
        return;
    }
    // The lock tells a later writer that this temporary file is in use.
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && writeAll(fd, *blob) && ::fsync(fd) == 0;
    if (ok)
        ok = ::rename(temporary.constData(), file.constData()) == 0;
    if (!ok)
        removeIfSame(temporary, fd);
    ::close(fd);
    if (!ok) {
        writeFailed(reply);
        return;
    }
    syncFolder(QFileInfo(*path).absolutePath());
    reply.success();
}

} // namespace desktop_host
