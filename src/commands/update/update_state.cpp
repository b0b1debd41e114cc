/*
 * Loads and saves the state that the self-update remembers between runs. Loading turns each
 * failure into none, and saving gives up silently, so a caller never has to handle an error from
 * either. A save first deals with a damaged file in place, then writes a temporary file and
 * renames it over the old one.
 */
#include "commands/update/update_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/codec/json_write.hpp"
#include "platform/damaged_file.hpp"
#include "platform/temp_entry.hpp"
#include "sdk/storage/atomic_file.hpp"
#include "sdk/storage/home_dir.hpp"

namespace ovix::cli {

std::optional<std::filesystem::path> update_state_path() {
  auto home = sdk::home_from_env_values(std::getenv("USERPROFILE"), std::getenv("HOME"));
  if (!home) return std::nullopt;
  return *home / ".ovix" / "cli" / "state.json";
}

std::optional<core::documents::UpdateState> load_update_state_at(
    const std::filesystem::path& path) {
  const auto bytes = sdk::read_file_no_links(path);
  if (!bytes) return std::nullopt;
  auto state = core::documents::decode_update_state(*bytes);
  if (!state) return std::nullopt;
  // Moves the state out of the decode result, which is not used again.
  return std::move(*state);
}

std::optional<core::documents::UpdateState> load_update_state() {
  const auto path = update_state_path();
  if (!path) return std::nullopt;
  return load_update_state_at(*path);
}

void save_update_state_at(const std::filesystem::path& path,
                          const core::documents::UpdateState& state) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Without the folder there is nowhere to put the temporary file.
  if (ec) return;
  // A file in place that does not decode is kept aside, never replaced; when it cannot be
  // moved, nothing is written.
  if (const auto bytes = sdk::read_file_no_links(path)) {
    if (auto old = core::documents::decode_update_state(*bytes); !old) {
      auto moved = platform::move_damaged_file_aside(path, "update state file", old.error().text());
      // If the file has vanished since it was read, nothing is left to protect and the save goes
      // on.
      if (!moved && moved.error() != std::errc::no_such_file_or_directory) return;
    }
  }
  // Made in the same folder so that the rename stays within one file system.
  auto temp = platform::create_temp_file(path.parent_path(), ".state.json.");
  if (!temp) return;
  const std::string text = core::codec::to_json_text(state, base::json::Style::Pretty);
  // `write_all` gives a true value on failure, hence the negation.
  const bool written = !temp->file.write_all(text);
  temp->file.close();
  // A partly written file is never renamed, so the old state survives a failed write.
  if (!written || std::rename(temp->path.c_str(), path.c_str()) != 0) {
    std::filesystem::remove(temp->path, ec);
  }
}

void save_update_state(const core::documents::UpdateState& state) {
  if (const auto path = update_state_path()) save_update_state_at(*path, state);
}

}  // namespace ovix::cli
