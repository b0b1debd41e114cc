/*
 * Builds the geometry of force arrows: a cylinder entry for the shaft and a cone mesh for the
 * head. `append_arrow_glyph` adds the same number of entries for every arrow, even one of zero
 * length. `cone_triangle_indices` relies on this, as it derives the triangles from the cone count
 * alone. The vertex order in one function and the index offsets in the other must change together.
 */
#include "commands/viz/scene/arrows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ovix::cli::viz {

// Room is added to the present size, so this also works on glyphs that already hold arrows.
void ArrowGlyphs::reserve(std::size_t arrows) {
  cylinder_lengths.reserve(cylinder_lengths.size() + arrows);
  cylinder_radii.reserve(cylinder_radii.size() + arrows);
  cylinder_centres.reserve(cylinder_centres.size() + arrows);
  cylinder_rotations.reserve(cylinder_rotations.size() + arrows);
  cylinder_colours.reserve(cylinder_colours.size() + arrows);
  cone_positions.reserve(cone_positions.size() + arrows * kConeVertices);
  cone_normals.reserve(cone_normals.size() + arrows * kConeVertices);
  cone_colours.reserve(cone_colours.size() + arrows * kConeVertices);
}

void append_arrow_glyph(ArrowGlyphs& out, const Vec3& p, const Vec3& v, const Rgba& colour,
                        float shaft_radius, float cone_radius, float cone_length) {
  const float length = norm(v);
  // Direction for a vector too short to normalise; its radii become zero below, so the arrow is
  // still appended but has no width.
  Vec3 d{0, 0, 1};
  float shaft = length;
  if (length > 1.1920929e-7f) {
    d = {v[0] / length, v[1] / length, v[2] / length};
    // The head takes at most three quarters of the arrow. With a `cone_length` of 0.03, a length
    // of 0.1 leaves a shaft of 0.07, and a length of 0.02 leaves 0.005.
    shaft = length - std::min(cone_length, 0.75f * length);
  } else {
    shaft_radius = 0;
    cone_radius = 0;
  }
  const auto along = [&](float k) {
    return Vec3{p[0] + d[0] * k, p[1] + d[1] * k, p[2] + d[2] * k};
  };

  Quat rotation;
  if (d[2] > 0.99999976f) {
    rotation = {0, 0, 0, 1};
  } else if (d[2] < -0.99999976f) {
    // A half turn about Y. The general formula would divide by a norm close to zero here.
    rotation = {0, 1, 0, 0};
  } else {
    // The cross product of +Z and `d`, with 1 plus their dot product as the scalar, stored last.
    // For `d` = (1, 0, 0) it gives (0, 1, 0, 1), normalised to a quarter turn about Y.
    const Quat q{-d[1], d[0], 0, 1 + d[2]};
    const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    rotation = {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
  }
  out.cylinder_lengths.push_back(shaft);
  out.cylinder_radii.push_back(shaft_radius);
  out.cylinder_centres.push_back(along(shaft * 0.5f));
  out.cylinder_rotations.push_back(rotation);
  out.cylinder_colours.push_back(colour);

  const Vec3 base = along(shaft);
  const Vec3 tip{p[0] + v[0], p[1] + v[1], p[2] + v[2]};
  const float height = norm(Vec3{tip[0] - base[0], tip[1] - base[1], tip[2] - base[2]});
  const float r = cone_radius;

  // A basis perpendicular to d (branch-free, sign from the sign bit of d.z).
  const float x = d[0], y = d[1], z = d[2];
  const float s = std::signbit(z) ? -1.0f : 1.0f;
  // `s` has the sign of `z`, so the divisor's magnitude is at least 1.
  const float a = -1.0f / (s + z);
  const float k = x * y * a;
  const Vec3 e1{1 + s * x * x * a, s * k, -s * x};
  const Vec3 e2{k, s + y * y * a, -y};

  Vec3 ring[16];
  Vec3 side[16];
  for (int i = 0; i < 16; ++i) {
    const float theta = static_cast<float>(i) * 6.2831855f * 0.0625f;
    const float c = std::cos(theta), sn = std::sin(theta);
    const Vec3 rho{c * e1[0] + sn * e2[0], c * e1[1] + sn * e2[1], c * e1[2] + sn * e2[2]};
    ring[i] = {base[0] + r * rho[0], base[1] + r * rho[1], base[2] + r * rho[2]};
    // Perpendicular to the slope from ring to tip, `height * d - r * rho`: the two products cancel
    // in the dot product.
    const Vec3 n{height * rho[0] + r * d[0], height * rho[1] + r * d[1],
                 height * rho[2] + r * d[2]};
    const float inv = 1.0f / norm(n);
    // A zero-length arrow has neither height nor radius, so the inverse is infinite and the normal
    // is set to zero.
    if (std::isfinite(inv) && inv > 0) {
      side[i] = {n[0] * inv, n[1] * inv, n[2] * inv};
    } else {
      side[i] = {0, 0, 0};
    }
  }
  const Vec3 minus_d{-d[0], -d[1], -d[2]};
  // Layout of a cone: 0 to 15 the ring with side normals, 16 the tip, 17 to 32 the ring again with
  // the base normal, 33 the base centre. The ring is doubled because a vertex carries one normal.
  for (int i = 0; i < 16; ++i) {
    out.cone_positions.push_back(ring[i]);
    out.cone_normals.push_back(side[i]);
  }
  out.cone_positions.push_back(tip);
  out.cone_normals.push_back(d);
  for (int i = 0; i < 16; ++i) {
    out.cone_positions.push_back(ring[i]);
    out.cone_normals.push_back(minus_d);
  }
  out.cone_positions.push_back(base);
  out.cone_normals.push_back(minus_d);
  out.cone_colours.insert(out.cone_colours.end(), kConeVertices, colour);
}

VizResult<std::vector<std::array<std::uint32_t, 3>>> cone_triangle_indices(std::uint64_t n) {
  // Tests the highest index, 34 n - 1; `n > 0` keeps the subtraction from wrapping. 126,322,567
  // cones pass and one more is refused.
  if (n > 0 && kConeVertices * n - 1 > std::numeric_limits<std::uint32_t>::max()) {
    return fail(VizError{"cone vertex count fits u32"});
  }
  std::vector<std::array<std::uint32_t, 3>> out;
  out.reserve(n * kConeTriangles);
  for (std::uint64_t cone = 0; cone < n; ++cone) {
    const auto b = static_cast<std::uint32_t>(cone * kConeVertices);
    for (std::uint32_t j = 0; j < 16; ++j) {
      // The modulo closes the ring: `j` = 15 joins vertices 15 and 0 to the tip.
      out.push_back({b + j, b + (j + 1) % 16, b + 16});
      // Ring order is reversed against the side triangle, so that the base faces outwards, away
      // from the tip.
      out.push_back({b + 33, b + 17 + (j + 1) % 16, b + 17 + j});
    }
  }
  return out;
}

}  // namespace ovix::cli::viz
