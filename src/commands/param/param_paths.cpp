/*
 * Handles resource paths as plain text: converts their spelling, decides whether a known path is
 * withheld, and builds the messages that quote one. Nothing here asks a device; the internal check
 * works on lists its caller has gathered. The messages share one helper, which puts the path
 * between single quotes exactly as given.
 */
#include "commands/param/param_paths.hpp"

#include <algorithm>

#include "base/text/trim.hpp"

namespace ovix::cli {
namespace {

bool contains(const std::vector<std::string>& names, std::string_view path) {
  return std::find(names.begin(), names.end(), path) != names.end();
}

std::string quoted_path_message(std::string_view before, std::string_view path,
                                std::string_view after) {
  std::string out(before);
  out += '\'';
  out += path;
  out += '\'';
  out += after;
  return out;
}

}  // namespace

std::string to_slash_path(std::string_view path) {
  std::string out(path);
  // Replacing comes before dropping, so a leading "." is dropped too: ".a.b" becomes "/a/b", then
  // "a/b".
  std::replace(out.begin(), out.end(), '.', '/');
  if (!out.empty() && out.front() == '/') out.erase(0, 1);
  return out;
}

std::string_view strip_leading_slash(std::string_view path) noexcept {
  // The result is a view into the caller's text and must not outlive it.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

bool path_is_internal(const PathListing& listing, std::string_view path) {
  const bool known = contains(listing.internal_virtual, path) || contains(listing.all_names, path);
  // `offered` has the last word: a path that is marked internal and also offered gives false.
  return known && !contains(listing.offered, path);
}

std::string path_not_recognized_message(std::string_view path) {
  return quoted_path_message("", path,
                             " is not recognized; use `ovix resources` to list valid paths");
}

std::string not_writable_by_cli_message(std::string_view path) {
  return quoted_path_message("", path, " is not recognized by this CLI, cannot write");
}

std::string virtual_not_writable_message(std::string_view path) {
  return quoted_path_message("virtual parameter ", path,
                             " is not recognized by this CLI, cannot write");
}

std::string virtual_without_value_message(std::string_view path) {
  return quoted_path_message(
      "virtual parameter ", path,
      " currently has no value (no default, and the stateless CLI does not persist set writes)");
}

std::string virtual_not_subscribable_message(std::string_view path) {
  return quoted_path_message("virtual resource ", path,
                             " is not recognized by this CLI, cannot subscribe");
}

std::optional<std::string> non_empty_trimmed(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::trim_ascii_whitespace(*text);
  // Blank text ends like absent text, so callers have a single "nothing given" case to test.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace ovix::cli
