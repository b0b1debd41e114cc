#pragma once

// Cholesky factorisation and solve of a small symmetric positive-definite matrix, for dense
// Eigen matrices of any storage. The whole-matrix forms of a matrix whose size is known at
// compile time run loops of that constant length, which the compiler unrolls.

#include <Eigen/Core>
#include <cmath>

namespace ovix::korvel {
namespace detail {

template <Eigen::Index Size, class M>
bool cholesky_rows(M& a, Eigen::Index rows) {
  const Eigen::Index n = Size == Eigen::Dynamic ? rows : Size;
  for (Eigen::Index k = 0; k < n; ++k) {
    double d = a(k, k);
    for (Eigen::Index p = 0; p < k; ++p) d -= a(k, p) * a(k, p);
    if (!(d > 0)) return false;
    const double root = std::sqrt(d);
    a(k, k) = root;
    for (Eigen::Index i = k + 1; i < n; ++i) {
      double s = a(i, k);
      for (Eigen::Index p = 0; p < k; ++p) s -= a(i, p) * a(k, p);
      a(i, k) = s / root;
    }
  }
  return true;
}

template <Eigen::Index Size, class L, class B>
void forward_substitute_rows(const L& l, Eigen::Index rows, B& b) {
  const Eigen::Index n = Size == Eigen::Dynamic ? rows : Size;
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index p = 0; p < i; ++p) b.row(i) -= l(i, p) * b.row(p);
    b.row(i) /= l(i, i);
  }
}

template <Eigen::Index Size, class L, class B>
void cholesky_solve_rows(const L& l, Eigen::Index rows, B& b) {
  const Eigen::Index n = Size == Eigen::Dynamic ? rows : Size;
  forward_substitute_rows<Size>(l, n, b);
  for (Eigen::Index i = n; i-- > 0;) {
    for (Eigen::Index p = i + 1; p < n; ++p) b.row(i) -= l(p, i) * b.row(p);
    b.row(i) /= l(i, i);
  }
}

}  // namespace detail

/// In-place Cholesky A = L·Lᵀ of the leading n × n block (lower triangle; the upper one is
/// neither read nor written); false as soon as a pivot is not positive (NaN included).
template <class M>
bool cholesky(M& a, Eigen::Index n) {
  return detail::cholesky_rows<Eigen::Dynamic>(a, n);
}
/// The same for the whole (square) matrix.
template <class M>
bool cholesky(M& a) {
  return detail::cholesky_rows<M::RowsAtCompileTime>(a, a.rows());
}

/// Solves L·Lᵀ·X = B in place for the first n rows of `b` (a column, or a matrix whose columns
/// are solved together, row by row), L from `cholesky` of the leading n × n block.
template <class L, class B>
void cholesky_solve(const L& l, Eigen::Index n, B& b) {
  detail::cholesky_solve_rows<Eigen::Dynamic>(l, n, b);
}
/// The same for L from `cholesky` of the whole matrix; `b` has as many rows.
template <class L, class B>
void cholesky_solve(const L& l, B& b) {
  detail::cholesky_solve_rows<L::RowsAtCompileTime>(l, l.rows(), b);
}

/// Solves L·X = B in place (the forward half of `cholesky_solve`), L from `cholesky` of the
/// whole matrix; `b` has as many rows. For S = L·Lᵀ and X = L⁻¹·B: Bᵀ·S⁻¹·B = Xᵀ·X.
template <class L, class B>
void forward_substitute(const L& l, B& b) {
  detail::forward_substitute_rows<L::RowsAtCompileTime>(l, l.rows(), b);
}

}  // namespace ovix::korvel
