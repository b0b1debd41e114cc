// Ctrl+C while a command still connects to its device, as a user presses it: every command that
// connects ends at once as interrupted, with its operation log's "finished" record and its usage
// event's `interrupted`, whatever the device does later.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "param_e2e.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/sanitizers.hpp"

namespace ovix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The run's usage event (its payload), or null when none was queued.
base::json::Value command_event(const TempDir& home) {
  const fs::path queue = home.path() / ".ovix" / "telemetry" / "cli" / "queue";
  const auto events = sdk::testing::queued_events_named(queue, "behavior.cli_command");
  if (events.size() != 1) return base::json::Value(nullptr);
  auto properties = base::json::parse(events[0].properties);
  if (!properties || properties->find("payload") == nullptr) return base::json::Value(nullptr);
  return *properties->find("payload");
}

std::string text_of(const base::json::Value& object, std::string_view key) {
  const base::json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : std::string("<absent>");
}

// (Over 100 lines for its table alone: one row per command and connect step, read side by
// side.)
TEST(ConnectInterrupted, CtrlCWhileAnyCommandConnectsEndsItAsInterruptedAtOnce) {
  // The device answers its connect late: every reply 2 s late (the DISCOVER still waited for a
  // second after the command sent it), or 800 ms late (the HELLO waited for, or the session
  // granted and being read). The commands run
  // at their default time-outs. Without a Ctrl+C wait of their own, the process used to end by
  // SIGINT's default action, with no closing records. At the HELLO, its answer is waited for
  // within the stop's bound, so that the session it grants is closed.
  const std::vector<std::string> discover_late = {"--reply-delay-ms", "2000"};
  const std::vector<std::string> hello_late = {"--reply-delay-ms", "800"};
  const struct {
    const char* step;
    const std::vector<std::string>& sim_args;
    const char* trace;  // the device's trace line of the wait under way
    std::vector<std::string> args;
    const char* command;      // the usage event's command
    bool operation_log;       // `sub` keeps none
    const char* before = "";  // what the command writes on standard error before it connects
  } cases[] = {
      {"discover", discover_late, R"("rx":"0x00")", {"sub", "joint_states"}, "sub", false},
      {"hello", hello_late, R"("rx":"0x02")", {"--jsonl", "sub", "realtime_stream"}, "sub", false},
      // Granted: the session's rates are being read (GET), every answer late; the device is told
      // to end the session, and its late answer to that is not waited for.
      {"granted", hello_late, R"("rx":"0x20")", {"sub", "joint_states"}, "sub", false},
      {"granted", hello_late, R"("rx":"0x20")", {"--json", "upgrade", "--check"}, "upgrade", true},
      {"discover", discover_late, R"("rx":"0x00")", {"viz"}, "viz", true},
      {"discover", discover_late, R"("rx":"0x00")", {"upgrade", "--check"}, "upgrade", true},
      {"hello", hello_late, R"("rx":"0x02")", {"--json", "upgrade", "--list"}, "upgrade", true},
      {"discover",
       discover_late,
       R"("rx":"0x00")",
       {"upgrade", "rollback", "--yes"},
       "upgrade rollback",
       true},
      {"discover",
       discover_late,
       R"("rx":"0x00")",
       {"logs", "export", "--output", "@/bundle.zip"},
       "logs export",
       true},
      {"hello", hello_late, R"("rx":"0x02")", {"--json", "doctor"}, "doctor", true},
      // The probe of the address given.
      {"hello", hello_late, R"("rx":"0x02")", {"device", "list"}, "device list", true},
      {"granted", hello_late, R"("rx":"0x20")", {"--json", "device", "list"}, "device list", true},
      // A device given by address is connected, and its kind checked, before the preconditions
      // are shown: a stop while it connects has printed nothing yet.
      {"discover",
       discover_late,
       R"("rx":"0x00")",
       {"doctor", "thumb_opposition", "--yes"},
       "doctor",
       true},
  };
  for (const auto& c : cases) {
    std::string label = c.step;
    for (const std::string& arg : c.args) label += " " + arg;
    SCOPED_TRACE(label);
    std::vector<std::string> sim_args = c.sim_args;
    sim_args.push_back("--trace");
    SimDevice sim = start_hand(sim_args);
    ASSERT_FALSE(sim.address.empty());
    TempDir home;
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
      args.push_back(arg.starts_with("@/") ? (home.path() / arg.substr(2)).string() : arg);
    }
    const fs::path logs = home.path() / "logs";
    Child child(
        bin_dir() / "ovix", at(sim, args),
        {.env = ovix_env(
             home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"OVIX_CLI_LOGS_DIR", logs.string()}}),
         .stderr_file = home.path() / "stderr.txt"});
    ASSERT_TRUE(sim.wait_for(c.trace, 10s)) << "the connect never got there";
    std::this_thread::sleep_for(300ms);
    const auto sent = std::chrono::steady_clock::now();
    child.kill(SIGINT);
    EXPECT_EQ(child.wait(), -1) << "the run must end as an interrupt (exit code 130)";
    const auto took = std::chrono::steady_clock::now() - sent;
    // At the HELLO, the device's answer (500 ms after the signal) is waited for, within the
    // stop's bound of 800 ms, so that the session it grants is closed.
    const bool at_hello = std::string_view(c.step) == "hello";
    const auto bound = std::chrono::milliseconds(at_hello ? 1000 : kSanitized ? 1000 : 200);
    EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";

    const std::string op_log = operation_log(logs);
    if (c.operation_log) {
      EXPECT_NE(op_log.find("\"phase\":\"finished\""), std::string::npos) << op_log;
      EXPECT_NE(op_log.find("\"exit_code\":130"), std::string::npos) << op_log;
    } else {
      EXPECT_EQ(op_log, "");
    }
    const base::json::Value event = command_event(home);
    EXPECT_EQ(text_of(event, "command"), c.command);
    EXPECT_EQ(text_of(event, "result"), "fail");
    EXPECT_EQ(text_of(event, "reason"), "interrupted");
    const base::json::Value* code = event.is_object() ? event.find("exit_code") : nullptr;
    EXPECT_TRUE(code != nullptr && code->is_number() && code->as_number().as_u64() == 130u);
    // Nothing is printed for the interruption, in any mode.
    EXPECT_EQ(child.read_line(100ms), std::nullopt);
    EXPECT_EQ(read_file(home.path() / "stderr.txt"), c.before);
    EXPECT_FALSE(fs::exists(home.path() / "bundle.zip"));
    // A granted session is ended on the device, not left to its lease (at the HELLO too).
    if (std::string_view(c.step) == "granted" || at_hello) {
      EXPECT_TRUE(sim.wait_for(R"("rx":"0x06")", 5s)) << "no CLOSE";
    }
  }
}

/// Reads the simulator's trace until a line holds `needle`; false when none does in `limit`.
bool sim_saw(Child& sim, const std::string& needle, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    const auto line =
        sim.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    if (!line) return false;
    if (line->find(needle) != std::string::npos) return true;
  }
  return false;
}

// (Over 100 lines: the namespaces' set-up, then one row per command and step where it is
// stopped, which share that set-up.)
TEST(ConnectInterrupted, CtrlCWhileSearchingForADeviceOrConnectingToIt) {
  // Commands that take their device by serial number (`logs dump`, `calib tactile`, or any
  // other given --sn): the search finds it in a network namespace of the test's own, then the
  // connect waits for the device's late answers (each GET 4 s late; the connect reads the
  // device's rates), Ctrl+C a second into those reads. Or Ctrl+C while `sub` still searches
  // for a serial number that no device has, or while a command scans for its devices. Default
  // time-outs.
  constexpr const char* kNet = "10.203.48";
  std::string why;
  const auto pair = namespace_pair_for_test(kNet, why);
  if (!pair) GTEST_SKIP() << why;
  enum class At { Connect, Search, Scan };
  const std::vector<std::string> gets_late = {"--get-delay-ms", "4000"};
  const std::vector<std::string> all_late = {"--reply-delay-ms", "2000"};
  const struct {
    At at;
    const char* kind;
    const char* sn;
    const std::vector<std::string>& sim_args;
    std::vector<std::string> args;
    const char* command;
    bool operation_log;
  } cases[] = {
      {At::Connect,
       "hand2",
       "ZH2K000000000048",
       gets_late,
       {"--sn", "ZH2K000000000048", "logs", "dump", "--output", "@"},
       "logs dump",
       true},
      {At::Connect,
       "glove",
       "ZG1J000000000048",
       gets_late,
       {"--sn", "ZG1J000000000048", "calib", "tactile"},
       "calib tactile",
       true},
      {At::Connect,
       "hand2",
       "ZH2K000000000048",
       gets_late,
       {"--sn", "ZH2K000000000048", "sub", "joint_states"},
       "sub",
       false},
      {At::Search,
       "hand2",
       "ZH2K000000000048",
       gets_late,
       {"--sn", "ZH2K000000000049", "sub", "joint_states"},
       "sub",
       false},
      {At::Search,
       "glove",
       "ZG1J000000000048",
       gets_late,
       {"--sn", "ZG1J000000000049", "--json", "sub", "joint_states"},
       "sub",
       false},
      // No target: the scan for the one device (its answer later than the scan waits).
      {At::Scan, "hand2", "ZH2K000000000048", all_late, {"sub", "joint_states"}, "sub", false},
      {At::Scan, "glove", "ZG1J000000000048", all_late, {"viz"}, "viz", true},
      // The scans these commands run themselves for every device there is.
      {At::Scan,
       "hand2",
       "ZH2K000000000048",
       all_late,
       {"logs", "dump", "--output", "@"},
       "logs dump",
       true},
      {At::Scan, "hand2", "ZH2K000000000048", all_late, {"upgrade", "--check"}, "upgrade", true},
      {At::Scan,
       "glove",
       "ZG1J000000000048",
       all_late,
       {"--json", "upgrade", "--list"},
       "upgrade",
       true},
      {At::Scan,
       "hand2",
       "ZH2K000000000048",
       all_late,
       {"logs", "export", "--output", "@/bundle.zip"},
       "logs export",
       true},
      {At::Scan,
       "hand2",
       "ZH2K000000000048",
       all_late,
       {"--json", "device", "list"},
       "device list",
       true},
      {At::Scan,
       "hand2",
       "ZH2K000000000048",
       all_late,
       {"--sn", "ZH2K000000000048", "device", "reboot", "-y"},
       "device reboot",
       true},
  };
  for (const auto& c : cases) {
    std::string label = c.at == At::Connect ? "connect" : c.at == At::Search ? "search" : "scan";
    for (const std::string& arg : c.args) label += " " + arg;
    SCOPED_TRACE(label);
    std::vector<std::string> sim_args = {"netns",
                                         "exec",
                                         pair->b(),
                                         (bin_dir() / "ovix-sim").string(),
                                         "--kind",
                                         c.kind,
                                         "--sn",
                                         c.sn,
                                         "--device-layer",
                                         "--bind",
                                         std::string(kNet) + ".2:7400",
                                         "--discovery-bind",
                                         "0.0.0.0:50000",
                                         "--trace"};
    sim_args.insert(sim_args.end(), c.sim_args.begin(), c.sim_args.end());
    Child sim(pair->ip(), sim_args);
    ASSERT_TRUE(sim.read_line(10s)) << "ovix-sim did not start";
    TempDir home;
    const fs::path logs = home.path() / "logs";
    std::vector<std::string> args = {"netns", "exec", pair->a(), (bin_dir() / "ovix").string()};
    for (const std::string& arg : c.args) {
      args.push_back(arg == "@"              ? home.path().string()
                     : arg.starts_with("@/") ? (home.path() / arg.substr(2)).string()
                                             : arg);
    }
    Child child(
        pair->ip(), args,
        {.env = ovix_env(
             home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"OVIX_CLI_LOGS_DIR", logs.string()}}),
         .stderr_file = home.path() / "stderr.txt"});
    // Connect: the session granted (the time sync on it follows), then a second into the late
    // reads. Search: the device has seen the search's DISCOVER and does not match. Scan: at
    // once when the device sees the scan's DISCOVER (the scan waits 400 ms for answers).
    const std::string awaited = c.at == At::Connect ? R"("rx":"0x0C")" : R"("rx":"0x00")";
    ASSERT_TRUE(sim_saw(sim, awaited, 15s)) << "the run never got there";
    std::this_thread::sleep_for(c.at == At::Connect ? 1000ms : c.at == At::Search ? 200ms : 0ms);
    const auto sent = std::chrono::steady_clock::now();
    child.kill(SIGINT);
    EXPECT_EQ(child.wait(), -1) << "the run must end as an interrupt (exit code 130)";
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, std::chrono::milliseconds(kSanitized ? 1000 : 200))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const std::string op_log = operation_log(logs);
    if (c.operation_log) {
      EXPECT_NE(op_log.find("\"phase\":\"finished\""), std::string::npos) << op_log;
      EXPECT_NE(op_log.find("\"exit_code\":130"), std::string::npos) << op_log;
    } else {
      EXPECT_EQ(op_log, "");
    }
    const base::json::Value event = command_event(home);
    EXPECT_EQ(text_of(event, "command"), c.command);
    EXPECT_EQ(text_of(event, "reason"), "interrupted");
    EXPECT_EQ(child.read_line(100ms), std::nullopt);
    EXPECT_EQ(read_file(home.path() / "stderr.txt"), "");
    EXPECT_FALSE(fs::exists(home.path() / "bundle.zip"));
    if (c.at == At::Connect) {
      // The device's session is ended, not left to its lease.
      EXPECT_TRUE(sim_saw(sim, R"("rx":"0x06")", 5s)) << "no CLOSE";
    }
    sim.kill(SIGTERM);
    sim.wait();
  }
}

}  // namespace
}  // namespace ovix::test
