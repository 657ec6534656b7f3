#pragma once

#include "json_types.h"

#include <QString>

#include <optional>

// Rate limits and earned reset credits of the engine account, as the engine
// reports them in "account/rateLimits/read" and "account/rateLimits/updated".
namespace quillon {

// One bucket per limit: {"id", "name", "primary", "secondary"}, a window
// being {"usedPercent", "windowDurationMins"?, "resetsAt"?} or null when the
// engine reported no usable share for it.
Json quotaBuckets(const Json &reply);
Json quotaBucket(const Json &limit);

// {} or {"available", "details_known", "credits": [{"id", "expires_at"?}]}.
Json resetCredits(const Json &reply, qint64 nowUnixSeconds);

// The credit to redeem from the controller's quota record: its id, the
// empty text when one is available but the engine named none, or none.
std::optional<QString> availableResetCredit(const Json &quota, qint64 nowUnixMillis);

// "Codex: осталось 63% / 90%" or "Лимиты Codex недоступны".
QString quotaSummary(const Json &quota);

// The engine works signed in with an API key: its account is of the type
// "apiKey", or it has none and needs none. The engine reports neither an
// address nor rate limits for such a sign-in.
bool keySignedIn(const Json &account, bool authenticated);

} // namespace quillon
