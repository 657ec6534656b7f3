/*
 * Opens pipes to child processes and releases descriptors and notifiers in ways that may be
 * repeated, since each release marks its argument as gone.
 */
#include "child_pipe.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quillon {

bool openChildPipe(ChildPipe &pipe, bool childReads)
{
    int ends[2]; // read, write
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    const int ours = childReads ? ends[1] : ends[0];
    // Status flags belong to one end, so the child's stays blocking.
    const int flags = ::fcntl(ours, F_GETFL);
    if (flags < 0 || ::fcntl(ours, F_SETFL, flags | O_NONBLOCK) != 0) {
        // close() may overwrite the errno the caller is to read.
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        errno = error;
        return false;
    }
    pipe.ours = ours;
    pipe.childs = childReads ? ends[0] : ends[1];
    return true;
}

void dropNotifier(QSocketNotifier *&notifier)
{
    if (notifier) {
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
}

void closeDescriptor(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace quillon
