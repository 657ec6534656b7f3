#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quillon {

// The SHA-256 of files as lowercase hex, in the order given, none for a file
// that cannot be read. Each file is streamed whole, never held in memory.
// The hashing runs on threads of its own in the system's idle class, which
// end with it: it takes only the CPU time that the event loop and the
// screens leave, and it gives way to a screen's first frame (idle_work.h).
// The call waits for it: keep it off the event loop.
std::vector<std::optional<QString>> filesSha256(const QStringList &paths);

} // namespace quillon
