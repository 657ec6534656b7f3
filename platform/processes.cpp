#include "processes.h"

#include <QFile>

#include <cerrno>
#include <signal.h>

namespace platform {

bool processRunning(qint64 processId)
{
    if (processId <= 0)
        return false;
    if (::kill(pid_t(processId), 0) != 0 && errno == ESRCH)
        return false;
    // "pid (name) S ...": the state follows the name's closing bracket.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(processId));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size())
        return true;
    const char state = line.at(close + 2);
    return state != 'Z' && state != 'X';
}

void terminateProcess(qint64 processId)
{
    if (processId > 0)
        ::kill(pid_t(processId), SIGTERM);
}

void killProcess(qint64 processId)
{
    if (processId > 0)
        ::kill(pid_t(processId), SIGKILL);
}

} // namespace platform
