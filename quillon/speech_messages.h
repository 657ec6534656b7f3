#pragma once

#include "json_types.h"

#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace quillon {

class BrennikController;

constexpr std::size_t kSpeechMessageCount = 25;
constexpr std::size_t kSpeechMessageBytes = 6'291'456;

// The chat as consoles read it from a snapshot: the newest messages, oldest
// first, reduced to what a console shows, with the public metadata of the
// assistant's replies and, once the controller is settled, a speech marker
// on every assistant message whose text is the completed reply. The newest
// message is always kept, even past the size budget.
Json speechMessages(const std::vector<Json> &messages, const std::optional<QString> &completedText,
                    const std::optional<QString> &completion, bool settled);

// The same list for the controller's selected chat, as a snapshot carries
// it: the completed reply counts only when it belongs to that chat.
Json speechMessages(const BrennikController &controller);

} // namespace quillon
