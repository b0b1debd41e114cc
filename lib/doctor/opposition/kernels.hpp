#pragma once

// The small dense solvers of the thumb-opposition controller: pseudo-inverse and least squares
// by singular-value decomposition with a relative cut-off (the singular values at or below
// rcond times the largest are dropped), an LU solve that refuses singular or non-finite
// answers, a cap of a vector by its largest magnitude, and the finiteness check of a joint
// snapshot.

#include <Eigen/Dense>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"

namespace ovix::doctor::opposition {

inline constexpr std::size_t kJoints = 20;
inline constexpr std::size_t kFingers = 5;

using JointArray = std::array<double, kJoints>;

/// Dense matrices of the solvers, at most 20 x 20 and kept in place (no heap), so that a control
/// step allocates nothing.
using DenseMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 20, 20>;
using DenseVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 20, 1>;
using DenseRowVector = Eigen::Matrix<double, 1, Eigen::Dynamic, Eigen::RowMajor, 1, 20>;

/// The hand's joint feedback at one instant: 20 positions (rad), 20 velocities (rad/s) and the
/// hand side (0 left, any other value right); from the run also the efforts, the joint_states
/// frame's sequence and arrival, and which joints' values are fresh.
struct JointSnapshot {
  std::array<double, kJoints> positions{};
  std::array<double, kJoints> velocities{};
  std::array<double, kJoints> efforts{};
  std::array<bool, kJoints> fresh{};
  std::optional<std::chrono::steady_clock::time_point> arrival;
  std::uint32_t seq = 0;
  std::uint8_t side = 0;
};

/// The f64 machine epsilon, 2^-52.
inline constexpr double kMachineEpsilon = 2.220446049250313e-16;

/// The n x m pseudo-inverse of the m x n `a`; singular values not strictly above
/// `rcond` times the largest (NaN ones passed over) count as zero.
DenseMatrix pinv(const DenseMatrix& a, double rcond);
/// The least-squares solution of a x = b with the same cut-off.
DenseVector lstsq(const DenseMatrix& a, const DenseVector& b, double rcond);
/// `lstsq` with rcond = max(rows, cols) x 2^-52.
DenseVector lstsq_default(const DenseMatrix& a, const DenseVector& b);
/// The solution X of a X = b (a square), or none when a is singular or X not finite.
std::optional<DenseMatrix> lu_solve(const DenseMatrix& a, const DenseMatrix& b);
/// Scales `v` so that its largest magnitude is at most `limit`, direction kept; a vector with
/// a non-finite element becomes all zeros; one whose largest magnitude is at most 1e-12 is
/// left alone.
void limit_max_abs(std::span<double> v, double limit);

inline constexpr const char* kSnapshotNotFinite =
    "joint snapshot positions and velocities must be finite";
/// Fails with `kSnapshotNotFinite` when a position or velocity is not finite.
Result<void, std::string> validate_joint_snapshot(const JointSnapshot& snapshot);

}  // namespace ovix::doctor::opposition
