#include "engine_lines.h"

#include "errors.h"
#include "strict_json.h"

#include <QIODevice>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <unistd.h>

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

// A buffer of the device reads kept for the next read once its lines are out;
// a bigger one (a long line's) goes back to the system.
constexpr qsizetype kKeptReadBuffer = qsizetype(256) << 10;

// A read of a pipe that announced nothing: enough for what came meanwhile,
// and a read that learns of the pipe's end.
constexpr qsizetype kSmallRead = 4096;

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

std::vector<EngineLineReader::Line> EngineLineReader::readFrom(QIODevice &device)
{
    std::vector<Line> lines;
    for (qint64 available = device.bytesAvailable(); available > 0; available = device.bytesAvailable()) {
        const qsizetype from = _partial.size();
        // A long output is read in pieces: the buffer never holds more than
        // an unfinished line within the limit and one piece.
        available = std::min<qint64>(available, qint64(_max) + 1);
        const qint64 got = device.read(roomFor(qsizetype(available)), available);
        keep(from, got, lines);
        if (got <= 0)
            break;
    }
    return lines;
}

EngineLineReader::ReadResult EngineLineReader::readFrom(int fd, qsizetype queued, std::vector<Line> &lines)
{
    const qsizetype from = _partial.size();
    const qsizetype want = std::min<qsizetype>(std::max<qsizetype>(queued, kSmallRead), _max + 1);
    char *room = roomFor(want);
    ssize_t got = 0;
    do {
        got = ::read(fd, room, std::size_t(want));
    } while (got < 0 && errno == EINTR);
    const int error = errno;
    keep(from, got, lines);
    if (got > 0)
        return ReadResult::Read;
    if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK))
        return ReadResult::Empty;
    return ReadResult::Ended;
}

char *EngineLineReader::roomFor(qsizetype size)
{
    const qsizetype from = _partial.size();
    const qsizetype needed = from + size + qsizetype(kJsonReadPadding);
    if (_partial.capacity() < needed)
        _partial.reserve(std::max(needed, _partial.capacity() + _partial.capacity() / 2));
    _partial.resize(from + size);
    return _partial.data() + from;
}

void EngineLineReader::keep(qsizetype from, qint64 got, std::vector<Line> &lines)
{
    _partial.resize(from + qsizetype(std::max<qint64>(got, 0)));
    if (got > 0)
        split(from, lines);
}

void EngineLineReader::split(qsizetype from, std::vector<Line> &lines)
{
    const char *data = _partial.constData();
    const qsizetype size = _partial.size();
    qsizetype start = 0; // where the line being read begins
    qsizetype at = from;
    if (_skipLineFeed && at < size) {
        _skipLineFeed = false;
        if (data[at] == '\n')
            start = at = at + 1;
    }
    const auto next = [data, size](char byte, qsizetype at) {
        const void *hit = std::memchr(data + at, byte, std::size_t(size - at));
        return hit ? static_cast<const char *>(hit) - data : size;
    };
    qsizetype lineFeed = -1;
    qsizetype carriageReturn = -1;
    bool handedOut = false; // the buffer itself went out as the last line
    while (at < size) {
        if (lineFeed < at)
            lineFeed = next('\n', at);
        if (carriageReturn < at)
            carriageReturn = next('\r', at);
        const qsizetype end = std::min(lineFeed, carriageReturn);
        if (end == size) {
            // The line goes on in the next read.
            if (_discarding) {
                start = size;
            } else if (size - start > _max) {
                lines.push_back(Line{{}, true});
                start = size;
                _discarding = true;
            }
            break;
        }
        qsizetype after;
        if (data[end] == '\n') {
            after = end + 1;
        } else if (end + 1 < size) {
            after = end + (data[end + 1] == '\n' ? 2 : 1);
        } else {
            _skipLineFeed = true;
            after = size;
        }
        if (_discarding) {
            _discarding = false;
        } else if (end - start > _max) {
            lines.push_back(Line{{}, true});
        } else if (end > start && start == 0 && after == size) {
            // The buffer holds this one line and nothing after it: the line
            // goes out where it lies, its room for the parse already there.
            QByteArray line = std::exchange(_partial, QByteArray());
            line.truncate(end);
            lines.push_back(Line{std::move(line), false});
            handedOut = true;
        } else if (end > start) {
            lines.push_back(Line{paddedLine(data + start, end - start), false});
        }
        start = at = after;
    }
    if (handedOut)
        return;
    if (start == size) {
        if (_partial.capacity() > kKeptReadBuffer)
            _partial = QByteArray();
        else
            _partial.resize(0);
    } else if (start > 0) {
        // Moved to the front by hand: a removal at the front would leave the
        // room before the bytes, where capacity() still counts it.
        std::memmove(_partial.data(), data + start, std::size_t(size - start));
        _partial.resize(size - start);
    }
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
    // Counted after the bytes: capacity() also counts room before them. The
    // copy shares the block and reads what the const array does not show.
    QByteArray shared = line;
    const bool room = shared.data_ptr().freeSpaceAtEnd() >= qsizetype(kJsonReadPadding);
    return engineObject(std::string_view(line.constData(), std::size_t(line.size())), room);
}

} // namespace quillon
