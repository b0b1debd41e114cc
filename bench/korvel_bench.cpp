// Hand kinematics and hand-model fit: the IK inner loop, one IK frame of a whole hand, the
// residual assembly and a whole calibration.

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "korvel/fit/calibrate.hpp"
#include "korvel/fit/residuals.hpp"
#include "korvel/fk/urdf_fk.hpp"
#include "korvel/hand/skeleton_json.hpp"
#include "korvel/ik/box_qp.hpp"
#include "korvel/ik/ik_api.hpp"
#include "korvel/ik/ik_pool.hpp"
#include "korvel/urdf/generate.hpp"
#include "korvel/urdf/joint_limits.hpp"
#include "korvel/urdf/reroot.hpp"
#include "support/counting_new.hpp"
#include "support/cpu_time.hpp"

namespace {

using namespace ovix::korvel;
using ovix::bench::process_cpu_seconds;

const HandModel& model() {
  static const HandModel m = *parse_skeleton_json(DEFAULT_SKELETON_JSON);
  return m;
}
const std::string& tx_text() {
  static const std::string t = *generate_urdf(HAND_URDF_TEMPLATE, model());
  return t;
}

void BM_ChainUpdateAndJacobian(benchmark::State& state) {
  UrdfFk fk = *UrdfFk::from_urdf_text(tx_text(), "bench");
  double a[5] = {0.1, 0.2, 0.3, 0.4, 0.5};
  for (auto _ : state) {
    a[0] += 1e-9;
    fk.fingers[1].update(a);
    benchmark::DoNotOptimize(fk.jacobian(1));
  }
}
BENCHMARK(BM_ChainUpdateAndJacobian);

void BM_SolveBoxQp(benchmark::State& state) {
  QpMatrix h{};
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = 0; j < 5; ++j) h[i + 5 * j] = i == j ? 3 : 0.5;
  }
  QpVector c{1, -2, 3, -4, 5}, lo{-0.5, -0.5, -0.5, -0.5, -0.5}, hi{0.5, 0.5, 0.5, 0.5, 0.5}, x{};
  for (auto _ : state) {
    solve_box_qp(5, h, c, lo, hi, x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_SolveBoxQp);

/// A glove-like trajectory: every angle moves on its own sine inside its limits.
std::vector<IkTargets> trajectory(std::size_t frames) {
  const JointLimitTable limits = load_joint_limits(JOINT_LIMITS_JSON);
  UrdfFk fk = *UrdfFk::from_urdf_text(tx_text(), "bench");
  std::vector<IkTargets> out;
  for (std::size_t n = 0; n < frames; ++n) {
    IkTargets t{};
    for (std::size_t f = 0; f < 5; ++f) {
      double a[5];
      for (std::size_t j = 0; j < (f == 0 ? 5u : 4u); ++j) {
        const auto [lo, hi] = limits[f][j];
        const double s =
            0.5 + 0.4 * std::sin(0.05 * static_cast<double>(n) + static_cast<double>(j + f));
        a[j] = lo + s * (hi - lo);
      }
      fk.fingers[f].update(a);
      const RigidTransform& p = fk.fingers[f].end_pose;
      t[f] = {float(p.rotation.x()),    float(p.rotation.y()),
              float(p.rotation.z()),    float(p.rotation.w()),
              float(p.translation.x()), float(p.translation.y()),
              float(p.translation.z()), 0};
    }
    out.push_back(t);
  }
  return out;
}

/// FNV-1a over the bytes of `values`, folded into `hash`.
template <class Array>
void fold_bytes(std::uint32_t& hash, const Array& values) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
  for (std::size_t i = 0; i < sizeof(values); ++i) hash = (hash ^ bytes[i]) * 16777619u;
}

/// The glove's frame period: 130 frames a second. Between the calls of a run at this pace the
/// pool's threads fall asleep and their cores go idle, as they do in a live stream, so each call
/// pays the full wake-up; back-to-back calls find threads that have only just slept.
constexpr std::int64_t kGloveGapUs = 7692;

/// Waits `gap_us` microseconds without using the CPU.
void pause_between_calls(std::int64_t gap_us) {
  const timespec ts{static_cast<time_t>(gap_us / 1000000),
                    static_cast<long>(gap_us % 1000000) * 1000};
  ::nanosleep(&ts, nullptr);
}

/// One frame of a whole hand. Beside the caller's time: the CPU of the whole process per frame
/// (with the pool's threads, whose hand-offs the caller's time leaves out), the allocations the
/// calling thread makes per frame, and the trial evaluations per frame. The second argument is
/// the pause between frames in microseconds (0: back to back; the glove's period). `digest`
/// hashes every output's angles, errors and landmark frames: runs of the same iteration count
/// solve the same frames, so the runs at the glove's pace (a fixed count) show by an equal
/// digest that a change left every output the same to the bit.
void BM_IkSolveFrame(benchmark::State& state) {
  IkApiSolver api = std::move(*IkApiSolver::from_urdf_str(*reroot_to_wrist_base(tx_text())));
  if (state.range(0) != 0) (void)api.set_parallel(true);
  const std::int64_t gap_us = state.range(1);
  const auto frames = trajectory(1000);
  std::size_t n = 0, trials = 0;
  std::uint32_t digest = 2166136261u;
  const std::size_t allocations = t_allocations;
  const double cpu = process_cpu_seconds();
  for (auto _ : state) {
    const IkApiOutput out = api.solve(frames[n++ % frames.size()]);
    for (std::size_t t : out.result.trials) trials += t;
    fold_bytes(digest, out.result.theta);
    fold_bytes(digest, out.result.confidence);
    fold_bytes(digest, out.result.pos_err);
    fold_bytes(digest, out.result.rot_err);
    fold_bytes(digest, out.landmarks);
    benchmark::DoNotOptimize(out);
    if (gap_us > 0) {
      state.PauseTiming();
      pause_between_calls(gap_us);
      state.ResumeTiming();
    }
  }
  const auto per_frame = [&](double total) {
    return benchmark::Counter(total / static_cast<double>(n));
  };
  state.counters["process_cpu_us"] = per_frame((process_cpu_seconds() - cpu) * 1e6);
  state.counters["allocs"] = per_frame(static_cast<double>(t_allocations - allocations));
  state.counters["trials"] = per_frame(static_cast<double>(trials));
  state.counters["digest"] = static_cast<double>(digest);
}
BENCHMARK(BM_IkSolveFrame)
    ->ArgNames({"parallel", "gap_us"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IkSolveFrame)
    ->ArgNames({"parallel", "gap_us"})
    ->Args({0, kGloveGapUs})
    ->Args({1, kGloveGapUs})
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond);

/// The pool's hand-off alone: one call of five empty tasks, with the first argument's number
/// of threads rung per call and the second's pause between calls. The process CPU per call is
/// what waking the threads, their going back to sleep and the caller's wake-up cost.
void BM_IkPoolCall(benchmark::State& state) {
  IkPool pool(static_cast<std::size_t>(state.range(0)));
  const std::int64_t gap_us = state.range(1);
  std::atomic<std::size_t> ran{0};
  std::size_t calls = 0;
  const double cpu = process_cpu_seconds();
  for (auto _ : state) {
    pool.run([&ran](std::size_t) { ran.fetch_add(1, std::memory_order_relaxed); });
    ++calls;
    if (gap_us > 0) {
      state.PauseTiming();
      pause_between_calls(gap_us);
      state.ResumeTiming();
    }
  }
  state.counters["process_cpu_us"] =
      benchmark::Counter((process_cpu_seconds() - cpu) * 1e6 / static_cast<double>(calls));
  benchmark::DoNotOptimize(ran.load());
}
BENCHMARK(BM_IkPoolCall)
    ->ArgNames({"woken", "gap_us"})
    ->Args({1, 0})
    ->Args({5, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IkPoolCall)
    ->ArgNames({"woken", "gap_us"})
    ->Args({1, kGloveGapUs})
    ->Args({2, kGloveGapUs})
    ->Args({5, kGloveGapUs})
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond);

/// Six poses of every kind at random angles, the problem of one calibration.
struct FitProblem {
  std::vector<CalibrationPose> poses;
  std::vector<double> x;
};
FitProblem fit_problem() {
  FitProblem p;
  p.x = model().to_vec();
  const char* names[6] = {"palmFlat",       "pinchLoop_index", "pinchLoop_middle",
                          "pinchLoop_ring", "pinchLoop_pinky", "tableTop"};
  for (const char* name : names) {
    CalibrationPose pose;
    pose.name = name;
    if (pose.name == "palmFlat") pose.theta_ref = std::array<double, 21>{};
    p.poses.push_back(pose);
    for (int j = 0; j < 21; ++j) p.x.push_back(0.3);
  }
  return p;
}

void BM_EvaluateResiduals(benchmark::State& state) {
  const FitProblem p = fit_problem();
  const JointLimitTable limits = load_joint_limits(JOINT_LIMITS_JSON);
  for (auto _ : state) {
    ResidualWorkspace ws(state.range(0) != 0);
    evaluate_residuals(p.x, model(), p.poses, CostWeights{}, limits, ws);
    benchmark::DoNotOptimize(ws.residuals.data());
  }
}
BENCHMARK(BM_EvaluateResiduals)->Arg(0)->Arg(1)->ArgName("rows")->Unit(benchmark::kMicrosecond);

void BM_Calibrate(benchmark::State& state) {
  // Frames of the default hand at a few fixed poses.
  UrdfFk fk = *UrdfFk::from_urdf_text(tx_text(), "bench");
  PoseFrames frames;
  for (const std::string& name : required_poses()) {
    ovix::core::EmfPoseArray a;
    for (std::size_t f = 0; f < 5; ++f) {
      const double angles[5] = {0.2, 0.3, 0.1, 0.3, 0.2};
      fk.fingers[f].update(angles);
      const RigidTransform& t = fk.fingers[f].end_pose;
      ovix::core::EmfPose p;
      p.pose.position = {float(t.translation.x()), float(t.translation.y()),
                         float(t.translation.z())};
      p.pose.orientation = {float(t.rotation.x()), float(t.rotation.y()), float(t.rotation.z()),
                            float(t.rotation.w())};
      a.poses.push_back(p);
    }
    frames[name] = {a, a};
  }
  ::unsetenv("KORVEL_REPORT_DIR");  // a bench writes no report
  CalibrateOptions quiet;
  quiet.lines = [](std::string_view) {};
  for (auto _ : state) benchmark::DoNotOptimize(calibrate(frames, false, 0, quiet));
}
BENCHMARK(BM_Calibrate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
