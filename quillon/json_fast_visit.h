#pragma once

#include "json_types.h"

#include <simdjson.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace quillon {

// The strict reader's fast way without the value: a text followed by at
// least kJsonReadPadding readable bytes is parsed where it lies and its root
// handed to `visit` while the parse lasts, but only where parseStrictPaddedJson
// would accept the text and give the value that buildJsonFast makes of any
// part of it (the same checks of size, encoding, byte order mark, NUL,
// nesting and repeated keys, and no negative zero). False, with nothing
// visited, where that cannot be told: the caller then reads the text the
// usual way, which words any refusal.
bool visitJsonFast(std::string_view paddedText, std::size_t maxBytes,
                   const std::function<void(simdjson::dom::element)> &visit);

// The value of a part of a visited text, as the strict reader makes it.
Json buildJsonFast(simdjson::dom::element value);

} // namespace quillon
