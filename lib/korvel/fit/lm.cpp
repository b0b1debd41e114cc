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

/// Floor of a diagonal entry of the Marquardt scaling, so that a flat coordinate is damped too.
constexpr double kMinScale = 1e-10;
/// λ grows by this factor when the damped matrix cannot be factorised.
constexpr double kFactorFailureGrowth = 10;
/// λ grows by this factor after the first rejected trial of a step, doubling after each next.
constexpr double kFirstRejectionGrowth = 2;
/// Bounds of λ's shrink factor after an accepted step, and λ's floor.
constexpr double kMinShrink = 1.0 / 3;
constexpr double kMinLambda = 1e-15;
/// Relative cost reductions below ftol in a row that stop the run.
constexpr std::size_t kSmallReductionsToStop = 2;

Result<void, Error> check_bounds(std::span<const double> x0, std::span<const double> lower,
                                 std::span<const double> upper) {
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
  return {};
}

Result<void, Error> check_fixed(std::size_t n, std::span<const std::size_t> fixed) {
  std::vector<unsigned char> mask(n, 0);
  for (std::size_t i : fixed) {
    if (i >= n) {
      return fail(
          failure(fmt::format("fixed parameter index {} out of bounds for full length {}", i, n)));
    }
    if (mask[i]) return fail(failure(fmt::format("duplicate fixed parameter index {}", i)));
    mask[i] = 1;
  }
  return {};
}

Result<void, Error> check_damping(const LmOptions& options) {
  // The damping must be able to pass its ceiling, so that every trial loop ends.
  if (!std::isfinite(options.lambda_max)) {
    return fail(failure("lambda_max must be finite (got " + plain(options.lambda_max) + ")"));
  }
  if (!(options.lambda_init > 0 && options.lambda_init <= options.lambda_max)) {
    return fail(
        failure("lambda_init must be in (0, lambda_max] (got " + plain(options.lambda_init) + ")"));
  }
  return {};
}

/// The problem over the free coordinates, counting its evaluations.
class FreeProblem {
 public:
  FreeProblem(const ResidualFunction& problem, const ParameterProjection& proj, LmResult& counts)
      : problem_(problem), proj_(proj), counts_(counts) {}

  ResidualWorkspace evaluate(const std::vector<double>& free, bool jacobian) {
    proj_.expand_into(free, full_);
    ResidualWorkspace ws(jacobian);
    problem_(full_, ws);
    ++counts_.residual_evaluations;
    if (jacobian) ++counts_.jacobian_evaluations;
    return ws;
  }

 private:
  const ResidualFunction& problem_;
  const ParameterProjection& proj_;
  LmResult& counts_;
  std::vector<double> full_;
};

/// The dense Jacobian over the free coordinates (rows × free columns) of a system's sparse
/// rows; entries of fixed columns are left out.
Result<void, Error> dense_jacobian(const ResidualWorkspace& sys, const ParameterProjection& proj,
                                   Eigen::MatrixXd& jm) {
  const std::size_t m = sys.residuals.size();
  const std::size_t n = proj.full_size();
  if (sys.rows.size() != m) {
    return fail(failure(
        fmt::format("Jacobian rows ({}) do not match residual count ({})", sys.rows.size(), m)));
  }
  jm.setZero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(proj.free_size()));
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
  return {};
}

/// The free coordinates' bounds and current point.
struct Box {
  std::vector<double> x, lo, hi;
};

/// Lists the coordinates not pinned at a bound by the gradient (pushing outwards) in `active`;
/// returns the largest |g| among them, NaN entries left out.
double active_coordinates(const Box& box, const Eigen::VectorXd& g,
                          std::vector<std::size_t>& active) {
  active.clear();
  double gnorm = 0;
  for (std::size_t j = 0; j < box.x.size(); ++j) {
    const double gj = g(static_cast<Eigen::Index>(j));
    const bool pinned = (box.x[j] <= box.lo[j] && gj > 0) || (box.x[j] >= box.hi[j] && gj < 0);
    if (pinned) continue;
    active.push_back(j);
    if (!std::isnan(gj)) gnorm = std::max(gnorm, std::abs(gj));
  }
  return gnorm;
}

/// The normal equations of one accepted point, restricted to the active coordinates.
struct NormalSystem {
  Eigen::MatrixXd h;                ///< JᵀJ over all free coordinates
  Eigen::VectorXd g;                ///< Jᵀr over all free coordinates
  std::vector<std::size_t> active;  ///< free coordinates the step may move
  Eigen::VectorXd diag;             ///< Marquardt scaling of the active coordinates
  Eigen::VectorXd b;                ///< −g on the active coordinates
};

void scale_active(NormalSystem& sys) {
  const auto na = static_cast<Eigen::Index>(sys.active.size());
  sys.diag.resize(na);
  sys.b.resize(na);
  for (Eigen::Index p = 0; p < na; ++p) {
    const auto j = static_cast<Eigen::Index>(sys.active[static_cast<std::size_t>(p)]);
    sys.diag(p) = std::max(sys.h(j, j), kMinScale);
    sys.b(p) = -sys.g(j);
  }
}

/// The active block of H with λ·diag added to its diagonal.
void damped_matrix(const NormalSystem& sys, double lambda, Eigen::MatrixXd& a) {
  const auto na = static_cast<Eigen::Index>(sys.active.size());
  a.resize(na, na);
  for (Eigen::Index p = 0; p < na; ++p) {
    for (Eigen::Index q = 0; q < na; ++q) {
      a(p, q) = sys.h(static_cast<Eigen::Index>(sys.active[static_cast<std::size_t>(p)]),
                      static_cast<Eigen::Index>(sys.active[static_cast<std::size_t>(q)]));
    }
    a(p, p) += lambda * sys.diag(p);
  }
}

/// A trial point: the step's active coordinates clamped into the box.
struct Trial {
  std::vector<double> x;
  Eigen::VectorXd step;  ///< x − current point over all free coordinates
  double largest = 0;    ///< largest |step| entry
};

Trial bounded_trial(const Box& box, const std::vector<std::size_t>& active,
                    const Eigen::VectorXd& delta) {
  Trial t;
  t.x = box.x;
  for (Eigen::Index p = 0; p < delta.size(); ++p) {
    const std::size_t j = active[static_cast<std::size_t>(p)];
    t.x[j] = std::clamp(box.x[j] + delta(p), box.lo[j], box.hi[j]);
  }
  t.step.resize(static_cast<Eigen::Index>(box.x.size()));
  for (std::size_t j = 0; j < box.x.size(); ++j) {
    t.step(static_cast<Eigen::Index>(j)) = t.x[j] - box.x[j];
    t.largest = std::max(t.largest, std::abs(t.x[j] - box.x[j]));
  }
  return t;
}

/// Whether a trial lowers the cost by a positive gain ratio; `rho` is the actual reduction
/// over the one the model predicts (1 when the model predicts none).
bool gain_accepts(double reduction, double predicted_change, double& rho) {
  if (predicted_change < 0) {
    rho = reduction / -predicted_change;
    return reduction > 0 && rho > 0;
  }
  rho = 1;
  return reduction > 0;
}

/// λ after an accepted step of gain ratio rho.
double shrunk_lambda(double lambda, double rho) {
  const double f = 2 * rho - 1;
  return std::max(lambda * std::max(kMinShrink, 1 - f * f * f), kMinLambda);
}

/// The state of a run between accepted steps.
struct LmState {
  Box box;
  ResidualWorkspace sys{true};  ///< residuals and rows at box.x
  double cost = 0;
  double lambda = 0;
  std::size_t small_reductions = 0;
  const char* reason = nullptr;  ///< set when the run stops
};

/// Tries damped steps from the current point until one is accepted (moving the state there
/// and evaluating its rows) or λ passes its ceiling.
Result<void, Error> take_step(LmState& st, const NormalSystem& ns, FreeProblem& problem,
                              const LmOptions& options, LmResult& res, const LineSink& lines) {
  const auto na = static_cast<Eigen::Index>(ns.active.size());
  Eigen::MatrixXd a;
  double nu = kFirstRejectionGrowth;
  while (true) {
    damped_matrix(ns, st.lambda, a);
    if (!cholesky(a, na)) {
      st.lambda *= kFactorFailureGrowth;
      if (st.lambda > options.lambda_max) {
        st.reason = "lambda_max";
        return {};
      }
      continue;
    }
    Eigen::VectorXd delta = ns.b;
    cholesky_solve(a, na, delta);
    Trial trial = bounded_trial(st.box, ns.active, delta);
    const double q = 2 * ns.g.dot(trial.step) + trial.step.dot(ns.h * trial.step);
    const ResidualWorkspace at_trial = problem.evaluate(trial.x, false);
    const double cost_t = sum_of_squares(at_trial.residuals);
    const double reduction = st.cost - cost_t;
    double rho = 0;
    if (!gain_accepts(reduction, q, rho)) {
      st.lambda *= nu;
      if (st.lambda > options.lambda_max) {
        st.reason = "lambda_max";
        return {};
      }
      nu *= 2;
      continue;
    }
    st.lambda = shrunk_lambda(st.lambda, rho);
    st.small_reductions = reduction < options.ftol * st.cost ? st.small_reductions + 1 : 0;
    st.box.x = std::move(trial.x);
    st.cost = cost_t;
    if (options.verbose) {
      lines(fmt::format("[lm] iter {:>3}  cost {}  rho {}  lambda {}  step {}\n", res.iterations,
                        base::text::fixed(st.cost, 6), base::text::fixed(rho, 3),
                        base::text::exponent(st.lambda, 2),
                        base::text::exponent(trial.largest, 2)));
    }
    if (st.small_reductions >= kSmallReductionsToStop) {
      st.reason = "ftol";
    } else if (options.xtol > trial.largest) {
      st.reason = "xtol";
    }
    st.sys = problem.evaluate(st.box.x, true);
    ++res.iterations;
    if (!st.reason && res.iterations >= options.maxiter) st.reason = "maxiter";
    if (!st.reason && st.sys.residuals.empty()) return fail(failure("residual system is empty"));
    return {};
  }
}

/// One iteration: the normal equations at the current point, the gradient test, then a step.
Result<void, Error> iterate(LmState& st, NormalSystem& ns, Eigen::MatrixXd& jm,
                            const ParameterProjection& proj, FreeProblem& problem,
                            const LmOptions& options, LmResult& res, const LineSink& lines) {
  if (auto ok = dense_jacobian(st.sys, proj, jm); !ok) return ok;
  const Eigen::Map<const Eigen::VectorXd> r(st.sys.residuals.data(),
                                            static_cast<Eigen::Index>(st.sys.residuals.size()));
  ns.g.noalias() = jm.transpose() * r;
  ns.h.noalias() = jm.transpose() * jm;
  const double gnorm = active_coordinates(st.box, ns.g, ns.active);
  if (options.gtol > gnorm) {
    st.reason = "gtol";
    return {};
  }
  scale_active(ns);
  return take_step(st, ns, problem, options, res, lines);
}

/// Seconds since `start`, whole seconds and nanoseconds added apart.
double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return static_cast<double>(secs.count()) +
         static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs).count()) /
             1e9;
}

}  // namespace

void write_stderr_line(std::string_view line) {
  (void)base::write_all(STDERR_FILENO, line);  // nothing to tell when standard error fails
}

Result<LmResult, Error> lm_solve(const ResidualFunction& problem, std::span<const double> x0,
                                 std::span<const double> lower, std::span<const double> upper,
                                 std::span<const std::size_t> fixed, const LmOptions& options,
                                 const LineSink& lines) {
  if (auto ok = check_bounds(x0, lower, upper); !ok) return fail(ok.error());
  if (auto ok = check_fixed(x0.size(), fixed); !ok) return fail(ok.error());
  if (auto ok = check_damping(options); !ok) return fail(ok.error());

  const ParameterProjection proj(x0, fixed);
  LmState st;
  st.box = {proj.restrict(x0), proj.restrict(lower), proj.restrict(upper)};
  const auto start = std::chrono::steady_clock::now();
  LmResult res;
  FreeProblem free_problem(problem, proj, res);
  st.sys = free_problem.evaluate(st.box.x, true);
  st.cost = sum_of_squares(st.sys.residuals);
  if (!std::isfinite(st.cost)) {
    return fail(failure("initial cost is not finite (" + plain(st.cost) +
                        "); check the residual inputs for NaN/inf"));
  }
  if (st.sys.residuals.empty()) return fail(failure("residual system is empty"));

  st.lambda = options.lambda_init;
  NormalSystem ns;
  Eigen::MatrixXd jm;
  while (!st.reason) {
    if (auto ok = iterate(st, ns, jm, proj, free_problem, options, res, lines); !ok) {
      return fail(ok.error());
    }
  }
  if (res.iterations == 0 && std::string_view(st.reason) != "gtol") {
    return fail(failure(fmt::format(
        "LM made no progress from x0 (stopped on {}, cost {});          the residual system is "
        "likely ill-posed or contains non-finite values",
        st.reason, plain(st.cost))));
  }
  lines(fmt::format(
      "[lm] done: {} iters, {} residual evals ({} with Jacobian) in {}s, final cost = {} ({})\n",
      res.iterations, res.residual_evaluations, res.jacobian_evaluations,
      base::text::fixed(seconds_since(start), 2), base::text::fixed(st.cost, 4), st.reason));
  res.x = proj.expand(st.box.x);
  res.cost = res.final_cost = st.cost;
  res.stop_reason = st.reason;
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
