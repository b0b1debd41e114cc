// `ovix get` as a user runs it, against ovix-sim on a free loopback port.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "param_e2e.hpp"
#include "support/files.hpp"
#include "support/sanitizers.hpp"

namespace ovix::test {
namespace {

class GetCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = start_hand({"--typed"});
    ASSERT_FALSE(sim_.address.empty()) << "ovix-sim did not start";
  }
  SimDevice sim_;
};

TEST_F(GetCommand, HumanLineAndReportDocuments) {
  const RunResult human = run_ovix(at(sim_, {"get", "handedness"}));
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out, "handedness = 2\n");  // right, as the serial number's 'K' says
  EXPECT_EQ(human.err, "");

  const RunResult jsonl = run_ovix(at(sim_, {"--jsonl", "get", "hw_version"}));
  ASSERT_EQ(jsonl.exit_code, 0) << jsonl.err;
  EXPECT_EQ(jsonl.out, R"({"path":"hw_version","value":{"major":1,"minor":2,"patch":0}})"
                       "\n");

  const RunResult json = run_ovix(at(sim_, {"--json", "get", "device.name"}));
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"path\": \"device.name\",\n  \"value\": \"sim hand\"\n}\n");
}

TEST_F(GetCommand, ANormalReadAndDisconnectLogNoError) {
  // The SDK log of a read that went well: its disconnect stops the connection's loops, which is
  // no error of theirs.
  TempDir home;
  const RunResult got = ovix(home, at(sim_, {"get", "handedness"}));
  ASSERT_EQ(got.exit_code, 0) << got.err;
  std::size_t logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.path() / ".ovix" / "logs")) {
    if (!entry.path().filename().string().starts_with("sdk_")) continue;
    ++logs;
    const std::string text = read_file(entry.path());
    EXPECT_EQ(text.find(" ERROR "), std::string::npos) << text;
  }
  EXPECT_EQ(logs, 1u);
}

TEST(GetHandedness, AHandShowsItsSideCode) {
  // A hand's "handedness" is 1 for left and 2 for right.
  struct Row {
    const char* sn;
    const char* human;
    const char* jsonl;
  };
  const Row rows[] = {{"ZH2J000000000041", "handedness = 1\n",
                       R"({"path":"handedness","value":1})"
                       "\n"},
                      {"ZH2K000000000042", "handedness = 2\n",
                       R"({"path":"handedness","value":2})"
                       "\n"}};
  for (const Row& row : rows) {
    SimDevice sim = start_sim("hand2", {"--sn", row.sn});
    ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
    const RunResult human = run_ovix(at(sim, {"get", "handedness"}));
    ASSERT_EQ(human.exit_code, 0) << row.sn << ": " << human.err;
    EXPECT_EQ(human.out, row.human) << row.sn;
    const RunResult jsonl = run_ovix(at(sim, {"--jsonl", "get", "handedness"}));
    ASSERT_EQ(jsonl.exit_code, 0) << row.sn << ": " << jsonl.err;
    EXPECT_EQ(jsonl.out, row.jsonl) << row.sn;
  }
}

TEST(GetDeviceLayer, TheBusDiagnosticsAreTheByteListTheDeviceDeclares) {
  SimDevice sim = start_hand({"--device-layer"});
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  const RunResult r = run_ovix(at(sim, {"--jsonl", "get", "rs485/bus_diagnostics"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The record's first fields: a sample time and a window of 1000 ms each.
  EXPECT_TRUE(r.out.starts_with(R"({"path":"rs485/bus_diagnostics","value":[232,7,0,232,7,)"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("]}\n")) << r.out;
}

TEST_F(GetCommand, AValueOfAnUnknownTypeIsShownWithoutIt) {
  const RunResult human = run_ovix(at(sim_, {"get", "typed/untyped"}));
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out, "typed/untyped = <unrecognized value>\n");
  const RunResult jsonl = run_ovix(at(sim_, {"--jsonl", "get", "typed/untyped"}));
  EXPECT_EQ(jsonl.out, R"({"path":"typed/untyped"})"
                       "\n");
}

TEST_F(GetCommand, PathsThatAreNotParametersOfTheDevice) {
  struct Case {
    std::string path;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      // Not listed at all: the device's own answer decides.
      {"nothing.here", 1,
       "error: 'nothing.here' is not recognized; use `ovix resources` to list valid paths\n"},
      // Internal: refused before the access check.
      {"debug/internal", 1,
       "error: 'debug/internal' is not recognized; use `ovix resources` to list valid paths\n"},
      {"realtime_stream", 2,
       "error: 'realtime_stream' does not support get. Supported operations: sub. Run `ovix "
       "resources` to check what each resource supports\n"},
      {"/handedness", 2,
       "error: Invalid path format '/handedness': param path must not start with '/'. Use '.' "
       "to separate node levels, e.g., 'sensor.gain' instead of '/sensor/gain'.\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_ovix(at(sim_, {"get", c.path}));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.path << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.path;
    // Every failure carries its code: no reinstall footer for a typo.
    EXPECT_EQ(r.err.substr(0, r.err.find("hint:")), c.err) << c.path;
  }
}

TEST_F(GetCommand, TheAccessErrorDocument) {
  const RunResult r = run_ovix(at(sim_, {"--json", "get", "realtime_stream"}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(
      r.out,
      "{\n"
      "  \"error\": {\n"
      "    \"capabilities\": [\n"
      "      \"sub\"\n"
      "    ],\n"
      "    \"code\": 2,\n"
      "    \"device\": \"" +
          std::string(kParamHandSn) +
          "\",\n"
          "    \"hint\": \"\",\n"
          "    \"kind\": \"usage\",\n"
          "    \"message\": \"'realtime_stream' does not support get. Supported operations: sub. "
          "Run `ovix resources` to check what each resource supports\",\n"
          "    \"operation\": \"get\",\n"
          "    \"path\": \"realtime_stream\",\n"
          "    \"reason\": \"access_not_supported\"\n"
          "  }\n"
          "}\n");
}

TEST(GetInterrupted, CtrlCEndsTheReadAsInterruptedAfterTheSessionIsReleased) {
  // Every reply of the device comes late, so that Ctrl+C arrives while the read is under way.
  SimDevice sim = start_hand({"--reply-delay-ms", "300", "--trace"});
  ASSERT_FALSE(sim.address.empty());
  TempDir home;
  const std::filesystem::path logs = home.path() / "logs";
  Child child(bin_dir() / "ovix", at(sim, {"get", "handedness"}),
              {.env = ovix_env(home, {{"NO_COLOR", "1"}, {"OVIX_CLI_LOGS_DIR", logs.string()}}),
               .stderr_file = home.path() / "stderr.txt"});
  ASSERT_TRUE(sim.wait_for(R"("rx":"0x20")", std::chrono::seconds(10)))
      << "no read reached the device";
  child.kill(SIGINT);
  EXPECT_EQ(child.wait(), -1) << "the run must end as an interrupt (exit code 130)";
  // The session was released before the end: the device received its CLOSE.
  EXPECT_TRUE(sim.wait_for(R"("rx":"0x06")", std::chrono::seconds(5)));
  std::string op_log;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    if (entry.path().filename().string().starts_with("cli_")) op_log = read_file(entry.path());
  }
  EXPECT_NE(op_log.find("\"exit_code\":130"), std::string::npos) << op_log;
}

TEST(GetThreads, AGetHoldsItsFixedThreadsWhileTheDeviceAnswers) {
  // Every read of the device comes 300 ms late: the threads are sampled while the command's
  // read waits. The main thread ("ovix"), two command workers, the blocking job that runs the
  // command's session, the SDK log writer, the telemetry worker, the subscription hub, the
  // connection's runtime (which also runs the hand's diagnostics task), and the sharing
  // bridge's two workers and its Zenoh session's I/O thread, whatever the number of CPUs.
  SimDevice sim = start_hand({"--get-delay-ms", "300"});
  ASSERT_FALSE(sim.address.empty());
  const std::map<std::string, int> expected = {{"ovix", 1},
                                               {"ovix-worker", 2},
                                               {"sdk-blocking-jo", 1},
                                               {"ovix-log-writer", 1},
                                               {"telemetry-worke", 1},
                                               {"subscription-hu", 1},
                                               {"ovix-client", 1},
                                               {"ovix-bridge", 2},
                                               {"zenoh-io", 1}};
  TempDir home;
  Child child(bin_dir() / "ovix", at(sim, {"get", "handedness"}),
              {.env = ovix_env(home, {{"NO_COLOR", "1"}}), .stderr_file = home.path() / "err.txt"});
  std::map<std::string, int> seen;
  EXPECT_TRUE(threads_become(child.pid(), expected, std::chrono::seconds(20), seen, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  })) << thread_list(seen);
  EXPECT_EQ(child.read_line(std::chrono::seconds(20)), "handedness = 2");
  EXPECT_EQ(child.wait(), 0);
}

/// Reads the simulator's trace until a HELLO was either granted (the client's time sync on
/// the new session follows) or refused as held; true when granted.
bool next_hello_granted(SimDevice& sim) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    const auto line = sim.read_line(std::chrono::seconds(10));
    if (!line) return false;
    if (line->find("\"hello_refused\"") != std::string::npos) return false;
    if (line->find(R"("rx":"0x0C")") != std::string::npos) return true;
  }
  return false;
}

/// A run stopped while it waits for the device, and where it waits.
struct WaitingRow {
  const char* stage;
  std::vector<std::string> sim_args;
  bool same_device;   // the row before's device
  const char* trace;  // the device's trace line of the wait under way (then 300 ms)
  std::vector<std::string> args;
  int signal;
};

const std::vector<std::string> kSetLate = {"--json", "set", "device.name", "late"};

// Each row stops a run with a signal while it waits for the device, which must not be waited
// for; the run ends as that signal (exit code 128 + its number: 130, 143, 129) within 200 ms
// (a sanitized build's bound is scaled, still far below every answer it must not wait for),
// but at the HELLO: there the device's answer is waited for within the stop's bound, so that
// the session it grants is closed.
//  - answering late: every GET is answered 4 s late, so a second after its session was
//    granted the run still waits for the device (its connect reads the device's rates
//    first). The rows share one device: each run's session is granted, so the run before
//    released its own.
//  - closing: the work is done and the device has the CLOSE, answered 800 ms late (every
//    reply is), the signal 300 ms into that wait; the answer of the work is not printed. A
//    write done is the device's value: `set` ends by its own code once the CLOSE is answered
//    (within the stop's bound), as a done write, rather than as stopped.
//  - connecting: the connect still waits for the device's DISCOVER answer (every reply 2 s
//    late), its HELLO answer (every reply 800 ms late), or the end of the hold on a session
//    whose HELLO answer was lost (the first HELLO reply dropped: its retransmission is
//    refused and a new HELLO waits for the device to let the first session go), with the
//    connect's default time-outs or a longer --timeout.
std::vector<WaitingRow> waiting_rows() {
  const std::vector<std::string> get_late = {"--get-delay-ms", "4000"};
  const std::vector<std::string> close_late = {"--reply-delay-ms", "800"};
  const std::vector<std::string> discover_late = {"--reply-delay-ms", "2000"};
  const std::vector<std::string> hello_late = {"--reply-delay-ms", "800"};
  const std::vector<std::string> hello_lost = {"--drop-first-reply", "2"};
  const std::vector<std::string> get = {"get", "handedness"};
  const std::vector<std::string>& set = kSetLate;
  const std::vector<std::string> resources = {"resources"};
  const std::vector<std::string> get_long = {"--timeout", "8", "get", "handedness"};
  const std::vector<std::string> resources_long = {"--timeout", "8", "resources"};
  constexpr const char* kGranted = "";  // the wait: a granted HELLO, then a second
  return {
      {"answering late", get_late, false, kGranted, get, SIGINT},
      {"answering late", get_late, true, kGranted, set, SIGINT},
      {"answering late", get_late, true, kGranted, resources, SIGINT},
      {"answering late", get_late, true, kGranted, get, SIGINT},
      {"answering late", get_late, true, kGranted, get, SIGTERM},
      {"answering late", get_late, true, kGranted, set, SIGHUP},
      {"closing", close_late, false, R"("rx":"0x06")", get, SIGINT},
      {"closing", close_late, false, R"("rx":"0x06")", set, SIGINT},
      {"closing", close_late, false, R"("rx":"0x06")", resources, SIGINT},
      {"closing", close_late, false, R"("rx":"0x06")", resources, SIGTERM},
      {"closing", close_late, false, R"("rx":"0x06")", get, SIGHUP},
      {"discover", discover_late, false, R"("rx":"0x00")", get, SIGINT},
      {"discover", discover_late, false, R"("rx":"0x00")", resources_long, SIGINT},
      {"discover", discover_late, false, R"("rx":"0x00")", get, SIGTERM},
      {"hello", hello_late, false, R"("rx":"0x02")", get, SIGINT},
      {"hello", hello_late, false, R"("rx":"0x02")", set, SIGINT},
      {"hello", hello_late, false, R"("rx":"0x02")", get_long, SIGINT},
      {"hello", hello_late, false, R"("rx":"0x02")", get, SIGHUP},
      {"held", hello_lost, false, R"("hello_refused")", resources, SIGINT},
      {"held", hello_lost, false, R"("hello_refused")", get_long, SIGINT},
  };
}

/// Runs `row` against `sim`, stops it where the row waits and checks how it ended.
void stop_while_waiting(SimDevice& sim, const WaitingRow& row) {
  TempDir home;
  const std::filesystem::path logs = home.path() / "logs";
  Child child(bin_dir() / "ovix", at(sim, row.args),
              {.env = ovix_env(home, {{"NO_COLOR", "1"}, {"OVIX_CLI_LOGS_DIR", logs.string()}}),
               .stderr_file = home.path() / "stderr.txt"});
  if (std::string_view(row.trace).empty()) {
    ASSERT_TRUE(next_hello_granted(sim)) << "the session was refused as held";
    std::this_thread::sleep_for(std::chrono::seconds(1));
  } else {
    ASSERT_TRUE(sim.wait_for(row.trace, std::chrono::seconds(30))) << "the run never got there";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const auto sent = std::chrono::steady_clock::now();
  child.kill(row.signal);
  const bool written = row.args == kSetLate && std::string_view(row.stage) == "closing";
  if (written) {
    EXPECT_EQ(child.wait(), 0) << "a done write ends as done";
  } else {
    EXPECT_EQ(child.wait(), -1) << "the run must end as the signal";
  }
  const auto took = std::chrono::steady_clock::now() - sent;
  // At the HELLO, the device's answer (500 ms after the signal) is waited for, within the
  // stop's bound of 800 ms, so that the session it grants is closed; so is the CLOSE of a
  // done write.
  const bool at_hello = std::string_view(row.stage) == "hello";
  const auto bound = std::chrono::milliseconds(at_hello || written ? 1000
                                               : kSanitized        ? 1000
                                                                   : 200);
  EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms";
  if (std::string_view(row.trace).empty() || at_hello) {
    EXPECT_TRUE(sim.wait_for(R"("rx":"0x06")", std::chrono::seconds(5))) << "no CLOSE";
  }
  std::string op_log;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    if (entry.path().filename().string().starts_with("cli_")) op_log = read_file(entry.path());
  }
  EXPECT_NE(op_log.find("\"phase\":\"finished\""), std::string::npos) << op_log;
  const int code = written ? 0 : 128 + row.signal;
  EXPECT_NE(op_log.find("\"exit_code\":" + std::to_string(code)), std::string::npos) << op_log;
  EXPECT_EQ(child.read_line(std::chrono::milliseconds(100)), std::nullopt) << "nothing printed";
  EXPECT_EQ(read_file(home.path() / "stderr.txt"), "");
}

// Runs the rows of the table whose signal `pick` accepts.
void stop_runs_while_waiting(bool (*pick)(int signal)) {
  SimDevice sim;
  bool device_started = false;
  for (const WaitingRow& row : waiting_rows()) {
    if (!pick(row.signal)) continue;
    std::string label = std::string(row.stage) + ", signal " + std::to_string(row.signal) + ":";
    for (const std::string& arg : row.args) label += " " + arg;
    SCOPED_TRACE(label);
    if (!row.same_device || !device_started) {
      device_started = true;
      std::vector<std::string> sim_args = row.sim_args;
      sim_args.push_back("--trace");
      sim = start_hand(sim_args);
    }
    ASSERT_FALSE(sim.address.empty());
    stop_while_waiting(sim, row);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(ParamInterrupted, CtrlCEndsGetSetAndResourcesAtOnceWhereverTheRunWaits) {
  stop_runs_while_waiting([](int signal) { return signal == SIGINT; });
}

TEST(ParamInterrupted, SigtermAndSighupEndGetSetAndResourcesAsCtrlCDoes) {
  stop_runs_while_waiting([](int signal) { return signal != SIGINT; });
}

TEST(GetTimeout, TheGivenTimeoutBoundsTheConnectToASilentDevice) {
  // A device that never answers: the handshake makes (retries + 1) attempts of the attempt
  // time-out that the budget gives: --timeout 0.5 one of 500 ms, --timeout 6 six of 1000 ms
  // (longer than the connection's own 3.5 s), and without it the command's 5 s default five.
  SimDevice sim = start_hand({"--never-reply", "--trace"});
  ASSERT_FALSE(sim.address.empty());
  const struct {
    std::vector<std::string> args;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
    std::size_t discovers;
  } cases[] = {
      {{"--timeout", "0.5", "get", "handedness"},
       std::chrono::milliseconds(400),
       std::chrono::milliseconds(2000),
       1},
      {{"--timeout", "6", "get", "handedness"},
       std::chrono::milliseconds(5800),
       std::chrono::milliseconds(8000),
       6},
      {{"get", "handedness"}, std::chrono::milliseconds(4800), std::chrono::milliseconds(7000), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    while (sim.read_line(std::chrono::milliseconds(50))) {
    }
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = run_ovix(at(sim, c.args));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.err.find("hint: ovix doctor --address"), std::string::npos) << r.err;
    EXPECT_GE(took, c.at_least) << c.args[0];
    EXPECT_LT(took, c.below) << c.args[0];
    std::size_t discovers = 0;
    while (auto line = sim.read_line(std::chrono::milliseconds(200))) {
      discovers += line->find(R"("rx":"0x00")") != std::string::npos;
    }
    EXPECT_EQ(discovers, c.discovers);
  }
}

TEST(GetTimeout, AShortTimeoutLeavesTheSessionsRequestsTheirResends) {
  // The device drops a reply: the request is sent again and answered, with a short --timeout
  // as without one (it bounds the handshake, not the requests after it).
  struct Case {
    std::string name;
    std::vector<std::string> fault;  // the reply the device drops
    std::vector<std::string> args;
    std::string shown;    // a part of what the run prints
    std::string dropped;  // the request type whose reply the device dropped
  };
  const std::vector<Case> cases = {
      {"get", {"--drop-reply", "0x20:4"}, {"get", "device/name"}, "device/name = ", "0x20"},
      {"get --timeout 1",
       {"--drop-reply", "0x20:4"},
       {"--timeout", "1", "get", "device/name"},
       "device/name = ",
       "0x20"},
      {"sub --timeout 1",
       {"--drop-first-reply", "0x32"},
       {"sub", "realtime_stream", "--count", "1", "--timeout", "1"},
       R"("frame_id":"realtime_stream")",
       "0x32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sim_args = {"--trace"};
    sim_args.insert(sim_args.end(), c.fault.begin(), c.fault.end());
    SimDevice sim = start_hand(sim_args);
    ASSERT_FALSE(sim.address.empty());
    const RunResult r = run_ovix(at(sim, c.args));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    EXPECT_TRUE(sim.wait_for(R"("dropped":")" + c.dropped + "\"", std::chrono::seconds(1)))
        << "the reply was dropped";
  }
}

TEST(GetWithoutDevices, TheTestSwitchFailsTheSessionWithItsDocument) {
  TempDir home;
  const RunResult r = run_program(
      bin_dir() / "ovix-test-hooks", {"--json", "get", "handedness", "--address", "127.0.0.1:9"},
      {.env = ovix_env(home, {{"OVIX_CLI_TEST_DISABLE_DEVICE_IO", ""}, {"NO_COLOR", "1"}})});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::size_t lines = static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
  EXPECT_EQ(lines, 9u) << r.out;
  EXPECT_EQ(
      r.out,
      "{\n  \"error\": {\n    \"code\": 1,\n    \"hint\": \"\",\n    \"kind\": \"failed\",\n"
      "    \"message\": \"device transport disabled for tests\",\n    \"reason\": \"sdk_error\"\n"
      "  }\n}\n");
}

}  // namespace
}  // namespace ovix::test
