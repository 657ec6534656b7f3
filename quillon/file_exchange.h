#pragma once

#include <QString>

namespace quillon {

// Names of files that come from or go to another device. They are checked the
// same on every system, so a file stays safe on the owner's Windows computers.
bool safeTransferName(const QString &name);

} // namespace quillon
