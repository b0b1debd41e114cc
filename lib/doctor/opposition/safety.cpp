/*
 * Guards the run's two ends: proof that the hand is Disabled on fresh public feedback, and a
 * shutdown that leads to a report of settings not put back. Shutdown unloads and closes the
 * command stream, disables the motors with emergency stop as fallback, releases the hand, then
 * restores saved parameters. ShutdownOutcome carries the evidence between these steps, and
 * parameter writes go ahead only when it passes proven_safe. The state shared through
 * OppositionHardware (motors_enabled, enable_unconfirmed, saved, left_changed) lets a later pass,
 * including the destructor's, take up what an earlier one left.
 */
#include "doctor/opposition/safety.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <numeric>

#include "client/stop_deadline.hpp"

namespace ovix::doctor::opposition {
namespace {

using std::chrono::milliseconds;

// Bounds both the wait for a Disabled frame and each feedback check after a disable; shutdown can
// spend it twice, once before and once after the emergency stop fallback.
constexpr milliseconds kProofWindow{1000};
constexpr milliseconds kPoll{2};
constexpr milliseconds kUnloadGap{5};
// Slept after the last failed try too, so two failed disables and three failed stops add 5 x 25 =
// 125 ms to the time of the calls themselves.
constexpr milliseconds kActionRetryGap{25};
// With kUnloadGap, a full unload takes about 5 x 5 = 25 ms before the stream closes.
constexpr unsigned kUnloadFrames = 5;
constexpr std::uint64_t kDisabledFramesToVerify = 3;

std::vector<unsigned> all_joints() {
  std::vector<unsigned> j(kJoints);
  std::iota(j.begin(), j.end(), 0u);
  return j;
}

// Picks the saved values for the given joints, in the same order, so that expected[i] belongs to
// targets[i]. A missing snapshot or an index past its end gives an empty value instead of a failed
// access.
template <class T>
std::vector<std::optional<T>> saved_at(const std::optional<std::vector<std::optional<T>>>& saved,
                                       const std::vector<unsigned>& joints) {
  std::vector<std::optional<T>> out;
  out.reserve(joints.size());
  for (const unsigned j : joints) {
    out.push_back(saved && j < saved->size() ? (*saved)[j] : std::nullopt);
  }
  return out;
}

template <class T>
UnrestoredChange make_entry(const char* param,
                            const std::optional<std::vector<std::optional<T>>>& saved,
                            std::vector<unsigned> joints, UnrestoredReason reason) {
  UnrestoredChange c;
  c.param = param;
  // Must come before the move below, which empties joints.
  c.expected = saved_at(saved, joints);
  c.targets = std::move(joints);
  c.reason = reason;
  return c;
}

// Relative tolerance with a floor of 1.0 on the magnitude: written 0.5 allows 0.0001, written 20
// allows 0.002. The test is negated so that a NaN on either side, for which the comparison is
// false, counts as different.
bool float_differs(float written, float read) {
  const float d = std::abs(written - read);
  return !(d <= 0.0001f * std::max(std::abs(written), 1.0f));
}

// Runs `action` up to `tries` times, 25 ms after each failure; the errors of the failed tries.
template <class Action>
bool retry_action(OppositionHardware& hw, unsigned tries, Action action,
                  std::vector<std::string>& errors) {
  for (unsigned i = 0; i < tries; ++i) {
    auto r = action();
    if (r) return true;
    errors.push_back(r.error());
    hw.clock->sleep_for(kActionRetryGap);
  }
  return false;
}

// One parameter's restore: the values to write (saved, else the fill value), the write, the
// read-back, and the entries for what could not be confirmed.
template <class T, class Write, class Read, class Differs, class Valid>
void restore_one(const char* param, const std::optional<std::vector<std::optional<T>>>& saved,
                 T fill, Write write, Read read, Differs differs, Valid valid,
                 std::vector<UnrestoredChange>& out) {
  // With no snapshot at all nothing is written, not even fill values; all joints are reported
  // instead.
  if (!saved) {
    out.push_back(make_entry(param, saved, all_joints(), UnrestoredReason::NoSnapshot));
    return;
  }
  std::vector<T> values;
  std::vector<unsigned> filled;
  for (std::size_t j = 0; j < saved->size(); ++j) {
    if ((*saved)[j]) {
      values.push_back(*(*saved)[j]);
    } else {
      // The write covers the whole hand, so a joint without a saved value still needs one. If
      // joint 3 is empty, the fill value is written there and joint 3 is reported below as
      // NoSnapshot, even when its read-back matches.
      values.push_back(fill);
      filled.push_back(static_cast<unsigned>(j));
    }
  }
  // A snapshot of the wrong length or with an invalid value never reaches the hand and is reported
  // as WriteFailed. The length check also keeps values[j] in range in the read-back loop.
  bool ok = values.size() == kJoints;
  for (const T& v : values) ok = ok && valid(v);
  if (ok) ok = static_cast<bool>(write(values));
  if (!ok) {
    out.push_back(make_entry(param, saved, all_joints(), UnrestoredReason::WriteFailed));
    return;
  }
  auto back = read();
  // The write was accepted but cannot be confirmed, so all joints are listed as mismatched.
  if (!back) {
    out.push_back(make_entry(param, saved, all_joints(), UnrestoredReason::ReadbackMismatch));
  } else {
    std::vector<unsigned> wrong;
    for (std::size_t j = 0; j < kJoints; ++j) {
      // A read-back shorter than kJoints counts its missing joints as wrong.
      if (j >= back->size() || differs(values[j], (*back)[j]))
        wrong.push_back(static_cast<unsigned>(j));
    }
    if (!wrong.empty())
      out.push_back(make_entry(param, saved, std::move(wrong), UnrestoredReason::ReadbackMismatch));
  }
  if (!filled.empty())
    out.push_back(make_entry(param, saved, std::move(filled), UnrestoredReason::NoSnapshot));
}

}  // namespace

const char* unrestored_reason_text(UnrestoredReason reason) {
  switch (reason) {
    case UnrestoredReason::NoSnapshot:
      return "no snapshot";
    case UnrestoredReason::SafeStateUnconfirmed:
      return "safe state unconfirmed";
    case UnrestoredReason::WriteFailed:
      return "write failed";
    case UnrestoredReason::ReadbackMismatch:
      return "readback mismatch";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn
  // about an unhandled new reason.
  return "unknown";
}

// Formats the values a parameter should have had. Modes are passed on as plain bytes, so an empty
// one becomes kModeNotCaptured, while limits and gains keep their empty entries.
base::json::Value expected_json(const UnrestoredChange& change) {
  struct Visit {
    base::json::Value operator()(const std::vector<std::optional<std::uint8_t>>& modes) const {
      std::vector<std::uint8_t> bytes;
      for (const auto& m : modes) bytes.push_back(m.value_or(kModeNotCaptured));
      return control_modes_to_json(bytes);
    }
    base::json::Value operator()(const std::vector<std::optional<float>>& limits) const {
      return effort_limits_to_json(limits);
    }
    base::json::Value operator()(const std::vector<std::optional<MitPair>>& gains) const {
      return mit_params_to_json(gains);
    }
  };
  return std::visit(Visit{}, change.expected);
}

// Any recorded problem makes this false, even one that was later overcome, such as a normal
// disable that failed before the emergency stop worked. restore_parameters relies on this to hold
// back its writes.
bool proven_safe(const ShutdownOutcome& o) {
  return o.disabled && o.released && o.feedback_verified && o.problems.empty();
}

// Keeps plain pointers to both arguments; they must outlive this object because its destructor
// still sends commands and sleeps through them.
OppositionHardware::OppositionHardware(HandPort& hand, RunClock& run_clock)
    : port(&hand), clock(&run_clock) {}

// Last resort for a run that did not end the hardware itself; after an explicit
// end_opposition_hardware call this gets no warning and does nothing more.
OppositionHardware::~OppositionHardware() {
  auto warning = end_opposition_hardware(*this);
  if (warning && warn) warn(*warning);
}

// Succeeds once one sequence number, newer than what both streams had delivered before the call,
// shows every joint present and not Enabled in paired frames. It fails on cancellation, a stream
// error, a duplicated frame, an Enabled joint or the time-out. Collecting is stopped again on
// return, whatever the result of the wait.
Result<void, std::string> wait_fresh_disabled_frame(JointStatesCollector& states,
                                                    JointDiagnosticsCollector& diagnostics,
                                                    const std::atomic<bool>& cancel,
                                                    const std::string& context) {
  if (cancel.load()) return fail(fmt::format("cancelled {}", context));
  stop_collecting_joint_states(states);
  stop_collecting_joint_diagnostics(diagnostics);
  // Draining first takes in frames already queued, so the baselines below mark the newest frame
  // known before the proof starts and old frames cannot serve as evidence.
  if (auto r = drain_joint_states(states); !r) return r;
  if (auto r = drain_joint_diagnostics(diagnostics); !r) return r;
  if (auto e = first_frame_error(states, diagnostics)) return fail(std::move(*e));
  if (any_diagnostics_enabled(diagnostics)) {
    return fail(fmt::format("refusing to proceed {}: the hand is already Enabled", context));
  }
  const auto base_states = states.sequence.last;
  const auto base_diagnostics = diagnostics.sequence.last;
  // The counters may already be above zero from earlier in the run; only an increase during this
  // wait is a failure.
  const std::uint64_t dup_states = states.sequence.duplicates;
  const std::uint64_t dup_diagnostics = diagnostics.sequence.duplicates;
  start_collecting_joint_states(states);
  start_collecting_joint_diagnostics(diagnostics);
  RunClock& clock = *states.clock;
  const RunClockPoint deadline = clock.now() + kProofWindow;

  auto wait = [&]() -> Result<void, std::string> {
    for (;;) {
      if (cancel.load()) return fail(fmt::format("cancelled {}", context));
      if (auto r = drain_joint_states(states); !r) return r;
      if (auto r = drain_joint_diagnostics(diagnostics); !r) return r;
      if (auto e = first_frame_error(states, diagnostics)) return fail(std::move(*e));
      if (states.sequence.duplicates != dup_states ||
          diagnostics.sequence.duplicates != dup_diagnostics) {
        return fail(fmt::format("public feedback duplicated or reordered a frame {}", context));
      }
      if (any_diagnostics_enabled(diagnostics)) {
        return fail(fmt::format("refusing to proceed {}: the hand became Enabled", context));
      }
      const PairedFeedback paired = pair_feedback_frames(states, diagnostics);
      for (const FeedbackPair& p : paired.pairs) {
        // The pair must be newer than both baselines: with states at 41 and diagnostics at 40,
        // pair 41 is skipped and 42 can count. A stream that had no frame before sets no limit.
        const bool fresh = (!base_states || sequence_newer(p.seq, *base_states)) &&
                           (!base_diagnostics || sequence_newer(p.seq, *base_diagnostics));
        if (!fresh) continue;
        bool all_present = true;
        for (std::size_t j = 0; j < kJoints; ++j) {
          // An Enabled joint ends the wait at once, even if other joints are absent from the pair;
          // absent joints only keep the pair from being sufficient.
          if (p.present[j] && status_enabled(p.status_words[j])) {
            return fail(
                fmt::format("refusing to proceed {}: paired diagnostics report Enabled", context));
          }
          all_present = all_present && p.present[j];
        }
        if (all_present && streams_fresh(states, diagnostics)) return {};
      }
      // Tested after the pairs, so a frame drained in the last pass can still succeed.
      if (clock.now() >= deadline) {
        const auto count = [](const std::array<bool, kJoints>& seen) {
          return std::count(seen.begin(), seen.end(), true);
        };
        return fail(
            fmt::format("could not prove a fresh same-sequence 20/20 Disabled public frame {} "
                        "(joint_states={}/{}, "
                        "joint_diagnostics={}/{})",
                        context, count(states.seen), kJoints, count(diagnostics.seen), kJoints));
      }
      clock.sleep_for(kPoll);
    }
  };
  auto result = wait();
  stop_collecting_joint_states(states);
  stop_collecting_joint_diagnostics(diagnostics);
  return result;
}

// Waits for three more complete non-Enabled diagnostics frames than were counted on entry: from a
// count of 7 it returns true at 10. A failed drain or the time-out adds a problem to the outcome
// and returns false; success adds none. It does not watch any cancel flag, so shutdown cannot be
// interrupted here.
bool verify_disabled_feedback(JointStatesCollector& states, JointDiagnosticsCollector& diagnostics,
                              ShutdownOutcome& outcome) {
  RunClock& clock = *diagnostics.clock;
  const std::uint64_t baseline = diagnostics.complete_disabled_frames;
  const RunClockPoint deadline = clock.now() + kProofWindow;
  for (;;) {
    if (clock.now() >= deadline) {
      outcome.problems.push_back(fmt::format(
          "did not observe {} complete non-Enabled diagnostics frames", kDisabledFramesToVerify));
      return false;
    }
    auto a = drain_joint_states(states);
    // The second drain is skipped after a failed first one; the empty success only fills the
    // place, and the message below then takes the first error.
    auto b = a ? drain_joint_diagnostics(diagnostics) : Result<void, std::string>{};
    if (!a || !b) {
      outcome.problems.push_back(
          fmt::format("disable feedback verification failed: {}", !a ? a.error() : b.error()));
      return false;
    }
    if (diagnostics.complete_disabled_frames - baseline >= kDisabledFramesToVerify) return true;
    clock.sleep_for(kPoll);
  }
}

// Returns an outcome with disabled set if a disable or emergency stop call was accepted, or if
// there was nothing to disable. That is only the command's answer; proof from feedback is left to
// the caller, so enable_unconfirmed stays untouched here.
ShutdownOutcome disable_hand(OppositionHardware& hw) {
  ShutdownOutcome out;
  if (auto stream = std::move(hw.publisher)) {
    JointCommands unload{};
    // Commands the last known positions with the other two fields at zero, so the joints get no
    // new target while unloading.
    for (std::size_t j = 0; j < kJoints; ++j) unload[j] = {hw.last_positions[j], 0.0f, 0.0f};
    for (unsigned i = 0; i < kUnloadFrames; ++i) {
      auto sent = stream->send(unload);
      if (!sent) {
        out.problems.push_back(fmt::format("unload send failed: {}", sent.error()));
        // The count reports a complete unload or none: if the third send fails it is 0, not 2. The
        // shutdown goes on to the disable regardless.
        out.unload_frames_sent = 0;
        break;
      }
      ++out.unload_frames_sent;
      hw.clock->sleep_for(kUnloadGap);
    }
    // The stream is closed before the motors are disabled, so no further command goes out through
    // it during or after the disable.
    stream.reset();
    out.stream_stopped = true;
  }
  if (hw.motors_enabled) {
    std::vector<std::string> disable_errors;
    if (retry_action(
            hw, 2, [&] { return hw.port->motor_disable(); }, disable_errors)) {
      out.disabled = true;
      hw.motors_enabled = false;
    } else {
      std::vector<std::string> stop_errors;
      if (retry_action(
              hw, 3, [&] { return hw.port->emergency_stop(); }, stop_errors)) {
        out.disabled = true;
        hw.motors_enabled = false;
        // Recorded although the hand is now disabled, which keeps proven_safe false and so leaves
        // the parameters unwritten.
        out.problems.push_back(fmt::format("normal disable failed; emergency stop succeeded: {}",
                                           fmt::join(disable_errors, "; ")));
      } else {
        out.problems.push_back(fmt::format("disable failed ({}); emergency stop failed ({})",
                                           fmt::join(disable_errors, "; "),
                                           fmt::join(stop_errors, "; ")));
      }
    }
  } else {
    // Motors not marked enabled may still be so if an enable was never confirmed; then disabled
    // stays false.
    out.disabled = !hw.enable_unconfirmed;
  }
  return out;
}

// Up to three stop attempts. Both results add a problem, and enable_unconfirmed is left as it is,
// because an accepted stop is not yet seen in feedback; safe_shutdown clears it only after a new
// check.
void emergency_stop_fallback(OppositionHardware& hw, ShutdownOutcome& outcome,
                             const std::string& reason) {
  std::vector<std::string> errors;
  if (retry_action(
          hw, 3, [&] { return hw.port->emergency_stop(); }, errors)) {
    outcome.disabled = true;
    hw.motors_enabled = false;
    outcome.problems.push_back(fmt::format("emergency stop fallback used: {}", reason));
  } else {
    outcome.problems.push_back(
        fmt::format("emergency stop fallback failed ({}): {}", reason, fmt::join(errors, "; ")));
  }
}

// Must run before restore_parameters, since proven_safe also requires released.
void release_hand(OppositionHardware& hw, ShutdownOutcome& outcome) {
  hw.publisher.reset();
  hw.released = true;
  outcome.released = true;
}

// Puts the saved parameters back once and returns what could not be confirmed. The snapshot and
// the changed flag are used up whatever the result, so a second call returns an empty list and
// earlier entries survive only in left_changed.
std::vector<UnrestoredChange> restore_parameters(OppositionHardware& hw,
                                                 const ShutdownOutcome& outcome) {
  std::vector<UnrestoredChange> out;
  std::optional<SavedParameters> saved = std::move(hw.saved);
  // A moved-from optional still holds a value, so it must be emptied explicitly for later calls to
  // see no snapshot.
  hw.saved.reset();
  if (!saved) return out;
  const bool changed = hw.parameters_changed;
  hw.parameters_changed = false;
  if (!changed) return out;
  // Nothing is written to a hand whose state is in doubt; all three parameters are reported for
  // all joints with their saved values.
  if (!proven_safe(outcome)) {
    out.push_back(make_entry("control_mode", saved->control_mode, all_joints(),
                             UnrestoredReason::SafeStateUnconfirmed));
    out.push_back(make_entry("effort_limit", saved->effort_limit, all_joints(),
                             UnrestoredReason::SafeStateUnconfirmed));
    out.push_back(make_entry("mit_params", saved->mit_params, all_joints(),
                             UnrestoredReason::SafeStateUnconfirmed));
    return out;
  }
  HandPort& port = *hw.port;
  restore_one<float>(
      "effort_limit", saved->effort_limit, kFillEffortLimit,
      [&](const std::vector<float>& v) { return port.write_effort_limits(v); },
      [&] { return port.read_effort_limits(); },
      [](float written, const std::optional<float>& read) {
        // A joint with no value in the read-back counts as different, as it confirms nothing.
        return !read || float_differs(written, *read);
      },
      [](float v) { return std::isfinite(v) && v >= 0.0f; }, out);
  restore_one<MitPair>(
      "mit_params", saved->mit_params, kFillMitGains,
      [&](const std::vector<MitPair>& v) { return port.write_mit_params(v); },
      [&] { return port.read_mit_params(); },
      [](const MitPair& written, const std::optional<MitPair>& read) {
        return !read || float_differs(written.kp, read->kp) || float_differs(written.kd, read->kd);
      },
      [](const MitPair&) { return true; }, out);
  restore_one<std::uint8_t>(
      "control_mode", saved->control_mode, kFillControlMode,
      [&](const std::vector<std::uint8_t>& v) { return port.write_control_modes(v); },
      [&] { return port.read_control_modes(); },
      [](std::uint8_t written, std::uint8_t read) {
        // The not-captured marker never counts as confirmation, even if it equals the written
        // byte.
        return read == kModeNotCaptured || read != written;
      },
      [](std::uint8_t) { return true; }, out);
  return out;
}

// Full shutdown while feedback is still available. The collectors stay subscribed through the
// checks and are dropped before the release, and the parameters come last.
ShutdownOutcome safe_shutdown(OppositionHardware& hw, JointStatesCollector& states,
                              JointDiagnosticsCollector& diagnostics) {
  // Never cancelled, nor cut short by a stopping process's bound: each step ends by its own
  // time-out.
  const client::PutBackScope put_back;
  diagnostics.watch_enabled = false;
  // A hand the feedback shows Enabled is disabled and proven Disabled, also when the run did not
  // enable it (another program did, after the take-over): it is never called safe unseen.
  if (drain_joint_states(states) && drain_joint_diagnostics(diagnostics) &&
      any_diagnostics_enabled(diagnostics)) {
    // Both flags are needed: the first makes disable_hand send the disable, the second makes the
    // feedback check below run.
    hw.motors_enabled = hw.enable_unconfirmed = true;
  }
  ShutdownOutcome out = disable_hand(hw);
  // Without an accepted disable there is nothing to verify, so the result then follows
  // enable_unconfirmed alone.
  if (out.disabled && hw.enable_unconfirmed) {
    bool verified = verify_disabled_feedback(states, diagnostics, out);
    if (verified) {
      hw.enable_unconfirmed = false;
    } else {
      emergency_stop_fallback(hw, out, "disable acknowledgement was not confirmed by diagnostics");
      const std::size_t n = out.problems.size();
      verified = verify_disabled_feedback(states, diagnostics, out);
      if (verified) {
        hw.enable_unconfirmed = false;
        // Even a verified recovery leaves problems in the list (the failed check, the fallback,
        // this line), so proven_safe stays false and the parameters are reported, not restored.
        out.problems.insert(out.problems.begin() + static_cast<std::ptrdiff_t>(n),
                            "emergency stop was required to obtain a non-Enabled feedback state");
      }
    }
    out.feedback_verified = verified;
  } else {
    out.feedback_verified = !hw.enable_unconfirmed;
  }
  states.subscription.reset();
  diagnostics.subscription.reset();
  release_hand(hw, out);
  out.unrestored = restore_parameters(hw, out);
  // Kept on the hardware so that end_opposition_hardware can still name these changes after this
  // outcome is gone.
  hw.left_changed.insert(hw.left_changed.end(), out.unrestored.begin(), out.unrestored.end());
  return out;
}

// Shutdown without collectors. With no feedback to read, an unconfirmed enable cannot be cleared:
// emergency stop is tried even after an accepted disable, feedback_verified stays false and the
// parameters are not written. If no enable is in doubt, the restore can proceed as usual.
ShutdownOutcome safe_shutdown_unverified(OppositionHardware& hw) {
  const client::PutBackScope put_back;  // as `safe_shutdown`
  ShutdownOutcome out = disable_hand(hw);
  if (hw.enable_unconfirmed) emergency_stop_fallback(hw, out, "feedback state is unconfirmed");
  out.feedback_verified = !hw.enable_unconfirmed;
  release_hand(hw, out);
  out.unrestored = restore_parameters(hw, out);
  hw.left_changed.insert(hw.left_changed.end(), out.unrestored.begin(), out.unrestored.end());
  return out;
}

// Ends the hardware once and builds the warning from all changes collected over the run's
// shutdowns. After a confirmed safe_shutdown the extra pass finds the motors off and the snapshot
// used up, so it mainly settles the final state.
std::optional<std::string> end_opposition_hardware(OppositionHardware& hw) {
  if (hw.ended) return std::nullopt;
  // Set before the shutdown so that a later call, such as the destructor's, does not repeat it.
  hw.ended = true;
  const ShutdownOutcome last = safe_shutdown_unverified(hw);
  std::vector<UnrestoredJoints> changes;
  for (const UnrestoredChange& c : hw.left_changed) {
    // One name per parameter, its joints gathered in order of appearance.
    auto it = std::find_if(changes.begin(), changes.end(),
                           [&](const UnrestoredJoints& u) { return u.param == c.param; });
    if (it == changes.end()) {
      changes.push_back({c.param, c.targets});
    } else {
      for (const unsigned j : c.targets) {
        // One joint can be in two entries of a parameter, for example a mismatch on 3 and 5 and a
        // missing snapshot on 3; the merged list is 3, 5. The reasons are not carried over.
        if (std::find(it->joints.begin(), it->joints.end(), j) == it->joints.end())
          it->joints.push_back(j);
      }
    }
  }
  for (auto& c : changes) std::sort(c.joints.begin(), c.joints.end());
  return teardown_warning(changes, proven_safe(last));
}

// With problems "a" and "b", message "m" becomes "m; unsafe shutdown: a; b"; without problems it
// is returned unchanged.
std::string append_unsafe_shutdown(const std::string& message, const ShutdownOutcome& outcome) {
  if (outcome.problems.empty()) return message;
  return fmt::format("{}; unsafe shutdown: {}", message, fmt::join(outcome.problems, "; "));
}

}  // namespace ovix::doctor::opposition
