/*
 * Assembles the expectation phrases of error texts from plain names and counts, so one compiled
 * copy serves every record and enumeration type.
 */
#include "core/codec/kinds.hpp"

namespace ovix::core::codec {

std::string struct_length_expectation(std::string_view type_name, std::size_t count) {
  std::string out = "struct ";
  out += type_name;
  out += " with ";
  out += std::to_string(count);
  // Zero takes the plural too: "with 0 elements".
  out += count == 1 ? " element" : " elements";
  return out;
}

std::string enum_expectation(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) {
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  // Reached with three or more names, or with none, which leaves "one of " and its trailing space.
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

}  // namespace ovix::core::codec
