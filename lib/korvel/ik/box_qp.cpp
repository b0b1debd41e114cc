#include "korvel/ik/box_qp.hpp"

#include <algorithm>
#include <cmath>

namespace ovix::korvel {
namespace {

enum class Bound : unsigned char { Free, AtLower, AtUpper, Fixed };

/// An interval narrower than this is a point; a lower bound above the upper one by more is an
/// empty interval.
constexpr double kIntervalTolerance = 1e-9;
/// A Cholesky pivot at or below this ends the subspace step.
constexpr double kMinPivot = 1e-12;
/// A free variable's move below this toward a bound blocks nothing.
constexpr double kMinMove = 1e-12;
/// Relative tolerance of the optimality check on the gradient.
constexpr double kGradientTolerance = 1e-9;
/// "No variable": one past the last slot.
constexpr std::size_t kNone = kMaxQpVars;

/// Reads row r, column j of the column-major matrix.
double at(const QpMatrix& h, std::size_t r, std::size_t j) { return h[r + kMaxQpVars * j]; }

/// The active set of one solve and the number of its changes so far.
struct ActiveSet {
  std::size_t n = 0;
  std::array<Bound, kMaxQpVars> state{};
  std::size_t changes = 0;
  std::size_t max_changes = 0;  ///< 4n + 8

  /// Counts a change; true when the limit is reached.
  bool change() { return ++changes >= max_changes; }
};

/// The start point, 0 moved into the box, and each variable's first state: fixed for an empty
/// interval (at the start point) or a point interval (at its midpoint), else free.
ActiveSet start(std::size_t n, const QpVector& lower, const QpVector& upper, QpVector& x) {
  ActiveSet set;
  set.n = n;
  set.max_changes = 4 * n + 8;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::min(upper[i], std::max(lower[i], 0.0));
    if (lower[i] > upper[i] + kIntervalTolerance) {
      set.state[i] = Bound::Fixed;
    } else if (upper[i] - lower[i] <= kIntervalTolerance) {
      set.state[i] = Bound::Fixed;
      x[i] = (lower[i] + upper[i]) / 2;
    } else {
      set.state[i] = Bound::Free;
    }
  }
  return set;
}

/// The free variables in index order and their system: its m × m block is factored in place
/// (row a, column b in a + 5b of `l`). Only the first m entries (m × m block) are written and
/// read; the arrays are left uninitialised, since clearing them would cost more than the rest of
/// a small subspace step.
struct Subspace {
  std::array<std::size_t, kMaxQpVars> free;
  std::size_t m = 0;
  std::array<double, kMaxQpVars> rhs;
  std::array<double, kMaxQpVars * kMaxQpVars> l;
};

/// Lists the free variables and their right-hand side −c − Σ H(u, i)·x_u over the held u.
void gather(const ActiveSet& set, const QpMatrix& h, const QpVector& c, const QpVector& x,
            Subspace& sub) {
  sub.m = 0;
  for (std::size_t i = 0; i < set.n; ++i) {
    if (set.state[i] == Bound::Free) sub.free[sub.m++] = i;
  }
  for (std::size_t a = 0; a < sub.m; ++a) {
    const std::size_t i = sub.free[a];
    double r = -c[i];
    for (std::size_t u = 0; u < set.n; ++u) {
      if (set.state[u] != Bound::Free) r -= at(h, u, i) * x[u];
    }
    sub.rhs[a] = r;
  }
}

/// Cholesky L·Lᵀ of the free block, column after column; false at a pivot ≤ kMinPivot.
bool factor(const QpMatrix& h, Subspace& sub) {
  auto& l = sub.l;
  for (std::size_t k = 0; k < sub.m; ++k) {
    double d = at(h, sub.free[k], sub.free[k]);
    for (std::size_t p = 0; p < k; ++p) d -= l[k + 5 * p] * l[k + 5 * p];
    if (!(d > kMinPivot)) return false;
    const double root = std::sqrt(d);
    l[k + 5 * k] = root;
    for (std::size_t a = k + 1; a < sub.m; ++a) {
      double s = at(h, sub.free[a], sub.free[k]);
      for (std::size_t p = 0; p < k; ++p) s -= l[a + 5 * p] * l[k + 5 * p];
      l[a + 5 * k] = s / root;
    }
  }
  return true;
}

/// The free variables' target z from L·y = rhs and Lᵀ·z = y.
std::array<double, kMaxQpVars> target(const Subspace& sub) {
  const auto& l = sub.l;
  std::array<double, kMaxQpVars> y{}, z{};
  for (std::size_t a = 0; a < sub.m; ++a) {
    double s = sub.rhs[a];
    for (std::size_t p = 0; p < a; ++p) s -= l[a + 5 * p] * y[p];
    y[a] = s / l[a + 5 * a];
  }
  for (std::size_t a = sub.m; a-- > 0;) {
    double s = y[a];
    for (std::size_t p = a + 1; p < sub.m; ++p) s -= l[p + 5 * a] * z[p];
    z[a] = s / l[a + 5 * a];
  }
  return z;
}

/// The first bound the step from x to z crosses: its share of the step, the variable (kNone
/// when nothing blocks, with the share 1) and whether it is the upper bound.
struct Block {
  double alpha = 1;
  std::size_t variable = kNone;
  bool upper = false;
};

Block ratio_test(const Subspace& sub, const std::array<double, kMaxQpVars>& z,
                 const QpVector& lower, const QpVector& upper, const QpVector& x) {
  Block block;
  for (std::size_t a = 0; a < sub.m; ++a) {
    const std::size_t i = sub.free[a];
    const double delta = z[a] - x[i];
    double ai;
    bool up;
    if (delta > kMinMove) {
      ai = (upper[i] - x[i]) / delta;
      up = true;
    } else if (delta < -kMinMove) {
      ai = (lower[i] - x[i]) / delta;
      up = false;
    } else {
      continue;
    }
    if (ai < 1 && (block.variable == kNone || ai < block.alpha)) block = {ai, i, up};
  }
  return block;
}

enum class Step { Blocked, Unblocked, Done };

/// Moves the free variables toward their subspace minimum up to the first bound, which then
/// holds its variable. Done when that change reaches the limit.
Step subspace_step(ActiveSet& set, const QpMatrix& h, const QpVector& c, const QpVector& lower,
                   const QpVector& upper, QpVector& x) {
  Subspace sub;
  gather(set, h, c, x, sub);
  if (sub.m == 0 || !factor(h, sub)) return Step::Unblocked;
  const std::array<double, kMaxQpVars> z = target(sub);
  const Block block = ratio_test(sub, z, lower, upper, x);
  const double step = std::max(block.alpha, 0.0);
  for (std::size_t a = 0; a < sub.m; ++a) x[sub.free[a]] += step * (z[a] - x[sub.free[a]]);
  if (block.variable == kNone) return Step::Unblocked;
  const std::size_t b = block.variable;
  x[b] = block.upper ? upper[b] : lower[b];
  set.state[b] = block.upper ? Bound::AtUpper : Bound::AtLower;
  return set.change() ? Step::Done : Step::Blocked;
}

/// The held variable whose gradient pulls hardest into the box beyond the tolerance, or kNone
/// when x is optimal.
std::size_t bound_to_release(const ActiveSet& set, const QpMatrix& h, const QpVector& c,
                             const QpVector& x) {
  std::array<double, kMaxQpVars> g{};
  double gmax = 0;
  for (std::size_t i = 0; i < set.n; ++i) {
    double s = c[i];
    for (std::size_t k = 0; k < set.n; ++k) s += at(h, k, i) * x[k];
    g[i] = s;
    gmax = std::max(gmax, std::abs(s));
  }
  const double tol = kGradientTolerance * std::max(1.0, gmax);
  std::size_t release = kNone;
  double worst = tol;
  for (std::size_t i = 0; i < set.n; ++i) {
    double violation;
    if (set.state[i] == Bound::AtLower) {
      violation = -g[i];
    } else if (set.state[i] == Bound::AtUpper) {
      violation = g[i];
    } else {
      continue;
    }
    if (violation > worst) {
      worst = violation;
      release = i;
    }
  }
  return release;
}

}  // namespace

void solve_box_qp(std::size_t n, const QpMatrix& h, const QpVector& c, const QpVector& lower,
                  const QpVector& upper, QpVector& x) {
  if (n == 0) return;
  ActiveSet set = start(std::min(n, kMaxQpVars), lower, upper, x);
  while (true) {
    const Step step = subspace_step(set, h, c, lower, upper, x);
    if (step == Step::Done) return;
    if (step == Step::Blocked) continue;
    const std::size_t release = bound_to_release(set, h, c, x);
    if (release == kNone) return;
    set.state[release] = Bound::Free;
    if (set.change()) return;
  }
}

}  // namespace ovix::korvel
