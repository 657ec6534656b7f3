#pragma once

// The engine's standard output as a pipe of the link's own, read straight
// into the line reader's room: no buffer of the process object's between
// the pipe and the lines, and no copy out of it.

#include "engine_lines.h"

#include <QObject>

#include <vector>

class QSocketNotifier;

namespace quillon {

class EngineOutput : public QObject {
    Q_OBJECT
public:
    explicit EngineOutput(QObject *parent = nullptr);
    ~EngineOutput() override;

    // The pipe; false, with errno, when the system gives none.
    bool open();
    // The end the child writes, to become its standard output; closed here
    // once the child holds its own copy.
    int childEnd() const { return _childEnd; }
    void closeChildEnd();

    // The lines that what the pipe holds completes. With `drain`, reads on
    // until the pipe is empty or ended (the child has gone and all it wrote
    // is there); else what the pipe announced, the rest at the next signal.
    std::vector<EngineLineReader::Line> read(EngineLineReader &reader, bool drain = false);
    // Whether every writer let go of the pipe (or reading it failed).
    bool ended() const { return _ended; }
    void close();

Q_SIGNALS:
    // The pipe has bytes, or its end, to read.
    void readyRead();

private:
    int _readEnd = -1;
    int _childEnd = -1;
    bool _ended = false;
    QSocketNotifier *_bytes = nullptr;
};

} // namespace quillon
