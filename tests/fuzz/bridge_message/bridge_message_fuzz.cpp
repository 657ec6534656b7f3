// Fuzz target of the relay bridge's messages as the network link reads them.
// The first byte says whether the frame came as binary (odd) or as text; the
// rest is its payload, as the WebSocket hands a text frame over: well-formed
// UTF-8 only. Only a text frame of a JSON object is taken; anything else
// drops the bridge. What the link does with a message follows its "type"
// text alone.

#include "quillon/bridge_message.h"
#include "quillon/errors.h"
#include "quillon/strict_json.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

using quillon::BridgeMessageKind;
using quillon::Json;

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

BridgeMessageKind expectedKind(const Json &message)
{
    static const std::map<std::string, BridgeMessageKind> kinds = {
        {"ready", BridgeMessageKind::Ready},
        {"remembered_challenge", BridgeMessageKind::Challenge},
        {"command", BridgeMessageKind::SecureEvent},
        {"stop", BridgeMessageKind::SecureEvent},
        {"approval", BridgeMessageKind::SecureEvent},
        {"question_answer", BridgeMessageKind::SecureEvent},
        {"follow_up", BridgeMessageKind::SecureEvent},
        {"resource_command", BridgeMessageKind::ResourceCommand},
    };
    if (!message.contains("type") || !message.at("type").is_string())
        return BridgeMessageKind::Ignored;
    const auto found = kinds.find(message.at("type").get<std::string>());
    return found == kinds.end() ? BridgeMessageKind::Ignored : found->second;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string_view payload(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1) {
        require(!quillon::readBridgeMessage(QString()));
        return 0;
    }
    if (!quillon::isValidUtf8(payload))
        return 0;
    const QString text = QString::fromUtf8(payload.data(), qsizetype(payload.size()));
    const std::optional<Json> message = quillon::readBridgeMessage(text);
    // The decoder of text frames drops a leading byte order mark.
    const QByteArray handed = text.toUtf8();
    require(handed == QByteArray(payload.data(), qsizetype(payload.size()))
            || (payload.starts_with("\xEF\xBB\xBF") && handed == QByteArray(payload.data() + 3, qsizetype(payload.size() - 3))));
    bool object = false;
    try {
        object = quillon::parseStrictJson(std::string_view(handed.constData(), std::size_t(handed.size())),
                                          std::size_t(handed.size()))
                     .is_object();
    } catch (const quillon::FormatError &) {
    }
    require(message.has_value() == object);
    if (!message)
        return 0;
    require(message->is_object());
    require(quillon::bridgeMessageKind(*message) == expectedKind(*message));
    return 0;
}
