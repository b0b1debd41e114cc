#pragma once

// Resource paths as the parameter and topic commands take them: the two spellings of a path,
// the check that refuses a resource the device keeps to itself, and the fixed messages about
// paths.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::cli {

/// The slash form of a dotted parameter path: every "." becomes "/", then one leading "/" is
/// dropped ("imu_data.palm" gives "imu_data/palm", ".a.b" gives "a/b", "a..b" gives "a//b").
std::string to_slash_path(std::string_view path);

/// `path` without one leading "/" ("//x" gives "/x"); unchanged without one.
std::string_view strip_leading_slash(std::string_view path) noexcept;

/// What a device handle tells about its paths, for `path_is_internal`.
struct PathListing {
  /// Every path the device knows: its resources, internal ones included, and the virtual
  /// definitions of its class.
  std::vector<std::string> all_names;
  /// The paths it offers (the resource listing of `resources`).
  std::vector<std::string> offered;
  /// The virtual definitions of its class that are marked internal.
  std::vector<std::string> internal_virtual;
};

/// Whether `path` names a resource the device knows but does not offer: a path that is an
/// internal virtual definition or one of `all_names`, and that `offered` lacks. A path the
/// device does not know at all is not internal (the device answers for it). Exact matches.
bool path_is_internal(const PathListing& listing, std::string_view path);

/// "'{}' is not recognized; use `ovix resources` to list valid paths".
std::string path_not_recognized_message(std::string_view path);
/// "'{}' is not recognized by this CLI, cannot write".
std::string not_writable_by_cli_message(std::string_view path);
/// "virtual parameter '{}' is not recognized by this CLI, cannot write".
std::string virtual_not_writable_message(std::string_view path);
/// "virtual parameter '{}' currently has no value (no default, and the stateless CLI does not
/// persist set writes)".
std::string virtual_without_value_message(std::string_view path);
/// "virtual resource '{}' is not recognized by this CLI, cannot subscribe".
std::string virtual_not_subscribable_message(std::string_view path);

/// `text` without surrounding white space, or none when it is absent or nothing is left.
std::optional<std::string> non_empty_trimmed(std::optional<std::string_view> text);

}  // namespace ovix::cli
