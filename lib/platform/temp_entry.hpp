#pragma once

// Temporary files and folders claimed by exclusive creation under a fixed prefix and six
// random letters or digits, beside whatever they will later be renamed onto.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "platform/file.hpp"

namespace ovix::platform {

/// Six random letters (either case) or digits.
std::string random_suffix();

/// A new file created exclusively (never through a link) in an existing folder.
struct TempFile {
  File file;
  std::filesystem::path path;
};

/// Creates `dir` / (`prefix` + six random letters or digits) exclusively for writing (mode
/// 0644 before the umask), trying another name on a clash. Other errors are returned.
Result<TempFile, std::error_code> create_temp_file(const std::filesystem::path& dir,
                                                   std::string_view prefix) noexcept;
/// The same with `suffix` after the random characters.
Result<TempFile, std::error_code> create_temp_file(const std::filesystem::path& dir,
                                                   std::string_view prefix,
                                                   std::string_view suffix) noexcept;

/// Creates the folder `dir` / (`prefix` + six random letters or digits) exclusively (mode
/// 0700), trying another name on a clash, and returns its path.
Result<std::filesystem::path, std::error_code> create_temp_dir(const std::filesystem::path& dir,
                                                               std::string_view prefix) noexcept;

}  // namespace ovix::platform
