// A stop that reaches a command as its connect, probe or device search ends: a stopping process
// gives up such waits at once, so the step may end (connected, refused, "timed out") before the
// command's own listener hears the stop. The test build lands the stop exactly there: once the
// step's end has reached its wait, before the wait heard any stop; and it may make the
// command's own listener act late, so that the command takes the step's end first. Every command
// that connects then ends by its signal, prints nothing of what the step found, no device fault
// among it, and closes its operation log as interrupted.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "param_e2e.hpp"
#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace stop_as_step_ends_e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHookLine = "test hook: stopping as the step ends\n";

struct Row {
  std::string name;
  std::vector<std::string> args;  ///< without the target; "@" stands for the home
  bool operation_log = true;      ///< `sub` keeps none
  /// The device's answers: the simulator's options (none: it grants the session).
  std::vector<std::string> device;
  int signal = SIGINT;
  /// How long the command's own stop listener takes to act once it heard the stop (0: at
  /// once): on a loaded machine the command takes the step's end first.
  int listener_delay_ms = 0;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

/// The operation log in `logs` closes as interrupted with the stop's exit code, or there is none
/// (`operation_log` false: the command keeps no log).
void expect_closed_as_stopped(const fs::path& logs, bool operation_log, int signal) {
  const std::string finished = finished_log_line(logs);
  if (!operation_log) {
    EXPECT_EQ(finished, "<none>");
    return;
  }
  const std::string code = std::to_string(128 + signal);
  EXPECT_NE(finished.find("\"exit_code\":" + code + ","), std::string::npos) << finished;
  EXPECT_NE(finished.find("\"error\":\"interrupted\""), std::string::npos) << finished;
}

class StopAsStepEnds : public ::testing::TestWithParam<Row> {};

TEST_P(StopAsStepEnds, EndsByTheSignalWithNothingReported) {
  const Row& row = GetParam();
  SimDevice sim = start_hand(row.device);
  ASSERT_FALSE(sim.address.empty());
  TempDir home;
  const fs::path logs = home.path() / "logs";
  std::vector<std::string> args;
  for (const std::string& arg : row.args) args.push_back(arg == "@" ? home.path().string() : arg);
  auto env = ovix_env(home, {{"NO_COLOR", "1"},
                             {"TERM", "dumb"},
                             {"OVIX_CLI_LOGS_DIR", logs.string()},
                             {"OVIX_TEST_STOP_AS_STEP_ENDS", std::to_string(row.signal)}});
  if (row.listener_delay_ms > 0)
    env["OVIX_TEST_STOP_LISTENER_DELAY_MS"] = std::to_string(row.listener_delay_ms);
  const RunResult run = run_program(bin_dir() / "ovix-test-hooks", at(sim, args), {.env = env});
  const std::string shown = "stdout:\n" + run.out + "stderr:\n" + run.err;
  // The stop landed where the row means it to.
  const std::size_t hook = run.err.find(kHookLine);
  ASSERT_NE(hook, std::string::npos) << shown;

  EXPECT_EQ(run.term_signal, row.signal) << shown;
  EXPECT_EQ(run.out, "") << shown;
  // Nothing after the stop: no error, no interruption line. (A probe's own warning about its
  // session's release may come before.)
  EXPECT_EQ(run.err.substr(hook), kHookLine) << shown;
  EXPECT_EQ(run.err.find("error"), std::string::npos) << shown;
  expect_closed_as_stopped(logs, row.operation_log, row.signal);
}

std::vector<Row> rows() {
  struct Command {
    std::string name;
    std::vector<std::string> args;
    bool operation_log = true;
  };
  const std::vector<Command> commands = {
      {"sub", {"sub", "joint_states", "--count", "50"}, false},
      {"jsonl_sub", {"--jsonl", "sub", "joint_states", "--count", "50"}, false},
      {"device_list", {"device", "list"}},
      {"json_device_list", {"--json", "device", "list"}},
      {"get", {"get", "handedness"}},
      {"set", {"set", "device.name", "stopped"}},
      {"resources", {"resources"}},
      {"doctor", {"--json", "doctor"}},
      {"doctor_item", {"doctor", "thumb_opposition", "--yes"}},
      {"upgrade_check", {"upgrade", "--check"}},
      {"upgrade_list", {"--json", "upgrade", "--list"}},
      {"upgrade_rollback", {"upgrade", "rollback", "--yes"}},
      {"viz", {"viz"}},
  };
  // The device grants the session, or refuses it at once (its answer to the HELLO "Access
  // denied"): the step ends connected, or with a device's fault.
  const struct {
    std::string name;
    std::vector<std::string> options;
  } devices[] = {{"granted", {}}, {"refused", {"--reply-status", "0x02:4"}}};
  // The command's own listener acts on the stop at once, or half a second late (a loaded
  // machine): the command then takes the step's end first, and must itself end by the stop.
  const struct {
    std::string name;
    int delay_ms;
  } listeners[] = {{"", 0}, {"_listener_late", 500}};
  std::vector<Row> out;
  for (const Command& c : commands) {
    for (const auto& device : devices) {
      for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const auto& listener : listeners) {
          out.push_back({c.name + "_" + device.name + "_" + signal_name(signal) + listener.name,
                         c.args, c.operation_log, device.options, signal, listener.delay_ms});
        }
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Commands, StopAsStepEnds, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

// The same stops while the connect still waits for a device that never answers (a silent one:
// the simulator has seen the search's first packet) or for an address where nothing listens (a
// gone one), at the commands' default time-outs: the run ends by its signal within the stop's
// bound, with nothing reported.
struct PeerRow {
  std::string name;
  std::vector<std::string> args;
  bool operation_log = true;
  bool silent = true;  ///< else gone
  int signal = SIGINT;
};

std::ostream& operator<<(std::ostream& out, const PeerRow& row) { return out << row.name; }

class StopWhileConnecting : public ::testing::TestWithParam<PeerRow> {};

TEST_P(StopWhileConnecting, EndsByTheSignalWithNothingReported) {
  using namespace std::chrono_literals;
  const PeerRow& row = GetParam();
  std::optional<SimDevice> sim;
  std::string address = "127.0.0.1:9";  // the discard port: nothing listens there
  if (row.silent) {
    sim.emplace(start_hand({"--never-reply", "--trace"}));
    ASSERT_FALSE(sim->address.empty());
    address = sim->address;
  }
  TempDir home;
  const fs::path logs = home.path() / "logs";
  std::vector<std::string> args = row.args;
  args.insert(args.end(), {"--address", address});
  Child child(
      bin_dir() / "ovix", args,
      {.env = ovix_env(home,
                       {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"OVIX_CLI_LOGS_DIR", logs.string()}}),
       .stderr_file = home.path() / "stderr.txt"});
  if (sim) {
    ASSERT_TRUE(sim->wait_for(R"("rx":"0x00")", 10s)) << "the connect never got there";
  }
  // A slow start (a sanitized build on a loaded machine) has not begun the command by then.
  if (row.operation_log) {
    ASSERT_TRUE(wait_for_started_log(logs, 10s)) << "the run never began";
  }
  std::this_thread::sleep_for(300ms);
  const auto sent = std::chrono::steady_clock::now();
  child.kill(row.signal);
  EXPECT_EQ(child.wait(), -1);
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(child.term_signal(), row.signal);
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_EQ(child.read_line(100ms), std::nullopt);
  EXPECT_EQ(read_file(home.path() / "stderr.txt"), "");
  expect_closed_as_stopped(logs, row.operation_log, row.signal);
}

std::vector<PeerRow> peer_rows() {
  const struct {
    std::string name;
    std::vector<std::string> args;
    bool operation_log = true;
  } commands[] = {
      {"sub", {"sub", "joint_states", "--count", "50"}, false},
      {"device_list", {"--json", "device", "list"}},
      {"get", {"get", "handedness"}},
      {"doctor_item", {"doctor", "thumb_opposition", "--yes"}},
      {"upgrade_check", {"upgrade", "--check"}},
      {"viz", {"viz"}},
  };
  std::vector<PeerRow> out;
  for (const auto& c : commands) {
    for (const bool silent : {true, false}) {
      for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        out.push_back({c.name + (silent ? "_silent_" : "_gone_") + signal_name(signal), c.args,
                       c.operation_log, silent, signal});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Commands, StopWhileConnecting, ::testing::ValuesIn(peer_rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace stop_as_step_ends_e2e
}  // namespace ovix::test
