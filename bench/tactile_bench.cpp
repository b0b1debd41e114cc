// The contact model's per-frame and training costs, each beside its limit in the same run:
//   forward_into   vs four Eigen row-major matrix × vector products of the same weights;
//   pipeline step  vs the same four products;
//   one epoch of network work on 10,000 rows (batches of 512: forward, loss gradient,
//   backward, AdamW) vs its forward and backward GEMMs alone;
//   the two post-fit passes (chunks of 1024) vs their forward GEMMs;
// then a 60-epoch training run on synthetic bags, timed. Prints each ratio. One thread.
#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "support/temp_dir.hpp"
#include "tactile_calibrator/mlp.hpp"
#include "tactile_calibrator/mlp_fast.hpp"
#include "tactile_calibrator/pipeline.hpp"
#include "tactile_calibrator/train.hpp"

namespace {

using namespace ovix::tactile;
using Clock = std::chrono::steady_clock;
using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Best time per call over `rounds` rounds of `calls` calls, in seconds.
double best_of(int rounds, int calls, const std::function<void()>& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / calls);
  }
  return best;
}

void report(const char* name, double ours, double limit, double target) {
  std::printf("%-28s ours %10.3f us  limit %10.3f us  ratio %.3f (target <= %.2f)\n", name,
              ours * 1e6, limit * 1e6, ours / limit, target);
}

ParamSet<float> random_params(Rng& rng) {
  BaselineMlp<float> net(kStateDim, kTactilePixels, kSigmaMin, kDropout, rng);
  return net.params();
}

TrainingBag synthetic_bag(std::uint32_t frames, double phase, Rng& rng) {
  TrainingBag bag{
      "ovixhand_nc", "bench", "left", "2026-01-01T00:00:00Z", frames, 24, 31, {}, {}, {}};
  for (std::uint32_t f = 0; f < frames; ++f) {
    const double t = 0.05 * f;
    bag.t.push_back(t);
    const double q0 = std::sin(0.9 * t + phase), q1 = std::cos(0.55 * t + phase);
    for (std::size_t j = 0; j < kJoints; ++j)
      bag.qpos.push_back(j == 0 ? q0 : j == 1 ? q1 : 0.1 * j);
    for (std::size_t c = 0; c < kTactilePixels; ++c) {
      const double u = rng.uniform_f64() - 0.5;
      const double noise = -0.2 * (u < 0 ? -1.0 : 1.0) * std::log(1.0 - 2.0 * std::fabs(u));
      bag.pressure.push_back(
          static_cast<float>(0.6 + 0.25 * q0 + 0.15 * q1 * std::sin(0.02 * c) + noise));
    }
  }
  return bag;
}

// The weights of layer `p` as the `rows` x `cols` row-major matrix they are stored as.
Eigen::Map<const RowMajor> weights(const ParamSet<float>& params, Param p, std::size_t rows,
                                   std::size_t cols) {
  return Eigen::Map<const RowMajor>(params[p].data(), static_cast<Eigen::Index>(rows),
                                    static_cast<Eigen::Index>(cols));
}

BaselineMlpFast fast_network(const ParamSet<float>& params) {
  std::array<std::vector<float>, kParamCount> copy;
  for (std::size_t p = 0; p < kParamCount; ++p) copy[p] = params[p];
  return BaselineMlpFast::from_params(copy, kStateDim, kTactilePixels, kSigmaMin);
}

// Per frame: forward_into and the pipeline's step, each beside the four products of the same
// weights, and reports both ratios.
void bench_per_frame(const ParamSet<float>& params, const BaselineMlpFast& fast) {
  std::vector<float> x(kStateDim, 0.3f), h1, h2, mu, sigma, raw;
  const auto ours_forward_fn = [&] { fast.forward_into(x, h1, h2, mu, sigma, raw); };
  Eigen::VectorXf vx = Eigen::VectorXf::Constant(kStateDim, 0.3f), v1(kHidden), v2(kHidden),
                  vmu(kTactilePixels), vls(kTactilePixels);
  const auto limit_forward_fn = [&] {
    v1.noalias() = weights(params, kFc1W, kHidden, kStateDim) * vx;
    v2.noalias() = weights(params, kFc2W, kHidden, kHidden) * v1;
    vmu.noalias() = weights(params, kMuW, kTactilePixels, kHidden) * v2;
    vls.noalias() = weights(params, kLsW, kTactilePixels, kHidden) * v2;
    asm volatile("" : : "r"(vmu.data()), "r"(vls.data()) : "memory");
  };

  ContactModel model = default_contact_model();
  model.network = std::make_shared<const BaselineMlpFast>(fast);
  std::fill(model.params.valid_mask.begin(), model.params.valid_mask.end(), 1);
  ResidualPipeline pipe(model);
  const std::vector<float> pressure(kTactilePixels, 0.4f);
  std::array<double, kJoints> q{};
  std::uint64_t stamp = 0;
  const auto ours_step_fn = [&] {
    stamp += 1000;
    auto out = pipe.step(pressure, q, stamp);
    asm volatile("" : : "r"(out->z.data()) : "memory");
  };
  // Interleaved rounds, best of each, so that a busy machine slows both sides alike.
  double ours_forward = 1e300, limit_forward = 1e300, ours_step = 1e300;
  for (int round = 0; round < 15; ++round) {
    ours_forward = std::min(ours_forward, best_of(1, 1000, ours_forward_fn));
    limit_forward = std::min(limit_forward, best_of(1, 1000, limit_forward_fn));
    ours_step = std::min(ours_step, best_of(1, 1000, ours_step_fn));
  }
  report("forward_into", ours_forward, limit_forward, 1.1);
  report("pipeline step", ours_step, limit_forward, 1.25);
}

constexpr Eigen::Index kRows = 10'000, kBatch = 512;

// The rows of one epoch: random states, random non-negative pressures, every pixel valid.
struct EpochRows {
  RowMatrix<float> X = RowMatrix<float>::Random(kRows, kStateDim);
  RowMatrix<float> Y = RowMatrix<float>::Random(kRows, kTactilePixels).array().abs().matrix();
  const RowMatrix<float> M = RowMatrix<float>::Ones(kRows, kTactilePixels);
};

// The limit's activations and gradients, shared by its epoch and its post-fit pass.
struct LimitScratch {
  RowMatrix<float> a1, a2, am, as, g1, g2, gw;
};

// Best of three epochs of `net`'s own training work (forward, loss gradient, backward, AdamW)
// over `rows` in batches of kBatch, in seconds; trains `net` and draws its dropout from `rng`.
double ours_epoch(BaselineMlp<float>& net, const EpochRows& rows, Rng& rng) {
  AdamW adam(net.params(), {});
  ParamSet<float> grads;
  RowMatrix<float> d_mu, d_sigma;
  return best_of(3, 1, [&] {
    for (Eigen::Index s = 0; s < kRows; s += kBatch) {
      const Eigen::Index n = std::min(kBatch, kRows - s);
      const RowMatrix<float> xb = rows.X.middleRows(s, n), yb = rows.Y.middleRows(s, n),
                             mb = rows.M.middleRows(s, n);
      net.forward(xb, true, &rng);
      training_loss_gradient(net.mu(), net.sigma(), yb, mb, d_mu, d_sigma);
      net.backward(d_mu, d_sigma, grads);
      adam.step(net.params(), grads, 1e-3);
    }
  });
}

// Best of three epochs of the forward and backward GEMMs alone with `params`, in seconds.
double limit_epoch(const ParamSet<float>& params, const EpochRows& rows, LimitScratch& m) {
  return best_of(3, 1, [&] {
    for (Eigen::Index s = 0; s < kRows; s += kBatch) {
      const Eigen::Index n = std::min(kBatch, kRows - s);
      const auto xb = rows.X.middleRows(s, n);
      m.a1.noalias() = xb * weights(params, kFc1W, kHidden, kStateDim).transpose();
      m.a2.noalias() = m.a1 * weights(params, kFc2W, kHidden, kHidden).transpose();
      m.am.noalias() = m.a2 * weights(params, kMuW, kTactilePixels, kHidden).transpose();
      m.as.noalias() = m.a2 * weights(params, kLsW, kTactilePixels, kHidden).transpose();
      // Backward: the weight gradients and the activation gradients of each layer.
      m.gw.noalias() = m.am.transpose() * m.a2;
      m.gw.noalias() = m.as.transpose() * m.a2;
      m.g2.noalias() = m.am * weights(params, kMuW, kTactilePixels, kHidden);
      m.g2.noalias() += m.as * weights(params, kLsW, kTactilePixels, kHidden);
      m.gw.noalias() = m.g2.transpose() * m.a1;
      m.g1.noalias() = m.g2 * weights(params, kFc2W, kHidden, kHidden);
      m.gw.noalias() = m.g1.transpose() * xb;
      asm volatile("" : : "r"(m.gw.data()) : "memory");
    }
  });
}

// Best of three post-fit passes of `net` (inference, chunks of 1024), in seconds.
double ours_post(BaselineMlp<float>& net, const EpochRows& rows) {
  return best_of(3, 1, [&] {
    for (Eigen::Index s = 0; s < kRows; s += 1024) {
      const Eigen::Index n = std::min<Eigen::Index>(1024, kRows - s);
      net.forward(rows.X.middleRows(s, n), false, nullptr);
      asm volatile("" : : "r"(net.mu().data()) : "memory");
    }
  });
}

// Best of three passes of the forward GEMMs alone with `params`, in seconds.
double limit_post(const ParamSet<float>& params, const EpochRows& rows, LimitScratch& m) {
  return best_of(3, 1, [&] {
    for (Eigen::Index s = 0; s < kRows; s += 1024) {
      const Eigen::Index n = std::min<Eigen::Index>(1024, kRows - s);
      m.a1.noalias() =
          rows.X.middleRows(s, n) * weights(params, kFc1W, kHidden, kStateDim).transpose();
      m.a2.noalias() = m.a1 * weights(params, kFc2W, kHidden, kHidden).transpose();
      m.am.noalias() = m.a2 * weights(params, kMuW, kTactilePixels, kHidden).transpose();
      m.as.noalias() = m.a2 * weights(params, kLsW, kTactilePixels, kHidden).transpose();
      asm volatile("" : : "r"(m.as.data()) : "memory");
    }
  });
}

// A whole 60-epoch training run on ten synthetic bags, timed and reported; the exit status.
int bench_training(Rng& rng) {
  std::vector<TrainingBag> bags;
  for (int b = 0; b < 10; ++b) bags.push_back(synthetic_bag(1000, 0.4 * b, rng));
  ovix::test::TempDir tmp;
  TrainOptions options{&rng, [] { return std::int64_t{1}; }};
  const auto start = Clock::now();
  auto outcome = train_contact_model(
      bags, tmp / "model", "BENCH", 60, std::nullopt, std::nullopt, [](const TrainEvent&) {},
      [] { return false; }, options);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!outcome) {
    std::printf("60-epoch training failed: %s\n", outcome.error().to_string().c_str());
    return 1;
  }
  std::printf("60-epoch training on 10,000 rows: %.1f s, %u epochs run, best_val %.4f\n", seconds,
              outcome->epochs, outcome->best_val_loss);
  return 0;
}

}  // namespace

// One generator feeds the weights, the trained network, its dropout and the bags, in a fixed
// order (the epochs' rows come from Eigen's own Random()), so that each run measures the same
// work.
int main() {
  Rng rng(1);
  const ParamSet<float> params = random_params(rng);
  const BaselineMlpFast fast = fast_network(params);
  bench_per_frame(params, fast);

  const EpochRows rows;
  BaselineMlp<float> net(kStateDim, kTactilePixels, kSigmaMin, kDropout, rng);
  LimitScratch scratch;
  const double ours_epoch_s = ours_epoch(net, rows, rng);
  const double limit_epoch_s = limit_epoch(params, rows, scratch);
  report("epoch (10,000 rows)", ours_epoch_s, limit_epoch_s, 1.5);
  const double ours_post_s = ours_post(net, rows);
  const double limit_post_s = limit_post(params, rows, scratch);
  report("post-fit pass (10,000 rows)", ours_post_s, limit_post_s, 1.3);

  if (std::getenv("OVIX_BENCH_SKIP_TRAINING")) return 0;
  return bench_training(rng);
}
