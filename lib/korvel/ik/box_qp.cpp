#include "korvel/ik/box_qp.hpp"

#include <algorithm>
#include <cmath>

namespace ovix::korvel {
namespace {

enum class Bound : unsigned char { Free, AtLower, AtUpper, Fixed };

}  // namespace

void solve_box_qp(std::size_t n, const QpMatrix& h, const QpVector& c, const QpVector& lower,
                  const QpVector& upper, QpVector& x) {
  if (n == 0) return;
  n = std::min(n, kMaxQpVars);
  auto H = [&h](std::size_t r, std::size_t j) { return h[r + kMaxQpVars * j]; };
  std::array<Bound, kMaxQpVars> state{};
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::min(upper[i], std::max(lower[i], 0.0));
    if (lower[i] > upper[i] + 1e-9) {
      state[i] = Bound::Fixed;
    } else if (upper[i] - lower[i] <= 1e-9) {
      state[i] = Bound::Fixed;
      x[i] = (lower[i] + upper[i]) / 2;
    } else {
      state[i] = Bound::Free;
    }
  }
  const std::size_t max_changes = 4 * n + 8;
  std::size_t changes = 0;
  while (true) {
    // Subspace step over the free variables.
    std::array<std::size_t, kMaxQpVars> free{};
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (state[i] == Bound::Free) free[m++] = i;
    }
    bool blocked = false;
    if (m > 0) {
      std::array<double, kMaxQpVars> rhs{};
      for (std::size_t a = 0; a < m; ++a) {
        const std::size_t i = free[a];
        double r = -c[i];
        for (std::size_t u = 0; u < n; ++u) {
          if (state[u] != Bound::Free) r -= H(u, i) * x[u];
        }
        rhs[a] = r;
      }
      std::array<double, kMaxQpVars * kMaxQpVars> l{};  // row a, column b in a + 5b
      bool factored = true;
      for (std::size_t k = 0; k < m && factored; ++k) {
        double d = H(free[k], free[k]);
        for (std::size_t p = 0; p < k; ++p) d -= l[k + 5 * p] * l[k + 5 * p];
        if (!(d > 1e-12)) {
          factored = false;
          break;
        }
        const double root = std::sqrt(d);
        l[k + 5 * k] = root;
        for (std::size_t a = k + 1; a < m; ++a) {
          double s = H(free[a], free[k]);
          for (std::size_t p = 0; p < k; ++p) s -= l[a + 5 * p] * l[k + 5 * p];
          l[a + 5 * k] = s / root;
        }
      }
      if (factored) {
        std::array<double, kMaxQpVars> y{}, z{};
        for (std::size_t a = 0; a < m; ++a) {
          double s = rhs[a];
          for (std::size_t p = 0; p < a; ++p) s -= l[a + 5 * p] * y[p];
          y[a] = s / l[a + 5 * a];
        }
        for (std::size_t a = m; a-- > 0;) {
          double s = y[a];
          for (std::size_t p = a + 1; p < m; ++p) s -= l[p + 5 * a] * z[p];
          z[a] = s / l[a + 5 * a];
        }
        // Ratio test: the first bound the step would cross.
        double alpha = 1;
        std::size_t blocking = kMaxQpVars;
        bool blocking_upper = false;
        for (std::size_t a = 0; a < m; ++a) {
          const std::size_t i = free[a];
          const double delta = z[a] - x[i];
          double ai;
          bool up;
          if (delta > 1e-12) {
            ai = (upper[i] - x[i]) / delta;
            up = true;
          } else if (delta < -1e-12) {
            ai = (lower[i] - x[i]) / delta;
            up = false;
          } else {
            continue;
          }
          if (ai < 1 && (blocking == kMaxQpVars || ai < alpha)) {
            alpha = ai;
            blocking = i;
            blocking_upper = up;
          }
        }
        const double step = std::max(alpha, 0.0);
        for (std::size_t a = 0; a < m; ++a) x[free[a]] += step * (z[a] - x[free[a]]);
        if (blocking != kMaxQpVars) {
          x[blocking] = blocking_upper ? upper[blocking] : lower[blocking];
          state[blocking] = blocking_upper ? Bound::AtUpper : Bound::AtLower;
          blocked = true;
          if (++changes >= max_changes) return;
        }
      }
    }
    if (blocked) continue;
    // Optimality check: release the bound whose gradient pulls hardest into the box.
    std::array<double, kMaxQpVars> g{};
    double gmax = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double s = c[i];
      for (std::size_t k = 0; k < n; ++k) s += H(k, i) * x[k];
      g[i] = s;
      gmax = std::max(gmax, std::abs(s));
    }
    const double tol = 1e-9 * std::max(1.0, gmax);
    std::size_t release = kMaxQpVars;
    double worst = tol;
    for (std::size_t i = 0; i < n; ++i) {
      double violation;
      if (state[i] == Bound::AtLower) {
        violation = -g[i];
      } else if (state[i] == Bound::AtUpper) {
        violation = g[i];
      } else {
        continue;
      }
      if (violation > worst) {
        worst = violation;
        release = i;
      }
    }
    if (release == kMaxQpVars) return;
    state[release] = Bound::Free;
    if (++changes >= max_changes) return;
  }
}

}  // namespace ovix::korvel
