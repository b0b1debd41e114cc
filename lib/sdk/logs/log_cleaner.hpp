#pragma once

// Bounding the dated log files of a directory.
//
// Every log family writes one file per day named prefix + "YYYY-MM-DD" + extension:
//
//   prefix          extension  written by
//   "sdk_"          ".log"     the SDK logger
//   "studio_"       ".log"     the Ovix Studio desktop application
//   "cli_"          ".jsonl"   the command line's operation log
//   "device_"       ".bin"     the device-log writer
//   "device_text_"  ".bin"     the device-log writer
//
// Names are matched exactly and case-sensitively; a "device_text_" file is not a "device_" file.

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "sdk/logs/utc_time.hpp"

namespace ovix::sdk {

inline constexpr std::size_t kDefaultLogKeep = 7;

/// The date of a dated log file name of `prefix` ("sdk_2026-12-21.log" with "sdk_"), or none
/// when the name does not have that form or the prefix is not one of the table above.
std::optional<DayKey> parse_dated_log_name(std::string_view name, std::string_view prefix) noexcept;

/// Keeps, per prefix, the `keep` (default 7) newest dated files of `directory` and deletes the
/// older ones. Only regular files are considered (directories and symbolic links are never
/// touched); a name is assigned to the first prefix that matches it. When `current_file` is one
/// of a prefix's files it is always kept and counts among the kept; `keep` 0 deletes every
/// matching file, the current one included. Files of one date keep their listing order.
/// Never fails: an unreadable directory deletes nothing; a file that cannot be deleted stays
/// and is not counted. Returns the number of files deleted.
std::size_t clean_log_dir(
    const std::filesystem::path& directory, std::initializer_list<std::string_view> prefixes,
    std::optional<std::size_t> keep = std::nullopt,
    const std::optional<std::filesystem::path>& current_file = std::nullopt) noexcept;

}  // namespace ovix::sdk
