#include "korvel/ik/box_qp.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ovix::korvel {
namespace {

QpMatrix identity() {
  QpMatrix h{};
  for (std::size_t i = 0; i < kMaxQpVars; ++i) h[i + kMaxQpVars * i] = 1;
  return h;
}

TEST(SolveBoxQp, WorkedCases) {
  struct Case {
    std::size_t n;
    QpVector c, lower, upper, want;
  };
  const Case cases[] = {
      {2, {-1, 2}, {-5, -5}, {5, 5}, {1, -2}},
      {1, {-10}, {-1}, {1}, {1}},
      // Empty interval: held at min(upper, max(lower, 0)).
      {2, {-1, -1}, {2, -5}, {1, 5}, {1, 1}},
      // Point interval: the midpoint.
      {1, {-3}, {0.5}, {0.5 + 1e-10}, {0.5 + 0.5e-10}},
      // The first step stops on an upper bound; the second solves the rest.
      {2, {-4, 1}, {-1, -1}, {1, 1}, {1, -1}},
  };
  for (const Case& c : cases) {
    QpVector x{7, 7, 7, 7, 7};
    solve_box_qp(c.n, identity(), c.c, c.lower, c.upper, x);
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_DOUBLE_EQ(x[i], c.want[i]) << i;
    for (std::size_t i = c.n; i < kMaxQpVars; ++i) EXPECT_EQ(x[i], 7) << "slot " << i;
  }
  QpVector x{7, 7, 7, 7, 7};
  solve_box_qp(0, identity(), {}, {}, {}, x);
  EXPECT_EQ(x[0], 7);
}

TEST(SolveBoxQp, KktConditionsOnRandomProblems) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int trial = 0; trial < 2000; ++trial) {
    const std::size_t n = 1 + static_cast<std::size_t>(trial % 5);
    // H = MᵀM + 0.1 I is positive definite.
    double m[5][5];
    for (auto& row : m)
      for (double& v : row) v = u(rng);
    QpMatrix h{};
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        double s = i == j ? 0.1 : 0;
        for (std::size_t k = 0; k < n; ++k) s += m[k][i] * m[k][j];
        h[i + kMaxQpVars * j] = s;
      }
    }
    QpVector c{}, lo{}, hi{}, x{};
    for (std::size_t i = 0; i < n; ++i) {
      c[i] = 3 * u(rng);
      const double a = u(rng), b = u(rng);
      lo[i] = std::min(a, b);
      hi[i] = std::max(a, b) + 0.01;
    }
    solve_box_qp(n, h, c, lo, hi, x);
    double gmax = 0;
    QpVector g{};
    for (std::size_t i = 0; i < n; ++i) {
      g[i] = c[i];
      for (std::size_t k = 0; k < n; ++k) g[i] += h[k + kMaxQpVars * i] * x[k];
      gmax = std::max(gmax, std::abs(g[i]));
    }
    const double tol = 1e-9 * std::max(1.0, gmax);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_GE(x[i], lo[i]) << trial;
      ASSERT_LE(x[i], hi[i]) << trial;
      if (x[i] == lo[i]) {
        EXPECT_GE(g[i], -tol) << trial << " var " << i;
      } else if (x[i] == hi[i]) {
        EXPECT_LE(g[i], tol) << trial << " var " << i;
      } else {
        EXPECT_LE(std::abs(g[i]), tol) << trial << " var " << i;
      }
    }
  }
}

TEST(SolveBoxQp, NonPositivePivotLeavesTheStartPoint) {
  QpMatrix h{};  // all zero: the first pivot is 0
  QpVector x{};
  solve_box_qp(2, h, {1, 1}, {-1, 0.5}, {1, 2}, x);
  // Start point is 0 moved into the box; the gradient then pushes variable 0 nowhere
  // (it is free) and nothing is on a bound, so the solve returns there.
  EXPECT_EQ(x[0], 0);
  EXPECT_EQ(x[1], 0.5);
}

}  // namespace
}  // namespace ovix::korvel
