// `ovix logs dump` as a user runs it: the devices a broadcast scan finds in a network namespace
// of the test's own (ovix-sim answering discovery there), each dumped over its own session into
// the output directory; the report in both forms and its exit codes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "cli/device_io_switch.hpp"
#include "support/netns.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sim/flash_script.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDumpNet = "10.203.45";

std::string dump_file_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t dump_line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class LogsDumpNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = namespace_pair_for_test(kDumpNet, why);
    if (!pair_) GTEST_SKIP() << why;
    script_ = write_sim_flash_script(home_.path());
  }

  /// Starts ovix-sim in namespace b on port `port`, answering broadcast discovery on 50000.
  void start_device(const std::string& kind, const std::string& sn, int port,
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
                                     std::string(kDumpNet) + ".2:" + std::to_string(port),
                                     "--discovery-bind",
                                     "0.0.0.0:50000"};
    args.insert(args.end(), extra.begin(), extra.end());
    sims_.push_back(std::make_unique<Child>(pair_->ip(), args));
    ASSERT_TRUE(sims_.back()->read_line(10s).has_value()) << "the simulator did not start";
  }

  /// Runs ovix in namespace a with the test's HOME, in an otherwise empty environment.
  RunResult ovix_in_a(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"netns", "exec", pair_->a(), (bin_dir() / "ovix").string()};
    full.insert(full.end(), args.begin(), args.end());
    RunOptions options;
    options.env = ovix_env(home_, {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"TZ", "UTC"}});
    options.timeout = 90s;
    return run_program(pair_->ip(), full, options);
  }

  /// The hand whose every snapshot value and flash log reads.
  void start_full_hand(const std::string& sn, int port) {
    start_device("hand2", sn, port,
                 {"--device-layer", "--flash-log", "window", "--flash-records", script_,
                  "--flash-kv", "1:1=12", "--flash-kv", "1:2=300", "--flash-kv", "2:1=0",
                  "--flash-kv", "2:2=1", "--flash-kv", "2:3=0"});
  }

  std::unique_ptr<NamespacePair> pair_;
  std::vector<std::unique_ptr<Child>> sims_;
  TempDir home_;
  TempDir out_;
  std::string script_;
};

TEST_F(LogsDumpNetns, EveryDeviceFoundIsDumpedAndAnUnreachableOneFailsTheRun) {
  start_full_hand("ZH2K000000000080", 7400);
  // Answers the scan, then nothing: its session cannot be opened.
  start_device("glove", "ZG1K000000000081", 7401, {"--silent-after", "1"});
  const fs::path dir = out_.path() / "new" / "dump";
  const RunResult r = ovix_in_a({"--json", "logs", "dump", "--output", dir.string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  std::smatch m;
  const std::regex hand_row(
      "\\{\\s*\"sn\": \"ZH2K000000000080\",\\s*\"status\": \"ok\",\\s*\"device_type\": "
      "\"ovix_hand_2\",\\s*"
      "\"snapshot_path\": \"([^\"]+)\",\\s*\"flash_path\": \"([^\"]+)\",\\s*\"failures\": "
      "0\\s*\\}");
  ASSERT_TRUE(std::regex_search(r.out, m, hand_row)) << r.out;
  const fs::path snapshot = m[1].str();
  const fs::path flash = m[2].str();
  EXPECT_EQ(snapshot.parent_path(), dir);
  EXPECT_TRUE(std::regex_match(snapshot.filename().string(),
                               std::regex("ZH2K000000000080_\\d{8}-\\d{6}_device\\.json")))
      << snapshot;
  EXPECT_EQ(flash.filename().string(),
            snapshot.filename().string().substr(0, snapshot.filename().string().size() - 11) +
                "flash.jsonl");
  const std::regex glove_row(
      "\\{\\s*\"sn\": \"ZG1K000000000081\",\\s*\"status\": \"failed\",\\s*\"device_type\": "
      "\"\",\\s*"
      "\"failures\": 0,\\s*\"error\": \"[^\"]+\"\\s*\\}");
  EXPECT_TRUE(std::regex_search(r.out, glove_row)) << r.out;

  const std::string doc = dump_file_text(snapshot);
  EXPECT_TRUE(
      doc.starts_with("{\n  \"schema_version\": 1,\n  \"device_type\": \"ovix_hand_2\",\n  \"sn\": "
                      "\"ZH2K000000000080\",\n  \"collected_at\": \""))
      << doc;
  EXPECT_NE(doc.find("\"last_reset_reason\": 255,"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"failures\": []"), std::string::npos) << doc;
  const std::string lines = dump_file_text(flash);
  EXPECT_EQ(dump_line_count(lines), 20u);
  EXPECT_TRUE(lines.starts_with(
      "{\"timestamp_ms\":1000,\"level\":\"Trace\",\"target\":\"boot\",\"message\":\"m000"))
      << lines.substr(0, 200);
}

TEST_F(LogsDumpNetns, AUserReadsTheDumpedAndTheUnreachableDevice) {
  // The run above as a user reads it.
  start_full_hand("ZH2K000000000080", 7400);
  start_device("glove", "ZG1K000000000081", 7401, {"--silent-after", "1"});
  const fs::path dir = out_.path() / "new" / "dump";
  const RunResult human = ovix_in_a({"logs", "dump", "-o", dir.string()});
  EXPECT_EQ(human.exit_code, 1) << human.out << human.err;
  EXPECT_TRUE(human.out.starts_with("2 device(s): 1 dumped, 0 skipped, 1 failed\n")) << human.out;
  EXPECT_TRUE(std::regex_search(human.out, std::regex("│ SN\\s+┆ Status\\s+┆ Device Type │")))
      << human.out;
  EXPECT_TRUE(
      std::regex_search(human.out, std::regex("│ ZH2K000000000080 ┆ ok\\s+┆ ovix_hand_2 │")))
      << human.out;
  EXPECT_TRUE(std::regex_search(human.out, std::regex("│ ZG1K000000000081 ┆ failed ┆ -\\s+│")))
      << human.out;
  EXPECT_TRUE(std::regex_search(
      human.out, std::regex("\n- " + dir.string() + "/ZH2K000000000080_[0-9-]+_device\\.json\n- " +
                            dir.string() + "/ZH2K000000000080_[0-9-]+_flash\\.jsonl\n")))
      << human.out;
  EXPECT_NE(human.out.find("\n- ZG1K000000000081: Connection timeout"), std::string::npos)
      << human.out;
}

TEST_F(LogsDumpNetns, AGloveWithoutFlashLogIsSkippedUnlessNamed) {
  start_device("glove", "ZG1K000000000082", 7400);
  const RunResult all = ovix_in_a({"logs", "dump", "--output", out_.path().string()});
  EXPECT_EQ(all.exit_code, 0) << all.out << all.err;
  EXPECT_TRUE(all.out.starts_with("1 device(s): 0 dumped, 1 skipped, 0 failed\n")) << all.out;
  EXPECT_TRUE(
      std::regex_search(all.out, std::regex("│ ZG1K000000000082 ┆ skipped ┆ ovix_glove  │")))
      << all.out;
  EXPECT_EQ(all.out.find("\n- "), std::string::npos) << "no file and no failure line: " << all.out;

  const RunResult named = ovix_in_a(
      {"--json", "--sn", "ZG1K000000000082", "logs", "dump", "--output", out_.path().string()});
  EXPECT_EQ(named.exit_code, 1) << named.out << named.err;
  EXPECT_NE(named.out.find("\"status\": \"failed\""), std::string::npos) << named.out;
  EXPECT_NE(named.out.find("\"error\": \"device does not support flash log export\""),
            std::string::npos)
      << named.out;
  EXPECT_TRUE(fs::is_empty(out_.path())) << "no scratch folder is left behind";
}

TEST_F(LogsDumpNetns, TheHandsSnapshotNamesWhatItCouldNotRead) {
  // A hand without its flash log and key-values, whose communication diagnostics are refused.
  start_device("hand2", "ZH2K000000000083", 7400,
               {"--device-layer", "--refuse-get", "comm_diag/hand"});
  const RunResult r =
      ovix_in_a({"--sn", "ZH2K000000000083", "logs", "dump", "--output", out_.path().string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("1 device(s): 0 dumped, 0 skipped, 1 failed\n")) << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\n- ZH2K000000000083: device does not support flash log export")))
      << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n- (\\S+_device\\.json)\n"))) << r.out;
  const std::string doc = dump_file_text(m[1].str());
  for (const char* field : {"identity.tactile_models", "history.flash_kv.boot_count",
                            "history.flash_kv.upgrade_fail", "comm_diag"}) {
    EXPECT_NE(doc.find(std::string("\"field\": \"") + field + "\""), std::string::npos)
        << field << "\n"
        << doc;
  }
  EXPECT_NE(doc.find("\"comm_diag\": null,"), std::string::npos) << doc;
  EXPECT_NE(
      doc.find("tactile online mask unavailable (comm snapshot never sampled; age_ms == 0xFFFF)"),
      std::string::npos);
}

TEST_F(LogsDumpNetns, NoDeviceFound) {
  const RunResult r = ovix_in_a({"logs", "dump", "--output", out_.path().string()});
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_NE(r.err.find("no device found"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

/// The files of `dir` by their stem (the name up to "_device.json" or "_flash.jsonl"), and
/// every other name under "".
std::map<std::string, std::vector<std::string>> dump_files_by_stem(const fs::path& dir) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::string stem;
    for (const std::string_view end : {"_device.json", "_flash.jsonl"}) {
      if (name.ends_with(end)) stem = name.substr(0, name.size() - end.size());
    }
    out[stem].push_back(name);
  }
  for (auto& [stem, names] : out) std::sort(names.begin(), names.end());
  return out;
}

// A dump killed (SIGKILL) at a device's last moments: with its files whole in their staging
// folder, and with the first of them landed but not the next. Right after the kill the output
// folder shows what the kill left; the next dump into the same folder finishes the device's
// files or drops them, so that each snapshot has its flash log beside it, whole, and nothing
// else is left.
TEST_F(LogsDumpNetns, AKilledDumpLeavesNoDeviceWithOneFileOfTwo) {
  int port = 7400;
  for (const std::string moment : {"staged", "between-files"}) {
    SCOPED_TRACE(moment);
    TempDir out;
    start_full_hand("ZH2K000000000084", port++);
    const fs::path err_file = home_.path() / "killed.txt";
    RunOptions options;
    options.env = ovix_env(home_, {{"NO_COLOR", "1"}, {"OVIX_TEST_PARK_DUMP", moment}});
    options.stderr_file = err_file;
    options.stdout_to = Stream::File;
    options.stdout_file = home_.path() / "killed-out.txt";
    Child killed(pair_->ip(),
                 {"netns", "exec", pair_->a(), (bin_dir() / "ovix-test-hooks").string(), "--json",
                  "logs", "dump", "--output", out.path().string()},
                 options);
    bool parked = false;
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         !parked && std::chrono::steady_clock::now() < end;) {
      parked = dump_file_text(err_file).find("test hook: parked at " + moment) != std::string::npos;
      if (!parked) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(parked) << dump_file_text(err_file);
    killed.kill(SIGKILL);
    killed.wait();
    ASSERT_EQ(killed.term_signal(), SIGKILL);

    // What the kill left: the staging folder, and the snapshot when it had landed.
    auto left = dump_files_by_stem(out.path());
    ASSERT_EQ(left[""].size(), 1u) << "one staging folder";
    EXPECT_TRUE(left[""].front().starts_with(".dump-")) << left[""].front();
    std::string killed_stem;
    if (moment == "between-files") {
      ASSERT_EQ(left.size(), 2u);
      killed_stem = std::next(left.begin())->first;
      EXPECT_EQ(left[killed_stem], std::vector<std::string>{killed_stem + "_device.json"});
    } else {
      EXPECT_EQ(left.size(), 1u) << "nothing landed";
    }

    // The hand keeps the killed run's session until its heartbeat time-out: a fresh one. The
    // next run begins a second after the kill at least, so that its files' stamp (in seconds)
    // is not the killed run's.
    const auto next_at = std::chrono::steady_clock::now() + 1100ms;
    sims_.clear();
    start_full_hand("ZH2K000000000084", port++);
    std::this_thread::sleep_until(next_at);
    const RunResult next = ovix_in_a({"--json", "logs", "dump", "--output", out.path().string()});
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
    auto after = dump_files_by_stem(out.path());
    EXPECT_FALSE(after.contains("")) << "no staging folder is left: " << after[""].front();
    after.erase("");
    // The next dump's own files, and the killed one's whole pair when its publishing had begun.
    EXPECT_EQ(after.size(), moment == "between-files" ? 2u : 1u);
    for (const auto& [stem, names] : after) {
      SCOPED_TRACE(stem);
      EXPECT_EQ(names, (std::vector<std::string>{stem + "_device.json", stem + "_flash.jsonl"}));
      EXPECT_EQ(dump_line_count(dump_file_text(out.path() / (stem + "_flash.jsonl"))), 20u);
      EXPECT_TRUE(dump_file_text(out.path() / (stem + "_device.json"))
                      .starts_with("{\n  \"schema_version\": 1,"));
      if (stem != killed_stem) {
        EXPECT_NE(next.out.find(stem + "_flash.jsonl"), std::string::npos) << next.out;
      }
    }
    if (!killed_stem.empty()) {
      EXPECT_TRUE(after.contains(killed_stem));
    }
    sims_.clear();
  }
}

TEST(LogsDump, AnOutputDirectoryThatCannotBeMadeFailsBeforeAnyDevice) {
  TempDir home;
  TempDir out;
  std::ofstream(out.path() / "file").put('x');
  const RunResult r =
      ovix(home, {"logs", "dump", "--output", (out.path() / "file" / "dump").string()},
           {{cli::kDisableDeviceIoVariable, "1"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("failed to create output directory: Not a directory"), std::string::npos)
      << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

}  // namespace
}  // namespace ovix::test
