#pragma once

#include "json_types.h"
#include "remote_wake.h"

namespace quillon {

// What the route check hands to the power test: the route, the target's
// "power.inspect" reply (its "power_modes" may be tested) and the generation
// of the target's wake permission at the time of the check.
struct WakeCheckPlan {
    WakeRoute route;
    Json inspection;
    qint64 generation = 0;
};

// A route with the proof of its power test; one per target device.
struct VerifiedWakeTarget {
    WakeRoute route;
    WakeProof proof;
};

// The route's nine keys in their order, all texts.
Json _routeJson(const WakeRoute &route);
// Reads what _routeJson wrote; FormatError for a missing or non-text key or
// a method other than "wol" and "amt".
WakeRoute _route(const Json &value);

} // namespace quillon
