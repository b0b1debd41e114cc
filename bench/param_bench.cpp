// The parameter and topic commands against the simulated hand on loopback, in one run each:
// - the wall time of `ovix get handedness` from start to value, next to `ovix --version` (the
//   program's start and end alone) and to the bare GET round trip on an open connection;
// - `ovix --jsonl sub realtime_stream` from a 1 kHz stream: every message arrives (the frames'
//   sequence numbers have no gap) and the CPU time the command spends per message, next to a
//   bare in-process receive of the same stream.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/manager/client_manager.hpp"
#include "client/manager/registry.hpp"
#include "support/child_run.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ovix;
using Clock = std::chrono::steady_clock;
using bench::bench_env;
using bench::run_ms;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

/// A simulated hand with `extra` options, and this process's own connection to it while the
/// program is not connected (the device takes one session at a time).
struct Bench {
  test::SimDevice sim;
  client::DeviceRegistry registry;
  std::shared_ptr<client::ClientManager> device;

  bool start(benchmark::State& state, const std::vector<std::string>& extra = {}) {
    sim = test::start_sim("hand2", extra);
    if (!sim.address.empty()) return true;
    state.SkipWithError("ovix-sim did not start");
    return false;
  }
  bool connect(benchmark::State& state) {
    client::ConnectOptions options;
    options.auto_time_sync_interval = std::nullopt;
    auto connected = registry.connect_by_address("bench", sim.address, options);
    if (connected) {
      device = *connected;
      return true;
    }
    state.SkipWithError("no connection to the simulator");
    return false;
  }
  void disconnect() {
    device.reset();
    (void)registry.disconnect_device("bench", 0);
  }
};

/// The requests the simulator received (its trace lines, one per frame) until none has come
/// for `quiet`.
int traced_requests(test::SimDevice& sim, std::chrono::milliseconds quiet) {
  int n = 0;
  while (auto line = sim.read_line(quiet)) {
    if (line->find("\"rx\"") != std::string::npos) ++n;
  }
  return n;
}

/// `ovix get handedness` beside `ovix --version` (the program's start and end alone): wall
/// and CPU milliseconds of the whole process, and the exchanges the get makes (the requests
/// the simulator receives, counted from its trace); the bare GET round trip on an open
/// connection for scale. Goal: the get within 1.2x of --version in wall time.
void BM_GetWallTime(benchmark::State& state) {
  Bench bench;
  if (!bench.start(state, {"--trace"})) return;
  test::SimDevice& sim = bench.sim;
  test::TempDir home;
  const std::string bin = test::bin_dir().string();
  const std::vector<std::string> get{bin + "/ovix", "get", "handedness", "--address", sim.address};
  const std::vector<std::string> version{bin + "/ovix", "--version"};
  const auto env = bench_env(home);
  std::vector<double> gets, versions, get_cpus, version_cpus, round_trips, exchanges;
  for (auto _ : state) {
    double cpu_s = 0;
    gets.push_back(run_ms(get, env, "", &cpu_s));
    get_cpus.push_back(cpu_s * 1e3);
    exchanges.push_back(traced_requests(sim, std::chrono::milliseconds(50)));
    versions.push_back(run_ms(version, env, "", &cpu_s));
    version_cpus.push_back(cpu_s * 1e3);
  }
  // The bare round trip on an open connection, once the program has let the device go.
  if (!bench.connect(state)) return;
  for (std::size_t i = 0; i < gets.size(); ++i) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(bench.device->get_resource_raw("handedness"));
    round_trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  bench.disconnect();
  if (std::find(gets.begin(), gets.end(), -1.0) != gets.end())
    state.SkipWithError("ovix get failed");
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf("ovix get handedness: wall %.2f ms, CPU %.2f ms, %.0f exchanges\n", median(gets),
              median(get_cpus), median(exchanges));
  std::printf("ovix --version:      wall %.2f ms, CPU %.2f ms\n", median(versions),
              median(version_cpus));
  std::printf("ratio get/version:   wall %.2fx, CPU %.2fx (bare GET round trip %.3f ms)\n",
              median(gets) / median(versions), median(get_cpus) / median(version_cpus),
              median(round_trips));
  std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  state.counters["get_ms"] = median(gets);
  state.counters["version_ms"] = median(versions);
  state.counters["get_cpu_ms"] = median(get_cpus);
  state.counters["version_cpu_ms"] = median(version_cpus);
  state.counters["exchanges"] = median(exchanges);
  state.counters["round_trip_ms"] = median(round_trips);
  state.counters["get_per_version"] = median(gets) / median(versions);
  state.counters["get_per_round_trip"] = median(gets) / median(round_trips);
}

/// The sequence numbers of the realtime frames in `path` (one JSON line each).
std::vector<std::uint64_t> frame_seqs(const std::string& path) {
  std::vector<std::uint64_t> seqs;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return seqs;
  char line[1 << 14];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const char* at = std::strstr(line, "\"seq\":");
    if (at != nullptr) seqs.push_back(std::strtoull(at + 6, nullptr, 10));
  }
  std::fclose(f);
  return seqs;
}

void BM_Sub1kHz(benchmark::State& state) {
  constexpr int kMessages = 3000;
  Bench bench;
  if (!bench.start(state, {"--realtime-hz", "1000"})) return;
  const test::SimDevice& sim = bench.sim;
  test::TempDir home;
  const std::string out = (home.path() / "frames.jsonl").string();
  const std::string bin = test::bin_dir().string();
  const std::vector<std::string> sub{bin + "/ovix",     "--jsonl",  "sub",
                                     "realtime_stream", "--count",  std::to_string(kMessages),
                                     "--address",       sim.address};
  double command_cpu_per_msg_us = 0;
  double bare_cpu_per_msg_us = 0;
  double lost = 0;
  double rate_hz = 0;
  for (auto _ : state) {
    double cpu_s = 0;
    const double wall_ms = run_ms(sub, bench_env(home), out, &cpu_s);
    const std::vector<std::uint64_t> seqs = frame_seqs(out);
    std::uint64_t gaps = 0;
    for (std::size_t i = 1; i < seqs.size(); ++i) gaps += seqs[i] - seqs[i - 1] - 1;
    lost += static_cast<double>(gaps) +
            static_cast<double>(kMessages - std::min<std::size_t>(seqs.size(), kMessages));
    command_cpu_per_msg_us = cpu_s * 1e6 / kMessages;
    rate_hz = wall_ms > 0 ? kMessages / (wall_ms / 1000.0) : 0;

    // The anchor: the same stream received in this process, without decoding or printing.
    if (!bench.connect(state)) return;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto stream = bench.device->subscribe_resource_raw("realtime_stream");
    if (!stream) {
      state.SkipWithError("no stream");
      return;
    }
    int received = 0;
    while (received < kMessages) {
      auto message = stream->receiver().recv_for(std::chrono::seconds(5));
      if (!message && message.error().code != base::channel::ChannelErrc::Lagged) break;
      ++received;
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const double bare_s = static_cast<double>(after.ru_utime.tv_sec - before.ru_utime.tv_sec +
                                              after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                          static_cast<double>(after.ru_utime.tv_usec - before.ru_utime.tv_usec +
                                              after.ru_stime.tv_usec - before.ru_stime.tv_usec) /
                              1e6;
    bare_cpu_per_msg_us = bare_s * 1e6 / kMessages;
    bench.disconnect();
  }
  state.counters["messages"] = kMessages;
  state.counters["lost"] = lost;
  state.counters["stream_hz"] = rate_hz;
  state.counters["sub_cpu_us_per_msg"] = command_cpu_per_msg_us;
  state.counters["bare_cpu_us_per_msg"] = bare_cpu_per_msg_us;
  state.counters["sub_per_bare"] =
      bare_cpu_per_msg_us > 0 ? command_cpu_per_msg_us / bare_cpu_per_msg_us : 0;
}

}  // namespace

BENCHMARK(BM_GetWallTime)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sub1kHz)->Iterations(1)->Unit(benchmark::kMillisecond);
