#pragma once

// Force arrows as a solid cylinder (shaft) and a 34-vertex cone mesh; the cone triangles depend
// only on the number of cones, so they are logged once.

#include <array>
#include <cstdint>
#include <vector>

#include "commands/viz/scene/geometry.hpp"
#include "viz/error.hpp"
#include "viz/types.hpp"

namespace ovix::cli::viz {

using ovix::viz::Rgba;
using ovix::viz::VizError;
using ovix::viz::VizResult;

inline constexpr std::size_t kConeVertices = 34;
inline constexpr std::size_t kConeTriangles = 32;

/// Arrows appended in order: one cylinder and one cone each.
struct ArrowGlyphs {
  std::vector<float> cylinder_lengths;
  std::vector<float> cylinder_radii;
  std::vector<Vec3> cylinder_centres;
  std::vector<Quat> cylinder_rotations;  ///< turns the cylinder's +Z onto the arrow
  std::vector<Rgba> cylinder_colours;
  std::vector<Vec3> cone_positions;
  std::vector<Vec3> cone_normals;
  std::vector<Rgba> cone_colours;
  /// Reserves room for `arrows` arrows.
  void reserve(std::size_t arrows);
};

/// Appends the arrow from `p` along `v` (metres).
void append_arrow_glyph(ArrowGlyphs& out, const Vec3& p, const Vec3& v, const Rgba& colour,
                        float shaft_radius, float cone_radius, float cone_length);

/// 32 n triangles for n cones laid out as `append_arrow_glyph` lays them; refused with
/// "cone vertex count fits u32" when 34 n - 1 does not fit in 32 bits.
VizResult<std::vector<std::array<std::uint32_t, 3>>> cone_triangle_indices(std::uint64_t n);

}  // namespace ovix::cli::viz
