#pragma once

// The user's home directory and the data root "~/.ovix" under it. Every SDK path below the
// home (storage, logs, telemetry, recordings) starts here; each caller decides what a missing
// home means for it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovix::sdk {

/// Why no home directory is known.
struct HomeDirError {
  std::string message;
};

/// Whether an environment value names an absolute path in the form `resolve_home_dir`
/// accepts: not empty and starting with "/".
bool is_absolute_home_value(std::string_view value) noexcept;

/// The home directory that the values of `USERPROFILE` and `HOME` give (null for an unset
/// variable): the first that `is_absolute_home_value` accepts, used as given; none when
/// neither qualifies.
std::optional<std::filesystem::path> home_from_env_values(const char* user_profile,
                                                          const char* home);

/// The user's home directory: `USERPROFILE`, else `HOME` (as `home_from_env_values`), else the
/// home directory of the user's account (getpwuid_r). Fails when none is known.
Result<std::filesystem::path, HomeDirError> resolve_home_dir();

/// The data root: the home directory joined with ".ovix".
Result<std::filesystem::path, HomeDirError> ovix_data_root();

}  // namespace ovix::sdk
