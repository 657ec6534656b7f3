#pragma once

// Small readers shared by the remembered-session sources.

#include "json_types.h"

#include <QtGlobal>

#include <optional>
#include <string>

namespace quillon::remembered {

// A JSON integer member that fits 64 bits; none for anything else.
std::optional<qint64> integerMember(const Json &object, const char *key);
std::optional<std::string> textMember(const Json &object, const char *key);
bool textEquals(const Json &object, const char *key, const std::string &expected);
// expires - issued <= 60, without overflow.
bool windowAtMost60(qint64 issued, qint64 expires);

} // namespace quillon::remembered
