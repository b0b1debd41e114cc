#pragma once

// `hand_joint_angles`: the newest `emf_poses` frame solved by the hand solver into the hand's
// joint angles; each solution's FK snapshot goes to the glove's `FkSnapshotShare`, its angles to
// the `PoseStateRegistry`, and while a synthesized topic of the glove runs the finger fusion
// works on the same frame.

#include <cstdint>
#include <optional>

#include "base/recycler.hpp"
#include "sdk/algorithms/hand_solver.hpp"
#include "sdk/device/glove/handlers/finger_fusion.hpp"
#include "sdk/device/glove/handlers/handler_loop.hpp"

namespace ovix::sdk::glove {

class HandJointAnglesHandler {
 public:
  static constexpr HandlerTexts kTexts{
      kHandJointAnglesTarget, "hand_joint_angles handler lagged {} messages",
      "hand_joint_angles handler: source closed", "hand_joint_angles handler lagged {} messages"};
  static constexpr Intake kIntake = Intake::DrainToLatest;

  HandJointAnglesHandler(const HandlerContext& ctx, HandSide side, algorithms::HandSolver solver,
                         std::uint64_t generation, WarnLimiter::Clock clock);

  OutputBytes on_message(const HubMessage& message);
  /// After the frame's output was sent (or could not be encoded): `fuse` on the frame solved.
  void after_message();
  /// The fusion step of a solved frame: while the glove has a synthesized consumer, the frame
  /// is fused when it has 5 poses, the solution 5 fingers and 21 skeleton points, and skipped
  /// otherwise (the fusion state kept); without a consumer an existing fusion is torn down.
  void fuse(const core::EmfPoseArray& frame, const algorithms::HandSolution& solution);
  void on_end();

 private:
  void reload_if_needed();

  HandlerContext ctx_;
  HandSide side_;
  algorithms::HandSolver solver_;
  std::uint64_t applied_generation_;
  std::optional<std::uint64_t> failed_generation_;
  WarnLimiter limiter_;
  FingerFusion fusion_;
  // The frame and its solution, decoded and solved into the storage of the frame before;
  // `solved_` while they are this message's, for `after_message`.
  core::EmfPoseArray frame_;
  algorithms::HandSolution solution_;
  bool solved_ = false;
  std::shared_ptr<const core::HandJointAngles> pose_state_;  ///< the last value put in the registry
  base::log::RateLimiter warnings_;
  // What is shared with the other handlers and the registry, in objects that come back once
  // their readers are done with them: the snapshots the share holds, and a few in flight.
  base::Recycler<algorithms::FkSnapshot> snapshots_{algorithms::FkSnapshotShare::kHeldSnapshots +
                                                    8};
  base::Recycler<core::HandJointAngles> pose_states_{4};
};

/// The handler of a context, or the start's error ("Internal error: hand_solver: ...").
Result<HandJointAnglesHandler, SdkError> make_hand_joint_angles_handler(const HandlerContext& ctx,
                                                                        WarnLimiter::Clock clock);

/// The spawn of `hand_joint_angles`; `clock` times the rate-limited warnings.
VirtualHandlerSpawnFn hand_joint_angles_handler(WarnLimiter::Clock clock = [] {
  return std::chrono::steady_clock::now();
});

}  // namespace ovix::sdk::glove
