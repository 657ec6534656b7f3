// Fuzz target of the course progress file as the store reads it. A record
// is taken or refused with a FormatError; a taken one names only lessons of
// the course, checks 0 to 9 and notes within their length, and what the
// store would write back reads as the same record.

#include "quillon/errors.h"
#include "quillon/progress.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using quillon::Progress;

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray file(reinterpret_cast<const char *>(data), qsizetype(size));
    Progress progress;
    try {
        progress = Progress::parse(file);
    } catch (const quillon::FormatError &refusal) {
        require(!refusal.text().isEmpty());
        return 0;
    }
    for (const QString &id : progress.exercises)
        require(quillon::validId(id));
    for (const QString &id : progress.challenges)
        require(quillon::validId(id));
    for (const auto &[id, positions] : progress.checks) {
        require(quillon::validId(id));
        for (const int position : positions)
            require(position >= 0 && position <= 9);
    }
    for (const auto &[id, note] : progress.notes) {
        require(quillon::validId(id));
        require(note.size() <= Progress::kMaxNoteLength);
    }
    require(quillon::validId(progress.lastLesson));
    require(progress.os == QStringLiteral("Linux") || progress.os == QStringLiteral("Windows")
            || progress.os == QStringLiteral("macOS"));
    const std::string written = progress.toJson().dump();
    const Progress again = Progress::parse(QByteArray::fromStdString(written));
    require(again.toJson().dump() == written);
    return 0;
}
