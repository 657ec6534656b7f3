#pragma once

#include <QString>

namespace quillon {

// True when the path exists and resolving every link on the way gives back
// its own absolute path: neither it nor any folder above it is a link.
bool reachedWithoutLinks(const QString &path);

} // namespace quillon
