/*
 * Brings a release's zip into the cache and hands back its path only after the file on disk
 * matched the announced size and digest. An archive already stored under the digest's name is
 * checked and reused; otherwise the body streams from UpdateFetch into a ".partial" file beside
 * it, which is flushed, checked and renamed into place. PartialGuard removes that file whenever
 * the coroutine ends without getting past the rename.
 */
#include "update_download.h"

#include "crypto.h"
#include "errors.h"
#include "update_fetch.h"

#include "platform/file_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <unistd.h>
#include <memory>

namespace quillon {

namespace {

const QString kDownloadFailed = QStringLiteral("Не удалось скачать обновление");

// Removes the partial file unless the download got through.
struct PartialGuard {
    QString path;
    std::unique_ptr<QFile> file;
    bool kept = false;
    ~PartialGuard()
    {
        if (file)
            file->close();
        if (!kept)
            QFile::remove(path);
    }
};

} // namespace

// A link or a wrong length fails before hashing starts. The bytes are counted again while they are
// hashed, in 64 KiB pieces, so a file that changes length after the first check still fails.
bool validArchive(const QString &file, const DesktopRelease &release)
{
    QFile archive(file);
    if (QFileInfo(file).isSymLink() || !archive.open(QIODevice::ReadOnly) || archive.size() != release.size)
        return false;
    Sha256Stream hash;
    qint64 total = 0;
    QByteArray chunk(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 read = archive.read(chunk.data(), chunk.size());
        if (read < 0)
            return false;
        if (read == 0)
            break;
        total += read;
        hash.add(QByteArrayView(chunk.constData(), read));
    }
    return total == release.size && toHex(hash.finish()) == release.sha;
}

QCoro::Task<QString> downloadDesktopRelease(Clock &clock, QString cache, DesktopRelease release,
                                            std::function<void(double)> progress)
{
    if (!QDir().mkpath(cache))
        throw UserError(QStringLiteral("Не удалось создать папку обновлений"));
    const QString target = cache + u'/' + release.sha + QStringLiteral(".zip");
    // A stored file that fails the check stays where it is until the rename at the end replaces
    // it.
    if (QFileInfo::exists(target) && validArchive(target, release))
        co_return target;

    UpdateFetchLimits limits;
    limits.idleMs = kDownloadIdleMs;
    UpdateFetch fetch(clock, release.url, limits, kDownloadFailed);
    PartialGuard partial;
    partial.path = target + QStringLiteral(".partial");

    const int status = co_await fetch.status();
    if (status != 200)
        throw UserError(kDownloadFailed);

    // A fresh file of our own: whatever was left under the name (a stale
    // piece, a planted link) is removed, never followed.
    QFile::remove(partial.path);
    partial.file = std::make_unique<QFile>(partial.path);
    if (!partial.file->open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw UserError(QStringLiteral("Не удалось записать файл обновления"));

    qint64 received = 0;
    for (;;) {
        std::optional<QByteArray> chunk = co_await fetch.next();
        if (!chunk)
            break;
        received += chunk->size();
        // Checked before the write, so no more than release.size bytes reach the disk. A body that
        // is too short passes this loop and fails in validArchive.
        if (received > release.size)
            throw FormatError(QStringLiteral("archive longer than announced"),
                              QStringLiteral("Размер обновления не совпадает"));
        if (partial.file->write(*chunk) != chunk->size())
            throw UserError(QStringLiteral("Не удалось записать файл обновления"));
        // 65536 of 262144 bytes reports 0.25.
        if (progress)
            progress(double(received) / double(release.size));
    }
    fetch.close();

    // flush empties QFile's own buffer and fsync makes the kernel write out its copy; both come
    // before the rename, so the final name is not given to data still held in memory.
    if (!partial.file->flush() || ::fsync(partial.file->handle()) != 0)
        throw UserError(QStringLiteral("Не удалось записать файл обновления"));
    partial.file->close();
    if (!validArchive(partial.path, release))
        throw FormatError(QStringLiteral("archive length or digest differs"), QStringLiteral("Файл обновления повреждён"));
    // std::rename replaces an existing target, where QFile::rename would refuse.
    if (std::rename(QFile::encodeName(partial.path).constData(), QFile::encodeName(target).constData()) != 0)
        throw UserError(QStringLiteral("Не удалось записать файл обновления"));
    partial.kept = true;
    platform::syncFolder(cache);
    co_return target;
}

} // namespace quillon
