#pragma once

// The SDK's table of calibration poses with their geometric checks, and the evaluator that
// judges one EMF pose frame against a pose. The table is constant data; the evaluator keeps no
// state and allocates nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/schema/types/emf_imu.hpp"

namespace ovix::sdk {

/// A finger is an index into the poses of one EMF pose frame: 0 thumb, 1 index, 2 middle,
/// 3 ring, 4 pinky.
/// "thumb", "index", "middle", "ring", "pinky"; "unknown" above 4.
std::string_view finger_name(std::uint8_t finger) noexcept;

/// An inclusive range.
struct CheckRange {
  float min = 0;
  float max = 0;
  friend constexpr bool operator==(const CheckRange&, const CheckRange&) = default;
};

/// The kind of a pose check; the number is the kind's order.
enum class PoseCheckKind : std::uint8_t {
  FingertipDistance = 0,
  OrientationRpy = 1,
  RelativeOrientationRpy = 2,
  FingerAxisAngle = 3,
  PositionRange = 4,
};

/// One check of a pose. Which members count depends on the kind: `FingertipDistance` uses
/// `a`, `b` and `range.max` (metres); `OrientationRpy` the rpy ranges (degrees) and `fingers`;
/// `RelativeOrientationRpy` the rpy ranges and `a`, `b`; `FingerAxisAngle` `a`, `b` and `range`
/// (degrees); `PositionRange` `a` (the finger), `axis` (0 x, 1 y, 2 z) and `range` (metres).
struct PoseCheck {
  PoseCheckKind kind = PoseCheckKind::FingertipDistance;
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  std::uint8_t axis = 0;
  CheckRange range;
  std::optional<CheckRange> roll;
  std::optional<CheckRange> pitch;
  std::optional<CheckRange> yaw;
  std::array<std::uint8_t, 5> finger_list{};
  std::uint8_t finger_count = 0;

  constexpr std::span<const std::uint8_t> fingers() const {
    return std::span<const std::uint8_t>(finger_list.data(), finger_count);
  }

  static constexpr PoseCheck fingertip_distance(std::uint8_t a, std::uint8_t b, float max) {
    PoseCheck c;
    c.kind = PoseCheckKind::FingertipDistance;
    c.a = a;
    c.b = b;
    c.range = {0, max};
    return c;
  }
  static constexpr PoseCheck finger_axis_angle(std::uint8_t a, std::uint8_t b, float min,
                                               float max) {
    PoseCheck c;
    c.kind = PoseCheckKind::FingerAxisAngle;
    c.a = a;
    c.b = b;
    c.range = {min, max};
    return c;
  }
  static constexpr PoseCheck orientation_rpy(std::array<std::uint8_t, 5> fingers,
                                             std::uint8_t count, std::optional<CheckRange> roll,
                                             std::optional<CheckRange> pitch,
                                             std::optional<CheckRange> yaw) {
    PoseCheck c;
    c.kind = PoseCheckKind::OrientationRpy;
    c.finger_list = fingers;
    c.finger_count = count;
    c.roll = roll;
    c.pitch = pitch;
    c.yaw = yaw;
    return c;
  }
  static constexpr PoseCheck relative_orientation_rpy(std::uint8_t a, std::uint8_t b,
                                                      std::optional<CheckRange> roll,
                                                      std::optional<CheckRange> pitch,
                                                      std::optional<CheckRange> yaw) {
    PoseCheck c;
    c.kind = PoseCheckKind::RelativeOrientationRpy;
    c.a = a;
    c.b = b;
    c.roll = roll;
    c.pitch = pitch;
    c.yaw = yaw;
    return c;
  }
  static constexpr PoseCheck position_range(std::uint8_t finger, std::uint8_t axis, float min,
                                            float max) {
    PoseCheck c;
    c.kind = PoseCheckKind::PositionRange;
    c.a = finger;
    c.axis = axis;
    c.range = {min, max};
    return c;
  }
};

/// One pose of the table: its name, description and checks (ranges of a left hand).
struct CalibrationPoseSpec {
  std::string_view name;
  std::string_view description;
  std::span<const PoseCheck> checks;
};

namespace pose_table {
inline constexpr std::uint8_t kThumb = 0;
inline constexpr std::uint8_t kIndex = 1;
inline constexpr std::uint8_t kMiddle = 2;
inline constexpr std::uint8_t kRing = 3;
inline constexpr std::uint8_t kPinky = 4;
inline constexpr std::array<std::uint8_t, 5> kFourFingers{kIndex, kMiddle, kRing, kPinky, 0};
inline constexpr PoseCheck kThumbToIndexDip[] = {
    PoseCheck::fingertip_distance(kThumb, kIndex, 0.055f),
    PoseCheck::finger_axis_angle(kThumb, kIndex, 50.0f, 95.0f)};
inline constexpr PoseCheck kIndexToThumbEmf[] = {
    PoseCheck::fingertip_distance(kThumb, kIndex, 0.04f)};
inline constexpr PoseCheck kPinchIndex[] = {PoseCheck::fingertip_distance(kThumb, kIndex, 0.05f)};
inline constexpr PoseCheck kPinchMiddle[] = {PoseCheck::fingertip_distance(kThumb, kMiddle, 0.05f)};
inline constexpr PoseCheck kPinchRing[] = {PoseCheck::fingertip_distance(kThumb, kRing, 0.05f)};
inline constexpr PoseCheck kPinchPinky[] = {PoseCheck::fingertip_distance(kThumb, kPinky, 0.05f)};
inline constexpr PoseCheck kFourFingerBend90[] = {
    PoseCheck::orientation_rpy(kFourFingers, 4, CheckRange{-135.0f, -45.0f},
                               CheckRange{-38.0f, 50.0f}, CheckRange{-35.0f, 40.0f})};
inline constexpr PoseCheck kFlatOpen[] = {
    PoseCheck::orientation_rpy(kFourFingers, 4, CheckRange{-40.0f, 35.0f},
                               CheckRange{-30.0f, 40.0f}, CheckRange{-30.0f, 50.0f})};
}  // namespace pose_table

/// The calibration poses the SDK defines, in table order.
inline constexpr std::array<CalibrationPoseSpec, 8> kCalibrationPoses = {{
    {"thumb_to_index_dip", "Thumb vertically pressing index finger DIP base",
     pose_table::kThumbToIndexDip},
    {"index_to_thumb_emf", "Index finger vertically pointing to thumb EMF side",
     pose_table::kIndexToThumbEmf},
    {"pinch_index", "Index fingertip pinching thumb", pose_table::kPinchIndex},
    {"pinch_middle", "Middle fingertip pinching thumb", pose_table::kPinchMiddle},
    {"pinch_ring", "Ring fingertip pinching thumb", pose_table::kPinchRing},
    {"pinch_pinky", "Pinky fingertip pinching thumb", pose_table::kPinchPinky},
    {"four_finger_bend_90", "Four fingers bent 90 degrees", pose_table::kFourFingerBend90},
    {"flat_open", "Fingers together, hand flat", pose_table::kFlatOpen},
}};

/// The table's pose of exactly this name, or nullptr.
const CalibrationPoseSpec* find_calibration_pose(std::string_view name) noexcept;

/// The effective rpy ranges: for a right hand (`mirror`) a present roll or yaw range [lo, hi]
/// becomes [-hi, -lo]; pitch never changes.
struct RpyRanges {
  std::optional<CheckRange> roll;
  std::optional<CheckRange> pitch;
  std::optional<CheckRange> yaw;
};
RpyRanges mirror_rpy_ranges(std::optional<CheckRange> roll, std::optional<CheckRange> pitch,
                            std::optional<CheckRange> yaw, bool mirror) noexcept;

/// The quantities of one frame that the checks test (degrees, metres), narrowed to 32 bits.
struct Rpy {
  float roll = 0;
  float pitch = 0;
  float yaw = 0;
};
/// Roll, pitch and yaw (R = Rz(yaw)·Ry(pitch)·Rx(roll)) of a pose's orientation, in degrees.
Rpy finger_rpy(const core::EmfPose& pose) noexcept;
/// The same of finger b's orientation expressed in finger a's frame.
Rpy relative_rpy(const core::EmfPose& a, const core::EmfPose& b) noexcept;
/// |p_a − p_b| in 32-bit floats.
float fingertip_distance(const core::EmfPose& a, const core::EmfPose& b) noexcept;
/// The angle between the two fingers' z axes, in degrees.
float finger_axis_angle(const core::EmfPose& a, const core::EmfPose& b) noexcept;

/// True when every check passes on the frame (an empty list passes). Stops at the first failing
/// check and then, at debug level, logs why. `mirror` is true for a right hand.
bool evaluate_pose_checks(std::span<const PoseCheck> checks, const core::EmfPoseArray& frame,
                          bool mirror) noexcept;

}  // namespace ovix::sdk
