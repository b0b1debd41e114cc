#pragma once

// Small geometry of the viewer's scene: checks and centres of point sets, quaternion and 4x4
// helpers (single precision, rotations as (x, y, z, w)).

#include <array>
#include <span>

#include "viz/types.hpp"

namespace ovix::cli::viz {

using ovix::viz::Quat;
using ovix::viz::Vec3;
/// Column-major 4x4 transform: m[column][row].
using Mat4 = std::array<std::array<float, 4>, 4>;

bool vec3_is_finite(const Vec3& v);

/// The point at which a pad's resultant is drawn: the mean of the points closest (in x-y) to the
/// centre of their x-y bounding box, within a small tolerance. (0, 0, 0) for no points.
Vec3 grid_centre_point(std::span<const Vec3> points);

Vec3 rotate(const Quat& q, const Vec3& v);
/// a * b (apply b first).
Quat quat_mul(const Quat& a, const Quat& b);
float norm(const Vec3& v);
/// The rotation Rz(yaw) * Ry(pitch) * Rx(roll) as (x, y, z, w), from half-angle sines and
/// cosines in single precision.
Quat rpy_to_quat(float roll, float pitch, float yaw);

Mat4 mat4_identity();
Mat4 mat4_mul(const Mat4& a, const Mat4& b);
Vec3 transform_point(const Mat4& m, const Vec3& p);
Vec3 transform_vector(const Mat4& m, const Vec3& v);
/// Translation, rotation (unit quaternion) and per-axis scale of an affine transform.
struct Decomposed {
  Vec3 translation{};
  Quat rotation{0, 0, 0, 1};
  Vec3 scale{1, 1, 1};
};
Decomposed decompose(const Mat4& m);
/// Rotation about a unit axis by `angle` radians, as a 4x4.
Mat4 axis_angle(const Vec3& axis, float angle);
Mat4 from_translation_rotation(const Vec3& t, const Quat& q);

}  // namespace ovix::cli::viz
