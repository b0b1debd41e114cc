/*
 * Appends ".ovix" to the resolved home directory, passing a missing home on.
 */
#include "commands/data_dir.hpp"

#include "sdk/logs/log_dir.hpp"

namespace ovix::cli {

std::optional<std::filesystem::path> ovix_data_dir() {
  auto home = sdk::resolve_home_dir();
  if (!home) return std::nullopt;
  return *home / ".ovix";
}

}  // namespace ovix::cli
