#pragma once

#include "json_types.h"

#include <QByteArray>
#include <QByteArrayView>

class QIODevice;

#include <optional>
#include <string_view>
#include <vector>

namespace quillon {

// The longest engine line taken in. The largest legitimate reply is a whole
// thread of the history reader's 32 MiB cap plus its framing; anything longer
// is a broken or hostile engine and must not grow the buffer without end.
constexpr qsizetype kMaxEngineLineBytes = qsizetype(64) << 20;

// Splits the engine's standard output into lines: a line feed, a carriage
// return plus line feed, or a lone carriage return ends one. Each byte is
// looked at once. Empty lines are dropped here, so a flood of bare line feeds
// costs no more than a scan. A line longer than the limit is dropped as it
// grows and comes back once, as an oversize mark, when it passes the limit;
// reading resumes after its end.
class EngineLineReader {
public:
    struct Line {
        // Without its ending; never empty. Room for kJsonReadPadding more
        // bytes follows, so the line is parsed where it lies.
        QByteArray bytes;
        bool oversize = false; // the line passed the limit (bytes then empty)
    };

    explicit EngineLineReader(qsizetype maxLineBytes = kMaxEngineLineBytes);

    // The lines that this chunk completes, in order.
    std::vector<Line> feed(QByteArrayView chunk);
    // The same for all that the device has ready on its read channel, read
    // straight into the room after the unfinished line: a line that ends the
    // read is handed out where it was read, with no copy after the device's.
    std::vector<Line> readFrom(QIODevice &device);
    // One read of a pipe's descriptor (not blocking), straight into the same
    // room: `queued` is what the pipe announced (0: a small read, which also
    // learns of the end). The lines it completes go to `lines`.
    enum class ReadResult { Read, Empty, Ended };
    ReadResult readFrom(int fd, qsizetype queued, std::vector<Line> &lines);
    // The end of the output: the unterminated rest, if any.
    std::optional<Line> finish();
    void clear();

    // Bytes of the unfinished line held back (never more than the limit).
    qsizetype buffered() const { return _partial.size(); }

private:
    // Room for `size` more bytes after the unfinished line, with the padding
    // beyond, for a read to fill.
    char *roomFor(qsizetype size);
    // Keeps the `got` bytes a read put in that room (nothing for an end or a
    // failure) and splits them.
    void keep(qsizetype from, qint64 got, std::vector<Line> &lines);
    // Splits what was just read into the buffer after its first `from` bytes
    // (the start of a line read before).
    void split(qsizetype from, std::vector<Line> &lines);

    qsizetype _max;
    QByteArray _partial;        // the start of a line whose end has not come yet
    bool _skipLineFeed = false; // the last chunk ended in CR: an LF next belongs to it
    bool _discarding = false;   // inside a line already reported as oversize
};

// One engine line as a JSON object, read strictly within the line limit and
// the nesting limit; nothing for a line that is not one.
std::optional<Json> parseEngineLine(std::string_view line);
// The same for a line of the reader, read in place where its room allows.
std::optional<Json> parseEngineLine(const QByteArray &line);

} // namespace quillon
