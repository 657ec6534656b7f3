#include "data_protection.h"

#include "file_io.h"
#include "folders.h"
#include "quillon/crypto.h"
#include "quillon/errors.h"
#include "quillon/strict_json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr char kFormat = 1;
constexpr int kKeySize = quillon::kAesKeySize;
constexpr int kMaxDescriptionBytes = 0xffff;

QString keyFolder()
{
    const QString config = userConfigFolder();
    return config.isEmpty() ? QString() : config + QStringLiteral("/zelvora-network-protection");
}

bool privateToUs(const struct stat &info)
{
    return info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// The folder must be ours alone; a link, another owner or wider rights refuse it.
bool prepareFolder(const QString &folder, bool create)
{
    const QByteArray path = QFile::encodeName(folder);
    struct stat info {};
    if (lstat(path.constData(), &info) != 0) {
        if (errno != ENOENT || !create)
            return false;
        QDir().mkpath(QFileInfo(folder).absolutePath());
        if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (lstat(path.constData(), &info) != 0)
            return false;
    }
    return S_ISDIR(info.st_mode) && privateToUs(info);
}

std::optional<QByteArray> readKey(const QString &file)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    QByteArray key(kKeySize, '\0');
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && privateToUs(info) && info.st_size == kKeySize
              && ::read(fd, key.data(), kKeySize) == kKeySize;
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return key;
}

// A new key is written to a private sibling and linked into place, so a key
// that another process made first wins and is never overwritten.
std::optional<QByteArray> createKey(const QString &folder, const QString &file)
{
    QByteArray key;
    QString temporary;
    try {
        key = quillon::secureRandom(kKeySize);
        temporary = file + QLatin1Char('.') + quillon::toHex(quillon::secureRandom(8)) + QStringLiteral(".tmp");
    } catch (const quillon::CryptoError &) {
        return std::nullopt;
    }
    const QByteArray temporaryPath = QFile::encodeName(temporary);
    const int fd = ::open(temporaryPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::nullopt;
    const bool written = writeAll(fd, key) && fsync(fd) == 0;
    ::close(fd);
    const bool linked = written && ::link(temporaryPath.constData(), QFile::encodeName(file).constData()) == 0;
    const int linkError = errno;
    ::unlink(temporaryPath.constData());
    syncFolder(folder);
    if (linked)
        return key;
    // Another process made the key first (and may have taken our sibling
    // for a leftover already).
    if (written && (linkError == EEXIST || linkError == ENOENT))
        return readKey(file);
    return std::nullopt;
}

// A crash between making a new key's sibling and removing it leaves a copy
// of the key behind for good: such leftovers of ours go once a key is in place.
void removeLeftoverCopies(const QString &folder)
{
    static const quillon::TextPattern leftover(QStringLiteral("user-key-v1\\.[0-9a-f]{16}\\.tmp"));
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (!leftover.matches(name))
            continue;
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
        struct stat info {};
        if (lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid())
            ::unlink(path.constData());
    }
}

std::optional<QByteArray> userKey(bool create)
{
    const QString folder = keyFolder();
    if (folder.isEmpty() || !prepareFolder(folder, create))
        return std::nullopt;
    const QString file = dataProtectionKeyPath();
    std::optional<QByteArray> key = readKey(file);
    if (!key) {
        struct stat info {};
        // Only a missing key is made: an unreadable one keeps every blob closed
        // instead of being replaced.
        if (!create || lstat(QFile::encodeName(file).constData(), &info) == 0 || errno != ENOENT)
            return std::nullopt;
        key = createKey(folder, file);
    }
    if (key)
        removeLeftoverCopies(folder);
    return key;
}

QByteArray associatedData(const QByteArray &header, const QByteArray &entropy)
{
    QByteArray aad = header;
    const quint32 size = quint32(entropy.size());
    aad.append(char(size >> 24)).append(char(size >> 16)).append(char(size >> 8)).append(char(size));
    aad.append(entropy);
    return aad;
}

} // namespace

QString dataProtectionKeyPath()
{
    const QString folder = keyFolder();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/user-key-v1");
}

std::optional<QByteArray> protectData(const QByteArray &data, const QString &description, const QByteArray &entropy)
{
    const QByteArray descriptionBytes = description.toUtf8();
    if (descriptionBytes.size() > kMaxDescriptionBytes)
        return std::nullopt;
    const std::optional<QByteArray> key = userKey(true);
    if (!key)
        return std::nullopt;
    QByteArray header;
    header.append(kFormat);
    header.append(char(descriptionBytes.size() >> 8)).append(char(descriptionBytes.size() & 0xff));
    header.append(descriptionBytes);
    try {
        const QByteArray nonce = quillon::secureRandom(quillon::kGcmNonceSize);
        return header + nonce + quillon::aesGcmSeal(*key, nonce, data, associatedData(header, entropy));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<QByteArray> unprotectData(const QByteArray &blob, const QByteArray &entropy, QString *description)
{
    if (blob.size() < 3 || blob.at(0) != kFormat)
        return std::nullopt;
    const int descriptionSize = (quint8(blob.at(1)) << 8) | quint8(blob.at(2));
    const qsizetype headerSize = 3 + descriptionSize;
    if (blob.size() < headerSize + quillon::kGcmNonceSize + quillon::kGcmTagSize)
        return std::nullopt;
    const std::optional<QByteArray> key = userKey(false);
    if (!key)
        return std::nullopt;
    const QByteArray header = blob.left(headerSize);
    try {
        QByteArray plain = quillon::aesGcmOpen(*key, blob.mid(headerSize, quillon::kGcmNonceSize),
                                               blob.mid(headerSize + quillon::kGcmNonceSize),
                                               associatedData(header, entropy));
        if (description)
            *description = QString::fromUtf8(header.mid(3));
        return plain;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace platform
