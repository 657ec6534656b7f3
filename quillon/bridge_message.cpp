#include "bridge_message.h"

#include "strict_json.h"

#include <QByteArray>

namespace quillon {

std::optional<Json> readBridgeMessage(const QString &text)
{
    if (text.isNull())
        return std::nullopt;
    Json message;
    try {
        const QByteArray bytes = text.toUtf8();
        message = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())), kMaxBridgeMessageBytes);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (!message.is_object())
        return std::nullopt;
    return message;
}

BridgeMessageKind bridgeMessageKind(const Json &message)
{
    const auto found = message.find("type");
    if (found == message.end() || !found->is_string())
        return BridgeMessageKind::Ignored;
    const std::string &type = found->get_ref<const std::string &>();
    if (type == "ready")
        return BridgeMessageKind::Ready;
    if (type == "remembered_challenge")
        return BridgeMessageKind::Challenge;
    if (type == "command" || type == "stop" || type == "approval" || type == "question_answer" || type == "follow_up")
        return BridgeMessageKind::SecureEvent;
    if (type == "resource_command")
        return BridgeMessageKind::ResourceCommand;
    return BridgeMessageKind::Ignored;
}

} // namespace quillon
