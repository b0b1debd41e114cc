/*
 * Measures how well joint angles reproduce the observed coil poses, and runs the inverse
 * kinematics on the same observations for comparison. `evaluate_poses` drives the finger chains
 * through each pose's angles and turns the distance to the observations into errors per finger and
 * per pose. `ik_check` solves the angles afresh, then feeds them through the same evaluation by
 * way of a temporary description file, mirroring the data for a left hand. Chain lengths are in
 * metres and observations in millimetres, so values are scaled where the two meet. The chains are
 * shared state that every update overwrites.
 */
#include "korvel/evaluation/evaluate.hpp"

#include <cmath>
#include <numbers>

#include "base/crash.hpp"
#include "korvel/fit/pose_costs.hpp"
#include "korvel/ik/ik_api.hpp"
#include "korvel/urdf/reroot.hpp"
#include "korvel/urdf/temp_urdf.hpp"

namespace ovix::korvel {
namespace {

// The position is the finger index used throughout, with the thumb at 0. The literals also back
// the `const char*` names in the IK rows.
constexpr const char* kFingerNames[5] = {"thumb", "index", "middle", "ring", "pinky"};

/// The flexion joints that the evaluation examines: thumb mcp and ip; mcp_flex, pip, dip.
std::span<const std::size_t> examined_joints(std::size_t finger) {
  // Indices within the finger's own angles, to be added to `theta_offset`. The arrays are static
  // because the returned span points into them.
  static constexpr std::size_t kThumb[2] = {3, 4};
  static constexpr std::size_t kFinger[3] = {0, 2, 3};
  return finger == 0 ? std::span<const std::size_t>(kThumb) : std::span<const std::size_t>(kFinger);
}

// The thumb has five angles and the others four: 5 + 4 · 4 = 21.
std::span<const double> slice(std::span<const double> theta, std::size_t f) {
  return theta.subspan(theta_offset(f), f == 0 ? 5 : 4);
}

Mat3 chain_rotation(const RigidTransform& t) {
  // Eigen stores the coefficients as x, y, z, w, whereas the call below takes w first, hence the
  // named accessors.
  const Eigen::Quaterniond& q = t.rotation;
  return quaternion_matrix(q.w(), q.x(), q.y(), q.z());
}

}  // namespace

std::pair<std::size_t, double> hyperextension_summary(std::span<const double> theta,
                                                      const JointLimitTable& limits) {
  std::size_t count = 0;
  // Starting at 0 means an angle below a positive limit is counted without changing the worst
  // value. With limits of 0, angles of −0.1 and −0.3 rad give a count of 2 and −17.19°.
  double worst = 0;
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t j : examined_joints(f)) {
      const double v = theta[theta_offset(f) + j];
      // Strict, so an angle exactly on its limit passes, as does one that is not a number.
      if (v < limits[f][j].first) {
        ++count;
        worst = std::min(worst, v);
      }
    }
  }
  return {count, worst * 180 / std::numbers::pi};
}

// Finger errors come from the chains, while the RMS values and costs come from `model`, so both
// must describe the same hand. On return the chains are left at the last pose.
std::vector<PoseEvaluation> evaluate_poses(UrdfFk& chains, const HandModel& model,
                                           const std::vector<CalibrationPose>& poses,
                                           const std::vector<std::array<double, 21>>& angles,
                                           const CostWeights& weights,
                                           const JointLimitTable& limits) {
  if (angles.size() < poses.size()) ovix::base::crash("evaluate_poses: a pose has no angles");
  std::vector<PoseEvaluation> out;
  out.reserve(poses.size());
  for (std::size_t k = 0; k < poses.size(); ++k) {
    const CalibrationPose& pose = poses[k];
    const std::span<const double> theta(angles[k]);
    std::optional<std::span<const double>> ref;
    if (pose.theta_ref) ref = std::span<const double>(*pose.theta_ref);
    const PoseTermResult term = pose_term(model, pose.observations, theta, ref, weights);
    PoseEvaluation e;
    e.pose = pose.name;
    for (std::size_t f = 0; f < 5; ++f) {
      UrdfFingerChain& chain = chains.fingers[f];
      chain.update(slice(theta, f));
      // Metres to millimetres, the unit of the observation subtracted below.
      const Vec3 p = chain.end_pose.translation * 1000;
      const FingerObservation& o = pose.observations[f];
      FingerEvaluation& fe = e.fingers[f];
      fe.finger = kFingerNames[f];
      fe.position_error_mm = (p - o.position).norm();
      // The product is the rotation left over between chain and observation, and the length of its
      // logarithm is the angle: 30° against 20° about one axis gives 10°.
      fe.rotation_error_deg =
          rotation_log(chain_rotation(chain.end_pose) * o.rotation.transpose()).norm() *
          kDegreesPerRadian;
      for (double a : slice(theta, f)) fe.theta_deg.push_back(a * kDegreesPerRadian);
      if (pose.theta_ref) {
        fe.reference_deg.emplace();
        for (double a : slice(*pose.theta_ref, f))
          fe.reference_deg->push_back(a * kDegreesPerRadian);
      }
      for (std::size_t j : examined_joints(f)) {
        // The same strict test as in `hyperextension_summary`, so the lengths of these lists add
        // up to the pose's count.
        if (limits[f][j].first > theta[theta_offset(f) + j]) fe.hyperextended.push_back(j);
      }
      fe.measured_mm = o.position;
      fe.fk_mm = p;
    }
    // Mean over the five fingers before the root: a squared sum of 20 mm² gives 2 mm.
    e.position_rms_mm = std::sqrt(term.position_sq_sum / 5);
    e.rotation_rms_deg = std::sqrt(term.rotation_sq_sum / 5) * kDegreesPerRadian;
    std::tie(e.hyperextension_count, e.hyperextension_worst) =
        hyperextension_summary(theta, limits);
    // The pose's name decides which cost function applies; a name that matches no kind falls back
    // to the coil term's own cost.
    if (pose.name == "palmFlat") {
      e.pose_cost = palm_flat_cost(model, pose.observations, theta, weights);
    } else if (pose.name == "tableTop") {
      e.pose_cost = tabletop_pose_cost(model, pose.observations, theta, weights);
    } else if (const std::size_t g = pinch_target(pose.name); g != 0) {
      // Measures between the tip nodes, not the coils at the chain ends that the finger loop used.
      // The angles are the ones already set in that loop.
      UrdfFingerChain& thumb = chains.fingers[0];
      thumb.update(slice(theta, 0));
      const Vec3 a = thumb.node_positions[thumb.tip_index];
      UrdfFingerChain& target = chains.fingers[g];
      target.update(slice(theta, g));
      const Vec3 b = target.node_positions[target.tip_index];
      e.pinch_distance_mm = (a - b).norm() * 1000;
      e.pose_cost = pinch_pose_cost(model, pose.observations, theta, weights, g);
    } else {
      e.pose_cost = term.cost;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The file is loaded once and the resulting chains serve all poses.
std::vector<PoseEvaluation> evaluate_poses(const std::string& urdf_path, const HandModel& model,
                                           const std::vector<CalibrationPose>& poses,
                                           const std::vector<std::array<double, 21>>& angles,
                                           const CostWeights& weights,
                                           const JointLimitTable& limits) {
  auto chains = UrdfFk::from_urdf_file(urdf_path);
  if (!chains) {
    ovix::base::crash("URDF load failed in evaluate_poses: " + chains.error().full_text());
  }
  return evaluate_poses(*chains, model, poses, angles, weights, limits);
}

// Turns an estimate step by step towards `m`. An all-zero matrix gives no correction and so
// returns the identity at the first step.
std::optional<Mat3> closest_rotation(const Mat3& m) {
  Mat3 r = Mat3::Identity();
  constexpr double kEps = 2.220446049250313e-16;  // 2^-52
  for (int step = 0; step < 100; ++step) {
    // Each cross product is the axis about which a column of r must turn to meet its counterpart
    // in m, and their sum vanishes once the estimate fits. The divisor scales it to an angle, and
    // the added epsilon keeps it above zero.
    const Vec3 num = r.col(0).cross(m.col(0)) + r.col(1).cross(m.col(1)) + r.col(2).cross(m.col(2));
    const double den =
        std::abs(r.col(0).dot(m.col(0)) + r.col(1).dot(m.col(1)) + r.col(2).dot(m.col(2))) + kEps;
    const Vec3 w = num / den;
    // Catches infinite and NaN entries, which would otherwise spoil the estimate for good.
    if (!w.allFinite()) return std::nullopt;
    const double angle = w.norm();
    // Must come before the division by `angle` in the next step.
    if (angle < kEps) return r;
    // Multiplied from the left because the correction is expressed in the fixed frame, not in that
    // of the estimate.
    r = Eigen::AngleAxisd(angle, w / angle).toRotationMatrix() * r;
  }
  return std::nullopt;
}

// Each branch divides by four times the component it takes from the diagonal, chosen so that it is
// not close to zero.
std::array<double, 4> shepperd_quaternion(const Mat3& r) {
  const double tr = r.trace();
  double w, x, y, z;
  if (tr > 0) {
    const double s = 2 * std::sqrt(tr + 1);
    w = s / 4;
    x = (r(2, 1) - r(1, 2)) / s;
    y = (r(0, 2) - r(2, 0)) / s;
    z = (r(1, 0) - r(0, 1)) / s;
  } else if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
    const double s = 2 * std::sqrt(1 + r(0, 0) - r(1, 1) - r(2, 2));
    w = (r(2, 1) - r(1, 2)) / s;
    x = s / 4;
    y = (r(0, 1) + r(1, 0)) / s;
    z = (r(0, 2) + r(2, 0)) / s;
  } else if (r(1, 1) > r(2, 2)) {
    const double s = 2 * std::sqrt(1 + r(1, 1) - r(0, 0) - r(2, 2));
    w = (r(0, 2) - r(2, 0)) / s;
    x = (r(0, 1) + r(1, 0)) / s;
    y = s / 4;
    z = (r(1, 2) + r(2, 1)) / s;
  } else {
    const double s = 2 * std::sqrt(1 + r(2, 2) - r(0, 0) - r(1, 1));
    w = (r(1, 0) - r(0, 1)) / s;
    x = (r(0, 2) + r(2, 0)) / s;
    y = (r(1, 2) + r(2, 1)) / s;
    z = s / 4;
  }
  return {x, y, z, w};
}

// Failures are returned in the section's `error` with no poses, so the caller can still go on.
IkSection ik_check(const std::string& urdf_text, const HandModel& model,
                   const std::vector<CalibrationPose>& poses, const CostWeights& weights,
                   const JointLimitTable& limits) {
  IkSection section;
  auto api = IkApiSolver::from_urdf_str(urdf_text);
  if (!api) {
    section.error = "IkApiSolver::from_urdf_str 失败: " + api.error().text();
    return section;
  }
  // For a left hand the observations are mirrored before solving, so the solved angles belong to
  // the mirrored hand and must be judged against mirrored data below.
  const bool left = is_left_hand_urdf(urdf_text);
  std::vector<std::array<double, 21>> solved;
  std::vector<std::array<double, 5>> confidences;
  for (const CalibrationPose& pose : poses) {
    // Without the reset a pose's result would depend on the poses solved before it.
    for (QpIkSolver& s : api->solvers()) s.reset_all();
    IkTargets targets{};
    for (std::size_t f = 0; f < 5; ++f) {
      const FingerObservation o =
          left ? mirror_observation_y(pose.observations[f]) : pose.observations[f];
      // A matrix without a closest rotation gets the zero quaternion: that finger takes no
      // step and reports a rotation error that is not a number.
      std::array<double, 4> q{0, 0, 0, 0};
      if (auto r = closest_rotation(o.rotation)) q = shepperd_quaternion(*r);
      // Quaternion as x, y, z, w, then the position in metres, then a filler of 0: 85 mm becomes
      // 0.085.
      targets[f] = {static_cast<float>(q[0]),
                    static_cast<float>(q[1]),
                    static_cast<float>(q[2]),
                    static_cast<float>(q[3]),
                    static_cast<float>(o.position.x() * 0.001),
                    static_cast<float>(o.position.y() * 0.001),
                    static_cast<float>(o.position.z() * 0.001),
                    0.0f};
    }
    const IkSolveResult r = api->solve_angles(targets);
    solved.push_back(r.theta);
    confidences.push_back(r.confidence);
  }
  // The solver took the wrist-base text, but the evaluation needs the transmitter as its base.
  auto tx = reroot_to_tx_base(urdf_text);
  if (!tx) {
    section.error = "reroot_to_tx_base 失败: " + tx.error().text();
    return section;
  }
  // Held in a local so that it is still there when `evaluate_poses` reads the description by path.
  auto file = TempUrdfFile::write(*tx);
  if (!file) {
    section.error =
        std::string(file.error().stage == TempUrdfFile::Stage::Create ? "tempfile create 失败: "
                                                                      : "tempfile write 失败: ") +
        file.error().error.message();
    return section;
  }
  const std::vector<CalibrationPose> eval_poses = left ? mirror_poses_y(poses) : poses;
  const JointLimitTable eval_limits = left ? mirror_joint_limits(limits) : limits;
  const std::vector<PoseEvaluation> evals =
      evaluate_poses(file->path(), model, eval_poses, solved, weights, eval_limits);
  // Only the finger values measured on the chains are taken over; the RMS values and costs of
  // these evaluations are not reported.
  for (std::size_t k = 0; k < evals.size(); ++k) {
    IkPoseReport rep;
    rep.pose = evals[k].pose;
    double sum_c = 0, sum_p = 0, sum_r = 0;
    for (std::size_t j = 0; j < 5; ++j) {
      const FingerEvaluation& fe = evals[k].fingers[j];
      IkFingerRow row;
      for (double a : slice(solved[k], j)) row.theta_deg.push_back(a * 180 / std::numbers::pi);
      row.finger = "?";
      for (const char* name : kFingerNames) {
        if (fe.finger == name) row.finger = name;
      }
      row.confidence = confidences[k][j];
      row.pos_err_mm = fe.position_error_mm;
      row.rot_err_deg = fe.rotation_error_deg;
      row.hyperext = !fe.hyperextended.empty();
      sum_c += row.confidence;
      sum_p += row.pos_err_mm;
      sum_r += row.rot_err_deg;
      // The first finger always sets the minimum, since the default of 0 could not be undercut by
      // a positive confidence. On a tie the earlier finger stays: 0.9, 0.7, 0.7 names the index.
      if (j == 0 || row.confidence < rep.min_confidence) {
        rep.min_confidence = row.confidence;
        rep.min_finger = row.finger;
      }
      rep.fingers.push_back(std::move(row));
    }
    rep.avg_confidence = sum_c / 5;
    rep.avg_pos_err_mm = sum_p / 5;
    rep.avg_rot_err_deg = sum_r / 5;
    section.poses.push_back(std::move(rep));
  }
  return section;
}

}  // namespace ovix::korvel
