#pragma once

#include <atomic>
#include <functional>
#include <system_error>

#include <asio/awaitable.hpp>

#include "base/result.hpp"

namespace ovix::cli {

/// Set by the first Ctrl+C a listener sees; never cleared.
bool interrupted() noexcept;
/// Asks the shut-down not to wait for outstanding blocking work; never cleared.
void request_leave_quickly() noexcept;
bool leave_quickly() noexcept;

/// Waits for one Ctrl+C (SIGINT) on the current executor, then sets `interrupted()`. Fails with
/// the registration's error (the flag unchanged). While no listener is registered, SIGINT keeps
/// its default action and ends the process at once. `on_registered` runs once the signal is
/// registered (tests use it to know when Ctrl+C is caught).
asio::awaitable<Result<void, std::error_code>> ctrl_c_listener(
    std::function<void()> on_registered = {});

/// As `ctrl_c_listener`, but leaves `interrupted()` unchanged: the listener for a second Ctrl+C
/// while a command is already stopping.
asio::awaitable<Result<void, std::error_code>> second_ctrl_c_listener(
    std::function<void()> on_registered = {});

/// As `ctrl_c_listener` (sets `interrupted()`), but a registration that fails leaves it waiting
/// until it is dropped instead of completing: the recording's second listener, whose failure
/// must not end the recording.
asio::awaitable<void> ctrl_c_listener_or_never(std::function<void()> on_registered = {});

/// Waits for the end of the session the command runs in: SIGTERM (asked to stop) or SIGHUP
/// (its terminal closed), then sets `interrupted()`, as a Ctrl+C would. A registration that
/// fails leaves it waiting until it is dropped. While no listener is registered, both signals
/// keep their default action. The recording's listener: such a stop still finalizes the file.
asio::awaitable<void> termination_listener_or_never(std::function<void()> on_registered = {});

/// Ends the process as a Ctrl+C would: flushes standard output, restores the default SIGINT
/// action and raises it, so that the parent shell sees an interrupt.
[[noreturn]] void exit_as_interrupted() noexcept;

/// Exit code 130 ends the process through `exit_as_interrupted`; every other code is returned
/// as the process status, a code above 255 as 1 (it would otherwise wrap, possibly to 0).
int exit_with_code(unsigned code) noexcept;

}  // namespace ovix::cli
