// The thumb-opposition run's 5 ms control ticks against ovix-sim's simulated hand, end to end:
// `ovix doctor thumb_opposition` drives the hand while the simulator stamps, on receipt, the
// first and every 200th joint command in its command log. From those stamps: the mean command
// period, the spread of the 200-command spans (jitter), and the drift, how far the last stamp
// lies behind the 5 ms grid of the first. Two runs: a clean hand (about 20 s of control) and a
// hand none of whose fingers reaches the thumb (each given up after its 10 s, the longest run
// the item makes). A third measure runs the item's control ticks for a whole minute, longer than
// any run of the item lasts (below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "doctor/opposition/driver.hpp"
#include "doctor/opposition/feedback.hpp"
#include "doctor/opposition/hand_port.hpp"
#include "sdk/device/testing/connected_sim.hpp"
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
    const std::string line =
        log.substr(at, line_end == std::string::npos ? std::string::npos : line_end - at);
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
    std::vector<std::string> args{"--device-layer", "--hand-plant",     "--realtime-hz", "200",
                                  "--sn",           "ZH2K0000000OPP01", "--command-log", log_path};
    args.insert(args.end(), knobs.begin(), knobs.end());
    ovix::test::SimDevice sim = ovix::test::start_sim("hand2", args);
    if (sim.address.empty()) {
      state.SkipWithError("ovix-sim did not start");
      return;
    }
    const auto env = ovix::test::ovix_env(
        home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"TZ", "UTC"}, {"LC_ALL", "C"}});
    const auto ran = ovix::test::run_program(
        ovix::test::bin_dir() / "ovix",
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
  run_against_sim(state, {"--hand-fault", "no-reach:1", "--hand-fault", "no-reach:2",
                          "--hand-fault", "no-reach:3", "--hand-fault", "no-reach:4"});
}

using namespace ovix::doctor::opposition;
using Steady = std::chrono::steady_clock;
constexpr auto kPeriod = 5ms;  ///< the run's control tick
constexpr auto kLength = 60s;  ///< the measured stretch of ticks

bool drain_feedback(JointStatesCollector& states, JointDiagnosticsCollector& diagnostics) {
  return drain_joint_states(states) && drain_joint_diagnostics(diagnostics);
}

// Drains both feedback topics every 2 ms until `done()` holds (true), 3 s pass or a topic fails
// (false).
template <class Done>
bool wait_for(RunClock& clock, JointStatesCollector& states, JointDiagnosticsCollector& diagnostics,
              Done&& done) {
  for (const auto until = clock.now() + 3s; clock.now() < until; clock.sleep_for(2ms)) {
    if (!drain_feedback(states, diagnostics)) return false;
    if (done()) return true;
  }
  return false;
}

// The hand configured and enabled as the run leaves it when its control starts, once every
// joint's feedback is fresh; false when a step failed.
bool enable_hand(HandPort& port, RunClock& clock, JointStatesCollector& states,
                 JointDiagnosticsCollector& diagnostics) {
  const std::vector<std::uint8_t> modes(kJoints, 1);
  const std::vector<float> limits(kJoints, 1.0f);
  const std::vector<MitPair> gains(kJoints, MitPair{3.0f, 0.05f});
  return wait_for(clock, states, diagnostics,
                  [&] {
                    return all_joint_states_fresh(states) && all_diagnostics_fresh(diagnostics);
                  }) &&
         port.write_control_modes(modes) && port.write_effort_limits(limits) &&
         port.write_mit_params(gains) && port.clear_fault() && port.motor_enable() &&
         wait_for(clock, states, diagnostics, [&] { return diagnostics_all_enabled(diagnostics); });
}

// The passes of the measured minute, on the steady clock.
struct MinuteOfPasses {
  std::vector<Steady::time_point> starts;  ///< each pass's start, and the minute's end last
  std::vector<double> work_us;             ///< how long each pass worked
  std::vector<double> late_us;             ///< how late each wait woke after its tick
  std::size_t late_passes = 0;             ///< passes that found their tick passed
  RunClockPoint first;                     ///< the first pass's start, the grid's origin
  std::string failure;                     ///< why the minute stopped early, if it did
};

// The run's tick schedule and its pass for kLength: drain both feedback topics, take the
// snapshot, pair the frames, one driver step publishing through `sink`.
MinuteOfPasses run_minute(RunClock& clock, JointStatesCollector& states,
                          JointDiagnosticsCollector& diagnostics, OppositionDriver& driver,
                          const CommandSink& sink) {
  PairedFeedback paired;
  paired.pairs.reserve(kPairingQueueCapacity);
  MinuteOfPasses m;
  m.starts.reserve(static_cast<std::size_t>(kLength / kPeriod) + 100);
  m.work_us.reserve(m.starts.capacity());
  m.late_us.reserve(m.starts.capacity());
  m.first = clock.now();
  TickSchedule ticks(m.first, kPeriod);
  RunClockPoint previous = m.first;
  for (;;) {
    const RunClockPoint now = clock.now();
    m.starts.push_back(now);
    if (now - m.first >= kLength) break;
    if (!drain_feedback(states, diagnostics)) {
      m.failure = "a feedback topic failed";
      break;
    }
    const JointSnapshot snapshot = joint_snapshot(states);
    pair_feedback_frames(states, diagnostics, paired);
    const double dt = std::chrono::duration<double>(now - previous).count();
    previous = now;
    if (driver.status().phase == OppositionPhase::Initialized) (void)driver.start_opposition();
    if (auto r = driver.step(snapshot, dt, sink); !r) {
      m.failure = r.error();
      break;
    }
    m.work_us.push_back(std::chrono::duration<double, std::micro>(clock.now() - now).count());
    if (ticks.wait(clock)) {
      m.late_us.push_back(
          std::chrono::duration<double, std::micro>(clock.now() - ticks.tick()).count());
    } else {
      ++m.late_passes;
    }
  }
  return m;
}

// The minute's counters: the period error, the pass work and wake lateness, the drift, the
// stage the run stopped in, and the time lost at the hand from the simulator's stamps in
// `log_path`. Sorts the minute's figures.
void report_minute(benchmark::State& state, MinuteOfPasses& m, const OppositionStatus& status,
                   const std::string& log_path) {
  std::vector<double> error_us;
  for (std::size_t i = 1; i < m.starts.size(); ++i) {
    error_us.push_back(
        std::abs(std::chrono::duration<double, std::micro>(m.starts[i] - m.starts[i - 1] - kPeriod)
                     .count()));
  }
  const auto at = [](std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
  };
  const auto passes = static_cast<std::int64_t>(m.starts.size() - 1);
  state.counters["passes"] = static_cast<double>(passes);
  state.counters["late_passes"] = static_cast<double>(m.late_passes);
  state.counters["period_error_p50_us"] = at(error_us, 0.5);
  state.counters["period_error_p99_us"] = at(error_us, 0.99);
  state.counters["period_error_max_us"] = at(error_us, 1.0);
  state.counters["pass_p99_us"] = at(m.work_us, 0.99);
  state.counters["pass_max_us"] = at(m.work_us, 1.0);
  state.counters["wake_late_p99_us"] = at(m.late_us, 0.99);
  state.counters["wake_late_max_us"] = at(m.late_us, 1.0);
  // The drift: how far the last pass started behind the 5 ms grid of the first (each pass
  // that ends after its next tick moves every later tick by its lateness).
  state.counters["drift_ms"] =
      std::chrono::duration<double, std::milli>(m.starts.back() - (m.first + kPeriod * passes))
          .count();
  state.counters["still_approaching_index"] =
      status.stage == OppositionStage::Approach && status.active_finger == 1u ? 1 : 0;
  // At the hand: the stamps (ms) of the first and every 200th command received.
  const auto s = stamps(ovix::test::read_file(log_path));
  if (s.size() >= 3) {
    const double commands = static_cast<double>(s.back().first - s[1].first);
    state.counters["sim_span_s"] = static_cast<double>(s.back().second - s[1].second) / 1000;
    state.counters["sim_lost_ms"] =
        static_cast<double>(s.back().second - s[1].second) - 5.0 * commands;
  }
}

// A minute of the run's control ticks through the SDK against ovix-sim's simulated hand: the
// run's tick schedule and its pass (drain both feedback topics, take the snapshot, pair the
// frames, one driver step publishing its joint command), the index finger approaching a thumb
// it never reaches all the while (the item gives a finger up after 10 s and ends with its
// fourth, within a minute, so its own run cannot show a minute's drift). From the start of each
// pass on the steady clock: the period error against 5 ms (p50, p99 and the largest, in
// absolute value), the passes that found their tick passed when the one before ended, and the
// drift, how far the last pass started behind the 5 ms grid of the first; beside them what makes
// a period long: how long the passes worked and how late they woke after their tick (p99,
// largest). Time lost (ticks skipped after overruns, and drift) is also counted at the hand, from
// the simulator's receipt stamps of the commands.
void BM_MinuteOfControlTicks(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    const std::string log_path = (dir.path() / "commands.jsonl").string();
    ovix::sdk::testing::ConnectedSim sim(
        "hand2", {"--device-layer", "--hand-plant", "--realtime-hz", "200", "--sn",
                  "ZH2K0000000OPP01", "--command-log", log_path, "--hand-fault", "no-reach:1"});
    if (!sim.device) {
      state.SkipWithError(sim.error.c_str());
      return;
    }
    auto port = open_hand_port(*sim.device);
    RunClock& clock = steady_run_clock();
    auto states_source = port->subscribe_joint_states();
    auto diagnostics_source = port->subscribe_joint_diagnostics();
    if (!states_source || !diagnostics_source) {
      state.SkipWithError("no feedback subscription");
      return;
    }
    JointStatesCollector states(std::move(*states_source), true, clock);
    JointDiagnosticsCollector diagnostics(std::move(*diagnostics_source), true, clock);
    if (!enable_hand(*port, clock, states, diagnostics)) {
      state.SkipWithError("the simulated hand was not enabled");
      return;
    }
    auto stream = port->open_joint_command();
    auto driver = OppositionDriver::create(1.2, nullptr);
    if (!stream || !driver || !(*driver)->select_thumb_posture(4) ||
        !(*driver)->resync(joint_snapshot(states)) || !(*driver)->set_internal_force(2.0) ||
        !(*driver)->begin_initialization(joint_snapshot(states))) {
      state.SkipWithError("no controller");
      return;
    }
    start_collecting_joint_states(states);
    start_collecting_joint_diagnostics(diagnostics);
    JointCommands joints{};
    const CommandSink sink = [&](const DriverCommand& c) -> ovix::Result<void, std::string> {
      for (std::size_t j = 0; j < kJoints; ++j) {
        joints[j] = {static_cast<float>(c.positions[j]), static_cast<float>(c.velocities[j]),
                     static_cast<float>(c.efforts[j])};
      }
      return (*stream)->send(joints);
    };

    MinuteOfPasses minute = run_minute(clock, states, diagnostics, **driver, sink);
    const OppositionStatus status = (*driver)->status();
    (void)port->motor_disable();
    if (!minute.failure.empty()) {
      state.SkipWithError(minute.failure.c_str());
      return;
    }
    report_minute(state, minute, status, log_path);
  }
}

}  // namespace

BENCHMARK(BM_CleanHand)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_NoFingerReaches)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_MinuteOfControlTicks)->Unit(benchmark::kSecond)->Iterations(1);
