// Fuzz target of the relay memory store's pages as both readers take them.
// The first byte picks the cursor the page is asked after, the rest is the
// reply body. An accepted page is for the asked network, holds at most a page
// of packets, and moves the cursor forward to its last record, never past the
// largest cursor; it ends the reading only when it is empty and leaves the
// cursor where it was. Whether each packet could travel between devices is
// told the same way counted in full.

#include "quillon/memory_store_page.h"
#include "quillon/compact_json.h"
#include "quillon/encrypted_memory_mirror.h"
#include "quillon/owner_transport.h"
#include "quillon/strict_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using quillon::Json;

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const qint64 after = data[0] % 8;
    const std::string_view body(reinterpret_cast<const char *>(data) + 1, size - 1);
    Json page;
    try {
        page = quillon::parseStrictJson(body, std::size_t(quillon::kMemoryReplyMaxBytes));
    } catch (const quillon::FormatError &) {
        return 0;
    }
    const QString network = QStringLiteral("net-1");
    constexpr std::size_t kItems = 50;
    try {
        const quillon::MemoryStorePage read = quillon::readMemoryStorePage(page, network, after, kItems);
        require(page.at("network") == "net-1");
        require(read.packets.size() <= kItems && read.packets.size() == page.at("items").size());
        require(read.next >= after && read.next <= quillon::kMemoryMaxCursor);
        require(read.packets.empty() == (read.next == after));
        require(read.end == read.packets.empty());
        qint64 previous = after;
        for (std::size_t i = 0; i < read.packets.size(); ++i) {
            const Json &record = page.at("items").at(i);
            const qint64 cursor = record.at("cursor").get<qint64>();
            require(cursor > previous);
            previous = cursor;
            require(quillon::isMemoryPacket(read.packets[i]) && read.packets[i] == record.at("packet"));
            // Its apply request, and a page of this record alone at the widest cursors.
            constexpr std::string_view kApply = R"({"op":"memory.apply","network":"net-1","signed":})";
            constexpr std::string_view kAlone =
                R"({"network":"net-1","items":[{"cursor":9007199254740991,"packet":}],"next_cursor":9007199254740991})";
            const std::size_t bytes = quillon::plainJsonText(read.packets[i]).size();
            const bool line = bytes + kApply.size() <= std::size_t(quillon::kOwnerRequestMaxBytes);
            const bool alone = bytes + kAlone.size() <= std::size_t(quillon::kMemoryReplyMaxBytes);
            require(quillon::memoryRecordTravels(read.packets[i], network) == (line && alone));
        }
        require(previous == read.next);
    } catch (const quillon::MemoryPageFault &fault) {
        require(!fault.text().isEmpty());
    }
    return 0;
}
