#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ovix::cli {

/// A source of text log files. The order of the members is the order of a selection.
enum class LogSource : unsigned char { Sdk, Stderr, Studio, Cli };

/// "sdk", "stderr", "studio" or "cli".
std::string_view to_string(LogSource source) noexcept;

/// Each source at most once, in the order sdk, stderr, studio, cli.
using LogSourceSet = std::set<LogSource>;

/// The `--source` values of `logs list` (`action` "list") and `logs export` (`action`
/// "export"), each compared with its ASCII letters lowered. The first value that names no text
/// source ends the parse with its message: "device" is refused with a hint that depends on the
/// action, any other value with "unknown log source: `{value}` (valid: sdk, studio, stderr,
/// cli)".
Result<LogSourceSet, std::string> parse_log_sources(const std::vector<std::string>& values,
                                                    std::string_view action);

}  // namespace ovix::cli
