#pragma once

#include <array>
#include <cstddef>

namespace ovix::korvel {

inline constexpr std::size_t kMaxQpVars = 5;

/// 5 × 5, column after column (row r, column j in slot r + 5j); the leading n × n is read.
using QpMatrix = std::array<double, kMaxQpVars * kMaxQpVars>;
using QpVector = std::array<double, kMaxQpVars>;

/// Minimises ½xᵀHx + cᵀx subject to lower ≤ x ≤ upper (componentwise) for n ≤ 5 variables by
/// a primal active-set method; H symmetric positive definite. Writes x[0..n); slots from n
/// on are neither read nor written. An empty interval (lower > upper + 1e-9) holds its
/// variable at the start point, a point interval at its midpoint; a pivot ≤ 1e-12 ends the
/// subspace step; at most 4n + 8 active-set changes. Allocates nothing.
void solve_box_qp(std::size_t n, const QpMatrix& h, const QpVector& c, const QpVector& lower,
                  const QpVector& upper, QpVector& x);

}  // namespace ovix::korvel
