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

std::ostream& operator<<(std::ostream& out, const DumpRow& row) {
  return out << signal_name(row.signal) << "_" << row.moment;
}

std::string dump_row_name(const DumpRow& row) {
  const std::string_view moment = row.moment;
  const char* step = moment == kFrames         ? "_InTheFrames"
                     : moment == kTactileQuery ? "_InTheTactileQueries"
                                               : "_InTheFlashLog";
  return signal_name(row.signal) + step + (row.silent ? "_SilentHand" : "");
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

// `logs dump` finds its devices by a broadcast scan: it runs in a network namespace of the
// test's own, the hand in the other.
class LogsDumpStop : public ::testing::TestWithParam<DumpRow> {};

TEST_P(LogsDumpStop, EndsWithinASecondSayingOnlyThatItWasInterrupted) {
  const DumpRow& row = GetParam();
  std::string why;
  const auto pair = namespace_pair_for_test("10.203.52", why);
  if (!pair) GTEST_SKIP() << why;
  TempDir home;
  TempDir tmp;
  TempDir out;
  const std::string script = write_sim_flash_script(home.path());
  std::vector<std::string> hand_args = {"netns", "exec", pair->b(),
                                        (bin_dir() / "ovix-sim").string()};
  for (const char* arg : {"--kind", "hand2", "--sn", "ZH2K000000000052", "--bind",
                          "10.203.52.2:7400", "--discovery-bind", "0.0.0.0:50000"}) {
    hand_args.emplace_back(arg);
  }
  for (std::string& option : dump_hand_options(row, script)) hand_args.push_back(std::move(option));
  Child hand(pair->ip(), hand_args);
  ASSERT_TRUE(hand.read_line(10s)) << "ovix-sim did not start";
  const fs::path err_file = home / "stderr.txt";
  Child child(pair->ip(),
              {"netns", "exec", pair->a(), (bin_dir() / "ovix").string(), "--sn",
               "ZH2K000000000052", "logs", "dump", "--output", out.path().string()},
              {.env = run_env(home, tmp), .stderr_file = err_file});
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
  EXPECT_NE(finished_log_line(home / ".ovix" / "logs")
                .find("\"exit_code\":" + std::to_string(128 + row.signal)),
            std::string::npos)
      << finished_log_line(home / ".ovix" / "logs");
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
  EXPECT_EQ(file_names(out.path()), std::vector<std::string>{}) << "none of the hand's files";
  EXPECT_EQ(file_names(tmp.path()), std::vector<std::string>{});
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

/// The dumped files of `dir` by serial number (the part of the name before the first "_").
std::map<std::string, std::vector<std::string>> files_by_sn(const fs::path& dir) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& name : file_names(dir))
    out[name.substr(0, name.find('_'))].push_back(name);
  return out;
}

class LogsDumpStopAfterFiles : public ::testing::TestWithParam<LandedRow> {};

// A stop that comes once a hand's files are whole in the output directory: the report names
// them, and a hand that the stop kept from its dump says so, leaving none of its files. With
// every hand dumped the run ends by its own code; with one kept from its dump, by its stop.
TEST_P(LogsDumpStopAfterFiles, ReportsTheFilesItWrote) {
  const LandedRow& row = GetParam();
  std::string why;
  const auto pair = namespace_pair_for_test("10.203.53", why);
  if (!pair) GTEST_SKIP() << why;
  TempDir home;
  TempDir tmp;
  TempDir out;
  const std::string script = write_sim_flash_script(home.path());
  std::vector<std::unique_ptr<Child>> hands;
  for (int i = 0; i < row.hands; ++i) {
    std::vector<std::string> args = {"netns", "exec", pair->b(), (bin_dir() / "ovix-sim").string()};
    for (const std::string arg :
         {std::string("--kind"), std::string("hand2"), std::string("--sn"),
          "ZH2K00000000005" + std::to_string(3 + i), std::string("--bind"),
          "10.203.53.2:" + std::to_string(7400 + i), std::string("--discovery-bind"),
          std::string("0.0.0.0:50000"), std::string("--flash-log"), std::string("window"),
          std::string("--flash-records"), script}) {
      args.push_back(arg);
    }
    hands.push_back(std::make_unique<Child>(pair->ip(), args));
    ASSERT_TRUE(hands.back()->read_line(10s)) << "ovix-sim did not start";
  }
  const fs::path out_file = home / "stdout.txt";
  const fs::path err_file = home / "stderr.txt";
  Child child(pair->ip(),
              {"netns", "exec", pair->a(), (bin_dir() / "ovix").string(), "--json", "logs", "dump",
               "--output", out.path().string()},
              {.env = run_env(home, tmp),
               .stderr_file = err_file,
               .stdout_to = Stream::File,
               .stdout_file = out_file});
  // The first hand's flash log is at its name: its files are whole.
  bool landed = false;
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       !landed && std::chrono::steady_clock::now() < end;) {
    for (const std::string& name : file_names(out.path()))
      landed = landed || name.ends_with("_flash.jsonl");
    if (!landed) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(landed) << read_file(err_file);
  child.kill(row.signal);
  const int code = child.wait();
  const std::string shown = read_file(out_file);
  const std::map<std::string, std::vector<std::string>> written = files_by_sn(out.path());
  ASSERT_EQ(written.size(), 1u) << "one hand's files: " << shown;
  const auto& [sn, names] = *written.begin();
  ASSERT_EQ(names.size(), 2u) << names.front();
  for (const std::string& name : names) {
    EXPECT_NE(shown.find((out.path() / name).string()), std::string::npos)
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
  EXPECT_EQ(file_names(tmp.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, LogsDumpStopAfterFiles,
                         ::testing::Values(LandedRow{SIGINT, 1}, LandedRow{SIGTERM, 1},
                                           LandedRow{SIGHUP, 1}, LandedRow{SIGINT, 2},
                                           LandedRow{SIGTERM, 2}, LandedRow{SIGHUP, 2}),
                         [](const auto& info) {
                           return signal_name(info.param.signal) + "_" +
                                  std::to_string(info.param.hands) + "Hands";
                         });

}  // namespace
}  // namespace logs_stop_e2e
}  // namespace ovix::test
