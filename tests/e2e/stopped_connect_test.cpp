// A command stopped while it still connects, as a user stops it, against a device that answers
// late: the session that the device grants the stopped connect is closed before the process
// ends, so another command right after finds the device free instead of "Session already
// exists" until the device's own time-out lets the session go; also through a link that loses
// datagrams, and once the stop has come the connect sends nothing new.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "param_e2e.hpp"
#include "support/files.hpp"
#include "support/lossy_proxy.hpp"
#include "support/sanitizers.hpp"
#include "support/stop_bounds.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

struct StoppedConnect {
  std::string name;
  std::vector<std::string> args;
  int signal;
  /// The device's trace line of the connect's step under way at the stop.
  const char* step;
};

std::ostream& operator<<(std::ostream& out, const StoppedConnect& row) { return out << row.name; }

class StoppedConnects : public ::testing::TestWithParam<StoppedConnect> {};

TEST_P(StoppedConnects, LeaveTheDeviceFreeForTheNextCommand) {
  // Every answer 300 ms late: the stop comes while the device has the request of the step and
  // its answer is still on the way (for the HELLO, the session is granted already).
  const StoppedConnect& row = GetParam();
  SimDevice sim = start_hand({"--reply-delay-ms", "300", "--trace"});
  ASSERT_FALSE(sim.address.empty());
  TempDir home;
  const auto env = ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}});
  Child child(bin_dir() / "ovix", at(sim, row.args),
              {.env = env, .stderr_file = home.path() / "stderr.txt"});
  ASSERT_TRUE(sim.wait_for(row.step, 10s)) << "the connect never got there";
  std::this_thread::sleep_for(100ms);
  const auto sent = std::chrono::steady_clock::now();
  child.kill(row.signal);
  EXPECT_EQ(child.wait(), -1) << read_file(home.path() / "stderr.txt");
  EXPECT_EQ(child.term_signal(), row.signal);
  // The device is told within the stop's bound (800 ms), and the process ends right after.
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_LT(took, kStopBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms";
  EXPECT_TRUE(sim.wait_for(R"("rx":"0x06")", 2s)) << "the granted session was not closed";

  const RunResult next =
      run_program(bin_dir() / "ovix", at(sim, {"get", "hw_version"}), {.env = env});
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_EQ(next.err.find("Session already exists"), std::string::npos) << next.err;
}

constexpr const char* kHello = R"("rx":"0x02")";
constexpr const char* kTimeSync = R"("rx":"0x0C")";
constexpr const char* kNodeTypes = R"("rx":"0x08")";

INSTANTIATE_TEST_SUITE_P(
    WhileConnecting, StoppedConnects,
    ::testing::Values(
        StoppedConnect{"get_at_hello_SIGINT", {"get", "hw_version"}, SIGINT, kHello},
        StoppedConnect{"get_at_hello_SIGTERM", {"get", "hw_version"}, SIGTERM, kHello},
        StoppedConnect{"set_at_hello_SIGINT", {"set", "led/brightness", "200"}, SIGINT, kHello},
        StoppedConnect{"resources_at_hello_SIGTERM", {"resources"}, SIGTERM, kHello},
        StoppedConnect{"doctor_at_hello_SIGINT", {"--json", "doctor"}, SIGINT, kHello},
        StoppedConnect{"get_at_time_sync_SIGTERM", {"get", "hw_version"}, SIGTERM, kTimeSync},
        StoppedConnect{
            "set_at_time_sync_SIGTERM", {"set", "led/brightness", "200"}, SIGTERM, kTimeSync},
        StoppedConnect{"resources_at_time_sync_SIGINT", {"resources"}, SIGINT, kTimeSync},
        StoppedConnect{"doctor_at_time_sync_SIGTERM", {"--json", "doctor"}, SIGTERM, kTimeSync}),
    [](const auto& info) { return info.param.name; });

/// One lane of stops through a lossy link, each against a device of its own behind a proxy of
/// its own (seeded by the attempt), and what the command right after each stop met.
struct LossyStops {
  std::uint64_t first_seed = 0;
  int stops = 0;
  int stopped_after_grant = 0;
  int refused_as_held = 0;
  std::string failures;
};

/// One attempt with `seed`: false when the connect failed before the stop could come after its
/// grant (every exchange of one step lost), which is no stop of those counted.
bool stop_after_the_grant(LossyStops& lane, std::uint64_t seed, int signal, const char* step) {
  const std::string tag = fmt::format("seed {}: ", seed);
  SimDevice sim = start_hand({"--trace"});
  if (sim.address.empty()) {
    lane.failures += tag + "ovix-sim did not start\n";
    return false;
  }
  // 100 ms each way: the connect is still under way when the device has the step's request.
  LossyProxy proxy({.target = sim.address, .loss = 0.20, .delay = 100ms, .seed = seed});
  TempDir home;
  const auto env = ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}});
  const std::filesystem::path err = home.path() / "stderr.txt";
  Child child(bin_dir() / "ovix", {"get", "hw_version", "--address", proxy.address()},
              {.env = env, .stderr_file = err});
  // A TIME_SYNC, and the capability query after it, come only from a connect that has heard
  // its HELLO's grant: the stop is one after the grant, whatever the link lost before. A
  // connect that failed says so first.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!sim.wait_for(step, 200ms)) {
    if (read_file(err).find("error:") != std::string::npos ||
        std::chrono::steady_clock::now() > end) {
      return false;
    }
  }
  ++lane.stopped_after_grant;
  std::this_thread::sleep_for(50ms);
  const auto sent = std::chrono::steady_clock::now();
  child.kill(signal);
  (void)child.wait();
  const auto took = std::chrono::steady_clock::now() - sent;
  if (child.term_signal() != signal) {
    lane.failures += tag + "not ended by its stop: " + read_file(err);
  }
  // The stop's bound (800 ms), then the DISCONNECT's copies.
  if (took > kStopBound) {
    lane.failures +=
        fmt::format("{}ended {} ms after its stop\n", tag,
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  // Straight to the device, past the lossy link: what the device holds, nothing else; once
  // everything the stopped command sent has come through the link (its delay, and a proxy
  // that a busy machine runs late), so that it reaches the device before the next HELLO.
  const auto through = std::chrono::steady_clock::now() + 10s;
  while (!proxy.nothing_on_the_way_to_target()) {
    if (std::chrono::steady_clock::now() > through) {
      lane.failures += tag + "the link still held what the stopped command sent\n";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const RunResult next =
      run_program(bin_dir() / "ovix", at(sim, {"get", "hw_version"}), {.env = env});
  if (next.err.find("Session already exists") != std::string::npos) {
    ++lane.refused_as_held;
    lane.failures += tag + "held: " + next.err;
  } else if (next.exit_code != 0) {
    lane.failures += tag + "next run failed: " + next.err;
  }
  return true;
}

void run_lossy_stops(LossyStops& lane) {
  int stopped = 0;
  // A few attempts more than stops, for connects that the link ends before their grant.
  for (int attempt = 0; stopped < lane.stops && attempt < lane.stops + 3; ++attempt) {
    // Ctrl+C and SIGTERM in turn, at the clock's synchronisation (the connection's own
    // steps) and at the capability query (the registration's) in turn across the lanes.
    const int signal = stopped % 2 == 0 ? SIGINT : SIGTERM;
    const char* step = (lane.first_seed / 10 + stopped) % 2 == 0 ? kTimeSync : kNodeTypes;
    if (stop_after_the_grant(lane, lane.first_seed + static_cast<std::uint64_t>(attempt), signal,
                             step)) {
      ++stopped;
    }
  }
}

TEST(StoppedConnectsOverALossyLink, LeaveTheDeviceFreeForTheNextCommand) {
  // 20 % of the datagrams lost each way and 100 ms on the way each way, at the default connect
  // options: 30 connects stopped after the device granted their session and they heard of it,
  // each followed by a command straight to the device. One lost
  // DISCONNECT leaves the session held until the device's own time-out. Fifteen lanes of two
  // stops side by side: a connect through this link takes from half a second to ten (a lost
  // exchange costs its retry delay, a lost grant the device's hold of it).
  std::vector<LossyStops> lanes;
  for (std::uint64_t lane = 0; lane < 15; ++lane) {
    lanes.push_back({.first_seed = 9100 + lane * 10, .stops = 2});
  }
  std::vector<std::thread> threads;
  for (LossyStops& lane : lanes) threads.emplace_back([&lane] { run_lossy_stops(lane); });
  for (std::thread& t : threads) t.join();
  int after_grant = 0;
  int held = 0;
  std::string failures;
  for (const LossyStops& lane : lanes) {
    after_grant += lane.stopped_after_grant;
    held += lane.refused_as_held;
    failures += lane.failures;
  }
  std::printf("%d stops after the grant; %d followed by a run refused as held\n", after_grant,
              held);
  EXPECT_EQ(after_grant, 30) << failures;
  EXPECT_EQ(held, 0) << failures;
  EXPECT_EQ(failures, "");
}

/// One stop of a connect whose first HELLO the link lost, with its own device and link; what
/// went wrong, if anything.
std::string stop_after_a_lost_hello(std::uint64_t seed) {
  const std::string tag = fmt::format("seed {}: ", seed);
  SimDevice sim = start_hand({"--trace"});
  if (sim.address.empty()) return tag + "ovix-sim did not start\n";
  // The second datagram of the connect is its HELLO (the DISCOVER and its answer come through).
  LossyProxy proxy(
      {.target = sim.address, .delay = 100ms, .jitter = 10ms, .seed = seed, .drop_to_target = {2}});
  TempDir home;
  const auto env = ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}});
  const std::filesystem::path err = home.path() / "stderr.txt";
  const auto start = std::chrono::steady_clock::now();
  Child child(bin_dir() / "ovix", {"get", "hw_version", "--address", proxy.address()},
              {.env = env, .stderr_file = err});
  // 0.35 s after the start, once the HELLO is out: before its retransmission would be due
  // (875 ms after it), and long before its attempt ends.
  while (proxy.counts().to_target_dropped == 0) {
    if (std::chrono::steady_clock::now() > start + 10s) return tag + "no HELLO went out\n";
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_until(start + 350ms);
  const auto sent = std::chrono::steady_clock::now();
  child.kill(SIGINT);
  (void)child.wait();
  const auto took = std::chrono::steady_clock::now() - sent;
  std::string failures;
  if (child.term_signal() != SIGINT) failures += tag + "not ended by its stop: " + read_file(err);
  // It listens for the HELLO's answer within the stop's bound (800 ms), then ends.
  if (took > kStopBound) {
    failures += fmt::format("{}ended {} ms after its stop\n", tag,
                            std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  const auto through = std::chrono::steady_clock::now() + 10s;
  while (!proxy.nothing_on_the_way_to_target()) {
    if (std::chrono::steady_clock::now() > through) {
      failures += tag + "the link still held what the stopped command sent\n";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The DISCOVER and the lost HELLO: no copy of it, no DISCOVER or HELLO anew.
  const LossyProxyCounts counts = proxy.counts();
  if (counts.to_target + counts.to_target_dropped != 2) {
    failures += fmt::format("{}{} datagrams sent to the device, not 2\n", tag,
                            counts.to_target + counts.to_target_dropped);
  }
  if (sim.wait_for(kHello, 200ms)) failures += tag + "a HELLO reached the device after the stop\n";
  const RunResult next =
      run_program(bin_dir() / "ovix", at(sim, {"get", "hw_version"}), {.env = env});
  if (next.err.find("Session already exists") != std::string::npos) {
    failures += tag + "held: " + next.err;
  } else if (next.exit_code != 0) {
    failures += tag + "next run failed: " + next.err;
  }
  return failures;
}

TEST(StoppedConnectsOverALossyLink, AStopAfterALostHelloSendsNoHelloAgain) {
  // 100 ms each way, and the connect's first HELLO lost on the way: Ctrl+C 0.35 s after the
  // start. A copy of the HELLO sent after the stop would reach the device after the process
  // ended; the session it grants would then be held, closed by nobody, and the next command
  // refused for the device's hold of it. Six stops side by side, each link's jitter seeded.
  std::vector<std::string> failures(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    threads.emplace_back([&failures, i] { failures[i] = stop_after_a_lost_hello(9300 + i); });
  }
  for (std::thread& t : threads) t.join();
  std::string all;
  for (const std::string& f : failures) all += f;
  EXPECT_EQ(all, "");
}

}  // namespace
}  // namespace ovix::test
