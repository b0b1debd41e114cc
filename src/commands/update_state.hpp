#pragma once

// The self-update's state file, `~/.ovix/cli/state.json`, read back.

#include <filesystem>
#include <optional>

#include "core/documents/update_state.hpp"

namespace ovix::cli {

/// `<home>/.ovix/cli/state.json`; none without a home directory.
std::optional<std::filesystem::path> update_state_path();

/// The state stored at `path`; none when the file is missing, unreadable or not a whole
/// `UpdateState` document (a link in its place is not followed). The file is never touched.
std::optional<core::documents::UpdateState> load_update_state_at(const std::filesystem::path& path);

/// `load_update_state_at(update_state_path())`; none without a home directory.
std::optional<core::documents::UpdateState> load_update_state();

}  // namespace ovix::cli
