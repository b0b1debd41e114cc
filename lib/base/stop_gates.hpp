#pragma once

// The small gates of a piece of work that a stop may end between its steps. `stopped` tells
// whether the work is being stopped; an empty one never does. `stop_failure()` makes the error
// the work ends with once stopped.
//
// Two questions, each with its own gate:
//  - may a step still begin? `unless_stopped` runs the step only while no stop came;
//  - does a step's outcome still count? `stop_wins` gives the stop precedence over an outcome
//    that was reached once the stop had come, so that a stopped work never goes on with it.
// A step guarded on both sides is `stop_wins(s, unless_stopped(s, step, f), f)`.

#include <functional>
#include <type_traits>
#include <utility>

#include "base/result.hpp"

namespace ovix::base {

/// Whether `stopped` is given and holds.
inline bool stop_asked(const std::function<bool()>& stopped) { return stopped && stopped(); }

/// `step()`, unless `stopped` holds already: then the step does not run and the result is
/// `fail(stop_failure())`. `step` returns a `Result`.
template <class Step, class StopFailure>
std::invoke_result_t<Step> unless_stopped(const std::function<bool()>& stopped, Step&& step,
                                          StopFailure&& stop_failure) {
  if (stop_asked(stopped)) return fail(std::forward<StopFailure>(stop_failure)());
  return std::forward<Step>(step)();
}

/// `outcome`, unless `stopped` holds by now: then `fail(stop_failure())` in its place, whether
/// the outcome is a success or a failure.
template <class R, class StopFailure>
R stop_wins(const std::function<bool()>& stopped, R outcome, StopFailure&& stop_failure) {
  if (stop_asked(stopped)) return fail(std::forward<StopFailure>(stop_failure)());
  return outcome;
}

}  // namespace ovix::base
