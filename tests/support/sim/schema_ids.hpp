#pragma once

#include <cstdint>
#include <string_view>

namespace ovix::sim {

/// The schema id of a message-schema type, by type name; 0 for a name the table lacks.
std::uint16_t schema_id(std::string_view type_name);

}  // namespace ovix::sim
