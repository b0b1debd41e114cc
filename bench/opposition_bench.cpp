// The thumb-opposition model per call beside raw fixed-size Eigen work of the same shape:
// forward kinematics (20 frames: two 3 x 3 products, a rotation and two products with a vector
// each) beside 20 x (three 3 x 3 products + two matrix-vector products); the mass matrix and
// the bias torques beside the same count of 3 x 3 products their recursions make; the point
// Jacobians of a fingertip beside four cross products; and the approach-sized least squares
// (11 x 8, with its cut-off) beside a bare 11 x 8 JacobiSVD; one controller tick in the
// approach and in the pressing of the index beside the same bare decomposition. Each prints
// ours / anchor.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <chrono>

#include "doctor/opposition/controller.hpp"
#include "doctor/opposition/kernels.hpp"
#include "doctor/opposition/model.hpp"

namespace {

using namespace ovix::doctor::opposition;
using Clock = std::chrono::steady_clock;

JointVector pose() {
  JointVector q;
  for (Eigen::Index i = 0; i < q.size(); ++i) q[i] = 0.03 * static_cast<double>(i) - 0.3;
  return q;
}

/// `products` 3 x 3 matrix products and `vectors` matrix-vector products, chained so that
/// nothing folds away.
double anchor_products(int products, int vectors) {
  Mat3 m = quaternion_rotation({0.9, 0.1, 0.2, 0.3});
  const Mat3 step = quaternion_rotation({0.99, 0.01, -0.02, 0.03});
  Vec3 v(0.1, 0.2, 0.3);
  for (int i = 0; i < products; ++i) m = m * step;
  for (int i = 0; i < vectors; ++i) v = m * v;
  return m(0, 0) + v.x();
}

template <class Ours, class Anchor>
void ratio(benchmark::State& state, Ours ours, Anchor anchor) {
  constexpr int kCalls = 2000;
  double t_ours = 0, t_anchor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) ours();
    auto t1 = Clock::now();
    for (int i = 0; i < kCalls; ++i) anchor();
    auto t2 = Clock::now();
    t_ours += std::chrono::duration<double>(t1 - t0).count();
    t_anchor += std::chrono::duration<double>(t2 - t1).count();
  }
  const double calls = static_cast<double>(state.iterations()) * kCalls;
  state.counters["ours_ns"] = t_ours / calls * 1e9;
  state.counters["anchor_ns"] = t_anchor / calls * 1e9;
  state.counters["ratio"] = t_ours / t_anchor;
}

void BM_ForwardKinematics(benchmark::State& state) {
  const BakedHandModel& model = baked_hand_model(1);
  const JointVector q = pose();
  KinematicState k;
  ratio(
      state,
      [&] {
        forward_kinematics(model, q, k);
        benchmark::DoNotOptimize(k);
      },
      [] { benchmark::DoNotOptimize(anchor_products(60, 40)); });
}

void BM_MassMatrix(benchmark::State& state) {
  const BakedHandModel& model = baked_hand_model(1);
  const KinematicState k = forward_kinematics(model, pose());
  ratio(
      state,
      [&] {
        MassMatrix m = mass_matrix(model, k);
        benchmark::DoNotOptimize(m);
      },
      [] { benchmark::DoNotOptimize(anchor_products(80, 120)); });
}

void BM_BiasTorques(benchmark::State& state) {
  const BakedHandModel& model = baked_hand_model(1);
  const KinematicState k = forward_kinematics(model, pose());
  const JointVector qd = pose();
  ratio(
      state,
      [&] {
        JointVector tau = bias_torques(model, k, qd);
        benchmark::DoNotOptimize(tau);
      },
      [] { benchmark::DoNotOptimize(anchor_products(80, 160)); });
}

void BM_PointJacobians(benchmark::State& state) {
  PureModel model(1);
  model.positions() = pose();
  model.update();
  const Vec3 point = model.body_point(11);
  const Vec3 direction(0, 0, 1);
  ratio(
      state,
      [&] {
        auto j = model.point_jacobians(point, direction, 11);
        benchmark::DoNotOptimize(j);
      },
      [&] {
        Vec3 acc = Vec3::Zero();
        for (std::size_t b = 8; b < 12; ++b)
          acc += model.kinematics().axes[b].cross(point - model.kinematics().origins[b]);
        benchmark::DoNotOptimize(acc);
      });
}

void BM_ApproachLeastSquares(benchmark::State& state) {
  Eigen::MatrixXd a = Eigen::MatrixXd::Random(11, 8);
  Eigen::VectorXd b = Eigen::VectorXd::Random(11);
  ratio(
      state,
      [&] {
        Eigen::VectorXd x = lstsq_default(a, b);
        benchmark::DoNotOptimize(x);
      },
      [&] {
        Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
        benchmark::DoNotOptimize(svd.singularValues());
      });
}

/// A controller brought to the index trial's approach (or its pressing) on a hand that follows
/// every command, and the hand's positions there.
std::pair<std::unique_ptr<OppositionController>, JointSnapshot> controller_in(
    OppositionStage stage) {
  auto c = std::move(*OppositionController::create(default_opposition_config(), nullptr));
  JointSnapshot hand;
  hand.side = 1;
  (void)c->begin_initialization(hand);
  for (int i = 0; i < 100000; ++i) {
    const OppositionStatus s = c->status();
    if (s.phase == OppositionPhase::Initialized) (void)c->start_opposition();
    if (s.phase == OppositionPhase::Opposing && s.stage == stage) break;
    hand.positions = c->step(hand, 0.005)->positions;
  }
  return {std::move(c), hand};
}

void controller_tick(benchmark::State& state, OppositionStage stage) {
  auto [controller, hand] = controller_in(stage);
  Eigen::MatrixXd a = Eigen::MatrixXd::Random(11, 8);
  // A tenth of a millisecond a tick: the approach stays an approach for the whole run.
  ratio(
      state,
      [&, &c = controller, &h = hand] {
        auto command = c->step(h, 0.0001);
        benchmark::DoNotOptimize(command);
      },
      [&] {
        Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
        benchmark::DoNotOptimize(svd.singularValues());
      });
  state.counters["still_in_stage"] = controller->status().stage == stage ? 1 : 0;
}

void BM_ControllerTickApproach(benchmark::State& state) {
  controller_tick(state, OppositionStage::Approach);
}
void BM_ControllerTickPressing(benchmark::State& state) {
  controller_tick(state, OppositionStage::Pressing);
}

}  // namespace

BENCHMARK(BM_ControllerTickApproach)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ControllerTickPressing)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ForwardKinematics)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MassMatrix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BiasTorques)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointJacobians)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApproachLeastSquares)->Unit(benchmark::kMillisecond);
