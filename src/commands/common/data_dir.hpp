#pragma once

#include <filesystem>
#include <optional>

namespace ovix::cli {

/// The data root: the home directory (`sdk::ovix_data_root`); none when
/// no home directory is known. Creates nothing.
std::optional<std::filesystem::path> ovix_data_dir();

}  // namespace ovix::cli
