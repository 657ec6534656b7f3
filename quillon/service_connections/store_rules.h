#pragma once

// Shared by the two halves of the connection store; not for other callers.

#include "errors.h"
#include "json_types.h"

#include <QString>

#include <limits>
#include <optional>

namespace quillon::store_rules {

[[noreturn]] inline void refuse(const char16_t *text, const QString &detail = {})
{
    const QString message = QString::fromUtf16(text);
    throw FormatError(detail.isEmpty() ? message : detail, message);
}

// The member, or null when absent.
inline const Json *member(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A JSON integer that fits 64 bits signed; not 5.0, not a boolean.
inline std::optional<qint64> integerOf(const Json *value)
{
    if (!value || !value->is_number_integer())
        return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto number = value->get<Json::number_unsigned_t>();
        if (number > Json::number_unsigned_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(number);
    }
    return qint64(value->get<Json::number_integer_t>());
}

inline std::optional<QString> textOf(const Json *value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get_ref<const Json::string_t &>());
}

inline bool isTrue(const Json *value) { return value && value->is_boolean() && value->get<bool>(); }

inline QString textOr(const Json *value) { return textOf(value).value_or(QString()); }

inline bool holds(const Json *list, const QString &item)
{
    if (!list || !list->is_array())
        return false;
    for (const Json &entry : *list) {
        if (textOf(&entry) == item)
            return true;
    }
    return false;
}

// Allowed for the assistant, with rights, and with the capability and the
// revision when they are asked for.
inline bool assistantMayUse(const Json &account, const std::optional<QString> &capability,
                            const std::optional<qint64> &revision = std::nullopt)
{
    const Json *capabilities = member(account, "capabilities");
    return isTrue(member(account, "assistant_allowed")) && capabilities && capabilities->is_array()
           && !capabilities->empty() && (!capability || holds(capabilities, *capability))
           && (!revision || integerOf(member(account, "revision")) == *revision);
}

} // namespace quillon::store_rules
