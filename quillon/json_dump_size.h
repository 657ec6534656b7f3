#pragma once

#include "json_types.h"

#include <cstddef>

namespace quillon {

// The length in bytes of value.dump(), counted without writing the text:
// members in their own order, no whitespace, texts as UTF-8 with the
// library's escapes. Where dump() would throw (a text that is not UTF-8), so
// does this.
std::size_t dumpedSize(const Json &value);

} // namespace quillon
