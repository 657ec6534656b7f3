#pragma once

#include <nlohmann/json.hpp>

namespace quillon {

// Insertion order is kept and 5 stays apart from 5.0: signed texts and
// payload equality depend on both.
using Json = nlohmann::ordered_json;

} // namespace quillon
