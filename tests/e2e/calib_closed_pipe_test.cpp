// `calib hand-model` and `calib tactile` run as a script runs them, their output piped into a
// reader that stops early (`| head -1`): the pipe's reader has closed its end before the command
// writes, so every write of the command fails with EPIPE. The calibration still runs to its end
// (the model saved, as a user sees with `user show`) and the exit code is its real one. An
// output that fails for any other reason (a full disk, a closed descriptor) ends the hand-model
// run with the failure kind "output" and saves nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "support/netns.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test::calib_closed_pipe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// What a child's standard output or error is: `ReaderGone`, a pipe whose reader closed its
/// end before the child started; `AsStdout` (standard error only), `2>&1`; `File`, the file the
/// caller names, read afterwards; `Full`, /dev/full; `Closed`, no descriptor.
using Sink = Stream;

/// Runs `program args` from exactly `env`, its standard output and error as asked (a `File`
/// sink writes to `file`), and waits for it (killed at `timeout`).
RunResult run_into(const fs::path& program, const std::vector<std::string>& args, const Env& env,
                   Sink out, Sink err, const fs::path& file, std::chrono::seconds timeout) {
  return run_program(program, args,
                     {.env = env,
                      .timeout = timeout,
                      .stderr_file = file,
                      .stdout_to = out,
                      .stderr_to = err,
                      .stdout_file = file});
}

std::string describe(const RunResult& e) {
  return "exit " + std::to_string(e.exit_code) + ", signal " + std::to_string(e.term_signal) +
         (e.timed_out ? ", timed out" : "");
}

// --- calib hand-model ---------------------------------------------------------------------

/// A glove (the simulator's own serial number, a right glove) playing its built-in calibration
/// session, and a home of the test's own whose current user is "carol", made with the command.
class HandModelStage {
 public:
  HandModelStage() {
    sim_ = start_sim("glove", {"--device-layer", "--glove-session", "calibration"});
    if (sim_.address.empty()) return;
    const RunResult made =
        run_program(bin_dir() / "ovix", {"user", "create", "carol", "--switch"}, {.env = env()});
    made_ = made.exit_code == 0;
    if (!made_) why_ = made.out + made.err;
  }
  std::string not_ready() const {
    if (sim_.address.empty()) return "ovix-sim did not start";
    return made_ ? "" : "user create failed: " + why_;
  }
  Env env() const { return ovix_env(home_, {{"NO_COLOR", "1"}, {"TMPDIR", tmp_.path().string()}}); }
  std::vector<std::string> args(const std::string& mode) const {
    std::vector<std::string> out;
    if (!mode.empty()) out.push_back(mode);
    out.insert(out.end(), {"calib", "hand-model", "--address", sim_.address});
    return out;
  }
  const std::string& address() const { return sim_.address; }
  fs::path err_file() const { return home_.path() / "stderr.txt"; }
  fs::path home() const { return home_.path(); }

  /// Which hands of the current user have a model, as `user show` tells: "left right".
  std::string calibrated_hands() const {
    const RunResult shown =
        run_program(bin_dir() / "ovix", {"--json", "user", "show"}, {.env = env()});
    auto doc = base::json::parse(shown.out);
    if (shown.exit_code != 0 || !doc || !doc->is_object()) return "<user show failed>";
    std::string out;
    for (const char* side : {"left", "right"}) {
      const base::json::Value* hand = doc->find(std::string(side) + "_hand");
      const base::json::Value* calibrated = hand ? hand->find("calibrated") : nullptr;
      const bool yes = calibrated && calibrated->is_bool() && calibrated->as_bool();
      if (yes) out += out.empty() ? side : std::string(" ") + side;
    }
    return out;
  }

 private:
  TempDir home_;
  TempDir tmp_;
  SimDevice sim_;
  bool made_ = false;
  std::string why_;
};

struct PipeRow {
  std::string name;
  std::string mode;                // "--jsonl", "--json" or "" (human)
  Sink err;                        // standard output is a gone pipe in every row
  std::vector<std::string> extra;  // further options of the command
  int exit_code;                   // the run's real outcome
  std::string hands;               // `calibrated_hands` afterwards
};

void PrintTo(const PipeRow& row, std::ostream* os) { *os << row.name; }

class HandModelIntoAGonePipe : public ::testing::TestWithParam<PipeRow> {};

// A whole run (22 s on an idle machine) with nobody reading ends as it would into a file: the
// right hand calibrated and exit 0, or, when the time limit comes first, not reached (4).
TEST_P(HandModelIntoAGonePipe, EndsByTheCalibrationsOwnOutcome) {
  const PipeRow& row = GetParam();
  HandModelStage stage;
  ASSERT_EQ(stage.not_ready(), "");
  std::vector<std::string> args = stage.args(row.mode);
  args.insert(args.end(), row.extra.begin(), row.extra.end());
  const RunResult ended = run_into(bin_dir() / "ovix", args, stage.env(), Sink::ReaderGone, row.err,
                                   stage.err_file(), 150s);
  const std::string err = row.err == Sink::File ? read_text(stage.err_file()) : "";
  EXPECT_EQ(ended.exit_code, row.exit_code) << describe(ended) << "\n" << err;
  EXPECT_EQ(stage.calibrated_hands(), row.hands) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HandModelIntoAGonePipe,
    ::testing::Values(PipeRow{"JsonLinesStdout", "--jsonl", Sink::File, {}, 0, "right"},
                      PipeRow{"JsonStdout", "--json", Sink::File, {}, 0, "right"},
                      PipeRow{"HumanStdoutAndStderr", "", Sink::AsStdout, {}, 0, "right"},
                      PipeRow{
                          "JsonLinesTimeLimit", "--jsonl", Sink::File, {"--timeout-s", "3"}, 4, ""},
                      PipeRow{"HumanTimeLimit", "", Sink::AsStdout, {"--timeout-s", "3"}, 4, ""}),
    [](const auto& info) { return info.param.name; });

// `| head -1` as it happens: the reader takes the first progress line, then leaves while the
// calibration runs; the run still ends with the hand calibrated and exit 0.
TEST(HandModelReaderLeaves, AfterTheFirstLineTheRunStillCalibratesTheHand) {
  HandModelStage stage;
  ASSERT_EQ(stage.not_ready(), "");
  Child child(bin_dir() / "ovix", stage.args("--jsonl"),
              {.env = stage.env(), .stderr_file = stage.err_file()});
  const auto first = child.read_line(20s);
  ASSERT_TRUE(first) << read_text(stage.err_file());
  EXPECT_TRUE(first->starts_with(R"({"schema_version":3,"event":"progress",)")) << *first;
  child.close_output();
  EXPECT_EQ(child.wait(), 0) << read_text(stage.err_file());
  EXPECT_EQ(stage.calibrated_hands(), "right") << read_text(stage.err_file());
  // The glove is free again for the next command.
  const RunResult got =
      run_program(bin_dir() / "ovix", {"get", "hw_version", "--address", stage.address()},
                  {.env = stage.env()});
  EXPECT_EQ(got.exit_code, 0) << got.out << got.err;
}

/// The "status.ik_calib" usage events of the runs in `home`, compact JSON, oldest first.
std::vector<std::string> ik_calib_events(const fs::path& home) {
  std::vector<std::string> out;
  for (const auto& e : sdk::testing::queued_events_named(
           home / ".ovix" / "telemetry" / "cli" / "queue", "status.ik_calib")) {
    out.push_back(e.properties);
  }
  return out;
}

// Progress that cannot be written for another reason than a reader that left: the attempt ends
// at its first progress write with the failure kind "output" (its usage event and the operation
// log tell), exit code 1, and no model.
TEST(HandModelOutputFails, AFullDiskOrAClosedStreamEndsWithKindOutput) {
  struct Case {
    const char* name;
    std::string mode;
    Sink out, err;
    const char* message;
  };
  const Case cases[] = {
      {"jsonl into a full disk", "--jsonl", Sink::Full, Sink::File,
       "cannot write the calibration progress to standard output"},
      {"jsonl with stdout closed", "--jsonl", Sink::Closed, Sink::File,
       "cannot write the calibration progress to standard output"},
      {"human with stderr into a full disk", "", Sink::File, Sink::Full,
       "cannot write the calibration progress to standard error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandModelStage stage;
    ASSERT_EQ(stage.not_ready(), "");
    const RunResult ended = run_into(bin_dir() / "ovix", stage.args(c.mode), stage.env(), c.out,
                                     c.err, stage.err_file(), 60s);
    EXPECT_EQ(ended.exit_code, 1) << describe(ended) << "\n" << read_text(stage.err_file());
    const std::string finished = finished_log_line(stage.home() / ".ovix" / "logs");
    EXPECT_NE(finished.find(std::string("\"error\":\"") + c.message + "\""), std::string::npos)
        << finished;
    const std::vector<std::string> events = ik_calib_events(stage.home());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find(R"("fail_reason":"output")"), std::string::npos) << events[0];
    EXPECT_EQ(stage.calibrated_hands(), "");
  }
}

// --- calib tactile ------------------------------------------------------------------------

constexpr const char* kTactileSn = "ZG1J000000000039";
constexpr const char* kNet = "10.203.39";

// The glove in namespace b (the command finds it by serial number through broadcast
// discovery), the command in namespace a. Needs `ip` and network namespaces (support/netns.hpp);
// skipped otherwise.
class TactileStage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = namespace_pair_for_test(kNet, why);
    if (!pair_) GTEST_SKIP() << why;
    sim_ = std::make_unique<Child>(
        pair_->ip(), std::vector<std::string>{
                         "netns", "exec", pair_->b(), (bin_dir() / "ovix-sim").string(), "--kind",
                         "glove", "--sn", kTactileSn, "--device-layer", "--bind",
                         std::string(kNet) + ".2:7400", "--discovery-bind", "0.0.0.0:50000"});
    ASSERT_TRUE(sim_->read_line(10s)) << "ovix-sim did not start";
  }
  std::vector<std::string> in_a(const std::vector<std::string>& args) const {
    std::vector<std::string> full = {"netns", "exec", pair_->a(), (bin_dir() / "ovix").string()};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }
  Env env() const { return ovix_env(home_, {{"NO_COLOR", "1"}, {"TMPDIR", tmp_.path().string()}}); }
  fs::path tactile_dir() const { return home_.path() / ".ovix" / "sdk" / "tactile" / kTactileSn; }

  TempDir home_;
  TempDir tmp_;
  std::unique_ptr<NamespacePair> pair_;
  std::unique_ptr<Child> sim_;
};

struct TactileRow {
  std::string name;
  std::string mode;      // "--json" or "" (human)
  Sink err;              // standard output is a gone pipe in every row
  bool non_interactive;  // else the prompts, which cannot be answered without a terminal
};

void PrintTo(const TactileRow& row, std::ostream* os) { *os << row.name; }

class TactileIntoAGonePipe : public TactileStage,
                             public ::testing::WithParamInterface<TactileRow> {};

// With nobody reading, a hands-off run trains and installs the model and keeps the run's data
// whole (no ".partial"), exit 0; a run that would prompt ends as it does into a file: without a
// terminal the prompt is refused, the run cancelled (an interrupt's exit) and no model installed.
TEST_P(TactileIntoAGonePipe, EndsByTheCalibrationsOwnOutcome) {
  const TactileRow& row = GetParam();
  std::vector<std::string> args{"calib",     "tactile", "--sn",     kTactileSn,
                                "--seconds", "2",       "--epochs", "3"};
  if (row.non_interactive) args.push_back("--non-interactive");
  if (!row.mode.empty()) args.insert(args.begin(), row.mode);
  const fs::path err_file = home_.path() / "stderr.txt";
  const RunResult ended =
      run_into(pair_->ip(), in_a(args), env(), Sink::ReaderGone, row.err, err_file, 150s);
  const std::string err = row.err == Sink::File ? read_text(err_file) : "";
  const fs::path model = tactile_dir() / "model" / "contact.safetensors";
  if (!row.non_interactive) {
    EXPECT_EQ(ended.term_signal, SIGINT) << describe(ended) << "\n" << err;  // exit code 130
    EXPECT_FALSE(fs::exists(model));
    return;
  }
  EXPECT_EQ(ended.exit_code, 0) << describe(ended) << "\n" << err;
  EXPECT_TRUE(fs::is_regular_file(model)) << err;
  std::vector<std::string> runs;
  std::error_code listed;
  for (const auto& e : fs::directory_iterator(tactile_dir() / "calibration-data", listed))
    runs.push_back(e.path().filename().string());
  ASSERT_EQ(runs.size(), 1u) << err;
  EXPECT_TRUE(std::regex_match(runs[0], std::regex("run_[0-9]+"))) << runs[0];
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TactileIntoAGonePipe,
    ::testing::Values(TactileRow{"JsonStdout", "--json", Sink::File, true},
                      TactileRow{"HumanStdoutAndStderr", "", Sink::AsStdout, true},
                      TactileRow{"HumanWithPrompts", "", Sink::AsStdout, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ovix::test::calib_closed_pipe
