#pragma once

#include "json_types.h"

#include <vector>

namespace quillon {

// The engine models consoles may choose: the first 50 not hidden, in the
// engine's order, each with its four published keys.
Json snapshotModels(const std::vector<Json> &models);

// The controller's pending engine requests as consoles see them.
Json snapshotRequests(std::vector<Json> requests);

constexpr std::size_t kSnapshotModels = 50;
constexpr std::size_t kSnapshotFiles = 80;
constexpr char kClientVersion[] = "0.28.9+320";

} // namespace quillon
