/*
 * Turns an optional output argument into a path and creates the directories above it. File system
 * failures come back as error codes. Resolving a path creates nothing, so create_parent_dirs has
 * to run before a file is opened in a new directory.
 */
#include "commands/logs/output_paths.hpp"

namespace ovix::cli {
namespace {

/// `name` as a single plain file name.
std::string plain_file_name(std::string_view name) {
  // Joined to a directory, these names would mean that directory or its parent, not a file in it.
  if (name.empty() || name == "." || name == "..") return std::string(1, '_');
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return out;
}

}  // namespace

Result<std::filesystem::path, std::error_code> path_or_current_dir(
    const std::optional<std::string>& path) {
  if (path) return std::filesystem::path(*path);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return fail(ec);
  return cwd;
}

Result<std::filesystem::path, std::error_code> resolve_output_path(
    const std::optional<std::string>& path, std::string_view default_name) {
  const std::string name = plain_file_name(default_name);
  if (!path) {
    auto cwd = path_or_current_dir(std::nullopt);
    if (!cwd) return fail(cwd.error());
    return *cwd / name;
  }
  const std::string& text = *path;
  std::error_code ec;
  // If the lookup fails, is_directory gives false and the text counts as a file.
  const bool directory = (!text.empty() && (text.back() == '/' || text.back() == '\\')) ||
                         std::filesystem::is_directory(text, ec);
  if (directory) return std::filesystem::path(text) / name;
  return std::filesystem::path(text);
}

Result<void, std::error_code> create_parent_dirs(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  // A bare name such as b.zip has no parent to create.
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(ec);
  return {};
}

}  // namespace ovix::cli
