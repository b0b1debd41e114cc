// `ovix logs export` and `ovix logs dump` stopped while they read a second-generation hand
// (Ctrl+C, SIGTERM, SIGHUP): in the joint diagnostics frames of its snapshot, whose
// communication summary the simulated hand never samples (the dump waits for further frames),
// in the tactile status queries of a hand that samples it and answers each request late, and
// in its flash log. Each run ends within a second of the signal by that signal, says nothing
// but that it was stopped, leaves no bundle and none of the device's files, and lets go of the
// hand. Against a hand gone silent (SIGSTOP) the run still ends within 1.2 s, and a dump's
// operation log is closed with the signal's code.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "param_e2e.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/sanitizers.hpp"
#include "support/sim/flash_script.hpp"

namespace ovix::test {
namespace logs_stop_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

/// The snapshot's subscription to the joint diagnostics frames.
constexpr const char* kFrames = R"("rx":"0x32")";
/// The flash log export's first request that moves its window.
constexpr const char* kFlashWindow = R"("rx":"0x22")";
/// The snapshot's first tactile status query (of the thumb's module).
constexpr const char* kTactileQuery = R"({"tactile_query_status":"thumb"})";

Env run_env(const TempDir& home, const TempDir& tmp) {
  return ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"TMPDIR", tmp.path().string()}});
}

struct ExportRow {
  int signal = SIGINT;
  /// The hand is stopped (SIGSTOP) before the signal: it answers nothing more.
  bool silent = false;
};

std::ostream& operator<<(std::ostream& out, const ExportRow& row) {
  return out << signal_name(row.signal) << (row.silent ? "_silent" : "");
}

class LogsExportStop : public ::testing::TestWithParam<ExportRow> {};

TEST_P(LogsExportStop, EndsWithinItsLimitInTheSnapshotsFrames) {
  const ExportRow& row = GetParam();
  TempDir home;
  TempDir tmp;
  SimDevice sim = start_hand({"--trace"});
  ASSERT_FALSE(sim.address.empty());
  const fs::path bundle = home / "bundle.zip";
  const fs::path err_file = home / "stderr.txt";
  Child child(bin_dir() / "ovix", at(sim, {"logs", "export", "--output", bundle.string()}),
              {.env = run_env(home, tmp), .stderr_file = err_file});
  ASSERT_TRUE(sim.wait_for(kFrames, 20s)) << read_file(err_file);
  std::this_thread::sleep_for(100ms);  // the export waits for its frames
  if (row.silent) sim.process->kill(SIGSTOP);
  const auto sent = std::chrono::steady_clock::now();
  child.kill(row.signal);
  child.wait();
  const auto took = std::chrono::steady_clock::now() - sent;
  if (row.silent) sim.process->kill(SIGCONT);
  const std::string err = read_file(err_file);
  EXPECT_EQ(child.term_signal(), row.signal) << err;
  const auto limit = row.silent ? 1200ms : 1000ms;
  EXPECT_LT(took, kSanitized ? limit * 3 : limit)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(file_names(tmp.path()), std::vector<std::string>{}) << "the staging folders went";
  if (!row.silent) {
    EXPECT_EQ(err, "") << "the hand was let go in time";
    const RunResult got =
        run_program(bin_dir() / "ovix", {"get", "hw_version", "--address", sim.address},
                    {.env = run_env(home, tmp)});
    EXPECT_EQ(got.exit_code, 0) << "the hand is still held: " << got.out << got.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, LogsExportStop,
                         ::testing::Values(ExportRow{SIGINT}, ExportRow{SIGTERM}, ExportRow{SIGHUP},
                                           ExportRow{SIGINT, true}, ExportRow{SIGTERM, true}),
                         [](const auto& info) {
                           return signal_name(info.param.signal) +
                                  (info.param.silent ? "_SilentHand" : "");
                         });

struct DumpRow {
  int signal = SIGINT;
  /// The request the hand's trace shows when the signal is sent.
  const char* moment = kFrames;
  /// The hand is stopped (SIGSTOP) before the signal.
  bool silent = false;
};

std::string dump_row_name(const DumpRow& row) {
  const std::string_view moment = row.moment;
  const char* step = moment == kFrames         ? "_InTheFrames"
                     : moment == kTactileQuery ? "_InTheTactileQueries"
                                               : "_InTheFlashLog";
  return signal_name(row.signal) + step + (row.silent ? "_SilentHand" : "");
}

std::ostream& operator<<(std::ostream& out, const DumpRow& row) {
  return out << dump_row_name(row);
}

/// The hand's options: one whose flash log keeps answering busy for a while, so that the export
/// is under way; for the tactile queries one that samples its modules and answers every
/// request 100 ms late, so that the stop comes while the thumb's query is on its way.
std::vector<std::string> dump_hand_options(const DumpRow& row, const std::string& script) {
  std::vector<std::string> options = {"--flash-log", "window", "--flash-records", script,
                                      "--trace"};
  if (row.moment == kTactileQuery) {
    options.insert(options.end(), {"--device-layer", "--reply-delay-ms", "100"});
  } else {
    options.insert(options.end(), {"--flash-fault", "busy:50"});
  }
  return options;
}

// `logs dump` finds its devices by a broadcast scan: each case runs it in a network namespace of
// the test's own and its hands in the other (a pair on `subnet`, one per suite), with a home, a
// temporary folder and an output directory of its own. Skipped where namespaces cannot be made.
class LogsDumpInNamespaces : public ::testing::Test {
 protected:
  explicit LogsDumpInNamespaces(std::string subnet) : subnet_(std::move(subnet)) {}

  void SetUp() override {
    std::string why;
    pair_ = namespace_pair_for_test(subnet_, why);
    if (!pair_) GTEST_SKIP() << why;
    script_ = write_sim_flash_script(home_.path());
  }

  /// ovix-sim as the second-generation hand `sn`, at port `port` of the hands' namespace, with
  /// `options` besides; its first line says that it started.
  std::unique_ptr<Child> start_hand(const std::string& sn, int port,
                                    const std::vector<std::string>& options) const {
    std::vector<std::string> args = {"netns", "exec", pair_->b(),
                                     (bin_dir() / "ovix-sim").string()};
    args.insert(args.end(),
                {"--kind", "hand2", "--sn", sn, "--bind", subnet_ + ".2:" + std::to_string(port)});
    args.insert(args.end(), {"--discovery-bind", "0.0.0.0:50000"});
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<Child>(pair_->ip(), args);
  }

  /// `ovix` with `global` options, then `logs dump --output` the output directory, in the dump's
  /// namespace; its standard error into `stderr_path()`, the rest of `options` as given.
  std::unique_ptr<Child> start_dump(const std::vector<std::string>& global,
                                    RunOptions options = {}) const {
    std::vector<std::string> args = {"netns", "exec", pair_->a(), (bin_dir() / "ovix").string()};
    args.insert(args.end(), global.begin(), global.end());
    args.insert(args.end(), {"logs", "dump", "--output", out_.path().string()});
    options.env = run_env(home_, tmp_);
    options.stderr_file = stderr_path();
    return std::make_unique<Child>(pair_->ip(), args, options);
  }

  fs::path stderr_path() const { return home_ / "stderr.txt"; }

  const std::string subnet_;
  std::unique_ptr<NamespacePair> pair_;
  TempDir home_;
  TempDir tmp_;
  TempDir out_;
  /// The flash records the hands' logs hold.
  std::string script_;
};

class LogsDumpStop : public LogsDumpInNamespaces, public ::testing::WithParamInterface<DumpRow> {
 protected:
  LogsDumpStop() : LogsDumpInNamespaces("10.203.52") {}
};

TEST_P(LogsDumpStop, EndsWithinASecondSayingOnlyThatItWasInterrupted) {
  const DumpRow& row = GetParam();
  const auto sim = start_hand("ZH2K000000000052", 7400, dump_hand_options(row, script_));
  Child& hand = *sim;
  ASSERT_TRUE(hand.read_line(10s)) << "ovix-sim did not start";
  const fs::path err_file = stderr_path();
  const auto dump = start_dump({"--sn", "ZH2K000000000052"});
  Child& child = *dump;
  bool reached = false;
  while (!reached) {
    const auto line = hand.read_line(20s);
    if (!line) break;
    reached = line->find(row.moment) != std::string::npos;
  }
  ASSERT_TRUE(reached) << read_file(err_file);
  std::this_thread::sleep_for(50ms);
  if (row.silent) hand.kill(SIGSTOP);
  const auto sent = std::chrono::steady_clock::now();
  child.kill(row.signal);
  child.wait();
  const auto took = std::chrono::steady_clock::now() - sent;
  // What the hand was asked after the stop (a silent hand reads its requests once it goes on).
  std::vector<std::string> after;
  if (!row.silent) {
    while (auto line = hand.read_line(300ms)) after.push_back(*line);
  }
  if (row.silent) hand.kill(SIGCONT);
  EXPECT_EQ(child.term_signal(), row.signal);
  const auto limit = row.silent ? 1200ms : 1000ms;
  EXPECT_LT(took, kSanitized ? limit * 3 : limit)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The run closed its operation log itself, with the signal's code: it was not ended by the
  // safety net.
  EXPECT_NE(finished_log_line(home_ / ".ovix" / "logs")
                .find("\"exit_code\":" + std::to_string(128 + row.signal)),
            std::string::npos)
      << finished_log_line(home_ / ".ovix" / "logs");
  // The query on its way is answered; no further request of the dump goes out: none to the
  // fingertip modules (nodes 121 to 125), no further query.
  for (const std::string& line : after) {
    EXPECT_EQ(line.find("tactile_query_status"), std::string::npos) << line;
    EXPECT_EQ(line.find(R"("node":12)"), std::string::npos) << line;
  }
  // Stopped as the other commands stop: nothing but the stop's status (no "Internal error");
  // a silent hand is only told that it could not be let go.
  const std::string err = read_file(err_file);
  if (row.silent) {
    EXPECT_EQ(err.find("Internal error"), std::string::npos) << err;
    EXPECT_EQ(err.find("flash export failed"), std::string::npos) << err;
  } else {
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(file_names(out_.path()), std::vector<std::string>{}) << "none of the hand's files";
  EXPECT_EQ(file_names(tmp_.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Moments, LogsDumpStop,
    ::testing::Values(DumpRow{SIGINT, kFrames}, DumpRow{SIGTERM, kFrames}, DumpRow{SIGHUP, kFrames},
                      DumpRow{SIGINT, kFlashWindow}, DumpRow{SIGTERM, kFlashWindow},
                      DumpRow{SIGHUP, kFlashWindow}, DumpRow{SIGHUP, kTactileQuery},
                      DumpRow{SIGINT, kFrames, true}, DumpRow{SIGTERM, kFlashWindow, true},
                      DumpRow{SIGHUP, kTactileQuery, true}),
    [](const auto& info) { return dump_row_name(info.param); });

struct LandedRow {
  int signal = SIGINT;
  /// Hands found by the scan: with two, the stop lands before the second one's files do.
  int hands = 1;
};

std::string landed_row_name(const LandedRow& row) {
  return signal_name(row.signal) + (row.hands == 1 ? "_OneHand" : "_TwoHands");
}

std::ostream& operator<<(std::ostream& out, const LandedRow& row) {
  return out << landed_row_name(row);
}

/// The dumped files of `dir` by serial number (the part of the name before the first "_").
std::map<std::string, std::vector<std::string>> files_by_sn(const fs::path& dir) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& name : file_names(dir))
    out[name.substr(0, name.find('_'))].push_back(name);
  return out;
}

class LogsDumpStopAfterFiles : public LogsDumpInNamespaces,
                               public ::testing::WithParamInterface<LandedRow> {
 protected:
  LogsDumpStopAfterFiles() : LogsDumpInNamespaces("10.203.53") {}
};

// A stop that comes once a hand's files are whole in the output directory: the report names
// them, and a hand that the stop kept from its dump says so, leaving none of its files. With
// every hand dumped the run ends by its own code; with one kept from its dump, by its stop.
TEST_P(LogsDumpStopAfterFiles, ReportsTheFilesItWrote) {
  const LandedRow& row = GetParam();
  std::vector<std::unique_ptr<Child>> hands;
  for (int i = 0; i < row.hands; ++i) {
    hands.push_back(start_hand("ZH2K00000000005" + std::to_string(3 + i), 7400 + i,
                               {"--flash-log", "window", "--flash-records", script_}));
    ASSERT_TRUE(hands.back()->read_line(10s)) << "ovix-sim did not start";
  }
  const fs::path out_file = home_ / "stdout.txt";
  const fs::path err_file = stderr_path();
  const auto dump = start_dump({"--json"}, {.stdout_to = Stream::File, .stdout_file = out_file});
  Child& child = *dump;
  // The first hand's flash log is at its name: its files are whole.
  bool landed = false;
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       !landed && std::chrono::steady_clock::now() < end;) {
    for (const std::string& name : file_names(out_.path()))
      landed = landed || name.ends_with("_flash.jsonl");
    if (!landed) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(landed) << read_file(err_file);
  child.kill(row.signal);
  const int code = child.wait();
  const std::string shown = read_file(out_file);
  const std::map<std::string, std::vector<std::string>> written = files_by_sn(out_.path());
  ASSERT_EQ(written.size(), 1u) << "one hand's files: " << shown;
  const auto& [sn, names] = *written.begin();
  ASSERT_EQ(names.size(), 2u) << names.front();
  for (const std::string& name : names) {
    EXPECT_NE(shown.find((out_.path() / name).string()), std::string::npos)
        << name << " is not reported: " << shown << read_file(err_file);
  }
  EXPECT_NE(shown.find(R"("status": "ok")"), std::string::npos) << shown;
  if (row.hands == 1) {
    EXPECT_EQ(child.term_signal(), 0);
    EXPECT_EQ(code, 0) << shown << read_file(err_file);
  } else {
    EXPECT_TRUE(child.term_signal() == row.signal || code == 128 + row.signal)
        << code << " " << child.term_signal();
    std::smatch stopped;
    ASSERT_TRUE(std::regex_search(shown, stopped,
                                  std::regex(R"re("sn": "(\w+)",\s*"status": "interrupted")re")))
        << "the other hand is not said to be stopped: " << shown;
    EXPECT_NE(stopped[1].str(), sn) << shown;
  }
  EXPECT_EQ(file_names(tmp_.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, LogsDumpStopAfterFiles,
                         ::testing::Values(LandedRow{SIGINT, 1}, LandedRow{SIGTERM, 1},
                                           LandedRow{SIGHUP, 1}, LandedRow{SIGINT, 2},
                                           LandedRow{SIGTERM, 2}, LandedRow{SIGHUP, 2}),
                         [](const auto& info) { return landed_row_name(info.param); });

}  // namespace
}  // namespace logs_stop_e2e
}  // namespace ovix::test
