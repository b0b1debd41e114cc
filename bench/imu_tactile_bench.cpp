// An IMU-mount calibration step's per-sample work beside pushing the sample into a vector (the
// limit), in one run: while waiting for rest (rest detector, waiting events) and while
// recording a finger (the sample kept, the motion analysis every 0.5 s of the 800 Hz stream,
// its "recording" event). Prints ours, the limit and the ratio.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "sdk/execute/executors/calibrate_imu_mount/step_collect.hpp"

namespace {

using namespace ovix;
constexpr double kHz = 800;

sdk::StepEvents events() { return sdk::StepEvents{{sdk::glove::ImuMountStep::Kind::Finger, 1}, 0, 6, {}}; }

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
      for (int k = 0; k < 3000; ++k) (void)recorder->on_imu({1.0 - 4.0 + k / kHz, {0, 0, 0}, {0, 0, -9.81}}, 0);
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
      std::printf("%-20s ours %8.1f ns  limit (push_back) %6.1f ns  ratio %.1f\n", name, reporter.ns[name], push,
                  reporter.ns[name] / push);
    }
  }
  return 0;
}
