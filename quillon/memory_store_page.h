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

struct MemoryStorePage {
    std::vector<Json> packets;
    qint64 next = 0;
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
// cursor that is the last record's (or `after` itself when the page is empty).
MemoryStorePage readMemoryStorePage(const Json &page, const QString &network, qint64 after, std::size_t maxItems);
// The same, taking the packets out of a page that is no longer needed.
MemoryStorePage readMemoryStorePage(Json &&page, const QString &network, qint64 after, std::size_t maxItems);

} // namespace quillon
