/*
 * Checks the residual evaluation and the fit helpers around it: the hyperextension cost, parameter
 * bounds, parameter projection and the sigma table. Most residual tests start from make_problem,
 * whose vector holds 61 model values and 21 angles for each of six poses. Its angles stay inside
 * their limits, which keeps the residual count predictable and lets check_rows compare analytic
 * rows with finite differences. The expected counts and indices follow the order in which the
 * terms are pushed, so reordering or adding a term means updating them.
 */
#include "korvel/fit/residuals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "korvel/fit/params.hpp"
#include "korvel/hand/skeleton_json.hpp"

namespace ovix::korvel {
namespace {

const JointLimitTable& limits() {
  // Parsed once and shared by all tests.
  static const JointLimitTable t = load_joint_limits(JOINT_LIMITS_JSON);
  return t;
}

/// A model moved off the template, angles inside their limits, and six poses of every kind.
struct Problem {
  HandModel tmpl;
  std::vector<CalibrationPose> poses;
  std::vector<double> x;
};

Problem make_problem() {
  Problem p;
  p.tmpl = *parse_skeleton_json(DEFAULT_SKELETON_JSON);
  HandModel m = p.tmpl;
  // Only the copy m is moved; p.tmpl keeps the default skeleton, so the pulls toward the starting
  // model have something to measure.
  m.emf_tx_pos += Vec3(2, -3, 1);
  m.emf_tx_rpy = {0.05, -0.1, 0.08};
  for (std::size_t f = 0; f < 5; ++f) {
    FingerModel& fm = f == 0 ? m.thumb : m.fingers[f - 1];
    // The bones change by unequal amounts, so the proportions shift and not just the size: the
    // thumb gets (0.45, −0.3, 0.15), the last finger (2.25, −1.5, 0.75).
    fm.bones += Vec3(1.5, -1, 0.5) * static_cast<double>(f + 1) * 0.3;
    fm.emf_rx_pos += Vec3(0.5, -0.7, 1.1);
    fm.emf_rx_rpy = {0.04, -0.03, 0.02 * static_cast<double>(f)};
  }
  p.x = m.to_vec();
  const char* names[6] = {"palmFlat",         "tableTop",       "pinchLoop_index",
                          "pinchLoop_middle", "pinchLoop_ring", "pinchLoop_pinky"};
  for (int k = 0; k < 6; ++k) {
    CalibrationPose pose;
    pose.name = names[k];
    for (std::size_t f = 0; f < 5; ++f) {
      pose.observations[f].position = Vec3(10.0 * static_cast<double>(f), -20, 30 + k);
      pose.observations[f].rotation =
          Eigen::AngleAxisd(0.3 + 0.1 * static_cast<double>(f), Vec3(1, 2, 3).normalized())
              .toRotationMatrix();
    }
    // Only palmFlat carries reference angles, all zero, which adds 21 residuals to that pose
    // alone.
    if (k == 0) pose.theta_ref = std::array<double, 21>{};
    p.poses.push_back(pose);
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t j = 0; j < (f == 0 ? 5u : 4u); ++j) {
        const auto [lo, hi] = limits()[f][j];
        // The fraction runs from 0.2 to 0.8 of the joint's range, so no hyperextension residual
        // appears and a small difference step cannot cross a limit.
        p.x.push_back(lo + (hi - lo) * (0.2 + 0.1 * static_cast<double>((k + j + f) % 7)));
      }
    }
  }
  return p;
}

/// Weights with the terms that the calibration leaves off switched on.
CostWeights every_term_on() {
  CostWeights w;
  w.sigma_emf_base_ratio = w.sigma_emf_base_abs = w.sigma_emf_base_lateral =
      w.sigma_emf_base_wrist = 5;
  w.sigma_emf_tx_rpy = w.sigma_emf_tx_pitch = 0.1;
  w.sigma_emf_tx_pos_x = 2;
  w.sigma_mcp_x_zero = 1;
  return w;
}

TEST(EvaluateResiduals, CountsOfTheSixPoseProblem) {
  const Problem p = make_problem();
  ResidualWorkspace ws(true);
  evaluate_residuals(p.x, p.tmpl, p.poses, CostWeights{}, limits(), ws);
  // 6 · 30 coil residuals, 21 + 10 for palmFlat, 16 for tableTop, 4 · 3 for the pinches and 57
  // global ones make 296.
  EXPECT_EQ(ws.residuals.size(), 296u);
  EXPECT_EQ(ws.rows.size(), 296u);
  ResidualWorkspace global(false);
  evaluate_residuals(std::span(p.x).first(61), p.tmpl, {}, CostWeights{}, limits(), global);
  // 24 coil mounts, 3 transmitter rotations and 30 skeleton shares; the 30 include the 10
  // metacarpal shares, so the default weights must have those enabled.
  EXPECT_EQ(global.residuals.size(), 57u);
  EXPECT_TRUE(global.rows.empty());
  // One joint just below its lower limit adds one residual; one exactly on it adds none.
  std::vector<double> x = p.x;
  x[61 + 5 + 2] = limits()[1][2].first;              // index pip of pose 0 on its limit
  x[61 + 21 + 9 + 2] = limits()[2][2].first - 0.01;  // middle pip of pose 1 below
  ResidualWorkspace more(false);
  evaluate_residuals(x, p.tmpl, p.poses, CostWeights{}, limits(), more);
  EXPECT_EQ(more.residuals.size(), 297u);
  // The values do not depend on whether rows are built.
  ResidualWorkspace values(false);
  evaluate_residuals(p.x, p.tmpl, p.poses, CostWeights{}, limits(), values);
  // Exact equality is intended, since the derivative branches must not touch the values.
  EXPECT_EQ(values.residuals, ws.residuals);
}

TEST(EvaluateResiduals, EveryTermSwitchedOnAddsItsResiduals) {
  const Problem p = make_problem();
  CostWeights w = every_term_on();
  ResidualWorkspace ws(false);
  evaluate_residuals(p.x, p.tmpl, p.poses, w, limits(), ws);
  // + 4 mcp_x_zero in palmFlat and tableTop, 12 EMF base, 2 transmitter pulls.
  EXPECT_EQ(ws.residuals.size(), 296u + 8 + 12 + 2);
  // A zero or infinite sigma keeps its residuals as zeros; mcp_x_zero disappears at 0.
  CostWeights off;
  off.sigma_emf_pos = 0;
  off.sigma_coplanar = CostWeights::kInf;
  off.sigma_mcp_x_zero = 0;
  ResidualWorkspace zeros(true);
  evaluate_residuals(p.x, p.tmpl, p.poses, off, limits(), zeros);
  ASSERT_EQ(zeros.residuals.size(), 296u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(zeros.residuals[static_cast<std::size_t>(i)], 0);
    for (const auto& [c, v] : zeros.rows[static_cast<std::size_t>(i)]) EXPECT_EQ(v, 0) << c;
  }
  // In pose 0, 30 coil residuals and 21 reference angles come first, and no joint is below its
  // limit, so index 51 opens the palmFlat block.
  EXPECT_EQ(zeros.residuals[30 + 21], 0);  // the first coplanar residual of palmFlat
}

/// Analytic rows against central differences of the residual vector, every column.
void check_rows(const CostWeights& w) {
  const Problem p = make_problem();
  ResidualWorkspace ws(true);
  evaluate_residuals(p.x, p.tmpl, p.poses, w, limits(), ws);
  const std::size_t m = ws.residuals.size();
  for (std::size_t c = 0; c < p.x.size(); ++c) {
    // The step grows with the value to stay clear of rounding: 1e-6 for an angle below 1, 3e-5 for
    // a length of 30.
    const double h = 1e-6 * std::max(1.0, std::abs(p.x[c]));
    std::vector<double> xp = p.x, xm = p.x;
    xp[c] += h;
    xm[c] -= h;
    ResidualWorkspace a(false), b(false);
    evaluate_residuals(xp, p.tmpl, p.poses, w, limits(), a);
    evaluate_residuals(xm, p.tmpl, p.poses, w, limits(), b);
    // A changed count would shift the indices and compare unrelated residuals, so the test stops
    // here.
    ASSERT_EQ(a.residuals.size(), m);
    ASSERT_EQ(b.residuals.size(), m);
    for (std::size_t i = 0; i < m; ++i) {
      double analytic = 0;
      for (const auto& [col, v] : ws.rows[i]) {
        // A row may name a column several times, so the entries have to be summed before
        // comparing.
        if (col == c) analytic += v;
      }
      const double numeric = (a.residuals[i] - b.residuals[i]) / (2 * h);
      // The tolerance is absolute near zero and relative for large slopes: 1e-5 at 0, about 1e-3
      // at 100.
      EXPECT_NEAR(analytic, numeric, 1e-5 * (1 + std::abs(numeric)))
          << "residual " << i << " column " << c;
    }
  }
}

TEST(EvaluateResiduals, RowsMatchCentralDifferencesWithDefaultWeights) { check_rows({}); }

TEST(EvaluateResiduals, RowsMatchCentralDifferencesWithEveryTermOn) {
  CostWeights w = every_term_on();
  // Covers the other skeleton branch, with 20 shares instead of 30; the default-weight test covers
  // the metacarpal ones.
  w.enable_legacy_skeleton_meta_ratio = false;
  check_rows(w);
}

TEST(EvaluateResidualsDeathTest, UnknownPinchPoseCrashes) {
  Problem p = make_problem();
  // The name has the pinch prefix but no valid partner finger. It must stop the process, not pass
  // as a pose without a contact term.
  p.poses[2].name = "pinchLoop_thumb";
  ResidualWorkspace ws(false);
  EXPECT_DEATH(evaluate_residuals(p.x, p.tmpl, p.poses, CostWeights{}, limits(), ws),
               "unknown pinchLoop pose: pinchLoop_thumb");
}

TEST(HyperextensionCost, FlexionJointsBelowTheirLimits) {
  std::array<double, 21> theta{};
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t j = 0; j < (f == 0 ? 5u : 4u); ++j) theta[theta_offset(f) + j] = 0.3;
  }
  EXPECT_EQ(hyperextension_cost(theta, 0.1, limits()), 0);
  theta[5 + 2] = limits()[1][2].first - 0.2;  // index pip
  theta[1] = limits()[0][1].first - 0.1;      // thumb cmc_flex counts in the fit
  theta[5 + 1] = -5;                          // an abduction joint never counts
  // Squared shortfalls of 0.2 and 0.1 over σ² = 0.01 give 5; the −5 on joint 1 adds nothing
  // because that index is not in the finger's flexion list.
  EXPECT_NEAR(hyperextension_cost(theta, 0.1, limits()), (0.04 + 0.01) / 0.01, 1e-12);
  // An infinite sigma makes 1/σ² zero, which switches the cost off.
  EXPECT_EQ(hyperextension_cost(theta, CostWeights::kInf, limits()), 0);
}

TEST(DefaultBounds, LayoutAndLengthCheck) {
  HandModel m = *parse_skeleton_json(DEFAULT_SKELETON_JSON);
  m.emf_tx_pos = {0, -30, -45};
  m.emf_tx_rpy = {1, 2, 3};
  auto b = default_bounds(m);
  ASSERT_TRUE(b);
  const auto& [lo, hi] = *b;
  ASSERT_EQ(lo.size(), 61u);
  // The position bounds lie 200 either side of the model's own value: −30 gives −230 and 170.
  EXPECT_EQ(std::vector<double>(lo.begin(), lo.begin() + 3),
            (std::vector<double>{-200, -230, -245}));
  EXPECT_EQ(std::vector<double>(hi.begin(), hi.begin() + 3), (std::vector<double>{200, 170, 155}));
  // The rotation bound stays at −π although this model's angle is 1, so it is not centred on the
  // value.
  EXPECT_EQ(lo[3], -M_PI);
  EXPECT_EQ(lo[6], m.thumb.meta_pos.x() - 100);
  // From here the indices follow the finger block: 6 + 2 is the thumb's first bone, 11 to 13 its
  // coil position and 14 its first coil angle; 17 starts finger 1.
  EXPECT_EQ(lo[8], 1);
  EXPECT_EQ(hi[10], 200);
  EXPECT_EQ(lo[11], -10);
  EXPECT_EQ(hi[13], 30);
  EXPECT_EQ(hi[14], M_PI / 6);
  EXPECT_EQ(lo[17 + 7], 10);
  EXPECT_EQ(lo[17 + 9], -M_PI / 12);
  EXPECT_EQ(param_name(19), "index.bones.proximal");
  EXPECT_STREQ(param_unit(19), "mm");
  EXPECT_STREQ(param_unit(60), "rad");
  HandModel three = m;
  three.fingers.pop_back();
  // Dropping a finger removes 11 values, 61 − 11 = 50, and is reported as an error value, not a
  // crash.
  EXPECT_EQ(default_bounds(three).error(),
            "hand model parameter length 50 does not match NUM_PARAMS 61");
}

TEST(ParameterProjection, RestrictAndExpand) {
  const std::vector<double> x0{1, 2, 3, 4};
  // C++ has no zero-length arrays, so an empty span over one element stands for no fixed
  // parameters.
  const std::size_t none[1] = {};
  const ParameterProjection id(x0, std::span(none, 0));
  EXPECT_EQ(id.restrict(x0), x0);
  EXPECT_EQ(id.expand(x0), x0);
  // The same fixed indices in two orders must give the same projection.
  const std::size_t a[2] = {3, 0}, b[2] = {0, 3};
  const ParameterProjection pa(x0, a), pb(x0, b);
  const std::vector<double> v{9, 8, 7, 6};
  EXPECT_EQ(pa.restrict(v), (std::vector<double>{8, 7}));
  // Indices 0 and 3 are fixed: restrict keeps {8, 7}, and expand takes 1 and 4 from x0, not 9 and
  // 6 from v.
  EXPECT_EQ(pa.expand(pa.restrict(v)), (std::vector<double>{1, 8, 7, 4}));
  EXPECT_EQ(pb.expand(std::vector<double>{5, 5}), pa.expand(std::vector<double>{5, 5}));
  const std::size_t all[4] = {0, 1, 2, 3};
  const ParameterProjection pall(x0, all);
  EXPECT_TRUE(pall.restrict(v).empty());
  EXPECT_EQ(pall.expand(std::vector<double>{}), x0);
}

TEST(ParameterProjectionDeathTest, BrokenInputsCrash) {
  const std::vector<double> x0{1, 2};
  // Index 2 is the first one past a vector of length 2.
  const std::size_t far[1] = {2}, twice[2] = {1, 1};
  EXPECT_DEATH(ParameterProjection(x0, far),
               "fixed parameter index 2 out of bounds for full len 2");
  EXPECT_DEATH(ParameterProjection(x0, twice), "duplicate fixed parameter index 1");
  const std::size_t none[1] = {};
  const ParameterProjection p(x0, std::span(none, 0));
  EXPECT_DEATH(p.restrict(std::vector<double>{1}),
               "full vector length 1 != projection full length 2");
  EXPECT_DEATH(p.expand(std::vector<double>{1}),
               "reduced vector length 1 != projection reduced length 2");
}

TEST(SigmaTable, RowsAndWeightRule) {
  const auto rows = sigma_table(CostWeights{});
  EXPECT_EQ(rows[0].name, "sigma_emf_pos");
  EXPECT_EQ(rows[18].name, "sigma_mcp_x_zero");
  int infinite = 0;
  for (const SigmaRow& r : rows) infinite += std::isinf(r.value) ? 1 : 0;
  EXPECT_EQ(infinite, 8);
  EXPECT_EQ(sigma_weight(2), 0.5);
  // NaN fails every comparison, so it must end up as weight 0 like the other unusable sigmas.
  for (double s : {0.0, -1.0, CostWeights::kInf, std::nan("")}) EXPECT_EQ(sigma_weight(s), 0);
}

}  // namespace
}  // namespace ovix::korvel
