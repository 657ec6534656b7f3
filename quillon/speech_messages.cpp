/*
 * Reduces a chat's messages to the JSON list a console reads. The controller overload picks the
 * selected project's messages and reply; the other cuts them to the newest ones, builds each entry
 * and then drops the oldest that exceed the byte budget. The completed reply is recognised by
 * comparing texts, not by an id.
 */
#include "speech_messages.h"

#include "crypto.h"
#include "question_sets.h"
#include "workspace.h"

namespace quillon {

namespace {

// A message's text as a console renders it: a text as it is, anything else
// (an absent text too) as its JSON form.
std::string renderedText(const Json &message)
{
    const auto found = message.is_object() ? message.find("text") : message.end();
    if (!message.is_object() || found == message.end())
        return "null";
    if (found->is_string())
        return found->get<std::string>();
    return found->dump();
}

Json speechMessage(const Json &input, const std::optional<std::string> &completedText,
                   const std::optional<QString> &completion, bool settled)
{
    const Json empty = Json::object();
    // Input that is no object counts as an empty one and yields a null role and the text "null".
    // The lookups below check contains first, since operator[] on a const object needs the key to
    // exist.
    const Json &message = input.is_object() ? input : empty;
    Json out = Json::object();
    out["role"] = message.contains("role") ? message["role"] : Json();
    const std::string text = renderedText(message);
    out["text"] = text;
    if (message.contains("itemId") && message["itemId"].is_string() && !message["itemId"].get<std::string>().empty())
        out["itemId"] = message["itemId"];
    if (message.contains("archive_item_id") && message["archive_item_id"].is_string())
        out["archive_item_id"] = message["archive_item_id"];
    // Any other role, a null one included, ends here without metadata or speech fields.
    if (out["role"] != "assistant")
        return out;
    std::optional<bool> streaming;
    if (message.contains("streaming") && message["streaming"].is_boolean())
        streaming = message["streaming"].get<bool>();
    const Json metadata = publicMessageMetadata(message, Json(), streaming);
    // Metadata overwrites a field of the same name set above; the speech fields written after it
    // win over metadata in turn.
    for (const auto &[key, value] : metadata.items())
        out[key] = value;
    out["speech_protocol"] = "reply-completion-v1";
    if (settled && completion && completedText && text == *completedText) {
        Json speech = Json::object();
        speech["completion"] = completion->toStdString();
        speech["sha256"] = resourceHash(QByteArray::fromStdString(text)).toStdString();
        out["speech"] = std::move(speech);
    }
    return out;
}

std::size_t encodedSize(const Json &message)
{
    // The replace handler keeps invalid UTF-8 from throwing here, as the default strict one would.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

} // namespace

Json speechMessages(const std::vector<Json> &messages, const std::optional<QString> &completedText,
                    const std::optional<QString> &completion, bool settled)
{
    // With 30 messages this starts at index 5; the comparison keeps the unsigned subtraction from
    // wrapping when there are fewer than 25.
    const std::size_t first = messages.size() > kSpeechMessageCount ? messages.size() - kSpeechMessageCount : 0;
    std::optional<std::string> completed;
    if (completedText)
        completed = completedText->toStdString();
    std::vector<Json> built;
    built.reserve(messages.size() - first);
    for (std::size_t i = first; i < messages.size(); ++i)
        built.push_back(speechMessage(messages[i], completed, completion, settled));

    // Newest first against the budget; the first message over it goes with
    // every older one.
    std::size_t budget = 2;
    std::size_t keptFrom = built.size();
    for (std::size_t i = built.size(); i > 0; --i) {
        // The budget starts with the array's two brackets and adds a comma for each message, one
        // more than the list needs. With a newest message of 4,000,000 bytes and one of 3,000,000
        // before it, the sum is 7,000,004, so only the newest stays.
        budget += encodedSize(built[i - 1]) + 1;
        if (budget > kSpeechMessageBytes && i != built.size())
            break;
        keptFrom = i - 1;
    }
    Json result = Json::array();
    for (std::size_t i = keptFrom; i < built.size(); ++i)
        result.push_back(std::move(built[i]));
    return result;
}

Json speechMessages(const BrennikController &controller)
{
    const BrennikProject *project = controller.project();
    if (!project)
        return speechMessages({}, std::nullopt, std::nullopt, controller.isIdle());
    // When the reply belongs to another project its text is withheld, and without it no message
    // gets a speech marker, even though the turn id is still passed.
    const bool ownReply = controller.resultProjectId() == project->id;
    return speechMessages(project->messages, ownReply ? controller.resultText() : std::nullopt,
                          controller.resultTurnId(), controller.isIdle());
}

} // namespace quillon
