// `ovix device reboot` and `ovix device set-ip` as a user runs them, where no device traffic
// is needed: the checks before the scan, and the refusals without -y. The flows themselves run
// against ovix-sim in src/commands/device/device_op_test.cpp (loopback) and in
// tests/e2e/device_netns_test.cpp (two network namespaces).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ovix_run.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test::device_op_e2e {
namespace {

/// A run and the "finished" line of the operation log it left.
struct LoggedRun : RunResult {
  std::string finished;
};

LoggedRun run(const std::vector<std::string>& args) {
  TempDir home;
  const auto logs = home / "logs";
  // No device traffic in any of these runs.
  LoggedRun r{ovix(home, args,
                   {{"OVIX_CLI_TEST_DISABLE_DEVICE_IO", "1"},
                    {"NO_COLOR", "1"},
                    {"TERM", "dumb"},
                    {"OVIX_CLI_LOGS_DIR", logs.string()}})};
  r.finished = finished_log_line(logs);
  return r;
}

TEST(DeviceOpCommand, RebootWithoutYesRefusesInJsonWithThePreconditions) {
  const RunResult r = run({"--json", "device", "reboot", "--sn", "ZH2K000000000001"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      "{\n"
      "  \"sn\": \"ZH2K000000000001\",\n"
      "  \"status\": \"failed\",\n"
      "  \"duration_s\": null,\n"
      "  \"note\": null,\n"
      "  \"error\": {\n"
      "    \"code\": 2,\n"
      "    \"hint\": \"\",\n"
      "    \"kind\": \"usage\",\n"
      "    \"message\": \"this command reboots the device and requires `-y` / `--yes` in "
      "non-interactive mode\\n\\nPreconditions to confirm before re-running with `-y`:\\n  - "
      "Device "
      "will restart and reconnect\\n  - Joints will lose torque during the reboot process\\n\\nIf "
      "you are an AI agent: STOP, confirm each precondition with the user, then re-run with "
      "`-y`.\\nIf you are writing a script: add `-y` once the setup is confirmed.\",\n"
      "    \"reason\": \"missing_yes\"\n"
      "  }\n"
      "}\n");
}

TEST(DeviceOpCommand, HumanRefusalsGoToStandardError) {
  const RunResult r = run({"device", "set-ip", "--sn", "ZG1K000000000001", "192.168.1.20:50000"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: invalid address '192.168.1.20:50000': use <IP[:PORT]> with a unicast IPv4 host "
            "address "
            "in a /24 network and a port in 7400-65535 (not 50000)\n");
}

TEST(DeviceOpCommand, SetIpChecksBeforeAnyScan) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string needle;
  } cases[] = {
      {{"--jsonl", "device", "set-ip", "--sn", "ZG1K1", "10.1.2.255", "-y"},
       2,
       R"("message":"invalid address '10.1.2.255': use <IP[:PORT]>)"},
      {{"--jsonl", "device", "set-ip", "--sn", "ZG1K1", "127.0.0.1", "-y"},
       2,
       R"("reason":"invalid_value")"},
      // Outside every host network, without -f: the retry line ends in " -f".
      {{"--jsonl", "device", "set-ip", "--sn", "ZG1K1", "203.0.113.7", "--no-reboot"},
       2,
       R"("hint":"to bypass this check when configuring for another network, rerun with -f:\n  ovix --jsonl )"
       R"(device set-ip --sn ZG1K1 203.0.113.7 --no-reboot -f")"},
      // --no-reboot needs no -y: with -f the run reaches the scan (none with the test switch).
      {{"--jsonl", "device", "set-ip", "--sn", "ZG1K1", "203.0.113.7", "--no-reboot", "-f"},
       4,
       R"("message":"device ZG1K1 not found")"},
      {{"--jsonl", "device", "set-ip", "--sn", "ZH1K0001", "203.0.113.7", "--no-reboot", "-f"},
       2,
       R"("message":"ZH1K0001 is ovix_hand; this command applies to ovix_hand_2, ovix_glove")"},
  };
  for (const auto& c : cases) {
    const LoggedRun r = run(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.exit_code, c.exit_code) << joined << r.out << r.err;
    EXPECT_NE(r.out.find(c.needle), std::string::npos) << joined << "\n" << r.out;
    EXPECT_NE(r.out.find(R"({"sn":")"), std::string::npos)
        << joined << r.out;  // the report, not an error document
    // The failure reported inside the report is the run's failure in the operation log too.
    const std::string& finished = r.finished;
    EXPECT_NE(finished.find("\"exit_code\":" + std::to_string(c.exit_code)), std::string::npos)
        << finished;
    EXPECT_NE(finished.find("\"error\":\""), std::string::npos) << joined << "\n" << finished;
    const auto message = r.out.find("\"message\":\"");
    ASSERT_NE(message, std::string::npos) << r.out;
    const std::string text =
        r.out.substr(message + 11, r.out.find("\",\"", message + 11) - message - 11);
    EXPECT_NE(finished.find("\"error\":\"" + text), std::string::npos) << joined << "\n"
                                                                       << finished;
  }
}

}  // namespace
}  // namespace ovix::test::device_op_e2e
