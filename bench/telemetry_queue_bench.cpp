// What the telemetry queue's history costs a command: `ovix get handedness` against the simulated
// hand on loopback, upload off (the program as it ships), once with an empty queue and once with
// 100,000 queued files of a command's size (about 300 bytes each, put there as an earlier
// version would have left them). Each home has one run first that is not measured (it starts the
// queue's ledger; the full one counts its folder there, which is printed); then five runs of each,
// alternating, and their median CPU time (user and system, every thread) side by side with the
// ratio full / empty. The ratio is checked at the end (bench/support/checks.hpp): the exit status
// is 1 past 1.1x.
//
// The bench pins itself, and so the program and the simulator it starts, to two CPUs of those it
// may run on (the first two; choose them with `taskset -c 2,3 build/bench/telemetry_queue_bench`),
// so that the figures compare between runs on a shared machine.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sdk/telemetry/queue.hpp"
#include "support/checks.hpp"
#include "support/child_run.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ovix;
namespace fs = std::filesystem;

constexpr int kQueuedFiles = 100'000;
constexpr int kRuns = 5;
constexpr double kRatioGoal = 1.1;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

/// Pins this process (and what it starts from now on) to the first two CPUs it may run on;
/// the CPUs, as taskset writes them.
std::string pin_to_two_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "not pinned";
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  std::string cpus;
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &pinned);
    cpus += (taken++ == 0 ? "" : ",") + std::to_string(cpu);
  }
  if (sched_setaffinity(0, sizeof pinned, &pinned) != 0) return "not pinned";
  return cpus;
}

/// The queue folder of the program in `home`.
fs::path queue_of(const test::TempDir& home) {
  return home.path() / ".ovix" / "telemetry" / "cli" / "queue";
}

/// `count` queue files in the program's queue of `home`, each the bytes of one command event's
/// file, under the millisecond names of a past run.
bool fill_queue(const test::TempDir& home, int count) {
  test::TempDir scratch;
  sdk::TelemetryEvent event{
      "behavior.cli_command", "7c9e6679-7425-40de-944b-e07fc1f90ae7",
      R"({"command":"get","result":"success","target_kind":"address",)"
      R"("output_mode":"human","duration_ms":9,"env":"production",)"
      R"("plat_source":"cli","software_version":"0.1.0","os":"linux",)"
      R"("arch":"x86_64","session_id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427"})",
      "2026-12-26T19:42:05.123+00:00"};
  const auto written = sdk::write_queue_file(scratch.path(), std::span(&event, 1), 1);
  if (!written) return false;
  const std::string bytes = test::read_file(*written);
  const fs::path queue = queue_of(home);
  fs::create_directories(queue);
  for (int i = 0; i < count; ++i) {
    const std::string path = (queue / std::to_string(1'700'000'000'000LL + i)).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool whole =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!whole) return false;
  }
  return true;
}

struct Figures {
  bool ran = false;
  std::string cpus;
  std::size_t file_bytes = 0;
  double first_full_cpu_ms = 0, first_full_wall_ms = 0;
  double empty_cpu_ms = 0, full_cpu_ms = 0, empty_wall_ms = 0, full_wall_ms = 0;
  std::size_t files_after = 0;
};
Figures g_figures;

void BM_GetWithQueuedTelemetry(benchmark::State& state) {
  g_figures.cpus = pin_to_two_cpus();
  test::SimDevice sim = test::start_sim("hand2");
  if (sim.address.empty()) {
    state.SkipWithError("ovix-sim did not start");
    return;
  }
  test::TempDir empty_home, full_home;
  if (!fill_queue(full_home, kQueuedFiles)) {
    state.SkipWithError("the queue could not be filled");
    return;
  }
  g_figures.file_bytes = fs::file_size(sdk::queue_list_files(queue_of(full_home))->front());
  const std::string bin = test::bin_dir().string();
  const std::vector<std::string> get{bin + "/ovix", "get", "handedness", "--address", sim.address};
  const auto empty_env = bench::bench_env(empty_home);
  const auto full_env = bench::bench_env(full_home);
  double cpu_s = 0;
  // The runs that start each queue's ledger (the full queue's counts its folder).
  if (bench::run_ms(get, empty_env) < 0) {
    state.SkipWithError("ovix get failed");
    return;
  }
  g_figures.first_full_wall_ms = bench::run_ms(get, full_env, "", &cpu_s);
  g_figures.first_full_cpu_ms = cpu_s * 1e3;
  std::vector<double> empty_cpu, full_cpu, empty_wall, full_wall;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      empty_wall.push_back(bench::run_ms(get, empty_env, "", &cpu_s));
      empty_cpu.push_back(cpu_s * 1e3);
      full_wall.push_back(bench::run_ms(get, full_env, "", &cpu_s));
      full_cpu.push_back(cpu_s * 1e3);
    }
  }
  for (const auto* walls : {&empty_wall, &full_wall}) {
    if (std::find(walls->begin(), walls->end(), -1.0) != walls->end()) {
      state.SkipWithError("ovix get failed");
      return;
    }
  }
  g_figures.ran = true;
  g_figures.empty_cpu_ms = median(empty_cpu);
  g_figures.full_cpu_ms = median(full_cpu);
  g_figures.empty_wall_ms = median(empty_wall);
  g_figures.full_wall_ms = median(full_wall);
  g_figures.files_after = sdk::queue_list_files(queue_of(full_home))->size();
  state.counters["empty_cpu_ms"] = g_figures.empty_cpu_ms;
  state.counters["full_cpu_ms"] = g_figures.full_cpu_ms;
  state.counters["ratio"] = g_figures.full_cpu_ms / g_figures.empty_cpu_ms;
}

BENCHMARK(BM_GetWithQueuedTelemetry)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void print_report() {
  const Figures& f = g_figures;
  std::printf(
      "\novix get handedness against ovix-sim, upload off, pinned to CPUs %s, median of %d:\n",
      f.cpus.c_str(), kRuns);
  std::printf("  %-34s %10s %10s\n", "", "CPU ms", "wall ms");
  std::printf("  %-34s %10.2f %10.2f\n", "empty queue", f.empty_cpu_ms, f.empty_wall_ms);
  std::printf(
      "  %-34s %10.2f %10.2f\n",
      (std::to_string(kQueuedFiles) + " queued files of " + std::to_string(f.file_bytes) + " bytes")
          .c_str(),
      f.full_cpu_ms, f.full_wall_ms);
  std::printf("  %-34s %10.2fx %9.2fx\n", "ratio queued / empty", f.full_cpu_ms / f.empty_cpu_ms,
              f.full_wall_ms / f.empty_wall_ms);
  std::printf(
      "  the first run with the queued files (counts the folder once): CPU %.2f ms, wall "
      "%.2f ms; %zu files queued at the end\n",
      f.first_full_cpu_ms, f.first_full_wall_ms, f.files_after);
}

bool print_checks() {
  std::optional<double> ratio;
  if (g_figures.ran && g_figures.empty_cpu_ms > 0)
    ratio = g_figures.full_cpu_ms / g_figures.empty_cpu_ms;
  return bench::print_checks(
      {{"get's CPU, 100,000 queued / empty (x)", ratio, kRatioGoal, kRatioGoal, "%.2f", ""}});
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_figures.ran) print_report();
  return print_checks() ? 0 : 1;
}
