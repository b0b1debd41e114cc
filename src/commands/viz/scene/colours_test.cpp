/*
 * Checks the colour maps at their ends, stops and odd inputs, and also the point-set helpers of
 * geometry.hpp. Expected colours are written out as numbers, so a change to a table, a stop or the
 * rounding shows up here. The force cases take their three stops from a default VizSettings and so
 * pin those defaults too.
 */
#include "commands/viz/scene/colours.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/viz/scene/geometry.hpp"
#include "commands/viz/scene/settings.hpp"

namespace ovix::cli::viz {
namespace {

// Shared by the colour and the geometry cases.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ConfidenceColour, TellingRowsAndNonFiniteValues) {
  struct Case {
    float value;
    Rgba expected;
  };
  const Case cases[] = {
      {1.0f, {48, 18, 59, 255}},  // index 0
      {2.0f, {48, 18, 59, 255}},  // clamped
      {0.0f, {31, 32, 5, 255}},   // index 135 (floor(136) capped)
      {-1.0f, {31, 32, 5, 255}},
      {1.0f - 32.5f / 136, {27, 152, 255, 255}},
      {1.0f - 64.5f / 136, {211, 245, 166, 255}},
      {1.0f - 74.5f / 136, {253, 251, 135, 255}},
      {1.0f - 100.5f / 136, {212, 193, 27, 255}},
      {kNaN, {0, 0, 0, 255}},
      {std::numeric_limits<float>::infinity(), {0, 0, 0, 255}},
  };
  // The cases with .5 in them aim at the middle of a row, so float rounding cannot move the index
  // to a neighbour: 1 - 32.5 / 136 gives 32.5, floored to row 32.
  for (const auto& c : cases) EXPECT_EQ(confidence_colour(c.value, 255), c.expected) << c.value;
  EXPECT_EQ(confidence_colour(1.0f, 10)[3], 10);
  // Between given rows the table is linear: row 16 is halfway between rows 0 and 32.
  EXPECT_EQ(confidence_colour(1.0f - 16.5f / 136, 255), (Rgba{38, 85, 157, 255}));
}

TEST(TactileColour, TableEndsAndTheMatrixPixelRule) {
  EXPECT_EQ(tactile_colour(0.0f), (Rgba{13, 8, 135, 255}));
  EXPECT_EQ(tactile_colour(1.0f), (Rgba{232, 255, 102, 255}));
  EXPECT_EQ(tactile_colour(5.0f), (Rgba{232, 255, 102, 255}));
  EXPECT_EQ(tactile_colour(kNaN), (Rgba{13, 8, 135, 255}));
  // p = 0.1: floor((1 - e^-0.8) / 0.99966 * 51) = 28 -> DB4EA1
  EXPECT_EQ(tactile_colour(0.1f), (Rgba{0xDB, 0x4E, 0xA1, 255}));
  EXPECT_EQ(tactile_matrix_pixel(-1.0f), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(tactile_matrix_pixel(0.0f), (Rgba{42, 42, 42, 255}));
  EXPECT_EQ(tactile_matrix_pixel(-0.5f), (Rgba{42, 42, 42, 255}));
  // NaN fails the test against 0 in the pixel rule, so it is coloured as tactile_colour does and
  // not as grey.
  EXPECT_EQ(tactile_matrix_pixel(kNaN), tactile_colour(kNaN));
  EXPECT_EQ(tactile_matrix_pixel(0.1f), tactile_colour(0.1f));
}

TEST(ReceiverConfidenceColour, GradientStopsAndNaN) {
  EXPECT_EQ(receiver_confidence_colour(0.92f), (Rgba{0, 114, 178, 179}));  // a = 1, k = 0
  EXPECT_EQ(receiver_confidence_colour(0.5f), (Rgba{213, 94, 0, 179}));    // a = 0, k = 255
  EXPECT_EQ(receiver_confidence_colour(kNaN), (Rgba{0, 0, 0, 179}));
  // a = 0.25: k = 192, t = 0.7529: just past the stop (230, 159, 0) towards (213, 94, 0).
  EXPECT_EQ(receiver_confidence_colour(0.83f), (Rgba{230, 158, 0, 179}));
}

TEST(ForceColour, StopsAndBlends) {
  const VizSettings s;
  auto c = [&](float m, float full) {
    return force_colour(m, full, s.force_colour_low, s.force_colour_mid, s.force_colour_high);
  };
  EXPECT_EQ(c(0.0f, 1.0f), (Rgba{34, 197, 94, 255}));
  EXPECT_EQ(c(0.5f, 1.0f), (Rgba{250, 204, 21, 255}));
  EXPECT_EQ(c(1.0f, 1.0f), (Rgba{239, 68, 68, 255}));
  EXPECT_EQ(c(3.0f, 1.0f), (Rgba{239, 68, 68, 255}));
  // Halfway between low and mid: green is (197 + 204) / 2 = 200.5, rounded to 201.
  EXPECT_EQ(c(0.25f, 1.0f), (Rgba{142, 201, 58, 255}));
  EXPECT_EQ(c(-1.0f, 1.0f), (Rgba{34, 197, 94, 255}));
}

TEST(ChannelLerp, RoundsHalvesAwayFromZeroAndClamps) {
  EXPECT_EQ(channel_lerp(0, 255, 0.5), 128);  // 127.5
  EXPECT_EQ(channel_lerp(0, 3, 0.5), 2);      // 1.5
  // The factor is not limited to 0..1, so 2.0 goes past the end: 10 + 10 * 2 = 30. Only the result
  // is clamped, as the next two cases show.
  EXPECT_EQ(channel_lerp(10, 20, 2.0), 30);
  EXPECT_EQ(channel_lerp(200, 255, 2.0), 255);
  EXPECT_EQ(channel_lerp(10, 0, 2.0), 0);
}

TEST(GridCentrePoint, MeansThePointsNearestTheBoundingBoxCentre) {
  const Vec3 grid[] = {{0, 0, 1}, {2, 0, 1}, {0, 2, 1}, {2, 2, 1}, {1, 1, 4}};
  // The box centre is (1, 1), which the fifth point meets exactly, so its z of 4 is returned
  // alone.
  EXPECT_EQ(grid_centre_point(grid), (Vec3{1, 1, 4}));
  // Four points equally near: their mean.
  const Vec3 square[] = {{0, 0, 0}, {2, 0, 2}, {0, 2, 4}, {2, 2, 6}};
  EXPECT_EQ(grid_centre_point(square), (Vec3{1, 1, 3}));
  const Vec3 with_nan[] = {{0, 0, 0}, {kNaN, 0, 0}, {2, 2, 2}};
  const Vec3 c = grid_centre_point(with_nan);
  // The NaN point leaves the box at 0 to 2 and is not averaged, so the two others give 1.
  EXPECT_FLOAT_EQ(c[0], 1.0f);
  EXPECT_TRUE(vec3_is_finite({1, 2, 3}));
  EXPECT_FALSE(vec3_is_finite({1, kNaN, 3}));
  EXPECT_FALSE(vec3_is_finite({std::numeric_limits<float>::infinity(), 0, 0}));
}

}  // namespace
}  // namespace ovix::cli::viz
