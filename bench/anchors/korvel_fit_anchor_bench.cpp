// The calibration fit beside Ceres: the synthetic six-pose problem of the calibration tests,
// once through our bounded Levenberg-Marquardt and once as one Ceres cost over the same
// residuals and derivative rows (same start, bounds and held parameters; Ceres' LM with a
// dense normal Cholesky, one thread). Prints both times, both final costs and the ratios.
//
// Run: build/bin/korvel_fit_anchor_bench [repeats]

#include <ceres/ceres.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvel/fit/calibrate.hpp"
#include "korvel/fit/params.hpp"
#include "korvel/fit/residuals.hpp"
#include "korvel/testing/synthetic_calibration.hpp"

namespace {

using ovix::korvel::CalibrationProblem;
using ovix::korvel::ResidualWorkspace;

/// Active hyperextension terms at `x` (the only residuals whose count depends on x).
std::size_t hyperextension_terms(const CalibrationProblem& p, std::span<const double> x) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < p.poses.size(); ++k) {
    const std::span<const double> theta = x.subspan(ovix::korvel::kNumParams + 21 * k, 21);
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t j : ovix::korvel::flex_joints(f)) {
        if (theta[ovix::korvel::theta_offset(f) + j] < p.limits[f][j].first) ++n;
      }
    }
  }
  return n;
}

/// Our residuals as one Ceres cost with a fixed count: the hyperextension terms that are off
/// at a point are padded with zeros, which leaves the sum of squares unchanged.
class CalibrationCost final : public ceres::CostFunction {
 public:
  CalibrationCost(const CalibrationProblem& problem, std::size_t fixed_count)
      : problem_(problem), function_(problem.residual_function()), count_(fixed_count) {
    set_num_residuals(static_cast<int>(count_));
    mutable_parameter_block_sizes()->push_back(static_cast<int>(problem.x0.size()));
  }

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    const std::size_t n = problem_.x0.size();
    const std::span<const double> x(parameters[0], n);
    ResidualWorkspace ws(jacobians != nullptr && jacobians[0] != nullptr);
    function_(x, ws);
    if (ws.residuals.size() > count_) {
      std::fprintf(stderr, "residual count %zu above the padded %zu\n", ws.residuals.size(),
                   count_);
      std::abort();
    }
    std::fill(residuals, residuals + count_, 0.0);
    std::copy(ws.residuals.begin(), ws.residuals.end(), residuals);
    if (ws.want_jacobian) {
      double* jac = jacobians[0];
      std::fill(jac, jac + count_ * n, 0.0);
      for (std::size_t r = 0; r < ws.rows.size(); ++r) {
        for (const auto& [col, v] : ws.rows[r]) jac[r * n + col] += v;
      }
    }
    return true;
  }

 private:
  const CalibrationProblem& problem_;
  ovix::korvel::ResidualFunction function_;
  std::size_t count_;
};

/// Ceres' bounded LM from `x` (updated in place): the same bounds and held parameters as ours,
/// dense normal Cholesky, one thread, our tolerances and iteration cap.
void solve_with_ceres(const CalibrationProblem& problem, std::size_t padded, std::vector<double>& x,
                      ceres::Solver::Summary& summary) {
  namespace k = ovix::korvel;
  const std::size_t n = x.size();
  ceres::Problem cp;
  cp.AddResidualBlock(new CalibrationCost(problem, padded), nullptr, x.data());
  for (std::size_t i = 0; i < n; ++i) {
    cp.SetParameterLowerBound(x.data(), static_cast<int>(i), problem.lower[i]);
    cp.SetParameterUpperBound(x.data(), static_cast<int>(i), problem.upper[i]);
  }
  const std::vector<int> fixed(k::kFixedParams.begin(), k::kFixedParams.end());
  cp.SetManifold(x.data(), new ceres::SubsetManifold(static_cast<int>(n), fixed));
  ceres::Solver::Options opt;
  opt.minimizer_type = ceres::TRUST_REGION;
  opt.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  opt.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
  opt.num_threads = 1;
  opt.max_num_iterations = 300;
  opt.function_tolerance = 1e-10;
  opt.parameter_tolerance = 1e-10;
  opt.gradient_tolerance = 1e-9;
  opt.initial_trust_region_radius = 1 / 0.001;  // our lambda_init
  opt.logging_type = ceres::SILENT;
  ceres::Solve(opt, &cp, &summary);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  namespace k = ovix::korvel;
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const k::HandModel truth = k::testing::truth_model();
  const auto angles = k::testing::truth_angles(truth);
  if (!angles) {
    std::fprintf(stderr, "a synthetic pinch is out of reach\n");
    return 1;
  }
  auto prepared = k::prepare_calibration(k::testing::frames_of(truth, *angles, false), false, 0,
                                         [](std::string_view) {});
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().text().c_str());
    return 1;
  }
  const CalibrationProblem& problem = *prepared;
  const std::size_t n = problem.x0.size();
  ResidualWorkspace ws0(false);
  problem.residual_function()(problem.x0, ws0);
  const std::size_t padded = ws0.residuals.size() - hyperextension_terms(problem, problem.x0) +
                             problem.poses.size() * ovix::korvel::kFlexJointsPerHand;

  std::vector<double> ours_s, ceres_s;
  double ours_cost = 0, ceres_cost = 0, start_cost = 0;
  std::size_t ours_iters = 0, ceres_iters = 0;
  const char* ours_stop = "";
  std::vector<double> ours_x;
  std::string ceres_stop;
  for (int rep = 0; rep < repeats; ++rep) {
    // Ours, alternating with Ceres so that both see the same machine state.
    auto t0 = std::chrono::steady_clock::now();
    auto solved = k::lm_solve(problem.residual_function(), problem.x0, problem.lower, problem.upper,
                              k::kFixedParams, k::LmOptions{}, [](std::string_view) {});
    ours_s.push_back(seconds_since(t0));
    if (!solved) {
      std::fprintf(stderr, "ours: %s\n", solved.error().message.c_str());
      return 1;
    }
    ours_cost = solved->cost;
    ours_iters = solved->iterations;
    ours_stop = solved->stop_reason;
    ours_x = solved->x;

    ceres::Solver::Summary summary;
    std::vector<double> x = problem.x0;
    t0 = std::chrono::steady_clock::now();
    solve_with_ceres(problem, padded, x, summary);
    ceres_s.push_back(seconds_since(t0));
    // Ceres reports ½ Σ r².
    ceres_cost = 2 * summary.final_cost;
    start_cost = 2 * summary.initial_cost;
    ceres_iters = summary.iterations.size();
    ceres_stop = summary.message;
  }
  // Whether our end point is also where Ceres stops when it starts there.
  std::vector<double> from_ours = ours_x;
  ceres::Solver::Summary polish;
  solve_with_ceres(problem, padded, from_ours, polish);
  const double ours = median(ours_s), theirs = median(ceres_s);
  fmt::print("calibration fit: {} parameters ({} held), {} residuals padded, start cost {:.6f}\n",
             n, k::kFixedParams.size(), padded, start_cost);
  fmt::print("  ours : {:9.2f} ms  cost {:.6f}  {} steps, stopped on {}\n", ours * 1e3, ours_cost,
             ours_iters, ours_stop);
  fmt::print("  ceres: {:9.2f} ms  cost {:.6f}  {} iterations, {}\n", theirs * 1e3, ceres_cost,
             ceres_iters, ceres_stop);
  fmt::print("  ceres started at our solution ends at cost {:.6f} after {} iterations\n",
             2 * polish.final_cost, polish.iterations.size());
  fmt::print("  time ours/ceres {:.2f}x, cost (ours - ceres)/ceres {:+.4f} %  (median of {})\n",
             ours / theirs, (ours_cost - ceres_cost) / ceres_cost * 100, repeats);
  return 0;
}
