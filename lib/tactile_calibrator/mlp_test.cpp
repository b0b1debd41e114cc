/*
 * Tests the trainable network, its loss and its optimiser in three ways: gradients against central
 * differences, the loss, dropout and AdamW against hand-worked numbers, and evaluation against
 * BaselineMlpFast. The gradient tests use double and small shapes, since a step of 1e-6 would
 * drown in float rounding. Random data comes from fixed seeds, so changing the number or order of
 * draws changes the values that the tolerances are applied to.
 */
#include "tactile_calibrator/mlp.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tactile_calibrator/contract.hpp"
#include "tactile_calibrator/mlp_fast.hpp"

namespace ovix::tactile {
namespace {

using MatD = RowMatrix<double>;

MatD random_matrix(Eigen::Index rows, Eigen::Index cols, Rng& rng, double lo, double hi) {
  MatD m(rows, cols);
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = rng.uniform(lo, hi);
  return m;
}

// Relative comparison with a floor: when both values are below 1e-8 the scale stays 1e-8, so two
// zeros pass instead of dividing by zero. A NaN on either side makes the comparison false.
bool close_relative(double numeric, double analytic, double tolerance) {
  const double scale = std::max({std::fabs(numeric), std::fabs(analytic), 1e-8});
  return std::fabs(numeric - analytic) <= tolerance * scale;
}

TEST(TrainingLoss, GradientsMatchCentralDifferences) {
  Rng rng(3);
  const MatD mu = random_matrix(3, 5, rng, -1, 1);
  // Sigma starts at 0.2 or more because the loss divides by it and takes its logarithm; a step of
  // 1e-6 cannot bring it near 0.
  const MatD sigma = random_matrix(3, 5, rng, 0.2, 2);
  MatD y = random_matrix(3, 5, rng, -1, 1);
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    // Away from the kink of |y - mu|.
    if (std::fabs(y.data()[i] - mu.data()[i]) < 0.05) y.data()[i] += 0.2;
  }
  MatD m = MatD::Ones(3, 5);
  m(1, 2) = 0.0;
  MatD d_mu, d_sigma;
  training_loss_gradient(mu, sigma, y, m, d_mu, d_sigma);
  // The truncation error is of order h² = 1e-12 and the rounding error roughly 1e-16 / h = 1e-10,
  // both small beside the relative tolerance of 1e-6.
  const double h = 1e-6;
  for (Eigen::Index i = 0; i < mu.size(); ++i) {
    MatD plus = mu, minus = mu;
    plus.data()[i] += h;
    minus.data()[i] -= h;
    const double num =
        (training_loss(plus, sigma, y, m) - training_loss(minus, sigma, y, m)) / (2 * h);
    EXPECT_TRUE(close_relative(num, d_mu.data()[i], 1e-6))
        << i << " " << num << " " << d_mu.data()[i];
    MatD sp = sigma, sm = sigma;
    sp.data()[i] += h;
    sm.data()[i] -= h;
    const double ns = (training_loss(mu, sp, y, m) - training_loss(mu, sm, y, m)) / (2 * h);
    EXPECT_TRUE(close_relative(ns, d_sigma.data()[i], 1e-6))
        << i << " " << ns << " " << d_sigma.data()[i];
  }
  EXPECT_EQ(d_mu(1, 2), 0.0);  // masked out
}

TEST(TrainingLoss, IsTheMaskedLaplaceLikelihood) {
  MatD mu(1, 2), sigma(1, 2), y(1, 2), m(1, 2);
  mu << 0.0, 1.0;
  sigma << 0.5, 2.0;
  y << 1.0, std::nan("");
  m << 1.0, 0.0;
  // A mask factor alone could not remove the NaN, since 0·NaN is NaN.
  y(0, 1) = 0.0;  // NaN pressures arrive as 0 with mask 0
  // Only the first cell counts: 1/0.5 + ln 0.5 ≈ 1.307. The divisor is the mask sum 1 plus 1e-8,
  // not the cell count 2.
  EXPECT_NEAR(training_loss(mu, sigma, y, m), (1.0 / 0.5 + std::log(0.5)) / (1.0 + 1e-8), 1e-12);
}

TEST(BaselineMlp, NetworkGradientsMatchCentralDifferencesForEveryTensor) {
  const std::size_t in = 3, out = 4;
  Rng init(11);
  BaselineMlp<double> net(in, out, 0.1, 0.2, init);
  // A spread head that is not flat, so its gradient is not tiny.
  for (double& w : net.params()[kLsW]) w *= 3.0;
  Rng data(5);
  const MatD x = random_matrix(6, static_cast<Eigen::Index>(in), data, -1, 1);
  const MatD m = MatD::Ones(6, static_cast<Eigen::Index>(out));
  const auto loss_of = [&](BaselineMlp<double>& n, const MatD& y) {
    // With a generator that ran on between calls, different units would drop out in each pass and
    // the quotient would measure the change of mask, not the slope.
    Rng mask(99);  // the same dropout mask on every pass
    n.forward(x, true, &mask);
    return training_loss(n.mu(), n.sigma(), y, m);
  };
  // Targets away from mu, so that |y - mu| has no kink near the evaluation points.
  Rng mask(99);
  // The seed must equal the one in loss_of: the targets are placed around the mu of this mask, and
  // another mask would move mu away from them.
  net.forward(x, true, &mask);
  MatD y = net.mu();
  // Alternating offsets give y − mu both signs, so both branches of the absolute value are
  // differentiated.
  for (Eigen::Index i = 0; i < y.size(); ++i) y.data()[i] += (i % 2 ? 0.5 : -0.5);

  // Called for its effect on net: backward receives no input matrix, so it depends on what the
  // last forward pass left there. That pass must use the unperturbed parameters.
  loss_of(net, y);
  MatD d_mu, d_sigma;
  training_loss_gradient(net.mu(), net.sigma(), y, m, d_mu, d_sigma);
  ParamSet<double> grads;
  net.backward(d_mu, d_sigma, grads);

  Rng pick(1);
  const double h = 1e-6;
  for (std::size_t p = 0; p < kParamCount; ++p) {
    SCOPED_TRACE(kParamNames[p]);
    int checked = 0;
    // Draws up to 40 random positions to find six with a non-zero gradient. The count is checked
    // afterwards, so a tensor whose draws were all skipped cannot pass unexamined.
    for (int k = 0; k < 40 && checked < 6; ++k) {
      const auto i = static_cast<std::size_t>(pick.below(net.params()[p].size()));
      if (grads[p][i] == 0.0) continue;  // a unit that relu or dropout switched off
      const double saved = net.params()[p][i];
      net.params()[p][i] = saved + h;
      const double lp = loss_of(net, y);
      net.params()[p][i] = saved - h;
      const double lm = loss_of(net, y);
      // Restored from the saved copy, because (w + h) − h need not give back w exactly and the
      // drift would affect later checks.
      net.params()[p][i] = saved;
      const double num = (lp - lm) / (2 * h);
      EXPECT_TRUE(close_relative(num, grads[p][i], 1e-6)) << i << " " << num << " " << grads[p][i];
      ++checked;
    }
    EXPECT_GT(checked, 0);
  }
}

TEST(BaselineMlp, InitialisationBoundsAndSpreadHead) {
  Rng rng(2);
  BaselineMlp<float> net(kStateDim, kTactilePixels, 0.1f, 0.2f, rng);
  const auto max_abs = [&](Param p) {
    float m = 0;
    for (float v : net.params()[p]) m = std::max(m, std::fabs(v));
    return m;
  };
  // The bound is 1/sqrt(40 inputs) ≈ 0.158. The lower limit on the next line catches a range that
  // is too narrow; among 10240 weights the largest should come close to the bound.
  EXPECT_LE(max_abs(kFc1W), 1.0f / std::sqrt(40.0f));
  EXPECT_GT(max_abs(kFc1W), 0.9f / std::sqrt(40.0f));
  EXPECT_LE(max_abs(kFc1B), 1.0f / std::sqrt(40.0f));
  // These layers have 256 inputs, and a bias follows the input count of its layer, so the bound is
  // 1/sqrt(256) = 1/16.
  for (Param p : {kFc2W, kFc2B, kMuW, kMuB, kLsW, kLsB}) EXPECT_LE(max_abs(p), 1.0f / 16.0f) << p;

  net.init_log_sigma_head(0.1f, 0.2f, rng);
  // The inverse of softplus at 0.2 − 0.1 = 0.1, about −2.25: with weights near 0, sigma starts at
  // 0.1 + sigma_min = 0.2. Since 0.2f is exactly twice 0.1f, the difference is exactly 0.1f and
  // the biases can be compared for equality.
  const float c = std::log(std::exp(0.1f) - 1.0f);
  for (float b : net.params()[kLsB]) ASSERT_EQ(b, c);
  double sum = 0, sq = 0;
  for (float w : net.params()[kLsW]) {
    sum += w;
    sq += double(w) * w;
  }
  const double n = static_cast<double>(net.params()[kLsW].size());
  // With 744·256 = 190464 weights of spread 0.01, the standard error of the mean is about 2.3e-5,
  // so the tolerance is over four of them.
  EXPECT_NEAR(sum / n, 0.0, 1e-4);
  EXPECT_NEAR(std::sqrt(sq / n), 0.01, 5e-4);
  // Not above sigma_min: the argument is floored at 0.001.
  net.init_log_sigma_head(0.1f, 0.1f, rng);
  // The two arguments are equal here, so the floor applies: ln(e^0.001 − 1) ≈ −6.907.
  EXPECT_NEAR(net.params()[kLsB][0], -6.907f, 1e-3f);
}

TEST(BaselineMlp, DropoutKeepsAboutEightyPercentScaledBy1_25) {
  Rng rng(4);
  BaselineMlp<float> net(kStateDim, 8, 0.1f, 0.2f, rng);
  for (float& b : net.params()[kFc1B]) b = 1.0f;  // every first-layer unit on
  std::fill(net.params()[kFc1W].begin(), net.params()[kFc1W].end(), 0.0f);
  // Zero weights cut the second layer off from the first layer's dropout, so mu depends on the
  // second mask alone.
  std::fill(net.params()[kFc2W].begin(), net.params()[kFc2W].end(), 0.0f);
  for (float& b : net.params()[kFc2B]) b = 1.0f;
  // mu head sums the second layer: mu = Σ d2 = 1.25 × (number kept).
  std::fill(net.params()[kMuW].begin(), net.params()[kMuW].end(), 1.0f);
  std::fill(net.params()[kMuB].begin(), net.params()[kMuB].end(), 0.0f);
  // 200 rows of 256 units give 51200 draws, for which the kept share has a standard deviation of
  // about 0.0018; the tolerance of 0.01 is over five times that.
  const RowMatrix<float> x = RowMatrix<float>::Zero(200, kStateDim);
  net.forward(x, true, &rng);
  const double kept = net.mu().col(0).mean() / 1.25;
  EXPECT_NEAR(kept / 256.0, 0.8, 0.01);
  // Each kept unit adds 1 / (1 − 0.2) = 1.25, so the sum of one row is a whole multiple of it: 205
  // kept units give 256.25.
  EXPECT_NEAR(std::fmod(net.mu()(0, 0), 1.25f), 0.0f, 1e-3f);
  // Evaluation draws no mask and so needs no generator. The 256 unscaled units sum to 256, the
  // same as the training average 0.8·256·1.25.
  net.forward(x, false, nullptr);
  EXPECT_FLOAT_EQ(net.mu()(0, 0), 256.0f);
}

TEST(BaselineMlp, EvaluationAgreesWithTheFastFormLoadedFromItsFile) {
  Rng rng(8);
  BaselineMlp<float> net(kStateDim, kTactilePixels, 0.1f, 0.2f, rng);
  net.init_log_sigma_head(0.1f, 0.2f, rng);
  auto fast =
      BaselineMlpFast::from_safetensors(net.save_safetensors(), kStateDim, kTactilePixels, 0.1f);
  ASSERT_TRUE(fast) << fast.error().to_string();
  RowMatrix<float> x(3, kStateDim);
  for (Eigen::Index i = 0; i < x.size(); ++i) x.data()[i] = static_cast<float>(rng.uniform(-2, 2));
  // Dropout must be off, as the fast form has none.
  net.forward(x, false, nullptr);
  std::vector<float> h1, h2, mu, sigma, raw;
  for (Eigen::Index r = 0; r < x.rows(); ++r) {
    // Rows are contiguous in a row-major matrix, so kStateDim floats can be copied from the
    // address of the first.
    std::vector<float> row(x.row(r).data(), x.row(r).data() + kStateDim);
    fast->forward_into(row, h1, h2, mu, sigma, raw);
    for (std::size_t c = 0; c < kTactilePixels; ++c) {
      const auto ci = static_cast<Eigen::Index>(c);
      // The tolerance is absolute up to magnitude 1 and relative above it, which leaves room for
      // different rounding in the two forms.
      EXPECT_NEAR(mu[c], net.mu()(r, ci), 1e-5f * std::max(1.0f, std::fabs(mu[c])));
      EXPECT_NEAR(sigma[c], net.sigma()(r, ci), 1e-5f * std::max(1.0f, sigma[c]));
    }
  }
}

TEST(AdamW, TwoStepsByHand) {
  // With a constant gradient the bias corrections make m̂ = g and v̂ = g² at every step, so
  // each step moves θ by lr·sign(g) after the decay θ·(1 − lr·1e-4):
  //   g = 0.5:  θ1 = 0.99999 − 0.1 = 0.89999;  θ2 = 0.89999·0.999995 − 0.05 = 0.8499855
  //   g = −2:   θ1 = 0.99999 + 0.1 = 1.09999;  θ2 = 1.09999·0.999995 + 0.05 = 1.1499845
  ParamSet<float> params, grads;
  for (std::size_t p = 0; p < kParamCount; ++p) {
    params[p] = {1.0f};
    grads[p] = {0.5f};
  }
  // One tensor gets another gradient, to show that moments are kept per tensor and that the size
  // of a constant gradient cancels out: −2 moves the value by 0.1, just as 0.5 does.
  grads[kFc1W] = {-2.0f};
  AdamW adam(params, {});
  adam.step(params, grads, 0.1);
  EXPECT_NEAR(params[kFc1B][0], 0.89999, 1e-6);
  EXPECT_NEAR(params[kFc1W][0], 1.09999, 1e-6);
  // The decay follows the rate given to each step: 1 − 0.05·1e-4 = 0.999995.
  adam.step(params, grads, 0.05);
  EXPECT_NEAR(params[kFc1B][0], 0.8499855, 1e-6);
  EXPECT_NEAR(params[kFc1W][0], 1.1499845, 1e-6);
  EXPECT_EQ(adam.steps(), 2u);
}

TEST(AdamW, SecondMomentFollowsAChangingGradient) {
  // g1 = 1, g2 = 0: m = 0.09, v = 0.000999; m̂ = 0.09/0.19, v̂ = 0.000999/0.001999.
  ParamSet<float> params, grads;
  for (std::size_t p = 0; p < kParamCount; ++p) params[p] = {0.0f};
  // Decay is off because the second step starts from −1, where it would add a term of its own.
  AdamW adam(params, {.weight_decay = 0.0});
  for (auto& g : grads) g = {1.0f};
  adam.step(params, grads, 1.0);
  EXPECT_NEAR(params[kMuB][0], -1.0, 1e-6);
  for (auto& g : grads) g = {0.0f};
  adam.step(params, grads, 1.0);
  // A zero gradient still moves the value through the remaining momentum: 0.4737 / 0.7069 ≈ 0.670,
  // ending near −1.670.
  EXPECT_NEAR(params[kMuB][0], -1.0 - (0.09 / 0.19) / std::sqrt(0.000999 / 0.001999), 1e-5);
}

}  // namespace
}  // namespace ovix::tactile
