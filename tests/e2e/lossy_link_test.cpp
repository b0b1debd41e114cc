// `ovix get` through a link that drops and delays datagrams both ways (the lossy loopback proxy
// of tests/support), against ovix-sim.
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

void run_lane(Lane& lane, int runs) {
  SimDevice sim = start_sim("hand2", {"--sn", lane.sn});
  if (sim.address.empty()) {
    lane.failures = lane.sn + ": ovix-sim did not start\n";
    return;
  }
  LossyProxy proxy({.target = sim.address, .loss = 0.05, .delay = 50ms, .seed = lane.seed});
  for (int i = 0; i < runs; ++i) {
    const RunResult r = run_ovix({"get", "handedness", "--address", "udp://" + proxy.address()});
    if (r.exit_code == 0 && r.out == "handedness = 2\n") {
      ++lane.succeeded;
    } else {
      lane.failures += lane.sn + " run " + std::to_string(i + 1) + ": exit " +
                       std::to_string(r.exit_code) + ": " + r.err + "\n";
    }
    if (r.err.find("Session already exists") != std::string::npos) ++lane.refused_as_held;
  }
  lane.counts = proxy.counts();
}

TEST(GetOverALossyLink, TwentyNineOfThirtyGetsSucceedAndNoneIsRefusedAsHeld) {
  // 5 % of the datagrams lost each way and 50 ms on the way each way, at the default connect
  // options: a step whose exchange is lost is tried again within the command's time-out, and a
  // run that fails after its HELLO closes its session, so the next run is not refused. Three
  // devices, each with ten runs one after the other, side by side: 30 runs in a third of the
  // time (a run takes 1.2 s at this delay, each loss adds the 875 ms retry delay).
  std::vector<Lane> lanes{
      {"ZH2K000000000481", 481}, {"ZH2K000000000482", 482}, {"ZH2K000000000483", 483}};
  std::vector<std::thread> threads;
  for (Lane& lane : lanes) threads.emplace_back([&lane] { run_lane(lane, 10); });
  for (std::thread& t : threads) t.join();
  int succeeded = 0;
  int refused_as_held = 0;
  std::string failures;
  LossyProxyCounts lost;
  for (const Lane& lane : lanes) {
    succeeded += lane.succeeded;
    refused_as_held += lane.refused_as_held;
    failures += lane.failures;
    lost.to_target_dropped += lane.counts.to_target_dropped;
    lost.to_client_dropped += lane.counts.to_client_dropped;
  }
  std::printf("%d of 30 gets succeeded; %d refused as held\n", succeeded, refused_as_held);
  EXPECT_GE(succeeded, 29) << failures;
  EXPECT_EQ(refused_as_held, 0) << failures;
  // The links did lose datagrams both ways.
  EXPECT_GT(lost.to_target_dropped, 0u);
  EXPECT_GT(lost.to_client_dropped, 0u);
}

}  // namespace
}  // namespace ovix::test
