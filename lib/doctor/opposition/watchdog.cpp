/*
 * Checks gains, times one finger's approach and words the timeout message. The functions keep
 * nothing between calls, so the caller must pass the same ApproachWatchdog on each tick.
 */
#include "doctor/opposition/watchdog.hpp"

#include <cmath>

namespace ovix::doctor::opposition {

bool mit_gains_valid(std::span<const double> kp, std::span<const double> kd) {
  const auto ok = [](double g) { return std::isfinite(g) && !(g < 0); };
  for (double g : kp) {
    if (!ok(g)) return false;
  }
  for (double g : kd) {
    if (!ok(g)) return false;
  }
  return true;
}

bool approach_watchdog_tick(ApproachWatchdog& state, OppositionStage stage, bool watched,
                            std::size_t finger, std::chrono::steady_clock::time_point now) {
  if (stage != OppositionStage::Approach || !watched || finger < 1 || finger > 4) {
    state = ApproachWatchdog{};
    return false;
  }
  if (state.active && state.finger == finger) {
    // The cast drops fractions of a second: 9999 ms counts as 9 and does not report.
    if (state.started && std::chrono::duration_cast<std::chrono::seconds>(now - *state.started) >=
                             kApproachTimeout) {
      // active and finger stay set, so later ticks of this approach do not restart the clock.
      state.started.reset();
      return true;
    }
    return false;
  }
  state = ApproachWatchdog{true, finger, now};
  return false;
}

std::string approach_timeout_message(const std::array<bool, 5>& timed_out) {
  std::string out =
      "stage 1 approach timed out after " + std::to_string(kApproachTimeout.count()) + " s on: ";
  bool first = true;
  // Starts at 1, so a flag set for the thumb is ignored.
  for (std::size_t f = 1; f < timed_out.size(); ++f) {
    if (!timed_out[f]) continue;
    if (!first) out += ", ";
    out += kOppositionFingerNames[f];
    first = false;
  }
  return out;
}

}  // namespace ovix::doctor::opposition
