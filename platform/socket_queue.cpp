/*
 * Peeks at one byte without blocking or consuming it: waiting data sets bytes, end of stream or a
 * real error sets ended, and a live but empty connection leaves both false. Interrupted calls are
 * retried.
 */
#include "socket_queue.h"

#include <cerrno>

#include <sys/socket.h>

namespace platform {

SocketQueue socketQueue(qintptr descriptor)
{
    SocketQueue queue;
    if (descriptor < 0) {
        queue.ended = true;
        return queue;
    }
    char byte = 0;
    for (;;) {
        const ssize_t count = ::recv(int(descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (count > 0) {
            queue.bytes = true;
        } else if (count == 0) {
            queue.ended = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            queue.ended = true;
        }
        return queue;
    }
}

} // namespace platform
