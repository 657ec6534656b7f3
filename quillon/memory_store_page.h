#pragma once

// A page of the relay's memory store as the mirror reads it, checked whole
// before anything of it is applied.

#include "errors.h"
#include "json_types.h"

#include <QString>

#include <vector>

namespace quillon {

// A memory packet: exactly "body" and "signature", both texts, whose plain
// JSON text has at most kMemoryPacketMaxChars characters.
bool isMemoryPacket(const Json &value);

// Whether the store can hand this packet to the other devices of `network`:
// one page of its own carries its record ({"cursor", "packet"} with the
// page's "network", "items" and "next_cursor", the cursors at their widest),
// and the owner runtime takes its apply request in one request line. A
// packet that fails either would stop every other device's reading at it,
// so it is never posted.
bool memoryRecordTravels(const Json &packet, const QString &network);
// A pass that left such a packet of this device unposted; the rest of the
// pass went on.
class MemoryRecordHeldBack : public FormatError {
public:
    MemoryRecordHeldBack();
};

struct MemoryStorePage {
    std::vector<Json> packets;
    qint64 next = 0;
    // The reader is at the end of the sequence: an empty page that leaves the
    // cursor where it was. Any other page has records and moves the cursor
    // to its last one; a page that does neither is refused, never an end.
    bool end = false;
};

// Why a page was refused; each reader words it its own way.
class MemoryPageFault : public FormatError {
public:
    enum class Kind { Malformed, CursorMoved, Order };
    MemoryPageFault(Kind kind, const QString &text);
    Kind kind() const noexcept { return _kind; }

private:
    Kind _kind;
};

// The page after cursor `after` of the store of `network`: at most maxItems
// records of strictly rising cursors above it, each with a packet, and a next
// cursor that is the last record's (or `after` itself when the page is
// empty). An empty page whose cursor moves says more records follow that it
// does not carry (CursorMoved), as does one whose cursor stays behind its records.
MemoryStorePage readMemoryStorePage(const Json &page, const QString &network, qint64 after, std::size_t maxItems);
// The same, taking the packets out of a page that is no longer needed.
MemoryStorePage readMemoryStorePage(Json &&page, const QString &network, qint64 after, std::size_t maxItems);

} // namespace quillon
