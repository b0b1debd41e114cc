// A command stopped while it still connects, as a user stops it, against a device that answers
// late: the session that the device grants the stopped connect is closed before the process
// ends, so another command right after finds the device free instead of "Session already
// exists" until the device's own time-out lets the session go.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "param_e2e.hpp"
#include "support/files.hpp"
#include "support/sanitizers.hpp"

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
  EXPECT_LT(took, kSanitized ? 3000ms : 1000ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(sim.wait_for(R"("rx":"0x06")", 2s)) << "the granted session was not closed";

  const RunResult next =
      run_program(bin_dir() / "ovix", at(sim, {"get", "hw_version"}), {.env = env});
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_EQ(next.err.find("Session already exists"), std::string::npos) << next.err;
}

constexpr const char* kHello = R"("rx":"0x02")";
constexpr const char* kTimeSync = R"("rx":"0x0C")";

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

}  // namespace
}  // namespace ovix::test
