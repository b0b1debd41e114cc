#pragma once

// The glove's `tactile_residual` topic: the newest raw `tactile` frame with the part that the
// hand's posture explains removed by the device's contact model. The posture is the latest
// `hand_joint_angles` result in the pose-state registry when it is fresh (at most 150 ms older
// than the frame); without one the fallback residual of the raw frame is published. Each
// published residual is first stored in the residual registry for `tactile_binary`.
// Fail-closed: while the installed model is incompatible nothing is published or stored.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/log/rate_limit.hpp"
#include "sdk/device/glove/handlers/handler_loop.hpp"
#include "sdk/device/glove/handlers/tactile_model.hpp"
#include "sdk/subscription_hub/handler_refusals.hpp"
#include "tactile_calibrator/pipeline.hpp"

namespace ovix::sdk::glove {

inline constexpr std::string_view kTactileResidualTarget =
    "ovix_sdk::devices::ovix_glove::handlers::tactile_residual";

/// How much older than a frame a posture may be and still be used.
inline constexpr std::uint64_t kPoseFreshnessUs = 150'000;

/// The posture of `angles` for a frame at `frame_us`: the first four angles of the first five
/// fingers when both times are non-zero, the posture is at most `kPoseFreshnessUs` older than
/// the frame (a later one counts as age 0) and it has five fingers; else none.
std::optional<std::array<double, 20>> pose_state_for(const core::HandJointAngles& angles,
                                                     std::uint64_t frame_us);

class TactileResidualHandler {
 public:
  static constexpr HandlerTexts kTexts{
      kTactileResidualTarget, "tactile_residual handler lagged {} messages",
      "tactile_residual handler: source closed",
      "tactile_residual handler lagged {} messages while draining"};
  static constexpr Intake kIntake = Intake::DrainToLatest;
  /// Steps per timing line.
  static constexpr std::uint64_t kTimingWindow = 120;

  /// A monotonic time in microseconds; the step timing reads it before and after each step.
  using MicrosClock = std::function<std::uint64_t()>;

  explicit TactileResidualHandler(const HandlerContext& ctx, MicrosClock clock = {});

  OutputBytes on_message(const HubMessage& message);
  /// Removes the device's residual from the registry.
  void on_end();

  bool incompatible() const { return incompatible_; }

 private:
  void poll_model();
  void time_step(std::uint64_t micros);

  HandlerContext ctx_;
  bool incompatible_ = false;  // before the pipeline: its initialiser sets it
  RefusalNote refusal_;        // likewise
  tactile::ResidualPipeline pipeline_;
  ModelReloadCheck poll_;
  MicrosClock clock_;
  std::uint64_t total_us_ = 0;
  std::uint64_t max_us_ = 0;
  std::uint64_t steps_ = 0;
  std::shared_ptr<const core::TactileResidual> stored_;
  base::log::RateLimiter warnings_;
};

VirtualHandlerSpawnFn tactile_residual_handler();

}  // namespace ovix::sdk::glove
