// Every command that ends on its own, run as a script runs it with its output piped into a
// reader that has already gone (`ovix ... | head -0`): its standard output, or its standard
// output and standard error, is a pipe whose reading end was closed before it started. The run
// still does its whole job: what it leaves (the device's state read back with the program, the
// files under HOME and the outputs it wrote, the user registry) and its exit code are those of
// the same run into files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "firmware_e2e.hpp"
#include "param_e2e.hpp"
#include "sdk/storage/user_registry.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/sim/flash_script.hpp"
#include "support/zip_entries.hpp"

namespace ovix::test {
namespace closed_pipe_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

/// Where a device that is found by serial number listens, in the namespace of its own.
constexpr const char* kNet = "10.203.92";

/// What a run's command needs around it: a home, a TMPDIR and a folder for its outputs of its
/// own, and the device it talks to (on loopback, or in a network namespace joined to the
/// command's own for the commands that find their device by a broadcast search).
struct Stage {
  TempDir home;
  TempDir tmp;
  TempDir files;  // the command's output files, the bundles it reads, its streams' files
  TempDir bin;    // PATH (no program on it), and the files the test keeps beside the run
  std::optional<SimDevice> sim;
  std::unique_ptr<NamespacePair> pair;
  std::unique_ptr<Child> netsim;

  Env env() const {
    return ovix_env(home, {{"NO_COLOR", "1"},
                           {"TERM", "dumb"},
                           {"TZ", "UTC"},
                           {"LC_ALL", "C"},
                           {"PATH", bin.path().string()},
                           {"TMPDIR", tmp.path().string()}});
  }
  /// The program and arguments that run `ovix ARGS`: in the command's namespace when there is one.
  std::pair<fs::path, std::vector<std::string>> command_line(std::vector<std::string> args) const {
    if (!pair) return {bin_dir() / "ovix", args};
    std::vector<std::string> full = {"netns", "exec", pair->a(), (bin_dir() / "ovix").string()};
    full.insert(full.end(), args.begin(), args.end());
    return {pair->ip(), full};
  }
  /// `ovix ARGS` where the command ran, its output read: what a user would look at afterwards.
  RunResult ovix(std::vector<std::string> args) const {
    const auto [program, full] = command_line(std::move(args));
    return run_program(program, full, {.env = env(), .timeout = 30s});
  }
  /// `ovix --jsonl get PATH` of the run's device, as a line of text (the error's text otherwise).
  std::string get(const std::string& path) const {
    std::vector<std::string> args = {"--jsonl", "get", path};
    if (sim) args.insert(args.end(), {"--address", sim->address});
    const RunResult r = ovix(args);
    return r.exit_code == 0 ? r.out : "get " + path + " failed: " + r.err;
  }
  /// ovix-sim of `kind` in the device's namespace, answering broadcast discovery.
  void start_netsim(const std::string& kind, const std::string& sn,
                    const std::vector<std::string>& extra) {
    const auto ip = find_ip_program();
    ASSERT_TRUE(ip) << "the ip program is not installed";
    pair = std::make_unique<NamespacePair>(*ip, kNet);
    ASSERT_EQ(pair->error(), "");
    std::vector<std::string> args = {"netns",
                                     "exec",
                                     pair->b(),
                                     (bin_dir() / "ovix-sim").string(),
                                     "--kind",
                                     kind,
                                     "--sn",
                                     sn,
                                     "--device-layer",
                                     "--bind",
                                     std::string(kNet) + ".2:7400",
                                     "--discovery-bind",
                                     "0.0.0.0:50000"};
    args.insert(args.end(), extra.begin(), extra.end());
    netsim = std::make_unique<Child>(pair->ip(), args);
    ASSERT_TRUE(netsim->read_line(10s)) << "ovix-sim did not start";
  }
  void start(const std::string& kind, const std::vector<std::string>& options) {
    sim = start_sim(kind, options);
    ASSERT_FALSE(sim->address.empty()) << "ovix-sim did not start";
  }
};

/// `text` with what differs between two runs of the same job (times, dates, generated ids)
/// replaced by placeholders.
std::string without_run_facts(const std::string& text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  // A calibration run's folder ends with the first eight digits of its run's id.
  static const std::regex run_id("(-(?:left|right)-)[0-9a-f]{8}");
  static const std::regex digits("[0-9]+");
  std::string out = std::regex_replace(text, uuid, "<id>");
  out = std::regex_replace(out, run_id, "$1<id>");
  return std::regex_replace(out, digits, "#");
}

/// Every file and folder below `root` but the program's logs and usage events, relative to it,
/// one a line, without the run's facts.
std::string tree(const fs::path& root) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = fs::relative(it->path(), root).string();
    if (name.starts_with(".ovix/logs") || name.starts_with(".ovix/telemetry")) continue;
    names.insert(without_run_facts(name));
  }
  std::string out;
  for (const std::string& name : names) out += name + "\n";
  return out;
}

/// The entries of the ZIP file `zip`, one a line, without the run's facts.
std::string zip_names(const fs::path& zip) {
  std::string out = zip.filename().string() + (fs::is_regular_file(zip) ? ":\n" : " missing\n");
  for (const auto& [name, content] : unzip(zip)) out += "  " + without_run_facts(name) + "\n";
  return out;
}

/// One command, with a device and inputs of its own for each run.
struct Command {
  std::string name;
  /// Starts what the command talks to and makes its inputs; gives the command's arguments
  /// (without the output mode).
  std::function<std::vector<std::string>(Stage&)> prepare;
  /// What the run left, beside the files under HOME and the output folder.
  std::function<std::string(Stage&)> left;
  /// What `left` holds once the command has done its whole job.
  std::string done;
  int exit_code = 0;  ///< the job's own outcome
  std::chrono::seconds limit = 60s;
  bool needs_namespaces = false;  ///< the command finds its device by a broadcast search
};

/// A command run in one output mode with its standard output, or both its streams, to a
/// reader that has gone.
struct Row {
  Command command;
  std::string mode;  ///< "" (human), "--json" or "--jsonl"
  bool stderr_gone = false;
  std::string name() const {
    return command.name + (mode.empty() ? "_human" : "_" + mode.substr(2)) +
           (stderr_gone ? "_stdout_stderr" : "_stdout");
  }
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name(); }

/// How one run ended and what it left.
struct Outcome {
  RunResult result;
  std::string out;   ///< standard output, when it went to a file
  std::string err;   ///< standard error, when it went to a file
  std::string left;  ///< the command's own readback, the files under HOME and the outputs
};

Outcome run_once(const Row& row, Stream out, Stream err) {
  Stage stage;
  Outcome outcome;
  std::vector<std::string> args = row.command.prepare(stage);
  if (::testing::Test::HasFatalFailure()) return outcome;
  if (!row.mode.empty()) args.insert(args.begin(), row.mode);
  const auto [program, full] = stage.command_line(args);
  const fs::path out_file = stage.bin.path() / "stdout.txt";
  const fs::path err_file = stage.bin.path() / "stderr.txt";
  outcome.result = run_program(program, full,
                               {.env = stage.env(),
                                .timeout = row.command.limit,
                                .stderr_file = err_file,
                                .stdout_to = out,
                                .stderr_to = err,
                                .stdout_file = out_file});
  if (out == Stream::File) outcome.out = read_file(out_file);
  if (err == Stream::File) outcome.err = read_file(err_file);
  outcome.left = row.command.left(stage) + "HOME:\n" + tree(stage.home.path()) + "outputs:\n" +
                 tree(stage.files.path());
  return outcome;
}

class ClosedPipeOutcome : public ::testing::TestWithParam<Row> {};

TEST_P(ClosedPipeOutcome, IsThatOfTheSameRunIntoAFile) {
  const Row& row = GetParam();
  if (row.command.needs_namespaces && !find_ip_program())
    GTEST_SKIP() << "the ip program is not installed";
  if (row.command.needs_namespaces) {
    if (const std::string why = enable_network_namespaces(); !why.empty()) GTEST_SKIP() << why;
  }
  const Outcome into_file = run_once(row, Stream::File, Stream::File);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(into_file.result.timed_out) << into_file.err;
  ASSERT_EQ(into_file.result.exit_code, row.command.exit_code) << into_file.out << into_file.err;
  ASSERT_NE(into_file.left.find(row.command.done), std::string::npos)
      << "the run into a file did not do its job:\n"
      << into_file.left << into_file.err;

  const Outcome gone =
      run_once(row, Stream::ReaderGone, row.stderr_gone ? Stream::ReaderGone : Stream::File);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(gone.result.timed_out) << gone.err;
  EXPECT_EQ(gone.result.term_signal, 0) << "a closed pipe is no reason to die";
  EXPECT_EQ(gone.result.exit_code, into_file.result.exit_code) << gone.err;
  EXPECT_EQ(gone.left, into_file.left);
}

// --- the commands --------------------------------------------------------------------------

Command set_command() {
  return {"set",
          [](Stage& stage) {
            stage.start("hand2", {"--sn", kParamHandSn, "--typed"});
            return at(*stage.sim, {"set", "led/brightness", "173"});
          },
          [](Stage& stage) { return stage.get("led/brightness"); }, R"("value":173)"};
}

Command upgrade() {
  return {"upgrade",
          [](Stage& stage) {
            stage.start("glove", {"--sn", "ZG1K000000000092", "--upgrade", "--upgrade-to", "0.13.0",
                                  "--fw", "0.11.0", "--erase-ms", "300", "--process-ms", "300",
                                  "--reboot-ms", "300"});
            const fs::path image = stage.files / "glove.bin";
            write_file(image, image_of(0, 13, 0));
            return at(*stage.sim, {"upgrade", "--file", image.string(), "-y"});
          },
          [](Stage& stage) { return stage.get("firmware_version"); }, R"("value":"0.13.0")"};
}

Command upgrade_rollback() {
  return {"upgrade_rollback",
          [](Stage& stage) {
            std::vector<std::string> options = {"--sn",           "ZH2K000000000092",
                                                "--device-layer", "--rollback",
                                                "--backup",       "2.7.0",
                                                "--fw",           "2.8.0",
                                                "--process-ms",   "500",
                                                "--reboot-ms",    "300"};
            for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"})
              options.insert(options.end(), {"--tactile-offline", finger});
            stage.start("hand2", options);
            return at(*stage.sim, {"upgrade", "rollback", "-y"});
          },
          [](Stage& stage) { return stage.get("firmware_version"); }, "2.7.0"};
}

/// The read-only checkup leaves the device as it was and free for the next session.
Command doctor() {
  return {"doctor",
          [](Stage& stage) {
            stage.start("glove", {"--sn", "ZG1K000000000092", "--device-layer"});
            return at(*stage.sim, {"doctor"});
          },
          [](Stage& stage) { return stage.get("hw_version"); }, R"("path":"hw_version")"};
}

/// The active check ends with the hand's modes and limits as it found them.
Command doctor_thumb_opposition() {
  return {"doctor_thumb_opposition",
          [](Stage& stage) {
            stage.start("hand2", {"--device-layer", "--hand-plant", "--realtime-hz", "200", "--sn",
                                  "ZH2K0000000OPP92"});
            return at(*stage.sim, {"doctor", "thumb_opposition", "-y"});
          },
          [](Stage& stage) {
            return stage.get("control_mode") + stage.get("effort_limit") + stage.get("mit_params");
          },
          R"("path":"mit_params")",
          0,
          120s};
}

/// The glove plays its built-in calibration session: the model is solved and saved for the
/// user's right hand.
Command calib_hand_model() {
  return {"calib_hand_model",
          [](Stage& stage) {
            stage.start("glove", {"--device-layer", "--glove-session", "calibration"});
            EXPECT_EQ(stage.ovix({"user", "create", "newcomer", "--switch"}).exit_code, 0);
            return at(*stage.sim, {"calib", "hand-model"});
          },
          [](Stage& stage) {
            return without_run_facts(stage.ovix({"user", "list"}).out);
          },
          "right_hand.urdf",
          0,
          150s};
}

/// The hands-off tactile calibration: the model trained and installed, the sensitivity stored
/// on the glove.
Command calib_tactile() {
  return {"calib_tactile",
          [](Stage& stage) {
            stage.start_netsim("glove", "ZG1J000000000092", {});
            return std::vector<std::string>{"calib",
                                            "tactile",
                                            "--sn",
                                            "ZG1J000000000092",
                                            "--non-interactive",
                                            "--seconds",
                                            "2",
                                            "--epochs",
                                            "3",
                                            "--sensitivity",
                                            "1.5"};
          },
          [](Stage& stage) {
            const RunResult r =
                stage.ovix({"--jsonl", "get", "algorithms.tactile_binary.sensitivity", "--sn",
                            "ZG1J000000000092"});
            return r.exit_code == 0 ? r.out : "get failed: " + r.err;
          },
          "1.5",
          0,
          150s,
          true};
}

Command logs_export() {
  return {"logs_export",
          [](Stage& stage) {
            const std::string script = write_sim_flash_script(stage.bin.path());
            stage.start("hand2",
                        {"--sn", "ZH2K000000000092", "--device-layer", "--flash-log", "chunk",
                         "--flash-records", script, "--flash-kv", "1:1=12", "--flash-kv", "1:2=300",
                         "--flash-kv", "2:1=0", "--flash-kv", "2:2=1", "--flash-kv", "2:3=0"});
            return at(*stage.sim,
                      {"logs", "export", "--output", (stage.files / "bundle.zip").string()});
          },
          [](Stage& stage) { return zip_names(stage.files / "bundle.zip"); }, "bundle.zip:\n"};
}

/// Found by a broadcast search: its snapshot and flash history in the output folder.
Command logs_dump() {
  return {"logs_dump",
          [](Stage& stage) {
            const std::string script = write_sim_flash_script(stage.bin.path());
            stage.start_netsim("hand2", "ZH2K000000000092",
                               {"--flash-log", "window", "--flash-records", script});
            return std::vector<std::string>{"--sn",     "ZH2K000000000092",
                                            "logs",     "dump",
                                            "--output", (stage.files / "dump").string()};
          },
          [](Stage& stage) {
            std::string out;
            for (const std::string& name : file_names(stage.files / "dump"))
              out += without_run_facts(name) +
                     (read_file(stage.files / "dump" / name).empty() ? " empty\n" : " written\n");
            return out;
          },
          "flash.jsonl",
          0,
          60s,
          true};
}

/// Makes "alice" the current user of `home`, with a hand model to export.
void give_alice_a_hand_model(const fs::path& home) {
  ScopedEnv at_home("HOME", home.string());
  auto user = sdk::create_sdk_user("alice", std::nullopt, std::nullopt);
  ASSERT_TRUE(user) << user.error().message();
  ASSERT_TRUE(sdk::switch_sdk_user(user->user_id));
  ASSERT_TRUE(
      sdk::write_user_hand_model(user->user_id, sdk::HandSide::Left, "<robot name=\"left\"/>"));
}

/// A bundle of user "alice", exported from a home of its own.
fs::path alice_bundle(Stage& stage) {
  TempDir source;
  give_alice_a_hand_model(source.path());
  const Env env = ovix_env(source, {{"NO_COLOR", "1"}, {"TMPDIR", stage.tmp.path().string()}});
  const fs::path bundle = stage.bin.path() / "alice.zip";
  const RunResult exported =
      run_program(bin_dir() / "ovix", {"user", "export", bundle.string()}, {.env = env});
  EXPECT_EQ(exported.exit_code, 0) << exported.err;
  return bundle;
}

std::string user_list(Stage& stage) { return without_run_facts(stage.ovix({"user", "list"}).out); }

Command user_import() {
  return {"user_import",
          [](Stage& stage) {
            return std::vector<std::string>{"user", "import", alice_bundle(stage).string(), "--as",
                                            "imported"};
          },
          user_list, "imported"};
}

Command user_export() {
  return {"user_export",
          [](Stage& stage) {
            give_alice_a_hand_model(stage.home.path());
            return std::vector<std::string>{"user", "export", (stage.files / "alice.zip").string()};
          },
          [](Stage& stage) { return zip_names(stage.files / "alice.zip"); }, "alice.zip:\n"};
}

Command user_create() {
  return {"user_create",
          [](Stage&) {
            return std::vector<std::string>{"user", "create",      "bob",
                                            "-d",   "left-handed", "--switch"};
          },
          user_list, "* bob"};
}

/// Each command in every output mode, with its standard output gone, then both its streams.
std::vector<Row> rows(const std::vector<Command>& commands) {
  std::vector<Row> out;
  for (const Command& c : commands) {
    for (const char* mode : {"", "--json", "--jsonl"}) {
      for (bool stderr_gone : {false, true}) out.push_back({c, mode, stderr_gone});
    }
  }
  return out;
}

/// The rows of a command that runs for most of a minute: only those whose output streams while
/// it runs (plain text, and --jsonl's events), which are the ones a reader that left can cut
/// short; its --json document comes once at the end, as every other command's does above.
std::vector<Row> streaming_rows(const Command& c, std::initializer_list<Row> picked) {
  std::vector<Row> out;
  for (Row row : picked) {
    row.command = c;
    out.push_back(std::move(row));
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Device, ClosedPipeOutcome,
                         ::testing::ValuesIn(rows({set_command(), upgrade(), upgrade_rollback(),
                                                   doctor(), logs_export(), logs_dump()})),
                         [](const auto& info) { return info.param.name(); });

INSTANTIATE_TEST_SUITE_P(
    ThumbOpposition, ClosedPipeOutcome,
    ::testing::ValuesIn(streaming_rows(doctor_thumb_opposition(),
                                       {{{}, "", false}, {{}, "", true}, {{}, "--jsonl", false}})),
    [](const auto& info) { return info.param.name(); });

INSTANTIATE_TEST_SUITE_P(Calibration, ClosedPipeOutcome, ::testing::ValuesIn([] {
                           // The hand model's other modes: calib_closed_pipe_test.cpp.
                           std::vector<Row> out = streaming_rows(
                               calib_hand_model(),
                               {{{}, "", true}, {{}, "--jsonl", false}, {{}, "--jsonl", true}});
                           for (Row& row : rows({calib_tactile()})) out.push_back(std::move(row));
                           return out;
                         }()),
                         [](const auto& info) { return info.param.name(); });

INSTANTIATE_TEST_SUITE_P(Users, ClosedPipeOutcome,
                         ::testing::ValuesIn(rows({user_import(), user_export(), user_create()})),
                         [](const auto& info) { return info.param.name(); });

// --- a command that runs until it is stopped ---------------------------------------------

/// `viz` with its start-up report going to a reader that has gone: the report is all the
/// command writes there, so the run ends at once, as a run whose report cannot be written,
/// with its device let go.
struct VizRow {
  std::string name;
  std::string kind;  ///< the simulated device: "hand2" or "glove"
  std::string mode;  ///< "" (the report goes to standard error), "--json" or "--jsonl"
};

std::ostream& operator<<(std::ostream& out, const VizRow& row) { return out << row.name; }

class ClosedPipeViz : public ::testing::TestWithParam<VizRow> {};

TEST_P(ClosedPipeViz, EndsAtOnceAndLetsTheDeviceGo) {
  const VizRow& row = GetParam();
  Stage stage;
  if (row.kind == "glove")
    stage.start("glove", {"--sn", "ZG1E00000092", "--device-layer"});
  else
    stage.start("hand2", {"--sn", kParamHandSn});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> args = at(*stage.sim, {"viz", "--no-open"});
  if (!row.mode.empty()) args.insert(args.begin(), row.mode);
  const fs::path err_file = stage.files / "stderr.txt";
  // Human mode writes its report on standard error: both streams' reader is gone there.
  const Stream err = row.mode.empty() ? Stream::ReaderGone : Stream::File;
  const auto started = std::chrono::steady_clock::now();
  const RunResult r = run_program(bin_dir() / "ovix", args,
                                  {.env = stage.env(),
                                   .timeout = 30s,
                                   .stderr_file = err_file,
                                   .stdout_to = Stream::ReaderGone,
                                   .stderr_to = err});
  const std::string err_text = err == Stream::File ? read_file(err_file) : "";
  EXPECT_FALSE(r.timed_out) << "ran on with nobody to read its report";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 1) << err_text;
  if (err == Stream::File) {
    EXPECT_NE(err_text.find("failed to write viz startup report"), std::string::npos) << err_text;
  }
  EXPECT_NE(stage.get("hw_version").find(R"("path":"hw_version")"), std::string::npos)
      << "the device is still held";
  EXPECT_EQ(tree(stage.home.path()), ".ovix\n") << "left under HOME";
}

INSTANTIATE_TEST_SUITE_P(Viz, ClosedPipeViz,
                         ::testing::Values(VizRow{"hand_json", "hand2", "--json"},
                                           VizRow{"hand_jsonl", "hand2", "--jsonl"},
                                           VizRow{"hand_human", "hand2", ""},
                                           VizRow{"glove_jsonl", "glove", "--jsonl"},
                                           VizRow{"glove_human", "glove", ""}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace closed_pipe_e2e
}  // namespace ovix::test
