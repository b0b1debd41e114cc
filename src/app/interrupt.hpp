#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <system_error>

#include "base/result.hpp"
#include "client/stop_deadline.hpp"

namespace ovix::cli {

/// Set by the first stop signal (SIGINT, SIGTERM or SIGHUP) once they are caught; never
/// cleared.
bool interrupted() noexcept;
/// The first stop signal, 0 before any.
int stop_signal() noexcept;
/// The exit code of a command that its stop ended: 143 after SIGTERM, 129 after SIGHUP (the
/// status of a terminated program), else 130.
unsigned interrupted_exit_code() noexcept;

/// The process's stop, as every wait of a command sees it. Once SIGINT, SIGTERM and SIGHUP are
/// caught (from the first `StopGuard` or listener on, until the exit; SIGHUP not when the
/// process was started with it ignored, as under `nohup`), the first of them is
/// the stop: its handler records it (`stop_signal()`, `interrupted()`, the stop's bound of the
/// devices) and makes `stop_wake_fd()` readable for good. Every listener below waits for that
/// state, so one that begins after the stop completes at once: a stop is never lost between
/// two phases of a command, whichever listener happens to be waiting. A further stop changes
/// nothing, but a Ctrl+C after the stop, which the second-Ctrl+C listener hears.

/// A descriptor that becomes readable at the process's stop and stays so (never read): a
/// blocking wait (a prompt's read of the terminal) polls it beside its own. Catches the stop
/// signals first. -1 when it cannot be made.
int stop_wake_fd() noexcept;

/// The run of a command's work, from just before it starts to its end: the stop signals are
/// caught from the first guard to the exit, and the command's waits hear them as above. A
/// command that still holds a device link 1 s after a stop (the stop's bound, longer by any
/// put-back) and has not ended its work is not heeding it: the safety net lets its sessions go
/// (the DISCONNECT copies), runs `close_run` (the run's closing record, on the net's thread,
/// never as well as the command's own: the guard's end waits while the net has decided),
/// flushes standard output, puts the terminal back and ends the process by the signal. A
/// `StopWindDown` or a put-back holds that off (`client::ForcedEndHold`). At most one guard
/// lives at a time. `executor`'s context must run until the run's end (the main runtime's).
class StopGuard {
 public:
  StopGuard(const asio::any_io_executor& executor, std::function<void()> close_run);
  ~StopGuard();
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;
};

/// Marks, while it lives, a command that heard its stop and winds down on its own for longer
/// than the stop's bound (a recording finalizing its file, which a second Ctrl+C still cuts
/// short): the process is not ended under it. One that would begin while the safety net has
/// decided waits until the net ends the process or takes its decision back.
class StopWindDown {
 public:
  StopWindDown() noexcept = default;
  StopWindDown(const StopWindDown&) = delete;
  StopWindDown& operator=(const StopWindDown&) = delete;

 private:
  client::ForcedEndHold hold_;
};

/// Asks the shut-down not to wait for outstanding blocking work; never cleared.
void request_leave_quickly() noexcept;
bool leave_quickly() noexcept;

/// Waits for the process's stop on the current executor: Ctrl+C (SIGINT), a request to stop
/// (SIGTERM) or the end of the terminal (SIGHUP); completes at once when the stop came before.
/// Each starts the same cancellation of the command; the exit code tells them apart
/// (`interrupted_exit_code()`). Fails with the registration's error. `on_registered` runs once
/// the wait is in place, unless the stop had come already (tests use it to know when Ctrl+C
/// is caught).
asio::awaitable<Result<void, std::error_code>> ctrl_c_listener(
    std::function<void()> on_registered = {});

/// Waits for a Ctrl+C (SIGINT) that comes after the process's stop, at once when one came
/// already; leaves `interrupted()` unchanged: the listener for a second Ctrl+C while a command
/// is already stopping.
asio::awaitable<Result<void, std::error_code>> second_ctrl_c_listener(
    std::function<void()> on_registered = {});

/// How many stop signals (SIGINT, SIGTERM or SIGHUP) came after the process's stop so far.
std::uint64_t further_stops() noexcept;

/// Waits until more than `heard` stop signals (SIGINT, SIGTERM or SIGHUP) came after the
/// process's stop: at once when they came already, whether before the wait began or while it
/// waits; leaves `interrupted()` unchanged. A wait that any further stop cuts short, whenever
/// it came, passes 0. A command that answers each further signal while it winds down passes
/// the count it has answered (`further_stops()` when it answered), so that a signal that came
/// between two of its waits is heard by the next one, and none is answered twice.
asio::awaitable<Result<void, std::error_code>> further_stop_listener(
    std::uint64_t heard, std::function<void()> on_registered = {});

/// As `ctrl_c_listener`, but a registration that fails leaves it waiting until it is dropped
/// instead of completing: the recording's second listener, whose failure must not end the
/// recording.
asio::awaitable<void> ctrl_c_listener_or_never(std::function<void()> on_registered = {});

/// Waits for the end of the session the command runs in: a stop by SIGTERM (asked to stop) or
/// SIGHUP (its terminal closed); a stop by Ctrl+C leaves it waiting until it is dropped, as a
/// registration that fails does. The recording's listener: such a stop still finalizes the
/// file.
asio::awaitable<void> termination_listener_or_never(std::function<void()> on_registered = {});

/// Waits until it is dropped (its awaiting operation cancelled or destroyed): the side of a race
/// that must never win.
asio::awaitable<void> wait_until_dropped();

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
