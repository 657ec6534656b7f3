#pragma once

// The relay stand-in's memory store: the actions of GET and POST
// /api/memory/v1/events.
//
//   "memory_events"  GET ?network=<id>&after=<cursor>: {"network", "items"
//                    (records {"cursor", "packet"} after the cursor, at most
//                    50, cut so the whole reply stays within 524,288
//                    bytes), "next_cursor" (the last item's cursor; on an
//                    empty page "after" at the end of the sequence, or the
//                    cursor of the next record when that one alone does not
//                    fit a page)};
//                    POST a memory packet: stored with the next cursor of the
//                    network (from 1 upwards) and echoed as {"packet"}; a
//                    packet stored before is echoed as stored.
//   The bearer must name a device of state "devices_by_token" (else 401); a
//   page of another network than that device's is refused with 403.
//   State "memory" {<network>: [record, ...]} holds the sequences; a test may
//   seed it.

#include "json_types.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace relay_memory {

struct Reply {
    int status = 200;
    quillon::Json body;
};

Reply events(quillon::Json &state, const QString &method, const QString &fullPath, const QByteArray &body,
             const std::optional<QString> &bearer);

} // namespace relay_memory
