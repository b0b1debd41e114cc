/*
 * Turns the SDK's data root lookup into an optional path for commands.
 */
#include "commands/common/data_dir.hpp"

#include "sdk/storage/home_dir.hpp"

namespace ovix::cli {

std::optional<std::filesystem::path> ovix_data_dir() {
  auto root = sdk::ovix_data_root();
  if (!root) return std::nullopt;
  return *root;
}

}  // namespace ovix::cli
