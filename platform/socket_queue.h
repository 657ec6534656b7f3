#pragma once

#include <QtGlobal>

namespace platform {

// What the system holds unread for a connected socket, looked at without
// taking it: bytes the program has not read yet, or the peer's end of the
// connection (closed or reset) with nothing before it.
struct SocketQueue {
    bool bytes = false;
    bool ended = false;
};

SocketQueue socketQueue(qintptr descriptor);

} // namespace platform
