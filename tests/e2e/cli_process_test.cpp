#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

// These tests reach the crash report and the Ctrl+C path through the hooks of the test build of
// the program (ovix-test-hooks); the ovix program itself has none.

namespace ovix::test {
namespace {

RunResult ovix_hooked(const TempDir& home, const std::string& hook,
                      const std::vector<std::string>& args) {
  return run_program(bin_dir() / "ovix-test-hooks", args,
                     {.env = ovix_env(home, {{"OVIX_TEST_HOOK", hook}})});
}

TEST(CliTestHooks, TheProgramIgnoresTheHookVariable) {
  TempDir home;
  for (const std::string hook : {"throw", "crash", "print-then-fail"}) {
    const RunResult plain = ovix(home, {"user", "list"});
    const RunResult hooked = ovix(home, {"user", "list"}, {{"OVIX_TEST_HOOK", hook}});
    EXPECT_EQ(hooked.term_signal, 0) << hook;
    EXPECT_EQ(hooked.exit_code, plain.exit_code) << hook;
    EXPECT_EQ(hooked.out, plain.out) << hook;
    EXPECT_EQ(hooked.err, plain.err) << hook;
    EXPECT_EQ(hooked.err.find("test hook"), std::string::npos) << hooked.err;
  }
}

// The stop at the change gate is the test build's alone: the program makes its change.
TEST(CliTestHooks, TheProgramIgnoresTheStopAtItsChangeGate) {
  TempDir home;
  const RunResult made =
      ovix(home, {"user", "create", "newcomer"}, {{"OVIX_TEST_STOP_AT_CHANGE", "before:15"}});
  EXPECT_EQ(made.term_signal, 0) << made.err;
  EXPECT_EQ(made.exit_code, 0) << made.err;
  EXPECT_NE((made.out + made.err).find("Created user 'newcomer'"), std::string::npos)
      << made.out << made.err;
}

TEST(CliCrash, ReportsAnInternalErrorInTheRunsOutputMode) {
  TempDir home;
  const RunResult human = ovix_hooked(home, "crash", {"get", "p"});
  EXPECT_EQ(human.exit_code, 70);
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(human.err,
            "ovix: internal error: crash requested by the test hook\n"
            "error: the CLI crashed; this is a bug\nhint: ovix logs export\n");

  const RunResult lines = ovix_hooked(home, "crash", {"--jsonl", "get", "p"});
  EXPECT_EQ(lines.exit_code, 70);
  EXPECT_EQ(
      lines.out,
      "{\"error\":{\"code\":70,\"hint\":\"ovix logs export\",\"kind\":\"internal\",\"message\":"
      "\"the CLI crashed; this is a bug\",\"reason\":\"internal_error\"}}\n");
  EXPECT_EQ(lines.err, "ovix: internal error: crash requested by the test hook\n");

  const RunResult after_separator = ovix_hooked(home, "crash", {"get", "--", "--jsonl"});
  EXPECT_EQ(after_separator.exit_code, 70);
  EXPECT_EQ(after_separator.out, "");
  EXPECT_NE(after_separator.err.find("error: the CLI crashed; this is a bug\n"), std::string::npos);
}

TEST(CliCrash, AnEscapedExceptionEndsInTheSameReport) {
  TempDir home;
  const RunResult r = ovix_hooked(home, "throw", {"--json", "resources"});
  EXPECT_EQ(r.exit_code, 70);
  EXPECT_EQ(
      r.out,
      "{\n  \"error\": {\n    \"code\": 70,\n    \"hint\": \"ovix logs export\",\n    \"kind\": "
      "\"internal\",\n    \"message\": \"the CLI crashed; this is a bug\",\n    \"reason\": "
      "\"internal_error\"\n  }\n}\n");
  EXPECT_EQ(r.err, "ovix: internal error: uncaught exception: exception thrown by the test hook\n");
}

// A failure of no known kind may be a broken installation: the reinstall footer follows its
// error. Once a write of the run found its reader gone (`ovix ... | head -0`), the closed pipe
// explains the failure, and no footer follows.
TEST(CliErrors, NoReinstallFooterFollowsAWriteToAGoneReader) {
  TempDir home;
  const std::string error = "error: a failure of no known kind\n";
  const std::string footer =
      "\nhint: if the CLI or its skills look broken, reinstall with:\n"
      "  in a checkout of the source: ./scripts/install-deps && cmake --preset default && cmake "
      "--build --preset default && build/bin/ovix --version\n"
      "  ovix update --skills\n\n";
  struct Case {
    const char* what;
    Stream out;
    std::string err;
  };
  for (const Case& c : {Case{"into a file", Stream::File, error + footer},
                        Case{"into a gone reader", Stream::ReaderGone, error}}) {
    SCOPED_TRACE(c.what);
    const RunResult r = run_program(
        bin_dir() / "ovix-test-hooks", {"user", "list"},
        // A release repository: the skills' sync can work.
        {.env = ovix_env(
             home, {{"OVIX_TEST_HOOK", "print-then-fail"}, {"OVIX_CLI_UPDATE_REPO", "maker/ovix"}}),
         .stdout_to = c.out,
         .stdout_file = home / "out.txt"});
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// The SDK's runtime threads are never stopped and may still be finishing a task as the program
// ends: the end must not destroy what they use (asio's error categories here). The sanitizer
// build reports a comparison against a destroyed category, which fails the run.
TEST(CliExit, AThreadStillRunningAsTheProgramEndsFindsWhatItUsesIntact) {
  TempDir home;
  for (int run = 0; run < 3; ++run) {
    const RunResult r = ovix_hooked(home, "busy-at-exit", {"get", "p"});
    EXPECT_EQ(r.term_signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

TEST(CliInterrupt, CtrlCEndsTheProcessBySigintAfterTheOutcomeIsRecorded) {
  TempDir home;
  const std::filesystem::path logs = home / "logs";
  Child child(
      bin_dir() / "ovix-test-hooks", {"get", "sensor.gain"},
      {.env = ovix_env(home, {{"OVIX_TEST_HOOK", "hang"}, {"OVIX_CLI_LOGS_DIR", logs.string()}})});
  const std::optional<std::string> ready = child.read_line(std::chrono::seconds(10));
  ASSERT_EQ(ready, "waiting for Ctrl+C");
  child.kill(SIGINT);
  EXPECT_EQ(child.wait(), -1) << "the process must end by SIGINT, not with an exit status";

  // The listener caught the interrupt: the run finished and logged exit code 130.
  std::filesystem::path op_log;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    if (entry.path().filename().string().starts_with("cli_")) op_log = entry.path();
  }
  ASSERT_FALSE(op_log.empty());
  const std::string text = read_file(op_log);
  EXPECT_NE(text.find("\"phase\":\"started\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"phase\":\"finished\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"exit_code\":130"), std::string::npos) << text;
}

/// The lines of the one operation log file in `logs`.
std::vector<std::string> operation_log_lines(const std::filesystem::path& logs) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    if (!entry.path().filename().string().starts_with("cli_")) continue;
    std::istringstream text(read_file(entry.path()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
  }
  return lines;
}

// A command that goes on at its work after a stop while it holds a session on a device (it
// neither listens for the stop nor ends) is still ended by that stop, within its bound and by
// its signal, and lets the session go first: the next program is served at once. Its run is
// closed as a stopped one's: the operation log's closing record with the signal's code, once,
// and standard output written out. So too when its work ends, as if done, just as the net has
// decided to end it: that end waits for the net's.
TEST(CliInterrupt, AStopTheCommandDoesNotHeedLetsItsSessionGoAndEndsIt) {
  const struct {
    const char* hook;
    int signal;
  } rows[] = {
      {"hold-device", SIGINT},
      {"hold-device", SIGTERM},
      {"hold-device", SIGHUP},
      {"hold-device-until-the-net", SIGTERM},
      {"hold-device-until-the-net", SIGHUP},
  };
  for (const auto& [hook, signal] : rows) {
    SCOPED_TRACE(std::string(hook) + " " + signal_name(signal));
    TempDir home;
    const std::filesystem::path logs = home / "logs";
    SimDevice device = start_sim("hand2");
    ASSERT_FALSE(device.address.empty()) << "ovix-sim did not start";
    Child child(bin_dir() / "ovix-test-hooks", {"get", "sensor.gain"},
                {.env = ovix_env(home, {{"OVIX_TEST_HOOK", hook},
                                        {"OVIX_TEST_HOLD_ADDRESS", device.address},
                                        {"OVIX_CLI_LOGS_DIR", logs.string()}})});
    ASSERT_EQ(child.read_line(std::chrono::seconds(10)), "holding a device");
    const auto sent = std::chrono::steady_clock::now();
    child.kill(signal);
    EXPECT_EQ(child.wait(), -1) << "the process must end by its signal, not with an exit status";
    EXPECT_EQ(child.term_signal(), signal);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, kSanitized ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(1300));
    EXPECT_EQ(child.read_line(std::chrono::seconds(1)), "left in the output buffer");
    const RunResult next = ovix(home, {"get", "handedness", "--address", device.address});
    EXPECT_EQ(next.exit_code, 0) << "the device is still held: " << next.out << next.err;

    const std::vector<std::string> lines = operation_log_lines(logs);
    EXPECT_EQ(lines.size(), 2u) << "one started and one finished record";
    if (lines.size() != 2u) continue;
    EXPECT_NE(lines[0].find("\"phase\":\"started\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"phase\":\"finished\""), std::string::npos) << lines[1];
    const int code = signal == SIGINT ? 130 : 128 + signal;
    EXPECT_NE(lines[1].find("\"exit_code\":" + std::to_string(code)), std::string::npos)
        << lines[1];
  }
}

TEST(CliInterrupt, InterruptedDeviceCommandDoesNotWaitForBlockedWorkers) {
  TempDir home;
  Child child(bin_dir() / "ovix-test-hooks", {"get", "sensor.gain"},
              {.env = ovix_env(home, {{"OVIX_TEST_HOOK", "hang-blocking"}})});
  ASSERT_EQ(child.read_line(std::chrono::seconds(10)), "waiting for Ctrl+C");
  const auto sent = std::chrono::steady_clock::now();
  child.kill(SIGINT);
  EXPECT_EQ(child.wait(), -1) << "the process must end by SIGINT, not with an exit status";
  // The worker sleeps for 30 s; the shut-down gives it one second.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
}

}  // namespace
}  // namespace ovix::test
