// `ovix --version` beside a program linked with the same shared libraries that prints two lines
// and beside /bin/true, in one run: alternating batches of spawns, medians and their ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/process.hpp"

// Times three programs by spawning each in small sequential batches, so that one sample is a
// batch's mean per run. The benchmark's own reported time covers all three batches together; the
// per-program figures are in the counters, worked out once the loop has ended.
extern char** environ;

namespace {

// `argv[0]` must be a path, since posix_spawn does not search PATH; `runs` must be above zero.
// Returns -1 when a spawn fails.
double spawn_ms(const std::vector<std::string>& argv, int runs) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    // Reaping each child before the next spawn keeps runs from overlapping and puts its whole life
    // inside the measured time.
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count() / runs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Needs a non-empty `v`; for 30 samples this is index 15, the upper of the two middle values.
  return v[v.size() / 2];
}

void BM_StartupVersusAnchor(benchmark::State& state) {
  const std::string bin = ovix::test::bin_dir().string();
  const std::vector<std::string> ovix{bin + "/ovix", "--version"};
  const std::vector<std::string> anchor{bin + "/startup_anchor"};
  const std::vector<std::string> truth{"/bin/true"};
  std::vector<double> ours, theirs, baseline;
  for (auto _ : state) {
    ours.push_back(spawn_ms(ovix, 10));
    theirs.push_back(spawn_ms(anchor, 10));
    baseline.push_back(spawn_ms(truth, 10));
  }
  state.counters["ovix_ms"] = median(ours);
  state.counters["anchor_ms"] = median(theirs);
  state.counters["true_ms"] = median(baseline);
  state.counters["ovix_per_anchor"] = median(ours) / median(theirs);
}

}  // namespace

BENCHMARK(BM_StartupVersusAnchor)->Iterations(30)->Unit(benchmark::kMillisecond);
