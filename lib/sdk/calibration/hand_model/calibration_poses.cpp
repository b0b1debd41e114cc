/*
 * Judges one frame of finger poses against a list of geometric checks. Control runs from
 * evaluate_pose_checks to check_passes, which switches on the kind of check, guards the finger
 * indices, measures a distance, angle or coordinate and compares it with the limits. Orientations
 * take one path: raw quaternion, unit quaternion, rotation matrix, then roll, pitch and yaw in
 * degrees. Stored rpy ranges describe a left hand and are mirrored just before they are compared.
 * A failing check leaves a debug log line as its only side effect.
 */
#include "sdk/calibration/hand_model/calibration_poses.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/log/log.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kPosesTarget = "ovix_sdk::execute::executors::calibrate::poses";
constexpr double kRadToDeg = 57.29577951308232;

// The unit quaternion of a pose, divided by its norm (a zero quaternion gives NaN entries).
Eigen::Quaterniond unit_quaternion(const core::EmfPose& pose) noexcept {
  const auto& q = pose.pose.orientation;
  Eigen::Vector4d c(q.x, q.y, q.z, q.w);
  c /= c.norm();
  // Eigen's constructor takes w first, while c holds x, y, z, w, so c[3] leads.
  return Eigen::Quaterniond(c[3], c[0], c[1], c[2]);
}

// Expands the quaternion into a rotation matrix. This form is a pure rotation only for a unit
// quaternion, so callers normalize first. Each term is a product of two components, so q and -q
// give the same matrix.
Eigen::Matrix3d rotation_of(const Eigen::Quaterniond& q) noexcept {
  const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
  Eigen::Matrix3d r;
  r << w * w + x * x - y * y - z * z, 2 * (x * y - z * w), 2 * (x * z + y * w),  //
      2 * (x * y + z * w), w * w - x * x + y * y - z * z, 2 * (y * z - x * w),   //
      2 * (x * z - y * w), 2 * (y * z + x * w), w * w - x * x - y * y + z * z;
  return r;
}

Rpy rpy_of(const Eigen::Matrix3d& r) noexcept {
  double roll = 0, pitch = 0, yaw = 0;
  // r(2, 0) is -sin(pitch). The strict test keeps asin in its domain and the cosine below away
  // from zero. A NaN compares false here and in the next test, so it ends in the last branch.
  if (std::abs(r(2, 0)) < 1.0) {
    pitch = -std::asin(r(2, 0));
    const double c = std::cos(pitch);
    // Pitch lies within ±90 degrees here, so c is positive and dividing by it keeps the quadrant
    // that atan2 finds.
    roll = std::atan2(r(2, 1) / c, r(2, 2) / c);
    yaw = std::atan2(r(1, 0) / c, r(0, 0) / c);
  } else if (r(2, 0) <= -1.0) {
    // At pitch +90 roll and yaw turn about the same axis, and the matrix holds only roll - yaw.
    // Yaw stays 0 and roll takes the whole difference.
    pitch = std::numbers::pi / 2;
    roll = std::atan2(r(0, 1), r(0, 2));
  } else {
    // At pitch -90 the matrix holds only roll + yaw, which again goes into roll. NaN input also
    // arrives here and yields pitch -90, roll NaN and yaw 0.
    pitch = -std::numbers::pi / 2;
    roll = -std::atan2(r(0, 1), -r(0, 2));
  }
  return {static_cast<float>(roll * kRadToDeg), static_cast<float>(pitch * kRadToDeg),
          static_cast<float>(yaw * kRadToDeg)};
}

// A value fails only when strictly outside (NaN never fails).
bool outside(float value, const CheckRange& range) noexcept {
  return value < range.min || value > range.max;
}

// Tests roll, pitch and yaw in that order and logs the first one that is out of range. With
// relative false, b is not used.
bool rpy_within(const char* prefix, std::uint8_t a, std::uint8_t b, bool relative,
                const Rpy& angles, const RpyRanges& ranges) noexcept {
  const struct {
    const char* name;
    float value;
    const std::optional<CheckRange>& range;
  } axes[] = {{"roll", angles.roll, ranges.roll},
              {"pitch", angles.pitch, ranges.pitch},
              {"yaw", angles.yaw, ranges.yaw}};
  for (const auto& axis : axes) {
    // An absent range leaves its axis unconstrained.
    if (!axis.range || !outside(axis.value, *axis.range)) continue;
    if (relative) {
      OVIX_LOG_DEBUG(kPosesTarget, "{} failed: ({}->{}) {}={:.1f} not in [{:.1f}, {:.1f}]", prefix,
                     a, b, axis.name, axis.value, axis.range->min, axis.range->max);
    } else {
      OVIX_LOG_DEBUG(kPosesTarget, "{} failed: finger {} {}={:.1f} not in [{:.1f}, {:.1f}]", prefix,
                     a, axis.name, axis.value, axis.range->min, axis.range->max);
    }
    return false;
  }
  return true;
}

bool check_passes(const PoseCheck& check, const core::EmfPoseArray& frame, bool mirror) noexcept {
  const std::size_t len = frame.poses.size();
  switch (check.kind) {
    case PoseCheckKind::FingertipDistance: {
      // A frame may hold fewer poses than the check names, so the indices are tested before the
      // subscripts. A missing finger fails the check.
      if (check.a >= len || check.b >= len) {
        OVIX_LOG_DEBUG(kPosesTarget,
                       "FingertipDistance: finger index out of range (a={}, b={}, len={})", check.a,
                       check.b, len);
        return false;
      }
      const float d = fingertip_distance(frame.poses[check.a], frame.poses[check.b]);
      // Only the upper limit is tested, and a distance equal to it passes.
      if (d > check.range.max) {
        OVIX_LOG_DEBUG(kPosesTarget,
                       "FingertipDistance failed: fingers ({}, {}) dist={:.4f}m > max={:.4f}m",
                       check.a, check.b, d, check.range.max);
        return false;
      }
      return true;
    }
    case PoseCheckKind::OrientationRpy: {
      // One mirrored set serves all the listed fingers, so it is computed once before the loop.
      const RpyRanges ranges = mirror_rpy_ranges(check.roll, check.pitch, check.yaw, mirror);
      // fingers() stops at finger_count, which keeps filler entries out. kFourFingers ends in a 0
      // that would otherwise mean the thumb. A count of 0 passes.
      for (std::uint8_t f : check.fingers()) {
        if (f >= len) {
          OVIX_LOG_DEBUG(kPosesTarget,
                         "OrientationRpy: finger index out of range (finger={}, len={})", f, len);
          return false;
        }
        if (!rpy_within("OrientationRpy", f, 0, false, finger_rpy(frame.poses[f]), ranges))
          return false;
      }
      return true;
    }
    case PoseCheckKind::RelativeOrientationRpy: {
      if (check.a >= len || check.b >= len) {
        OVIX_LOG_DEBUG(kPosesTarget,
                       "RelativeOrientationRpy: finger index out of range (a={}, b={}, len={})",
                       check.a, check.b, len);
        return false;
      }
      const RpyRanges ranges = mirror_rpy_ranges(check.roll, check.pitch, check.yaw, mirror);
      return rpy_within("RelativeOrientationRpy", check.a, check.b, true,
                        relative_rpy(frame.poses[check.a], frame.poses[check.b]), ranges);
    }
    case PoseCheckKind::FingerAxisAngle: {
      if (check.a >= len || check.b >= len) {
        OVIX_LOG_DEBUG(kPosesTarget,
                       "FingerAxisAngle: finger index out of range (a={}, b={}, len={})", check.a,
                       check.b, len);
        return false;
      }
      const float angle = finger_axis_angle(frame.poses[check.a], frame.poses[check.b]);
      if (outside(angle, check.range)) {
        OVIX_LOG_DEBUG(kPosesTarget,
                       "FingerAxisAngle failed: ({}->{}) angle={:.1f} not in [{:.1f}, {:.1f}]",
                       check.a, check.b, angle, check.range.min, check.range.max);
        return false;
      }
      return true;
    }
    case PoseCheckKind::PositionRange: {
      // The axis is guarded along with the finger because it subscripts the position directly. The
      // range is used as stored, for either hand.
      if (check.a >= len || check.axis > 2) {
        OVIX_LOG_DEBUG(kPosesTarget,
                       "PositionRange: index out of range (finger={}, axis={}, len={})", check.a,
                       check.axis, len);
        return false;
      }
      const float value = frame.poses[check.a].pose.position[check.axis];
      if (outside(value, check.range)) {
        OVIX_LOG_DEBUG(kPosesTarget,
                       "PositionRange failed: finger {} axis {} val={:.4f} not in [{:.4f}, {:.4f}]",
                       check.a, check.axis, value, check.range.min, check.range.max);
        return false;
      }
      return true;
    }
  }
  // Reached only if kind holds a value outside the enumerators; such a check fails.
  return false;
}

}  // namespace

std::string_view finger_name(std::uint8_t finger) noexcept {
  static constexpr std::string_view kNames[] = {"thumb", "index", "middle", "ring", "pinky"};
  return finger < 5 ? kNames[finger] : std::string_view("unknown");
}

const CalibrationPoseSpec* find_calibration_pose(std::string_view name) noexcept {
  // Exact, case-sensitive linear search. The result points into the constant table, so it stays
  // valid for the whole program and must not be freed.
  for (const CalibrationPoseSpec& pose : kCalibrationPoses) {
    if (pose.name == name) return &pose;
  }
  return nullptr;
}

RpyRanges mirror_rpy_ranges(std::optional<CheckRange> roll, std::optional<CheckRange> pitch,
                            std::optional<CheckRange> yaw, bool mirror) noexcept {
  if (!mirror) return {roll, pitch, yaw};
  auto flip = [](std::optional<CheckRange> r) -> std::optional<CheckRange> {
    if (!r) return r;
    // Negation reverses the order of the bounds, so they swap to keep min below max: [-40, 35]
    // becomes [-35, 40].
    return CheckRange{-r->max, -r->min};
  };
  return {flip(roll), pitch, flip(yaw)};
}

Rpy finger_rpy(const core::EmfPose& pose) noexcept {
  return rpy_of(rotation_of(unit_quaternion(pose)));
}

Rpy relative_rpy(const core::EmfPose& a, const core::EmfPose& b) noexcept {
  // For a unit quaternion the conjugate is the inverse, so this is a's inverse times b and a
  // rotation common to both fingers cancels. Yaw 30 against yaw 50 gives 20.
  const Eigen::Quaterniond rel = unit_quaternion(a).conjugate() * unit_quaternion(b);
  return rpy_of(rotation_of(rel));
}

float fingertip_distance(const core::EmfPose& a, const core::EmfPose& b) noexcept {
  const auto& p = a.pose.position;
  const auto& q = b.pose.position;
  const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

float finger_axis_angle(const core::EmfPose& a, const core::EmfPose& b) noexcept {
  // Column 2 of a rotation matrix is the finger's own z axis expressed in the frame of the pose.
  const Eigen::Vector3d za = rotation_of(unit_quaternion(a)).col(2);
  const Eigen::Vector3d zb = rotation_of(unit_quaternion(b)).col(2);
  // Rounding can push the dot product of two parallel unit vectors slightly past 1, where acos
  // would return NaN, and a NaN angle passes the range test.
  const double dot = std::clamp(za.dot(zb), -1.0, 1.0);
  return static_cast<float>(std::acos(dot) * kRadToDeg);
}

bool evaluate_pose_checks(std::span<const PoseCheck> checks, const core::EmfPoseArray& frame,
                          bool mirror) noexcept {
  for (const PoseCheck& check : checks) {
    if (!check_passes(check, frame, mirror)) return false;
  }
  return true;
}

}  // namespace ovix::sdk
