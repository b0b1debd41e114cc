/*
 * Turns the five fingertip EMF poses of a frame into joint angles, fingertip poses and a 21-point
 * skeleton by korvel's inverse kinematics. from_urdf validates the hand model once and traces each
 * finger's joints, whose names and limits serve the warnings of solve_into. Each frame then runs
 * all fingers in one IK call and checks the angles finger by finger. State carries over between
 * frames: the last finite angles in previous_, the IK solver's own angles and the warning times.
 * The fk_snapshot functions repack a solution for consumers that need only poses.
 */
#include "sdk/algorithms/hand_solver.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/log/log.hpp"
#include "korvel/hand/hand_model.hpp"

namespace ovix::sdk::algorithms {
namespace {

// Thumb to pinky; the position in this array is the finger index f used throughout, also for the
// incoming poses.
constexpr std::string_view kCoilJoints[5] = {"thumb_rx_coil_fixed", "index_rx_coil_fixed",
                                             "middle_rx_coil_fixed", "ring_rx_coil_fixed",
                                             "pinky_rx_coil_fixed"};
// Five thumb joints plus four for each other finger: 5 + 4 * 4 = 21. finger_dof must agree with
// this, since flat joint indices address warning tables of this size.
constexpr std::size_t kMovableJoints = 21;
constexpr auto kWarnInterval = std::chrono::seconds(10);

std::string_view side_text(HandSide side) { return side == HandSide::Right ? "Right" : "Left"; }

std::size_t finger_dof(std::size_t f) { return f == 0 ? 5 : 4; }

// The EMF solver reports an unsolved channel as a default pose with confidence 0, so the
// confidence test is what rejects it; its position and orientation are finite.
bool usable(const core::EmfPose& p) {
  const auto& o = p.pose.orientation;
  return std::isfinite(p.confidence) && p.confidence > 0 && std::isfinite(p.pose.position[0]) &&
         std::isfinite(p.pose.position[1]) && std::isfinite(p.pose.position[2]) &&
         std::isfinite(o.x) && std::isfinite(o.y) && std::isfinite(o.z) && std::isfinite(o.w);
}

// The 140 floats are 5 fingers * 4 landmarks * 7 values, quaternion first, then position. Finger
// 1, landmark 3 starts at 28 + 21 = 49, with its position at 53 to 55.
core::Pose pose_of(const std::array<float, 140>& landmarks, std::size_t f, std::size_t l) {
  const float* v = landmarks.data() + f * 28 + l * 7;
  core::Pose p;
  p.orientation = {v[0], v[1], v[2], v[3]};
  p.position = {v[4], v[5], v[6]};
  return p;
}

}  // namespace

// The order is a contract with solve_into, which addresses finger f, landmark l as 1 + 4 * f + l:
// index_finger_tip is 1 + 4 + 3 = 8.
const std::array<std::string_view, 21> kHandKeypointNames = {"wrist",
                                                             "thumb_cmc",
                                                             "thumb_mcp",
                                                             "thumb_ip",
                                                             "thumb_tip",
                                                             "index_finger_mcp",
                                                             "index_finger_pip",
                                                             "index_finger_dip",
                                                             "index_finger_tip",
                                                             "middle_finger_mcp",
                                                             "middle_finger_pip",
                                                             "middle_finger_dip",
                                                             "middle_finger_tip",
                                                             "ring_finger_mcp",
                                                             "ring_finger_pip",
                                                             "ring_finger_dip",
                                                             "ring_finger_tip",
                                                             "pinky_mcp",
                                                             "pinky_pip",
                                                             "pinky_dip",
                                                             "pinky_tip"};

// Climbs from the coil joint to the wrist, each time looking for the joint whose child link is the
// current joint's parent, and keeps the joints that can move. Fixed joints are passed through
// without an entry.
Result<std::vector<TracedJoint>, std::string> trace_coil_chain(const korvel::urdf::Robot& robot,
                                                               std::string_view coil_joint) {
  const korvel::urdf::Joint* joint = robot.find_joint(coil_joint);
  if (!joint) return fail(fmt::format("hand_solver: URDF missing expected joint '{}'", coil_joint));
  std::vector<TracedJoint> out;
  for (std::size_t steps = 0;; ++steps) {
    // A chain without a loop visits each joint at most once, so more steps than joints means the
    // links form a cycle; without this bound the climb would never end.
    if (steps > robot.joints.size()) {
      return fail(fmt::format("hand_solver: cycle detected while tracing joint '{}'", coil_joint));
    }
    if (joint->type != "fixed") {
      const auto limit = joint->limit.value_or(korvel::urdf::JointLimit{});
      out.push_back({joint->name, limit.lower, limit.upper});
    }
    // Tested after the joint was recorded, so the one attached directly to the wrist is included.
    if (joint->parent == "wrist") break;
    const korvel::urdf::Joint* up = nullptr;
    for (const auto& j : robot.joints) {
      if (j.child == joint->parent) {
        up = &j;
        break;
      }
    }
    if (!up) return fail(fmt::format("hand_solver: URDF missing expected joint '{}'", coil_joint));
    joint = up;
  }
  // Collected from the coil inwards, so reversed here: entry j must start at the wrist end to pair
  // with angle j of the finger in solve_into.
  return std::vector<TracedJoint>(out.rbegin(), out.rend());
}

HandSolver::HandSolver(korvel::IkApiSolver ik, HandSide side,
                       std::array<std::vector<TracedJoint>, 5> joints, Clock clock)
    : ik_(std::move(ik)),
      side_(side),
      joints_(std::move(joints)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      overshoot_warned_(kMovableJoints),
      non_finite_warned_(kMovableJoints) {
  // Seeds the fallback with the IK solver's initial angles, so a finger whose very first result is
  // not finite still has angles to hold.
  for (std::size_t f = 0; f < 5; ++f) {
    const auto rest = ik_.solvers()[f].angles(f);
    for (std::size_t j = 0; j < rest.size() && j < 5; ++j) previous_[f][j] = rest[j];
  }
}

Result<HandSolver, SdkError> HandSolver::from_urdf(std::string_view urdf, HandSide side,
                                                   Clock clock) {
  auto robot = korvel::urdf::parse_urdf(urdf);
  if (!robot)
    return fail(
        SdkError::internal(fmt::format("hand_solver: failed to parse URDF: {}", robot.error())));
  std::size_t movable = 0;
  for (const auto& j : robot->joints) movable += j.type != "fixed" ? 1 : 0;
  // Checked before the IK is built, because the warning tables and the per-finger angle counts
  // assume exactly this number.
  if (movable != kMovableJoints) {
    return fail(SdkError::internal(fmt::format(
        "hand_solver: expected {} movable URDF joints, got {}", kMovableJoints, movable)));
  }
  std::array<std::vector<TracedJoint>, 5> joints;
  for (std::size_t f = 0; f < 5; ++f) {
    auto traced = trace_coil_chain(*robot, kCoilJoints[f]);
    if (!traced) return fail(SdkError::internal(std::move(traced.error())));
    joints[f] = std::move(*traced);
  }
  auto ik = korvel::IkApiSolver::from_urdf_str(urdf);
  if (!ik) {
    const std::string cause = ik.error().source.empty()
                                  ? ik.error().text()
                                  : ik.error().text() + ": " + ik.error().source;
    return fail(SdkError::internal(fmt::format("hand_solver: IK construction failed: {}", cause)));
  }
  if (auto parallel = ik->set_parallel(true); !parallel) {
    return fail(
        SdkError::internal(fmt::format("hand_solver: failed to set parallel execution: {}: {}",
                                       parallel.error().text(), parallel.error().source)));
  }
  return HandSolver(std::move(*ik), side, std::move(joints), std::move(clock));
}

// Limits warnings per joint, so one noisy joint does not silence another. A refused call leaves
// the stored time alone: after a warning at 0 s, one at 9 s is dropped and one at 10 s passes, so
// a lasting fault keeps being reported.
bool HandSolver::admit(std::vector<std::optional<std::chrono::steady_clock::time_point>>& last,
                       std::size_t index) {
  const auto now = clock_();
  auto& at = last[index];
  if (at && now - *at < kWarnInterval) return false;
  at = now;
  return true;
}

Result<HandSolution, std::string> HandSolver::solve(const core::EmfPoseArray& poses) {
  HandSolution s;
  if (auto solved = solve_into(poses, s); !solved) return fail(std::move(solved.error()));
  return s;
}

// Fills a solution the caller may reuse from frame to frame, which spares the allocations that
// solve makes. With fewer than five poses it fails before touching s; poses beyond the fifth are
// ignored.
Result<void, std::string> HandSolver::solve_into(const core::EmfPoseArray& poses, HandSolution& s) {
  if (poses.poses.size() < 5) {
    return fail(fmt::format("hand_solver({}): expected 5 EMF poses, got {}", side_text(side_),
                            poses.poses.size()));
  }
  korvel::IkTargets targets{};
  std::array<bool, 5> ok{};
  for (std::size_t f = 0; f < 5; ++f) {
    const core::EmfPose& p = poses.poses[f];
    ok[f] = usable(p);
    auto& t = targets[f];
    if (ok[f]) {
      t = {p.pose.orientation.x, p.pose.orientation.y, p.pose.orientation.z, p.pose.orientation.w,
           p.pose.position[0],   p.pose.position[1],   p.pose.position[2],   0.0f};
    } else {
      // A zero quaternion: the finger's solve stops at once and holds its angles.
      t = {0, 0, 0, 0, 0, 0, 0, 0};
    }
  }
  const korvel::IkApiOutput out = ik_.solve(targets);

  // The header travels with the result, so seq and timestamp still identify the EMF frame when the
  // snapshot is made.
  s.angles.header = poses.header;
  s.angles.fingers.resize(5);
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t n = finger_dof(f);
    const std::size_t at = korvel::theta_offset(f);
    std::array<double, 5> a{};
    bool finite = true;
    for (std::size_t j = 0; j < n; ++j) {
      a[j] = out.result.theta[at + j];
      const std::size_t index = at + j;
      const TracedJoint* joint = j < joints_[f].size() ? &joints_[f][j] : nullptr;
      const std::string_view name = joint ? std::string_view(joint->name) : std::string_view("?");
      if (!std::isfinite(a[j])) {
        finite = false;
        if (admit(non_finite_warned_, index)) {
          OVIX_LOG_WARN(kHandSolverTarget,
                        "hand_solver({}): korvel returned non-finite angle for joint '{}' (index "
                        "{}, value={})",
                        side_text(side_), name, index, a[j]);
        }
        continue;
      }
      // Angles beyond the limits are only reported, never clamped. A joint with no traced entry
      // has no known limits and skips the check.
      if (joint && (a[j] < joint->lower || a[j] > joint->upper) &&
          admit(overshoot_warned_, index)) {
        const double over = a[j] < joint->lower ? joint->lower - a[j] : a[j] - joint->upper;
        OVIX_LOG_WARN(kHandSolverTarget,
                      "hand_solver({}): korvel joint '{}' (index {}) overshoot {:.3f} rad "
                      "(value={:.6f}, URDF "
                      "limit=[{:.6f}, {:.6f}]); output left unchanged",
                      side_text(side_), name, index, over, a[j], joint->lower, joint->upper);
      }
    }
    // An unusable pose gives confidence 0 whatever the IK reports, although the finger still
    // outputs its held angles.
    double confidence = ok[f] ? out.result.confidence[f] : 0.0;
    if (!finite) {
      // One non-finite joint discards the finger's whole set, since mixing old and new angles
      // would describe a posture nobody solved. The IK solver is put back to the same angles too;
      // otherwise its next solve could start from the non-finite ones. Only the first n entries
      // are passed, as a finger other than the thumb has four joints.
      a = previous_[f];
      confidence = 0;
      ik_.solvers()[f].set_finger_angles(f, std::span<const double>(a.data(), n));
    }
    previous_[f] = a;
    s.angles.fingers[f] = {a, confidence};
    s.confidences[f] = confidence;
  }
  // The IK returns 20 landmarks and no wrist, so entry 0 is written here with an identity
  // orientation.
  s.skeleton.resize(kHandKeypointNames.size());
  core::Pose wrist;
  wrist.orientation = {0, 0, 0, 1};
  s.skeleton[0].first.assign(kHandKeypointNames[0]);
  s.skeleton[0].second = wrist;
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t l = 0; l < 4; ++l) {
      auto& [name, pose] = s.skeleton[1 + 4 * f + l];
      name.assign(kHandKeypointNames[1 + 4 * f + l]);
      pose = pose_of(out.landmarks, f, l);
    }
    // Landmark 3 is the fingertip, the same pose as the finger's last skeleton entry.
    s.tips[f] = pose_of(out.landmarks, f, 3);
  }
  return {};
}

FkSnapshot fk_snapshot_from_solution(const HandSolution& solution) {
  FkSnapshot snap;
  fk_snapshot_into(solution, snap);
  return snap;
}

// Overwrites every field, so a reused snapshot keeps nothing of an earlier frame. Confidences are
// cleared first because a solution with fewer than five fingers would otherwise leave old values
// in the remaining places.
void fk_snapshot_into(const HandSolution& solution, FkSnapshot& snap) {
  snap.tips.assign(solution.tips.begin(), solution.tips.end());
  snap.links = solution.skeleton;  // element by element: the names keep their storage
  snap.timestamp_us = solution.angles.header.timestamp_us;
  snap.seq = solution.angles.header.seq;
  snap.finger_confidence = {};
  for (std::size_t f = 0; f < 5 && f < solution.angles.fingers.size(); ++f) {
    snap.finger_confidence[f] = solution.angles.fingers[f].confidence;
  }
}

}  // namespace ovix::sdk::algorithms
