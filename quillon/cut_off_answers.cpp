#include "cut_off_answers.h"

#include "json_at.h"

namespace quillon {

namespace {

// The engine's history holds the same item, or the turn it belonged to ended
// as completed.
bool engineHolds(const Json &answer, const std::vector<Json> &rebuilt, const Json &turns)
{
    const Json &archiveId = jsonAt(answer, "archive_item_id");
    const Json &itemId = jsonAt(answer, "itemId");
    for (const Json &message : rebuilt) {
        if (jsonAt(message, "role") != Json("assistant"))
            continue;
        if (archiveId.is_string() ? jsonAt(message, "archive_item_id") == archiveId
                                  : itemId.is_string() && jsonAt(message, "itemId") == itemId)
            return true;
    }
    const Json &turnId = jsonAt(answer, "native_turn_id");
    if (!turnId.is_string() || !turns.is_array())
        return false;
    for (const Json &turn : turns) {
        if (jsonAt(turn, "id") == turnId && jsonAt(turn, "status") == Json("completed"))
            return true;
    }
    return false;
}

} // namespace

bool isCutOffAnswer(const Json &message) { return jsonAt(message, kCutOffKey) == Json(true); }

bool markStreamsCutOff(std::vector<Json> &messages)
{
    bool ended = false;
    for (Json &message : messages) {
        if (jsonAt(message, "streaming") != Json(true))
            continue;
        message["streaming"] = false;
        // Nothing had arrived of an empty one: there is nothing to keep.
        const Json &text = jsonAt(message, "text");
        if (text.is_string() && !text.get_ref<const std::string &>().empty())
            message[kCutOffKey] = true;
        ended = true;
    }
    return ended;
}

std::vector<Json> keepCutOffAnswers(const std::vector<Json> &present, std::vector<Json> rebuilt, const Json &turns,
                                    const Json &thread)
{
    for (const Json &message : present) {
        if (!isCutOffAnswer(message))
            continue;
        // One of an earlier thread stays with that thread's messages anyway.
        const Json &owner = jsonAt(message, "provider_thread_id");
        if ((owner.is_string() && owner != thread) || engineHolds(message, rebuilt, turns))
            continue;
        std::size_t at = rebuilt.size();
        const Json &turnId = jsonAt(message, "native_turn_id");
        if (turnId.is_string()) {
            for (std::size_t i = rebuilt.size(); i > 0; --i) {
                if (jsonAt(rebuilt[i - 1], "native_turn_id") == turnId) {
                    at = i;
                    break;
                }
            }
        }
        Json kept = message;
        kept["provider_thread_id"] = thread;
        rebuilt.insert(rebuilt.begin() + std::ptrdiff_t(at), std::move(kept));
    }
    return rebuilt;
}

} // namespace quillon
