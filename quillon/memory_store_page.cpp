/*
 * Checks pages of memory records and takes the signed packets out of them. A page is accepted as a
 * whole or refused with a fault that tells a malformed page, a broken record order and a moved
 * cursor apart. Two size checks serve single packets: one caps the packet's own JSON text, the
 * other asks whether it fits both an owner request and a page reply. Both try a cheap upper bound
 * first and write the JSON out only when that bound is too high.
 */
#include "memory_store_page.h"

#include "compact_json.h"
#include "encrypted_memory_mirror.h"
#include "memory_json.h"
#include "owner_transport.h"
#include "strict_json.h"

#include <string_view>

namespace quillon {

namespace {

[[noreturn]] void fault(MemoryPageFault::Kind kind)
{
    switch (kind) {
    case MemoryPageFault::Kind::Malformed:
        throw MemoryPageFault(kind, QStringLiteral("Некорректная страница памяти"));
    case MemoryPageFault::Kind::CursorMoved:
        throw MemoryPageFault(kind, QStringLiteral("Изменился курсор памяти"));
    // Leaves the switch for the throw below, so that each path ends in an exception, as
    // [[noreturn]] requires.
    case MemoryPageFault::Kind::Order:
        break;
    }
    throw MemoryPageFault(kind, QStringLiteral("Нарушен порядок памяти"));
}

} // namespace

MemoryPageFault::MemoryPageFault(Kind kind, const QString &text) : FormatError(text, text), _kind(kind) {}

bool isMemoryPacket(const Json &value)
{
    // Exactly two members are allowed, so a packet with an extra field is refused.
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
    // With a body of 100 bytes and a signature of 88 the bound is 188 * 6 + 26 = 1154 characters;
    // the real text can only be shorter or equal.
    if ((bodyText.size() + signatureText.size()) * 6 + kFrame <= std::size_t(kMemoryPacketMaxChars))
        return true;
    try {
        // The exact count is in UTF-16 units of the QString, not in bytes.
        return QString::fromStdString(plainJsonText(value)).size() <= kMemoryPacketMaxChars;
    } catch (const FormatError &) {
        return false;
    }
}

bool memoryRecordTravels(const Json &packet, const QString &network)
{
    // {"op":"memory.apply","network":…,"signed":…}, as the owner line is written.
    constexpr std::string_view kApplyFrame = R"({"op":"memory.apply","network":,"signed":})";
    // {"network":…,"items":[{"cursor":…,"packet":…}],"next_cursor":…}
    constexpr std::string_view kPageFrame = R"({"network":,"items":[{"cursor":,"packet":}],"next_cursor":})";
    // The digits of the largest cursor, so the answer holds wherever the record lands; the page
    // frame counts them twice, for the record's cursor and for next_cursor.
    const std::size_t cursor = std::to_string(kMemoryMaxCursor).size();
    const std::size_t networkText = plainJsonText(Json(network.toStdString())).size();
    const std::size_t line = kApplyFrame.size() + networkText;
    const std::size_t page = kPageFrame.size() + networkText + 2 * cursor;
    // Each byte of a text is at most six characters of its JSON text, so a
    // packet far under both limits is passed without writing it out: the
    // mirror checks every packet it posts.
    const auto body = packet.is_object() ? packet.find("body") : packet.end();
    const auto signature = packet.is_object() ? packet.find("signature") : packet.end();
    if (packet.is_object() && packet.size() == 2 && body != packet.end() && signature != packet.end()
        && body->is_string() && signature->is_string()) {
        constexpr std::size_t kFrame = 26; // {"body":"","signature":""}
        const std::size_t bound =
            (body->get_ref<const std::string &>().size() + signature->get_ref<const std::string &>().size()) * 6 + kFrame;
        // The bound may only say yes. A packet that exceeds it is measured exactly below, in bytes
        // of UTF-8, and must fit both limits together with its frame.
        if (bound + line <= std::size_t(kOwnerRequestMaxBytes) && bound + page <= std::size_t(kMemoryReplyMaxBytes))
            return true;
    }
    const std::size_t bytes = plainJsonText(packet).size();
    return bytes + line <= std::size_t(kOwnerRequestMaxBytes) && bytes + page <= std::size_t(kMemoryReplyMaxBytes);
}

namespace {

QString heldBackText()
{
    return QStringLiteral("Запись памяти слишком большая: другие устройства её не получат");
}

} // namespace

MemoryRecordHeldBack::MemoryRecordHeldBack() : FormatError(heldBackText(), heldBackText()) {}

namespace {

// The page's records once the whole page holds; none of it is copied.
const Json &checkedStoreItems(const Json &page, const QString &network, qint64 after, std::size_t maxItems, qint64 &next)
{
    // Lets the reader below return a reference even for an absent member.
    static const Json kNone;
    const auto field = [&page](const char *key) -> const Json & {
        const auto found = page.is_object() ? page.find(key) : page.end();
        return page.is_object() && found != page.end() ? *found : kNone;
    };
    const Json &items = field("items");
    const std::optional<qint64> cursor = jsonInteger(field("next_cursor"));
    // next_cursor may equal `after`, which is what an empty page carries.
    if (!jsonTextIs(field("network"), network) || !items.is_array() || items.size() > maxItems || !cursor
        || *cursor < after || *cursor > kMemoryMaxCursor)
        fault(MemoryPageFault::Kind::Malformed);
    qint64 previous = after;
    for (const Json &record : items) {
        const auto at = record.is_object() ? record.find("cursor") : record.end();
        const auto packet = record.is_object() ? record.find("packet") : record.end();
        const std::optional<qint64> number = record.is_object() && at != record.end() ? jsonInteger(*at) : std::nullopt;
        // Cursors must grow strictly from `after`: after 7, records 8 and 12 pass, while 8 and 8
        // or a first record of 7 break the order. A record without a valid packet gets the same
        // fault.
        if (!number || *number <= previous || *number > kMemoryMaxCursor || packet == record.end()
            || !isMemoryPacket(*packet))
            fault(MemoryPageFault::Kind::Order);
        previous = *number;
    }
    // next_cursor must be the last record's cursor, 12 in that example, or `after` itself when the
    // page is empty.
    if (*cursor != previous)
        fault(MemoryPageFault::Kind::CursorMoved);
    // Set only once the whole page has passed, so a fault leaves the caller's value alone.
    next = *cursor;
    return items;
}

} // namespace

MemoryStorePage readMemoryStorePage(const Json &page, const QString &network, qint64 after, std::size_t maxItems)
{
    MemoryStorePage read;
    const Json &items = checkedStoreItems(page, network, after, maxItems, read.next);
    // Only an empty page marks the end; a page with fewer than maxItems records does not.
    read.end = items.empty();
    read.packets.reserve(items.size());
    for (const Json &record : items)
        read.packets.push_back(record.at("packet"));
    return read;
}

// Same checks as the copying overload, but the packets are moved out, so the caller's page is left
// with null in their place. Nothing is moved before the whole page has passed.
MemoryStorePage readMemoryStorePage(Json &&page, const QString &network, qint64 after, std::size_t maxItems)
{
    MemoryStorePage read;
    read.end = checkedStoreItems(page, network, after, maxItems, read.next).empty();
    Json &items = page["items"];
    read.packets.reserve(items.size());
    for (Json &record : items)
        read.packets.push_back(std::move(record["packet"]));
    return read;
}

} // namespace quillon
