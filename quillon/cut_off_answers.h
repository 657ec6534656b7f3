#pragma once

#include "json_types.h"

#include <vector>

namespace quillon {

// An answer whose stream ended before the engine finished it: the program
// closed while it streamed, or the engine link broke. The chat keeps what had
// arrived, marked so, until the engine's own history holds that answer; the
// engine never saw it written to its end, so until then the chat's copy is
// the only one.
inline constexpr const char *kCutOffKey = "cut_off";

bool isCutOffAnswer(const Json &message);

// Every message still flagged as streaming ends its stream, and one that
// holds text is cut off: nothing streams into it any more. True when a
// stream was ended.
bool markStreamsCutOff(std::vector<Json> &messages);

// The messages `rebuilt` from the engine's `turns` of `thread`, with the
// present cut-off answers of that thread which the engine does not hold put
// back after the rebuilt messages of their turn (at the end when the engine
// has none of it). The engine holds one when it has the same item, or has
// finished its turn: its own record then tells the whole answer.
std::vector<Json> keepCutOffAnswers(const std::vector<Json> &present, std::vector<Json> rebuilt, const Json &turns,
                                    const Json &thread);

} // namespace quillon
