/*
 * Carries one thumb-opposition check from subscription to shutdown and turns what happened into an
 * outcome. Control enters at run_thumb_opposition, which settles handedness and connection; a Run
 * object then subscribes to both feedback streams, prepares the hand and loops until the force
 * ramp ends or a step fails. The collectors hold the latest feedback, the driver computes commands
 * from it, and the hardware state notes what was done to the hand, which the shutdown works from.
 * A failing step returns an error text instead of shutting down itself, so that run() and
 * conclude() can do that in one place. The order matters: parameters are saved before they are
 * written, and the command stream opens after the joints report Enabled.
 */
#include "doctor/opposition/run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "base/log/log.hpp"
#include "doctor/opposition/config.hpp"
#include "doctor/opposition/driver.hpp"
#include "doctor/opposition/watchdog.hpp"

namespace ovix::doctor::opposition {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Includes the take-over, because fresh_feedback() fixes its deadline once: a take-over that needs
// 0.8 s leaves about 2.2 s for fresh frames.
constexpr seconds kFreshFeedbackWait{3};
constexpr milliseconds kRunPoll{2};
// Slept after the second failed disable too, so two failures take 50 ms before the take-over wait
// begins.
constexpr milliseconds kRunRetryGap{25};
constexpr seconds kTakeoverWait{1};
constexpr milliseconds kRunSettle{300};
constexpr milliseconds kRunTick{5};
constexpr double kRunMaxSpeed = 1.2;
constexpr std::uint8_t kPosturePreset = 4;
// Set before the driver's initialization; the ramp's SetForce actions replace it later.
constexpr double kStartForce = 2.0;
// Samples kept per pressing stage and per release: a stage lasts the force ramp's second, a
// release until the finger is parked; 512 hold either at up to 500 frames a second without the
// lists growing during control.
constexpr std::size_t kSamplesPerStage = 512;

// The driver's own error is dropped in favour of the step's name, for example "start opposition
// failed".
std::string step_failed(const char* step) { return fmt::format("{} failed", step); }

// Rows for a run that ended before control. The planned forces are filled in all the same, so the
// table still shows what each stage would have pressed with.
std::array<OppositionFingerRow, 4> not_run_rows() {
  std::array<OppositionFingerRow, 4> rows;
  for (std::size_t f = 0; f < 4; ++f) {
    rows[f].finger = finger_row_name(f);
    rows[f].word = "NOT_RUN";
    for (std::size_t s = 0; s < 3; ++s) rows[f].stages[s] = {"NOT_RUN", kStageForces[s]};
  }
  return rows;
}

// Shared by runs that ended early and runs that reached control. The evidence is moved into the
// report, so the caller must have finished reading it.
OppositionQcReport qc_report(OppositionEvidence&& evidence, bool completed, bool safe,
                             const std::string& message, std::optional<RunReason> reason) {
  evidence.source = {"ovix_hand_2", {"joint_states", "joint_diagnostics"}};
  evidence.thresholds = default_qc_thresholds();
  evidence.outcome_text = message;
  // A failure entry needs both a reason and a text. Its code is the enum value as a decimal
  // string, StageOneTimeout giving "1", so renumbering RunReason changes the reports.
  if (reason && !message.empty())
    evidence.failure = QcFailure{fmt::format("{}", static_cast<unsigned>(*reason)), message};
  evidence.completed = completed;
  evidence.safe_state_confirmed = safe;
  return build_qc_report(std::move(evidence));
}

// The run's state between its steps.
class Run {
 public:
  // The hand, the cancel flag and the clock are kept as references and must outlive the object.
  Run(HandPort& hand, const std::atomic<bool>& cancel, RunClock& clock, bool right,
      const RunOptions& options)
      : hand_(hand), cancel_(cancel), clock_(clock), right_(right), hw_(hand, clock) {
    hw_.warn = options.warn;
    start_ = clock.now();
    // The limit counts from construction, so preparation and control share one budget: with 120 s,
    // a preparation of 5 s leaves 115 s for pressing.
    deadline_ = start_ + options.run_limit;
  }

  OppositionOutcome run() {
    auto states = hand_.subscribe_joint_states();
    // With either stream missing there is no complete feedback to confirm a shutdown with, so both
    // failures take the unverified shutdown and report the safe state as false.
    if (!states)
      return unverified_end(fmt::format("failed to subscribe joint_states: {}", states.error()));
    auto diagnostics = hand_.subscribe_joint_diagnostics();
    if (!diagnostics) {
      return unverified_end(
          fmt::format("failed to subscribe joint_diagnostics: {}", diagnostics.error()));
    }
    states_.emplace(std::move(*states), right_, clock_);
    diagnostics_.emplace(std::move(*diagnostics), right_, clock_);

    // A failed preparation still goes through the full shutdown, since the hand may already be
    // reconfigured or enabled by then.
    if (auto before = prepare(); !before) {
      ShutdownOutcome sd = safe_shutdown(hw_, *states_, *diagnostics_);
      const bool safe = proven_safe(sd);
      // An unconfirmed safe state outranks the other reasons; a timeout is named as such just when
      // the shutdown was confirmed.
      RunReason reason = safe ? RunReason::CouldNotComplete : RunReason::SafeStateUnconfirmed;
      if (safe && timed_out_before_enable_) reason = RunReason::TimedOut;
      return not_run_outcome(side(), reason, append_unsafe_shutdown(before.error(), sd), safe,
                             std::move(sd.unrestored));
    }
    return control();
  }

 private:
  // The report's numbering: 1 for the right hand, 0 for the left.
  std::uint8_t side() const { return right_ ? 1 : 0; }

  OppositionOutcome unverified_end(const std::string& message) {
    ShutdownOutcome sd = safe_shutdown_unverified(hw_);
    return not_run_outcome(side(), RunReason::CouldNotComplete, message, false,
                           std::move(sd.unrestored));
  }

  // The waiting loops and the control loop call this on each pass, so that their decisions rest on
  // the newest frames. An error on joint_states returns before the diagnostics are read.
  Result<void, std::string> drain() {
    if (auto r = drain_joint_states(*states_); !r) return r;
    return drain_joint_diagnostics(*diagnostics_);
  }

  // Steps before control: fresh feedback (and the take-over), the driver, the configuration,
  // the enable and the start of control.
  Result<void, std::string> prepare() {
    if (auto r = fresh_feedback(); !r) return r;

    // The driver is built before any parameter is written, so a failure here leaves no parameters
    // to put back.
    auto driver = OppositionDriver::create(kRunMaxSpeed, log_);
    if (!driver) return fail(step_failed("initialize opposition controller"));
    driver_ = std::move(*driver);
    if (auto r = driver_->select_thumb_posture(kPosturePreset); !r)
      return fail(step_failed("initialize opposition controller"));
    // Checked before the configuration so that an expired run does not start changing the hand.
    // The flag lets run() report TimedOut.
    if (clock_.now() >= deadline_) {
      timed_out_before_enable_ = true;
      return fail(std::string("diagnostic item timed out before enable"));
    }
    // Building the driver took time in which another program could have enabled the hand, so a new
    // disabled frame is demanded before the first write.
    if (auto r =
            wait_fresh_disabled_frame(*states_, *diagnostics_, cancel_, "before configuration");
        !r)
      return r;

    if (auto r = configure(); !r) return r;
    if (auto r = enable(); !r) return r;

    // Taken after the enable, so the controller starts from the pose the hand holds now and not
    // from an earlier reading.
    const JointSnapshot snapshot = joint_snapshot(*states_);
    if (auto r = driver_->resync(snapshot); !r)
      return fail(step_failed("start opposition controller"));
    return {};
  }

  Result<void, std::string> fresh_feedback() {
    // Whichever ends first counts: with 1 s of the run left, this wait is 1 s and not 3 s.
    const RunClockPoint deadline = std::min(clock_.now() + kFreshFeedbackWait, deadline_);
    bool taken_over = false;
    for (;;) {
      if (clock_.now() >= deadline) {
        return fail(
            std::string("timed out waiting for fresh joint_states and joint_diagnostics frames"));
      }
      if (cancel_.load()) return fail(std::string("operation cancelled before motion started"));
      if (auto r = drain(); !r) return r;
      if (auto e = first_frame_error(*states_, *diagnostics_)) return fail(std::move(*e));
      // One joint reporting Enabled is enough to start a take-over. It is tried once; seeing
      // Enabled again afterwards means something else is driving the hand, and the run gives up
      // instead of competing with it.
      if (any_diagnostics_enabled(*diagnostics_)) {
        if (taken_over)
          return fail(std::string(
              "the hand was re-enabled by another control program after the takeover disable"));
        if (auto r = take_over(); !r) return r;
        taken_over = true;
        // Back to the top without sleeping, so the deadline, the cancel flag and new frames are
        // checked before the state is judged again.
        continue;
      }
      if (all_joint_states_fresh(*states_) && all_diagnostics_fresh(*diagnostics_) &&
          diagnostics_complete_and_disabled(*diagnostics_) &&
          streams_fresh(*states_, *diagnostics_)) {
        return {};
      }
      clock_.sleep_for(kRunPoll);
    }
  }

  Result<void, std::string> take_over() {
    // Raised before the first command, so that on any failure below the shutdown treats the motors
    // as possibly on and disables them itself.
    hw_.motors_enabled = hw_.enable_unconfirmed = true;
    // The Disabled state must come from a later frame than this one: with 41 seen last, frame 42
    // or a newer one has to show it. If no sequence was seen yet, any complete disabled frame will
    // do.
    const std::optional<std::uint32_t> before = diagnostics_->sequence.last;
    std::vector<std::string> errors;
    // A successful reply ends the attempts but does not end the take-over, and two failures do not
    // abort it: the feedback below decides. The errors are kept for the timeout's text.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = hand_.motor_disable();
      if (r) break;
      errors.push_back(r.error());
      clock_.sleep_for(kRunRetryGap);
    }
    const RunClockPoint deadline = clock_.now() + kTakeoverWait;
    for (;;) {
      if (clock_.now() >= deadline) {
        const std::string reported =
            errors.empty() ? std::string()
                           : fmt::format(" (disable reported: {})", fmt::join(errors, "; "));
        return fail(fmt::format(
            "the hand reports Enabled and did not return to Disabled after the takeover disable{}",
            reported));
      }
      if (cancel_.load()) return fail(std::string("cancelled while taking over an enabled hand"));
      if (auto r = drain(); !r) return r;
      const auto& last = diagnostics_->sequence.last;
      if (diagnostics_complete_and_disabled(*diagnostics_) && last &&
          (!before || sequence_newer(*last, *before))) {
        hw_.motors_enabled = hw_.enable_unconfirmed = false;
        return {};
      }
      clock_.sleep_for(kRunPoll);
    }
  }

  Result<void, std::string> configure() {
    SavedParameters saved;
    // A failed read, or a list without exactly one entry per joint, leaves that parameter out of
    // the snapshot and the run goes on. The shutdown then has nothing to write back for it and
    // reports it as unrestored.
    if (auto modes = hand_.read_control_modes(); modes && modes->size() == kJoints) {
      saved.control_mode = control_modes_to_optional(*modes);
    }
    if (auto limits = hand_.read_effort_limits(); limits && limits->size() == kJoints)
      saved.effort_limit = *limits;
    if (auto gains = hand_.read_mit_params(); gains && gains->size() == kJoints)
      saved.mit_params = *gains;
    hw_.saved = std::move(saved);
    // Raised before the first write, because a write that reports failure may still have changed
    // some joints. The shutdown therefore restores the parameters even when the very first write
    // fails.
    hw_.parameters_changed = true;

    const std::vector<std::uint8_t> modes(kJoints, 1);
    if (auto r = hand_.write_control_modes(modes); !r)
      return fail(fmt::format("failed to set MIT control mode: {}", r.error()));
    const std::vector<float> limits(kJoints, 1.0f);
    if (auto r = hand_.write_effort_limits(limits); !r)
      return fail(fmt::format("failed to set effort limit: {}", r.error()));
    const std::vector<MitPair> gains(kJoints, MitPair{3.0f, 0.05f});
    if (auto r = hand_.write_mit_params(gains); !r)
      return fail(fmt::format("failed to set MIT gains: {}", r.error()));
    // The gains send() compares each command with. They have to agree with what was just written,
    // or send() would skip a needed write or make a needless one.
    hw_.kp.fill(kDriverKp);
    hw_.kd.fill(kDriverKd);
    if (auto r = hand_.clear_fault(); !r)
      return fail(fmt::format("failed to clear joint faults: {}", r.error()));
    return {};
  }

  Result<void, std::string> enable() {
    // Feedback is drained during the settling time as well, and a cancel is noticed within about
    // one 2 ms poll.
    const RunClockPoint settled = clock_.now() + kRunSettle;
    while (clock_.now() < settled) {
      if (cancel_.load()) return fail(std::string("cancelled before enable"));
      if (auto r = drain(); !r) return r;
      clock_.sleep_for(kRunPoll);
    }
    if (auto r = wait_fresh_disabled_frame(*states_, *diagnostics_, cancel_, "before enable"); !r)
      return r;
    const JointSnapshot snapshot = joint_snapshot(*states_);
    bool valid = true;
    // These positions become last_positions, which the shutdown can work from, so a joint that was
    // not seen or has a NaN position stops the run before the motors are on.
    for (std::size_t j = 0; j < kJoints; ++j)
      valid = valid && states_->seen[j] && std::isfinite(snapshot.positions[j]);
    if (!valid) return fail(std::string("joint_states became invalid before enable"));
    for (std::size_t j = 0; j < kJoints; ++j)
      hw_.last_positions[j] = static_cast<float>(snapshot.positions[j]);

    // Raised before the command: an enable that returns an error may still have taken effect, and
    // the shutdown must then send a disable.
    hw_.motors_enabled = hw_.enable_unconfirmed = true;
    if (clock_.now() >= deadline_) {
      // No enable was sent on this path, so the flags are taken back and the shutdown owes no
      // disable.
      hw_.motors_enabled = hw_.enable_unconfirmed = false;
      return fail(std::string("timed out before enabling hand"));
    }
    if (auto r = hand_.motor_enable(); !r)
      return fail(fmt::format("failed to enable hand: {}", r.error()));
    for (;;) {
      // Drained before the deadline is looked at, so a frame that shows all joints Enabled still
      // counts on the pass in which the limit runs out.
      if (auto r = drain(); !r) return r;
      if (diagnostics_all_enabled(*diagnostics_)) break;
      if (clock_.now() >= deadline_)
        return fail(std::string("timed out waiting for Enabled joints"));
      if (cancel_.load()) return fail(std::string("cancelled while waiting for Enabled"));
      clock_.sleep_for(kRunPoll);
    }
    auto publisher = hand_.open_joint_command();
    if (!publisher)
      return fail(fmt::format("failed to create joint_command publisher: {}", publisher.error()));
    hw_.publisher = std::move(*publisher);
    return {};
  }

  // The command sink: remembers the positions, writes changed gains, publishes, and tells the
  // evidence about each pressing command.
  Result<void, std::string> send(const DriverCommand& c, const OppositionStatus& status) {
    // Stored before anything can fail, so the hardware state holds the latest target even when the
    // command does not go out.
    for (std::size_t j = 0; j < kJoints; ++j)
      hw_.last_positions[j] = static_cast<float>(c.positions[j]);
    if (!mit_gains_valid(c.kp, c.kd))
      return fail(std::string("command contains invalid MIT gains"));
    // Gains go over a separate call from the positions, so they are written only on a change,
    // ahead of the command that relies on them. The remembered values change after a successful
    // write, so a failed one is not mistaken for done.
    if (c.kp != hw_.kp || c.kd != hw_.kd) {
      const std::vector<MitPair> gains = mit_gains_from_command(c.kp, c.kd);
      if (auto r = hand_.write_mit_params(gains); !r) {
        return fail(fmt::format("failed to update MIT gains: {}", r.error()));
      }
      hw_.kp = c.kp;
      hw_.kd = c.kd;
    }
    if (!hw_.publisher) return fail(std::string("hand control is not armed"));
    JointCommands joints{};
    for (std::size_t j = 0; j < kJoints; ++j) {
      joints[j] = {static_cast<float>(c.positions[j]), static_cast<float>(c.velocities[j]),
                   static_cast<float>(c.efforts[j])};
    }
    auto sent = hw_.publisher->send(joints);
    Result<void, std::string> result =
        sent ? Result<void, std::string>{}
             : fail(fmt::format("joint_command send failed: {}", sent.error()));
    // A failed send is recorded too, marked as not sent, before the error is returned. The status
    // is the one control_loop() read after the ramp's actions, so the force noted belongs to this
    // command.
    if (status.phase == OppositionPhase::Opposing && status.stage == OppositionStage::Pressing) {
      record_command(*evidence_,
                     {status.active_finger.value_or(0), status.internal_force_n, sent.has_value()});
    }
    return result;
  }

  // The driver counts the fingers under test from 1 (index) to 4 (pinky), while the arrays here
  // start at 0, hence the "- 1" wherever they are indexed.
  static bool under_test(const OppositionStatus& s) {
    return s.active_finger && *s.active_finger >= 1 && *s.active_finger <= 4;
  }

  /// What the control loop keeps between its ticks and leaves for the outcome; per finger under
  /// test (index to pinky).
  struct ControlState {
    explicit ControlState(RunClockPoint start)
        : evidence_start(start), previous(start), ticks(start, kRunTick) {}
    RunClockPoint evidence_start;  ///< the samples' time 0
    RunClockPoint previous;        ///< when the previous pass began
    TickSchedule ticks;
    std::array<unsigned, 4> stage_counts{};  ///< force stages set, at most 3
    std::array<bool, 4> stalled{};           ///< the approach watchdog ended it
    std::array<bool, 4> pressed{};           ///< a pressing sample was recorded
    ApproachWatchdog watchdog;
    ForceRampState ramp;
    bool timed_out = false;  ///< the run's limit ended the loop
  };

  /// The controlled part of the run: the force ramp over each finger under test until it has
  /// finished, a step fails, Ctrl+C comes or the run's limit passes; then the fingers' verdicts
  /// and the safe shutdown.
  OppositionOutcome control() {
    // Switched on only now, since joints that are not Enabled were the expected state until
    // enable() finished. Earlier errors are cleared so that they cannot end the loop on its first
    // pass.
    diagnostics_->watch_enabled = true;
    diagnostics_->frame_error.reset();
    diagnostics_->watch_error.reset();
    evidence_.emplace(side());
    reserve_samples(*evidence_, kSamplesPerStage);
    paired_.pairs.reserve(kPairingQueueCapacity);
    ControlState st(clock_.now());
    std::optional<std::string> error;
    // An error does not return from here: conclude() runs either way, so every way out of the loop
    // reaches the safe shutdown.
    if (auto r = control_loop(st); !r) error = r.error();
    stop_collecting_joint_states(*states_);
    stop_collecting_joint_diagnostics(*diagnostics_);
    return conclude(st, error);
  }

  /// One pass per tick: the feedback checked, the evidence recorded, the watchdog and the force
  /// ramp's actions applied, the driver stepped. Ends without error once the ramp has finished.
  Result<void, std::string> control_loop(ControlState& st) {
    if (auto r = driver_->set_internal_force(kStartForce); !r)
      return fail(step_failed("set opposition force"));
    if (auto r = driver_->begin_initialization(joint_snapshot(*states_)); !r) {
      return fail(step_failed("initialize opposition"));
    }
    start_collecting_joint_states(*states_);
    start_collecting_joint_diagnostics(*diagnostics_);
    for (;;) {
      if (cancel_.load()) return fail(std::string("operation cancelled by Ctrl+C"));
      // One reading of the clock serves the whole pass: the deadline, the step length, the
      // watchdog and the ramp all judge the same instant.
      const RunClockPoint now = clock_.now();
      if (now >= deadline_) return time_out(st, now);
      if (auto r = drain(); !r) return r;
      const JointSnapshot snapshot = joint_snapshot(*states_);
      if (auto e = first_frame_error(*states_, *diagnostics_)) return fail(std::move(*e));
      // Must come before previous is moved on, since the gap it logs is measured from the start of
      // the last pass.
      if (auto e = feedback_problem(snapshot, now - st.previous)) return fail(std::move(*e));

      const double dt = std::chrono::duration<double>(now - st.previous).count();
      st.previous = now;

      OppositionStatus status = driver_->status();
      pair_feedback_frames(*states_, *diagnostics_, paired_);
      // Recorded before the watchdog and the ramp act, so the samples carry the stage in force
      // when the pass began, not the one about to start.
      record_evidence(st, status);

      if (approach_watchdog_tick(st.watchdog, status.stage,
                                 status.phase == OppositionPhase::Opposing,
                                 status.active_finger.value_or(0), now)) {
        // A firing watchdog is taken to imply an active finger from 1 to 4; the index is not
        // checked here. The run goes on with the next finger after a stall.
        st.stalled[*status.active_finger - 1] = true;
        if (auto r = driver_->end_finger_manually(snapshot); !r)
          return fail(step_failed("skip stalled finger"));
      }
      auto finished = apply_ramp(st, status, snapshot, now);
      if (!finished) return fail(std::move(finished.error()));
      if (*finished) return {};

      // Read again because the ramp may have changed the stage or the force. send() sees this
      // variable by reference while the driver steps.
      status = driver_->status();
      auto stepped =
          driver_->step(snapshot, dt, [&](const DriverCommand& c) { return send(c, status); });
      // The reason send() gave is replaced by this fixed text; the details do not reach the
      // outcome.
      if (!stepped) return fail(step_failed("send opposition command"));

      st.ticks.wait(clock_);
    }
  }

  /// The run's limit has passed: a finger still approaching counts as stalled.
  Result<void, std::string> time_out(ControlState& st, RunClockPoint now) {
    // The loop returns here before its own watchdog check, so the watchdog gets one last look at
    // the time. The finger is marked only if it fires.
    const OppositionStatus s = driver_->status();
    if (approach_watchdog_tick(st.watchdog, s.stage, s.phase == OppositionPhase::Opposing,
                               s.active_finger.value_or(0), now)) {
      st.stalled[*s.active_finger - 1] = true;
    }
    st.timed_out = true;
    return fail(std::string("diagnostic item timed out"));
  }

  /// The paired feedback of this pass as samples of the finger under test while it opposes or
  /// parks; the first sample of its pressing is marked.
  void record_evidence(ControlState& st, const OppositionStatus& status) {
    if (!under_test(status) ||
        (status.phase != OppositionPhase::Opposing && status.phase != OppositionPhase::Parking)) {
      return;
    }
    const std::size_t f = *status.active_finger - 1;
    for (const FeedbackPair& p : paired_.pairs) {
      const auto ms =
          std::chrono::duration_cast<milliseconds>(p.arrival - st.evidence_start).count();
      // Only the first pair of a finger's pressing is marked: if three pairs arrive in the pass
      // where pressing begins, they get true, false, false. Later stages of the same finger do not
      // set the mark again.
      const bool first = status.stage == OppositionStage::Pressing && !st.pressed[f];
      if (status.stage == OppositionStage::Pressing) st.pressed[f] = true;
      // Times are whole milliseconds since control began. A frame that arrived 3 ms before that
      // gives -3 and is raised to 0, as the unsigned cast would turn it into a huge number.
      record_sample(
          *evidence_,
          opposition_sample(status, p, static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)),
                            first));
    }
  }

  /// Carries out the force ramp's actions for this pass; true once the ramp has finished (the
  /// opposition stopped).
  Result<bool, std::string> apply_ramp(ControlState& st, const OppositionStatus& status,
                                       const JointSnapshot& snapshot, RunClockPoint now) {
    const RampStatus ramp_status{status.phase, status.stage, status.active_finger};
    // The actions are carried out in the order given, and the first failure drops the rest.
    for (const ForceRampAction& a : force_ramp_supervisor(st.ramp, ramp_status, now)) {
      switch (a.kind) {
        case ForceRampAction::Kind::Start:
          if (auto r = driver_->start_opposition(); !r)
            return fail(step_failed("start opposition"));
          break;
        case ForceRampAction::Kind::SetForce: {
          if (auto r = driver_->set_internal_force(a.force_n); !r)
            return fail(step_failed("set opposition force"));
          // The status passed in predates this pass's actions, and one earlier in the list may
          // have changed the finger, so the stage is credited by a new reading.
          const OppositionStatus after = driver_->status();
          if (under_test(after)) {
            unsigned& n = st.stage_counts[*after.active_finger - 1];
            // Three forces bring the count to 1, 2 and 3; a further one leaves it at 3, which
            // conclude() compares for equality.
            n = std::min(n + 1, 3u);
          }
          break;
        }
        case ForceRampAction::Kind::Advance:
          if (auto r = driver_->end_finger_manually(snapshot); !r)
            return fail(step_failed("advance opposition"));
          break;
        case ForceRampAction::Kind::Finished:
          (void)driver_->stop_opposition(nullptr);
          // The loop ends on this without stepping the driver again, so no command follows the
          // stop.
          return true;
      }
    }
    return false;
  }

  /// The outcome of the controlled part: the message and reason of how it ended (a stalled
  /// finger's timeout beside an error), each finger's row, then the safe shutdown, whose failure
  /// to confirm the safe state overrides the reason.
  OppositionOutcome conclude(ControlState& st, const std::optional<std::string>& error) {
    const bool any_stalled =
        std::any_of(st.stalled.begin(), st.stalled.end(), [](bool b) { return b; });
    std::array<bool, 5> flagged{};
    // Slot 0 stays false because the message helper goes by finger number: a stalled middle
    // finger, f = 1, sets flagged[2].
    for (std::size_t f = 0; f < 4; ++f) flagged[f + 1] = st.stalled[f];
    const std::string stall_message =
        any_stalled ? approach_timeout_message(flagged) : std::string();
    std::string message;
    std::optional<RunReason> reason;
    bool completed = false;
    if (!error) {
      if (any_stalled) {
        message = stall_message;
        reason = RunReason::StageOneTimeout;
      } else {
        // Every finger must have had all three forces: counts of 3, 3, 2, 3 leave the run not
        // completed.
        completed = std::all_of(st.stage_counts.begin(), st.stage_counts.end(),
                                [](unsigned n) { return n == 3; });
      }
    } else {
      // The error comes first and the stall text follows it, so neither hides the other.
      message = any_stalled ? fmt::format("{}; {}", *error, stall_message) : *error;
      reason = st.timed_out ? RunReason::TimedOut : RunReason::CouldNotCompleteLate;
    }

    OppositionOutcome out;
    // Judged here because the evidence is moved into the report further down.
    const std::array<FingerQc, kTrialFingers> fingers =
        evaluate_fingers(*evidence_, completed, default_qc_thresholds());
    for (std::size_t f = 0; f < 4; ++f) {
      OppositionFingerRow& row = out.rows[f];
      row.finger = finger_row_name(f);
      row.word = fingers[f].verdict == FingerVerdict::Pass   ? "PASS"
                 : fingers[f].verdict == FingerVerdict::Fail ? "FAIL"
                                                             : "NOT_RUN";
      for (std::size_t s = 0; s < 3; ++s) {
        row.stages[s] = {fingers[f].stages[s].status == StageStatus::Valid ? "COMPLETE" : "NOT_RUN",
                         kStageForces[s]};
      }
    }

    ShutdownOutcome sd = safe_shutdown(hw_, *states_, *diagnostics_);
    const bool safe = proven_safe(sd);
    if (!safe) {
      // A run that went well until the shutdown has no message yet, so it gets a base text for the
      // shutdown's details to follow.
      message = append_unsafe_shutdown(
          message.empty() ? std::string("safe shutdown was not confirmed") : message, sd);
      reason = RunReason::SafeStateUnconfirmed;
    }
    out.qc = qc_report(std::move(*evidence_), completed, safe, message, reason);
    if (!sd.unrestored.empty()) out.unrestored = std::move(sd.unrestored);
    out.reason = reason;
    out.stalled = st.stalled;
    out.safe_state = safe;
    out.message = message;
    return out;
  }

  // `since_previous`: how long ago the previous pass began. Stale feedback is logged with the
  // streams' ages and that time, so that the log tells a hand that stopped sending a joint from a
  // machine too busy to deliver the frames or to run the loop on time.
  std::optional<std::string> feedback_problem(const JointSnapshot& snapshot,
                                              std::chrono::steady_clock::duration since_previous) {
    const auto stale = [&](const char* text) {
      OVIX_LOG_WARN("ovix_doctor::opposition",
                    "thumb_opposition control stops: {}: {}; previous pass {:.1f} ms before", text,
                    feedback_age_text(*states_, *diagnostics_),
                    std::chrono::duration<double, std::milli>(since_previous).count());
      return std::optional<std::string>(text);
    };
    // An age that does not exist yet counts as stale, not as zero.
    const auto fresh = [](const auto& age) { return age && *age <= kStreamFreshness; };
    if (!fresh(joint_states_age(*states_))) return stale("joint_states feedback is stale");
    if (!fresh(joint_diagnostics_age(*diagnostics_)))
      return stale("joint_diagnostics feedback is stale");
    // A stream can be current while one joint is missing from its frames, so the joints are
    // checked one by one after the streams.
    if (!all_joint_states_fresh(*states_) || !all_diagnostics_fresh(*diagnostics_)) {
      return stale("not all joints are online");
    }
    // Looked at before the general Enabled check because its text names the joint that dropped
    // out.
    if (diagnostics_->watch_error) return diagnostics_->watch_error;
    if (!diagnostics_all_enabled(*diagnostics_)) {
      return fmt::format("joint_diagnostics no longer reports all {} joints Enabled", kJoints);
    }
    for (std::size_t j = 0; j < kJoints; ++j) {
      // Codes from 0x1000 up stop the run; 0x0FFF and below are let through.
      if (diagnostics_->error_codes[j] >= 0x1000) {
        return fmt::format("blocking firmware error on {}: 0x{:04X}", joint_tag(j),
                           diagnostics_->error_codes[j]);
      }
    }
    // The snapshot goes straight into the driver's step, so a NaN or infinite value has to be
    // stopped here.
    for (std::size_t j = 0; j < kJoints; ++j) {
      if (!std::isfinite(snapshot.positions[j]) || !std::isfinite(snapshot.velocities[j]) ||
          !std::isfinite(snapshot.efforts[j])) {
        return "joint_states contains a non-finite value";
      }
    }
    return std::nullopt;
  }

  HandPort& hand_;
  const std::atomic<bool>& cancel_;
  RunClock& clock_;
  bool right_;
  RunClockPoint start_, deadline_;
  std::shared_ptr<ProgressLog> log_ = std::make_shared<ProgressLog>();
  // Declared after the hardware state, so they end first; the hardware state's end needs none.
  OppositionHardware hw_;
  std::optional<JointStatesCollector> states_;
  std::optional<JointDiagnosticsCollector> diagnostics_;
  std::unique_ptr<OppositionDriver> driver_;
  std::optional<OppositionEvidence> evidence_;
  PairedFeedback paired_;  ///< reused by every tick
  bool timed_out_before_enable_ = false;
};

}  // namespace

// Takes the zero-based row, not the driver's finger number: 0 is the index finger, 4 already gives
// "unknown".
const char* finger_row_name(std::size_t index) {
  static constexpr const char* kNames[] = {"index", "middle", "ring", "pinky"};
  return index < 4 ? kNames[index] : "unknown";
}

OppositionOutcome not_run_outcome(std::uint8_t side, RunReason reason, const std::string& message,
                                  bool safe_state, std::vector<UnrestoredChange> unrestored) {
  OppositionOutcome out;
  out.qc = qc_report(OppositionEvidence(side), false, safe_state, message, reason);
  // Left unset when the list is empty, so a reader can take the presence of a value as "something
  // was not put back".
  if (!unrestored.empty()) out.unrestored = std::move(unrestored);
  out.reason = reason;
  out.rows = not_run_rows();
  out.safe_state = safe_state;
  out.message = message;
  return out;
}

Result<OppositionOutcome, std::string> run_thumb_opposition(HandPort& hand,
                                                            const std::atomic<bool>& cancel,
                                                            RunClock& clock,
                                                            const RunOptions& options) {
  // Checked before the connection because even a not-run report has to state a side.
  const std::optional<bool> right = hand.right_hand();
  if (!right) {
    return fail(fmt::format("cannot determine handedness from Zede 2 serial number {}",
                            hand.serial_number()));
  }
  if (!hand.connected()) {
    // The safe state is false because nothing was asked of the hand here, so nothing is known
    // about its motors.
    return not_run_outcome(*right ? 1 : 0, RunReason::CouldNotComplete,
                           "device is no longer connected", false, {});
  }
  Run run(hand, cancel, clock, *right, options);
  return run.run();
}

}  // namespace ovix::doctor::opposition
