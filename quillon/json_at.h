#pragma once

#include "json_types.h"

namespace quillon {

// The member of an object read in place; a null value when the key is absent
// or the value is no object.
inline const Json &jsonAt(const Json &object, const char *key)
{
    static const Json none;
    if (!object.is_object())
        return none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

} // namespace quillon
