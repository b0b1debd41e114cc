/*
 * Drives a twenty-joint hand through thumb-to-finger trials as a state machine advanced one
 * control step at a time. Public calls set phase, targets and settings under the lock; outside
 * Idle, step() moves reference_ towards the current target and returns the result as the command.
 * A trial prepares the thumb and one finger, closes them by least-squares steps, presses with
 * joint efforts and, once ended by hand, parks before the next finger follows. A start is accepted
 * only after initialization has reached its posture.
 */
#include "doctor/opposition/controller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ovix::doctor::opposition {
namespace {

constexpr const char* kFingerNames[kFingers] = {"拇指", "食指", "中指", "无名指", "小指"};

// A message formatted on the stack, without the heap.
template <class... Args>
ProgressMessage progress(std::uint8_t kind, fmt::format_string<Args...> format, Args&&... args) {
  // The four spare bytes let an overlong text still exceed the message capacity, so the
  // ProgressMessage constructor knows to look for a character boundary. A 200-byte text arrives
  // there as 196 bytes and is cut to at most 192.
  std::array<char, ProgressMessage::kTextCapacity + 4> buffer;
  const auto written =
      fmt::format_to_n(buffer.data(), buffer.size(), format, std::forward<Args>(args)...);
  // format_to_n reports the size of the whole text even when it writes less, so the length must be
  // bounded by the buffer before the view is made.
  const std::size_t n = std::min(written.size, buffer.size());
  return ProgressMessage(std::string_view(buffer.data(), n), kind);
}

}  // namespace

const char* finger_name(std::size_t finger) {
  return finger < kFingers ? kFingerNames[finger] : "?";
}

ProgressMessage::ProgressMessage(std::string_view message, std::uint8_t message_kind)
    : kind(message_kind) {
  // message[n] is the first byte left out. A 3-byte character starting at byte 190 has its last
  // byte at 192, so n goes from 192 to 190 and the character is dropped whole.
  std::size_t n = std::min(message.size(), kTextCapacity);
  // Cut before a character the capacity would split: back to its lead byte.
  if (n < message.size()) {
    while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0u) == 0x80u) --n;
  }
  text.append(message.substr(0, n));
}

void ProgressLog::push(const ProgressMessage& message) {
  std::lock_guard lock(mutex_);
  // When full, first_ is the oldest entry and also the slot to reuse; moving it on makes the next
  // oldest the front. Below capacity first_ stays 0 and entries are appended behind it.
  if (size_ == kCapacity) {
    ring_[first_] = message;
    first_ = (first_ + 1) % kCapacity;
  } else {
    ring_[(first_ + size_) % kCapacity] = message;
    ++size_;
  }
}

std::deque<ProgressMessage> ProgressLog::snapshot() const {
  std::lock_guard lock(mutex_);
  std::deque<ProgressMessage> out;
  for (std::size_t i = 0; i < size_; ++i) out.push_back(ring_[(first_ + i) % kCapacity]);
  return out;
}

Result<std::unique_ptr<OppositionController>, std::string> OppositionController::create(
    const OppositionControllerConfig& config, std::shared_ptr<ProgressLog> log) {
  if (auto valid = validate_opposition_config(config); !valid)
    return fail(std::move(valid.error()));
  return std::unique_ptr<OppositionController>(new OppositionController(config, std::move(log)));
}

OppositionController::OppositionController(const OppositionControllerConfig& config,
                                           std::shared_ptr<ProgressLog> log)
    : log_(std::move(log)), config_(config) {
  // Only the preset's table rows come into use here: init_posture_ stays all zeros, and the
  // thresholds and thumb scale stay those of the given config until select_thumb_posture()
  // installs a preset.
  preset_ = *posture_preset(1);
  reset_finger();
}

// Needs the lock held. Joints 0 to 3 are the thumb's; the other sixteen go to zero. Two values of
// config_ are overwritten, so config() then reports the preset's.
void OppositionController::install_preset(const PosturePreset& preset, std::uint8_t type) {
  preset_ = preset;
  init_posture_ = {};
  for (std::size_t j = 0; j < 4; ++j) init_posture_[j] = preset.init_thumb[j];
  config_.approach_error_threshold_m = preset.thresholds;
  config_.thumb_regularization_scale = preset.thumb_scale;
  posture_ = type;
}

// Clears what belongs to one finger's trial, so that no timer, contact tracking, filtered axis or
// effort carries over. phase_, finger_, the targets and reference_.reference are left to the
// callers.
void OppositionController::reset_finger() {
  stage_ = OppositionStage::None;
  reference_.lead_saturated = false;
  contact_tracking_ = false;
  axis_filter_ = {};
  approach_timer_ = contact_timer_ = alignment_ = 0;
  last_efforts_ = {};
  last_approach_step_ = {};
  difference_ = entry_difference_ = Vec3::Zero();
  pressing_mode_ = config_.pressing_mode_switch ? 2 : 0;
  largest_step_ = largest_tracking_error_ = 0;
}

// Needs the lock held and f from 1 to 4. Finger f has joints 4f to 4f+3 and row f-1: for f = 2,
// joints 8 to 11 and row 1. Other fingers' entries are not written, so those parked earlier keep
// their parking targets.
std::optional<ProgressMessage> OppositionController::begin_preparing(std::uint64_t f) {
  const std::size_t row = f - 1;
  for (std::size_t j = 0; j < 4; ++j) {
    preparation_target_[j] = preset_.a[row][j];
    preparation_target_[4 * f + j] = preset_.b[row][j];
  }
  regularization_reference_ = preparation_target_;
  for (std::size_t j = 0; j < 4; ++j) {
    regularization_reference_[j] = preset_.c[row][j];
    regularization_reference_[4 * f + j] = preset_.d[row][j];
  }
  phase_ = OppositionPhase::Preparing;
  phase_timer_ = 0;
  reset_finger();
  return progress(0, "逐指对指：准备拇指与{}，其余手指保持", finger_name(f));
}

// Compares the commanded reference, not the measured joints, so a phase can end while the hand
// still lags behind. The negated test makes a NaN count as not reached.
bool OppositionController::reached(const JointArray& target) const {
  for (std::size_t i = 0; i < kJoints; ++i) {
    if (!(std::abs(reference_.reference[i] - target[i]) <= 1e-12)) return false;
  }
  return true;
}

Result<void, std::string> OppositionController::begin_initialization(
    const JointSnapshot& snapshot) {
  if (auto valid = validate_joint_snapshot(snapshot); !valid) return valid;
  {
    std::lock_guard lock(mutex_);
    // Loading comes before the first change of state, so a failure leaves the phase and targets as
    // they were.
    if (auto loaded = ensure_model(model_, snapshot.side, config_); !loaded) return loaded;
    reference_.reference = snapshot.positions;
    phase_ = OppositionPhase::Initializing;
    finger_.reset();
    phase_timer_ = 0;
    preparation_target_ = init_posture_;
    regularization_reference_ = init_posture_;
    reset_finger();
  }
  if (log_) log_->push({"逐指对指：开始回到初始化姿态", 0});
  return {};
}

Result<void, std::string> OppositionController::start_opposition() {
  std::optional<ProgressMessage> message;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != OppositionPhase::Initialized) return fail(std::string("请先完成逐指对指初始化"));
    finger_ = 1;
    message = begin_preparing(1);
  }
  if (log_ && message) log_->push(std::move(*message));
  return {};
}

Result<void, std::string> OppositionController::end_finger_manually(const JointSnapshot& snapshot) {
  if (auto valid = validate_joint_snapshot(snapshot); !valid) return valid;
  std::optional<ProgressMessage> message;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != OppositionPhase::Opposing)
      return fail(std::string("当前手指尚未进入持续对指阶段"));
    if (auto loaded = ensure_model(model_, snapshot.side, config_); !loaded) return loaded;
    const std::uint64_t f = *finger_;
    // During the approach the reference may be ahead of the hand; restarting it from the snapshot
    // makes parking begin at the measured position.
    reference_.reference = snapshot.positions;
    entry_positions_ = snapshot.positions;
    for (std::size_t j = 0; j < 4; ++j) preparation_target_[4 * f + j] = init_posture_[4 * f + j];
    // Must follow the loop above, which also writes this joint. For finger 1 the loop sets joints
    // 4 to 7 and this line then replaces joint 5 with the parking angle, signed for that finger.
    preparation_target_[4 * f + 1] = config_.park_abduction_rad * model_.park_signs[f];
    for (std::size_t j = 0; j < 4; ++j) preparation_target_[j] = init_posture_[j];
    regularization_reference_ = preparation_target_;
    phase_ = OppositionPhase::Parking;
    phase_timer_ = 0;
    reset_finger();
    message = progress(0, "逐指对指：人工结束{}，向拇指侧摆并释放拇指", finger_name(f));
  }
  if (log_) log_->push(std::move(*message));
  return {};
}

void OppositionController::stop_opposition() {
  std::lock_guard lock(mutex_);
  phase_ = OppositionPhase::Idle;
  finger_.reset();
  phase_timer_ = 0;
  reset_finger();
}

Result<void, std::string> OppositionController::set_internal_force(double newtons) {
  if (!std::isfinite(newtons) || newtons < 0)
    return fail(std::string("internal force must be finite and non-negative"));
  std::lock_guard lock(mutex_);
  config_.internal_force_n = newtons;
  return {};
}

Result<void, std::string> OppositionController::select_thumb_posture(std::uint8_t type) {
  std::lock_guard lock(mutex_);
  // These phases use targets and thresholds from the current preset, which a swap would change in
  // mid-trial.
  if (phase_ == OppositionPhase::Preparing || phase_ == OppositionPhase::Opposing ||
      phase_ == OppositionPhase::Parking) {
    return fail(std::string("请先退出当前对指动作，再切换拇指准备姿态"));
  }
  const auto preset = posture_preset(type);
  if (!preset) return fail(fmt::format("thumb posture type must be 0 to 4, got {}", type));
  install_preset(*preset, type);
  return {};
}

Result<void, std::string> OppositionController::resync_reference(const JointSnapshot& snapshot) {
  if (auto valid = validate_joint_snapshot(snapshot); !valid) return valid;
  std::lock_guard lock(mutex_);
  if (auto loaded = ensure_model(model_, snapshot.side, config_); !loaded) return loaded;
  reference_.reference = snapshot.positions;
  // An active sequence is abandoned and starts over from Initializing; in Idle only the reference
  // changes, so a resync does not set an idle hand in motion.
  if (phase_ != OppositionPhase::Idle) {
    phase_ = OppositionPhase::Initializing;
    finger_.reset();
    phase_timer_ = 0;
    preparation_target_ = init_posture_;
    regularization_reference_ = init_posture_;
    reset_finger();
  }
  return {};
}

OppositionStatus OppositionController::status() const {
  std::lock_guard lock(mutex_);
  OppositionStatus s;
  s.active_finger = finger_;
  s.phase_timer = phase_timer_;
  s.alpha = config_.alpha;
  s.distance = distance_;
  s.approach_threshold = finger_ ? config_.approach_error_threshold_m[*finger_] : 0;
  s.normal_dot = normal_dot_;
  s.internal_force_n = config_.internal_force_n;
  for (const double e : last_efforts_) s.largest_effort = std::max(s.largest_effort, std::abs(e));
  s.pressing_efforts = last_efforts_;
  s.largest_step = largest_step_;
  s.largest_tracking_error = largest_tracking_error_;
  s.contact_settle_timer = contact_timer_;
  s.axis_alignment = alignment_;
  s.reference_lead_saturated = reference_.lead_saturated;
  s.pressing_mode_switch = config_.pressing_mode_switch;
  s.stage = stage_;
  s.pressing_mode = pressing_mode_;
  s.phase = phase_;
  return s;
}

std::uint8_t OppositionController::posture_type() const {
  std::lock_guard lock(mutex_);
  return posture_;
}

OppositionControllerConfig OppositionController::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void OppositionController::opposing_step(const JointArray& measured, double dt, JointArray& target,
                                         std::optional<JointArray>& efforts,
                                         std::optional<ProgressMessage>& message) {
  const std::uint64_t f = *finger_;
  const auto joints = active_joints(f);
  PureModel& model = *model_.model;
  for (std::size_t i = 0; i < kJoints; ++i)
    model.positions()[static_cast<Eigen::Index>(i)] = measured[i];
  // The frames, Jacobians and tip positions below are read from the model, so the measured joints
  // must be written and update() called first.
  model.update();
  const TaskFrame thumb = finger_task_frame(model_, 0);
  const TaskFrame finger = finger_task_frame(model_, f);
  difference_ = thumb.point - finger.point;
  distance_ = difference_.norm();
  normal_dot_ = thumb.normal.dot(finger.normal);
  last_efforts_ = {};
  const Vec3 thumb_link = model.body_position(model_.frames.tip_bodies[0]);
  const Vec3 finger_link = model.body_position(model_.frames.tip_bodies[f]);
  const CompressionAxis axis =
      compression_axis(thumb.normal, finger.normal, thumb_link, finger_link, config_);
  alignment_ = axis.alignment;
  target = preparation_target_;

  if (stage_ == OppositionStage::Approach) {
    const ApproachSystem system =
        approach_system(thumb, finger, f, regularization_reference_, measured, config_);
    DenseVector dq = lstsq_default(system.a, system.b);
    // A solve that yields NaN or infinity counts as no step: the target then stays at the current
    // reference.
    if (!dq.allFinite()) dq.setZero();
    last_approach_step_ = {};
    for (std::size_t m = 0; m < 8; ++m)
      last_approach_step_[joints[m]] = dq[static_cast<Eigen::Index>(m)];
    largest_step_ = dq.cwiseAbs().maxCoeff();
    const bool within = distance_ <= config_.approach_error_threshold_m[f];
    bool stalled = false;
    if (axis.valid) {
      // Contact is looked for only while the previous step left the lead saturated and the tips
      // are close. The first such step stores the joints, and later ones measure the largest
      // travel from there. The stored joints stay put while travel is within the limit, so slow
      // creep adds up: with a limit of 0.01 rad, three moves of 0.004 the same way reach 0.012 and
      // restart the watch.
      if (!reference_.lead_saturated || distance_ > config_.contact_max_error_m) {
        contact_tracking_ = false;
      } else if (!contact_tracking_) {
        contact_reference_ = measured;
        contact_tracking_ = true;
      } else {
        double travel = 0;
        for (const std::size_t j : joints)
          travel = std::max(travel, std::abs(measured[j] - contact_reference_[j]));
        if (travel <= config_.contact_max_travel_rad) {
          stalled = true;
        } else {
          contact_reference_ = measured;
        }
      }
    }
    // Both timers need an unbroken run: one step that fails the condition sets them back to 0. At
    // 0.005 s a step, a settle time of 0.1 s takes about 20 steps in a row.
    approach_timer_ = within && axis.valid ? approach_timer_ + dt : 0;
    contact_timer_ = stalled ? contact_timer_ + dt : 0;
    const bool settled = within && axis.valid && approach_timer_ >= config_.approach_settle_time_s;
    if (settled || (stalled && contact_timer_ >= config_.contact_settle_time_s)) {
      stage_ = OppositionStage::Pressing;
      approach_timer_ = contact_timer_ = 0;
      entry_positions_ = measured;
      reference_.reference = measured;
      // Both ways into this branch require axis.valid, so the filter starts from a usable
      // direction rather than from zero.
      axis_filter_ = {true, axis.axis};
      entry_difference_ = difference_;
      last_efforts_ = internal_force_efforts(thumb.point_jacobian, finger.point_jacobian, f,
                                             axis.axis, config_.internal_force_n);
      efforts = last_efforts_;
      message = progress(1, "逐指对指：{}{}，误差 {:.1f} mm，进入阶段 2 Jacobian 内力",
                         finger_name(f), settled ? "距离达标" : "实测已顶住", distance_ * 1000);
      for (const std::size_t j : joints) target[j] = entry_positions_[j];
      return;
    }
    for (std::size_t m = 0; m < 8; ++m) {
      // The step is added to the reference, not to the measured joints, so the command can run
      // ahead of a blocked hand, which the contact test above relies on. With reference 0.30,
      // alpha 0.5 and dq 0.02 the target is 0.31.
      target[joints[m]] =
          reference_.reference[joints[m]] + config_.alpha * dq[static_cast<Eigen::Index>(m)];
    }
    return;
  }

  // Pressing.
  last_approach_step_ = {};
  largest_step_ = 0;
  const std::optional<Vec3> filtered =
      filter_pressing_axis(axis_filter_, axis, dt, config_.pressing_axis_filter_time_s);
  // With no filtered axis, last_efforts_ keeps the zeros set near the top of the method, and those
  // zeros are still handed out as efforts.
  if (filtered) {
    last_efforts_ = internal_force_efforts(thumb.point_jacobian, finger.point_jacobian, f,
                                           *filtered, config_.internal_force_n);
  }
  efforts = last_efforts_;
  const CompressionAxis used{filtered.has_value(), filtered.value_or(Vec3::Zero()), axis.alignment};
  target = pressing_posture_command(model_, measured, f, used, entry_difference_, difference_,
                                    preparation_target_, entry_positions_, config_);
}

Result<OppositionCommand, std::string> OppositionController::step(const JointSnapshot& snapshot,
                                                                  double raw_dt) {
  if (auto valid = validate_joint_snapshot(snapshot); !valid) return fail(std::move(valid.error()));
  const double dt = clamp_step_dt(raw_dt);
  OppositionCommand command;
  {
    std::lock_guard lock(mutex_);
    if (auto loaded = ensure_model(model_, snapshot.side, config_); !loaded)
      return fail(std::move(loaded.error()));
    const JointArray& measured = snapshot.positions;
    const auto advance = [&](const JointArray& target, const std::optional<JointArray>& efforts,
                             std::span<const std::size_t> exact,
                             std::span<const std::size_t> lead) {
      const ReferenceStep r = advance_reference(reference_, target, dt, config_, efforts, exact,
                                                lead.empty() ? nullptr : &measured, lead);
      command.positions = r.positions;
      command.velocities = r.velocities;
      command.efforts = r.efforts;
    };
    switch (phase_) {
      case OppositionPhase::Idle:
        command.positions = measured;
        break;
      case OppositionPhase::Initializing:
      case OppositionPhase::Initialized:
        advance(init_posture_, std::nullopt, {}, {});
        phase_timer_ += dt;
        if (phase_ == OppositionPhase::Initializing && reached(init_posture_)) {
          phase_ = OppositionPhase::Initialized;
          phase_timer_ = 0;
          command.message = ProgressMessage{"逐指对指：初始化参考已到位，可以开始食指", 1};
        }
        break;
      case OppositionPhase::Preparing:
        advance(preparation_target_, std::nullopt, {}, {});
        phase_timer_ += dt;
        if (reached(preparation_target_)) {
          phase_ = OppositionPhase::Opposing;
          stage_ = OppositionStage::Approach;
          phase_timer_ = 0;
          command.message =
              progress(1, "逐指对指：开始拇指 ↔ {}，阶段 1 目标点接近", finger_name(*finger_));
        }
        break;
      case OppositionPhase::Opposing: {
        JointArray target{};
        std::optional<JointArray> efforts;
        opposing_step(measured, dt, target, efforts, command.message);
        const auto joints = active_joints(*finger_);
        // stage_ is read after opposing_step() because that call may just have switched to
        // Pressing; the entry step is then already applied with exact joints and efforts.
        if (stage_ == OppositionStage::Pressing) {
          reference_.lead_saturated = false;
          advance(target, efforts, joints, {});
        } else {
          advance(target, std::nullopt, {}, joints);
          largest_tracking_error_ = 0;
          for (const std::size_t j : joints) {
            largest_tracking_error_ =
                std::max(largest_tracking_error_, std::abs(reference_.reference[j] - measured[j]));
          }
        }
        break;
      }
      case OppositionPhase::Parking:
      case OppositionPhase::Finished:
        advance(preparation_target_, std::nullopt, {}, {});
        phase_timer_ += dt;
        if (phase_ == OppositionPhase::Parking && reached(preparation_target_)) {
          // The next finger's targets are set while the reference stays where parking ended, so
          // preparation continues without a jump. After finger 4, Finished goes on holding the
          // last target.
          if (*finger_ < 4) {
            finger_ = *finger_ + 1;
            command.message = begin_preparing(*finger_);
          } else {
            phase_ = OppositionPhase::Finished;
            finger_.reset();
            phase_timer_ = 0;
            reset_finger();
            command.message = ProgressMessage{"逐指对指：四根手指全部完成", 1};
          }
        }
        break;
    }
  }
  if (log_ && command.message) log_->push(*command.message);
  return command;
}

}  // namespace ovix::doctor::opposition
