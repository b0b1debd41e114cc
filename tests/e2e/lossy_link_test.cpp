// `ovix get` and `ovix set` through a link that drops and delays datagrams both ways (the lossy
// loopback proxy of tests/support), against ovix-sim.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "param_e2e.hpp"
#include "support/lossy_proxy.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

/// One device behind its own lossy proxy, and the `get` runs made through it one after the other.
struct Lane {
  std::string sn;
  std::uint64_t seed = 0;
  int succeeded = 0;
  int refused_as_held = 0;
  std::string failures;
  LossyProxyCounts counts;
};

/// What the runs of a lane ask, what a run that succeeded prints, and the link's loss and delay
/// each way.
struct LaneRun {
  std::vector<std::string> args;
  std::string out;
  double loss = 0.05;
  std::chrono::milliseconds delay = 50ms;
};

void run_lane(Lane& lane, int runs, const LaneRun& run) {
  SimDevice sim = start_sim("hand2", {"--sn", lane.sn});
  if (sim.address.empty()) {
    lane.failures = lane.sn + ": ovix-sim did not start\n";
    return;
  }
  LossyProxy proxy(
      {.target = sim.address, .loss = run.loss, .delay = run.delay, .seed = lane.seed});
  for (int i = 0; i < runs; ++i) {
    std::vector<std::string> args = run.args;
    args.insert(args.end(), {"--address", "udp://" + proxy.address()});
    const RunResult r = run_ovix(args);
    if (r.exit_code == 0 && r.out == run.out) {
      ++lane.succeeded;
    } else {
      lane.failures += lane.sn + " run " + std::to_string(i + 1) + ": exit " +
                       std::to_string(r.exit_code) + ": " + r.err + "\n";
    }
    if (r.err.find("Session already exists") != std::string::npos) ++lane.refused_as_held;
  }
  lane.counts = proxy.counts();
}

/// The lanes' runs side by side, `runs` on each lane one after the other.
struct Totals {
  int succeeded = 0;
  int refused_as_held = 0;
  std::string failures;
  LossyProxyCounts lost;
};
Totals run_lanes(std::vector<Lane>& lanes, const LaneRun& run, int runs = 10) {
  std::vector<std::thread> threads;
  for (Lane& lane : lanes) threads.emplace_back([&lane, &run, runs] { run_lane(lane, runs, run); });
  for (std::thread& t : threads) t.join();
  Totals totals;
  for (const Lane& lane : lanes) {
    totals.succeeded += lane.succeeded;
    totals.refused_as_held += lane.refused_as_held;
    totals.failures += lane.failures;
    totals.lost.to_target_dropped += lane.counts.to_target_dropped;
    totals.lost.to_client_dropped += lane.counts.to_client_dropped;
  }
  return totals;
}

TEST(GetOverALossyLink, TwentyNineOfThirtyGetsSucceedAndNoneIsRefusedAsHeld) {
  // 5 % of the datagrams lost each way and 50 ms on the way each way, at the default connect
  // options: a step whose exchange is lost is tried again within the command's time-out, and a
  // run that fails after its HELLO closes its session, so the next run is not refused. Three
  // devices, each with ten runs one after the other, side by side: 30 runs in a third of the
  // time (a run takes 1.2 s at this delay, each loss adds the 875 ms retry delay).
  std::vector<Lane> lanes{
      {"ZH2K000000000481", 481}, {"ZH2K000000000482", 482}, {"ZH2K000000000483", 483}};
  const Totals totals = run_lanes(lanes, {{"get", "handedness"}, "handedness = 2\n"});
  std::printf("%d of 30 gets succeeded; %d refused as held\n", totals.succeeded,
              totals.refused_as_held);
  EXPECT_GE(totals.succeeded, 29) << totals.failures;
  EXPECT_EQ(totals.refused_as_held, 0) << totals.failures;
  // The links did lose datagrams both ways.
  EXPECT_GT(totals.lost.to_target_dropped, 0u);
  EXPECT_GT(totals.lost.to_client_dropped, 0u);
}

TEST(SetOverALossyLink, WritesHoldAsReadsDoAndNoRunIsRefusedAsHeld) {
  // 20 % of the datagrams lost each way (and no delay), 30 writes and 30 reads side by side (twenty
  // devices, three runs each: a run takes some seconds at this loss). A SET is sent again on
  // silence as a GET is; a run whose session ended (its heartbeats' answers lost) tells the device,
  // and a connect whose HELLO grants were lost waits out the device's hold of them, so no run is
  // refused while the device still holds a session of the run before. What still fails is what
  // the retry budget leaves to chance: a request is sent four times within 3.5 s, so one
  // exchange in 60 loses all four at this loss, and a run makes some 13 exchanges besides its
  // heartbeats: some runs in six fail whatever they ask (time-outs of an exchange or of the
  // heartbeats, a connect whose four HELLOs all went unanswered). Five runs of this test here
  // gave 22-25 writes and 21-25 reads of 30, so the bound on successes leaves room for that
  // spread and catches only a path that gives up sooner; what the test holds tight is that no
  // run is refused as held.
  std::vector<Lane> writes;
  std::vector<Lane> reads;
  for (std::uint64_t i = 0; i < 10; ++i) {
    writes.push_back({fmt::format("ZH2K0000000005{:02}", i), 500 + i});
    reads.push_back({fmt::format("ZH2K0000000005{:02}", 10 + i), 510 + i});
  }
  Totals set;
  std::thread setter([&] {
    set = run_lanes(writes, {{"set", "led/brightness", "200"}, "", 0.20, 0ms}, 3);
  });
  const Totals get = run_lanes(reads, {{"get", "handedness"}, "handedness = 2\n", 0.20, 0ms}, 3);
  setter.join();
  std::printf("%d of 30 sets and %d of 30 gets succeeded; %d and %d refused as held\n",
              set.succeeded, get.succeeded, set.refused_as_held, get.refused_as_held);
  EXPECT_GE(set.succeeded, 18) << set.failures;
  EXPECT_GE(get.succeeded, 18) << get.failures;
  EXPECT_EQ(set.refused_as_held, 0) << set.failures;
  EXPECT_EQ(get.refused_as_held, 0) << get.failures;
}

}  // namespace
}  // namespace ovix::test
