// A run started with SIGHUP ignored, as `nohup` starts it, keeps it ignored: the end of its
// terminal does not stop it, while SIGTERM still does. Started without, SIGHUP stops it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "param_e2e.hpp"
#include "support/sanitizers.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

/// Reads the child's frames for `span`; whether one still arrived after it.
bool streams_for(Child& child, std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!child.read_line(100ms)) return false;
  }
  return child.read_line(1s).has_value();
}

TEST(HangUpIgnored, AStreamStartedUnderNohupOutlivesSighupAndEndsAtSigterm) {
  SimDevice sim = start_hand();
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  struct Row {
    const char* what;
    std::vector<int> ignored;
  };
  for (const Row& row : {Row{"under nohup", {SIGHUP}}, Row{"at a terminal", {}}}) {
    SCOPED_TRACE(row.what);
    TempDir home;
    Child child(bin_dir() / "ovix", at(sim, {"--jsonl", "sub", "joint_states"}),
                {.env = ovix_env(home, {{"NO_COLOR", "1"}}),
                 .stderr_file = home.path() / "err.txt",
                 .ignored_signals = row.ignored});
    ASSERT_TRUE(child.read_line(10s)) << "no frame arrived";
    child.kill(SIGHUP);
    if (row.ignored.empty()) {
      EXPECT_EQ(child.wait(), -1);
      EXPECT_EQ(child.term_signal(), SIGHUP) << "exit status 129 in a shell";
      continue;
    }
    EXPECT_TRUE(streams_for(child, 1s)) << "the hang-up stopped the stream";
    child.kill(SIGTERM);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait(), -1);
    EXPECT_EQ(child.term_signal(), SIGTERM) << "exit status 143 in a shell";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kSanitized ? 3s : 1s);
  }
}

}  // namespace
}  // namespace ovix::test
