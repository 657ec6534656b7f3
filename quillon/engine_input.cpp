#include "engine_input.h"

#include "quiet_pipe.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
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
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    const int flags = ::fcntl(ends[1], F_GETFL);
    if (flags < 0 || ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        errno = error;
        return false;
    }
    _childEnd = ends[0];
    _writeEnd = ends[1];
    _room = new QSocketNotifier(qintptr(_writeEnd), QSocketNotifier::Write, this);
    _room->setEnabled(false);
    connect(_room, &QSocketNotifier::activated, this, &EngineInput::flush);
    return true;
}

void EngineInput::closeChildEnd()
{
    if (_childEnd >= 0) {
        ::close(_childEnd);
        _childEnd = -1;
    }
}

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
    if (_room) {
        // Later: a failed flush closes from inside the notifier's own signal.
        _room->setEnabled(false);
        _room->deleteLater();
        _room = nullptr;
    }
    if (_writeEnd >= 0) {
        ::close(_writeEnd);
        _writeEnd = -1;
    }
    _waiting.clear();
    _written = 0;
}

} // namespace quillon
