// The programs the tests start: a simulator started from a test's main thread ends with the test
// process, so a test that ctest kills at its time-out leaves none behind (one would hold ctest's
// output pipe open, and ctest would wait for it); one started from a thread that ends first
// keeps running for the test that still uses it. A program run on a terminal leaves the test
// every byte it wrote, its last ones too.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_run.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

/// Whether process `pid` still runs (neither gone nor a zombie waiting for its parent).
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool ends_within(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Run by the test below in a process of its own: starts a simulator, names its pid, and waits
// to be killed.
TEST(TestChildrenChild, DISABLED_StartsASimulatorAndWaits) {
  SimDevice sim = start_sim("hand2", {"--sn", "ZH2K000000000001"});
  ASSERT_FALSE(sim.address.empty());
  std::printf("simulator %d\n", sim.process->pid());
  std::fflush(stdout);
  std::this_thread::sleep_for(60s);
}

// The last lines a program writes just before it ends, more than one read takes, are still in
// the terminal when its end is seen; each of a few runs must find them all.
TEST(TerminalRunWait, KeepsWhatTheProgramWroteJustBeforeItEnded) {
  const std::string last(12000, 'x');
  for (int run = 0; run < 5; ++run) {
    TerminalRun t("/bin/sh", {"-c", "sleep 0.05; printf %s " + last + "; exit 3"},
                  {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(t.wait(10s), 3);
    EXPECT_NE(t.raw.find(last), std::string::npos)
        << "run " << run << ": " << t.raw.size() << " bytes";
  }
}

TEST(TestChildren, ASimulatorEndsWithTheKilledTestThatStartedIt) {
  TempDir dir;
  // The child joins this process's sharing namespace, so that it leaves no folder of its own
  // behind when it is killed.
  Child test("/proc/self/exe",
             {"--gtest_filter=TestChildrenChild.*", "--gtest_also_run_disabled_tests"},
             {.env = zenoh_namespace_env(), .stderr_file = dir.path() / "child.err"});
  std::optional<int> sim_pid;
  while (!sim_pid) {
    const auto line = test.read_line(20s);
    ASSERT_TRUE(line) << "the child test named no simulator";
    int pid = 0;
    if (std::sscanf(line->c_str(), "simulator %d", &pid) == 1) sim_pid = pid;
  }
  ASSERT_TRUE(running(*sim_pid));
  test.kill(SIGKILL);
  test.wait();
  EXPECT_TRUE(ends_within(*sim_pid, 5s)) << "simulator " << *sim_pid << " outlived its test";
  if (running(*sim_pid)) ::kill(*sim_pid, SIGKILL);
}

TEST(TestChildren, ASimulatorStartedFromAnEndedThreadKeepsRunning) {
  SimDevice sim;
  std::thread([&sim] { sim = start_sim("hand2", {"--sn", "ZH2K000000000001"}); }).join();
  ASSERT_FALSE(sim.address.empty());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(running(sim.process->pid()));
}

}  // namespace
}  // namespace ovix::test
