/*
 * Files a received photo into an archive on disk and keeps one JSON record per transfer. ingest()
 * validates the metadata, checks the source file against its declared size and digest, copies it
 * under a name built from that digest, and writes the record last. Helpers throw rather than
 * return errors: FormatError for bad metadata, FileError for problems on disk. Existing originals
 * and records are compared, never overwritten, so repeating the same transfer is harmless and a
 * conflicting one fails.
 */
#include "photo_archive.h"

#include "atomic_file.h"
#include "crypto.h"
#include "errors.h"
#include "file_exchange.h"
#include "strict_json.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quillon {

namespace {

// Upper limit for `taken`, which ingest() reads as milliseconds since the Unix epoch.
constexpr qint64 kMaxTaken = 4'102'444'800'000;
constexpr qint64 kMaxRecordBytes = 1'048'576;
constexpr qint64 kChunk = 65'536;

[[noreturn]] void fileFailure(const char16_t *text, FileError::Reason reason = FileError::Reason::Io)
{
    throw FileError(reason, QString::fromUtf16(text));
}

[[noreturn]] void badMetadata() { throw FormatError(QStringLiteral("photo metadata"), QStringLiteral("Недопустимые метаданные фототеки")); }

QString textOf(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        badMetadata();
    return QString::fromStdString(found->get<std::string>());
}

// Fractional numbers such as 5.0 are refused, as is a missing key. An unsigned value too large for
// qint64 turns negative in the conversion and then fails the lower bound, because the callers here
// pass a minimum of 0 or 1.
qint64 integerOf(const Json &object, const char *key, qint64 min, qint64 max)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer())
        badMetadata();
    const qint64 value = found->get<qint64>();
    if (value < min || value > max)
        badMetadata();
    return value;
}

QString extensionFor(const QString &mime)
{
    static const QHash<QString, QString> known = {
        {QStringLiteral("image/jpeg"), QStringLiteral("jpg")},  {QStringLiteral("image/png"), QStringLiteral("png")},
        {QStringLiteral("image/webp"), QStringLiteral("webp")}, {QStringLiteral("image/heic"), QStringLiteral("heic")},
        {QStringLiteral("image/heif"), QStringLiteral("heif")}, {QStringLiteral("image/avif"), QStringLiteral("avif")},
        {QStringLiteral("image/gif"), QStringLiteral("gif")},   {QStringLiteral("image/x-adobe-dng"), QStringLiteral("dng")}};
    // An unlisted type is still archived, with the generic extension "image". The lookup is
    // case-sensitive, so "image/JPEG" ends up there too.
    return known.value(mime, QStringLiteral("image"));
}

// Compares the size first, so a file of the wrong length is turned down without being hashed. A
// digest that cannot be computed counts as a mismatch.
bool matches(const QString &path, qint64 size, const QString &digest)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() != size)
        return false;
    const std::optional<QString> actual = fileDigest(path);
    return actual && *actual == digest;
}

} // namespace

// Creates the path one segment at a time and returns it as an absolute path. Each level is tested
// for being a link before mkpath, which would otherwise follow it, and its canonical path must
// equal the plain one afterwards. For "photo-library/records" that means checking the root, then
// "photo-library", then "records".
QString PhotoArchive::folder(const QString &relative) const
{
    const QString root = QFileInfo(_base).absoluteFilePath();
    if (QFileInfo(root).isSymLink())
        fileFailure(u"Небезопасный архив", FileError::Reason::SymbolicLink);
    if (!QDir().mkpath(root) || QFileInfo(root).canonicalFilePath() != root)
        fileFailure(u"Небезопасный корень архива");
    QString current = root;
    for (const QString &segment : relative.split(u'/', Qt::SkipEmptyParts)) {
        current += u'/' + segment;
        if (QFileInfo(current).isSymLink())
            fileFailure(u"Архив не должен содержать ссылки", FileError::Reason::SymbolicLink);
        if (!QDir().mkpath(current) || QFileInfo(current).canonicalFilePath() != current)
            fileFailure(u"Небезопасный архив");
    }
    return current;
}

Json PhotoArchive::ingest(const QString &file, const Json &transfer) const
{
    static const TextPattern transferId(QStringLiteral("[a-f0-9]{40}"));
    static const TextPattern digestPattern(QStringLiteral("[a-f0-9]{64}"));
    static const TextPattern batchPattern(QStringLiteral("[a-f0-9]{32}"));
    static const TextPattern mimePattern(QStringLiteral("image/[a-zA-Z0-9.+-]{1,74}"));
    // is_object() goes first because value() throws a JSON type error on anything else.
    if (!transfer.is_object() || transfer.value("kind", Json()) != "photo")
        badMetadata();
    const QString id = textOf(transfer, "id");
    const QString digest = textOf(transfer, "sha256");
    // Both strings become file names below, the id for the record and the digest for the original,
    // so they are checked before any path is built.
    if (!transferId.matches(id) || !digestPattern.matches(digest))
        badMetadata();
    const qint64 size = integerOf(transfer, "size", 1, FileExchange::kMaxFileBytes);
    const Json photo = transfer.contains("photo") ? transfer["photo"] : Json::object();
    if (!photo.is_object() || photo.value("originals", Json()) != true)
        badMetadata();
    const qint64 taken = integerOf(photo, "taken", 0, kMaxTaken);
    // Called only for its range check; the number itself reaches the record inside `source`.
    integerOf(photo, "media_id", 1, std::numeric_limits<qint64>::max());
    if (!batchPattern.matches(textOf(photo, "batch")))
        badMetadata();
    const QString original = textOf(photo, "original_name");
    // The limit counts UTF-16 units. The name is stored in the record only and takes no part in
    // the archive path.
    if (original.isEmpty() || original.size() > 180)
        badMetadata();
    for (const QChar ch : original)
        if (ch == u'\\' || ch == u'/' || ch.unicode() <= 0x1F || ch.unicode() == 0x7F)
            badMetadata();
    const QString mime = textOf(photo, "mime");
    if (!mimePattern.matches(mime))
        badMetadata();

    // Runs before any archive folder is created, so a damaged source leaves the archive untouched.
    if (!matches(file, size, digest))
        fileFailure(u"Оригинал не прошёл проверку");

    // Zero stands for an unknown date and gets its own folder. Otherwise the month is taken in
    // UTC, so it does not depend on the machine's time zone: 1700000000000 falls on 2023-11-14 and
    // gives "2023-11".
    const QString month = taken == 0 ? QStringLiteral("Без_даты")
                                     : QDateTime::fromMSecsSinceEpoch(taken, Qt::UTC).toString(QStringLiteral("yyyy-MM"));
    const QString extension = extensionFor(mime);
    const QString copies = folder(QStringLiteral("photo-library/originals/") + month);
    // The name follows from the content, so the same bytes with the same month and extension map
    // to one file and the copy is skipped. Another month gives a second copy.
    const QString target = copies + u'/' + digest + u'.' + extension;
    const QString partial = target + QStringLiteral(".part");
    if (QFileInfo(target).isSymLink() || QFileInfo(partial).isSymLink())
        fileFailure(u"Небезопасный файл архива", FileError::Reason::SymbolicLink);
    if (!QFileInfo::exists(target)) {
        {
            // The inner scope closes both files before the copy is hashed and renamed. Truncating
            // on open discards what an interrupted run left in the .part file.
            QFile input(file);
            QFile output(partial);
            if (!input.open(QIODevice::ReadOnly) || !output.open(QIODevice::WriteOnly | QIODevice::Truncate))
                fileFailure(u"Копия повреждена");
            while (!input.atEnd()) {
                const QByteArray chunk = input.read(kChunk);
                // An empty chunk before the end of input means a read error; without this test the
                // loop would never finish.
                if (chunk.isEmpty() || output.write(chunk) != chunk.size())
                    fileFailure(u"Копия повреждена");
            }
            if (!output.flush())
                fileFailure(u"Копия повреждена");
        }
        // The final name appears only after the copy has been verified. QFile::rename refuses to
        // replace an existing file, so a target that turned up meanwhile also ends in failure.
        if (!matches(partial, size, digest) || !QFile::rename(partial, target)) {
            QFile::remove(partial);
            fileFailure(u"Копия повреждена");
        }
    }
    // Covers the file that was already there as well as the new one. Different content under this
    // name raises an error and is left as it is.
    if (!matches(target, size, digest))
        fileFailure(u"Архив изменён; не перезаписываем");

    // The record comes after the original, so a failed copy leaves no record pointing at a missing
    // file.
    const QString records = folder(QStringLiteral("photo-library/records"));
    const QString recordFile = records + u'/' + id + QStringLiteral(".json");
    if (QFileInfo(recordFile).isSymLink() || QFileInfo(recordFile + QStringLiteral(".tmp")).isSymLink())
        fileFailure(u"Небезопасный журнал", FileError::Reason::SymbolicLink);
    Json record = Json::object();
    record["schema"] = 1;
    record["transfer_id"] = id.toStdString();
    // Sender and host are optional here and are stored as null when absent.
    record["source_device"] = transfer.value("sender", Json());
    record["host_id"] = transfer.value("host_id", Json());
    record["sha256"] = digest.toStdString();
    record["size"] = size;
    // Relative to the photo-library folder, not to _base.
    record["original"] = QString(QStringLiteral("originals/") + month + u'/' + digest + u'.' + extension).toStdString();
    record["source"] = photo;
    Json analysis = Json::object();
    analysis["status"] = "pending";
    analysis["duplicate_group_sha256"] = digest.toStdString();
    record["analysis"] = analysis;
    record["grouping"] = "source_date_utc";
    record["verified_original"] = true;

    // With no stored record the new one is written and returned. Otherwise the stored one decides,
    // and nothing is written.
    const std::optional<QByteArray> stored = readFileNoLinks(recordFile, kMaxRecordBytes, _base);
    if (!stored) {
        AtomicWriteOptions options;
        options.root = _base;
        writeFileAtomically(recordFile, QByteArray::fromStdString(record.dump()), options);
        return record;
    }
    Json previous;
    try {
        previous = parseStrictJson(stored->toStdString(), kMaxRecordBytes);
    } catch (const FormatError &) {
        fileFailure(u"Конфликт журнала фото");
    }
    // Only the fields that identify the transfer are compared. `analysis` is left out, so a record
    // whose analysis has since changed still matches.
    const bool same = previous.is_object() && previous.value("sha256", Json()) == record["sha256"]
                      && previous.value("size", Json()) == record["size"]
                      && previous.value("transfer_id", Json()) == record["transfer_id"]
                      && previous.value("host_id", Json()) == record["host_id"]
                      && previous.value("source_device", Json()) == record["source_device"]
                      && previous.value("source", Json()).dump() == photo.dump();
    if (!same)
        fileFailure(u"Конфликт журнала фото");
    // Returns the stored record rather than the fresh one, which would show the analysis as
    // pending again.
    return previous;
}

} // namespace quillon
