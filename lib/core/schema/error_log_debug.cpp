#include "core/schema/error_log_debug.hpp"

#include <fmt/format.h>

namespace ovix::core {

std::string debug_text(const ErrorLogEntry& entry) {
  std::string out(type_name<ErrorLogEntry>());
  out += " {";
  bool first = true;
  for_each_field<ErrorLogEntry>([&](const auto& field) {
    out += first ? " " : ", ";
    first = false;
    // Widened so that the u8 flags print as a number, not as a character.
    fmt::format_to(std::back_inserter(out), "{}: {}", field.name,
                   static_cast<std::uint64_t>(field.of(entry)));
  });
  out += " }";
  return out;
}

std::string debug_text(std::span<const ErrorLogEntry> entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(entries[i]);
  }
  out += "]";
  return out;
}

}  // namespace ovix::core
