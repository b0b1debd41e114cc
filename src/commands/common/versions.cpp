/*
 * Joins a version with its detail in parentheses; a missing version gives nothing even when a
 * detail is present.
 */
#include "commands/common/versions.hpp"

#include <fmt/format.h>

namespace ovix::cli {

std::optional<std::string> format_version_with_detail(const std::optional<std::string>& version,
                                                      const std::optional<std::string>& detail) {
  if (!version) return std::nullopt;
  if (detail && !detail->empty()) return fmt::format("{} ({})", *version, *detail);
  return *version;
}

}  // namespace ovix::cli
