// The thumb-opposition run's control tick: a whole run on a hand that follows every command
// (the test support's fake hand on a manual clock), each stretch of work between two sleeps
// timed with the steady clock and its heap allocations counted (malloc replaced). The
// ticks of the control loop are the stretches that end in the loop's absolute-time sleep.
// Prints p50, p99 and the largest tick, and the allocations per tick. A second run goes through
// the SDK against ovix-sim's simulated hand in real time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "doctor/opposition/run.hpp"
#include "doctor/opposition/testing/fake_hand.hpp"
#include "sdk/device/testing/connected_sim.hpp"

namespace {

// Counted on the run's own thread only (the SDK's threads allocate as they decode frames).
thread_local bool counting = false;
std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Every heap allocation, also Eigen's (which does not go through operator new).
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* malloc(std::size_t n) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t m) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, std::size_t n) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

using namespace ovix::doctor::opposition;
using Steady = std::chrono::steady_clock;

// Times the work between sleeps; the inner clock's own sleep (the manual clock's makes the
// fake hand's frames) is not counted.
class TimedClock final : public RunClock {
 public:
  explicit TimedClock(RunClock& inner) : inner_(inner) {}
  RunClockPoint now() override { return inner_.now(); }
  void sleep_until(RunClockPoint at) override {
    counting = false;
    const auto worked = Steady::now() - resumed_;
    // A sleep to a point on the 5 ms grid after the previous one: the control loop's.
    if (loop_started_ && at - last_tick_ == std::chrono::milliseconds(5)) {
      ticks_ns.push_back(std::chrono::duration<double, std::nano>(worked).count());
      tick_allocations.push_back(allocations.load() - allocations_at_resume_);
    }
    if (at - inner_.now() <= std::chrono::milliseconds(5)) {
      loop_started_ = true;
      last_tick_ = at;
    }
    inner_.sleep_until(at);
    allocations_at_resume_ = allocations.load();
    resumed_ = Steady::now();
    counting = true;
  }
  std::vector<double> ticks_ns;
  std::vector<std::uint64_t> tick_allocations;

 private:
  RunClock& inner_;
  Steady::time_point resumed_ = Steady::now();
  RunClockPoint last_tick_{};
  bool loop_started_ = false;
  std::uint64_t allocations_at_resume_ = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(benchmark::State& state, const std::vector<double>& ticks,
            const std::vector<std::uint64_t>& allocs) {
  state.counters["ticks"] = static_cast<double>(ticks.size());
  state.counters["p50_us"] = percentile(ticks, 0.5) / 1000;
  state.counters["p99_us"] = percentile(ticks, 0.99) / 1000;
  state.counters["max_us"] = percentile(ticks, 1.0) / 1000;
  std::uint64_t total = 0, none = 0;
  for (const auto a : allocs) {
    total += a;
    none += a == 0 ? 1 : 0;
  }
  state.counters["allocs_per_tick"] =
      allocs.empty() ? 0 : static_cast<double>(total) / static_cast<double>(allocs.size());
  state.counters["ticks_without_alloc"] = static_cast<double>(none);
}

void BM_RunTick(benchmark::State& state) {
  std::vector<double> ticks;
  std::vector<std::uint64_t> allocs;
  for (auto _ : state) {
    testing::ManualClock manual;
    testing::FakeHand hand(manual);
    hand.sent.reserve(1 << 14);  // the fake hand's own record of the commands is not the run's
    TimedClock clock(manual);
    std::atomic<bool> cancel{false};
    auto outcome = run_thumb_opposition(hand, cancel, clock);
    counting = false;
    benchmark::DoNotOptimize(outcome);
    ticks.insert(ticks.end(), clock.ticks_ns.begin(), clock.ticks_ns.end());
    allocs.insert(allocs.end(), clock.tick_allocations.begin(), clock.tick_allocations.end());
  }
  report(state, ticks, allocs);
}

// The same run through the SDK against ovix-sim's simulated hand, in real time (about 20 s):
// the frames come from the SDK's subscriptions, the commands go out through its publisher.
void BM_RunTickThroughTheSdk(benchmark::State& state) {
  std::vector<double> ticks;
  std::vector<std::uint64_t> allocs;
  for (auto _ : state) {
    ovix::sdk::testing::ConnectedSim sim(
        "hand2",
        {"--device-layer", "--hand-plant", "--realtime-hz", "200", "--sn", "ZH2K0000000OPP01"});
    if (!sim.device) {
      state.SkipWithError(sim.error.c_str());
      return;
    }
    auto port = open_hand_port(*sim.device);
    TimedClock clock(steady_run_clock());
    std::atomic<bool> cancel{false};
    auto outcome = run_thumb_opposition(*port, cancel, clock);
    counting = false;
    if (!outcome || outcome->reason) {
      state.SkipWithError(outcome ? outcome->message.c_str() : outcome.error().c_str());
      return;
    }
    ticks.insert(ticks.end(), clock.ticks_ns.begin(), clock.ticks_ns.end());
    allocs.insert(allocs.end(), clock.tick_allocations.begin(), clock.tick_allocations.end());
  }
  report(state, ticks, allocs);
}

}  // namespace

BENCHMARK(BM_RunTick)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RunTickThroughTheSdk)->Unit(benchmark::kMillisecond)->Iterations(1);
