#pragma once

// The self-update's state file, `~/.ovix/cli/state.json`: read back, and saved whole (pretty
// JSON, no final line break) through a temporary file of its own beside it. A file that cannot
// be read or decoded counts as none, and is moved aside before a save replaces it.

#include <filesystem>
#include <optional>

#include "core/documents/update_state.hpp"

namespace ovix::cli {

/// `<home>/.ovix/cli/state.json`, the home taken from `USERPROFILE` or `HOME` only; none
/// without either.
std::optional<std::filesystem::path> update_state_path();

/// The state stored at `path`; none when the file is missing, unreadable or not a whole
/// `UpdateState` document (a link in its place is not followed). The file is never touched.
std::optional<core::documents::UpdateState> load_update_state_at(const std::filesystem::path& path);

/// `load_update_state_at(update_state_path())`; none without a home directory.
std::optional<core::documents::UpdateState> load_update_state();

/// Writes `state` to `path`: the folders made, the bytes written to a new file
/// ".state.json.<6 random>" beside it, which is then renamed over `path` (removed when that
/// fails). Two processes saving at once never share a temporary file. A file at `path` that
/// does not decode is moved aside first (`platform::move_damaged_file_aside`, said on standard
/// error); when it cannot be moved nothing is written.
void save_update_state_at(const std::filesystem::path& path,
                          const core::documents::UpdateState& state);

/// `save_update_state_at(update_state_path())`; nothing without a home directory.
void save_update_state(const core::documents::UpdateState& state);

}  // namespace ovix::cli
