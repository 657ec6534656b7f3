/*
 * Emits the two instantiations that the header's extern template declarations leave out elsewhere.
 */
#include "json_instances.h"

template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;
