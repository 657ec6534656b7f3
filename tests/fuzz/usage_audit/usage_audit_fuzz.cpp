// Fuzz target of the engine's session log as the usage audit reads it. The
// input is the log (lines split at LF) and the first line names the turn.
// Whatever the log holds, an audit's counts are a consistent record of the
// six counts, its quality and status are among the known words, and its
// baseline is one too.

#include "quillon/usage_accounting.h"

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

void requireCounts(const quillon::Json &counts)
{
    const std::optional<quillon::Json> read = quillon::usageCounts(counts);
    require(read.has_value() && *read == counts);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray log(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<QByteArray> parts = log.split('\n');
    if (parts.isEmpty())
        return 0;
    const QString turn = QString::fromUtf8(parts.first());
    std::vector<QByteArray> lines(parts.begin() + 1, parts.end());
    const std::optional<quillon::UsageAudit> audit = quillon::parseUsageAudit(lines, turn);
    if (!audit)
        return 0;
    requireCounts(audit->counts);
    if (!audit->baseline.is_null())
        requireCounts(audit->baseline);
    require(audit->quality == QStringLiteral("reported") || audit->quality == QStringLiteral("partial"));
    require(!audit->status || *audit->status == QStringLiteral("completed") || *audit->status == QStringLiteral("interrupted"));
    require(audit->maxStepInputTokens >= 0);
    return 0;
}
