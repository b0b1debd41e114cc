/*
 * Runs a one-step piece of work through the stop gates and checks whether the step ran and which
 * outcome came out. `Work` holds the stop flag, which a case may raise beforehand or the step may
 * raise while it runs; `through` picks the gate, and the table lists what each combination must
 * give.
 */
#include "base/stop_gates.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ovix::base {
namespace {

using Outcome = Result<int, std::string>;

std::string stop_failure() { return "stopped"; }

// A piece of work with one step: whether the stop had come before the step, came while it ran,
// and how the step ends. `stopped` reads the flag the step may raise.
struct Work {
  bool stop = false;
  bool ran = false;
  // Captures `this` and reads the flag anew at each call; a copied `Work` would still read the
  // flag of the one it was copied from.
  std::function<bool()> stopped = [this] { return stop; };

  // The returned step refers to this `Work`, which must outlive it. It raises the stop before it
  // returns, so a gate that asks afterwards sees it whether the step succeeds or fails.
  std::function<Outcome()> step(bool stops_meanwhile, bool fails) {
    return [this, stops_meanwhile, fails]() -> Outcome {
      ran = true;
      if (stops_meanwhile) stop = true;
      if (fails) return fail(std::string("step failed"));
      return 7;
    };
  }
};

enum class Gate { Before, After, Around };

Outcome through(Gate gate, Work& w, const std::function<Outcome()>& step) {
  switch (gate) {
    case Gate::Before:
      return unless_stopped(w.stopped, step, stop_failure);
    case Gate::After:
      // `step()` is evaluated as an argument, before the gate asks, so this gate by itself never
      // keeps a step from running.
      return stop_wins(w.stopped, step(), stop_failure);
    case Gate::Around:
      // The stop is asked twice, before the step and after it; a stop that came first gives the
      // same failure from both.
      return stop_wins(w.stopped, unless_stopped(w.stopped, step, stop_failure), stop_failure);
  }
  return fail(std::string("unknown gate"));
}

struct GateCase {
  const char* name;
  Gate gate;
  bool stop_before;
  bool stop_meanwhile;
  bool step_fails;
  bool runs;
  Outcome expected;
};

// The gates differ over a stop raised during a successful step: the one before keeps the 7, the
// one after and the pair replace it with "stopped".
TEST(StopGates, EachGateRunsTheStepAndKeepsItsOutcomeAsTheStopsTimeSays) {
  const Outcome ok = 7;
  const Outcome step_failed = fail(std::string("step failed"));
  const Outcome stopped = fail(std::string("stopped"));
  const GateCase cases[] = {
      {"before: no stop runs the step", Gate::Before, false, false, false, true, ok},
      {"before: a failed step stays failed", Gate::Before, false, false, true, true, step_failed},
      {"before: a stop keeps the step from running", Gate::Before, true, false, false, false,
       stopped},
      {"before: a stop during the step leaves its outcome", Gate::Before, false, true, false, true,
       ok},
      {"after: no stop keeps the outcome", Gate::After, false, false, false, true, ok},
      {"after: no stop keeps a failure", Gate::After, false, false, true, true, step_failed},
      {"after: a stop during the step wins over its success", Gate::After, false, true, false, true,
       stopped},
      {"after: a stop during the step wins over its failure", Gate::After, false, true, true, true,
       stopped},
      {"around: a stop before runs nothing", Gate::Around, true, false, false, false, stopped},
      {"around: a stop during the step wins", Gate::Around, false, true, false, true, stopped},
      {"around: no stop keeps the outcome", Gate::Around, false, false, false, true, ok},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new `Work` for each case, so that no flag carries over from the last one.
    Work w;
    w.stop = c.stop_before;
    const Outcome got = through(c.gate, w, w.step(c.stop_meanwhile, c.step_fails));
    EXPECT_EQ(w.ran, c.runs);
    EXPECT_EQ(got, c.expected);
  }
}

// Calling an empty `std::function` throws, so `stop_asked` must test for one first; both gates
// then treat it as no stop.
TEST(StopGates, AnEmptyStopNeverHoldsAndAGivenOneIsAsked) {
  EXPECT_FALSE(stop_asked({}));
  EXPECT_FALSE(stop_asked([] { return false; }));
  EXPECT_TRUE(stop_asked([] { return true; }));

  bool ran = false;
  const Outcome got = unless_stopped(
      {},
      [&]() -> Outcome {
        ran = true;
        return 7;
      },
      stop_failure);
  EXPECT_TRUE(ran);
  EXPECT_EQ(got, Outcome(7));
  EXPECT_EQ(stop_wins({}, Outcome(7), stop_failure), Outcome(7));
}

}  // namespace
}  // namespace ovix::base
