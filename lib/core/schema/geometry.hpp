#pragma once

// Geometry and frame types: frame header, 3-vectors, the quaternion over f32 and f64, poses,
// coordinate-frame transforms and self-describing point clouds.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/schema/fields.hpp"

namespace ovix::core {

/// Header of every timed message. A message derived from another copies its `seq` and
/// `timestamp_us`.
struct FrameHeader {
  std::uint32_t seq = 0;
  std::uint64_t timestamp_us = 0;  // microseconds
  std::string frame_id;            // coordinate frame of the content ("waist", "l_wrist", ...)
};
OVIX_FIELDS(FrameHeader, seq, timestamp_us, frame_id);

struct Vector3 {
  float x = 0;
  float y = 0;
  float z = 0;
};
OVIX_FIELDS(Vector3, x, y, z);

struct Vector3F64 {
  double x = 0;
  double y = 0;
  double z = 0;
};
OVIX_FIELDS(Vector3F64, x, y, z);

/// Rotation quaternion, vector part first and the scalar `w` last (ROS order).
template <class T = double>
struct Quaternion {
  T x = 0;
  T y = 0;
  T z = 0;
  T w = 0;
};

template <class T>
constexpr auto ovix_record(TypeTag<Quaternion<T>>) {
  return make_record<Quaternion<T>>("Quaternion", field("x", &Quaternion<T>::x),
                                    field("y", &Quaternion<T>::y), field("z", &Quaternion<T>::z),
                                    field("w", &Quaternion<T>::w));
}

inline constexpr std::string_view kQuaternionDescription =
    "四元数（泛型精度）\n\n用于表示三维旋转，兼容 ROS geometry_msgs/Quaternion。 默认类型参数为 "
    "`f64`，`Quaternion<f32>` 用于 `Pose` 和 `FrameTransform`。";

template <>
struct TypeTraits<Quaternion<float>> : DefaultTypeTraits {
  static constexpr std::string_view schema_name = "Quaternion_for_float";
  static constexpr std::string_view module = "ovix_core::schemas::quaternion";
  static constexpr std::string_view description = kQuaternionDescription;
};

template <>
struct TypeTraits<Quaternion<double>> : DefaultTypeTraits {
  static constexpr std::string_view schema_name = "Quaternion_for_double";
  static constexpr std::string_view module = "ovix_core::schemas::quaternion";
  static constexpr std::string_view description = kQuaternionDescription;
};

/// Position (a plain array x, y, z; unit of the producer) and orientation.
struct Pose {
  std::array<float, 3> position{};
  Quaternion<float> orientation;
};
OVIX_FIELDS(Pose, position, orientation);

/// Pose of `child_frame_id` in `parent_frame_id` at one time.
struct FrameTransform {
  std::uint64_t timestamp_us = 0;  // microseconds since the UNIX epoch
  std::string parent_frame_id;
  std::string child_frame_id;
  std::array<float, 3> translation{};
  Quaternion<float> rotation;
};
OVIX_FIELDS(FrameTransform, timestamp_us, parent_frame_id, child_frame_id, translation, rotation);

/// Transforms published together, in the producer's order.
struct FrameTransforms {
  static constexpr SchemaId kSchemaId = 0x8004;
  std::vector<FrameTransform> transforms;
};
OVIX_FIELDS(FrameTransforms, transforms);

/// One named value inside each point of a `PointCloud`.
struct PointField {
  std::string name;
  std::uint32_t offset = 0;  // bytes from the start of a point
  std::uint8_t type = 0;     // data-type code; 7 is a 32-bit IEEE float
};
OVIX_FIELDS(PointField, name, offset, type);

/// Fixed-size points packed one after another, `point_stride` bytes each, little-endian.
struct PointCloud {
  static constexpr SchemaId kSchemaId = 0x8007;
  FrameHeader header;
  std::string frame_id;
  std::uint32_t point_stride = 0;  // bytes
  std::vector<PointField> fields;
  std::vector<std::uint8_t> data;
};
OVIX_FIELDS(PointCloud, header, frame_id, point_stride, fields, data);

}  // namespace ovix::core
