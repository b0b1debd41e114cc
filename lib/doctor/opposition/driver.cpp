/*
 * Turns each joint snapshot into one command and hands it to a sink. Positions come from the speed
 * shaper or, between begin_initialization() and stop_opposition(), from the opposition controller;
 * a speed limit, fixed gains and bounded effort offsets are then applied. reference_ remembers the
 * last command for that limit and is reseeded from measured joints on a resync or a new
 * initialization.
 */
#include "doctor/opposition/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ovix::doctor::opposition {

Result<std::unique_ptr<OppositionDriver>, std::string> OppositionDriver::create(
    double max_speed_rad_s, std::shared_ptr<ProgressLog> log) {
  auto shaper = CommandShaper::create(max_speed_rad_s);
  if (!shaper) return fail(std::move(shaper.error()));
  auto controller = OppositionController::create(default_opposition_config(), std::move(log));
  if (!controller) return fail(std::move(controller.error()));
  // The negated comparison refuses NaN together with zero and negative values.
  if (!(max_speed_rad_s > 0) || !std::isfinite(max_speed_rad_s)) {
    return fail(fmt::format("{} must be finite and positive", "max_speed_rad_s"));
  }
  return std::unique_ptr<OppositionDriver>(
      new OppositionDriver(max_speed_rad_s, std::move(*shaper), std::move(*controller)));
}

OppositionDriver::OppositionDriver(double max_speed, CommandShaper shaper,
                                   std::unique_ptr<OppositionController> controller)
    : controller_(std::move(controller)), shaper_(std::move(shaper)), max_speed_(max_speed) {}

void OppositionDriver::set_recorder(std::shared_ptr<RecorderSlot> recorder) {
  std::lock_guard lock(recorder_mutex_);
  recorder_ = std::move(recorder);
}

Result<void, std::string> OppositionDriver::step(const JointSnapshot& snapshot, double raw_dt,
                                                 const CommandSink& sink) {
  std::shared_ptr<RecorderSlot> recorder;
  {
    std::lock_guard slot(recorder_mutex_);
    // The recorder is picked before the main lock is taken, and the local shared_ptr keeps it
    // alive to the end of the step even if set_recorder() replaces it meanwhile.
    if (recorder_ && recorder_->wants_step()) recorder = recorder_;
  }
  // Held until sink has returned, so sink must not call a method of this driver that takes mutex_:
  // one thread can't lock a std::mutex twice.
  std::lock_guard lock(mutex_);
  if (auto valid = validate_joint_snapshot(snapshot); !valid) return valid;
  const double dt = clamp_step_dt(raw_dt);

  JointArray positions{}, efforts{};
  std::array<bool, kJoints> exact{};
  if (controller_mode_) {
    auto command = controller_->step(snapshot, dt);
    if (!command) return fail(std::move(command.error()));
    positions = command->positions;
    efforts = command->efforts;
    const OppositionStatus s = controller_->status();
    if (s.stage == OppositionStage::Pressing && s.active_finger && *s.active_finger >= 1 &&
        *s.active_finger < kFingers) {
      // While pressing, the thumb and the active finger skip the speed limit below. For finger 2
      // these are joints 0 to 3 and 8 to 11.
      for (std::size_t j = 0; j < 4; ++j) exact[j] = exact[4 * *s.active_finger + j] = true;
    }
  } else {
    auto shaped = shaper_.step(snapshot, dt);
    if (!shaped) return fail(std::move(shaped.error()));
    positions = shaped->positions;
  }

  // Without an earlier resync or initialization, the limit starts from the measured joints, so the
  // first command can't jump from zeros.
  if (!reference_initialised_) {
    reference_ = snapshot.positions;
    reference_initialised_ = true;
  }
  DriverCommand out;
  const double limit = max_speed_ * dt;
  for (std::size_t j = 0; j < kJoints; ++j) {
    const double previous = reference_[j];
    // At 1 rad/s and 0.005 s the limit is 0.005 rad: from 0.10 towards 0.14 a limited joint gets
    // 0.105 and a velocity of 1 rad/s, while an exact joint gets 0.14 and velocity 0.
    const double next =
        exact[j] ? positions[j] : previous + std::clamp(positions[j] - previous, -limit, limit);
    reference_[j] = next;
    out.positions[j] = next;
    out.velocities[j] = exact[j] ? 0.0 : (next - previous) / dt;
  }
  out.kp.fill(kDriverKp);
  out.kd.fill(kDriverKd);

  auto offsets = envelope_.efforts(snapshot);
  if (!offsets) return fail(std::move(offsets.error()));
  for (std::size_t j = 0; j < kJoints; ++j) {
    // The limit applies to the sum, so a pressing effort and its envelope offset share one bound.
    // In shaper mode the first term is 0.
    out.efforts[j] =
        std::clamp(efforts[j] + (*offsets)[j], -kEnvelopeEffortLimit, kEnvelopeEffortLimit);
  }

  std::optional<OppositionStatus> controller_state;
  // Taken before the sink runs and under the same condition as the record below, which can
  // therefore dereference it.
  if (recorder) controller_state = controller_->status();
  Result<void, std::string> sent = sink(out);
  if (recorder && recorder->keep_step(sent)) {
    DriverStepRecord r;
    r.monotonic = std::chrono::steady_clock::now();
    r.wall = std::chrono::system_clock::now();
    r.raw_dt = raw_dt;
    r.dt = dt;
    r.snapshot = snapshot;
    if (snapshot.arrival)
      r.snapshot_age_s = std::chrono::duration<double>(r.monotonic - *snapshot.arrival).count();
    r.envelope_offsets = *offsets;
    r.command = out;
    r.controller = *controller_state;
    if (!sent) r.sink_error = sent.error();
    recorder->record(r);
  }
  return sent;
}

Result<void, std::string> OppositionDriver::resync(const JointSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  if (auto valid = validate_joint_snapshot(snapshot); !valid) return valid;
  if (auto r = shaper_.sync(snapshot); !r) return r;
  if (auto r = shaper_.set_target(snapshot.positions); !r) return r;
  if (auto r = controller_->resync_reference(snapshot); !r) return r;
  if (auto r = envelope_.prepare(snapshot); !r) return r;
  // Reached only if each part accepted the snapshot; a failure above leaves the driver's own
  // reference untouched.
  reference_ = snapshot.positions;
  reference_initialised_ = true;
  return {};
}

Result<void, std::string> OppositionDriver::begin_initialization(const JointSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  if (auto r = controller_->begin_initialization(snapshot); !r) return r;
  reference_ = snapshot.positions;
  // Set only after the controller has accepted, so a refused call leaves the current source of
  // positions in charge.
  controller_mode_ = true;
  reference_initialised_ = true;
  return {};
}

Result<void, std::string> OppositionDriver::start_opposition() {
  std::lock_guard lock(mutex_);
  return controller_->start_opposition();
}

Result<void, std::string> OppositionDriver::end_finger_manually(const JointSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  if (auto r = controller_->end_finger_manually(snapshot); !r) return r;
  reference_ = snapshot.positions;
  return {};
}

Result<void, std::string> OppositionDriver::stop_opposition(const JointSnapshot* snapshot) {
  std::lock_guard lock(mutex_);
  // The mode is dropped before anything can fail, so the stop holds even if the shaper refuses the
  // snapshot. With null, the shaper's old target and reference_ stay.
  controller_mode_ = false;
  controller_->stop_opposition();
  if (snapshot) {
    if (auto r = shaper_.set_target(snapshot->positions); !r) return r;
    if (auto r = shaper_.sync(*snapshot); !r) return r;
    reference_ = snapshot->positions;
  }
  return {};
}

Result<void, std::string> OppositionDriver::set_internal_force(double newtons) {
  std::lock_guard lock(mutex_);
  return controller_->set_internal_force(newtons);
}

Result<void, std::string> OppositionDriver::select_thumb_posture(std::uint8_t type) {
  std::lock_guard lock(mutex_);
  return controller_->select_thumb_posture(type);
}

OppositionStatus OppositionDriver::status() const {
  std::lock_guard lock(mutex_);
  OppositionStatus s = controller_->status();
  // Outside controller mode the shaper supplies the positions, so the trial fields are blanked;
  // distance, force and the remaining values pass through unchanged.
  if (!controller_mode_) {
    s.phase = OppositionPhase::Idle;
    s.active_finger.reset();
    s.stage = OppositionStage::None;
    s.phase_timer = s.contact_settle_timer = s.largest_effort = 0;
    s.reference_lead_saturated = false;
  }
  return s;
}

OppositionSample opposition_sample(const OppositionStatus& status, const FeedbackPair& pair,
                                   std::uint64_t elapsed_ms, bool first_pressing) {
  OppositionSample s;
  s.finger = status.active_finger.value_or(0);
  s.phase = static_cast<std::uint8_t>(status.phase);
  s.force_n = status.internal_force_n;
  // Outside pressing, reference and approach_event keep their defaults. The caller decides which
  // pressing sample counts as the first.
  if (status.stage == OppositionStage::Pressing) {
    s.reference = status.pressing_efforts;
    s.approach_event = first_pressing ? kApproachSettled : kPressing;
  }
  s.approach_error_m = status.distance;
  s.normal_dot = status.normal_dot;
  s.axis_alignment = status.axis_alignment;
  s.command_lead_saturated = status.reference_lead_saturated;
  s.frame.positions = pair.positions;
  s.frame.currents = pair.currents;
  s.frame.timestamp = elapsed_ms;
  s.frame.error_codes = pair.error_codes;
  s.frame.online = pair.present;
  return s;
}

}  // namespace ovix::doctor::opposition
