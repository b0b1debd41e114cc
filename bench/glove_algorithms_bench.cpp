// The glove algorithms beside the bare math they rest on (the limit), in one run:
// - one `hand_joint_angles` frame (decode, parallel IK solve, FK snapshot, registries, encode,
//   and the finger fusion with none or two fingers coasting) beside `IkApiSolver::solve` alone
//   on the same targets;
// - one `step_finger_imu` of an untrusted finger and of the thumb (attitude filter, unscented
//   update) beside its sigma-point math alone (the eigen-decomposition and the 2N + 1
//   forward-kinematics evaluations);
// - the IMU-mount solves on 10^4 samples and the thumb-pinch solve on 60 s, printed.
// Each line prints ours, the limit, the ratio and the share of one core at the glove's rates.

#include <benchmark/benchmark.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

#include "core/compact/compact.hpp"
#include "core/device_class.hpp"
#include "korvel/urdf/reroot.hpp"
#include "sdk/algorithms/joint_kf/joint_kf.hpp"
#include "sdk/algorithms/kf_calib/kf_calib.hpp"
#include "sdk/device/glove/handlers/hand_joint_angles.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/glove/handlers/kf_shared.hpp"
#include "sdk/device/glove/handlers/synthesized.hpp"
#include "support/glove_synth/hand_synth.hpp"
#include "support/paired.hpp"
#include "support/thumb_pinch_recording.hpp"

namespace {

using namespace ovix;
using sdk::algorithms::Mat3;
using sdk::algorithms::Vec3;

void report(const benchmark::State& state, const char* name, double hz) {
  const double ours = state.counters.at("ours_ns");
  std::printf("%-26s ours %10.1f ns  limit %10.1f ns  ratio %.2f  %.2f %% of a core at %.0f Hz\n",
              name, ours, double(state.counters.at("anchor_ns")),
              double(state.counters.at("ratio")), ours * hz / 1e7, hz);
}

struct Frames {
  std::vector<core::EmfPoseArray> frames;
  std::vector<sdk::HubMessage> messages;
  std::vector<korvel::IkTargets> targets;
};
Frames frames_of(std::size_t n, std::size_t coasting) {
  test::glove_synth::SynthHand hand(
      false, korvel::reroot_to_tx_base(sdk::glove::builtin_hand_urdf(sdk::HandSide::Left)).value());
  Frames out;
  for (std::uint32_t seq = 0; seq < n; ++seq) {
    core::EmfPoseArray f;
    f.header = {seq, 1'000'000 + seq * 7692ull, "l_hand_emf_tx"};
    korvel::IkTargets t{};
    std::size_t i = 0;
    for (const auto& c : hand.coil_poses(test::glove_synth::relaxed_angles(seq, false))) {
      core::EmfPose p;
      p.pose.position = {float(c.position.x()), float(c.position.y()), float(c.position.z())};
      p.pose.orientation = {float(c.orientation.x()), float(c.orientation.y()),
                            float(c.orientation.z()), float(c.orientation.w())};
      // After the first 100 frames the coils of `coasting` fingers lose their confidence.
      p.confidence = seq >= 100 && i >= 1 && i <= coasting ? 0.5f : 1.0f;
      t[i] = {
          p.pose.orientation.x, p.pose.orientation.y, p.pose.orientation.z, p.pose.orientation.w,
          p.pose.position[0],   p.pose.position[1],   p.pose.position[2],   0};
      f.poses.push_back(p);
      ++i;
    }
    out.messages.push_back(
        std::make_shared<const std::vector<std::uint8_t>>(core::compact_to_bytes(f)));
    out.frames.push_back(std::move(f));
    out.targets.push_back(t);
  }
  return out;
}

void hand_joint_angles_frame(benchmark::State& state, bool fusion, std::size_t coasting,
                             const char* name) {
  const std::string serial = fusion ? "BENCH-HJA-FUSED" : "BENCH-HJA";
  sdk::glove::HandlerContext ctx{serial,
                                 "hand_joint_angles",
                                 sdk::SdkParamStore::in_memory(serial, core::kDeviceClassGlove),
                                 {}};
  ctx.params["hand_side"] = core::compact_to_bytes(std::string("left"));
  auto handler = sdk::glove::make_hand_joint_angles_handler(
      ctx, [] { return std::chrono::steady_clock::now(); });
  auto ik = korvel::IkApiSolver::from_urdf_str(sdk::glove::builtin_hand_urdf(sdk::HandSide::Left));
  if (!handler || !ik || !ik->set_parallel(true)) {
    state.SkipWithError("no handler");
    return;
  }
  std::optional<sdk::glove::SynthesizedConsumer> consumer;
  if (fusion) consumer.emplace(serial);
  const Frames f = frames_of(4096, coasting);
  // The finger filters get IMU samples (as the kf_imu tasks would) so that they anchor.
  auto feed = [&] {
    for (std::string_view finger : sdk::algorithms::kFingerNames) {
      auto kf = sdk::glove::KfRegistry::global().get_or_create(
          serial, false, finger, sdk::glove::store_mount_reader(ctx.store, sdk::HandSide::Left));
      std::lock_guard lock(kf->mutex);
      for (int i = 0; i < 4; ++i) {
        kf->kf.step_palm_imu({0, 0, 9.80665}, {0, 0, 0});
        kf->kf.step_finger_imu({0, 0, 9.80665}, {0.01, 0, 0});
      }
    }
  };
  std::size_t next = 0, next_limit = 0;
  auto ours = [&] {
    const std::size_t i = 100 + next++ % (f.messages.size() - 100);
    benchmark::DoNotOptimize(handler->on_message(f.messages[i]));
    handler->after_message();
  };
  for (std::size_t i = 0; i < 100; ++i) {  // trusted first, anchored
    if (fusion) feed();
    benchmark::DoNotOptimize(handler->on_message(f.messages[i]));
    handler->after_message();
  }
  auto limit = [&] {
    benchmark::DoNotOptimize(ik->solve(f.targets[100 + next_limit++ % (f.targets.size() - 100)]));
  };
  ovix::bench::paired(state, limit, ours, 50);
  report(state, name, 130);
  handler->on_end();
}

void BM_HandJointAngles(benchmark::State& state) {
  hand_joint_angles_frame(state, false, 0, "hand_joint_angles");
}
BENCHMARK(BM_HandJointAngles)->Iterations(20);
void BM_HandJointAnglesFusedTwoCoasting(benchmark::State& state) {
  hand_joint_angles_frame(state, true, 2, "hja fused, 2 coasting");
}
BENCHMARK(BM_HandJointAnglesFusedTwoCoasting)->Iterations(20);

// 60 s at 130 Hz with one finger coasting: the 99th percentile of the frame time.
void BM_HandJointAnglesP99OneCoasting(benchmark::State& state) {
  const std::string serial = "BENCH-HJA-P99";
  sdk::glove::HandlerContext ctx{serial,
                                 "hand_joint_angles",
                                 sdk::SdkParamStore::in_memory(serial, core::kDeviceClassGlove),
                                 {}};
  ctx.params["hand_side"] = core::compact_to_bytes(std::string("left"));
  auto handler = sdk::glove::make_hand_joint_angles_handler(
      ctx, [] { return std::chrono::steady_clock::now(); });
  if (!handler) {
    state.SkipWithError("no handler");
    return;
  }
  sdk::glove::SynthesizedConsumer consumer(serial);
  const Frames f = frames_of(60 * 130, 1);
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (std::size_t i = 0; i < f.messages.size(); ++i) {
      for (std::string_view finger : sdk::algorithms::kFingerNames) {
        auto kf = sdk::glove::KfRegistry::global().get_or_create(
            serial, false, finger, sdk::glove::store_mount_reader(ctx.store, sdk::HandSide::Left));
        std::lock_guard lock(kf->mutex);
        for (int k = 0; k < 4; ++k) {
          kf->kf.step_palm_imu({0, 0, 9.80665}, {0, 0, 0});
          kf->kf.step_finger_imu({0, 0, 9.80665}, {0.01, 0, 0});
        }
      }
      const auto a = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(handler->on_message(f.messages[i]));
      handler->after_message();
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "hand_joint_angles, 1 coasting, 60 s at 130 Hz: p50 %.2f ms  p99 %.2f ms  max %.2f ms "
      "(budget 7.7)\n",
      ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
  handler->on_end();
}
BENCHMARK(BM_HandJointAnglesP99OneCoasting)->Iterations(1);

// The non-zero weights of a filter's coupling C (q = C·θ), as the filter keeps them.
struct CouplingTerm {
  Eigen::Index joint, parameter;
  double weight;
};
std::vector<CouplingTerm> coupling_terms(const sdk::algorithms::JointKf& kf) {
  std::vector<CouplingTerm> out;
  const auto& c = kf.coupling();
  for (Eigen::Index r = 0; r < c.rows(); ++r) {
    for (Eigen::Index p = 0; p < c.cols(); ++p) {
      if (c(r, p) != 0) out.push_back({r, p, c(r, p)});
    }
  }
  return out;
}

// What a step's sigma points rest on, before the step: the predicted state F·x and S0, the
// predicted covariance F·Σ·Fᵀ + Q symmetrized plus 1e-9·I, for F = [[I, dt·I], [0, I]].
struct SigmaInput {
  sdk::algorithms::KfVector x;
  sdk::algorithms::KfMatrix s0;
};
SigmaInput sigma_input(const sdk::algorithms::JointKf& kf, double dt) {
  using sdk::algorithms::KfMatrix;
  const auto dim = kf.covariance().rows();
  KfMatrix f = KfMatrix::Identity(dim, dim);
  f.topRightCorner(dim / 2, dim / 2) += dt * KfMatrix::Identity(dim / 2, dim / 2);
  const KfMatrix p = f * kf.covariance() * f.transpose() + kf.process_noise();
  return {f * kf.state(), KfMatrix((p + p.transpose()) / 2) + 1e-9 * KfMatrix::Identity(dim, dim)};
}

// The bare sigma-point math of one step: the symmetric eigen-decomposition of N·S0 (in a matrix
// of its size known at compile time, as the filter's own), the 2N + 1 sigma points and the chain
// evaluated at each (joint angles and rates q = C·θ, q̇ = C·θ̇).
template <int N>
void sigma_point_math(const SigmaInput& in, const sdk::algorithms::FingerChain& chain,
                      const std::vector<CouplingTerm>& terms, std::size_t joints) {
  constexpr int n = N / 2;
  using Vector = Eigen::Matrix<double, N, 1>;
  const Eigen::Matrix<double, N, N> m = in.s0;
  const Vector x = in.x;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, N, N>> eig(static_cast<double>(N) * m);
  const auto evaluate = [&](const Vector& chi) {
    std::array<double, 5> q{}, qd{};
    for (const CouplingTerm& t : terms) {
      q[static_cast<std::size_t>(t.joint)] += t.weight * chi(t.parameter);
      qd[static_cast<std::size_t>(t.joint)] += t.weight * chi(n + t.parameter);
    }
    benchmark::DoNotOptimize(
        sdk::algorithms::distal_kinematics(chain, std::span<const double>(q.data(), joints),
                                           std::span<const double>(qd.data(), joints)));
  };
  evaluate(x);
  for (int i = 0; i < N; ++i) {
    const Vector s = eig.eigenvectors().col(i) * std::sqrt(std::max(eig.eigenvalues()(i), 1e-12));
    evaluate(x + s);
    evaluate(x - s);
  }
}

constexpr int kStepIterations = 40;
constexpr int kStepCalls = 500;

void step_finger(benchmark::State& state, bool thumb) {
  const std::string finger = thumb ? "thumb" : "index";
  auto chain = sdk::algorithms::FingerChain::from_urdf(
                   sdk::glove::builtin_hand_urdf(sdk::HandSide::Left), finger)
                   .value();
  const auto filter = [&] {
    sdk::algorithms::JointKf kf(0.002, thumb);
    kf.set_chain(chain);
    const std::array<double, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    kf.set_r_rx_imu(identity);
    kf.step_palm_imu({0, 0, 9.80665}, {0, 0, 0});
    kf.step_finger_imu({0, 0, 9.80665}, {0, 0, 0});
    const std::vector<double> q{0.1, 0.2, 0.1, 0.3, 0.2};
    kf.anchor(q);
    kf.trusted = false;
    return kf;
  };
  // The IMU samples of the run, made ahead of it: the step is timed, not the making of its input.
  struct Sample {
    Vec3 accel, gyro;
  };
  std::vector<Sample> samples;
  for (int k = 1; k <= kStepIterations * kStepCalls; ++k) {
    const double t = k * 0.002;
    samples.push_back({{0.1 * std::sin(t), 0, 9.8}, {0.5 * std::sin(3 * t), 0.2, 0.1}});
  }
  sdk::algorithms::JointKf kf = filter();
  // The limit works on what the filter's steps meet, in the same order: a twin of the filter,
  // fed the same samples ahead of the run, gives each step's predicted state and covariance
  // (a decomposition's cost depends on its matrix; always the same one would flatter the limit).
  std::vector<SigmaInput> inputs;
  {
    sdk::algorithms::JointKf twin = filter();
    for (const Sample& s : samples) {
      inputs.push_back(sigma_input(twin, 0.002));
      twin.step_finger_imu(s.accel, s.gyro);
    }
  }
  const std::vector<CouplingTerm> terms = coupling_terms(kf);
  const auto joints = static_cast<std::size_t>(kf.coupling().rows());
  std::size_t next = 0;
  auto limit = [&] {
    const SigmaInput& in = inputs[next++ % inputs.size()];
    if (thumb) {
      sigma_point_math<6>(in, chain, terms, joints);
    } else {
      sigma_point_math<4>(in, chain, terms, joints);
    }
  };
  std::size_t k = 0;
  auto ours = [&] {
    const Sample& s = samples[k++ % samples.size()];
    kf.step_finger_imu(s.accel, s.gyro);
  };
  ovix::bench::paired(state, limit, ours, kStepCalls);
  report(state, thumb ? "step_finger_imu thumb" : "step_finger_imu finger", 2500);
}
void BM_StepFingerImu(benchmark::State& state) { step_finger(state, false); }
BENCHMARK(BM_StepFingerImu)->Iterations(kStepIterations);
void BM_StepThumbImu(benchmark::State& state) { step_finger(state, true); }
BENCHMARK(BM_StepThumbImu)->Iterations(kStepIterations);

// The IMU-mount solves on 10^4 samples: a finger recording at 200 Hz (50 s) and a coil
// recording (EMF at 100 Hz beside 10^4 IMU samples at 500 Hz).
void BM_ImuMountSolves(benchmark::State& state) {
  std::vector<sdk::algorithms::ImuSample> finger;
  const Mat3 r = Eigen::AngleAxisd(0.8, Vec3(1, 2, 3).normalized()).toRotationMatrix();
  for (int i = 0; i < 10000; ++i) {
    const double t = i * 0.005;
    const double phase = std::fmod(t, 12.5);
    Vec3 w = Vec3::Zero();
    if (phase >= 2 && phase < 4) w = Vec3(-1.9 * std::sin(M_PI * (phase - 2)), 0, 0);
    if (phase >= 6 && phase < 8) w = Vec3(0, 1.0 * std::sin(M_PI * (phase - 6)), 0);
    finger.push_back({t, r.transpose() * w, r.transpose() * Vec3(0, 9.8, 0)});
  }
  std::vector<sdk::algorithms::EmfRotationSample> emf;
  std::vector<sdk::algorithms::ImuSample> imu;
  Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
  for (int i = 0; i < 10000; ++i) {
    const double t = i * 0.002;
    const Vec3 w =
        t < 2 ? Vec3::Zero()
              : Vec3(2 * std::sin(1.3 * t), 2 * std::cos(0.9 * t), 1.5 * std::sin(0.7 * t));
    if (i % 5 == 0) emf.push_back({{q.x(), q.y(), q.z(), q.w()}, t, 0.95});
    imu.push_back({t, r.transpose() * w, Vec3(0, 0, 9.8)});
    if (w.norm() > 0)
      q = (q * Eigen::Quaterniond(Eigen::AngleAxisd(w.norm() * 0.002, w.normalized())))
              .normalized();
  }
  double finger_ms = 0, direct_ms = 0;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sdk::algorithms::solve_finger_mount(finger, 1.0, 1.0));
    auto b = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sdk::algorithms::solve_direct_rx(emf, imu));
    auto c = std::chrono::steady_clock::now();
    finger_ms = std::chrono::duration<double, std::milli>(b - a).count();
    direct_ms = std::chrono::duration<double, std::milli>(c - b).count();
  }
  std::printf("solve_finger_mount 10^4 samples %.2f ms, solve_direct_rx 10^4 IMU samples %.2f ms\n",
              finger_ms, direct_ms);
}
BENCHMARK(BM_ImuMountSolves)->Iterations(3);

// The thumb-pinch solve on 60 s of a held pinch (6000 EMF/QP frames, 96,000 IMU samples), from a
// thumb mount 10 degrees off.
void BM_ThumbPinch60s(benchmark::State& state) {
  const auto pose = test::pinch_pose();
  const auto rec = test::pinch_recording(6000, pose.angles, [](double) { return 0.95; });
  const Mat3 start =
      Eigen::AngleAxisd(10 * M_PI / 180, Vec3(0.2, 1, -0.4).normalized()).toRotationMatrix() *
      rec.truth;
  double ms = 0;
  unsigned iterations = 0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    auto r = sdk::algorithms::solve_thumb_pinch(test::pinch_input(rec, start));
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    iterations = r->iterations;
  }
  std::printf("solve_thumb_pinch on 60 s: %.1f ms (%u iterations)\n", ms, iterations);
}
BENCHMARK(BM_ThumbPinch60s)->Iterations(2);

}  // namespace
