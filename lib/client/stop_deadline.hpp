#pragma once

// The moment by which a stopping process gives up on its devices. Once a command is told to
// stop (Ctrl+C, a supervisor, a closed terminal), what it still asks a device (stream cancels,
// the disconnect) must not hold the process beyond a short bound, whatever the device does:
// every such wait ends at the deadline, and what was not confirmed by then is reported as
// unconfirmed.
//
// A sequence that puts a device back (a shutdown that makes it safe, a restore of what a
// command changed on it, the wind-down of a cancelled procedure) is never cut by that bound:
// it runs inside a `PutBackScope`, its requests end by their own time-outs, and the bound of
// what is left of the cleanup is counted from the sequence's end.

#include <chrono>

namespace ovix::client {

/// How long the cleanup after a stop may wait for devices, counted from the stop: short of a
/// second, so that a process whose device has gone silent still ends within one.
inline constexpr std::chrono::milliseconds kStopCleanupLimit{800};

/// Starts the bound: the deadline becomes now + `limit`, unless a deadline is set already
/// (a second stop does not extend it). Safe from any thread; never cleared in a process.
void begin_stop_deadline(std::chrono::milliseconds limit = kStopCleanupLimit) noexcept;

/// The deadline of the cleanup, or `time_point::max()` while the process is not stopping or
/// a put-back is in progress (see `PutBackScope`).
std::chrono::steady_clock::time_point stop_deadline() noexcept;

/// `until`, or the stop deadline when that comes first.
std::chrono::steady_clock::time_point bounded_by_stop(
    std::chrono::steady_clock::time_point until) noexcept;

/// Whether the process has begun to stop (its deadline is set); false while a put-back holds
/// the deadline off, so that its requests are sent and re-sent as in a running process.
inline bool stop_begun() noexcept {
  return stop_deadline() != std::chrono::steady_clock::time_point::max();
}

/// Whether the process was told to stop, whether or not a put-back holds its deadline off: for
/// work that runs on past the stop under a put-back and still cuts its own waits short there
/// (it hears the stop, though its requests keep their time-outs). Safe from any thread.
bool stop_requested() noexcept;

/// Marks, while it lives, work that a process which does not heed its stop is not ended under
/// (the command line's safety net, which lets go of the devices and ends the process once the
/// stop's bound has passed): a put-back (every `PutBackScope` holds one) or a command's own
/// wind-down. Beginning one and the net's decision are one step: a hold that would begin once
/// the net has decided (`decide_forced_end`) waits there, and begins only when the net stands
/// down again; when the net ends the process it never begins. Safe from any thread.
class ForcedEndHold {
 public:
  ForcedEndHold() noexcept;
  ~ForcedEndHold();
  ForcedEndHold(const ForcedEndHold&) = delete;
  ForcedEndHold& operator=(const ForcedEndHold&) = delete;
};

/// Marks a command's work as running (from just before it starts) or over (once it has ended):
/// the net decides only while it runs. Marking it over while the net has decided waits, as a
/// hold that would begin does, until the net stands down.
void mark_command_work(bool running) noexcept;

/// Whether a command's work runs now (`mark_command_work`).
bool command_work_running() noexcept;

/// The net's decision, in one step with the holds and the command's work: true when the work
/// runs and no hold is open; from then until `stand_down_forced_end` no hold begins and the
/// work is not over. False changes nothing.
bool decide_forced_end() noexcept;
/// Takes the decision back: the holds and the end of the work that waited go on.
void stand_down_forced_end() noexcept;

/// Marks a put-back in progress, for the process: while any such scope is open the stop
/// deadline is held off (`stop_deadline()` is `time_point::max()`), so that every request of
/// the sequence waits for its own time-out, whichever thread or task sends it, and whatever
/// stop came before or comes during it. When a scope closes in a stopping process, the bound
/// starts anew from then (with the limit the stop gave), so that what follows the put-back (the
/// disconnect, the end of the process) still gets its share and no more. Scopes nest and may
/// be open on several threads at once; open one only around a sequence whose every wait is
/// bounded by a time-out of its own. Each holds off the safety net (`ForcedEndHold`).
class PutBackScope {
 public:
  PutBackScope() noexcept;
  ~PutBackScope();
  PutBackScope(const PutBackScope&) = delete;
  PutBackScope& operator=(const PutBackScope&) = delete;

 private:
  ForcedEndHold hold_;  // taken first, given back last
};

/// Marks, while it lives, a link of this process to a device on which the device, or a peer that
/// shares it, may hold a session for it (a connection from its first request to its release):
/// a process that ends at once while one is held may leave the device held for another program
/// until its own time-out frees it. Safe from any thread.
class DeviceHold {
 public:
  DeviceHold() noexcept;
  ~DeviceHold();
  DeviceHold(const DeviceHold&) = delete;
  DeviceHold& operator=(const DeviceHold&) = delete;
};

/// How many `DeviceHold`s live now. Lock-free: a signal handler may read it.
unsigned device_holds() noexcept;

}  // namespace ovix::client
