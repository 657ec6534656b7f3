#pragma once

// What the steps of a wake operation check on both sides: their refusals,
// the guard after each wait that the account and device are still the ones
// the operation began with, and typed reads of the peers' replies.

#include "json_types.h"

#include <QString>

#include <optional>

namespace quillon::wake_checks {

// "Аккаунт или устройство изменились".
extern const QString kChanged;

// A refusal whose text is shown as it is.
[[noreturn]] void refuse(const QString &text);

// The text at `key` of an object; empty or none when it is no text.
QString textOf(const Json &object, const char *key);
std::optional<QString> optionalText(const Json &object, const char *key);
bool isText(const Json &object, const char *key);
std::optional<qint64> integerOf(const Json &object, const char *key);

} // namespace quillon::wake_checks

// After a wait: the client or host is still there and still on the scope the
// operation began in.
#define WAKE_ALIVE(self, wanted)                                                                                       \
    do {                                                                                                               \
        if (!(self))                                                                                                   \
            ::quillon::wake_checks::refuse(::quillon::wake_checks::kChanged);                                          \
        (self)->check(wanted);                                                                                         \
    } while (false)
