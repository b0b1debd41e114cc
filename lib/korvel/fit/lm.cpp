#include "korvel/fit/lm.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <Eigen/Core>
#include <chrono>
#include <cmath>

#include "base/text/float.hpp"
#include "base/write_all.hpp"
#include "korvel/fit/cholesky.hpp"
#include "korvel/fit/params.hpp"

namespace ovix::korvel {
namespace {

using base::text::plain;

Error failure(std::string message) { return Error{std::move(message), ""}; }

double sum_of_squares(const std::vector<double>& r) {
  double s = 0;
  for (double v : r) s += v * v;
  return s;
}

}  // namespace

void write_stderr_line(std::string_view line) {
  (void)base::write_all(STDERR_FILENO, line);  // nothing to tell when standard error fails
}

Result<LmResult, Error> lm_solve(const ResidualFunction& problem, std::span<const double> x0,
                                 std::span<const double> lower, std::span<const double> upper,
                                 std::span<const std::size_t> fixed, const LmOptions& options,
                                 const LineSink& lines) {
  const std::size_t n = x0.size();
  if (lower.size() != n) {
    return fail(failure(fmt::format("x0/lower length mismatch: {} != {}", n, lower.size())));
  }
  if (upper.size() != n) {
    return fail(failure(fmt::format("x0/upper length mismatch: {} != {}", n, upper.size())));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x0[i])) {
      return fail(failure(fmt::format("x0[{}] is not finite: {}", i, plain(x0[i]))));
    }
    if (std::isnan(lower[i])) return fail(failure(fmt::format("lower[{}] is NaN", i)));
    if (std::isnan(upper[i])) return fail(failure(fmt::format("upper[{}] is NaN", i)));
    if (lower[i] > upper[i]) {
      return fail(failure(fmt::format("invalid bounds at index {}: lower {} exceeds upper {}", i,
                                      plain(lower[i]), plain(upper[i]))));
    }
    if (!(lower[i] <= x0[i] && x0[i] <= upper[i])) {
      return fail(failure(fmt::format("x0[{}]={} is outside bounds [{}, {}]", i, plain(x0[i]),
                                      plain(lower[i]), plain(upper[i]))));
    }
  }
  std::vector<unsigned char> mask(n, 0);
  for (std::size_t i : fixed) {
    if (i >= n) {
      return fail(
          failure(fmt::format("fixed parameter index {} out of bounds for full length {}", i, n)));
    }
    if (mask[i]) return fail(failure(fmt::format("duplicate fixed parameter index {}", i)));
    mask[i] = 1;
  }
  // The damping must be able to pass its ceiling, so that every trial loop ends.
  if (!std::isfinite(options.lambda_max)) {
    return fail(failure("lambda_max must be finite (got " + plain(options.lambda_max) + ")"));
  }
  if (!(options.lambda_init > 0 && options.lambda_init <= options.lambda_max)) {
    return fail(
        failure("lambda_init must be in (0, lambda_max] (got " + plain(options.lambda_init) + ")"));
  }

  const ParameterProjection proj(x0, fixed);
  std::vector<double> x = proj.restrict(x0);
  const std::vector<double> lo = proj.restrict(lower), hi = proj.restrict(upper);
  const std::size_t t = x.size();
  std::vector<double> full;

  const auto start = std::chrono::steady_clock::now();
  LmResult res;
  auto evaluate = [&](const std::vector<double>& free, bool jacobian) {
    proj.expand_into(free, full);
    ResidualWorkspace ws(jacobian);
    problem(full, ws);
    ++res.residual_evaluations;
    if (jacobian) ++res.jacobian_evaluations;
    return ws;
  };
  ResidualWorkspace sys = evaluate(x, true);
  double cost = sum_of_squares(sys.residuals);
  if (!std::isfinite(cost)) {
    return fail(failure("initial cost is not finite (" + plain(cost) +
                        "); check the residual inputs for NaN/inf"));
  }
  if (sys.residuals.empty()) return fail(failure("residual system is empty"));

  double lambda = options.lambda_init;
  std::size_t small_reductions = 0;
  const char* reason = nullptr;
  Eigen::MatrixXd jm, h, a;
  Eigen::VectorXd g, b;
  std::vector<std::size_t> active;
  while (!reason) {
    const std::size_t m = sys.residuals.size();
    if (sys.rows.size() != m) {
      return fail(failure(
          fmt::format("Jacobian rows ({}) do not match residual count ({})", sys.rows.size(), m)));
    }
    jm.setZero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(t));
    for (std::size_t i = 0; i < m; ++i) {
      for (const auto& [k, v] : sys.rows[i]) {
        if (k >= n) {
          return fail(
              failure(fmt::format("Jacobian column {} out of range for full length {}", k, n)));
        }
        if (proj.is_fixed(k)) continue;
        jm(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(proj.free_index(k))) += v;
      }
    }
    const Eigen::Map<const Eigen::VectorXd> r(sys.residuals.data(), static_cast<Eigen::Index>(m));
    g.noalias() = jm.transpose() * r;
    h.noalias() = jm.transpose() * jm;
    active.clear();
    double gnorm = 0;
    for (std::size_t j = 0; j < t; ++j) {
      const double gj = g(static_cast<Eigen::Index>(j));
      const bool pinned = (x[j] <= lo[j] && gj > 0) || (x[j] >= hi[j] && gj < 0);
      if (pinned) continue;
      active.push_back(j);
      if (!std::isnan(gj)) gnorm = std::max(gnorm, std::abs(gj));
    }
    if (options.gtol > gnorm) {
      reason = "gtol";
      break;
    }
    const auto na = static_cast<Eigen::Index>(active.size());
    Eigen::VectorXd diag(na);
    b.resize(na);
    for (Eigen::Index p = 0; p < na; ++p) {
      const auto j = static_cast<Eigen::Index>(active[static_cast<std::size_t>(p)]);
      diag(p) = std::max(h(j, j), 1e-10);
      b(p) = -g(j);
    }
    double nu = 2;
    while (true) {
      a.resize(na, na);
      for (Eigen::Index p = 0; p < na; ++p) {
        for (Eigen::Index q = 0; q < na; ++q) {
          a(p, q) = h(static_cast<Eigen::Index>(active[static_cast<std::size_t>(p)]),
                      static_cast<Eigen::Index>(active[static_cast<std::size_t>(q)]));
        }
        a(p, p) += lambda * diag(p);
      }
      if (!cholesky(a, na)) {
        lambda *= 10;
        if (lambda > options.lambda_max) {
          reason = "lambda_max";
          break;
        }
        continue;
      }
      Eigen::VectorXd delta = b;
      cholesky_solve(a, na, delta);
      std::vector<double> xt = x;
      for (Eigen::Index p = 0; p < na; ++p) {
        const std::size_t j = active[static_cast<std::size_t>(p)];
        xt[j] = std::clamp(x[j] + delta(p), lo[j], hi[j]);
      }
      Eigen::VectorXd step(static_cast<Eigen::Index>(t));
      double s = 0;
      for (std::size_t j = 0; j < t; ++j) {
        step(static_cast<Eigen::Index>(j)) = xt[j] - x[j];
        s = std::max(s, std::abs(xt[j] - x[j]));
      }
      const double q = 2 * g.dot(step) + step.dot(h * step);
      ResidualWorkspace trial = evaluate(xt, false);
      const double cost_t = sum_of_squares(trial.residuals);
      const double reduction = cost - cost_t;
      double rho = 0;
      bool ok;
      if (q < 0) {
        rho = reduction / -q;
        ok = reduction > 0 && rho > 0;
      } else {
        rho = 1;
        ok = reduction > 0;
      }
      if (!ok) {
        lambda *= nu;
        if (lambda > options.lambda_max) {
          reason = "lambda_max";
          break;
        }
        nu *= 2;
        continue;
      }
      const double f = 2 * rho - 1;
      lambda = std::max(lambda * std::max(1.0 / 3, 1 - f * f * f), 1e-15);
      small_reductions = reduction < options.ftol * cost ? small_reductions + 1 : 0;
      x = std::move(xt);
      cost = cost_t;
      if (options.verbose) {
        lines(fmt::format("[lm] iter {:>3}  cost {}  rho {}  lambda {}  step {}\n", res.iterations,
                          base::text::fixed(cost, 6), base::text::fixed(rho, 3),
                          base::text::exponent(lambda, 2), base::text::exponent(s, 2)));
      }
      if (small_reductions >= 2) {
        reason = "ftol";
      } else if (options.xtol > s) {
        reason = "xtol";
      }
      sys = evaluate(x, true);
      ++res.iterations;
      if (!reason && res.iterations >= options.maxiter) reason = "maxiter";
      if (!reason && sys.residuals.empty()) return fail(failure("residual system is empty"));
      break;
    }
  }
  if (res.iterations == 0 && std::string_view(reason) != "gtol") {
    return fail(failure(fmt::format(
        "LM made no progress from x0 (stopped on {}, cost {});          the residual system is "
        "likely ill-posed or contains non-finite values",
        reason, plain(cost))));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double seconds =
      static_cast<double>(secs.count()) +
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs).count()) /
          1e9;
  lines(fmt::format(
      "[lm] done: {} iters, {} residual evals ({} with Jacobian) in {}s, final cost = {} ({})\n",
      res.iterations, res.residual_evaluations, res.jacobian_evaluations,
      base::text::fixed(seconds, 2), base::text::fixed(cost, 4), reason));
  res.x = proj.expand(x);
  res.cost = res.final_cost = cost;
  res.stop_reason = reason;
  return res;
}

Result<std::pair<std::vector<double>, double>, Error> solve_calibration_lm(
    const ResidualFunction& problem, std::span<const double> x0, std::span<const double> lower,
    std::span<const double> upper, std::span<const std::size_t> fixed, const LineSink& lines) {
  LmOptions o;
  auto r = lm_solve(problem, x0, lower, upper, fixed, o, lines);
  if (!r) return fail(std::move(r.error()));
  return std::pair{std::move(r->x), r->cost};
}

}  // namespace ovix::korvel
