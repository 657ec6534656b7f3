/*
 * Checks the member's kind before converting it, so a number or null gives nothing instead of an
 * exception; the QString read builds on the std::string one.
 */
#include "json_members.h"

namespace quillon {

std::optional<std::string> jsonString(const Json &object, const char *key)
{
    const Json &value = jsonAt(object, key);
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

std::optional<QString> jsonQString(const Json &object, const char *key)
{
    const std::optional<std::string> text = jsonString(object, key);
    if (!text)
        return std::nullopt;
    return QString::fromStdString(*text);
}

} // namespace quillon
