#pragma once

// A stored file that fails to parse is moved aside, never saved over: the program starts
// afresh beside it and the user keeps the bytes to mend or to send in.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace ovix::platform {

/// "<file name>.corrupt-<UTC time as YYYYMMDDThhmmssZ>" in the folder of `path`; when that
/// name is taken, "-2", "-3", ... is added.
std::filesystem::path damaged_file_name(const std::filesystem::path& path,
                                        std::chrono::system_clock::time_point now,
                                        unsigned number = 1);

/// Receives the one-line message (its line break included) that tells the user what was done.
using DamageReporter = std::function<void(std::string_view)>;

/// Renames the damaged file at `path` (a link there is renamed, never followed) to
/// `damaged_file_name(path, now)` without ever replacing an existing file, and reports
/// "warning: <what> <path> is damaged (<reason>); moved it aside to <new path>". When the
/// rename fails it reports "warning: <what> <path> is damaged (<reason>) and could not be
/// moved aside (<error>); it is left as it is" and returns the error: the caller must not
/// write to `path` then. A `path` that no longer exists is none of this routine's business:
/// `errc::no_such_file_or_directory`, nothing reported. The default reporter writes to
/// standard error.
Result<std::filesystem::path, std::error_code> move_damaged_file_aside(
    const std::filesystem::path& path, std::string_view what, std::string_view reason,
    const DamageReporter& report = {},
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace ovix::platform
