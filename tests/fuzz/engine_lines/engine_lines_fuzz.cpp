// Fuzz target of the engine line reader. The first byte chooses the chunk
// size and the second a small line limit (to reach the oversize paths); the
// rest is engine output. However it is cut into chunks, the reader gives the
// same lines as from one piece, and the same again when it reads the chunks
// from a pipe (each line then with its room for a parse after it); no line
// is empty, holds a line ending or passes the limit, and nothing is held
// back beyond it. Each line is then
// read as the link reads it, and what it gives is copied and written out as
// the link's listeners and error texts do.

#include "quillon/engine_lines.h"
#include "quillon/strict_json.h"
#include "tests/support/pipe_device.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using quillon::EngineLineReader;
using quillon::Json;

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

std::vector<EngineLineReader::Line> readAll(QByteArrayView output, qsizetype chunk, qsizetype limit)
{
    EngineLineReader reader(limit);
    std::vector<EngineLineReader::Line> lines;
    for (qsizetype at = 0; at < output.size(); at += chunk) {
        for (EngineLineReader::Line &line : reader.feed(QByteArrayView(output.data() + at, std::min(chunk, output.size() - at))))
            lines.push_back(std::move(line));
        require(reader.buffered() <= limit);
    }
    if (std::optional<EngineLineReader::Line> rest = reader.finish())
        lines.push_back(std::move(*rest));
    return lines;
}

std::vector<EngineLineReader::Line> readFromPipe(QByteArrayView output, qsizetype chunk, qsizetype limit)
{
    EngineLineReader reader(limit);
    zelvora::test::PipeDevice pipe;
    std::vector<EngineLineReader::Line> lines;
    for (qsizetype at = 0; at < output.size(); at += chunk) {
        pipe.push(QByteArrayView(output.data() + at, std::min(chunk, output.size() - at)));
        for (EngineLineReader::Line &line : reader.readFrom(pipe)) {
            QByteArray shared = line.bytes; // shares the block: its room is the line's
            require(line.oversize || shared.data_ptr().freeSpaceAtEnd() >= qsizetype(quillon::kJsonReadPadding));
            lines.push_back(std::move(line));
        }
        require(pipe.bytesAvailable() == 0 && reader.buffered() <= limit);
    }
    if (std::optional<EngineLineReader::Line> rest = reader.finish())
        lines.push_back(std::move(*rest));
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const qsizetype chunk = 1 + data[0];
    const qsizetype limit = data[1] == 0xff ? quillon::kMaxEngineLineBytes : 1 + qsizetype(data[1]) * 16;
    const QByteArrayView output(reinterpret_cast<const char *>(data) + 2, qsizetype(size - 2));

    const std::vector<EngineLineReader::Line> lines = readAll(output, chunk, limit);
    const std::vector<EngineLineReader::Line> whole = readAll(output, qMax<qsizetype>(1, output.size()), limit);
    const std::vector<EngineLineReader::Line> piped = readFromPipe(output, chunk, limit);
    require(lines.size() == whole.size() && piped.size() == whole.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const EngineLineReader::Line &line = lines[i];
        require(line.oversize == whole[i].oversize && line.bytes == whole[i].bytes);
        require(piped[i].oversize == whole[i].oversize && piped[i].bytes == whole[i].bytes);
        if (line.oversize) {
            require(line.bytes.isEmpty());
            continue;
        }
        require(!line.bytes.isEmpty() && line.bytes.size() <= limit);
        require(!line.bytes.contains('\n') && !line.bytes.contains('\r'));
        const std::optional<Json> message =
            quillon::parseEngineLine(std::string_view(line.bytes.constData(), std::size_t(line.bytes.size())));
        if (!message)
            continue;
        require(message->is_object());
        const Json copy = *message;
        (void)copy.dump();
    }
    return 0;
}
