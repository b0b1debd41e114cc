#pragma once

#include <optional>
#include <system_error>

#include "base/result.hpp"

namespace ovix::platform {

/// Whether `fd` refers to a terminal.
bool is_terminal(int fd) noexcept;

/// The output layer's colour rule for a stream: `fd` is a terminal, `NO_COLOR` is unset or
/// empty, and `TERM` is not "dumb".
bool colour_allowed(int fd) noexcept;

/// The width in columns of the terminal behind `fd`, or none when `fd` is no terminal or the
/// terminal reports a width of 0.
std::optional<unsigned> terminal_width(int fd) noexcept;
/// The height in rows of the terminal behind `fd`, or none as for the width.
std::optional<unsigned> terminal_height(int fd) noexcept;

/// Makes writes to a closed pipe or socket fail with EPIPE instead of killing the process.
/// Called once at start-up, before any thread is started.
void ignore_sigpipe() noexcept;

/// Ends the process as a write to a closed pipe would have without `ignore_sigpipe`: restores
/// the terminal, puts back the default SIGPIPE action and raises it. Prints nothing.
[[noreturn]] void exit_on_broken_pipe() noexcept;

/// The terminal of `fd` switched to raw input (no echo, no line buffering, no signal keys:
/// Ctrl+C arrives as the byte 0x03) for reading keys one by one. Output processing is kept,
/// so "\n" still starts a new line.
///
/// The previous mode comes back when the object is destroyed, when `restore` is called, at
/// process exit (`std::exit`), and on SIGINT, SIGTERM and SIGHUP (the signal then goes on to
/// the handler that was installed before, or ends the process as it would have; one the
/// process ignores stays ignored). Only one raw
/// mode is active at a time in the process.
class RawMode {
 public:
  /// Switches `fd` to raw mode. Fails when `fd` is no terminal or its mode cannot be changed,
  /// or when another raw mode is active.
  static Result<RawMode, std::error_code> enter(int fd);

  RawMode(RawMode&& other) noexcept : active_(other.active_) { other.active_ = false; }
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode() { restore(); }

  /// Puts the previous mode back now; later calls do nothing.
  void restore() noexcept;

 private:
  RawMode() = default;
  bool active_ = false;
};

/// Standard error sent into a pipe: `read_fd` receives what the process writes to descriptor
/// 2, `saved_fd` is the standard error from before (both close-on-exec, owned by the caller).
struct StderrCapture {
  int read_fd = -1;
  int saved_fd = -1;
};
/// Installs the pipe's write end as descriptor 2 (only one capture at a time). The saved
/// descriptor is also kept for `restore_captured_stderr`; the caller's `saved_fd` is a
/// duplicate of its own.
Result<StderrCapture, std::error_code> capture_stderr();
/// Puts the standard error from before an active capture back as descriptor 2 (the pipe's
/// write end closes, so its reader sees the end of the data); nothing without a capture.
/// Async-signal-safe; also for crash handlers.
void restore_captured_stderr() noexcept;

/// Puts back the mode of an active `RawMode`, if any. Async-signal-safe; for crash handlers
/// and other paths that end the process without unwinding.
void restore_terminal_modes() noexcept;

}  // namespace ovix::platform
