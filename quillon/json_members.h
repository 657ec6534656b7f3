#pragma once

// Lenient reads of one text member of a parsed reply or record: whatever is
// absent or of another kind reads as nothing, so a caller states only its own
// rule. The member itself is json_at.h's jsonAt, an integer memory_json.h's
// jsonInteger.

#include "json_at.h"
#include "json_types.h"
#include "memory_json.h"

#include <QString>

#include <optional>
#include <string>

namespace quillon {

// The member when it is a text.
std::optional<std::string> jsonString(const Json &object, const char *key);
std::optional<QString> jsonQString(const Json &object, const char *key);

} // namespace quillon
