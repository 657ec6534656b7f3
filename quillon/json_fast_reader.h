#pragma once

#include "json_types.h"
#include "strict_json.h"

#include <optional>
#include <string_view>

namespace quillon {

// The strict reader's fast way over simdjson, for texts that passed the
// strict reader's checks of size, encoding, byte order mark and NUL.
// It gives a value only where the strict reader's own event parse would give
// the very same value, kinds of numbers included; where that parse would
// refuse, or where this cannot tell, it gives nothing and the caller parses
// the text the slow way (which words the refusal).
// With `padded`, the text is followed by at least kJsonReadPadding readable
// bytes of any content, and is read where it lies instead of from a copy.
std::optional<Json> readJsonFast(std::string_view text, bool padded = false);

} // namespace quillon
