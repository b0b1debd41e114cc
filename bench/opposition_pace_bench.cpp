// The thumb-opposition run's 5 ms control ticks against ovix-sim's simulated hand, end to end:
// `ovix doctor thumb_opposition` drives the hand while the simulator stamps, on receipt, the
// first and every 200th joint command in its command log. From those stamps: the mean command
// period, the spread of the 200-command spans (jitter), and the drift, how far the last stamp
// lies behind the 5 ms grid of the first. Two runs: a clean hand (about 20 s of control) and a
// hand none of whose fingers reaches the thumb (each given up after its 10 s, the longest run
// the item makes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using ovix::test::TempDir;

// (command number, receipt in ms) of each stamped joint command.
std::vector<std::pair<std::uint64_t, std::uint64_t>> stamps(const std::string& log) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t line_end = log.find('\n', at);
    const std::string line = log.substr(at, line_end == std::string::npos ? std::string::npos : line_end - at);
    const std::size_t c = line.find(R"("joint_command":)");
    const std::size_t t = line.find(R"("t_ms":)");
    if (c != std::string::npos && t != std::string::npos) {
      out.emplace_back(std::stoull(line.substr(c + 16)), std::stoull(line.substr(t + 7)));
    }
    if (line_end == std::string::npos) break;
    at = line_end + 1;
  }
  return out;
}

void run_against_sim(benchmark::State& state, const std::vector<std::string>& knobs) {
  for (auto _ : state) {
    TempDir dir;
    TempDir home;
    const std::string log_path = (dir.path() / "commands.jsonl").string();
    std::vector<std::string> args{"--device-layer", "--hand-plant", "--realtime-hz", "200", "--sn",
                                  "ZH2K0000000OPP01", "--command-log", log_path};
    args.insert(args.end(), knobs.begin(), knobs.end());
    ovix::test::SimDevice sim = ovix::test::start_sim("hand2", args);
    if (sim.address.empty()) {
      state.SkipWithError("ovix-sim did not start");
      return;
    }
    const auto env = ovix::test::ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"TZ", "UTC"}, {"LC_ALL", "C"}});
    const auto ran = ovix::test::run_program(ovix::test::bin_dir() / "ovix",
                                             {"--json", "doctor", "thumb_opposition", "-y", "--address", sim.address},
                                             {.env = env, .timeout = 180s});
    const auto s = stamps(ovix::test::read_file(log_path));
    if (s.size() < 3) {
      state.SkipWithError("too few joint commands logged");
      return;
    }
    // From the 200th command on: the first is sent as control starts, before the grid settles.
    const auto& first = s[1];
    const auto& last = s.back();
    const double commands = static_cast<double>(last.first - first.first);
    const double span_ms = static_cast<double>(last.second - first.second);
    double lo = 1e9, hi = 0;
    for (std::size_t i = 2; i < s.size(); ++i) {
      const double per = static_cast<double>(s[i].second - s[i - 1].second) /
                         static_cast<double>(s[i].first - s[i - 1].first);
      lo = std::min(lo, per);
      hi = std::max(hi, per);
    }
    state.counters["exit"] = ran.exit_code;
    state.counters["commands"] = static_cast<double>(last.first);
    state.counters["span_s"] = span_ms / 1000;
    state.counters["period_ms"] = span_ms / commands;
    state.counters["drift_ms"] = span_ms - 5.0 * commands;
    state.counters["span_period_min_ms"] = lo;
    state.counters["span_period_max_ms"] = hi;
  }
}

void BM_CleanHand(benchmark::State& state) { run_against_sim(state, {}); }
void BM_NoFingerReaches(benchmark::State& state) {
  run_against_sim(state, {"--hand-fault", "no-reach:1", "--hand-fault", "no-reach:2", "--hand-fault", "no-reach:3",
                          "--hand-fault", "no-reach:4"});
}

}  // namespace

BENCHMARK(BM_CleanHand)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_NoFingerReaches)->Unit(benchmark::kSecond)->Iterations(1);
