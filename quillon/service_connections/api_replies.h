#pragma once

// The providers' REST replies as the connected-services API reads them: one
// page of a listing, the receipt of a sent draft, and what the search for an
// effect whose outcome stayed unknown finds. Refusals are FormatErrors with
// the reader's sentence.

#include "json_types.h"
#include "service_connections/api_http.h"

#include <QString>

#include <optional>
#include <vector>

namespace quillon::serviceReply {

// {"accepted": true[, "id"]}.
Json receipt(const std::optional<QString> &id);

// At most `limit` entries of a 200 page's list, each an object; none when
// the page has no list. The disk's list is inside "_embedded".
std::vector<Json> listing(const ServiceHttpResult &reply, const char *listKey, bool disk, std::size_t limit);
// The id of one listed Gmail message: 1 to 100 hexadecimal digits.
QString gmailMessageId(const Json &entry);
// {"id", "subject", "from"} of a Gmail message's metadata reply.
Json gmailMessageItem(const QString &id, const ServiceHttpResult &message);

// The receipts of one provider call: an event created (200 or 201 with an
// id), a Gmail message sent (200 with an id), a Graph message sent (202).
Json eventReceipt(const ServiceHttpResult &reply);
Json gmailSendReceipt(const ServiceHttpResult &reply);
Json graphSendReceipt(const ServiceHttpResult &reply);

// The outcome search: a receipt only for exactly the effect, else null.
Json googleEventFound(const ServiceHttpResult &reply, const QString &effect);
// The one message a Gmail search names, if it names exactly one.
std::optional<QString> gmailSearchFound(const ServiceHttpResult &reply);
// A sent message of the id whose only Message-ID header is the effect's.
Json gmailSentFound(const ServiceHttpResult &message, const QString &id, const QString &messageId);

// One page of a Graph search: a receipt, or null and whether the next page
// may hold the effect.
struct GraphPageOutcome {
    Json receipt;
    bool next = false;
};
GraphPageOutcome graphPageFound(const ServiceHttpResult &reply, bool mail, const QString &effect,
                                std::size_t pageSize);

} // namespace quillon::serviceReply
