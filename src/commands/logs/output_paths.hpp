#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace ovix::cli {

/// The given path, or the current working directory when none is given (failing when the
/// current directory cannot be read).
Result<std::filesystem::path, std::error_code> path_or_current_dir(
    const std::optional<std::string>& path);

/// Where an output file goes: without a path, the current directory joined with
/// `default_name`; with a path that ends in "/" or "\" or names an existing directory, that
/// path joined with `default_name`; otherwise the path itself. `default_name` always stays one
/// file name inside the directory: separators in it become "_", and "", "." and ".." become "_".
Result<std::filesystem::path, std::error_code> resolve_output_path(
    const std::optional<std::string>& path, std::string_view default_name);

/// Creates the parent directory of `path` with every missing ancestor when the path has a
/// non-empty parent; nothing otherwise.
Result<void, std::error_code> create_parent_dirs(const std::filesystem::path& path);

}  // namespace ovix::cli
