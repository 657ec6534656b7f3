#pragma once

// One message of the relay's bridge as the network link reads it.

#include "json_types.h"

#include <QString>

#include <cstddef>
#include <optional>

namespace quillon {

inline constexpr std::size_t kMaxBridgeMessageBytes = 16 << 20;

enum class BridgeMessageKind { Ready, Challenge, SecureEvent, ResourceCommand, Ignored };

// The message's object, or none for a frame the bridge is dropped for: a
// binary one (a null text), or one that is not a JSON object.
std::optional<Json> readBridgeMessage(const QString &text);
// What the link does with it, by its "type".
BridgeMessageKind bridgeMessageKind(const Json &message);

} // namespace quillon
