#pragma once

// The engine's standard input as a pipe of the link's own. A line handed
// over is written in the same call while the pipe has room: the engine can
// start on a request while the link is still busy, where the process
// object's own channel waits for the next turn of the event loop. What does
// not fit waits, in order, until the pipe takes it.

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>

class QSocketNotifier;

namespace quillon {

class EngineInput : public QObject {
    Q_OBJECT
public:
    explicit EngineInput(QObject *parent = nullptr);
    ~EngineInput() override;

    // The pipe; false, with errno, when the system gives none.
    bool open();
    // The end the child reads, to become its standard input; closed here
    // once the child holds its own copy.
    int childEnd() const { return _childEnd; }
    void closeChildEnd();

    // Writes now what the pipe takes and keeps the rest for later. After a
    // failure, or once closed, bytes are dropped.
    void write(QByteArrayView bytes);
    // The end of the input for the child; what still waits is dropped.
    void close();

    bool isOpen() const { return _writeEnd >= 0; }
    qsizetype waiting() const { return _waiting.size() - _written; }

Q_SIGNALS:
    // The child's end is gone (it exited or closed its input) or the write
    // failed otherwise: nothing more reaches the child.
    void failed();

private:
    void flush();
    void fail();

    int _writeEnd = -1;
    int _childEnd = -1;
    QByteArray _waiting;
    qsizetype _written = 0; // bytes of _waiting already in the pipe
    QSocketNotifier *_room = nullptr;
};

} // namespace quillon
