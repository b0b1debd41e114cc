#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <system_error>

#include "base/result.hpp"

namespace ovix::cli {

/// Set by the first stop signal (SIGINT, SIGTERM or SIGHUP) a listener sees; never cleared.
bool interrupted() noexcept;
/// The first stop signal a listener saw, 0 before any.
int stop_signal() noexcept;
/// The exit code of a command that its stop ended: 143 after SIGTERM, 129 after SIGHUP (the
/// status of a terminated program), else 130.
unsigned interrupted_exit_code() noexcept;

/// The run of a command, from just before its work starts: from the first guard on, SIGINT,
/// SIGTERM and SIGHUP stay caught until the process exits. A listener of the command hears
/// them as before. Without one, a stop that comes while a session may be held on a device, or
/// after the guard has ended (the command's work is over and the run is ending), is taken as a
/// stop (`interrupted()`, the stop's bound) and the command's ending still runs: its sessions
/// are closed, its closing records written, and the exit follows, by the command's own code
/// where its result was complete; a command still at its work 2.5 s after such a stop (outside
/// a put-back) is ended by the signal. Any other stop without a listener ends the process at
/// once, by the signal. A further stop once stopping changes nothing. At most one lives at a
/// time.
/// The signals are watched on `executor`, whose context must run until the run's end (the main
/// runtime's): `keep_stop_signals_until_exit` takes over before it stops.
class StopGuard {
 public:
  explicit StopGuard(const asio::any_io_executor& executor);
  ~StopGuard();
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;
};
/// Once the command's run is over and before the runtime that watched its signals stops: from
/// here to the exit, a stop signal is taken as a stop in the ending is (`StopGuard`) without
/// that runtime. Nothing when no command ran.
void keep_stop_signals_until_exit() noexcept;

/// Asks the shut-down not to wait for outstanding blocking work; never cleared.
void request_leave_quickly() noexcept;
bool leave_quickly() noexcept;

/// Waits for one stop signal on the current executor: Ctrl+C (SIGINT), a request to stop
/// (SIGTERM) or the end of the terminal (SIGHUP); then records it (`stop_signal()`) and sets
/// `interrupted()`. Each starts the same cancellation of the command; the exit code tells them
/// apart (`interrupted_exit_code()`). Fails with the registration's error (the flag unchanged).
/// While no listener is registered, the signals end the process at once (see `StopGuard` for
/// the run's exceptions). `on_registered` runs once the signal is registered (tests use it to
/// know when Ctrl+C is caught).
asio::awaitable<Result<void, std::error_code>> ctrl_c_listener(
    std::function<void()> on_registered = {});

/// Waits for one Ctrl+C (SIGINT only) and leaves `interrupted()` unchanged: the listener for a
/// second Ctrl+C while a command is already stopping.
asio::awaitable<Result<void, std::error_code>> second_ctrl_c_listener(
    std::function<void()> on_registered = {});

/// As `ctrl_c_listener` (sets `interrupted()`), but a registration that fails leaves it waiting
/// until it is dropped instead of completing: the recording's second listener, whose failure
/// must not end the recording.
asio::awaitable<void> ctrl_c_listener_or_never(std::function<void()> on_registered = {});

/// Waits for the end of the session the command runs in: SIGTERM (asked to stop) or SIGHUP
/// (its terminal closed), then sets `interrupted()`, as a Ctrl+C would. A registration that
/// fails leaves it waiting until it is dropped. The recording's listener: such a stop still
/// finalizes the file.
asio::awaitable<void> termination_listener_or_never(std::function<void()> on_registered = {});

/// Ends the process as its stop would: flushes standard output, restores the default action of
/// the signal that stopped it (SIGTERM, SIGHUP; SIGINT otherwise) and raises it, so that the
/// parent sees that signal (130, 143 or 129 in a shell); exits with that code where the signal
/// cannot end the process.
[[noreturn]] void exit_as_interrupted() noexcept;

/// Exit code 130, and the code of the stop signal that was received (143, 129), end the process
/// through `exit_as_interrupted`; every other code is returned as the process status, a code
/// above 255 as 1 (it would otherwise wrap, possibly to 0).
int exit_with_code(unsigned code) noexcept;

}  // namespace ovix::cli
