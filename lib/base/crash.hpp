#pragma once

#include <string_view>

namespace ovix::base {

/// Exit code of a process that ended in the crash handler.
inline constexpr int kCrashExitCode = 70;

/// Called with the sentence that describes a broken invariant. It must not return.
using CrashHandler = void (*)(std::string_view text);

/// Installs the process-wide crash handler and returns the previous one. The command line
/// installs one that reports an `internal_error` object; without one, the text goes to
/// standard error and the process ends with `kCrashExitCode`.
CrashHandler set_crash_handler(CrashHandler handler) noexcept;

/// Ends the process through the crash handler. For invariants that must never break, never
/// for bad input: input errors are `Result` values.
[[noreturn]] void crash(std::string_view text) noexcept;

}  // namespace ovix::base
