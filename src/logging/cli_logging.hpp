#pragma once

// File logging of the command line, set up once before a command is dispatched.
//
// The log directory is `OVIX_CLI_LOGS_DIR`, else `OVIX_LOGS_DIR` (each used when set and not
// blank; its value untrimmed), else `~/.ovix/logs`; a relative value is taken against the
// current directory. The same directory holds the SDK log ("sdk_<UTC date>.log"), the device
// logs ("device_<date>.bin", "device_text_<date>.bin") and the operation log
// ("cli_<local date>.jsonl"). Setting up logging deletes all but the seven newest
// "cli_<YYYY-MM-DD>.jsonl" files (today's always kept); the SDK logger keeps its own seven
// "sdk_<YYYY-MM-DD>.log" files. Nothing else is deleted.
//
// Process entry, in the main task:   if (auto setup = ovix::cli::init_cli_logging(); !setup) ...
// Process exit and crash handler:     ovix::sdk::flush_sdk_log();   (sdk/logs/sdk_logger.hpp)

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovix::cli {

/// Why logging could not be set up; `message` is the text to show.
struct LoggingSetupError {
  std::string message;
};

/// Looks an environment variable up; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

/// The process environment.
std::optional<std::string> process_env(const char* name);

/// The command line's log directory, computed on the first call and kept for the process
/// (a failure too: later calls fail with the same text). Thread-safe.
Result<std::filesystem::path, LoggingSetupError> cli_log_dir();

/// Computes the log directory from `env` without caching. Fails with "could not determine log
/// directory" when no variable is used and no home directory is known, or with the system's
/// text when a relative value meets an unreadable current directory.
Result<std::filesystem::path, LoggingSetupError> compute_cli_log_dir(const EnvLookup& env);

/// `<directory>/cli_<local date "%Y-%m-%d">.jsonl`: today's operation log.
std::filesystem::path todays_operation_log(const std::filesystem::path& directory);

/// Whether a value of `OVIX_LOG` switches file logging off: "off" in any case, blanks around
/// it allowed.
bool log_switched_off(const std::optional<std::string>& value);

/// The start-up step: locates the log directory and creates it (only `.ovix/logs` below the home
/// directory, which must exist; a failure ends the run), makes the SDK write there, removes old
/// operation logs (not in a directory that is a symbolic link, which both logs refuse) and, unless
/// `OVIX_LOG` is "off", starts the SDK's file logger at info (the `OVIX_LOG_FILTER` directives may
/// refine it). Call once, before dispatching the command; a failure ends the run before dispatch.
Result<void, LoggingSetupError> init_cli_logging();

}  // namespace ovix::cli
