#pragma once

// The SDK's hand solver: the inverse kinematics of the whole hand from the glove's five EMF
// receiver poses, on the hand model's URDF (rooted at "wrist"). Each finger's chain runs from
// "wrist" to its receiver-coil joint `<finger>_rx_coil_fixed`; EMF pose i is finger i's target
// (quaternion, metres, transmitter frame). Log target `ovix_sdk::algorithms::hand_solver`.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "core/schema/types/hand_pose.hpp"
#include "korvel/ik/ik_api.hpp"
#include "korvel/urdf/reader.hpp"
#include "sdk/algorithms/fk_snapshot_share.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/paths.hpp"

namespace ovix::sdk::algorithms {

inline constexpr std::string_view kHandSolverTarget = "ovix_sdk::algorithms::hand_solver";

/// The 21 skeleton points: "wrist", then four per finger from thumb to pinky.
extern const std::array<std::string_view, 21> kHandKeypointNames;

/// One solve: the message to publish, the fingertip poses and the skeleton (both in the wrist
/// frame) and the five finger confidences.
struct HandSolution {
  core::HandJointAngles angles;
  std::array<core::Pose, 5> tips{};
  std::vector<std::pair<std::string, core::Pose>> skeleton;  ///< 21 points
  std::array<double, 5> confidences{};
};

/// A movable joint of a finger chain, wrist side first, with its URDF limits.
struct TracedJoint {
  std::string name;
  double lower = 0;
  double upper = 0;
};

/// The movable joints from "wrist" to the joint `coil_joint`, walking up the parents (bounded by
/// the joint count), or the solver's build text ("hand_solver: URDF missing expected joint
/// '{}'", "hand_solver: cycle detected while tracing joint '{}'").
Result<std::vector<TracedJoint>, std::string> trace_coil_chain(const korvel::urdf::Robot& robot,
                                                               std::string_view coil_joint);

class HandSolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  /// Builds the solver, failing with `Internal` and one of the texts "hand_solver: failed to
  /// parse URDF: {}", "hand_solver: expected 21 movable URDF joints, got {}", the tracing texts,
  /// "hand_solver: IK construction failed: {}", "hand_solver: failed to set parallel execution:
  /// {}". `clock` times the per-joint warnings (one per joint per 10 s).
  static Result<HandSolver, SdkError> from_urdf(std::string_view urdf, HandSide side,
                                                Clock clock = {});

  /// One solve of `poses` (at least five). An unusable pose (confidence not finite or not
  /// positive, a position or orientation not finite) holds its finger's angles and gives it
  /// confidence 0; so does a solved angle that is not finite (the finger keeps its previous
  /// angles).
  Result<HandSolution, std::string> solve(const core::EmfPoseArray& poses);
  /// `solve` into `out`, every member written, its lists and texts keeping their storage.
  Result<void, std::string> solve_into(const core::EmfPoseArray& poses, HandSolution& out);

  HandSide side() const { return side_; }

 private:
  HandSolver(korvel::IkApiSolver ik, HandSide side, std::array<std::vector<TracedJoint>, 5> joints,
             Clock clock);
  bool admit(std::vector<std::optional<std::chrono::steady_clock::time_point>>& last,
             std::size_t index);

  korvel::IkApiSolver ik_;
  HandSide side_;
  std::array<std::vector<TracedJoint>, 5> joints_;
  Clock clock_;
  std::array<std::array<double, 5>, 5> previous_{};
  std::vector<std::optional<std::chrono::steady_clock::time_point>> overshoot_warned_,
      non_finite_warned_;
};

/// The FK snapshot of a solution: tips, skeleton, the header's time and sequence number and the
/// five confidences of the published angles.
FkSnapshot fk_snapshot_from_solution(const HandSolution& solution);
/// The same into `out`, its lists and texts keeping their storage.
void fk_snapshot_into(const HandSolution& solution, FkSnapshot& out);

}  // namespace ovix::sdk::algorithms
