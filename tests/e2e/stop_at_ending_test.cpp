// A stop signal that comes while a command ends: its work is done (its frames printed, its result
// rendered, its calibration over) and it is closing what it holds on its device, against a
// device whose every answer comes late, as on a busy network. The ending still runs: the run
// ends within the stop's bound, closes its operation log with the exit it ends with, and leaves
// the device free for the next program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "param_e2e.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/sanitizers.hpp"
#include "support/stop_bounds.hpp"

namespace ovix::test {
namespace stop_at_ending_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

/// What the device receives when a command closes its session, and when it cancels a stream.
constexpr const char* kClose = R"("rx":"0x06")";
constexpr const char* kCancel = R"("rx":"0x34")";

/// Where the device of a namespace row listens.
constexpr const char* kNetSubnet = "10.203.61";
constexpr const char* kNetDevice = "10.203.61.2:7400";

/// One command stopped while it ends.
struct Row {
  std::string name;
  std::string kind;               // "hand2" or "glove"
  std::vector<std::string> sim;   // the simulator's options beside the delay and the trace
  std::vector<std::string> args;  // the command; "@" stands for the row's home
  /// The device's trace line that shows the ending under way (the first of its requests).
  const char* ending = kClose;
  /// A text of the command's output (either stream) that comes once its work is done: the
  /// ending's request counts only after it. Empty where the ending's request is the first of its
  /// kind.
  std::string done;
  /// The command finds its device by serial number (a broadcast search): it runs in a network
  /// namespace of the test's own, the device in the other.
  bool searched = false;
  /// The command runs until it is stopped: this first stop (at its first line on standard
  /// output) begins the ending, and the row's signal comes during it.
  bool stopped_first = false;
  bool named_user = false;  // the home's current user is a named one (for calibrations)
  bool operation_log = true;
  int signal = SIGINT;
  int delay_ms = 100;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

/// Reads a child's standard output on a thread of its own while it lives, so that a child that
/// writes much never blocks on a full pipe; keeps what it read.
class Drain {
 public:
  explicit Drain(Child& child)
      : thread_([this, &child] {
          while (!done_.load()) {
            if (auto line = child.read_line(50ms)) {
              std::lock_guard lock(mutex_);
              text_ += *line + "\n";
            }
          }
        }) {}
  ~Drain() {
    done_.store(true);
    thread_.join();
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  bool holds(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    return text_.find(needle) != std::string::npos;
  }

 private:
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

class StopAtEnding : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const Row& row = GetParam();
    logs_ = home_.path() / "logs";
    if (row.named_user) write_named_user(home_.path());
    std::vector<std::string> sim = row.sim;
    sim.insert(sim.end(), {"--reply-delay-ms", std::to_string(row.delay_ms), "--trace"});
    if (!row.searched) {
      device_ = start_sim(row.kind, sim);
      ASSERT_FALSE(device_.address.empty()) << "ovix-sim did not start";
      return;
    }
    std::string why;
    pair_ = namespace_pair_for_test(kNetSubnet, why);
    if (!pair_) GTEST_SKIP() << why;
    device_ = start_sim_in(*pair_, row.kind, kNetDevice, sim);
    ASSERT_FALSE(device_.address.empty()) << "ovix-sim did not start";
  }

  Env env() const {
    return ovix_env(home_, {{"NO_COLOR", "1"},
                            {"TERM", "dumb"},
                            {"OVIX_CLI_LOGS_DIR", logs_.string()},
                            {"TMPDIR", tmp_.path().string()}});
  }

  /// The program and arguments that run `ovix args` beside the row's device.
  std::pair<fs::path, std::vector<std::string>> command(std::vector<std::string> args) const {
    for (std::string& a : args) {
      if (a == "@") a = home_.path().string();
    }
    if (!pair_) {
      args.insert(args.end(), {"--address", device_.address});
      return {bin_dir() / "ovix", args};
    }
    return ovix_in(*pair_, args);
  }

  TempDir home_;
  TempDir tmp_;
  fs::path logs_;
  SimDevice device_;
  std::unique_ptr<NamespacePair> pair_;
};

TEST_P(StopAtEnding, EndsItsRunAndLeavesTheDeviceFree) {
  const Row& row = GetParam();
  const auto [program, args] = command(row.args);
  const fs::path err_path = home_.path() / "stderr.txt";
  Child child(program, args, {.env = env(), .stderr_file = err_path});
  if (row.stopped_first) {
    ASSERT_TRUE(child.read_line(30s)) << read_file(err_path);
    child.kill(SIGINT);
  }
  std::optional<Drain> output(std::in_place, child);
  // The ending's request, once the work is done (its output may be read a little after the
  // device saw the request that followed it).
  auto work_done = [&] {
    return row.done.empty() || output->holds(row.done) ||
           read_file(err_path).find(row.done) != std::string::npos;
  };
  const bool ending = wait_for_request(device_, row.ending, work_done, 120s);
  ASSERT_TRUE(ending) << "the command never began its ending; stderr: " << read_file(err_path);
  const Drain trace(*device_.process);
  std::this_thread::sleep_for(10ms);  // inside the ending's wait for the device
  const auto sent = std::chrono::steady_clock::now();
  child.kill(row.signal);
  const int status = child.wait();
  output.reset();
  const auto took = std::chrono::steady_clock::now() - sent;
  const std::string err = read_file(err_path);
  const auto limit = row.delay_ms >= kLateDeviceMs ? kLateStopBound : kStopBound;
  EXPECT_LT(took, limit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms; stderr: " << err;

  // The run ends by the stop (the first one, for a row stopped first), or with its own code
  // where its result was complete; the operation log's closing record tells the same.
  const int first = row.stopped_first ? SIGINT : row.signal;
  int code = status;
  if (child.term_signal() != 0) {
    EXPECT_EQ(child.term_signal(), first) << err;
    code = first == SIGINT ? 130 : 128 + first;
  }
  if (row.stopped_first) {
    EXPECT_EQ(child.term_signal(), SIGINT) << "exit " << status << ": " << err;
  }
  EXPECT_EQ(err.find("Internal error"), std::string::npos) << err;
  if (row.operation_log) {
    const std::string log = operation_log(logs_);
    EXPECT_NE(log.find("\"phase\":\"finished\""), std::string::npos)
        << "no closing record; stderr: " << err;
    EXPECT_NE(log.find("\"exit_code\":" + std::to_string(code)), std::string::npos)
        << "exit " << code << "; " << log;
  }

  // The next program is served at once: nothing the stopped run held is left held.
  device_.process->kill(SIGUSR1);  // its answers come promptly from here on
  std::vector<std::string> next = {"get", "hw_version"};
  if (row.searched) next.insert(next.end(), {"--address", kNetDevice});
  const auto [next_program, next_args] = command(next);
  const RunResult got = run_program(next_program, next_args, {.env = env()});
  EXPECT_EQ(got.exit_code, 0) << "the device is still held: " << got.out << got.err;
  EXPECT_EQ(got.err.find("Session already exists"), std::string::npos) << got.err;
}

// --- the table --------------------------------------------------------------------------------

/// `row` against a device that answers in 100 ms (stopped by SIGINT) and in 300 ms (by
/// `late_signal`).
std::vector<Row> both_delays(Row row, int late_signal = SIGTERM) {
  Row late = row;
  row.name += "_100ms_" + signal_name(row.signal);
  late.delay_ms = kLateDeviceMs;
  late.signal = late_signal;
  late.name += "_" + std::to_string(kLateDeviceMs) + "ms_" + signal_name(late.signal);
  return {row, late};
}

std::vector<Row> rows() {
  const std::vector<Row> commands = {
      {.name = "device_list", .kind = "hand2", .args = {"device", "list"}},
      {.name = "resources", .kind = "hand2", .args = {"resources"}},
      {.name = "get", .kind = "hand2", .args = {"get", "handedness"}},
      {.name = "set", .kind = "hand2", .args = {"set", "led/brightness", "200"}},
      {.name = "sub_count",
       .kind = "hand2",
       .args = {"--jsonl", "sub", "joint_states", "--count", "3"},
       .ending = kCancel,
       .operation_log = false},
      {.name = "upgrade_check", .kind = "hand2", .args = {"--json", "upgrade", "--check"}},
      {.name = "upgrade_rollback", .kind = "hand2", .args = {"upgrade", "rollback", "--yes"}},
      {.name = "doctor", .kind = "hand2", .args = {"--json", "doctor"}},
      {.name = "doctor_thumb_opposition",
       .kind = "hand2",
       .sim = {"--device-layer", "--hand-plant", "--realtime-hz", "200", "--sn",
               "ZH2K000000000061"},
       .args = {"--json", "doctor", "thumb_opposition", "-y"}},
      {.name = "calib_hand_model",
       .kind = "glove",
       .sim = {"--device-layer", "--glove-session", "calibration", "--sn", "ZG1J000000000061"},
       .args = {"--jsonl", "calib", "hand-model"},
       .named_user = true},
      {.name = "logs_export", .kind = "hand2", .args = {"logs", "export", "--output", "@"}},
      {.name = "viz",
       .kind = "hand2",
       .args = {"--json", "viz", "--no-open"},
       .stopped_first = true},
      {.name = "calib_tactile",
       .kind = "glove",
       .sim = {"--device-layer", "--sn", "ZG1J000000000062"},
       .args = {"--sn", "ZG1J000000000062", "calib", "tactile", "--non-interactive", "--seconds",
                "2", "--epochs", "3"},
       .done = "Tactile calibration complete",
       .searched = true},
      {.name = "logs_dump",
       .kind = "hand2",
       .sim = {"--device-layer", "--sn", "ZH2K000000000062"},
       .args = {"--sn", "ZH2K000000000062", "logs", "dump", "--output", "@"},
       .searched = true},
  };
  std::vector<Row> out;
  int n = 0;
  for (const Row& row : commands) {
    // SIGTERM and SIGHUP take turns at the later device.
    for (Row r : both_delays(row, n++ % 2 == 0 ? SIGTERM : SIGHUP)) out.push_back(std::move(r));
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Commands, StopAtEnding, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace stop_at_ending_e2e
}  // namespace ovix::test
