// A hand and a glove on USB serial links, as a user with several terminals meets them: the
// simulated devices serve pseudo-terminals that the programs see as the family's ports
// /dev/ttyACM0 and /dev/ttyACM1 (a /dev and /sys/class/tty of the test's own, in mount and
// network namespaces that only this test's programs share). One process streams from each
// device while other processes list, read and diagnose them: the holders lose no frame and log
// no link fault, the others reach the devices through the holders' shares, and each port is free
// for the next process after every kind of end. A user who may not open a port is told which
// port and why. Needs root (namespaces) and `ip`; skipped with a message otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text/split.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/netns.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"
#include "support/usb_namespace.hpp"

namespace ovix::test {
namespace usb_link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHand = "ZH2K000000000081";
constexpr const char* kGlove = "ZG1K000000000082";
constexpr int kHandFrames = 1500;
constexpr int kGloveFrames = 600;

class UsbLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mount and network namespaces need root";
    if (!find_ip_program()) GTEST_SKIP() << "the ip program is not installed";
  }

  /// Starts both simulated devices on terminals and shows them as the family's ports; false
  /// (and a failure) when that cannot be done. In the namespaces' thread.
  bool start_devices() {
    hand_ = start_sim("hand2", {"--pty", "--sn", kHand});
    glove_ = start_sim("glove", {"--pty", "--sn", kGlove});
    EXPECT_FALSE(hand_.address.empty()) << "the simulated hand did not start";
    EXPECT_FALSE(glove_.address.empty()) << "the simulated glove did not start";
    if (hand_.address.empty() || glove_.address.empty()) return false;
    view_ =
        std::make_unique<UsbPortsView>(work_.path(), std::vector{hand_.address, glove_.address});
    EXPECT_TRUE(view_->made()) << view_->error();
    return view_->made();
  }

  static std::map<std::string, std::optional<std::string>> env_of(
      const TempDir& home, std::map<std::string, std::optional<std::string>> extra = {}) {
    extra.emplace("NO_COLOR", "1");
    extra.emplace("TERM", "dumb");
    return ovix_env(home, std::move(extra));
  }

  /// `ovix args` running on; standard output to `home`/`tag`.out.txt, standard error to
  /// `tag`.err.txt (files: a reader that lags never holds the program up).
  static std::unique_ptr<Child> start(const TempDir& home, const std::string& tag,
                                      std::vector<std::string> args) {
    RunOptions options;
    options.env = env_of(home);
    options.stdout_to = Stream::File;
    options.stdout_file = home / (tag + ".out.txt");
    options.stderr_file = home / (tag + ".err.txt");
    return std::make_unique<Child>(bin_dir() / "ovix", args, options);
  }

  static RunResult run(const TempDir& home, std::vector<std::string> args) {
    RunOptions options;
    options.env = env_of(home);
    options.timeout = 60s;
    return run_program(bin_dir() / "ovix", args, options);
  }

  /// Waits until `home`/`tag`.out.txt holds a whole line.
  static bool printed_a_line(const TempDir& home, const std::string& tag) {
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      if (read_file(home / (tag + ".out.txt")).find('\n') != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  TempDir work_;  // removed on the test's own thread, outside the namespaces
  SimDevice hand_, glove_;
  std::unique_ptr<UsbPortsView> view_;
};

/// The whole lines of `text` (a last line without its newline is not one yet).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> parts = base::split_on(text, '\n');
  parts.pop_back();  // what follows the last newline
  return parts;
}

/// The frame counter of each line: `header.seq` (joint states) or `sequence` (tactile frames).
std::vector<std::uint64_t> counters_of(const std::string& text) {
  std::vector<std::uint64_t> out;
  for (const auto& line : lines_of(text)) {
    const base::json::Value v = json_value(line);
    const base::json::Value* header = v.find("header");
    const base::json::Value* n = header != nullptr ? header->find("seq") : v.find("sequence");
    out.push_back(n != nullptr && n->is_number() ? n->as_number().as_u64().value_or(0) : 0);
  }
  return out;
}

/// How many times a counter is not its predecessor's plus one (a frame lost, or a stream
/// begun again).
std::size_t breaks_in(const std::vector<std::uint64_t>& counters) {
  std::size_t breaks = 0;
  for (std::size_t i = 1; i < counters.size(); ++i) breaks += counters[i] != counters[i - 1] + 1;
  return breaks;
}

/// The listing's row of `sn`: (address, transport, status), empty texts when it is not listed.
struct Row {
  std::string address, transport, status;
};
Row row_of(const std::string& listing, const std::string& sn) {
  const base::json::Value v = json_value(listing);
  const base::json::Value* devices = v.find("devices");
  if (devices == nullptr || !devices->is_array()) return {};
  for (const auto& d : devices->as_array()) {
    const base::json::Value* s = d.find("sn");
    if (s == nullptr || !s->is_string() || s->as_string() != sn) continue;
    auto text = [&](const char* key) {
      const base::json::Value* f = d.find(key);
      return f != nullptr && f->is_string() ? f->as_string() : std::string();
    };
    return {text("address"), text("transport"), text("status")};
  }
  return {};
}

/// What the SDK log of a holder's home records of a link fault, and whether it wrote a
/// diagnostics-evidence file.
std::string link_faults_in(const TempDir& home) {
  std::string faults;
  const fs::path logs = home / ".ovix" / "logs";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "diagnostics_evidence") faults += "a diagnostics-evidence folder\n";
    if (!name.starts_with("sdk_")) continue;
    const std::string log = read_file(entry.path());
    for (const std::string_view line : lines_of(log)) {
      if (line.find("HostLinkLoss") != std::string::npos ||
          line.find("Heartbeat timeout") != std::string::npos) {
        faults += std::string(line) + "\n";
      }
    }
  }
  return faults;
}

TEST_F(UsbLink, HoldersLoseNothingWhileOthersListReadAndDiagnoseThroughTheirShares) {
  const std::string error = run_in_private_namespaces([&] {
    if (!start_devices()) return;
    const std::string& hand_port = view_->names()[0];
    const std::string& glove_port = view_->names()[1];
    TempDir others;

    // What each device answers when no one holds it: the truth the others are held to.
    const RunResult hand_alone = run(others, {"--jsonl", "get", "handedness", "--sn", kHand});
    const RunResult glove_alone = run(others, {"--jsonl", "get", "handedness", "--sn", kGlove});
    ASSERT_EQ(hand_alone.exit_code, 0) << hand_alone.out << hand_alone.err;
    ASSERT_EQ(glove_alone.exit_code, 0) << glove_alone.out << glove_alone.err;
    // Three reads started at once: each one's scan meets the others' probes of both ports.
    const auto three_at_once = [&](const char* when) {
      std::vector<std::unique_ptr<TempDir>> homes;
      std::vector<std::unique_ptr<Child>> reads;
      for (int i = 0; i < 3; ++i) {
        homes.push_back(std::make_unique<TempDir>());
        reads.push_back(
            start(*homes.back(), "get", {"--jsonl", "get", "handedness", "--sn", kHand}));
      }
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reads[i]->wait(), 0)
            << when << " " << i << ": " << read_file(*homes[i] / "get.out.txt")
            << read_file(*homes[i] / "get.err.txt");
        EXPECT_EQ(read_file(*homes[i] / "get.out.txt"), hand_alone.out) << when << " " << i;
      }
    };
    three_at_once("free");

    TempDir hand_home, glove_home;
    auto hand_holder = start(
        hand_home, "sub",
        {"--jsonl", "sub", "joint_states", "--count", std::to_string(kHandFrames), "--sn", kHand});
    auto glove_holder = start(glove_home, "sub",
                              {"--jsonl", "sub", "glove/tactile", "--count",
                               std::to_string(kGloveFrames), "--sn", kGlove});
    ASSERT_TRUE(printed_a_line(hand_home, "sub")) << read_file(hand_home / "sub.err.txt");
    ASSERT_TRUE(printed_a_line(glove_home, "sub")) << read_file(glove_home / "sub.err.txt");

    for (int i = 0; i < 5; ++i) {
      const RunResult listing = run(others, {"device", "list", "--json"});
      EXPECT_EQ(listing.exit_code, 0) << listing.out << listing.err;
      // Each device is listed once, held: reached through its holder's share.
      for (const char* sn : {kHand, kGlove}) {
        const Row row = row_of(listing.out, sn);
        EXPECT_EQ(row.address, std::string("zenoh://") + sn) << i << "\n" << listing.out;
        EXPECT_EQ(row.transport, "zenoh") << i;
        EXPECT_EQ(row.status, "busy") << i;
      }
      EXPECT_EQ(listing.err.find("could not be opened"), std::string::npos) << listing.err;
      const RunResult hand = run(others, {"--jsonl", "get", "handedness", "--sn", kHand});
      EXPECT_EQ(hand.exit_code, 0) << i << ": " << hand.out << hand.err;
      EXPECT_EQ(hand.out, hand_alone.out) << i;
      const RunResult glove = run(others, {"--jsonl", "get", "handedness", "--sn", kGlove});
      EXPECT_EQ(glove.exit_code, 0) << i << ": " << glove.out << glove.err;
      EXPECT_EQ(glove.out, glove_alone.out) << i;
    }
    three_at_once("held");
    const RunResult doctor = run(others, {"--json", "doctor"});
    EXPECT_NE(doctor.out.find("2 device(s) found, IP checks skipped (no UDP devices)"),
              std::string::npos)
        << doctor.out << doctor.err;
    EXPECT_EQ(doctor.out.find("could not be opened"), std::string::npos) << doctor.out;

    // The holders reach their counts with every frame, and nothing in their logs says that the
    // link failed.
    EXPECT_EQ(hand_holder->wait(), 0) << read_file(hand_home / "sub.err.txt");
    EXPECT_EQ(glove_holder->wait(), 0) << read_file(glove_home / "sub.err.txt");
    const auto hand_counters = counters_of(read_file(hand_home / "sub.out.txt"));
    const auto glove_counters = counters_of(read_file(glove_home / "sub.out.txt"));
    EXPECT_EQ(hand_counters.size(), static_cast<std::size_t>(kHandFrames));
    EXPECT_EQ(glove_counters.size(), static_cast<std::size_t>(kGloveFrames));
    EXPECT_EQ(breaks_in(hand_counters), 0u);
    EXPECT_EQ(breaks_in(glove_counters), 0u);
    EXPECT_EQ(link_faults_in(hand_home), "");
    EXPECT_EQ(link_faults_in(glove_home), "");

    // After each kind of end, the next process opens the port itself.
    struct End {
      const char* name;
      int signal;  // 0: the holder's own count
    };
    for (const End end : {End{"count", 0}, End{"Ctrl+C", SIGINT}, End{"kill -9", SIGKILL}}) {
      if (end.signal != 0) {
        TempDir home;
        auto holder = start(home, "sub", {"--jsonl", "sub", "joint_states", "--sn", kHand});
        ASSERT_TRUE(printed_a_line(home, "sub")) << end.name << read_file(home / "sub.err.txt");
        holder->kill(end.signal);
        ASSERT_TRUE(holder->ended_within(20s)) << end.name;
      }
      const RunResult listing = run(others, {"device", "list", "--json"});
      EXPECT_EQ(listing.exit_code, 0) << end.name << ": " << listing.out << listing.err;
      EXPECT_EQ(row_of(listing.out, kHand).address, hand_port) << end.name << "\n" << listing.out;
      EXPECT_EQ(row_of(listing.out, kHand).transport, "usb") << end.name;
      EXPECT_EQ(row_of(listing.out, kGlove).address, glove_port) << end.name;
    }
  });
  ASSERT_EQ(error, "");
}

TEST_F(UsbLink, APortThisUserMayNotOpenIsNamedWithTheReason) {
  const auto setpriv = fs::path("/usr/bin/setpriv");
  if (!fs::exists(setpriv)) GTEST_SKIP() << "setpriv is not installed";
  const std::string error = run_in_private_namespaces([&] {
    if (!start_devices()) return;
    const std::string& hand_port = view_->names()[0];
    // The terminals are the test's own, with no access for others: "nobody" may not open them.
    struct stat st {};
    ASSERT_EQ(::stat(hand_port.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & (S_IROTH | S_IWOTH), 0u);

    TempDir home, runtime;
    for (const auto& dir : {home.path(), runtime.path()}) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    auto as_nobody = [&](std::vector<std::string> args) {
      std::vector<std::string> full = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                       (bin_dir() / "ovix").string()};
      full.insert(full.end(), args.begin(), args.end());
      RunOptions options;
      options.env = env_of(home, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
      options.timeout = 60s;
      return run_program(setpriv, full, options);
    };
    const std::string named = hand_port + " could not be opened: Permission denied";
    const std::string glove_named = view_->names()[1] + " could not be opened: Permission denied";
    const std::string fix =
        "give this user read and write access to the port: add the user to the group that owns "
        "it (see `ls -l` of the port), then log in again";

    for (const auto& args :
         {std::vector<std::string>{"--jsonl", "get", "handedness", "--sn", kHand},
          std::vector<std::string>{"--jsonl", "sub", "joint_states", "--count", "1", "--sn",
                                   kHand}}) {
      const RunResult r = as_nobody(args);
      EXPECT_EQ(r.exit_code, 4) << args[1] << ": " << r.out << r.err;
      const base::json::Value v = json_value(r.out);
      const base::json::Value* e = v.find("error");
      ASSERT_NE(e, nullptr) << r.out;
      EXPECT_EQ(e->find("reason")->as_string(), "device_not_found");
      EXPECT_EQ(e->find("message")->as_string(),
                "Device not found\n" + named + "\n" + glove_named + "\n💡 " + fix);
    }
    const RunResult listing = as_nobody({"device", "list", "--json"});
    EXPECT_EQ(listing.exit_code, 0) << listing.out << listing.err;
    EXPECT_EQ(row_of(listing.out, kHand).address, "");
    EXPECT_NE(listing.err.find("warning: " + named + "\nwarning: " + glove_named + "\n"),
              std::string::npos)
        << listing.err;
    EXPECT_NE(listing.err.find("hint: " + fix + "\n"), std::string::npos) << listing.err;
    const RunResult doctor = as_nobody({"--json", "doctor"});
    EXPECT_NE(
        doctor.out.find("2 port(s) could not be opened: " + hand_port + " (Permission denied), " +
                        view_->names()[1] + " (Permission denied)"),
        std::string::npos)
        << doctor.out << doctor.err;

    // The device was there all along: its owner reaches it.
    TempDir owner;
    const RunResult read = run(owner, {"--jsonl", "get", "handedness", "--sn", kHand});
    EXPECT_EQ(read.exit_code, 0) << read.out << read.err;
  });
  ASSERT_EQ(error, "");
}

}  // namespace
}  // namespace usb_link
}  // namespace ovix::test
