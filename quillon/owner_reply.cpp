#include "owner_reply.h"

#include "errors.h"
#include "owner_transport.h"
#include "strict_json.h"

namespace quillon {

Json decodeOwnerReply(const QByteArray &line)
{
    const QString bad = QStringLiteral("Некорректный ответ локального модуля");
    Json reply;
    try {
        reply = parseStrictJson(std::string_view(line.constData(), std::size_t(line.size())), kOwnerReplyMaxBytes);
    } catch (const FormatError &) {
        throw FormatError(bad, bad);
    }
    if (!reply.is_object())
        throw FormatError(bad, bad);
    return reply;
}

} // namespace quillon
