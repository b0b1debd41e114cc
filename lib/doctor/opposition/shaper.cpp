/*
 * Moves joint commands toward a target at a bounded speed and turns model torques into bounded
 * efforts. A snapshot is validated first, then the object's lock is held while its state is used.
 * The shaper's state is its last command: step advances it, sync replaces it, and set_target
 * changes where the next step heads. The feed-forward source keeps one model, which efforts loads,
 * updates and then reads.
 */
#include "doctor/opposition/shaper.hpp"

#include <algorithm>
#include <cmath>

namespace ovix::doctor::opposition {

Result<CommandShaper, std::string> CommandShaper::create(double max_speed_rad_s) {
  if (!(max_speed_rad_s > 0) || !std::isfinite(max_speed_rad_s)) {
    return fail(std::string("max_speed_rad_s must be finite and positive"));
  }
  return CommandShaper(max_speed_rad_s);
}

// The mutex cannot be moved, so the new shaper gets its own; other's is not locked, so no other
// thread may be using other during the move.
CommandShaper::CommandShaper(CommandShaper&& other) noexcept
    : max_speed_(other.max_speed_),
      target_(other.target_),
      command_(other.command_),
      initialized_(other.initialized_) {}

Result<void, std::string> CommandShaper::set_target(const JointArray& target) {
  if (std::any_of(target.begin(), target.end(), [](double x) { return !std::isfinite(x); })) {
    return fail(std::string("target must contain only finite values"));
  }
  std::lock_guard lock(mutex_);
  target_ = target;
  return {};
}

Result<void, std::string> CommandShaper::sync(const JointSnapshot& snapshot) {
  if (auto valid = validate_joint_snapshot(snapshot); !valid) return valid;
  std::lock_guard lock(mutex_);
  command_ = snapshot.positions;
  initialized_ = true;
  return {};
}

Result<ShapedCommand, std::string> CommandShaper::step(const JointSnapshot& snapshot, double dt) {
  if (auto valid = validate_joint_snapshot(snapshot); !valid) return fail(std::move(valid.error()));
  std::lock_guard lock(mutex_);
  if (!initialized_) {
    command_ = snapshot.positions;
    initialized_ = true;
  }
  // std::max(NaN, 1e-4) would return the NaN, hence the separate test.
  const double h = std::isnan(dt) ? 1e-4 : std::max(dt, 1e-4);
  const double reach = max_speed_ * h;
  ShapedCommand out;
  for (std::size_t i = 0; i < kJoints; ++i) {
    // With a reach of 0.02 and a gap of 0.015 over 0.01 s, the joint moves 0.015 and reports 1.5
    // rad/s.
    const double delta = std::clamp(target_[i] - command_[i], -reach, reach);
    out.positions[i] = command_[i] + delta;
    out.velocities[i] = delta / h;
  }
  command_ = out.positions;
  return out;
}

PureModel& FeedForwardSource::model_for(std::uint8_t side) {
  const bool right = side != 0;
  // Call with mutex_ held; emplace destroys the previous model, which ends references returned
  // earlier.
  if (!model_ || (model_->side() != 0) != right) model_.emplace(side);
  return *model_;
}

Result<void, std::string> FeedForwardSource::prepare(const JointSnapshot& snapshot) {
  if (auto valid = validate_joint_snapshot(snapshot); !valid) return valid;
  std::lock_guard lock(mutex_);
  (void)model_for(snapshot.side);
  return {};
}

Result<JointArray, std::string> FeedForwardSource::efforts(const JointSnapshot& snapshot) {
  if (auto valid = validate_joint_snapshot(snapshot); !valid) return fail(std::move(valid.error()));
  std::lock_guard lock(mutex_);
  PureModel& model = model_for(snapshot.side);
  for (std::size_t i = 0; i < kJoints; ++i) {
    model.positions()[static_cast<Eigen::Index>(i)] = snapshot.positions[i];
    model.velocities()[static_cast<Eigen::Index>(i)] = snapshot.velocities[i];
  }
  model.update();
  JointArray out{};
  for (std::size_t i = 0; i < kJoints; ++i) {
    out[i] =
        std::clamp(model.bias_torques()[static_cast<Eigen::Index>(i)] / scale_, -limit_, limit_);
  }
  return out;
}

}  // namespace ovix::doctor::opposition
