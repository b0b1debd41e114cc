/*
 * Checks the arrow builder and the cone index list against worked values, appending several arrows
 * to one ArrowGlyphs and reading them back by position. An arrow adds one cylinder entry and 34
 * cone vertices: 16 rim points, the tip at 16, the rim again at 17 to 32 and the base centre at
 * 33. The index tests rely on that same layout.
 */
#include "commands/viz/scene/arrows.hpp"

#include <gtest/gtest.h>

namespace ovix::cli::viz {
namespace {

void expect_near(const Vec3& a, const Vec3& b, float eps = 1e-6f) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], eps) << i;
}

TEST(ArrowGlyph, AnArrowAlongZ) {
  ArrowGlyphs g;
  append_arrow_glyph(g, {0, 0, 0}, {0, 0, 0.01f}, {1, 2, 3, 4}, 0.001f, 0.002f, 0.004f);
  ASSERT_EQ(g.cylinder_lengths.size(), 1u);
  // The arrow's 0.01 less the 0.004 cone leaves a 0.006 cylinder, centred at half of that.
  EXPECT_NEAR(g.cylinder_lengths[0], 0.006f, 1e-7f);
  expect_near(g.cylinder_centres[0], {0, 0, 0.003f});
  EXPECT_EQ(g.cylinder_rotations[0], (Quat{0, 0, 0, 1}));
  ASSERT_EQ(g.cone_positions.size(), 34u);
  expect_near(g.cone_positions[33], {0, 0, 0.006f});  // base centre
  expect_near(g.cone_positions[16], {0, 0, 0.01f});   // tip
  expect_near(g.cone_positions[0], {0.002f, 0, 0.006f});
  expect_near(g.cone_positions[4], {0, 0.002f, 0.006f});
  expect_near(g.cone_positions[17], g.cone_positions[0]);
  expect_near(g.cone_normals[16], {0, 0, 1});
  // Vertex 20 is in the second copy of the rim: a vertex holds one normal, so the flat base needs
  // its own points.
  expect_near(g.cone_normals[20], {0, 0, -1});
  EXPECT_EQ(g.cone_colours.size(), 34u);
  EXPECT_EQ(g.cone_colours[33], (Rgba{1, 2, 3, 4}));
}

TEST(ArrowGlyph, EdgeCases) {
  ArrowGlyphs g;
  append_arrow_glyph(g, {0, 0, 0}, {0, 0, 0.001f}, {}, 0.001f, 0.002f, 0.004f);  // cone 0.75 L
  EXPECT_NEAR(g.cylinder_lengths[0], 0.00025f, 1e-9f);
  append_arrow_glyph(g, {0, 0, 0}, {0, 0, -0.01f}, {}, 0.001f, 0.002f, 0.004f);
  // A half turn about y takes +Z to -Z.
  EXPECT_EQ(g.cylinder_rotations[1], (Quat{0, 1, 0, 0}));
  append_arrow_glyph(g, {1, 1, 1}, {0, 0, 0}, {}, 0.001f, 0.002f, 0.004f);  // degenerate
  // A zero vector still adds an entry, so later arrows keep their index; its cone starts at vertex
  // 2 * 34 = 68.
  EXPECT_EQ(g.cylinder_radii[2], 0.0f);
  EXPECT_EQ(g.cylinder_lengths[2], 0.0f);
  for (int i = 0; i < 16; ++i) expect_near(g.cone_positions[2 * 34 + i], {1, 1, 1});
  // A sideways arrow: rotation turns +Z onto +X.
  append_arrow_glyph(g, {0, 0, 0}, {0.01f, 0, 0}, {}, 0.001f, 0.002f, 0.004f);
  const Vec3 z = rotate(g.cylinder_rotations[3], {0, 0, 1});
  expect_near(z, {1, 0, 0});
}

TEST(ConeTriangleIndices, LayoutAndLimits) {
  auto one = cone_triangle_indices(1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 32u);
  EXPECT_EQ((*one)[0], (std::array<std::uint32_t, 3>{0, 1, 16}));
  EXPECT_EQ((*one)[1], (std::array<std::uint32_t, 3>{33, 18, 17}));
  EXPECT_EQ(one->back(), (std::array<std::uint32_t, 3>{33, 17, 32}));
  auto two = cone_triangle_indices(2);
  // The second cone's triangles follow the first 32, with 34 added to their vertex numbers.
  EXPECT_EQ((*two)[32], (std::array<std::uint32_t, 3>{34, 35, 50}));
  EXPECT_TRUE(cone_triangle_indices(0)->empty());
  // 126,322,568 * 34 is 4,294,967,312, past the u32 maximum of 4,294,967,295; one cone fewer would
  // still fit.
  EXPECT_EQ(cone_triangle_indices(126'322'568).error().message, "cone vertex count fits u32");
}

}  // namespace
}  // namespace ovix::cli::viz
