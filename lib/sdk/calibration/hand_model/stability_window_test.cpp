/*
 * Exercises the stability window through its fill phase, its variance threshold and a change of
 * frame size, feeding it frames of identical points whose x alone may move.
 */
#include "sdk/calibration/hand_model/stability_window.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.hpp"

namespace ovix::sdk {
namespace {

using Points = std::vector<std::array<float, 3>>;

// Fixed y and z have no variance, so x alone decides the outcome.
Points points(std::size_t n, float x = 0) {
  return Points(n, std::array<float, 3>{x, 0.5f, -0.25f});
}

TEST(StabilityWindow, AFullWindowIsNeededBeforeAnyVariance) {
  StabilityWindow window(kStillWindowLen, kStillThreshold);
  // Nineteen frames are one short of the window of twenty; the next push completes it.
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(window.push(points(5)));
  EXPECT_EQ(window.last_variance(), StabilityWindow::kNoVariance);
  EXPECT_TRUE(window.push(points(5)));
  EXPECT_EQ(window.last_variance(), 0);
  window.reset();
  EXPECT_EQ(window.last_variance(), StabilityWindow::kNoVariance);
  EXPECT_FALSE(window.push(points(5)));
}

TEST(StabilityWindow, TheLargestPopulationVarianceOfAnyCoordinateDecides) {
  struct Case {
    const char* name;
    float step;  // x of frame i is i * step
    bool stable;
    double variance;
  };
  // Over ten frames 0, s, ..., 9s the population variance is 8.25 s².
  const Case cases[] = {
      {"still", 0, true, 0},
      {"slow drift", 0.001f, true, 8.25e-6},
      {"just above the movement threshold", 0.0016f, false, 8.25 * 0.0016 * 0.0016},
  };
  for (const Case& c : cases) {
    StabilityWindow window(kMovementWindowLen, kMovementThreshold);
    bool stable = false;
    // Fifteen pushes overfill the window of ten. The last ten values run from 5s to 14s, whose
    // variance equals that of 0 to 9s.
    for (int i = 0; i < 15; ++i) stable = window.push(points(3, c.step * static_cast<float>(i)));
    EXPECT_EQ(stable, c.stable) << c.name;
    EXPECT_NEAR(window.last_variance(), c.variance, 1e-9) << c.name;
  }
}

TEST(StabilityWindow, AFrameOfAnotherSizeBlocksTheWindowUntilItLeaves) {
  test::LogCapture capture;
  StabilityWindow window(5, 1.0);
  for (int i = 0; i < 4; ++i) window.push(points(5));
  EXPECT_TRUE(window.push(points(5)));
  EXPECT_FALSE(window.push(points(4)));
  EXPECT_EQ(window.last_variance(), StabilityWindow::kNoVariance);
  EXPECT_TRUE(capture.has(
      "[stability] Inconsistent frame sizes in window: expected 5 points, got [5, 5, 5, 5, 4]"));
  // The four-point frame is still in the window for four more pushes; the fifth overwrites it.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(window.push(points(5))) << i;
  EXPECT_TRUE(window.push(points(5)));
  EXPECT_FALSE(StabilityWindow(3, 1.0).push(points(0)));
}

}  // namespace
}  // namespace ovix::sdk
