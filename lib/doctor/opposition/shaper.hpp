#pragma once

// Between the thumb-opposition controller and the hand: the command shaper moves the commanded
// joint positions toward a target no faster than a speed limit, and the feed-forward source
// turns the model's gravity and velocity-product torques into a bounded effort per joint. Each
// serialises its operations with its own lock; every operation on a snapshot refuses a
// non-finite one before it touches any state.

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "doctor/opposition/kernels.hpp"
#include "doctor/opposition/model.hpp"

namespace ovix::doctor::opposition {

struct ShapedCommand {
  JointArray positions{};
  JointArray velocities{};
  JointArray efforts{};  ///< all 0
};

class CommandShaper {
 public:
  /// Fails with "max_speed_rad_s must be finite and positive" unless 0 < speed < inf.
  static Result<CommandShaper, std::string> create(double max_speed_rad_s);

  CommandShaper(const CommandShaper&) = delete;
  CommandShaper& operator=(const CommandShaper&) = delete;
  CommandShaper(CommandShaper&& other) noexcept;

  /// Fails with "target must contain only finite values", the target kept.
  Result<void, std::string> set_target(const JointArray& target);
  /// The command becomes the snapshot's positions.
  Result<void, std::string> sync(const JointSnapshot& snapshot);
  /// One step of `dt` seconds (at least 1e-4; NaN counts as 1e-4) toward the target, each
  /// joint by at most the speed limit times the step; the first step starts from the
  /// snapshot's positions.
  Result<ShapedCommand, std::string> step(const JointSnapshot& snapshot, double dt);

 private:
  explicit CommandShaper(double max_speed_rad_s) : max_speed_(max_speed_rad_s) {}

  std::mutex mutex_;
  double max_speed_;
  JointArray target_{};
  JointArray command_{};
  bool initialized_ = false;
};

class FeedForwardSource {
 public:
  FeedForwardSource(double effort_limit, double effort_scale)
      : limit_(effort_limit), scale_(effort_scale) {}

  /// Holds a model of the snapshot's side (built when none is held or the side changed).
  Result<void, std::string> prepare(const JointSnapshot& snapshot);
  /// clamp(bias torque / scale, ±limit) per joint at the snapshot's positions and velocities.
  Result<JointArray, std::string> efforts(const JointSnapshot& snapshot);

 private:
  PureModel& model_for(std::uint8_t side);

  std::mutex mutex_;
  std::optional<PureModel> model_;
  double limit_;
  double scale_;
};

}  // namespace ovix::doctor::opposition
