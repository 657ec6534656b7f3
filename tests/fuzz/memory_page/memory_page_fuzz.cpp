// Fuzz target of the relay memory store's pages as the mirror reads them. The
// first byte picks the cursor the page is asked after, the rest is the reply
// body. An accepted page is for the asked network, holds at most a page of
// packets, and moves the cursor forward to its last record (or nowhere when
// empty), never past the largest cursor.

#include "quillon/memory_store_page.h"
#include "quillon/encrypted_memory_mirror.h"
#include "quillon/strict_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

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
        qint64 previous = after;
        for (std::size_t i = 0; i < read.packets.size(); ++i) {
            const Json &record = page.at("items").at(i);
            const qint64 cursor = record.at("cursor").get<qint64>();
            require(cursor > previous);
            previous = cursor;
            require(quillon::isMemoryPacket(read.packets[i]) && read.packets[i] == record.at("packet"));
        }
        require(previous == read.next);
    } catch (const quillon::MemoryPageFault &fault) {
        require(!fault.text().isEmpty());
    }
    return 0;
}
