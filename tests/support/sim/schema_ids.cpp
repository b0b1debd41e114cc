/*
 * Turns a type name into its numeric schema id by scanning a small constant table; the comparison
 * is exact and case-sensitive, so "U8" gives 0 just as an unlisted name does.
 */
#include "schema_ids.hpp"

#include <array>
#include <utility>

namespace ovix::sim {

std::uint16_t schema_id(std::string_view type_name) {
  // Ids of the message-schema type table.
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 11> kIds{{
      {"u8", 1},
      {"u32", 3},
      {"string", 12},
      {"bytes", 17},
      {"JointState", 278},
      {"HwVersion", 283},
      {"HandJointCommand", 530},
      {"TactileGloveStatus", 533},
      {"TactileGloveFrame", 544},
      {"RateCapabilities", 547},
      {"RateRequest", 548},
  }};
  for (const auto& [name, id] : kIds) {
    if (name == type_name) return id;
  }
  return 0;
}

}  // namespace ovix::sim
