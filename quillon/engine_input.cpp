#include "engine_input.h"

#include "child_pipe.h"
#include "quiet_pipe.h"

#include <QSocketNotifier>

#include <cerrno>
#include <unistd.h>

namespace quillon {

namespace {

// Past this, the bytes already written are dropped from the front of the
// queue rather than kept until it empties.
constexpr qsizetype kCompactAfter = qsizetype(1) << 20;

} // namespace

EngineInput::EngineInput(QObject *parent) : QObject(parent) {}

EngineInput::~EngineInput()
{
    close();
    closeChildEnd();
}

bool EngineInput::open()
{
    if (_writeEnd >= 0)
        return true;
    ChildPipe pipe;
    if (!openChildPipe(pipe, true))
        return false;
    _childEnd = pipe.childs;
    _writeEnd = pipe.ours;
    _room = new QSocketNotifier(qintptr(_writeEnd), QSocketNotifier::Write, this);
    _room->setEnabled(false);
    connect(_room, &QSocketNotifier::activated, this, &EngineInput::flush);
    return true;
}

void EngineInput::closeChildEnd() { closeDescriptor(_childEnd); }

void EngineInput::write(QByteArrayView bytes)
{
    if (_writeEnd < 0 || bytes.isEmpty())
        return;
    _waiting.append(bytes.data(), bytes.size());
    // Bytes already waiting go first: the new ones follow them when the pipe has room.
    if (!_room->isEnabled())
        flush();
}

void EngineInput::flush()
{
    // A child that stopped reading makes the write fail with EPIPE, never
    // with a signal that would end this program.
    const QuietPipeWrites quiet;
    while (_writeEnd >= 0 && _written < _waiting.size()) {
        const ssize_t put = ::write(_writeEnd, _waiting.constData() + _written, std::size_t(_waiting.size() - _written));
        if (put > 0) {
            _written += qsizetype(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (_written > kCompactAfter) {
                _waiting.remove(0, _written);
                _written = 0;
            }
            _room->setEnabled(true);
            return;
        }
        fail();
        return;
    }
    if (_writeEnd >= 0) {
        _waiting.clear();
        _written = 0;
        _room->setEnabled(false);
    }
}

void EngineInput::fail()
{
    close();
    Q_EMIT failed();
}

void EngineInput::close()
{
    dropNotifier(_room); // a failed flush closes from inside its signal
    closeDescriptor(_writeEnd);
    _waiting.clear();
    _written = 0;
}

} // namespace quillon
