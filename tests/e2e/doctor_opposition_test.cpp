// `ovix doctor thumb_opposition` as a user runs it, against ovix-sim's second-generation hand
// with its simulated joints (--hand-plant): the whole check passing, and each way the hand's
// feedback, actions and writes can go wrong (the --hand-fault knobs), Ctrl+C and SIGTERM in each
// phase. Every run ends with the hand disabled whenever the simulator lets it, and its
// parameters back unless the report lists them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test::opposition_e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSn = "ZH2K0000000OPP01";

/// The hand's state after a run, read with the program as a user would.
struct HandState {
  std::string control_mode, effort_limit, mit_params;
  std::optional<bool> any_enabled;  ///< none when no diagnostics frame came
};

struct ItemRun {
  RunResult result;
  std::string command_log;
  std::string stderr_text;
  std::string logs;  ///< the program's log files under its HOME, one after another
  HandState after;
};

/// What a row does while the program runs (sends it a signal at the right moment); gets the
/// program and a reader of the simulator's command log.
using During = std::function<void(
    Child&, const std::function<bool(const std::string&, std::chrono::milliseconds)>&)>;

std::map<std::string, std::optional<std::string>> env_of(const TempDir& home) {
  return ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"TZ", "UTC"}, {"LC_ALL", "C"}});
}

HandState read_hand(const TempDir& home, const std::string& address) {
  HandState s;
  const auto get = [&](const char* path) {
    const RunResult r =
        run_program(bin_dir() / "ovix", {"--jsonl", "get", path, "--address", address},
                    {.env = env_of(home), .timeout = 20s});
    return r.exit_code == 0 ? r.out : "error: " + r.err;
  };
  s.control_mode = get("control_mode");
  s.effort_limit = get("effort_limit");
  s.mit_params = get("mit_params");
  const RunResult sub =
      run_program(bin_dir() / "ovix",
                  {"--jsonl", "sub", "joint_diagnostics", "--count", "1", "--address", address},
                  {.env = env_of(home), .timeout = 20s});
  if (sub.exit_code == 0) {
    auto doc = base::json::parse(sub.out.substr(0, sub.out.find('\n')));
    const base::json::Value* joints = doc ? doc->find("joints") : nullptr;
    if (joints && joints->is_array() && joints->as_array().size() == 20) {
      bool any = false;
      for (const auto& j : joints->as_array()) {
        const base::json::Value* word = j.find("status_word");
        any = any ||
              (word && word->is_number() && (word->as_number().as_u64().value_or(0) & 3u) == 2u);
      }
      s.any_enabled = any;
    }
  }
  return s;
}

ItemRun run_item(const std::vector<std::string>& knobs, const During& during = {},
                 const std::vector<std::string>& mode = {"--json"}) {
  TempDir dir;
  TempDir home;
  const std::string log_path = (dir.path() / "commands.jsonl").string();
  std::vector<std::string> args{
      "--device-layer", "--hand-plant", "--realtime-hz", "200", "--sn", kSn,
      "--command-log",  log_path};
  args.insert(args.end(), knobs.begin(), knobs.end());
  SimDevice sim = start_sim("hand2", args);
  ItemRun run;
  if (sim.address.empty()) {
    run.stderr_text = "ovix-sim did not start";
    return run;
  }
  std::vector<std::string> cmd = mode;
  cmd.insert(cmd.end(), {"doctor", "thumb_opposition", "-y", "--address", sim.address});
  const auto err_path = dir.path() / "stderr.txt";
  {
    Child program(bin_dir() / "ovix", cmd, {.env = env_of(home), .stderr_file = err_path});
    if (during) {
      const auto wait_log = [&](const std::string& needle, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
          if (read_file(log_path).find(needle) != std::string::npos) return true;
          std::this_thread::sleep_for(2ms);
        }
        return false;
      };
      during(program, wait_log);
    }
    std::string out;
    while (auto line = program.read_line(180s)) out += *line + "\n";
    run.result.exit_code = program.wait();
    run.result.term_signal = program.term_signal();
    run.result.out = out;
  }
  run.stderr_text = read_file(err_path);
  std::error_code ec;
  for (const auto& file :
       std::filesystem::recursive_directory_iterator(home.path() / ".ovix" / "logs", ec)) {
    if (file.is_regular_file()) run.logs += read_file(file.path());
  }
  run.command_log = read_file(log_path);
  run.after = read_hand(home, sim.address);
  return run;
}

/// The report of a --json run (null when the output is not one JSON document).
base::json::Value report_of(const ItemRun& run) {
  auto doc = base::json::parse(run.result.out);
  return doc ? std::move(*doc) : base::json::Value();
}

std::string text_at(const base::json::Value& v, std::initializer_list<const char*> path) {
  const base::json::Value* at = &v;
  for (const char* key : path) {
    at = at->find(key);
    if (at == nullptr) return "<missing>";
  }
  return at->is_string() ? at->as_string() : "<not a text>";
}

constexpr const char* kModesBack =
    R"({"path":"control_mode","value":{"joints":[2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2]}})";

/// How a row must end.
struct Expect {
  int exit_code = 0;
  std::string verdict;                  ///< "pass", "fail", "indeterminate", ...
  std::string message_has;              ///< in the summary's message
  std::vector<std::string> params;      ///< the unrestored parameters, in the report's order
  std::vector<std::string> stderr_has;  ///< the run's message, the teardown warning ...
  bool hand_disabled = true;
  bool parameters_back = true;
};

struct Row {
  std::string name;
  std::vector<std::string> knobs;
  Expect expect;
  During during;
};

void check(const Row& row, const ItemRun& run) {
  SCOPED_TRACE(row.name);
  const Expect& e = row.expect;
  // The report gives no more than its fixed text for a run that could not complete: why it ended
  // is in the program's log ("thumb_opposition ended: ..."), so a row that ends otherwise shows it.
  EXPECT_EQ(run.result.exit_code, e.exit_code) << run.stderr_text << run.logs;
  const base::json::Value report = report_of(run);
  ASSERT_TRUE(report.is_object()) << run.result.out << run.stderr_text;
  EXPECT_EQ(text_at(report, {"verdict"}), e.verdict);
  EXPECT_NE(text_at(report, {"summary", "message"}).find(e.message_has), std::string::npos)
      << text_at(report, {"summary", "message"});
  std::vector<std::string> params;
  if (const auto* changes = report.find("device_changes")) {
    if (const auto* list = changes->find("unrestored"); list && list->is_array()) {
      for (const auto& c : list->as_array()) params.push_back(text_at(c, {"param"}));
    }
  }
  EXPECT_EQ(params, e.params);
  // The run's message is logged (on standard error in human mode only); the teardown warning is
  // on standard error.
  for (const std::string& text : e.stderr_has) {
    const std::string& where = text.starts_with("warning: device") ? run.stderr_text : run.logs;
    EXPECT_NE(where.find(text), std::string::npos) << text << " not in\n" << where;
  }
  // The teardown warning only where the row expects one.
  const bool warns =
      std::any_of(e.stderr_has.begin(), e.stderr_has.end(),
                  [](const std::string& t) { return t.starts_with("warning: device"); });
  if (!warns) {
    EXPECT_EQ(run.stderr_text.find("warning: device"), std::string::npos) << run.stderr_text;
  }
  // The simulator's own word on its motors: the last action's state, or the state it started in.
  const std::size_t last = run.command_log.rfind(R"("enabled":)");
  const bool enabled_at_start =
      std::find(row.knobs.begin(), row.knobs.end(), "enabled-at-start") != row.knobs.end();
  const bool enabled = last == std::string::npos
                           ? enabled_at_start
                           : run.command_log.compare(last + 10, 4, "true") == 0;
  EXPECT_EQ(!enabled, e.hand_disabled) << run.command_log;
  if (run.after.any_enabled) {
    EXPECT_EQ(!*run.after.any_enabled, e.hand_disabled);
  }
  if (e.parameters_back) {
    EXPECT_EQ(run.after.control_mode, std::string(kModesBack) + "\n");
    EXPECT_NE(run.after.effort_limit.find("[1.5,1.5,"), std::string::npos)
        << run.after.effort_limit;
    EXPECT_NE(run.after.mit_params.find(R"({"kd":0.05,"kp":2.5})"), std::string::npos)
        << run.after.mit_params;
    EXPECT_EQ(run.after.mit_params.find(R"("kp":3.0)"), std::string::npos) << run.after.mit_params;
  }
}

/// Sends `signal` once the command log shows `needle` (and `after` more), so that it lands in a
/// known phase of the run.
During signal_at(const std::string& needle, int signal, std::chrono::milliseconds after = 0ms) {
  return [=](Child& program, const auto& wait_log) {
    ASSERT_TRUE(wait_log(needle, 60s)) << needle << " never came";
    std::this_thread::sleep_for(after);
    program.kill(signal);
  };
}

constexpr const char* kEnded = "thumb_opposition ended: ";
constexpr const char* kNotCompleted = "The check could not complete.";
constexpr const char* kUnconfirmed = "the device safe state could not be confirmed";
constexpr const char* kCancelled = "The check was cancelled by Ctrl+C.";

// The hand's faults, one row each, with what the check reports for each. (Over 100 lines for
// its table alone: the rows' texts are written out whole, as the check prints them.)
std::vector<Row> fault_rows() {
  const std::vector<std::string> all = {"control_mode", "effort_limit", "mit_params"};
  const std::string unverified_all =
      "warning: device left with unrestored parameters after unverified teardown: control_mode "
      "(joints [0, 1, 2, 3, 4, "
      "5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]), effort_limit (joints [0, 1, 2, 3, "
      "4, 5, 6, 7, 8, 9, 10, "
      "11, 12, 13, 14, 15, 16, 17, 18, 19]), mit_params (joints [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, "
      "11, 12, 13, 14, 15, "
      "16, 17, 18, 19])";
  // Frames the safety layer rejects (the diagnostics come from the same frames) leave the
  // Disabled state unproven after the disable: nothing is written back.
  const std::string unproven =
      "; unsafe shutdown: did not observe 3 complete non-Enabled diagnostics frames; "
      "emergency stop fallback used: disable acknowledgement was not confirmed by diagnostics; "
      "did not observe 3 complete non-Enabled diagnostics frames";
  const std::string twenty =
      " (joints [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19])";
  std::vector<Row> rows = {
      {"enabled at start", {"--hand-fault", "enabled-at-start"}, {0, "pass", "", {}, {}}},
      {"motor_disable failing once",
       {"--hand-fault", "enabled-at-start", "--hand-fault", "disable-fails:1"},
       {0, "pass", "", {}, {}}},
      {"motor_disable failing twice",
       {"--hand-fault", "enabled-at-start", "--hand-fault", "disable-fails:2"},
       {1,
        "indeterminate",
        kNotCompleted,
        {},
        {std::string(kEnded) +
         "the hand reports Enabled and did not return to Disabled after the takeover disable "
         "(disable reported: "}}},
      {"re-enabled by another program",
       {"--hand-fault", "reenable:clear_fault:100"},
       {1,
        "indeterminate",
        kNotCompleted,
        {},
        {std::string(kEnded) + "refusing to proceed before enable: the hand is already Enabled"}}},
      // The simulator repeats each frame just before the next one, so the proof that first
      // sees a repeat depends on where its drain falls between the two (before configuration
      // mostly; before enable when the drain before the first proof ends between them): any
      // proof's context will do.
      {"duplicate sequences",
       {"--hand-fault", "duplicate-seq"},
       {1,
        "indeterminate",
        kNotCompleted,
        {},
        {std::string(kEnded) + "public feedback duplicated or reordered a frame before "}}},
      {"reordered sequences",
       {"--hand-fault", "reorder-seq"},
       {1,
        "indeterminate",
        kNotCompleted,
        {},
        {std::string(kEnded) + "public feedback duplicated or reordered a frame before "}}},
      {"wrapping sequences", {"--hand-fault", "seq-start:4294967000"}, {0, "pass", "", {}, {}}},
      {"wrong frame id",
       {"--hand-fault", "frame-id:l_wrist"},
       {1,
        "indeterminate",
        kNotCompleted,
        {},
        {std::string(kEnded) + "joint_states frame_id l_wrist does not match expected r_wrist"}}},
      // The hand's frame feeds both the joint states and the joint diagnostics, so whichever of
      // the two the run reads first names the duplicate.
      {"duplicate nid",
       {"--hand-fault", "duplicate-nid:500"},
       {1,
        "indeterminate",
        kUnconfirmed,
        all,
        {" contains duplicate or non-finite F0S1" + unproven, unverified_all},
        true,
        false}},
      {"NaN",
       {"--hand-fault", "nan-position:6:500"},
       {1,
        "indeterminate",
        kNotCompleted,
        {},
        {std::string(kEnded) + "joint_states contains duplicate or non-finite F1S3"}}},
      {"a joint missing",
       {"--hand-fault", "missing-joint:9:500"},
       {1,
        "indeterminate",
        kUnconfirmed,
        all,
        {std::string(kEnded) + "not all joints are online" + unproven, unverified_all},
        true,
        false}},
      {"diagnostics stopping",
       {"--hand-fault", "feedback-stop:500"},
       {1,
        "indeterminate",
        kUnconfirmed,
        all,
        {std::string(kEnded) + "not all joints are online" + unproven, unverified_all},
        true,
        false}},
      {"error code 0x0FFF", {"--hand-fault", "error-code:5:0x0FFF:300"}, {0, "pass", "", {}, {}}},
      {"error code 0x1000",
       {"--hand-fault", "error-code:5:0x1000:300"},
       {1,
        "indeterminate",
        kNotCompleted,
        {},
        {std::string(kEnded) + "blocking firmware error on F1S2: 0x1000"}}},
      {"a finger never reaching",
       {"--hand-fault", "no-reach:2"},
       {1,
        "indeterminate",
        "the middle finger did not reach the thumb within 10 seconds",
        {},
        {std::string(kEnded) + "stage 1 approach timed out after 10 s on: middle"}}},
      {"mit_params of 19",
       {"--hand-fault", "mit-params-19"},
       {0,
        "pass",
        "not fully restored: mit_params",
        {"mit_params"},
        {"warning: device left with unrestored parameters after teardown: mit_params" + twenty},
        true,
        false}},
      {"a failed write",
       {"--hand-fault", "write-fails:effort_limit"},
       {1,
        "indeterminate",
        kNotCompleted,
        {},
        {std::string(kEnded) + "failed to set effort limit: "}}},
      {"a read-back mismatch",
       {"--hand-fault", "readback-mismatch:effort_limit"},
       {0,
        "pass",
        "not fully restored: effort_limit",
        {"effort_limit"},
        {"warning: device left with unrestored parameters after teardown: effort_limit" + twenty},
        true,
        false}},
      // The shutdown cannot disable the hand; the last pass at the end of the run can.
      {"emergency_stop failing three times",
       {"--hand-fault", "disable-fails:2", "--hand-fault", "estop-fails:3"},
       {1,
        "indeterminate",
        kUnconfirmed,
        all,
        {std::string(kEnded) + "safe shutdown was not confirmed; unsafe shutdown: disable failed (",
         "); emergency stop failed (", unverified_all},
        true,
        false}},
  };
  // Ctrl+C and SIGTERM in each phase: zeroing the fingertips of a hand whose modules leave their
  // status pending longer than a status query waits (so the query in flight must give up at
  // once), taking over an Enabled hand (whose two disables fail, so the take-over waits its
  // second), settling before the enable, waiting for Enabled (which comes late), and control.
  struct Phase {
    const char* name;
    std::vector<std::string> knobs;
    const char* needle;
    std::chrono::milliseconds after;
    std::vector<std::string> stderr_has;
  };
  const std::vector<Phase> phases = {
      {"zeroing a late hand's fingertips",
       {"--tactile-pending-ms", "3000"},
       R"("tactile_query_status":"thumb")",
       100ms,
       {std::string(kEnded) + "operation cancelled before motion started"}},
      {"take-over",
       {"--hand-fault", "enabled-at-start", "--hand-fault", "disable-fails:2"},
       R"("action":"motor_disable","status":12)",
       100ms,
       {std::string(kEnded) + "cancelled while taking over an enabled hand"}},
      {"settling",
       {},
       R"("action":"clear_fault")",
       50ms,
       {std::string(kEnded) + "cancelled before enable"}},
      {"waiting for Enabled",
       {"--hand-fault", "enable-delay:3000"},
       R"("action":"motor_enable")",
       200ms,
       {std::string(kEnded) + "cancelled while waiting for Enabled"}},
      {"control",
       {},
       R"("joint_command":200)",
       0ms,
       {std::string(kEnded) + "operation cancelled by Ctrl+C"}},
  };
  for (const Phase& p : phases) {
    // The program ends by the signal itself once the hand is safe (130 or 143 in a shell).
    for (const auto& [signal, exit_code] : {std::pair{SIGINT, -1}, std::pair{SIGTERM, -1}}) {
      rows.push_back({std::string(signal == SIGINT ? "Ctrl+C" : "SIGTERM") + " while " + p.name,
                      p.knobs,
                      {exit_code, "indeterminate", kCancelled, {}, p.stderr_has},
                      signal_at(p.needle, signal, p.after)});
    }
  }
  // A second Ctrl+C while the hand is being shut down does not cut the shutdown short.
  rows.push_back({"Ctrl+C twice in control",
                  {},
                  {-1,
                   "indeterminate",
                   kCancelled,
                   {},
                   {std::string(kEnded) + "operation cancelled by Ctrl+C"}},
                  [](Child& program, const auto& wait_log) {
                    ASSERT_TRUE(wait_log(R"("joint_command":200)", 60s));
                    program.kill(SIGINT);
                    std::this_thread::sleep_for(20ms);
                    program.kill(SIGINT);
                  }});
  return rows;
}

// The fault table's tests take the shard they run as their parameter.
class DoctorOpposition : public ::testing::TestWithParam<std::size_t> {};

TEST_F(DoctorOpposition, ACleanHandPassesAndIsLeftAsFound) {
  const ItemRun item = run_item({});
  const Row row{
      "clean",
      {},
      {0, "pass", "completed the thumb opposition check for all four finger groups", {}, {}},
      {}};
  check(row, item);
  const base::json::Value report = report_of(item);
  EXPECT_EQ(text_at(report, {"item"}), "thumb_opposition");
  EXPECT_EQ(text_at(report, {"device"}), kSn);
  const auto* checks = report.find("checks");
  ASSERT_TRUE(checks && checks->is_array());
  ASSERT_EQ(checks->as_array().size(), 4u);
  for (const auto& c : checks->as_array()) {
    EXPECT_EQ(text_at(c, {"status"}), "pass") << text_at(c, {"id"});
  }
  // The simulator saw the whole sequence: the saved values read, the test's written, the hand
  // enabled, commanded, disabled, and its values written back.
  std::size_t at = 0;
  for (const char* step :
       {R"("get":"control_mode")", R"("set":"control_mode")", R"("set":"effort_limit")",
        R"("set":"mit_params")", R"("action":"clear_fault")", R"("action":"motor_enable")",
        R"("joint_command":1})", R"("action":"motor_disable","status":0,"enabled":false)",
        R"("set":"effort_limit")", R"("set":"mit_params")", R"("set":"control_mode")"}) {
    const std::size_t found = item.command_log.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << " after offset " << at << " in\n"
                                        << item.command_log;
    at = found;
  }
}

// What a user reads in a terminal: the card, the finger table and the unrestored parameters on
// standard output, the preconditions and the teardown warning on standard error, byte for byte.
TEST_F(DoctorOpposition, AUserSeesTheCardAndTablesOfTheRun) {
  const std::string preconditions = R"(Preconditions:
  - Stand the hand upright on a stable surface.
  - Keep enough clearance around the hand for full finger motion.
  - Keep the emergency stop within reach.
  - Close other programs using the device.

)";
  const std::string card = R"(Thumb Opposition Quality Check
Device: ZH2K0000000OPP01
Serial Number: ZH2K0000000OPP01

)";
  const std::string fingers_passed =
      R"(┌────────┬────────┬──────────────────────────────────────────┐
│ Finger ┆ Status ┆ Force stages                             │
╞════════╪════════╪══════════════════════════════════════════╡
│ Index  ┆ PASS   ┆ 2 N COMPLETE, 4 N COMPLETE, 6 N COMPLETE │
├╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Middle ┆ PASS   ┆ 2 N COMPLETE, 4 N COMPLETE, 6 N COMPLETE │
├╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Ring   ┆ PASS   ┆ 2 N COMPLETE, 4 N COMPLETE, 6 N COMPLETE │
├╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Pinky  ┆ PASS   ┆ 2 N COMPLETE, 4 N COMPLETE, 6 N COMPLETE │
└────────┴────────┴──────────────────────────────────────────┘
)";
  struct Golden {
    const char* name;
    std::vector<std::string> knobs;
    During during;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Golden> rows = {
      {"a clean hand",
       {},
       {},
       0,
       card + R"(Result: ✓ PASS
Status: Passed
What this means: The hand completed the thumb opposition check for all four finger groups.
Next step: Check the upstream control algorithm or joint mapping if the result is unexpected.

)" + fingers_passed,
       preconditions},
      {"gains the hand cannot read back",
       {"--hand-fault", "mit-params-19"},
       {},
       0,
       card + R"(Result: ✓ PASS
Status: Passed
What this means: The hand completed the thumb opposition check for all four finger groups. The device configuration was not fully restored: mit_params.
Next step: Write the original values back with `ovix set <param> <value> --sn ZH2K0000000OPP01`; they are listed under `Unrestored parameters` (`device_changes` in JSON output).

)" + fingers_passed +
           R"(
Unrestored parameters:
┌────────────┬────────────────────────────────────────────────────────────────────┬─────────────┐
│ Parameter  ┆ Original value                                                     ┆ Reason      │
╞════════════╪════════════════════════════════════════════════════════════════════╪═════════════╡
│ mit_params ┆ unknown (joints 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19) ┆ no snapshot │
└────────────┴────────────────────────────────────────────────────────────────────┴─────────────┘
)",
       preconditions +
           R"(warning: device left with unrestored parameters after teardown: mit_params (joints [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19])
)"},
      {"Ctrl+C while zeroing",
       {"--tactile-pending-ms", "3000"},
       signal_at(R"("tactile_query_status":"thumb")", SIGINT, 100ms),
       -1,
       card + R"(Result: ! INDETERMINATE
Status: The check was cancelled by Ctrl+C.
What this means: The check was cancelled by Ctrl+C.
Next step: Check the device state and retry. Contact Ovix support if the issue continues.
)",
       preconditions},
  };
  std::vector<std::future<ItemRun>> runs;
  for (const Golden& row : rows) {
    runs.push_back(
        std::async(std::launch::async, [&row] { return run_item(row.knobs, row.during, {}); }));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const ItemRun run = runs[i].get();
    EXPECT_EQ(run.result.exit_code, rows[i].exit_code) << run.logs;
    EXPECT_EQ(run.result.out, rows[i].out);
    EXPECT_EQ(run.stderr_text, rows[i].err);
  }
}

// The table runs in shards of six rows, each shard a test of its own (so that the shards run
// beside each other), each row of a shard a simulator and the program on a 5 ms control loop,
// all at once. In a sanitized build each simulated hand's joints take about half a core and the
// program a quarter, so four at a time there: more starve the stream's 50 ms freshness and the
// 10 s approach of a machine that runs other tests beside them.
constexpr std::size_t kShardRows = 6;
constexpr std::size_t kShards = 5;

TEST_P(DoctorOpposition, TheFaultSuite) {
  const std::vector<Row> rows = fault_rows();
  ASSERT_LE(rows.size(), kShards * kShardRows) << "a row beyond the last shard";
  const std::size_t begin = std::min(rows.size(), GetParam() * kShardRows);
  const std::size_t end = std::min(rows.size(), begin + kShardRows);
  ASSERT_LT(begin, end) << "an empty shard";
  constexpr std::size_t kAtOnce = kSanitized ? 4 : 8;
  for (std::size_t first = begin; first < end; first += kAtOnce) {
    std::vector<std::future<ItemRun>> runs;
    const std::size_t last = std::min(end, first + kAtOnce);
    for (std::size_t i = first; i < last; ++i) {
      runs.push_back(std::async(std::launch::async,
                                [&row = rows[i]] { return run_item(row.knobs, row.during); }));
    }
    for (std::size_t i = first; i < last; ++i) check(rows[i], runs[i - first].get());
  }
}

// A hand that answers every SET 400 ms late makes the shutdown and restore take some seconds,
// far beyond the bound that a stopping process gives its other waits: they still run to their
// end, whichever signal stopped the run, and the program then ends by that signal. Further
// signals during the shutdown only say that the hand is being made safe.
TEST_F(DoctorOpposition, ALateHandIsMadeSafeWhateverStoppedTheRun) {
  const std::vector<std::string> late = {"--hand-fault", "action-delay:400"};
  constexpr const char* kBeingMadeSafe =
      "The hand is being made safe; the check ends as soon as it is.\n";
  struct Stop {
    const char* name;
    int signal;
    unsigned again;                 ///< further signals during the shutdown
    int further;                    ///< which
    std::chrono::milliseconds gap;  ///< before each of them
  };
  const std::vector<Stop> stops = {
      {"SIGINT", SIGINT, 0, 0, 0ms},
      {"SIGTERM", SIGTERM, 0, 0, 0ms},
      {"SIGHUP", SIGHUP, 0, 0, 0ms},
      {"SIGINT, then Ctrl+C twice more during the shutdown", SIGINT, 2, SIGINT, 250ms},
      // The second comes before the shutdown's wait for it is in place. Sent at once, the two
      // may reach two of the program's threads at once, and either handler may run first:
      // the one that does is the stop, the other a further one.
      {"SIGINT, then SIGTERM at once", SIGINT, 1, SIGTERM, 0ms},
  };
  std::vector<std::future<ItemRun>> runs;
  for (const Stop& stop : stops) {
    runs.push_back(std::async(std::launch::async, [&late, stop] {
      return run_item(late, [stop](Child& program, const auto& wait_log) {
        ASSERT_TRUE(wait_log(R"("joint_command":200)", 60s)) << "control never came";
        program.kill(stop.signal);
        // Within the shutdown: its first SET alone is answered 400 ms after it was sent.
        for (unsigned i = 0; i < stop.again; ++i) {
          std::this_thread::sleep_for(stop.gap);
          program.kill(stop.further);
        }
      });
    }));
  }
  for (std::size_t i = 0; i < stops.size(); ++i) {
    const ItemRun run = runs[i].get();
    const Row row{stops[i].name,
                  late,
                  {-1,
                   "indeterminate",
                   kCancelled,
                   {},
                   {std::string(kEnded) + "operation cancelled by Ctrl+C"}},
                  {}};
    check(row, run);
    SCOPED_TRACE(stops[i].name);
    if (stops[i].again != 0 && stops[i].gap == 0ms) {
      EXPECT_TRUE(run.result.term_signal == stops[i].signal ||
                  run.result.term_signal == stops[i].further)
          << run.result.term_signal << "; " << run.stderr_text;
    } else {
      EXPECT_EQ(run.result.term_signal, stops[i].signal) << run.stderr_text;
    }
    // The parameters were written back after the disable, and the session then ended cleanly.
    const std::size_t disabled =
        run.command_log.find(R"("action":"motor_disable","status":0,"enabled":false)");
    ASSERT_NE(disabled, std::string::npos) << run.command_log;
    for (const char* step :
         {R"("set":"effort_limit")", R"("set":"mit_params")", R"("set":"control_mode")"}) {
      EXPECT_NE(run.command_log.find(step, disabled), std::string::npos) << step;
    }
    for (const std::string* text : {&run.stderr_text, &run.logs}) {
      EXPECT_EQ(text->find("disconnect failed"), std::string::npos) << *text;
      EXPECT_EQ(text->find("Operation timeout"), std::string::npos) << *text;
    }
    std::size_t notes = 0;
    for (std::size_t at = run.stderr_text.find(kBeingMadeSafe); at != std::string::npos;
         at = run.stderr_text.find(kBeingMadeSafe, at + 1)) {
      ++notes;
    }
    EXPECT_EQ(notes, stops[i].again) << run.stderr_text;
  }
}

INSTANTIATE_TEST_SUITE_P(, DoctorOpposition, ::testing::Range<std::size_t>(0, kShards),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           const std::size_t rows = fault_rows().size();
                           const std::size_t first = info.param * kShardRows;
                           return "rows_" + std::to_string(first) + "_to_" +
                                  std::to_string(std::min(rows, first + kShardRows) - 1);
                         });

}  // namespace
}  // namespace ovix::test::opposition_e2e
