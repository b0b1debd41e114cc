// SDK storage writes: a parameter-store save (flushed to the disk) and one 50-event telemetry
// queue file. No anchor runs beside them, so they give absolute times only.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sdk/storage/param_store.hpp"
#include "sdk/storage/param_table.hpp"
#include "sdk/telemetry/queue.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ovix;

// Loading and filling the store happen before the timed loop, so each pass times one changed value
// plus one save.
void BM_ParamStoreSave(benchmark::State& state) {
  test::TempDir home;
  // Set before the load, so a path the store takes from HOME falls inside the temporary directory.
  test::ScopedEnv env({{"HOME", home.path().string()}, {"USERPROFILE", std::nullopt}});
  auto store = sdk::SdkParamStore::load("BENCH1", core::kDeviceClassHand2, "u_bench").value();
  toml::array offsets;
  for (int i = 0; i < 12; ++i) offsets.push_back(0.125 * i);
  // Gives the store some bulk to save: joint0 to joint19 with 12 offsets each (0 to 1.375), 240
  // numbers.
  for (int i = 0; i < 20; ++i) {
    (void)store->set_value("imu_mount.joint" + std::to_string(i) + ".r_dh_imu", offsets);
  }
  // Raised before each save, so the passes store 1, 2, 3 and none saves an unchanged value.
  double value = 0;
  for (auto _ : state) {
    (void)store->set_value("gain.kp", toml::value<double>(value += 1));
    if (!store->save()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_ParamStoreSave)->Unit(benchmark::kMicrosecond);

void BM_QueueFileOf50Events(benchmark::State& state) {
  test::TempDir dir;
  // Fifty copies of one event, built once outside the timing.
  std::vector<sdk::TelemetryEvent> events(
      50, {"behavior.cli_command", "0f8fad5b-d9cb-469f-a165-70867728950e",
           R"({"command":"device list","env":"production","duration_ms":1250,"ok":true})",
           "2026-12-26T19:42:05.120+00:00"});
  // Differs on each pass: 1, then 2, and so on.
  std::uint64_t ms = 1;
  for (auto _ : state) {
    if (!sdk::write_queue_file(dir.path(), events, ms++)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_QueueFileOf50Events)->Unit(benchmark::kMicrosecond);

}  // namespace
