// The JSON value type of the whole program and its writer are compiled once,
// in json_instances.cpp; every other file calls those copies instead of
// compiling and optimising its own (the set of precompiled headers reads this
// after the library). The compiler still sees the bodies, so what it inlines
// stays as it was.
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
