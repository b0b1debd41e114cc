// An IMU-mount calibration step's per-sample work beside pushing the sample into a vector (the
// limit), in one run: while waiting for rest (rest detector, waiting events) and while
// recording a finger (the sample kept, the motion analysis every 0.5 s of the 800 Hz stream,
// its "recording" event). Prints ours, the limit and the ratio.
// The tactile calibration's tactile reader per frame (its counters, the pairing with the newest
// posture, the 744 values appended with negative ones as NaN) beside copying the frame's 744
// floats into a reserved vector, paired in one run, with the heap allocations per frame once the
// buffers are reserved.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "sdk/calibration/imu_mount/step_collect.hpp"
#include "sdk/calibration/tactile/tactile_collect.hpp"
#include "support/paired.hpp"

// Counting allocator: every operator new of the program counts one. Freed through a pointer
// the compiler cannot see through, so that it does not pair the free with its own idea of
// operator new and warn of a mismatch.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
void (*volatile g_release)(void*) = std::free;
}  // namespace
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { g_release(p); }
void operator delete(void* p, std::size_t) noexcept { g_release(p); }

namespace {

using namespace ovix;
constexpr double kHz = 800;

sdk::StepEvents events() {
  return sdk::StepEvents{{sdk::glove::ImuMountStep::Kind::Finger, 1}, 0, 6, {}};
}

// A finger turning back and forth with rests between, 800 Hz.
std::vector<sdk::algorithms::ImuSample> samples(std::size_t n) {
  std::vector<sdk::algorithms::ImuSample> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 1.0 + double(i) / kHz;
    const double phase = std::fmod(t, 4.0);
    const double rate = phase < 2.0 ? 1.5 * std::sin(phase * 3.14159) : 0.0;
    out.push_back({t, {rate, 0.01, 0}, {0, 0, -9.81}});
  }
  return out;
}

void BM_WaitingSample(benchmark::State& state) {
  const auto input = samples(8000);
  // Always moving: the recorder stays in its wait.
  std::vector<sdk::algorithms::ImuSample> moving = input;
  for (auto& s : moving) s.gyro = {1.0, 0, 0};
  sdk::RestGatedRecorder recorder(events(), std::nullopt, 1.0);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& s = moving[i++ % moving.size()];
    benchmark::DoNotOptimize(recorder.on_imu(s, s.t + double(i / moving.size()) * 10.0));
  }
}

void BM_RecordingSample(benchmark::State& state) {
  const auto input = samples(16000);  // 20 s
  std::size_t i = 0;
  std::optional<sdk::RestGatedRecorder> recorder;
  for (auto _ : state) {
    if (i % input.size() == 0) {
      state.PauseTiming();
      recorder.emplace(events(), std::nullopt, 1.0);
      // Rest first, so that the stream is recorded.
      for (int k = 0; k < 3000; ++k)
        (void)recorder->on_imu({1.0 - 4.0 + k / kHz, {0, 0, 0}, {0, 0, -9.81}}, 0);
      state.ResumeTiming();
    }
    const auto& s = input[i++ % input.size()];
    benchmark::DoNotOptimize(recorder->on_imu({s.t + 3.0, s.gyro, s.accel}, s.t + 3.0));
  }
}

void BM_PushSample(benchmark::State& state) {
  const auto input = samples(16000);
  std::vector<sdk::algorithms::ImuSample> out;
  out.reserve(input.size());
  std::size_t i = 0;
  for (auto _ : state) {
    if (out.size() == input.size()) out.clear();
    out.push_back(input[i++ % input.size()]);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_WaitingSample);
BENCHMARK(BM_RecordingSample);
BENCHMARK(BM_PushSample);

// One tactile frame through the tactile reader, paired with a posture 0 to 1 ms away, every
// frame accepted; the buffers hold a batch and start over after it (as reserved for a pose's
// frames, which the reader's vectors are once they have grown).
void BM_TactileFrame(benchmark::State& state) {
  constexpr int kBatch = 1000;
  constexpr std::uint64_t kPoseUs = 1'000'000'000;
  sdk::glove::CollectionBuffers buffers;
  buffers.times.reserve(kBatch);
  buffers.poses.reserve(20 * kBatch);
  buffers.pressures.reserve(744 * kBatch);
  core::HandJointAngles angles;
  angles.header.timestamp_us = kPoseUs;
  for (int f = 0; f < 5; ++f) angles.fingers.push_back({{0.1 * f, 0.2, 0.3, 0.4, 0}, 1.0});
  sdk::glove::collect_pose(buffers, angles);
  core::TactileFrame frame;
  for (int i = 0; i < 744; ++i) frame.data.push_back(i % 97 == 0 ? -1.0f : 0.01f * float(i % 50));
  std::vector<float> copy;
  copy.reserve(744 * kBatch);

  int ours_n = kBatch, limit_n = kBatch;
  auto ours = [&] {
    if (ours_n == kBatch) {
      ours_n = 0;
      buffers.times.clear();
      buffers.poses.clear();
      buffers.pressures.clear();
      buffers.base_us.reset();
      buffers.last_accepted_us = std::numeric_limits<std::int64_t>::min();
      buffers.accepted = 0;
    }
    frame.header.timestamp_us = kPoseUs + std::uint64_t(ours_n++);
    sdk::glove::collect_tactile_frame(buffers, frame);
  };
  auto limit = [&] {
    if (limit_n == kBatch) {
      limit_n = 0;
      copy.clear();
    }
    ++limit_n;
    copy.insert(copy.end(), frame.data.begin(), frame.data.end());
    benchmark::DoNotOptimize(copy.data());
  };
  ours();  // the first frame's log line
  ovix::bench::paired(state, limit, ours, kBatch);
  // The allocations of the reader alone, over as many frames as a batch and a half.
  const std::uint64_t before = g_allocations.load();
  for (int i = 0; i < kBatch * 3 / 2; ++i) ours();
  const double allocations = double(g_allocations.load() - before) / (kBatch * 3 / 2);
  if (buffers.out_of_sync.load() != 0 || buffers.without_pose.load() != 0) {
    state.SkipWithError("a frame was not paired");
    return;
  }
  std::printf(
      "tactile reader per frame: ours %.1f ns  copy of 744 floats %.1f ns  ratio %.2f (goal 5)  "
      "%.4f allocations per frame\n",
      double(state.counters.at("ours_ns")), double(state.counters.at("anchor_ns")),
      double(state.counters.at("ratio")), allocations);
}
BENCHMARK(BM_TactileFrame)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Collect : benchmark::ConsoleReporter {
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double push = reporter.ns["BM_PushSample"];
  for (const char* name : {"BM_WaitingSample", "BM_RecordingSample"}) {
    if (push > 0) {
      std::printf("%-20s ours %8.1f ns  limit (push_back) %6.1f ns  ratio %.1f\n", name,
                  reporter.ns[name], push, reporter.ns[name] / push);
    }
  }
  return 0;
}
