// `ovix device list` and the device selectors, run as a user runs them, against ovix-sim on a
// free loopback port. Each run has its own HOME and an otherwise empty environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_run.hpp"
#include "support/terminal_text.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

// Shared by the simulator's start and the expected rows. It has 16 characters, the width the table
// test's header line expects for the SN column, so a serial of another length changes that
// header's padding too.
constexpr const char* kHandSn = "ZH2K000000000001";

// Runs the CLI once in a HOME that is deleted on return, so nothing a run stores reaches the next
// one and a caller can't look at its files afterwards.
RunResult run(const std::vector<std::string>& args,
              std::map<std::string, std::optional<std::string>> env = {}) {
  TempDir home;
  // `try_emplace` leaves a key that is already there alone, so a caller's own NO_COLOR or TERM
  // wins over these defaults for plain output.
  env.try_emplace("NO_COLOR", "1");
  env.try_emplace("TERM", "dumb");
  return ovix(home, args, std::move(env));
}

// GoogleTest builds a new fixture for each test, so each one talks to its own simulator, which
// lives in `sim_` until the test body is over.
class DeviceListAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = start_sim("hand2", {"--sn", kHandSn, "--fw", "3.2.1"});
    // A fatal failure in `SetUp` keeps the test body from running, so no command line is built
    // from an empty address.
    ASSERT_FALSE(sim_.address.empty()) << "ovix-sim did not start";
  }
  SimDevice sim_;
};

TEST_F(DeviceListAddress, HumanTableShowsTheAnsweringDevice) {
  const RunResult r = run({"device", "list", "--address", "udp://" + sim_.address});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // "right" is padded to the ten letters of "Handedness". The row is cut after the address, whose
  // length varies with the port's digits; the padding behind it can't be written down here, so the
  // last two columns are checked on their own below.
  const std::string row =
      std::string("│ ") + kHandSn + " ┆ ovix_hand_2 ┆ right      ┆ udp://" + sim_.address;
  EXPECT_TRUE(r.out.starts_with("found 1 device(s)\n┌")) << r.out;
  EXPECT_NE(r.out.find("│ SN               ┆ Device Type ┆ Handedness ┆ Address"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(row), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("┆ 3.2.1    ┆ reachable │"), std::string::npos) << r.out;
}

// On a terminal of 40 columns, colour off and on: the warning of the probe's release starts a
// line of its own (the spinner taken off its line first), and the table's narrow columns keep
// their headers' words whole.
TEST_F(DeviceListAddress, OnANarrowTerminal) {
  for (const bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "colour on" : "colour off");
    TempDir home;
    // Built here rather than through `run`, whose NO_COLOR and TERM=dumb would rule out the
    // coloured round and the terminal under test.
    auto env = ovix_env(home, {{"TERM", "xterm-256color"}});
    if (!colour) env["NO_COLOR"] = "1";
    TerminalRun t(bin_dir() / "ovix", {"device", "list", "--address", "udp://" + sim_.address}, env,
                  40, 40);
    ASSERT_EQ(t.wait(20s), 0) << t.raw;
    EXPECT_EQ(screen_fault(t.raw), "");
    const std::size_t text = t.raw.find("probe cleanup completed locally");
    ASSERT_NE(text, std::string::npos) << t.raw;
    // Searching backwards from the message's text finds the "warning:" label nearest before it,
    // even when another warning was printed earlier.
    const std::size_t warning = t.raw.rfind("warning:", text);
    ASSERT_NE(warning, std::string::npos) << t.raw;
    // What stands on the warning's line before it, once the terminal has applied the clears.
    const std::string before = t.raw.substr(0, warning);
    // With no newline before the warning, it is on the first line of the output and everything
    // before it counts.
    const std::size_t line = before.rfind('\n');
    std::string rest = before.substr(line == std::string::npos ? 0 : line + 1);
    // ESC [ J is three bytes long, hence the 3. A spinner frame followed by a carriage return and
    // this clear leaves an empty rest; text written after the last clear stays and fails the
    // check. Colour codes may still precede the label, so styles are stripped before comparing.
    const std::size_t cleared = rest.rfind("\x1b[J");
    if (cleared != std::string::npos) rest = rest.substr(cleared + 3);
    EXPECT_EQ(without_styles(rest), "") << "the warning shares a line: " << t.raw;
    const std::string screen = without_styles(t.raw);
    // The spaces on both sides are part of the match: a title broken across two lines, such as
    // "Handed" and "ness", is not found.
    for (const char* title : {"Handedness", "Address", "Firmware", "Status"}) {
      EXPECT_NE(screen.find(std::string(" ") + title + " "), std::string::npos) << title << "\n"
                                                                                << screen;
    }
  }
}

TEST_F(DeviceListAddress, JsonRowCarriesEveryField) {
  const RunResult r = run({"--jsonl", "device", "list", "--address", sim_.address});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            std::string(R"({"devices":[{"name":null,"sn":")") + kHandSn +
                R"(","device_type":"ovix_hand_2","handedness":"right","address":"udp://)" +
                sim_.address +
                R"(","transport":"udp","status":"reachable","firmware_version":"3.2.1",)"
                R"("firmware_latest":null,"channel":null,"selected":false,"last_seen":null}]})"
                "\n");
}

TEST_F(DeviceListAddress, NoProbeConflictsWithAddressBeforeAnyTraffic) {
  const RunResult human = run({"device", "list", "--no-probe", "--address", sim_.address});
  // Exit code 2 is the usage refusal; an address that doesn't answer gives 4. In human mode the
  // message goes to standard error alone, while with --jsonl standard output still carries a
  // document, with an empty device list beside the error.
  EXPECT_EQ(human.exit_code, 2);
  EXPECT_EQ(human.out, "");
  EXPECT_NE(human.err.find("error: --no-probe cannot be used with --address"), std::string::npos)
      << human.err;
  const RunResult json =
      run({"--jsonl", "device", "list", "--no-probe", "--address", sim_.address});
  EXPECT_EQ(json.exit_code, 2);
  EXPECT_EQ(
      json.out,
      R"({"devices":[],"error":{"code":2,"hint":"","kind":"usage","message":"--no-probe cannot )"
      R"(be used with --address","reason":"conflicting_options"}})"
      "\n");
}

TEST_F(DeviceListAddress, TheProgramUsersBuildIgnoresTheDeviceIoTestSwitch) {
  TempDir home;
  // The simulator's serial number can only be in the output if the probe really went out, which is
  // how the test sees that the switch had no effect.
  const RunResult r =
      run_program(bin_dir() / "ovix", {"--jsonl", "device", "list", "--address", sim_.address},
                  {.env = ovix_env(home, {{"OVIX_CLI_TEST_DISABLE_DEVICE_IO", "1"}})});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("\"sn\":\"") + kHandSn + "\""), std::string::npos) << r.out;
}

TEST(DeviceListNoDevice, SilentAddressIsOfflineOrUnprobedWithTheRow) {
  SimDevice sim = start_sim("glove", {"--never-reply"});
  ASSERT_FALSE(sim.address.empty());
  // The short time-out keeps the wait for a device that never answers brief.
  const RunResult r =
      run({"--json", "device", "list", "--address", sim.address, "--timeout", "0.3"});
  EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
  // No serial number was learned, so `sn` falls back to the address as typed. --json puts a space
  // after each colon, unlike --jsonl, and the strings searched for here must have it.
  EXPECT_NE(r.out.find("\"sn\": \"" + sim.address + "\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"message\": \"no device responded at " + sim.address + "\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"hint\": \"ovix device list --address " + sim.address + " --timeout 20\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"reason\": \"no_response\""), std::string::npos) << r.out;
}

TEST(DeviceListTestSwitch, MockGloveOrNothingWithoutTraffic) {
  const RunResult mock = run({"--jsonl", "device", "list", "--no-probe"},
                             {{"OVIX_CLI_TEST_DISABLE_DEVICE_IO", "mock"}});
  ASSERT_EQ(mock.exit_code, 0) << mock.err;
  // `last_seen` changes from run to run, so the comparison stops at its opening quote and resumes
  // at the closing "Z".
  EXPECT_TRUE(mock.out.starts_with(
      R"({"devices":[{"name":null,"sn":"ZG1K000000000001","device_type":"ovix_glove",)"
      R"("handedness":"right","address":"udp://127.0.0.1:50001","transport":"udp","status":"unroutable",)"
      R"("firmware_version":"1.0.0","firmware_latest":null,"channel":null,"selected":false,"last_seen":")"))
      << mock.out;
  EXPECT_TRUE(mock.out.ends_with("Z\"}]}\n")) << mock.out;

  const RunResult none = run({"device", "list"}, {{"OVIX_CLI_TEST_DISABLE_DEVICE_IO", ""}});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "found 0 device(s)\n");

  const RunResult address = run({"--jsonl", "device", "list", "--address", "127.0.0.1:9"},
                                {{"OVIX_CLI_TEST_DISABLE_DEVICE_IO", "1"}});
  EXPECT_EQ(address.exit_code, 4);
  // Unlike a refused option, an address without an answer keeps its row, marked offline, next to
  // the error.
  EXPECT_EQ(
      address.out,
      R"({"devices":[{"name":null,"sn":"127.0.0.1:9","device_type":null,"handedness":null,)"
      R"("address":"udp://127.0.0.1:9","transport":"udp","status":"offline","firmware_version":null,)"
      R"("firmware_latest":null,"channel":null,"selected":false,"last_seen":null}],)"
      R"("error":{"code":4,"hint":"ovix device list","kind":"unavailable","message":"no device )"
      R"(responded at 127.0.0.1:9","reason":"no_response"}})"
      "\n");
}

TEST(DeviceSelectors, RefusalsBeforeAnyDeviceTraffic) {
  // Each row is one refusal at the command line. Among the edges covered: a serial number of
  // blanks counts as empty, and a time-out of exactly 0 is already out of range.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  } cases[] = {
      {{"device", "list", "--sn", "ZH2K1", "--address", "127.0.0.1:9"},
       2,
       "--sn, --address, and --handedness/--type cannot be used together"},
      {{"device", "list", "--sn", "   "}, 2, "--sn cannot be empty"},
      {{"device", "list", "--address", "zenoh://ZH2K1"},
       2,
       "invalid value 'zenoh://ZH2K1' for --address: use --sn for synthetic zenoh://<SN> "
       "addresses; use <IP:PORT> or udp://<IP:PORT> for network endpoints"},
      {{"device", "list", "--address", "[::1]:7400"},
       2,
       "invalid value '[::1]:7400' for --address: expected IPv4 <IP:PORT> or udp://<IP:PORT>"},
      {{"device", "list", "--type", "ovix_hand"},
       2,
       "invalid value 'ovix_hand' for --type: expected ovix_glove, ovix_hand_2, simulated_hand"},
      {{"device", "list", "--timeout", "0"},
       2,
       "invalid value '0' for --timeout: expected a finite number greater than 0"},
      {{"device", "reboot", "-y"}, 2, "this command requires --sn"},
      {{"device", "reboot", "--sn", "ZH2K1", "--address", "127.0.0.1:9", "-y"},
       2,
       "this command does not accept --address"},
      {{"device", "list", "--sn", "ZH2K1", "--sn", "ZH2K2"},
       2,
       "--sn can only be given once for this command"},
  };
  for (const auto& c : cases) {
    // With the switch set, a row whose refusal stops working fails on its exit code or message
    // instead of searching the network for devices, which matters for the `reboot -y` rows.
    const RunResult r = run(c.args, {{"OVIX_CLI_TEST_DISABLE_DEVICE_IO", "1"}});
    // The joined arguments name the failing row; the checks are not fatal, so the rows after it
    // still run.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.exit_code, c.exit_code) << joined << r.err;
    EXPECT_NE(r.err.find("error: " + c.message), std::string::npos) << joined << "\n" << r.err;
  }
}

}  // namespace
}  // namespace ovix::test
