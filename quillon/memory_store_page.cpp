#include "memory_store_page.h"

#include "compact_json.h"
#include "encrypted_memory_mirror.h"
#include "memory_json.h"
#include "strict_json.h"

namespace quillon {

namespace {

[[noreturn]] void fault(MemoryPageFault::Kind kind)
{
    switch (kind) {
    case MemoryPageFault::Kind::Malformed:
        throw MemoryPageFault(kind, QStringLiteral("Некорректная страница памяти"));
    case MemoryPageFault::Kind::CursorMoved:
        throw MemoryPageFault(kind, QStringLiteral("Изменился курсор памяти"));
    case MemoryPageFault::Kind::Order:
        break;
    }
    throw MemoryPageFault(kind, QStringLiteral("Нарушен порядок памяти"));
}

} // namespace

MemoryPageFault::MemoryPageFault(Kind kind, const QString &text) : FormatError(text, text), _kind(kind) {}

bool isMemoryPacket(const Json &value)
{
    if (!value.is_object() || value.size() != 2)
        return false;
    const auto body = value.find("body");
    const auto signature = value.find("signature");
    if (body == value.end() || signature == value.end() || !body->is_string() || !signature->is_string())
        return false;
    const std::string &bodyText = body->get_ref<const std::string &>();
    const std::string &signatureText = signature->get_ref<const std::string &>();
    if (!isValidUtf8(bodyText) || !isValidUtf8(signatureText))
        return false;
    // Each byte of a text is at most six characters of the JSON text ("\u001f"),
    // so a packet well under the cap is counted without writing it out: the
    // mirror checks every packet it moves, thousands a pass.
    constexpr std::size_t kFrame = 26; // {"body":"","signature":""}
    if ((bodyText.size() + signatureText.size()) * 6 + kFrame <= std::size_t(kMemoryPacketMaxChars))
        return true;
    try {
        return QString::fromStdString(plainJsonText(value)).size() <= kMemoryPacketMaxChars;
    } catch (const FormatError &) {
        return false;
    }
}

MemoryStorePage readMemoryStorePage(const Json &page, const QString &network, qint64 after, std::size_t maxItems)
{
    const Json items = jsonMember(page, "items");
    const std::optional<qint64> next = jsonInteger(jsonMember(page, "next_cursor"));
    if (!jsonTextIs(jsonMember(page, "network"), network) || !items.is_array() || items.size() > maxItems || !next
        || *next < after || *next > kMemoryMaxCursor)
        fault(MemoryPageFault::Kind::Malformed);
    MemoryStorePage read;
    qint64 previous = after;
    for (const Json &record : items) {
        const std::optional<qint64> cursor = jsonInteger(jsonMember(record, "cursor"));
        if (!record.is_object() || !cursor || *cursor <= previous || *cursor > kMemoryMaxCursor
            || !isMemoryPacket(jsonMember(record, "packet")))
            fault(MemoryPageFault::Kind::Order);
        previous = *cursor;
        read.packets.push_back(record.at("packet"));
    }
    if (*next != previous)
        fault(MemoryPageFault::Kind::CursorMoved);
    read.next = *next;
    return read;
}

} // namespace quillon
