/*
 * Does the small float maths that places things in the scene: picking a centre among points,
 * quaternion products and rotations, and building, applying and splitting 4x4 transforms. The
 * functions keep no state. Matrices are stored by column, m[column][row], with the translation in
 * m[3], and quaternions as (x, y, z, w). The rotation functions expect unit quaternions and unit
 * axes and do not normalise them.
 */
#include "commands/viz/scene/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ovix::cli::viz {

bool vec3_is_finite(const Vec3& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

Vec3 grid_centre_point(std::span<const Vec3> points) {
  if (points.empty()) return {0, 0, 0};
  float min_x = points[0][0], max_x = points[0][0], min_y = points[0][1], max_y = points[0][1];
  // std::min and std::max keep their first argument when the second is NaN, so a NaN in a later
  // point does not widen the box.
  for (const auto& p : points) {
    min_x = std::min(min_x, p[0]);
    max_x = std::max(max_x, p[0]);
    min_y = std::min(min_y, p[1]);
    max_y = std::max(max_y, p[1]);
  }
  const float cx = (min_x + max_x) * 0.5f;
  const float cy = (min_y + max_y) * 0.5f;
  auto d2 = [&](const Vec3& p) {
    const float dx = p[0] - cx, dy = p[1] - cy;
    return dx * dx + dy * dy;
  };
  float best = std::numeric_limits<float>::infinity();
  for (const auto& p : points) {
    const float d = d2(p);
    if (!std::isnan(d)) best = std::min(best, d);
  }
  // The tolerance scales with the squared distance, with a floor for when a point sits on the
  // centre and best is 0. With best = 2 it is 0.0002.
  const float tolerance = std::max(best * 0.0001f, 1.1920929e-7f);
  double sx = 0, sy = 0, sz = 0;
  std::size_t n = 0;
  for (const auto& p : points) {
    if (d2(p) <= best + tolerance) {
      sx += p[0];
      sy += p[1];
      sz += p[2];
      ++n;
    }
  }
  // n is 0 when no distance is a number, as for a single point with a NaN x; this avoids 0 / 0.
  if (n == 0) return {0, 0, 0};
  return {static_cast<float>(sx / n), static_cast<float>(sy / n), static_cast<float>(sz / n)};
}

Quat quat_mul(const Quat& a, const Quat& b) {
  const float ax = a[0], ay = a[1], az = a[2], aw = a[3];
  const float bx = b[0], by = b[1], bz = b[2], bw = b[3];
  return {aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
          aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz};
}

Vec3 rotate(const Quat& q, const Vec3& v) {
  // v' = v + 2w (u x v) + 2 u x (u x v), u the vector part.
  const Vec3 u{q[0], q[1], q[2]};
  const float w = q[3];
  const Vec3 c{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  const Vec3 cc{u[1] * c[2] - u[2] * c[1], u[2] * c[0] - u[0] * c[2], u[0] * c[1] - u[1] * c[0]};
  // Holds for a unit q only. A quarter turn about z, (0, 0, 0.7071, 0.7071), takes (1, 0, 0) to
  // (0, 1, 0).
  return {v[0] + 2 * (w * c[0] + cc[0]), v[1] + 2 * (w * c[1] + cc[1]),
          v[2] + 2 * (w * c[2] + cc[2])};
}

float norm(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

Mat4 mat4_identity() {
  Mat4 m{};
  for (int i = 0; i < 4; ++i) m[i][i] = 1;
  return m;
}

Mat4 mat4_mul(const Mat4& a, const Mat4& b) {
  Mat4 r{};
  for (int c = 0; c < 4; ++c) {
    for (int row = 0; row < 4; ++row) {
      float s = 0;
      // Row of a times column of b, so the product applies b first, as quat_mul does.
      for (int k = 0; k < 4; ++k) s += a[k][row] * b[c][k];
      r[c][row] = s;
    }
  }
  return r;
}

Vec3 transform_point(const Mat4& m, const Vec3& p) {
  Vec3 r{};
  for (int row = 0; row < 3; ++row) {
    // The bottom row is not read and nothing is divided by w, so m must be affine.
    r[row] = m[0][row] * p[0] + m[1][row] * p[1] + m[2][row] * p[2] + m[3][row];
  }
  return r;
}

Vec3 transform_vector(const Mat4& m, const Vec3& v) {
  Vec3 r{};
  // Leaves out m[3]: directions turn and scale but do not move.
  for (int row = 0; row < 3; ++row) r[row] = m[0][row] * v[0] + m[1][row] * v[1] + m[2][row] * v[2];
  return r;
}

Decomposed decompose(const Mat4& m) {
  Decomposed d;
  d.translation = {m[3][0], m[3][1], m[3][2]};
  float r[3][3];
  for (int c = 0; c < 3; ++c) {
    const Vec3 col{m[c][0], m[c][1], m[c][2]};
    const float s = norm(col);
    d.scale[c] = s;
    // A column of length 0 stays zero instead of becoming NaN through a division by 0.
    for (int row = 0; row < 3; ++row) r[row][c] = s > 0 ? col[row] / s : 0;
  }
  // Rotation matrix to quaternion (Shepperd).
  const float trace = r[0][0] + r[1][1] + r[2][2];
  Quat q;
  // The four cases keep the divisor s away from 0: for a proper rotation it is at least 2. A half
  // turn about y has the diagonal (-1, 1, -1) and trace -1, takes the y case with s = 4 and gives
  // (0, 1, 0, 0).
  if (trace > 0) {
    const float s = std::sqrt(trace + 1.0f) * 2;
    q = {(r[2][1] - r[1][2]) / s, (r[0][2] - r[2][0]) / s, (r[1][0] - r[0][1]) / s, 0.25f * s};
  } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const float s = std::sqrt(1.0f + r[0][0] - r[1][1] - r[2][2]) * 2;
    q = {0.25f * s, (r[0][1] + r[1][0]) / s, (r[0][2] + r[2][0]) / s, (r[2][1] - r[1][2]) / s};
  } else if (r[1][1] > r[2][2]) {
    const float s = std::sqrt(1.0f + r[1][1] - r[0][0] - r[2][2]) * 2;
    q = {(r[0][1] + r[1][0]) / s, 0.25f * s, (r[1][2] + r[2][1]) / s, (r[0][2] - r[2][0]) / s};
  } else {
    const float s = std::sqrt(1.0f + r[2][2] - r[0][0] - r[1][1]) * 2;
    q = {(r[0][2] + r[2][0]) / s, (r[1][2] + r[2][1]) / s, 0.25f * s, (r[1][0] - r[0][1]) / s};
  }
  d.rotation = q;
  return d;
}

Mat4 axis_angle(const Vec3& a, float angle) {
  const float c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  const float x = a[0], y = a[1], z = a[2];
  Mat4 m = mat4_identity();
  // Columns.
  m[0] = {t * x * x + c, t * x * y + s * z, t * x * z - s * y, 0};
  m[1] = {t * x * y - s * z, t * y * y + c, t * y * z + s * x, 0};
  m[2] = {t * x * z + s * y, t * y * z - s * x, t * z * z + c, 0};
  return m;
}

Quat rpy_to_quat(float roll, float pitch, float yaw) {
  const float cr = std::cos(roll / 2), sr = std::sin(roll / 2);
  const float cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
  const float cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
  return {sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
          cr * cp * cy + sr * sp * sy};
}

Mat4 from_translation_rotation(const Vec3& t, const Quat& q) {
  Mat4 m = mat4_identity();
  // The images of the three axes are the columns of the rotation.
  const Vec3 ex = rotate(q, {1, 0, 0}), ey = rotate(q, {0, 1, 0}), ez = rotate(q, {0, 0, 1});
  m[0] = {ex[0], ex[1], ex[2], 0};
  m[1] = {ey[0], ey[1], ey[2], 0};
  m[2] = {ez[0], ez[1], ez[2], 0};
  m[3] = {t[0], t[1], t[2], 1};
  return m;
}

}  // namespace ovix::cli::viz
