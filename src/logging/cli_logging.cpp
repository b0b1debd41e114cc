/*
 * Picks the log directory from the environment or the home directory, then prepares it and starts
 * file logging. `init_cli_logging` drives the steps: it takes the cached directory, ensures it
 * exists, points the SDK at it, cleans old operation logs and starts the logger unless switched
 * off. The directory variables and the off switch share one Unicode trimming helper, but treat
 * text that is not valid UTF-8 differently.
 */
#include "logging/cli_logging.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/log/level.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "output/operation_log.hpp"
#include "sdk/logs/log_cleaner.hpp"
#include "sdk/logs/log_dir.hpp"
#include "sdk/logs/sdk_logger.hpp"

namespace ovix::cli {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// The value with Unicode white space trimmed at both ends; none when it is not valid UTF-8.
std::optional<std::string_view> trimmed_unicode(std::string_view text) {
  // One forward pass does both trims: `first` is set once, at the first character that is not
  // white space, and `end` moves past each such character. For " off " they finish at 1 and 4,
  // which gives the three bytes "off".
  std::size_t first = std::string_view::npos;
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const base::Utf8Step step = base::next_utf8(text.substr(i));
    // A bad byte anywhere rejects the whole value, even after good text.
    if (!step.valid) return std::nullopt;
    const char32_t c = step.scalar;
    i += step.length;
    if (!is_white_space(c)) {
      if (first == std::string_view::npos) first = at;
      end = i;
    }
  }
  // Blank or empty text gives an empty view, which callers must tell apart from none, meaning
  // invalid UTF-8.
  if (first == std::string_view::npos) return std::string_view();
  return text.substr(first, end - first);
}

/// A log-directory variable is used when set and either not valid Unicode or not blank.
std::optional<std::string> used_dir_variable(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value) return std::nullopt;
  const auto trimmed = trimmed_unicode(*value);
  // Only a blank value is passed over. An invalid one has no trimmed form, so it gets past this
  // test and is used byte for byte.
  if (trimmed && trimmed->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::filesystem::path, LoggingSetupError> compute_cli_log_dir(const EnvLookup& env) {
  std::filesystem::path path;
  if (auto value = used_dir_variable(env, "OVIX_CLI_LOGS_DIR")) {
    path = *value;
  } else if (auto fallback = used_dir_variable(env, "OVIX_LOGS_DIR")) {
    path = *fallback;
  } else if (auto home = sdk::resolve_home_dir()) {
    path = *home / ".ovix" / "logs";
  } else {
    return fail(LoggingSetupError{"could not determine log directory"});
  }
  if (path.is_absolute()) return path;
  std::error_code ec;
  // The error_code overload reports an unreadable current directory as a value instead of
  // throwing.
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return fail(LoggingSetupError{ec.message()});
  return cwd / path;
}

Result<std::filesystem::path, LoggingSetupError> cli_log_dir() {
  // Initialised once, so changes to the environment after the first call have no effect.
  static const Result<std::filesystem::path, LoggingSetupError> computed =
      compute_cli_log_dir(process_env);
  return computed;
}

std::filesystem::path todays_operation_log(const std::filesystem::path& directory) {
  return join_operation_log_file(directory, std::chrono::system_clock::now());
}

bool log_switched_off(const std::optional<std::string>& value) {
  if (!value) return false;
  const auto trimmed = trimmed_unicode(*value);
  // Invalid UTF-8 yields false here, so such a value leaves logging on.
  return trimmed && base::equals_ignore_ascii_case(*trimmed, "off");
}

Result<void, LoggingSetupError> init_cli_logging() {
  auto directory = cli_log_dir();
  if (!directory) return fail(directory.error());
  // A directory that cannot be made fails the run; a linked one is refused by both logs,
  // each with its own warning, and nothing in it is cleaned.
  const auto usable = sdk::ensure_log_dir(*directory);
  // Only this kind ends the run; any other leaves `usable` false, which skips the cleaning below
  // while setup goes on.
  if (!usable && usable.error().kind == sdk::LogDirUnusable::Kind::Failed) {
    return fail(LoggingSetupError{usable.error().message});
  }
  // Set before the file logger starts, so that the logger finds its directory already chosen.
  if (auto set = sdk::set_sdk_log_dir(*directory); !set) {
    return fail(LoggingSetupError{set.error().message()});
  }
  if (usable) {
    sdk::clean_log_dir(*directory, {"cli_"}, sdk::kDefaultLogKeep,
                       todays_operation_log(*directory));
  }
  // Tested after the cleaning, so old operation logs are removed even when logging is off.
  if (!log_switched_off(process_env("OVIX_LOG"))) {
    sdk::init_sdk_file_logging(base::log::Level::Info);
  }
  return {};
}

}  // namespace ovix::cli
