/*
 * Owns both ends of the engine's output pipe and turns its bytes into lines through an
 * EngineLineReader. open() puts a notifier on the read end, which raises readyRead(); read() then
 * fetches the lines. Once the end is met the notifier is switched off and read() returns nothing
 * until the pipe is closed and opened anew.
 */
#include "engine_output.h"

#include "child_pipe.h"

#include <QSocketNotifier>

#include <sys/ioctl.h>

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
    ChildPipe pipe;
    if (!openChildPipe(pipe, false))
        return false;
    _readEnd = pipe.ours;
    _childEnd = pipe.childs;
    _ended = false;
    _bytes = new QSocketNotifier(qintptr(_readEnd), QSocketNotifier::Read, this);
    connect(_bytes, &QSocketNotifier::activated, this, &EngineOutput::readyRead);
    return true;
}

void EngineOutput::closeChildEnd() { closeDescriptor(_childEnd); }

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
        // Without drain, one read of an announced amount is enough. If 0 was announced but bytes
        // came in meanwhile, the loop asks the pipe again.
        if (result == EngineLineReader::ReadResult::Empty || (!drain && queued > 0))
            break;
    }
    return lines;
}

void EngineOutput::close()
{
    dropNotifier(_bytes); // a reader may close from inside its signal
    closeDescriptor(_readEnd);
}

} // namespace quillon
