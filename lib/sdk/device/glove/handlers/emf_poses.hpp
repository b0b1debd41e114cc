#pragma once

// `emf_poses`: each raw EMF frame of the glove solved into one receiver pose per channel,
// brought into the hand model's transmitter frame, each finger's hemisphere decided (the planes
// of the hand model, and on the first frame with a valid pose the continuity from the thumb
// outwards), with a per-finger low-confidence health code on the glove.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/schema/types/emf_imu.hpp"
#include "sdk/algorithms/emf_solver.hpp"
#include "sdk/device/glove/handlers/emf_planes.hpp"
#include "sdk/device/glove/handlers/handler_loop.hpp"
#include "sdk/device/glove/handlers/shared.hpp"
#include "sdk/device/glove/health_codes.hpp"

namespace ovix::sdk::glove {

/// What the optional `emf_spatial_calib_data` input holds.
struct SpatialInput {
  enum class Kind { NotProvided, Undecodable, Empty, UnsupportedModel, Usable } kind;
  core::EmfSpatialCalibrationData data;
  /// "Undecodable", "Empty", "UnsupportedModel(2)"; empty for the other kinds.
  std::string class_name() const;
};
SpatialInput read_spatial_input(const VirtualHandlerParams& params);

/// A pose is valid when its confidence is finite and above zero and its position finite.
bool is_valid_pose(const core::EmfPose& pose) noexcept;

/// The monotonic clock of the confidence warnings.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

/// The state and per-frame step of one glove's `emf_poses` task.
class EmfPosesHandler {
 public:
  static constexpr HandlerTexts kTexts{kEmfPosesTarget,
                                       "EMF poses handler lagged {} messages",
                                       "EMF poses handler: source closed",
                                       {},
                                       true,
                                       {},
                                       "EMF poses handler: no output subscribers, stopping"};
  static constexpr Intake kIntake = Intake::EachMessage;

  EmfPosesHandler(const HandlerContext& ctx, HandSideFrames side, algorithms::EmfSolver solver,
                  MonotonicClock clock);

  void on_lag(std::uint64_t);
  void on_end();
  OutputBytes on_message(const HubMessage& message);

 private:
  void update_confidence_warnings(const core::EmfPoseArray& out);
  void flip(core::EmfPose& pose, std::size_t i);
  void resolve_hemispheres(core::EmfPoseArray& out, bool settling,
                           const std::array<Eigen::Vector3f, 5>& e);

  HandlerContext ctx_;
  HandSideFrames side_;
  algorithms::EmfSolver solver_;
  MonotonicClock clock_;
  HealthCodeHandle health_;
  std::optional<EmfPlanes> planes_;
  std::optional<std::uint64_t> planes_generation_;
  bool first_frame_ = true;
  std::array<std::optional<std::chrono::steady_clock::time_point>, 5> low_since_{};
  base::log::RateLimiter warnings_;
};

/// The `emf_poses` handler of a context (its dependency parameters read as at start), or the
/// start's error.
Result<EmfPosesHandler, SdkError> make_emf_poses_handler(const HandlerContext& ctx,
                                                         MonotonicClock clock);

/// The spawn of `emf_poses`; `clock` times the low-confidence warnings.
VirtualHandlerSpawnFn emf_poses_handler(MonotonicClock clock = [] {
  return std::chrono::steady_clock::now();
});

/// The spawn of `emf_poses_structural`.
VirtualHandlerSpawnFn emf_poses_structural_handler();

}  // namespace ovix::sdk::glove
