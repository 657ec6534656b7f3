#pragma once

// The details map of a detailed calendar event: its check and the readable
// summary the owner confirms.

#include "json_types.h"

#include <QString>

namespace quillon {

// A normalised copy of a checked details map; FormatError on any deviation.
Json calendarDetails(const Json &details);
// The owner's Russian summary. Values of the wrong kind are written in their
// plain form, never refused.
QString calendarSummary(const Json &details);

} // namespace quillon
