#include "engine_output.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quillon {

EngineOutput::EngineOutput(QObject *parent) : QObject(parent) {}

EngineOutput::~EngineOutput()
{
    close();
    closeChildEnd();
}

bool EngineOutput::open()
{
    if (_readEnd >= 0)
        return true;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    const int flags = ::fcntl(ends[0], F_GETFL);
    if (flags < 0 || ::fcntl(ends[0], F_SETFL, flags | O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        errno = error;
        return false;
    }
    _readEnd = ends[0];
    _childEnd = ends[1];
    _ended = false;
    _bytes = new QSocketNotifier(qintptr(_readEnd), QSocketNotifier::Read, this);
    connect(_bytes, &QSocketNotifier::activated, this, &EngineOutput::readyRead);
    return true;
}

void EngineOutput::closeChildEnd()
{
    if (_childEnd >= 0) {
        ::close(_childEnd);
        _childEnd = -1;
    }
}

std::vector<EngineLineReader::Line> EngineOutput::read(EngineLineReader &reader, bool drain)
{
    std::vector<EngineLineReader::Line> lines;
    if (_readEnd < 0 || _ended)
        return lines;
    for (;;) {
        int queued = 0;
        if (::ioctl(_readEnd, FIONREAD, &queued) != 0)
            queued = 0;
        const EngineLineReader::ReadResult result = reader.readFrom(_readEnd, qsizetype(queued), lines);
        if (result == EngineLineReader::ReadResult::Ended) {
            _ended = true;
            // A pipe at its end stays readable: no more signals for it.
            if (_bytes)
                _bytes->setEnabled(false);
            break;
        }
        if (result == EngineLineReader::ReadResult::Empty || (!drain && queued > 0))
            break;
    }
    return lines;
}

void EngineOutput::close()
{
    if (_bytes) {
        // Later: a reader may close from inside the notifier's own signal.
        _bytes->setEnabled(false);
        _bytes->deleteLater();
        _bytes = nullptr;
    }
    if (_readEnd >= 0) {
        ::close(_readEnd);
        _readEnd = -1;
    }
}

} // namespace quillon
