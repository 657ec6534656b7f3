#pragma once

#include "json_types.h"

#include <QString>

namespace quillon {

// The id of a visible message: lowercase hex SHA-256 of the compact JSON array
// [turn id, item type, item id]. Only the engine's own identifiers enter it, so
// every device and every pass gives the same message the same id.
QString visibleMessageId(const Json &turnId, const Json &itemType, const Json &itemId);
QString visibleMessageId(const QString &turnId, const QString &itemType, const QString &itemId);

// {"native_turn_id", "archive_item_id"} for a live message, or {} when the
// engine's identifiers are missing.
Json nativeMessageIdentity(const Json &turnId, const Json &itemType, const Json &itemId);

// Visible messages {"item_id", "role", "text"} of the finished turns of a
// thread history, and of its unfinished turns (those also carry "phase" on
// assistant messages that have one). UserError "Нет стабильного ID шага
// истории" when a selected turn has no id.
// An assistant message's phase that is shown: none, commentary or an answer.
bool isVisiblePhase(const Json &phase);

Json terminalVisibleMessages(const Json &history);
Json pendingVisibleMessages(const Json &history);

} // namespace quillon
