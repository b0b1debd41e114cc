// `ovix device list`, `device reboot` and `device set-ip` as a user runs them, with the real
// broadcast discovery: ovix in one network namespace, ovix-sim in another, joined by a veth
// pair on a 10.x.y.0/24 network that the test makes (and deletes). Needs `ip` and network
// namespaces (support/netns.hpp); skipped with a message otherwise. No traffic touches the
// machine's own interfaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_run.hpp"
#include "support/terminal_text.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNet = "10.203.7";
const std::string kDevice = std::string(kNet) + ".2:7400";

class DeviceNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = namespace_pair_for_test(kNet, why);
    if (!pair_) GTEST_SKIP() << why;
  }

  /// Starts ovix-sim in namespace b at `bind`, answering broadcast discovery on port 50000.
  void start_device(const std::string& kind, const std::string& sn, const std::string& bind,
                    std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"netns",
                                     "exec",
                                     pair_->b(),
                                     (bin_dir() / "ovix-sim").string(),
                                     "--kind",
                                     kind,
                                     "--sn",
                                     sn,
                                     "--bind",
                                     bind,
                                     "--discovery-bind",
                                     "0.0.0.0:50000",
                                     "--reboot-ms",
                                     "2100"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<Child>(pair_->ip(), args);
    ready_ = sim_->read_line(10s).value_or("");
  }

  /// Runs ovix (or `program`, the test build) in namespace a with its own HOME, and `extra`,
  /// in an otherwise empty environment.
  RunResult ovix_in_a(const std::vector<std::string>& args, const std::string& program = "ovix",
                      std::map<std::string, std::optional<std::string>> extra = {}) {
    std::vector<std::string> full = {"netns", "exec", pair_->a(), (bin_dir() / program).string()};
    full.insert(full.end(), args.begin(), args.end());
    RunOptions options;
    extra.try_emplace("NO_COLOR", "1");
    extra.try_emplace("TERM", "dumb");
    options.env = ovix_env(home_, std::move(extra));
    options.timeout = 90s;
    return run_program(pair_->ip(), full, options);
  }

  /// Reads the device's trace until a line holds `needle`; false when none does in `limit`.
  bool sim_saw(const std::string& needle, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
      const auto line =
          sim_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
      if (!line) return false;
      if (line->find(needle) != std::string::npos) return true;
    }
    return false;
  }

  /// A second device in namespace b.
  std::string start_second_device(const std::string& kind, const std::string& sn,
                                  const std::string& bind) {
    std::vector<std::string> args = {"netns",
                                     "exec",
                                     pair_->b(),
                                     (bin_dir() / "ovix-sim").string(),
                                     "--kind",
                                     kind,
                                     "--sn",
                                     sn,
                                     "--bind",
                                     bind,
                                     "--discovery-bind",
                                     "0.0.0.0:50000"};
    second_ = std::make_unique<Child>(pair_->ip(), args);
    return second_->read_line(10s).value_or("");
  }

  std::unique_ptr<NamespacePair> pair_;
  std::unique_ptr<Child> sim_;
  std::unique_ptr<Child> second_;
  std::string ready_;
  TempDir home_;
};

TEST_F(DeviceNetns, VizOnTheLanWarnsAndReportsTheLanAddress) {
  // Namespace a's default route leads through its private address, which --lan serves on.
  ASSERT_EQ(run_program(pair_->ip(), {"-n", pair_->a(), "route", "add", "default", "via",
                                      std::string(kNet) + ".2"})
                .exit_code,
            0);
  start_device("hand2", "ZH2K000000000031", kDevice);
  ASSERT_NE(ready_.find("\"address\":\"" + kDevice + "\""), std::string::npos) << ready_;
  const auto err = home_.path() / "viz-stderr.txt";
  RunOptions options;
  options.env = ovix_env(home_, {{"NO_COLOR", "1"}, {"TERM", "dumb"}});
  options.stderr_file = err;
  Child viz(pair_->ip(),
            {"netns", "exec", pair_->a(), (bin_dir() / "ovix").string(), "--address", kDevice,
             "--json", "viz", "--no-open", "--no-zero", "--lan"},
            options);
  std::string doc;
  for (int i = 0; i < 20; ++i) {
    auto line = viz.read_line(20s);
    if (!line) break;
    doc += *line + "\n";
    if (*line == "}") break;
  }
  EXPECT_NE(doc.find("\"url\": \"http://" + std::string(kNet) + ".1:"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"lan\": true"), std::string::npos) << doc;
  std::string text;
  for (int i = 0; i < 200 && text.find("Press Ctrl+C to stop.") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(err);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  viz.kill(SIGINT);
  EXPECT_EQ(viz.wait(), -1);
  EXPECT_NE(text.find("warning: LAN access has no authentication or TLS; use a trusted network "
                      "only.\nPress Ctrl+C "
                      "to stop.\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("token="), std::string::npos)
      << "the token is never printed on standard error with --json";
}

TEST_F(DeviceNetns, ListByScanClassifiesProbesAndSuggests) {
  start_device("glove", "ZG1K000000000021", kDevice);
  ASSERT_NE(ready_.find("\"address\":\"" + kDevice + "\""), std::string::npos) << ready_;
  const RunResult r = ovix_in_a({"--jsonl", "device", "list", "--timeout", "3"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(
      R"({"devices":[{"name":null,"sn":"ZG1K000000000021","device_type":"ovix_glove","handedness":"right",)"
      R"("address":"udp://)" +
      kDevice + R"(","transport":"udp","status":"reachable","firmware_version":"2.8.0",)"))
      << r.out;
  EXPECT_EQ(r.out.find("\"next\""), std::string::npos) << r.out;  // reachable, nothing to suggest

  // Selected by --sn, in the human table.
  const RunResult human =
      ovix_in_a({"device", "list", "--sn", "ZG1K000000000021", "--timeout", "3"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_NE(human.out.find("│ > ┆ ZG1K000000000021 ┆ ovix_glove"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("┆ reachable │"), std::string::npos) << human.out;
}

TEST_F(DeviceNetns, TwoDevicesOnOneAddressAreBothInConflict) {
  start_device("glove", "ZG1K000000000028", kDevice, {"--reboot-ms", "1000"});
  ASSERT_FALSE(ready_.empty());
  ASSERT_FALSE(
      start_second_device("hand2", "ZH2J000000000029", std::string(kNet) + ".2:7401").empty());
  const RunResult all = ovix_in_a({"--jsonl", "device", "list", "--timeout", "3"});
  ASSERT_EQ(all.exit_code, 0) << all.out << all.err;
  const std::size_t glove = all.out.find(R"("sn":"ZG1K000000000028")");
  const std::size_t hand = all.out.find(R"("sn":"ZH2J000000000029")");
  ASSERT_NE(glove, std::string::npos) << all.out;
  ASSERT_NE(hand, std::string::npos) << all.out;
  EXPECT_LT(glove, hand) << all.out;  // by serial number
  EXPECT_EQ(all.out.find(R"("status":"reachable")"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find(R"("handedness":"left")"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find(R"("next":"ovix doctor --sn ZG1K000000000028")"), std::string::npos)
      << all.out;

  const RunResult one =
      ovix_in_a({"--jsonl", "device", "list", "--sn", "ZH2J000000000029", "--timeout", "3"});
  EXPECT_EQ(one.exit_code, 3) << one.out;
  EXPECT_NE(
      one.out.find(R"("message":"device ZH2J000000000029 shares its address with another device")"),
      std::string::npos)
      << one.out;
  // The conflict is judged among all found devices; the rows are those of the --sn value.
  EXPECT_TRUE(one.out.starts_with(R"({"devices":[{"name":null,"sn":"ZH2J000000000029")"))
      << one.out;
  EXPECT_NE(one.out.find(R"("status":"conflict","firmware_version")"), std::string::npos)
      << one.out;
  EXPECT_EQ(one.out.find(R"("sn":"ZG1K000000000028")"), std::string::npos) << one.out;
}

TEST_F(DeviceNetns, ADeviceOffTheHostsSubnetIsUnroutable) {
  const std::string other = "10.203.8.2";
  ASSERT_TRUE(pair_->add_address_b(other + "/24")) << pair_->error();
  start_device("glove", "ZG1K000000000022", other + ":7400");
  ASSERT_FALSE(ready_.empty());
  const RunResult r = ovix_in_a({"--jsonl", "device", "list", "--timeout", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(R"("status":"unroutable")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("next":"ovix doctor --sn ZG1K000000000022")"), std::string::npos)
      << r.out;
  const RunResult sn =
      ovix_in_a({"--jsonl", "device", "list", "--sn", "ZG1K000000000022", "--timeout", "2"});
  EXPECT_EQ(sn.exit_code, 4);
  EXPECT_NE(sn.out.find(R"("message":"device ZG1K000000000022 is not on any subnet of this host")"),
            std::string::npos)
      << sn.out;
  // Device operations refuse it before any session, with the host command to add an address.
  const RunResult reboot =
      ovix_in_a({"--jsonl", "device", "reboot", "--sn", "ZG1K000000000022", "-y"});
  EXPECT_EQ(reboot.exit_code, 4) << reboot.out;
  EXPECT_NE(reboot.out.find("host is not on subnet 10.203.8.x"), std::string::npos) << reboot.out;
}

TEST_F(DeviceNetns, RebootComesBack) {
  start_device("hand2", "ZH2K000000000023", kDevice);
  ASSERT_FALSE(ready_.empty());
  const RunResult r = ovix_in_a({"--jsonl", "device", "reboot", "--sn", "ZH2K000000000023", "-y"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(R"({"sn":"ZH2K000000000023","status":"ok","address":")" + kDevice +
                                R"(","duration_s":)"))
      << r.out;
}

TEST_F(DeviceNetns, SetIpMovesTheDeviceAndBack) {
  const std::string moved = std::string(kNet) + ".21";
  ASSERT_TRUE(pair_->add_address_b(moved + "/24")) << pair_->error();
  start_device("glove", "ZG1K000000000024", kDevice);
  ASSERT_FALSE(ready_.empty());
  const RunResult there =
      ovix_in_a({"--jsonl", "device", "set-ip", "--sn", "ZG1K000000000024", moved, "-y"});
  ASSERT_EQ(there.exit_code, 0) << there.out << there.err;
  EXPECT_TRUE(there.out.starts_with(R"({"sn":"ZG1K000000000024","status":"ok","address_before":")" +
                                    kDevice + R"(","address_after":")" + moved +
                                    R"(:7400","duration_s":)"))
      << there.out;
  const RunResult back = ovix_in_a(
      {"--jsonl", "device", "set-ip", "--sn", "ZG1K000000000024", std::string(kNet) + ".2", "-y"});
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_NE(back.out.find(R"("address_after":")" + kDevice + "\""), std::string::npos) << back.out;
}

// `duration_s` is the device's restart as the wait saw it: never shorter than the 1 s the
// device stays silent, and at most a round of the wait (500 ms), its scan (400 ms) and probe
// past it, with room for a busy machine. A new port leaves the old session's close unanswered
// (3.5 s): the wait does not wait for that close before it looks for the device.
TEST_F(DeviceNetns, TheDurationIsTheDevicesRestart) {
  const std::string moved = std::string(kNet) + ".28";
  ASSERT_TRUE(pair_->add_address_b(moved + "/24")) << pair_->error();
  start_device("glove", "ZG1K000000000028", kDevice, {"--reboot-ms", "1000"});
  ASSERT_FALSE(ready_.empty());
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::string sn = "ZG1K000000000028";
  const Case cases[] = {
      {"reboot", {"device", "reboot", "--sn", sn, "-y"}},
      {"new port", {"device", "set-ip", "--sn", sn, std::string(kNet) + ".2:7410", "-y"}},
      {"new address and port", {"device", "set-ip", "--sn", sn, moved + ":7420", "-y"}},
      {"back again", {"device", "set-ip", "--sn", sn, kDevice, "-y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--jsonl"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = ovix_in_a(args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string key = R"("duration_s":)";
    const auto at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out;
    const double seconds = std::stod(r.out.substr(at + key.size()));
    EXPECT_GE(seconds, 1.0) << r.out;
    EXPECT_LE(seconds, 2.9) << r.out;
  }
}

TEST_F(DeviceNetns, SetIpThatDoesNotTakeEffectIsNotBack) {
  const std::string moved = std::string(kNet) + ".22";
  ASSERT_TRUE(pair_->add_address_b(moved + "/24")) << pair_->error();
  start_device("glove", "ZG1K000000000025", kDevice, {"--reboot-to", "old"});
  ASSERT_FALSE(ready_.empty());
  const RunResult r =
      ovix_in_a({"--json", "device", "set-ip", "--sn", "ZG1K000000000025", moved, "-y"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\"message\": \"ZG1K000000000025 came back at its previous address " +
                       kDevice + "; the new address did not take effect\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"reason\": \"not_back\""), std::string::npos) << r.out;
}

// The device never answers again after its reboot, so any wait runs out with the same outcome:
// the test build of the program waits 6 s instead of the program's 60 s.
TEST_F(DeviceNetns, RebootNotBackGivesTheLastSighting) {
  start_device("hand2", "ZH2K000000000027", kDevice, {"--reboot-to", "never"});
  ASSERT_FALSE(ready_.empty());
  const RunResult r = ovix_in_a({"--json", "device", "reboot", "--sn", "ZH2K000000000027", "-y"},
                                "ovix-test-hooks", {{"OVIX_TEST_REBOOT_WAIT_MS", "6000"}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\"message\": \"ZH2K000000000027 did not come back in time; last seen: no "
                       "answer since the reboot\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"reason\": \"not_back\""), std::string::npos) << r.out;
}

TEST_F(DeviceNetns, SetIpWithoutRebootOnlyWrites) {
  start_device("glove", "ZG1K000000000026", kDevice);
  ASSERT_FALSE(ready_.empty());
  const RunResult r = ovix_in_a({"--jsonl", "device", "set-ip", "--sn", "ZG1K000000000026",
                                 std::string(kNet) + ".23:7410", "--no-reboot"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, R"({"sn":"ZG1K000000000026","status":"written","address_before":")" + kDevice +
                       R"(","address_after":")" + std::string(kNet) +
                       R"(.23:7410","duration_s":null,"note":null})"
                       "\n");
  const RunResult taken = ovix_in_a(
      {"--jsonl", "device", "set-ip", "--sn", "ZG1K000000000026", std::string(kNet) + ".1", "-y"});
  EXPECT_EQ(taken.exit_code, 2)
      << taken.out;  // not on the list of found devices, but the host's own
  EXPECT_NE(taken.out.find("is an address of this host"), std::string::npos) << taken.out;
}

// `doctor` without selectors scans, puts the scan's judgement in the "Generic" section and
// diagnoses every device it found; with nothing found, no device could be diagnosed.
TEST_F(DeviceNetns, DoctorWithoutSelectorsDiagnosesWhatTheScanFinds) {
  const std::map<std::string, std::optional<std::string>> no_programs = {
      {"PATH", home_.path().string()}};
  const RunResult none = ovix_in_a({"--json", "doctor"}, "ovix", no_programs);
  EXPECT_EQ(none.exit_code, 1) << none.out << none.err;
  EXPECT_NE(none.out.find("\"label\": \"Generic\""), std::string::npos) << none.out;
  EXPECT_NE(none.out.find("\"id\": \"device_discovery\""), std::string::npos) << none.out;
  const RunResult human = ovix_in_a({"doctor"}, "ovix", no_programs);
  EXPECT_EQ(human.exit_code, 1) << human.err;
  EXPECT_NE(human.out.find("══════ Generic ══════"), std::string::npos) << human.out;
  EXPECT_NE(human.err.find("no device could be diagnosed"), std::string::npos) << human.err;

  start_device("glove", "ZG1K000000000030", kDevice, {"--device-layer"});
  ASSERT_FALSE(ready_.empty());
  const RunResult r = ovix_in_a({"--json", "doctor"}, "ovix", no_programs);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto generic = r.out.find("\"label\": \"Generic\"");
  const auto glove = r.out.find("\"label\": \"ovix_glove: ZG1K000000000030\"");
  ASSERT_NE(generic, std::string::npos) << r.out;
  ASSERT_NE(glove, std::string::npos) << r.out;
  EXPECT_LT(generic, glove);
  EXPECT_NE(r.out.find("\"scanned_device_count\": 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"id\": \"emf_disconnect\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"id\": \"env_network_ov"), std::string::npos) << r.out;  // the veth end
}

// calib hand-model on a terminal without selectors: the glove scan, then the choice among the
// gloves found (not the hand) with an Exit item; Exit ends the run as a cancelled prompt.
TEST_F(DeviceNetns, CalibHandModelScansForGlovesAndOffersExit) {
  start_device("glove", "ZG1J000000000023", kDevice);
  ASSERT_FALSE(ready_.empty());
  ASSERT_FALSE(
      start_second_device("hand2", "ZH2J000000000024", std::string(kNet) + ".2:7401").empty());
  write_named_user(home_);
  TerminalRun t(pair_->ip(),
                {"netns", "exec", pair_->a(), (bin_dir() / "ovix").string(), "calib", "hand-model"},
                ovix_env(home_, {{"NO_COLOR", "1"}, {"TERM", "xterm-256color"}}));
  ASSERT_TRUE(t.read_until("What do you want?", 20s)) << t.raw;
  t.type("\r");  // Continue as alice
  ASSERT_TRUE(t.read_until("Available Devices", 30s)) << t.raw;
  // The device list's own "Exit", not the user menu's above it.
  ASSERT_TRUE(t.read_until("Exit", 5s, t.raw.find("Available Devices"))) << t.raw;
  EXPECT_NE(t.raw.find("Scanning for Ovix Gloves..."), std::string::npos) << t.raw;
  EXPECT_NE(t.raw.find("Device scan complete"), std::string::npos) << t.raw;
  EXPECT_NE(t.raw.find("ZG1J000000000023"), std::string::npos) << t.raw;
  EXPECT_EQ(t.raw.find("ZH2J000000000024"), std::string::npos)
      << "only gloves are offered: " << t.raw;
  // The row's IP column is the address alone; the port is the card's "Address" detail.
  EXPECT_NE(t.raw.find("IP: " + std::string(kNet) + ".2"), std::string::npos) << t.raw;
  EXPECT_EQ(t.raw.find("IP: " + kDevice), std::string::npos) << t.raw;
  const std::size_t chosen = t.raw.size();
  t.type("\x1b[B");
  t.type("\r");
  EXPECT_EQ(t.wait(20s), 130) << t.raw;
  EXPECT_EQ(t.raw.find("Calibration cancelled", chosen), std::string::npos) << t.raw.substr(chosen);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".ovix" / "calibration"))
      << "no session, no attempt";
}

// Ctrl+C typed on the terminal while a command scans for its devices (every answer of the
// device 2 s late) or probes the device it found (its reads 4 s late): the run ends at once as
// interrupted (exit code 130, the operation log's "finished" record), and the step's spinner is
// not left on the terminal's line, whichever thread draws it. Default time-outs.
TEST_F(DeviceNetns, CtrlCOnATerminalWhileScanningOrProbingEndsTheRunAndClearsItsLine) {
  const std::vector<std::string> all_late = {"--reply-delay-ms", "2000"};
  const std::vector<std::string> gets_late = {"--get-delay-ms", "4000"};
  const struct {
    const std::vector<std::string>& sim_args;
    const char* awaited;  // the device's trace line of the wait under way
    std::vector<std::string> args;
    const char* spinner;  // the text the step's spinner shows
  } cases[] = {
      {all_late,
       R"("rx":"0x00")",
       {"logs", "export", "--output", "@/bundle.zip"},
       "scanning devices..."},
      {all_late, R"("rx":"0x00")", {"doctor"}, "scanning devices..."},
      {all_late, R"("rx":"0x00")", {"device", "list"}, "scanning devices..."},
      {gets_late, R"("rx":"0x20")", {"device", "list"}, "probing 1 device(s)..."},
      // After "Continue as alice".
      {all_late, R"("rx":"0x00")", {"calib", "hand-model"}, "Scanning for Ovix Gloves..."},
  };
  for (const auto& c : cases) {
    std::string label = c.spinner;
    for (const std::string& arg : c.args) label += " " + arg;
    SCOPED_TRACE(label);
    std::vector<std::string> sim_args = c.sim_args;
    sim_args.push_back("--trace");
    sim_.reset();
    const bool calib = c.args.front() == "calib";  // it scans for gloves
    start_device(calib ? "glove" : "hand2", calib ? "ZG1J000000000057" : "ZH2K000000000057",
                 kDevice, sim_args);
    ASSERT_FALSE(ready_.empty());
    TempDir home;
    write_named_user(home);
    const auto logs = home.path() / "logs";
    std::vector<std::string> args = {"netns", "exec", pair_->a(), (bin_dir() / "ovix").string()};
    for (const std::string& arg : c.args) {
      args.push_back(arg.starts_with("@/") ? (home.path() / arg.substr(2)).string() : arg);
    }
    TerminalRun t(pair_->ip(), args,
                  ovix_env(home, {{"NO_COLOR", "1"},
                                  {"TERM", "xterm-256color"},
                                  {"OVIX_CLI_LOGS_DIR", logs.string()}}));
    if (calib) {
      ASSERT_TRUE(t.read_until("What do you want?", 20s)) << t.raw;
      t.type("\r");
    }
    ASSERT_TRUE(sim_saw(c.awaited, 20s)) << "the run never got there: " << t.raw;
    ASSERT_TRUE(t.read_until(c.spinner, 5s)) << t.raw;
    std::this_thread::sleep_for(300ms);
    const auto typed = std::chrono::steady_clock::now();
    t.type("\x03");
    EXPECT_EQ(t.wait(10s), 130) << t.raw;
    const auto took = std::chrono::steady_clock::now() - typed;
    EXPECT_LT(took, 300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
    (void)t.read([](const std::string&) { return false; }, 300ms);  // what it wrote last
    // The spinner's last drawing is erased ("\r", then erase below) after its last frame.
    const std::size_t frame = t.raw.rfind(c.spinner);
    ASSERT_NE(frame, std::string::npos) << t.raw;
    EXPECT_NE(t.raw.find("\r\x1b[J", frame), std::string::npos)
        << "the spinner stays on the line: " << t.raw.substr(frame);
    const std::string op_log = operation_log(logs);
    EXPECT_NE(op_log.find("\"phase\":\"finished\""), std::string::npos) << op_log;
    EXPECT_NE(op_log.find("\"exit_code\":130"), std::string::npos) << op_log;
    EXPECT_FALSE(std::filesystem::exists(home.path() / "bundle.zip"));
  }
}

// Ctrl+C typed while device reboot sends its request and closes the session (the device, going
// down, answers neither at once: the step lasts seconds), or while it waits for the device to
// come back (it never does; or it is back and the wait's round scans for it, or probes it and
// its joints never report, which keeps a probe 2 s): the run ends at once as interrupted (exit
// code 130, the operation log's "finished" record), the step's spinner is cleared, and a
// probe's session is ended on the device. Default time-outs.
TEST_F(DeviceNetns, CtrlCWhileADeviceRebootsEndsTheRunAtOnce) {
  const std::vector<std::string> never_back = {"--reboot-to", "never"};
  const std::vector<std::string> back = {"--trace"};
  const std::vector<std::string> back_mute = {"--trace", "--streams-silent-after", "0"};
  const struct {
    const char* what;
    const std::vector<std::string>& sim_args;
    const char* shown;                 // the step's spinner
    std::vector<const char*> awaited;  // the device's trace lines of the round, in order
    std::chrono::milliseconds after;   // Ctrl+C this long after the spinner, or the last of those
    bool closes;                       // the round's session is ended on the device
    bool colour = false;               // a colour terminal (else NO_COLOR)
    std::vector<std::string> command = {"device", "reboot", "-y"};
  } cases[] = {
      {"rebooting", never_back, "rebooting ZH2K000000000059...", {}, 300ms, false},
      {"never back", never_back, "waiting for ZH2K000000000059", {}, 1200ms, false},
      {"back, a round's scan",
       back,
       "waiting for ZH2K000000000059",
       {R"("back":)", R"("rx":"0x00")"},
       50ms,
       false},
      {"back, a round's probe",
       back_mute,
       "waiting for ZH2K000000000059",
       {R"("back":)", R"("rx":"0x32")"},
       300ms,
       true},
      {"rebooting, colour on", never_back, "rebooting ZH2K000000000059...", {}, 300ms, false, true},
      {"never back, colour on",
       never_back,
       "waiting for ZH2K000000000059",
       {},
       1200ms,
       false,
       true},
      {"set-ip never back, colour on",
       never_back,
       "waiting for ZH2K000000000059",
       {},
       1200ms,
       false,
       true,
       {"device", "set-ip", std::string(kNet) + ".31", "-y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_.reset();
    start_device("hand2", "ZH2K000000000059", kDevice, c.sim_args);
    ASSERT_FALSE(ready_.empty());
    TempDir home;
    const auto logs = home.path() / "logs";
    std::vector<std::string> args = {
        "netns", "exec", pair_->a(), (bin_dir() / "ovix").string(), "--sn", "ZH2K000000000059"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto env = ovix_env(home, {{"TERM", "xterm-256color"}, {"OVIX_CLI_LOGS_DIR", logs.string()}});
    if (!c.colour) env["NO_COLOR"] = "1";
    TerminalRun t(pair_->ip(), args, env);
    ASSERT_TRUE(t.read_until(c.shown, 30s)) << t.raw;
    for (const char* line : c.awaited)
      ASSERT_TRUE(sim_saw(line, 20s)) << line << " never came: " << t.raw;
    (void)t.read([](const std::string&) { return false; }, c.after);
    const auto typed = std::chrono::steady_clock::now();
    t.type("\x03");
    EXPECT_EQ(t.wait(15s), 130) << t.raw;
    const auto took = std::chrono::steady_clock::now() - typed;
    EXPECT_LT(took, 300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
    if (c.closes) {
      EXPECT_TRUE(sim_saw(R"("rx":"0x06")", 2s)) << "the probe's session was left on the device";
    }
    (void)t.read([](const std::string&) { return false; }, 300ms);
    const std::size_t frame = t.raw.rfind(c.shown);
    ASSERT_NE(frame, std::string::npos) << t.raw;
    EXPECT_NE(t.raw.find("\r\x1b[J", frame), std::string::npos)
        << "the spinner stays on the line: " << t.raw.substr(frame);
    EXPECT_EQ(screen_fault(t.raw), "");
    EXPECT_EQ(t.raw.find("\x1b[38;") != std::string::npos, c.colour)
        << "styled exactly with colour on: " << t.raw;
    const std::string op_log = operation_log(logs);
    EXPECT_NE(op_log.find("\"phase\":\"finished\""), std::string::npos) << op_log;
    EXPECT_NE(op_log.find("\"exit_code\":130"), std::string::npos) << op_log;
  }
}

}  // namespace
}  // namespace ovix::test
