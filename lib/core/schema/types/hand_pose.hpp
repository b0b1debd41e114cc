#pragma once

// Hand pose types computed from the glove: finger joint angles (plain and fused), the hand skeleton
// and the fingertip poses. Fingers are counted thumb, index, middle, ring, pinky (0 to 4); angles
// are radians.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/schema/fields.hpp"
#include "core/schema/geometry.hpp"

namespace ovix::core {

/// The joint angles of one finger (nested only).
struct FingerJointAngles {
  /// The finger's joint angles in radians: thumb cmc_rot, cmc_flex, cmc_abd, mcp, ip; other
  /// fingers mcp_flex, mcp_abd, pip, dip and 0 (no fifth joint).
  std::array<double, 5> angles{};
  /// Confidence of the angles, from 0 to 1.
  double confidence = 0;
};
OVIX_FIELDS(FingerJointAngles, angles, confidence);

/// The joint angles of the whole hand at one time.
struct HandJointAngles {
  static constexpr SchemaId kSchemaId = 0x8005;
  /// Copied whole from the `EmfPoseArray` that the angles were solved from (sequence number, time
  /// and frame name).
  FrameHeader header;
  /// One entry per finger; the program writes five, thumb to pinky.
  std::vector<FingerJointAngles> fingers;
};
OVIX_FIELDS(HandJointAngles, header, fingers);

/// The joint angles of one finger with a fusion state (nested only).
struct FusedFingerJointAngles {
  /// Joint angles in radians, as in `FingerJointAngles`.
  std::array<double, 5> angles{};
  /// Confidence of the angles, from 0 to 1.
  double confidence = 0;
  /// Fusion state code of the finger, set by the glove's fusion.
  std::uint8_t state = 0;
};
OVIX_FIELDS(FusedFingerJointAngles, angles, confidence, state);

/// The fused joint angles of the whole hand.
struct FusedHandJointAngles {
  static constexpr SchemaId kSchemaId = 0x8008;
  /// The header of the joint-angle frame that was fused.
  FrameHeader header;
  /// One entry per finger, thumb to pinky.
  std::vector<FusedFingerJointAngles> fingers;
};
OVIX_FIELDS(FusedHandJointAngles, header, fingers);

/// One named joint of the hand skeleton (nested only).
struct SkeletonJoint {
  /// Name of the joint.
  std::string name;
  /// Pose of the joint in the skeleton's frame.
  Pose pose;
  /// Confidence of the pose, from 0 to 1.
  float confidence = 0;
};
OVIX_FIELDS(SkeletonJoint, name, pose, confidence);

/// The hand skeleton at one time.
struct HandSkeleton {
  static constexpr SchemaId kSchemaId = 0x8006;
  /// Sequence number and time of the forward-kinematics result the skeleton was taken from; the
  /// frame is the wrist frame of the hand side, "l_wrist" or "r_wrist".
  FrameHeader header;
  /// The joints; the glove writes 21: "wrist", then thumb_cmc, thumb_mcp, thumb_ip, thumb_tip,
  /// then mcp, pip, dip and tip of index_finger, middle_finger, ring_finger and pinky.
  std::vector<SkeletonJoint> joints;
};
OVIX_FIELDS(HandSkeleton, header, joints);

/// The pose of one fingertip (nested only).
struct FingertipPose {
  /// Pose of the fingertip in the frame of the enclosing message.
  Pose pose;
  /// Confidence of the pose, from 0 to 1; the finger's joint-angle confidence.
  float confidence = 0;
};
OVIX_FIELDS(FingertipPose, pose, confidence);

/// The poses of all fingertips at one time.
struct FingertipPoses {
  static constexpr SchemaId kSchemaId = 0x8003;
  /// Sequence number and time of the forward-kinematics result; the frame is the wrist frame of the
  /// hand side, "l_wrist" or "r_wrist".
  FrameHeader header;
  /// One pose per finger, thumb to pinky; an entry beyond the fifth carries confidence 0.
  std::vector<FingertipPose> poses;
};
OVIX_FIELDS(FingertipPoses, header, poses);

}  // namespace ovix::core
