#pragma once

// Small readers of the account and draft maps the service pages draw; a
// member of another type reads as absent.

#include "json_types.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace quillon::pageparts {

inline const Json *member(const Json &map, const char *key)
{
    if (!map.is_object())
        return nullptr;
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &*found;
}

inline QString text(const Json &map, const char *key)
{
    const Json *value = member(map, key);
    return value && value->is_string() ? QString::fromStdString(value->get<std::string>()) : QString();
}

inline bool flag(const Json &map, const char *key)
{
    const Json *value = member(map, key);
    return value && value->is_boolean() && value->get<bool>();
}

inline std::optional<qint64> integer(const Json &map, const char *key)
{
    const Json *value = member(map, key);
    if (!value || !value->is_number_integer())
        return std::nullopt;
    return value->get<qint64>();
}

inline QStringList texts(const Json &map, const char *key)
{
    QStringList list;
    const Json *value = member(map, key);
    if (value && value->is_array()) {
        for (const Json &entry : *value) {
            if (entry.is_string())
                list << QString::fromStdString(entry.get<std::string>());
        }
    }
    return list;
}

// A value as the owner sees it: a text as it is, anything else in its JSON form.
inline QString shownValue(const Json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

inline QString shownText(const Json &map, const char *key)
{
    const Json *value = member(map, key);
    return value ? shownValue(*value) : QString();
}

// The label a table of names and labels gives the name, if it has one.
inline std::optional<QString> labelIn(const std::vector<std::pair<QString, QString>> &table, const QString &name)
{
    for (const auto &[listed, label] : table) {
        if (listed == name)
            return label;
    }
    return std::nullopt;
}

// The first of "subject", "summary", "name" and "id" that an item has.
inline QString itemTitle(const Json &item)
{
    for (const char *key : {"subject", "summary", "name", "id"}) {
        const Json *value = member(item, key);
        if (value && !value->is_null())
            return shownValue(*value);
    }
    return QString();
}

} // namespace quillon::pageparts
