#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "korvel/error.hpp"
#include "korvel/fit/residuals.hpp"

namespace ovix::korvel {

struct LmOptions {
  std::size_t maxiter = 300;   ///< accepted steps (tested after each)
  double ftol = 1e-10;         ///< relative cost reduction, twice in a row
  double xtol = 1e-10;         ///< largest coordinate change
  double gtol = 1e-9;          ///< largest active gradient entry
  double lambda_init = 0.001;  ///< in (0, lambda_max]
  double lambda_max = 1e12;    ///< finite; exceeding it stops the run
  bool verbose = false;        ///< one "[lm] iter" line per accepted step
};

struct LmResult {
  std::vector<double> x;         ///< all parameters; fixed ones keep their x0 values
  double cost = 0;               ///< Σ r²
  const char* stop_reason = "";  ///< "gtol", "ftol", "xtol", "maxiter" or "lambda_max"
  std::size_t iterations = 0;
  std::size_t residual_evaluations = 0;
  std::size_t jacobian_evaluations = 0;
  double final_cost = 0;
};

/// Appends the residuals (and rows, when the workspace wants them) at a full vector.
using ResidualFunction = std::function<void(std::span<const double>, ResidualWorkspace&)>;
/// Receives each finished standard-error line (with its line feed).
using LineSink = std::function<void(std::string_view)>;

/// Writes a line to standard error in one write.
void write_stderr_line(std::string_view line);

/// Bounded Levenberg-Marquardt on Σ r(x)² over the free parameters, with Marquardt-scaled
/// normal equations, a Cholesky factorisation of our own over the coordinates not pinned at a
/// bound, and a gain-ratio damping rule. Errors carry the fixed messages of the input checks,
/// the first evaluation, and "LM made no progress ..." when no step was accepted.
Result<LmResult, Error> lm_solve(const ResidualFunction& problem, std::span<const double> x0,
                                 std::span<const double> lower, std::span<const double> upper,
                                 std::span<const std::size_t> fixed, const LmOptions& options,
                                 const LineSink& lines = write_stderr_line);

/// The calibration's run: maxiter 300, ftol and xtol 1e-10, gtol 1e-9, λ from 0.001 up to
/// 1e12, quiet. Returns the solution and its cost.
Result<std::pair<std::vector<double>, double>, Error> solve_calibration_lm(
    const ResidualFunction& problem, std::span<const double> x0, std::span<const double> lower,
    std::span<const double> upper, std::span<const std::size_t> fixed,
    const LineSink& lines = write_stderr_line);

}  // namespace ovix::korvel
