// Fuzz target of the owner program's reply lines as its session client reads
// them. The first byte is the size of the chunks the output arrives in. The
// lines, and so which reply answers which request, do not depend on how the
// output was cut; every accepted reply is a JSON object that reads back the
// same from its own text.

#include "quillon/engine_lines.h"
#include "quillon/owner_reply.h"
#include "quillon/owner_transport.h"
#include "quillon/strict_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

using quillon::Json;

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

using Lines = std::vector<std::pair<QByteArray, bool>>;

Lines split(QByteArrayView output, qsizetype chunk, qsizetype limit)
{
    quillon::EngineLineReader reader(limit);
    Lines lines;
    for (qsizetype at = 0; at < output.size(); at += chunk) {
        for (quillon::EngineLineReader::Line &line : reader.feed(output.sliced(at, std::min(chunk, output.size() - at))))
            lines.emplace_back(std::move(line.bytes), line.oversize);
    }
    if (std::optional<quillon::EngineLineReader::Line> rest = reader.finish())
        lines.emplace_back(std::move(rest->bytes), rest->oversize);
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const qsizetype chunk = 1 + data[0] % 64;
    const QByteArrayView output(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    // A small limit as well, so that oversize lines are reached too.
    for (const qsizetype limit : {quillon::kOwnerReplyMaxBytes, qsizetype(64)}) {
        const Lines whole = split(output, std::max<qsizetype>(1, output.size()), limit);
        require(split(output, chunk, limit) == whole);
        for (const auto &[bytes, oversize] : whole) {
            require(!bytes.isEmpty() || oversize);
            require(!bytes.contains('\n') && !bytes.contains('\r'));
            require(bytes.size() <= limit);
            if (oversize)
                continue;
            try {
                const Json reply = quillon::decodeOwnerReply(bytes);
                require(reply.is_object());
                const std::string text = reply.dump();
                require(quillon::parseStrictJson(text, text.size()) == reply);
            } catch (const quillon::FormatError &failure) {
                require(failure.text() == QStringLiteral("Некорректный ответ локального модуля"));
            }
        }
    }
    return 0;
}
