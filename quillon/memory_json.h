#pragma once

// Small readers of the owner runtime's loosely typed replies, shared by the
// notes, shared chat and conversation readers.

#include "json_types.h"

#include <QString>

#include <limits>
#include <optional>

namespace quillon {

// The member, or null when absent or when the value is not an object.
inline Json jsonMember(const Json &object, const char *key)
{
    if (!object.is_object())
        return Json();
    const auto found = object.find(key);
    return found == object.end() ? Json() : *found;
}

// The member when present: an absent key equals only an absent key.
inline std::optional<Json> jsonPresent(const Json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    return *found;
}

// An integer of JSON (5.0 is not one) that fits 64 bits.
inline std::optional<qint64> jsonInteger(const Json &value)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<Json::number_unsigned_t>();
        if (number > Json::number_unsigned_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(number);
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    return std::nullopt;
}

inline bool jsonTextIs(const Json &value, const QString &expected)
{
    return value.is_string() && value.get<std::string>() == expected.toStdString();
}

} // namespace quillon
