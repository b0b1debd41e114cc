#pragma once

// The moment by which a stopping process gives up on its devices. Once a command is told to
// stop (Ctrl+C, a supervisor, a closed terminal), what it still asks a device (stream cancels,
// the disconnect) must not hold the process beyond a short bound, whatever the device does:
// every such wait ends at the deadline, and what was not confirmed by then is reported as
// unconfirmed.

#include <chrono>

namespace ovix::client {

/// How long the cleanup after a stop may wait for devices, counted from the stop: short of a
/// second, so that a process whose device has gone silent still ends within one.
inline constexpr std::chrono::milliseconds kStopCleanupLimit{800};

/// Starts the bound: the deadline becomes now + `limit`, unless a deadline is set already
/// (a second stop does not extend it). Safe from any thread; never cleared in a process.
void begin_stop_deadline(std::chrono::milliseconds limit = kStopCleanupLimit) noexcept;

/// The deadline of the cleanup, or `time_point::max()` while the process is not stopping.
std::chrono::steady_clock::time_point stop_deadline() noexcept;

/// `until`, or the stop deadline when that comes first.
std::chrono::steady_clock::time_point bounded_by_stop(
    std::chrono::steady_clock::time_point until) noexcept;

/// Whether the process has begun to stop (its deadline is set).
inline bool stop_begun() noexcept {
  return stop_deadline() != std::chrono::steady_clock::time_point::max();
}

}  // namespace ovix::client
