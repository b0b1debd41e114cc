#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "korvel/fit/pose.hpp"
#include "korvel/fit/weights.hpp"
#include "korvel/fk/urdf_fk.hpp"
#include "korvel/hand/hand_model.hpp"
#include "korvel/urdf/joint_limits.hpp"

namespace ovix::korvel {

inline constexpr double kDegreesPerRadian = 57.29577951308232;

struct FingerEvaluation {
  std::string finger;                      ///< "thumb", "index", "middle", "ring", "pinky"
  std::vector<double> theta_deg;           ///< 5 for the thumb, 4 otherwise
  std::vector<std::size_t> hyperextended;  ///< examined joints below their lower limit
  std::optional<std::vector<double>> reference_deg;
  double position_error_mm = 0;  ///< chain coil to observed coil
  double rotation_error_deg = 0;
  Vec3 measured_mm = Vec3::Zero();
  Vec3 fk_mm = Vec3::Zero();
};

struct PoseEvaluation {
  std::optional<double> pinch_distance_mm;  ///< thumb tip to target tip, pinch poses only
  std::string pose;
  std::array<FingerEvaluation, 5> fingers;
  double position_rms_mm = 0;
  double rotation_rms_deg = 0;
  std::size_t hyperextension_count = 0;
  double hyperextension_worst = 0;  ///< degrees, ≤ 0
  double pose_cost = 0;
};

/// Counts the examined flexion joints (thumb mcp and ip; mcp_flex, pip and dip of the
/// others) strictly below their lower limit; the most negative such angle (0 if none is
/// negative), in degrees.
std::pair<std::size_t, double> hyperextension_summary(std::span<const double> theta,
                                                      const JointLimitTable& limits);

/// Evaluates every pose with its 21 angles through the chain model of a tx-base description.
std::vector<PoseEvaluation> evaluate_poses(UrdfFk& chains, const HandModel& model,
                                           const std::vector<CalibrationPose>& poses,
                                           const std::vector<std::array<double, 21>>& angles,
                                           const CostWeights& weights,
                                           const JointLimitTable& limits);
/// The same, loading the description from a file (a load failure is a broken invariant:
/// "URDF load failed in evaluate_poses: …").
std::vector<PoseEvaluation> evaluate_poses(const std::string& urdf_path, const HandModel& model,
                                           const std::vector<CalibrationPose>& poses,
                                           const std::vector<std::array<double, 21>>& angles,
                                           const CostWeights& weights,
                                           const JointLimitTable& limits);

/// The IK check of the report.
struct IkFingerRow {
  std::vector<double> theta_deg;
  const char* finger = "?";
  double confidence = 0, pos_err_mm = 0, rot_err_deg = 0;
  bool hyperext = false;
};
struct IkPoseReport {
  std::string pose;
  std::vector<IkFingerRow> fingers;
  const char* min_finger = "thumb";
  double avg_confidence = 0, min_confidence = 0, avg_pos_err_mm = 0, avg_rot_err_deg = 0;
};
struct IkSection {
  std::vector<IkPoseReport> poses;
  std::optional<std::string> error;
};

/// Solves every pose from rest with the IK interface built from the wrist-base text and
/// measures the solved angles like `evaluate_poses`.
IkSection ik_check(const std::string& urdf_text, const HandModel& model,
                   const std::vector<CalibrationPose>& poses, const CostWeights& weights,
                   const JointLimitTable& limits);

/// The rotation closest to `m` (iterative axis-angle corrections from the identity, at most
/// 100 steps); none when it does not settle on a finite rotation.
std::optional<Mat3> closest_rotation(const Mat3& m);
/// Unit quaternion (x, y, z, w) of a rotation matrix by Shepperd's method.
std::array<double, 4> shepperd_quaternion(const Mat3& r);

}  // namespace ovix::korvel
