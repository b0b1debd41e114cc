#pragma once

// A connect that the device refused because it holds another session, tried again. A device
// holds a session while its host's heartbeats come, and drops it one heartbeat time-out after
// the last: a host that crashed leaves its session behind for that long, a live process (an
// exclusive calibration, another holder) keeps it until it lets go. The refusal itself says
// what to do: "disconnect and retry after the heartbeat timeout". Nothing else is mended by
// waiting: a late or lost answer, "no session" or a device that is not found is not a refusal,
// and ends the tries at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "base/result.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk::sharing {

using HeldClock = std::chrono::steady_clock;

/// How the tries go on.
struct HeldRetry {
  /// The device's heartbeat time-out (the heartbeat interval times the misses it allows: the
  /// product's 1000 ms x 3): each try after a refusal comes this long after it.
  std::chrono::milliseconds heartbeat_timeout{3000};
  /// No try begins after this.
  HeldClock::time_point until = HeldClock::time_point::max();
};

/// Whether `error` is the device's refusal because it holds another session.
bool refused_as_held(const SdkError& error);

/// When the try after one that began at `began` and was refused because the device holds a
/// session begins: one heartbeat time-out after `began` (the session of a holder that crashed
/// has lapsed by then, its last heartbeat having come before; one still held is a live
/// process's), at once when the try took longer. None when that is past `retry.until`.
std::optional<HeldClock::time_point> next_held_try(HeldClock::time_point began,
                                                   const HeldRetry& retry);

/// What the tries tell before each pause.
struct HeldWait {
  std::size_t refusals = 0;        ///< held refusals so far (1 at the first pause)
  HeldClock::time_point next_try;  ///< when the next try begins
  HeldClock::time_point until;     ///< the last moment a try may begin
};

/// Runs `attempt` until it succeeds, fails other than by a held refusal, or the next try
/// (`next_held_try`) would begin past `retry.until`; before each pause `waiting` (when set) is
/// told. The
/// pause ends early once `stopped` (when set) answers true, polled every 50 ms; the tries end
/// then. The outcome of the last attempt.
Result<void, SdkError> try_while_held(const std::function<Result<void, SdkError>()>& attempt,
                                      const HeldRetry& retry,
                                      const std::function<void(const HeldWait&)>& waiting = {},
                                      const std::function<bool()>& stopped = {});

}  // namespace ovix::sdk::sharing
