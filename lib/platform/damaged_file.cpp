/*
 * Renames a damaged file to a timestamped name beside it and tells a reporter the outcome.
 * `move_damaged_file_aside` tries the names from `damaged_file_name` in turn until a rename
 * succeeds or fails for a reason other than a taken name. One message goes out per call, except on
 * ENOENT, which is returned silently.
 */
#include "platform/damaged_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/write_all.hpp"
#include "platform/atomic_write.hpp"

namespace ovix::platform {
namespace {

// Enough for every second a clock can repeat within; past it the rename gives up.
constexpr unsigned kAsideNameAttempts = 100;

void write_damage_to_stderr(std::string_view text) { (void)base::write_all(STDERR_FILENO, text); }

}  // namespace

std::filesystem::path damaged_file_name(const std::filesystem::path& path,
                                        std::chrono::system_clock::time_point now,
                                        unsigned number) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // `tm_year` counts from 1900 and `tm_mon` from 0: December 2026 arrives as 126 and 11 and is
  // printed as 202612.
  std::string name = fmt::format("{}.corrupt-{:04}{:02}{:02}T{:02}{:02}{:02}Z",
                                 path.filename().string(), utc.tm_year + 1900, utc.tm_mon + 1,
                                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (number > 1) name += fmt::format("-{}", number);
  return path.parent_path() / name;
}

Result<std::filesystem::path, std::error_code> move_damaged_file_aside(
    const std::filesystem::path& path, std::string_view what, std::string_view reason,
    const DamageReporter& report, std::chrono::system_clock::time_point now) {
  const DamageReporter& out = report ? report : DamageReporter(write_damage_to_stderr);
  // Starting at EEXIST lets the loop run its first round; if every name is taken, the same value
  // is what the caller gets back.
  int error = EEXIST;
  for (unsigned number = 1; number <= kAsideNameAttempts && error == EEXIST; ++number) {
    const std::filesystem::path target = damaged_file_name(path, now, number);
    // KeepExisting turns a taken name into EEXIST instead of replacing the file there, and that
    // error alone moves the loop on to the next number.
    error =
        rename_file_at(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), Overwrite::KeepExisting);
    if (error == 0) {
      out(fmt::format("warning: {} {} is damaged ({}); moved it aside to {}\n", what, path.string(),
                      reason, target.string()));
      return target;
    }
  }
  const std::error_code code(error, std::generic_category());
  if (error == ENOENT) return fail(code);
  out(fmt::format(
      "warning: {} {} is damaged ({}) and could not be moved aside ({}); it is left as it is\n",
      what, path.string(), reason, code.message()));
  return fail(code);
}

}  // namespace ovix::platform
