/*
 * Runs lm_solve on small problems whose answers are known by hand, or on residual functions built
 * to go wrong, and checks solutions, stop reasons, evaluation counts and message texts. A problem
 * function appends residuals to the workspace and adds Jacobian rows when want_jacobian is set.
 * Some functions answer differently in the two modes, which separates trial evaluations from the
 * one at the starting point. The solve helper passes a sink that collects the solver's lines, so
 * tests can inspect them instead of standard error.
 */
#include "korvel/fit/lm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace ovix::korvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct LmRun {
  Result<LmResult, Error> result;
  std::vector<std::string> lines;
};

LmRun solve(const ResidualFunction& f, std::vector<double> x0, std::vector<double> lo,
            std::vector<double> hi, std::vector<std::size_t> fixed = {}, LmOptions o = {}) {
  std::vector<std::string> lines;
  // The sink receives a string_view, so emplace_back copies the text into an owned string; the
  // view need not stay valid once the callback returns.
  auto r = lm_solve(f, x0, lo, hi, fixed, o, [&](std::string_view l) { lines.emplace_back(l); });
  return {std::move(r), std::move(lines)};
}

/// r = A·x − b for a small full-rank A.
void linear(std::span<const double> x, ResidualWorkspace& ws) {
  const double a[3][2] = {{1, 2}, {3, -1}, {0.5, 4}};
  const double b[3] = {1, -2, 3};
  for (int i = 0; i < 3; ++i) {
    ws.residuals.push_back(a[i][0] * x[0] + a[i][1] * x[1] - b[i]);
    // A row holds (column, derivative) pairs, and there must be one row per residual whenever
    // want_jacobian is set.
    if (ws.want_jacobian) ws.rows.push_back({{0, a[i][0]}, {1, a[i][1]}});
  }
}

// Both residuals vanish at (1, 1). At the start (-1.2, 1) they are 10·(1 − 1.44) = −4.4 and 2.2, a
// cost of 19.36 + 4.84 = 24.2.
void rosenbrock(std::span<const double> x, ResidualWorkspace& ws) {
  ws.residuals.push_back(10 * (x[1] - x[0] * x[0]));
  ws.residuals.push_back(1 - x[0]);
  if (ws.want_jacobian) {
    ws.rows.push_back({{0, -20 * x[0]}, {1, 10}});
    // This residual does not depend on x[1], so the row leaves that column out; a missing column
    // counts as a zero derivative.
    ws.rows.push_back({{0, -1}});
  }
}

TEST(LmSolve, LinearLeastSquares) {
  LmRun r = solve(linear, {0, 0}, {-kInf, -kInf}, {kInf, kInf});
  ASSERT_TRUE(r.result) << r.result.error().message;
  // Normal equations by hand: AᵀA = [[10.25, 1], [1, 21]], Aᵀb = [-3.5, 16].
  const double det = 10.25 * 21 - 1;
  // Cramer's rule with det = 214.25 gives x0 = −89.5 / 214.25 ≈ −0.418 and x1 = 167.5 / 214.25 ≈
  // 0.782.
  EXPECT_NEAR(r.result->x[0], (-3.5 * 21 - 16) / det, 1e-8);
  EXPECT_NEAR(r.result->x[1], (10.25 * 16 + 3.5) / det, 1e-8);
  EXPECT_EQ(r.result->cost, r.result->final_cost);
  ASSERT_EQ(r.lines.size(), 1u);  // not verbose: the summary only
  // Any of the three convergence reasons passes; a run that ended on maxiter or lambda_max does
  // not match.
  EXPECT_TRUE(std::regex_match(
      r.lines[0], std::regex(R"(\[lm\] done: \d+ iters, \d+ residual evals \(\d+ with Jacobian\) )"
                             R"(in \d+\.\d\ds, final cost = \d+\.\d{4} \((gtol|ftol|xtol)\)\n)")))
      << r.lines[0];
}

TEST(LmSolve, RosenbrockVerboseLines) {
  LmOptions o;
  o.verbose = true;
  LmRun r = solve(rosenbrock, {-1.2, 1}, {-5, -5}, {5, 5}, {}, o);
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_NEAR(r.result->x[0], 1, 1e-6);
  EXPECT_NEAR(r.result->x[1], 1, 1e-6);
  // One line per accepted step, plus the closing summary.
  EXPECT_EQ(r.lines.size(), r.result->iterations + 1);
  EXPECT_TRUE(std::regex_match(r.lines[0],
                               std::regex(R"(\[lm\] iter   0  cost \d+\.\d{6}  rho -?\d+\.\d{3}  )"
                                          R"(lambda \d\.\d\de-?\d+  step \d\.\d\de-?\d+\n)")))
      << r.lines[0];
  // The start takes one evaluation and an accepted step at least two: the trial without a
  // Jacobian, then one with it at the new point. Rejected trials add more, hence an inequality
  // here and an equality for the Jacobian count.
  EXPECT_EQ(r.result->residual_evaluations >= 2 * r.result->iterations + 1, true);
  EXPECT_EQ(r.result->jacobian_evaluations, r.result->iterations + 1);
}

TEST(LmSolve, BoundsFixedParametersAndImmediateStops) {
  // The optimum of the linear problem has x1 ≈ 0.79; an upper bound of 0.5 pins it.
  LmRun pinned = solve(linear, {0, 0}, {-kInf, -kInf}, {kInf, 0.5});
  ASSERT_TRUE(pinned.result);
  // Compared exactly: a parameter held by its bound must equal the bound, not merely come close to
  // it.
  EXPECT_EQ(pinned.result->x[1], 0.5);
  // x1 fixed at 0.25: only x0 moves, to the 1-D optimum (Σ aᵢ₀(aᵢ₀x + aᵢ₁·0.25 − bᵢ) = 0).
  LmRun fixed = solve(linear, {0, 0.25}, {-kInf, -kInf}, {kInf, kInf}, {1});
  ASSERT_TRUE(fixed.result);
  EXPECT_EQ(fixed.result->x[1], 0.25);
  EXPECT_NEAR(fixed.result->x[0], (-3.5 - 0.25 * 1) / 10.25, 1e-9);
  // Everything fixed: gtol at once.
  LmRun all = solve(linear, {1, 2}, {-kInf, -kInf}, {kInf, kInf}, {1, 0});
  ASSERT_TRUE(all.result);
  EXPECT_STREQ(all.result->stop_reason, "gtol");
  EXPECT_EQ(all.result->x, (std::vector<double>{1, 2}));
  EXPECT_EQ(all.result->iterations, 0u);
  // An optimal start: gtol with one evaluation of each kind.
  LmRun opt = solve(rosenbrock, {1, 1}, {-5, -5}, {5, 5});
  ASSERT_TRUE(opt.result);
  EXPECT_STREQ(opt.result->stop_reason, "gtol");
  // Both residuals are zero here, so the gradient is too. The single starting call counts as a
  // residual evaluation and as a Jacobian evaluation.
  EXPECT_EQ(opt.result->residual_evaluations, 1u);
  EXPECT_EQ(opt.result->jacobian_evaluations, 1u);
  EXPECT_EQ(opt.lines.size(), 1u);
  // maxiter 0 still takes one step.
  LmOptions o;
  o.maxiter = 0;
  LmRun one = solve(rosenbrock, {-1.2, 1}, {-5, -5}, {5, 5}, {}, o);
  ASSERT_TRUE(one.result);
  EXPECT_STREQ(one.result->stop_reason, "maxiter");
  EXPECT_EQ(one.result->iterations, 1u);
}

TEST(LmSolve, RepeatedColumnsAddUpAndFixedColumnsAreIgnored) {
  // r = 2·x0 − 4 written as two entries of 1 each, and a fixed column that must not count.
  auto f = [](std::span<const double> x, ResidualWorkspace& ws) {
    ws.residuals.push_back(2 * x[0] - 4 + 0 * x[1]);
    // The two entries for column 0 must sum to 2, the true slope. The 99 sits in the column of
    // x[1], which is fixed and has no effect on the residual.
    if (ws.want_jacobian) ws.rows.push_back({{0, 1}, {1, 99}, {0, 1}});
  };
  LmRun r = solve(f, {0, 7}, {-kInf, -kInf}, {kInf, kInf}, {1});
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_NEAR(r.result->x[0], 2, 1e-9);
}

TEST(LmSolve, FtolStopsAfterTwoSmallReductions) {
  // A slowly converging residual: every accepted step removes a tiny share of the cost.
  auto f = [](std::span<const double> x, ResidualWorkspace& ws) {
    ws.residuals.push_back(x[0] * x[0] * x[0] * x[0] + 1);
    if (ws.want_jacobian) ws.rows.push_back({{0, 4 * x[0] * x[0] * x[0]}});
  };
  LmOptions o;
  // The cost starts at 1.0625² ≈ 1.129 and cannot fall below 1, so even the whole possible
  // reduction is under 12%. Each accepted step is therefore small against 0.5, and the second one
  // in a row ends the run.
  o.ftol = 0.5;
  // Zero tolerances keep the gradient and step-size tests from ending the run first.
  o.gtol = 0;
  o.xtol = 0;
  LmRun r = solve(f, {0.5}, {-1}, {1}, {}, o);
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_STREQ(r.result->stop_reason, "ftol");
  EXPECT_EQ(r.result->iterations, 2u);
}

TEST(LmSolve, NoProgressNonPositiveDefiniteAndNaNTrials) {
  // The model says the cost falls, every trial says it rises.
  int calls = 0;
  auto liar = [&calls](std::span<const double> x, ResidualWorkspace& ws) {
    ++calls;
    // At the start the Jacobian call reports r = 1, cost 1, with a slope that promises descent.
    // Trials report r = 5, cost 25, so they are rejected and λ climbs from 0.001 past the lowered
    // limit of 1.
    ws.residuals.push_back(ws.want_jacobian ? x[0] + 1 : 5 + x[0] * 0);
    if (ws.want_jacobian) ws.rows.push_back({{0, 1}});
  };
  LmOptions o;
  o.lambda_max = 1;
  LmRun r = solve(liar, {0}, {-10}, {10}, {}, o);
  ASSERT_FALSE(r.result);
  // The whole text is compared, so the run of spaces inside the message counts.
  EXPECT_EQ(r.result.error().message,
            "LM made no progress from x0 (stopped on lambda_max, cost 1);          the residual "
            "system is likely ill-posed or contains non-finite values");
  // A NaN Jacobian column: every factorisation fails and no trial evaluation is spent.
  calls = 0;
  auto nan_column = [&calls](std::span<const double>, ResidualWorkspace& ws) {
    ++calls;
    ws.residuals.push_back(1);
    // The finite entry in column 1 gives a non-zero gradient, which keeps gtol from ending the
    // run. The NaN in column 0 then spoils the factorisation at any damping.
    if (ws.want_jacobian) ws.rows.push_back({{0, kNaN}, {1, 1}});
  };
  LmRun nan_jac = solve(nan_column, {0, 0}, {-1, -1}, {1, 1}, {}, o);
  ASSERT_FALSE(nan_jac.result);
  EXPECT_NE(nan_jac.result.error().message.find("stopped on lambda_max"), std::string::npos);
  EXPECT_EQ(calls, 1);
  // A NaN gradient entry alone does not count towards the projected gradient: gtol.
  auto nan_only = [](std::span<const double>, ResidualWorkspace& ws) {
    ws.residuals.push_back(1);
    if (ws.want_jacobian) ws.rows.push_back({{0, kNaN}});
  };
  LmRun nan_g = solve(nan_only, {0}, {-1}, {1}, {}, o);
  ASSERT_TRUE(nan_g.result);
  EXPECT_STREQ(nan_g.result->stop_reason, "gtol");
  // NaN trial costs are rejections.
  auto nan_trial = [](std::span<const double> x, ResidualWorkspace& ws) {
    // The start is finite, with cost (0 − 1)² = 1, so the check of the first evaluation passes and
    // the NaN first appears in a trial.
    ws.residuals.push_back(ws.want_jacobian ? x[0] - 1 : kNaN);
    if (ws.want_jacobian) ws.rows.push_back({{0, 1}});
  };
  LmRun nt = solve(nan_trial, {0}, {-10}, {10}, {}, o);
  ASSERT_FALSE(nt.result);
  EXPECT_NE(nt.result.error().message.find("stopped on lambda_max"), std::string::npos);
}

TEST(LmSolve, InputMessages) {
  const ResidualFunction f = linear;
  struct Case {
    std::vector<double> x0, lo, hi;
    std::vector<std::size_t> fixed;
    LmOptions o;
    std::string error;
  };
  LmOptions inf_max;
  inf_max.lambda_max = kInf;
  LmOptions zero_init;
  zero_init.lambda_init = 0;
  // The row with x0[1] = inf also has an infinite upper bound, so the bounds check cannot be what
  // fails. In the inverted-bounds row x0[1] = 0 lies below the lower bound 2.5 as well, so the
  // expected text also settles that the inversion is reported first. Fixed index 2 equals the
  // length and is the first value out of range.
  const Case cases[] = {
      {{0, 0}, {0}, {1, 1}, {}, {}, "x0/lower length mismatch: 2 != 1"},
      {{0, 0}, {0, 0}, {1, 1, 1}, {}, {}, "x0/upper length mismatch: 2 != 3"},
      {{0, kNaN}, {0, 0}, {1, 1}, {}, {}, "x0[1] is not finite: NaN"},
      {{0, kInf}, {0, 0}, {1, kInf}, {}, {}, "x0[1] is not finite: inf"},
      {{0, 0}, {kNaN, 0}, {1, 1}, {}, {}, "lower[0] is NaN"},
      {{0, 0}, {0, 0}, {1, kNaN}, {}, {}, "upper[1] is NaN"},
      {{0, 0}, {0, 2.5}, {1, 1}, {}, {}, "invalid bounds at index 1: lower 2.5 exceeds upper 1"},
      {{0, 3}, {0, 0}, {1, 1}, {}, {}, "x0[1]=3 is outside bounds [0, 1]"},
      {{0, 0}, {0, 0}, {1, 1}, {2}, {}, "fixed parameter index 2 out of bounds for full length 2"},
      {{0, 0}, {0, 0}, {1, 1}, {1, 1}, {}, "duplicate fixed parameter index 1"},
      {{0, 0}, {0, 0}, {1, 1}, {}, inf_max, "lambda_max must be finite (got inf)"},
      {{0, 0}, {0, 0}, {1, 1}, {}, zero_init, "lambda_init must be in (0, lambda_max] (got 0)"},
  };
  for (const Case& c : cases) {
    LmRun r = solve(f, c.x0, c.lo, c.hi, c.fixed, c.o);
    ASSERT_FALSE(r.result) << c.error;
    EXPECT_EQ(r.result.error().message, c.error);
  }
  auto nan_cost = [](std::span<const double>, ResidualWorkspace& ws) {
    ws.residuals.push_back(kNaN);
    // An empty row keeps the row count equal to the residual count, leaving the NaN cost as the
    // sole defect.
    if (ws.want_jacobian) ws.rows.push_back({});
  };
  EXPECT_EQ(solve(nan_cost, {0}, {-1}, {1}).result.error().message,
            "initial cost is not finite (NaN); check the residual inputs for NaN/inf");
  auto empty = [](std::span<const double>, ResidualWorkspace&) {};
  EXPECT_EQ(solve(empty, {0}, {-1}, {1}).result.error().message, "residual system is empty");
  // Ignores want_jacobian, so there are 0 rows against one residual.
  auto short_rows = [](std::span<const double>, ResidualWorkspace& ws) {
    ws.residuals.push_back(1);
  };
  EXPECT_EQ(solve(short_rows, {0}, {-1}, {1}).result.error().message,
            "Jacobian rows (0) do not match residual count (1)");
  auto far_column = [](std::span<const double>, ResidualWorkspace& ws) {
    ws.residuals.push_back(1);
    if (ws.want_jacobian) ws.rows.push_back({{5, 1}});
  };
  EXPECT_EQ(solve(far_column, {0}, {-1}, {1}).result.error().message,
            "Jacobian column 5 out of range for full length 1");
}

}  // namespace
}  // namespace ovix::korvel
