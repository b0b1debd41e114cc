#include "doctor/opposition/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace ovix::doctor::opposition {
namespace {

TEST(OppositionKernels, PseudoInverseCutOff) {
  // A zero matrix: nothing exceeds 0, the transposed zero comes back.
  const Eigen::MatrixXd zero = Eigen::MatrixXd::Zero(3, 2);
  const Eigen::MatrixXd z = pinv(zero, 1e-15);
  EXPECT_EQ(z.rows(), 2);
  EXPECT_EQ(z.cols(), 3);
  EXPECT_TRUE(z.isZero(0.0));

  Eigen::MatrixXd tiny(2, 2);
  tiny << 1, 0, 0, 1e-20;
  Eigen::MatrixXd expected(2, 2);
  expected << 1, 0, 0, 0;
  EXPECT_TRUE(pinv(tiny, 1e-15).isApprox(expected));

  // A singular value exactly at the cut-off is dropped (strictly greater keeps).
  Eigen::MatrixXd two(2, 2);
  two << 4, 0, 0, 1;
  Eigen::MatrixXd at_cut(2, 2);
  at_cut << 0.25, 0, 0, 0;
  EXPECT_TRUE(pinv(two, 0.25).isApprox(at_cut));
  Eigen::MatrixXd above(2, 2);
  above << 0.25, 0, 0, 1;
  EXPECT_TRUE(pinv(two, 0.2499).isApprox(above));

  // A full-rank tall matrix: the left inverse.
  Eigen::MatrixXd tall(3, 2);
  tall << 1, 2, 3, 4, 5, 7;
  EXPECT_TRUE((pinv(tall, 1e-15) * tall).isApprox(Eigen::MatrixXd::Identity(2, 2), 1e-12));
}

TEST(OppositionKernels, LeastSquares) {
  Eigen::MatrixXd a(3, 2);
  a << 1, 0, 0, 1, 1, 1;
  Eigen::VectorXd b(3);
  b << 1, 2, 4;
  // The normal equations' answer.
  const Eigen::VectorXd normal = (a.transpose() * a).ldlt().solve(a.transpose() * b);
  EXPECT_TRUE(lstsq_default(a, b).isApprox(normal, 1e-12));
  // A rank-deficient system: the minimum-norm answer (x1 = x2).
  Eigen::MatrixXd rank1(2, 2);
  rank1 << 1, 1, 1, 1;
  Eigen::VectorXd c(2);
  c << 2, 2;
  const Eigen::VectorXd x = lstsq_default(rank1, c);
  EXPECT_NEAR(x[0], 1.0, 1e-12);
  EXPECT_NEAR(x[1], 1.0, 1e-12);
  // The default cut-off of a 3 x 20 matrix is 20 x 2^-52: a singular value just below it
  // relative to the largest is dropped, one just above kept.
  const double rcond = 20 * kMachineEpsilon;
  EXPECT_NEAR(rcond, 4.44e-15, 1e-17);
  Eigen::MatrixXd wide = Eigen::MatrixXd::Zero(3, 20);
  wide(0, 0) = 1;
  wide(1, 1) = rcond * 0.5;
  wide(2, 2) = rcond * 2;
  Eigen::VectorXd ones = Eigen::VectorXd::Ones(3);
  const Eigen::VectorXd y = lstsq_default(wide, ones);
  EXPECT_NEAR(y[0], 1.0, 1e-12);
  EXPECT_EQ(y[1], 0.0);
  EXPECT_NEAR(y[2] * rcond * 2, 1.0, 1e-9);
}

TEST(OppositionKernels, LuSolve) {
  Eigen::MatrixXd a(2, 2);
  a << 2, 1, 1, 3;
  Eigen::MatrixXd b(2, 1);
  b << 3, 5;
  const auto x = lu_solve(a, b);
  ASSERT_TRUE(x);
  EXPECT_TRUE((a * *x).isApprox(b, 1e-12));
  Eigen::MatrixXd singular(2, 2);
  singular << 1, 2, 2, 4;
  EXPECT_FALSE(lu_solve(singular, b));
  EXPECT_FALSE(lu_solve(Eigen::MatrixXd::Zero(3, 3), Eigen::MatrixXd::Ones(3, 1)));
  Eigen::MatrixXd nan_rhs(2, 1);
  nan_rhs << NAN, 1;
  EXPECT_FALSE(lu_solve(a, nan_rhs));
}

TEST(OppositionKernels, LimitMaxAbs) {
  const struct {
    std::vector<double> in;
    double limit;
    std::vector<double> out;
  } cases[] = {
      {{3, -4}, 2, {1.5, -2}},
      {{3, -4}, 5, {3, -4}},
      {{3, -4}, 4, {3, -4}},
      {{NAN, 1}, 5, {0, 0}},
      {{INFINITY, 1}, 5, {0, 0}},
      {{1e-13, 0}, 1e-14, {1e-13, 0}},
      {{}, 1, {}},
  };
  for (const auto& c : cases) {
    std::vector<double> v = c.in;
    limit_max_abs(v, c.limit);
    ASSERT_EQ(v.size(), c.out.size());
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_DOUBLE_EQ(v[i], c.out[i]) << i;
  }
}

TEST(OppositionKernels, SnapshotFiniteness) {
  JointSnapshot s;
  EXPECT_TRUE(validate_joint_snapshot(s));
  s.positions[19] = NAN;
  auto bad = validate_joint_snapshot(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "joint snapshot positions and velocities must be finite");
  s.positions[19] = 0;
  s.velocities[0] = -INFINITY;
  EXPECT_FALSE(validate_joint_snapshot(s));
}

}  // namespace
}  // namespace ovix::doctor::opposition
