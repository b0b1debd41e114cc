/*
 * Solves small dense linear systems and guards numeric input. The two decomposition solvers share
 * one rule: a singular value counts only if it lies strictly above rcond times the largest, so
 * near-singular directions give zeros instead of huge numbers. The LU solver has no such cut-off
 * and returns nothing when it cannot answer.
 */
#include "doctor/opposition/kernels.hpp"

#include <algorithm>
#include <cmath>

namespace ovix::doctor::opposition {
namespace {

/// The largest singular value, NaN ones passed over (0 when none).
double largest(const DenseVector& s) {
  double top = 0.0;
  for (Eigen::Index i = 0; i < s.size(); ++i) {
    if (s[i] > top) top = s[i];  // false for NaN
  }
  return top;
}

}  // namespace

DenseMatrix pinv(const DenseMatrix& a, double rcond) {
  const Eigen::JacobiSVD<DenseMatrix> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const DenseVector& s = svd.singularValues();
  // With singular values 4 and 1 and rcond 0.25 the cut is 1, so only 4 is inverted, to 0.25.
  const double cut = rcond * largest(s);
  DenseVector inverse = DenseVector::Zero(s.size());
  for (Eigen::Index i = 0; i < s.size(); ++i) {
    if (s[i] > cut) inverse[i] = 1.0 / s[i];
  }
  return svd.matrixV() * inverse.asDiagonal() * svd.matrixU().transpose();
}

DenseVector lstsq(const DenseMatrix& a, const DenseVector& b, double rcond) {
  const Eigen::JacobiSVD<DenseMatrix> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const DenseVector& s = svd.singularValues();
  const double cut = rcond * largest(s);
  DenseVector y = svd.matrixU().transpose() * b;
  // Zeroing the dropped coordinates, rather than dividing them, yields the least-squares solution
  // of smallest norm.
  for (Eigen::Index i = 0; i < s.size(); ++i) y[i] = s[i] > cut ? y[i] / s[i] : 0.0;
  return svd.matrixV() * y;
}

DenseVector lstsq_default(const DenseMatrix& a, const DenseVector& b) {
  const double rcond = static_cast<double>(std::max(a.rows(), a.cols())) * kMachineEpsilon;
  return lstsq(a, b, rcond);
}

std::optional<DenseMatrix> lu_solve(const DenseMatrix& a, const DenseMatrix& b) {
  const Eigen::PartialPivLU<DenseMatrix> lu(a);
  // Partial pivoting reports no singularity itself: an exact zero pivot is one.
  const auto& packed = lu.matrixLU();
  for (Eigen::Index i = 0; i < packed.rows(); ++i) {
    if (packed(i, i) == 0.0 || !std::isfinite(packed(i, i))) return std::nullopt;
  }
  DenseMatrix x = lu.solve(b);
  // Finite, nonzero pivots do not rule out a non-finite b or an overflow during substitution.
  if (!x.allFinite()) return std::nullopt;
  return x;
}

void limit_max_abs(std::span<double> v, double limit) {
  // Must run before the maximum is taken: std::max(top, NaN) keeps top, so a NaN would pass
  // unnoticed there.
  if (std::any_of(v.begin(), v.end(), [](double x) { return !std::isfinite(x); })) {
    std::fill(v.begin(), v.end(), 0.0);
    return;
  }
  if (v.empty()) return;
  double top = 0.0;
  for (const double x : v) top = std::max(top, std::abs(x));
  if (limit >= top || top <= 1e-12) return;
  // For {3, -4} and limit 2, top is 4 and scale 0.5, giving {1.5, -2}.
  const double scale = limit / top;
  for (double& x : v) x *= scale;
}

Result<void, std::string> validate_joint_snapshot(const JointSnapshot& snapshot) {
  const auto finite = [](const auto& values) {
    return std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); });
  };
  if (!finite(snapshot.positions) || !finite(snapshot.velocities))
    return fail(std::string(kSnapshotNotFinite));
  return {};
}

}  // namespace ovix::doctor::opposition
