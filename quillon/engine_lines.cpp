#include "engine_lines.h"

#include "errors.h"
#include "strict_json.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quillon {

EngineLineReader::EngineLineReader(qsizetype maxLineBytes) : _max(maxLineBytes) {}

std::vector<EngineLineReader::Line> EngineLineReader::feed(QByteArrayView chunk)
{
    std::vector<Line> lines;
    const char *data = chunk.data();
    const qsizetype size = chunk.size();
    qsizetype from = 0;
    if (_skipLineFeed && size > 0) {
        _skipLineFeed = false;
        if (data[0] == '\n')
            from = 1;
    }
    // The next line feed and carriage return at or after `from`, each found
    // again only once passed, so every byte is scanned once per kind.
    const auto next = [data, size](char byte, qsizetype at) {
        const void *hit = std::memchr(data + at, byte, std::size_t(size - at));
        return hit ? static_cast<const char *>(hit) - data : size;
    };
    qsizetype lineFeed = -1;
    qsizetype carriageReturn = -1;
    while (from < size) {
        if (lineFeed < from)
            lineFeed = next('\n', from);
        if (carriageReturn < from)
            carriageReturn = next('\r', from);
        const qsizetype end = std::min(lineFeed, carriageReturn);
        if (end == size) {
            // The line goes on in the next chunk.
            if (!_discarding) {
                _partial.append(data + from, end - from);
                if (_partial.size() > _max) {
                    lines.push_back(Line{{}, true});
                    _partial = QByteArray();
                    _discarding = true;
                }
            }
            break;
        }
        if (_discarding) {
            _discarding = false;
        } else if (_partial.size() + (end - from) > _max) {
            lines.push_back(Line{{}, true});
            _partial = QByteArray();
        } else if (_partial.isEmpty()) {
            if (end > from)
                lines.push_back(Line{QByteArray(data + from, end - from), false});
        } else {
            _partial.append(data + from, end - from);
            lines.push_back(Line{std::exchange(_partial, QByteArray()), false});
        }
        if (data[end] == '\n') {
            from = end + 1;
        } else if (end + 1 < size) {
            from = end + (data[end + 1] == '\n' ? 2 : 1);
        } else {
            _skipLineFeed = true;
            from = size;
        }
    }
    return lines;
}

std::optional<EngineLineReader::Line> EngineLineReader::finish()
{
    _skipLineFeed = false;
    const bool discarding = std::exchange(_discarding, false);
    QByteArray rest = std::exchange(_partial, QByteArray());
    if (discarding || rest.isEmpty())
        return std::nullopt;
    return Line{std::move(rest), false};
}

void EngineLineReader::clear()
{
    _partial = QByteArray();
    _skipLineFeed = false;
    _discarding = false;
}

std::optional<Json> parseEngineLine(std::string_view line)
{
    try {
        Json value = parseStrictJson(line, std::size_t(kMaxEngineLineBytes));
        if (value.is_object())
            return value;
    } catch (const FormatError &) {
    }
    return std::nullopt;
}

} // namespace quillon
