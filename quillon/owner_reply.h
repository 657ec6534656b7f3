#pragma once

// One reply line of the owner program in session mode.

#include "json_types.h"

#include <QByteArray>

namespace quillon {

// The line's JSON object; anything else is a FormatError, so a reply that
// cannot be read never stands for its request.
Json decodeOwnerReply(const QByteArray &line);

} // namespace quillon
