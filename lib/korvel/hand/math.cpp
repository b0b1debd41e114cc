/*
 * Implements the rotation conversions used by the kinematics and its Jacobians, with separate
 * branches where the general formulas lose their meaning: at gimbal lock and near zero or half
 * turns.
 */
#include "korvel/hand/math.hpp"

#include <algorithm>
#include <numbers>

namespace ovix::korvel {

Mat3 rot_x(double a) {
  if (a == 0) return Mat3::Identity();
  const double c = std::cos(a), s = std::sin(a);
  Mat3 m;
  m << 1, 0, 0, 0, c, -s, 0, s, c;
  return m;
}

Mat3 rot_y(double a) {
  if (a == 0) return Mat3::Identity();
  const double c = std::cos(a), s = std::sin(a);
  Mat3 m;
  m << c, 0, s, 0, 1, 0, -s, 0, c;
  return m;
}

Mat3 rot_z(double a) {
  if (a == 0) return Mat3::Identity();
  const double c = std::cos(a), s = std::sin(a);
  Mat3 m;
  m << c, -s, 0, s, c, 0, 0, 0, 1;
  return m;
}

Mat3 rpy_matrix(const Vec3& rpy) { return rot_z(rpy.z()) * rot_y(rpy.y()) * rot_x(rpy.x()); }

Vec3 matrix_rpy(const Mat3& q) {
  if (std::abs(q(2, 0)) < 1) {
    const double pitch = -std::asin(q(2, 0));
    // Here cos(pitch) is positive, so dividing by it keeps the quadrant of both `atan2` calls.
    const double c = std::cos(pitch);
    return {std::atan2(q(2, 1) / c, q(2, 2) / c), pitch, std::atan2(q(1, 0) / c, q(0, 0) / c)};
  }
  if (q(2, 0) <= -1) return {std::atan2(q(0, 1), q(0, 2)), std::numbers::pi / 2, 0};
  return {-std::atan2(q(0, 1), -q(0, 2)), -std::numbers::pi / 2, 0};
}

Mat3 skew(const Vec3& v) {
  Mat3 m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

Vec3 rotation_log(const Mat3& r) {
  // Rounding can push the cosine slightly past ±1, where `acos` would return NaN.
  const double c = std::clamp((r(0, 0) + r(1, 1) + r(2, 2) - 1) / 2, -1.0, 1.0);
  const double theta = std::acos(c);
  if (std::abs(theta) < 1e-10) return Vec3::Zero();
  if (theta > std::numbers::pi - 1e-6) {
    const Mat3 b = r + Mat3::Identity();
    const double n0 = b.col(0).squaredNorm(), n1 = b.col(1).squaredNorm(),
                 n2 = b.col(2).squaredNorm();
    const int k = (n2 > n0 && n2 > n1) ? 2 : (n1 > n0 ? 1 : 0);
    const double n = b.col(k).norm();
    if (n < 1e-12) return Vec3::Zero();
    return b.col(k) / n * theta;
  }
  return theta / (2 * std::sin(theta)) *
         Vec3(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
}

Eigen::Quaterniond rpy_quaternion(const Vec3& rpy) {
  const double sr = std::sin(rpy.x() / 2), cr = std::cos(rpy.x() / 2);
  const double sp = std::sin(rpy.y() / 2), cp = std::cos(rpy.y() / 2);
  const double sy = std::sin(rpy.z() / 2), cy = std::cos(rpy.z() / 2);
  // Eigen's constructor takes w first, then x, y, z.
  return Eigen::Quaterniond(sr * sp * sy + cr * cp * cy, sr * cp * cy - cr * sp * sy,
                            cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy);
}

Mat3 quaternion_matrix(double w, double x, double y, double z) {
  Mat3 m;
  // No division by the squared norm happens here, so a quaternion of length 2 would give a matrix
  // scaled by 4.
  m << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
      w * w - x * x + y * y - z * z, 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
      w * w - x * x - y * y + z * z;
  return m;
}

}  // namespace ovix::korvel
