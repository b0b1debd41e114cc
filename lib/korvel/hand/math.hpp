#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>

namespace ovix::korvel {

// Fixed-size linear algebra of the hand models. Rotations act on column vectors.

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

/// Right-handed rotation by `a` radians about x, y or z.
Mat3 rot_x(double a);
Mat3 rot_y(double a);
Mat3 rot_z(double a);

/// Rz(yaw)·Ry(pitch)·Rx(roll), the convention of URDF `rpy` attributes.
Mat3 rpy_matrix(const Vec3& rpy);

/// Roll, pitch, yaw of a rotation matrix (inverse of `rpy_matrix`); at |R20| ≥ 1 the
/// gimbal-lock branches set yaw to 0.
Vec3 matrix_rpy(const Mat3& r);

/// Cross-product matrix [v]×: [v]×·u = v × u.
Mat3 skew(const Vec3& v);

/// Rotation vector (axis times angle, radians) of a rotation matrix. Angles below 1e-10 give
/// zero; near a half turn the axis comes from the longest column of R + I.
Vec3 rotation_log(const Mat3& r);

/// The unit quaternion of Rz(yaw)·Ry(pitch)·Rx(roll), from the half-angle products.
Eigen::Quaterniond rpy_quaternion(const Vec3& rpy);

/// Rotation matrix of the quaternion (w, x, y, z), which the caller has normalised.
Mat3 quaternion_matrix(double w, double x, double y, double z);

}  // namespace ovix::korvel
