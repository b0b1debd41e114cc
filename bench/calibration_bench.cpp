// The calibration's per-frame costs beside their limits, in one run:
// - the pose checks and the stillness push of one EMF frame beside copying that frame;
// - `submit_emf_frame` while the writer drains (p50 and p99 of single calls);
// - the writer thread's frames per second into full.mcap beside encoding the same frames as
//   JSON and writing them with the bare MCAP writer (the writer's own work), and the share of
//   the glove's full EMF rate (130 Hz) that leaves.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/codec/json_write.hpp"
#include "mcap/writer.hpp"
#include "sdk/calibration/hand_model/calibration_poses.hpp"
#include "sdk/calibration/hand_model/pose_test_frames.hpp"
#include "sdk/calibration/hand_model/stability_window.hpp"
#include "sdk/calibration/recording/calibration_mcap_writer.hpp"
#include "sdk/calibration/recording/capture.hpp"
#include "support/paired.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ovix;
using Clock = std::chrono::steady_clock;

// Measures the calibration path from a single frame's checks up to a whole recording, on made-up
// frames that differ only in their header. Sequence numbers give stamps 7692 apart, so frame 2 is
// stamped 1015384. The first benchmark needs no files; the other two open a real recording in a
// temporary folder and feed it through `submit_emf_frame`. In both of these the folder is declared
// before the recording, so it is removed only after the handle is gone.
core::EmfPoseArray bench_frame(std::uint32_t seq) {
  core::EmfPoseArray f = sdk::testing::test_frame({{{0, 0, 0}},
                                                   {{0.03f, 0, 0}, {-90, 10, 0}},
                                                   {{0, 0.03f, 0}, {-90, 10, 0}},
                                                   {{0, 0, 0.03f}, {-90, 10, 0}},
                                                   {{0.02f, 0.02f, 0}, {-90, 10, 0}}});
  f.header = {seq, 1'000'000 + seq * 7692ull, "l_hand_emf_tx"};
  return f;
}

void BM_ChecksAndStillnessPerFrame(benchmark::State& state) {
  const core::EmfPoseArray frame = bench_frame(1);
  // Kept outside the lambda and only cleared there, so its storage is reused and the timing
  // doesn't include an allocation for each frame.
  std::vector<std::array<float, 3>> points;
  sdk::StabilityWindow window(sdk::kStillWindowLen, sdk::kStillThreshold);
  const auto& checks = sdk::find_calibration_pose("four_finger_bend_90")->checks;
  core::EmfPoseArray copy;
  auto anchor = [&] {
    copy = frame;
    benchmark::DoNotOptimize(copy);
  };
  auto ours = [&] {
    points.clear();
    for (const auto& p : frame.poses) points.push_back(p.pose.position);
    benchmark::DoNotOptimize(window.push(points));
    benchmark::DoNotOptimize(sdk::evaluate_pose_checks(checks, frame, false));
  };
  // Fills the counters that the print below reads, so it has to run before it.
  bench::paired(state, anchor, ours, 1000);
  std::printf("checks+stillness per frame: ours %.1f ns, copying the frame %.1f ns, ratio %.2f\n",
              double(state.counters["ours_ns"]), double(state.counters["anchor_ns"]),
              double(state.counters["ratio"]));
}
BENCHMARK(BM_ChecksAndStillnessPerFrame)->Iterations(200);

// Starts a recording and polls once a millisecond until the start has a result, then moves the
// handle out to the caller. A failed start ends the whole program, since there would be nothing to
// measure.
sdk::CalibrationRecordingHandle open_run(const std::filesystem::path& root) {
  sdk::CalibrationRecordingConfig config;
  config.sdk_user_id = "bench";
  config.serial = "SIM-BENCH";
  config.device_name = "glove";
  config.handedness = "left";
  config.recordings_root = root;
  auto pending = sdk::PendingCalibrationRecording::start(config);
  while (true) {
    if (auto taken = pending.try_take()) {
      if (!*taken) std::abort();
      return std::move(**taken);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void BM_SubmitWhileDraining(benchmark::State& state) {
  test::TempDir dir;
  sdk::CalibrationRecordingHandle run = open_run(dir.path());
  std::vector<double> ns;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    const core::EmfPoseArray f = bench_frame(seq++);
    // The frame is built before the clock starts, and the end time is read before `push_back` may
    // grow the vector, so neither counts towards the call.
    const auto start = Clock::now();
    run.submit_emf_frame(f);
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    // A pause after every 64th frame lets the writer catch up; it falls outside the timed part.
    if (seq % 64 == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // ~128 kHz bursts
  }
  (void)run.finish("success", std::nullopt);
  // With 20000 samples the p50 is the sorted entry 10000 and the p99 the entry 19800.
  std::sort(ns.begin(), ns.end());
  std::printf("submit_emf_frame while draining: p50 %.0f ns, p99 %.0f ns over %zu frames\n",
              ns[ns.size() / 2], ns[ns.size() * 99 / 100], ns.size());
}
BENCHMARK(BM_SubmitWhileDraining)->Iterations(20000);

void BM_WriterThroughput(benchmark::State& state) {
  constexpr int kFrames = 4000;  // within one queue's capacity: nothing is lost
  std::vector<core::EmfPoseArray> frames;
  // Built once ahead of both measurements, so making the frames costs neither side any time.
  for (int i = 0; i < kFrames; ++i) frames.push_back(bench_frame(static_cast<std::uint32_t>(i)));
  double ours_s = 0, anchor_s = 0;
  int rounds = 0;
  bool complete = true;
  for (auto _ : state) {
    {
      // The limit: JSON encoding and the bare MCAP writer with the run's settings.
      test::TempDir dir;
      const auto start = Clock::now();
      auto writer = sdk::CalibrationMcapWriter::create(dir.path() / "full.mcap");
      auto channel = sdk::register_json_channel<core::EmfPoseArray::kSchemaId>(
          writer->mcap_writer(), "glove/emf_poses");
      for (int i = 0; i < kFrames; ++i) {
        // The message is passed as a span into this string, which therefore has to live until the
        // write returns.
        const std::string text = core::codec::to_json_text(frames[i]);
        (void)writer->write_message(
            *channel, i, i,
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      }
      (void)std::move(*writer).finish();
      // Read after `finish`, so closing the file is part of the time, as it is for the recording
      // below.
      anchor_s += std::chrono::duration<double>(Clock::now() - start).count();
    }
    {
      test::TempDir dir;
      sdk::CalibrationRecordingHandle run = open_run(dir.path());
      // The clock starts once the recording is open, so the polling in `open_run` isn't counted.
      // It stops after `finish`, because handing the frames over is only part of the work.
      const auto start = Clock::now();
      for (const auto& f : frames) run.submit_emf_frame(f);
      (void)run.finish("success", std::nullopt);
      ours_s += std::chrono::duration<double>(Clock::now() - start).count();
      // Read after `finish` and carried over the rounds: a single incomplete recording makes the
      // printed answer "no" for all of them.
      complete = complete && !run.health()->incomplete.load();
    }
    ++rounds;
  }
  // Frames of all rounds over the summed time, 4000 x 5 = 20000 for five rounds. The printed ratio
  // is the bare writer's rate over ours, so 2.00 means that ours is half as fast.
  const double ours_fps = kFrames * rounds / ours_s, anchor_fps = kFrames * rounds / anchor_s;
  std::printf(
      "writer into full.mcap: ours %.0f frames/s, JSON + bare writer %.0f frames/s, ratio %.2f, "
      "%.0fx the glove's 130 Hz, lossless %s\n",
      ours_fps, anchor_fps, anchor_fps / ours_fps, ours_fps / 130.0, complete ? "yes" : "no");
}
BENCHMARK(BM_WriterThroughput)->Iterations(5);

}  // namespace
