/*
 * Reads back the stored update state in a chain where each step passes on none: the data root
 * gives the path, the path the bytes, the bytes a state.
 */
#include "commands/update_state.hpp"

#include "sdk/storage/atomic_file.hpp"
#include "sdk/storage/home_dir.hpp"

namespace ovix::cli {

std::optional<std::filesystem::path> update_state_path() {
  auto root = sdk::ovix_data_root();
  if (!root) return std::nullopt;
  return *root / "cli" / "state.json";
}

std::optional<core::documents::UpdateState> load_update_state_at(const std::filesystem::path& path) {
  const auto bytes = sdk::read_file_no_links(path);
  if (!bytes) return std::nullopt;
  auto state = core::documents::decode_update_state(*bytes);
  // The decode error is dropped, so a damaged file looks like a missing one.
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::optional<core::documents::UpdateState> load_update_state() {
  const auto path = update_state_path();
  if (!path) return std::nullopt;
  return load_update_state_at(*path);
}

}  // namespace ovix::cli
