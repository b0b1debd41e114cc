#pragma once

// Small pieces of the thumb-opposition test's runner: the finger names, the check of the MIT
// gains a command carries, and the stage-1 approach watchdog with its message (an approach of
// one finger that has not ended after 10 s is reported once).

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "doctor/opposition/config.hpp"

namespace ovix::doctor::opposition {

/// Finger names by index: thumb, index, middle, ring, pinky.
inline constexpr std::array<std::string_view, 5> kOppositionFingerNames{"thumb", "index", "middle",
                                                                        "ring", "pinky"};

/// Whether every gain is a finite number that is not negative (negative zero passes).
bool mit_gains_valid(std::span<const double> kp, std::span<const double> kd);

/// How long an approach may last before the watchdog reports it.
inline constexpr std::chrono::seconds kApproachTimeout{10};

struct ApproachWatchdog {
  bool active = false;
  std::size_t finger = 0;
  /// Cleared once the approach has been reported; never set again for the same approach.
  std::optional<std::chrono::steady_clock::time_point> started;
};

/// One control tick: `watched` says whether the flags the watchdog follows are set. Outside the
/// approach stage, without them or with a finger outside 1 to 4 the state is cleared; a new
/// finger starts the clock; the same finger's approach reports true once, on the first tick
/// at least 10 whole seconds after it began.
bool approach_watchdog_tick(ApproachWatchdog& state, OppositionStage stage, bool watched,
                            std::size_t finger, std::chrono::steady_clock::time_point now);

/// "stage 1 approach timed out after 10 s on: " and the names of the fingers (index to pinky)
/// whose flag is set, joined by ", ".
std::string approach_timeout_message(const std::array<bool, 5>& timed_out);

}  // namespace ovix::doctor::opposition
