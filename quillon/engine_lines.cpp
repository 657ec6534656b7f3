#include "engine_lines.h"

#include "errors.h"
#include "strict_json.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quillon {

namespace {

// A line's bytes with room after them for a parse in place.
QByteArray paddedLine(const char *data, qsizetype size)
{
    QByteArray line;
    line.reserve(size + qsizetype(kJsonReadPadding));
    line.append(data, size);
    return line;
}

// Appends to the unfinished line, growing its room by half again each time,
// always with the padding beyond.
void appendPadded(QByteArray &partial, const char *data, qsizetype size)
{
    const qsizetype needed = partial.size() + size + qsizetype(kJsonReadPadding);
    if (partial.capacity() < needed)
        partial.reserve(std::max(needed, partial.capacity() + partial.capacity() / 2));
    partial.append(data, size);
}

} // namespace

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
                appendPadded(_partial, data + from, end - from);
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
                lines.push_back(Line{paddedLine(data + from, end - from), false});
        } else {
            appendPadded(_partial, data + from, end - from);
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

namespace {

std::optional<Json> engineObject(std::string_view line, bool padded)
{
    try {
        Json value = padded ? parseStrictPaddedJson(line, std::size_t(kMaxEngineLineBytes))
                            : parseStrictJson(line, std::size_t(kMaxEngineLineBytes));
        if (value.is_object())
            return value;
    } catch (const FormatError &) {
    }
    return std::nullopt;
}

} // namespace

std::optional<Json> parseEngineLine(std::string_view line)
{
    return engineObject(line, false);
}

std::optional<Json> parseEngineLine(const QByteArray &line)
{
    const bool room = line.capacity() - line.size() >= qsizetype(kJsonReadPadding);
    return engineObject(std::string_view(line.constData(), std::size_t(line.size())), room);
}

} // namespace quillon
