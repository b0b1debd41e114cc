#pragma once

#include <filesystem>
#include <optional>

namespace ovix::cli {

/// The data root: the home directory (`sdk::resolve_home_dir`) joined with ".ovix"; none when
/// no home directory is known. Creates nothing.
std::optional<std::filesystem::path> ovix_data_dir();

}  // namespace ovix::cli
