// Commands stopped while their device has gone silent (the simulator frozen with SIGSTOP just
// before the signal): the cleanup gives up on the device within its bound, and the process
// ends within a second of the signal.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "param_e2e.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGloveSn = "ZG1J000000000031";

std::string text_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Row {
  const char* name;
  bool glove;                     ///< a glove simulator (else a hand)
  std::vector<std::string> args;  ///< before "--address"
  int ready_lines;                ///< lines of standard output that show the command at work
  int signal;
};

class SilentDeviceStop : public ::testing::TestWithParam<Row> {};

TEST_P(SilentDeviceStop, EndsWithinItsBound) {
  const Row& row = GetParam();
  SimDevice sim =
      row.glove ? start_sim("glove", {"--device-layer", "--sn", kGloveSn}) : start_hand();
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  TempDir home;
  write_named_user(home);
  const std::filesystem::path err = home.path() / "stderr.txt";
  std::vector<std::string> args = row.args;
  args.insert(args.end(), {"--address", sim.address});
  Child child(bin_dir() / "ovix", args,
              {.env = ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}}), .stderr_file = err});
  for (int i = 0; i < row.ready_lines; ++i) {
    ASSERT_TRUE(child.read_line(20s)) << "not at work; stderr: " << text_of(err);
  }

  ::kill(sim.process->pid(), SIGSTOP);
  std::this_thread::sleep_for(100ms);  // the device has stopped answering before the signal
  const auto start = std::chrono::steady_clock::now();
  child.kill(row.signal);
  auto ended = std::async(std::launch::async, [&] {
    while (child.read_line(10s)) {
    }
    return child.wait();
  });
  const bool in_time = ended.wait_for(5s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - start;
  if (!in_time) child.kill(SIGKILL);
  ended.get();
  ::kill(sim.process->pid(), SIGCONT);
  EXPECT_LT(took, 1000ms) << row.name << " ended "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms after the signal; stderr: " << text_of(err);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SilentDeviceStop,
    ::testing::Values(Row{"sub_int", false, {"--jsonl", "sub", "realtime_stream"}, 1, SIGINT},
                      Row{"sub_term", false, {"--jsonl", "sub", "realtime_stream"}, 1, SIGTERM},
                      Row{"viz_int", false, {"--jsonl", "viz", "--no-open"}, 1, SIGINT},
                      Row{"viz_term", false, {"--jsonl", "viz", "--no-open"}, 1, SIGTERM},
                      Row{"calib_int", true, {"--jsonl", "calib", "hand-model"}, 3, SIGINT},
                      Row{"calib_term", true, {"--jsonl", "calib", "hand-model"}, 3, SIGTERM}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovix::test
