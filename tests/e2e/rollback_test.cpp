// `ovix upgrade rollback` as a user runs it, against ovix-sim playing a second-generation hand
// with a valid backup slot on a free loopback port: the reports, the refusals before anything is
// sent, the confirmation, failures that are clear and those left in doubt, and Ctrl+C typed on
// the terminal at each waiting stage against a device that answers late.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/reader.hpp"
#include "firmware_e2e.hpp"
#include "param_e2e.hpp"
#include "rollback_e2e.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "support/sanitizers.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

struct OutcomeCase {
  std::string name;
  std::vector<std::string> faults;
  int exit_code;
  std::string status, after, error_start;
  bool master_told;  // the hand was told to switch its master
  /// The joint modules on their backup afterwards (the trace, and `get slave_version`).
  std::uint32_t on_backup;
  /// Whether `get slave_version` answers after the run.
  bool versions_readable = true;
  /// Whether a hand that runs copies again ends otherwise (the row is then only checked
  /// against what the hand runs).
  bool copies_matter = false;
  Copies copies = Copies::Kept;
  /// Whether what the hand runs is read 10 s after the run (modules that took the command may
  /// switch after the row was written; the row must say so).
  bool read_later = false;
};

std::ostream& operator<<(std::ostream& out, const OutcomeCase& c) { return out << c.name; }

std::vector<OutcomeCase> outcome_cases() {
  // The modules' command answered that the hand holds no session of ours, or lost: the hand may
  // have taken it, and none of the modules had switched by the grace.
  const std::string lost =
      "\"rollback outcome unconfirmed — do NOT retry blindly (a successful retry would switch "
      "back to the original version). Verify first with `ovix device list --sn "
      "ZH2K000000000031` to read the actual firmware version. (Internal error: Rollback outcome "
      "unconfirmed: the answer to the command that told the hand's modules to roll back was lost "
      "(";
  const std::string refused =
      lost + "Internal error: Protocol error: Device returned error: Session not found (0x0011))";
  const std::string failed_status =
      "\"Internal error: Rollback failed: the hand's modules reported their rollback failed "
      "(Failed modules: ";
  const std::string failed_after =
      "), and none of them switched to its backup firmware, read back, so the master was not "
      "told; the hand was not changed.\"";
  const std::vector<std::string> every_answer_lost = {
      "--drop-reply", "0x22:1",       "--drop-reply", "0x22:2",       "--drop-reply",
      "0x22:3",       "--drop-reply", "0x22:4",       "--drop-reply", "0x22:5"};
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<OutcomeCase> cases = {
      {"ok", {}, 0, "\"ok\"", "\"v2.7.0\"", "null", true, kJointModules},
      // The modules' status says their rollback failed: what they run, read back, decides.
      {"modules failed below 80 %",
       {"--rollback-fault", "modules-fail", "--slave-failed", "1:2:259"},
       1,
       "\"failed\"",
       "null",
       failed_status + "B1N2 (code=0x0103)" + failed_after,
       false,
       0,
       true,
       false,
       Copies::Kept,
       true},
      {"modules failed, none listed",
       {"--rollback-fault", "modules-fail"},
       1,
       "\"failed\"",
       "null",
       failed_status + "unknown nodes" + failed_after,
       false,
       0,
       true,
       false,
       Copies::Kept,
       true},
      {"health check failed",
       {"--health-after", "2"},
       1,
       "\"unknown\"",
       "null",
       "\"rollback outcome unconfirmed — do NOT retry blindly",
       true,
       kJointModules},
      {"readback unconfirmed",
       {"--rollback-fault", "master-same"},
       1,
       "\"unknown\"",
       "null",
       "\"rollback outcome unconfirmed — do NOT retry blindly",
       true,
       kJointModules},
      // The modules' command answered that the hand holds no session of ours, and not taken:
      // the modules stay idle, none rolls back, and the master is not told.
      {"modules' command refused",
       {"--rollback-fault", "modules-refused"},
       1,
       "\"unknown\"",
       "null",
       refused,
       false,
       0},
      // The modules' command, and each copy of it, lost on the way.
      {"modules' command never received",
       {"--rollback-fault", "modules-lost"},
       1,
       "\"unknown\"",
       "null",
       lost + "Operation timeout - device not responding)",
       false,
       0},
      // Refused as well, while the modules report rolled-back slots that an earlier rollback
      // left: what they run says that none switched.
      {"modules' command refused, bits of an earlier rollback",
       {"--rollback-fault", "modules-refused", "--rollback-fault", "stale-bits"},
       1,
       "\"unknown\"",
       "null",
       refused,
       false,
       0},
      // The modules switch at once and say nothing of it: idle, none done, no rolled-back bit.
      {"modules switched quietly",
       {"--rollback-fault", "modules-quiet"},
       0,
       "\"ok\"",
       "\"v2.7.0\"",
       "null",
       true,
       kJointModules},
      // Idle past the grace, then they roll back: waited for, not reported unchanged.
      {"modules idle past the grace, then rolled back",
       {"--rollback-fault", "modules-late"},
       0,
       "\"ok\"",
       "\"v2.7.0\"",
       "null",
       true,
       kJointModules},
      // Only the thumb's and the index's modules switch: the hand is not switched further.
      {"part of the modules switched",
       {"--rollback-fault", "modules-part"},
       1,
       "\"failed\"",
       "null",
       "\"Internal error: Rollback failed; the hand is only partially rolled back. Failed modules: "
       "B2N1, B2N2, B2N3, B2N4, B3N1, B3N2, B3N3, B3N4, B4N1, B4N2, B4N3, B4N4 (not switched); "
       "the master was not told.\"",
       false,
       0x000001EF},
      // The answer to the modules' command lost once: its copy is answered as the command was,
      // or, by a hand that runs copies again, run a second time.
      {"the modules' command's answer lost once",
       {"--drop-reply", "0x22:1"},
       0,
       "\"ok\"",
       "\"v2.7.0\"",
       "null",
       true,
       kJointModules,
       true,
       true},
      // Every answer to the modules' command lost, the hand having taken it: the modules switch
      // at once and report it (a hand that runs copies again switches them back and forth).
      {"every answer to the modules' command lost", every_answer_lost, 0, "\"ok\"", "\"v2.7.0\"",
       "null", true, kJointModules, true, true, Copies::Kept, true},
      // ...and the modules idle past the grace, switching only after it: not "not changed".
      {"every answer to the modules' command lost, the modules late",
       with({"--rollback-fault", "modules-late"}, every_answer_lost), 1, "\"unknown\"", "null",
       lost + "Operation timeout - device not responding)", false, kJointModules, true, true,
       Copies::Kept, true},
      {"every answer to the modules' command lost, the modules late, 700 ms",
       with({"--rollback-fault", "modules-late", "--process-ms", "700"}, every_answer_lost), 1,
       "\"unknown\"", "null", lost + "Operation timeout - device not responding)", false,
       kJointModules, true, true, Copies::Kept, true},
      // Which modules switched cannot be read after their step (their versions read once before
      // it): the master is not told, and the row says the outcome is unconfirmed.
      {"the modules' versions unreadable after their step",
       {"--refuse-get-after", "slave_version:1"},
       1,
       "\"unknown\"",
       "null",
       "\"rollback outcome unconfirmed — do NOT retry blindly (a successful retry would switch "
       "back to the original version). Verify first with `ovix device list --sn "
       "ZH2K000000000031` to read the actual firmware version. (Internal error: Rollback outcome "
       "unconfirmed: which of the hand's modules switched to their backup firmware could not be "
       "read (",
       false,
       kJointModules,
       false},
  };
  std::vector<OutcomeCase> rows;
  for (const Copies copies : {Copies::Kept, Copies::Run}) {
    for (OutcomeCase c : cases) {
      c.copies = copies;
      rows.push_back(std::move(c));
    }
  }
  return rows;
}

class RollbackCommandRows : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(RollbackCommandRows, ReportsEachOutcome) {
  const OutcomeCase& c = GetParam();
  SimDevice sim = start_rollback_hand(with_copies(c.faults, c.copies));
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  TempDir home;
  const auto logs = home / "logs";
  const RunResult r =
      ovix(home, at(sim, {"--json", "upgrade", "rollback", "-y"}),
           {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"OVIX_CLI_LOGS_DIR", logs.string()}});
  if (c.copies == Copies::Run && c.copies_matter) {
    // The hand ran a copy of a change again: the row still says what it runs.
    EXPECT_EQ(r.exit_code == 0, report_member(r.out, "status") == "\"ok\"") << r.out;
    if (c.read_later) std::this_thread::sleep_for(10s);
    expect_row_true(unquoted(report_member(r.out, "status")),
                    unquoted(report_member(r.out, "error")), hand_runs(sim));
    return;
  }
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  EXPECT_EQ(report_member(r.out, "sn"), std::string("\"") + kSn + "\"") << r.out;
  EXPECT_EQ(report_member(r.out, "status"), c.status) << r.out;
  EXPECT_EQ(report_member(r.out, "firmware_before"), "\"v2.8.0\"");
  EXPECT_EQ(report_member(r.out, "firmware_after"), c.after);
  EXPECT_TRUE(report_member(r.out, "error").starts_with(c.error_start)) << r.out;
  EXPECT_EQ(r.out.find("proceed?"), std::string::npos);
  // The operation log: the operation is named "rollback", and a failed run carries the
  // report's error as its own.
  const std::string finished = finished_log_line(logs);
  EXPECT_NE(finished.find("\"op\":\"rollback\""), std::string::npos) << finished;
  EXPECT_NE(finished.find("\"exit_code\":" + std::to_string(c.exit_code)), std::string::npos)
      << finished;
  if (c.exit_code == 0) {
    EXPECT_EQ(finished.find("\"error\":\""), std::string::npos) << finished;
  } else {
    // The report's error text, as the log writes it.
    const std::string error = report_member(r.out, "error");
    const std::string head = error.substr(0, std::min<std::size_t>(error.size(), 40));
    EXPECT_NE(finished.find("\"command\":"), std::string::npos) << finished;
    EXPECT_NE(finished.find("\"error\":" + head), std::string::npos) << head << "\n" << finished;
  }
  // What the hand runs, as its trace (read in its order) and its own versions tell.
  if (c.read_later) std::this_thread::sleep_for(10s);
  if (c.on_backup != 0) {
    EXPECT_TRUE(sim.wait_for(fmt::format(R"({{"modules_switched":"0x{:08X}"}})", c.on_backup), 1s))
        << "the modules' trace";
  }
  EXPECT_EQ(sim.wait_for("\"master_rollback\"", c.master_told ? 1s : 300ms), c.master_told);
  if (c.versions_readable) {
    const HandRuns hand = hand_runs(sim);
    EXPECT_EQ(hand.modules_on_backup, c.on_backup);
    expect_row_true(unquoted(report_member(r.out, "status")),
                    unquoted(report_member(r.out, "error")), hand);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RollbackCommandRows, ::testing::ValuesIn(outcome_cases()),
                         [](const auto& info) {
                           return row_name(info.param.name, false) +
                                  (info.param.copies == Copies::Run ? "_copies_run" : "");
                         });

TEST(RollbackCommandRun, RefusalsAndTheConfirmation) {
  SimDevice sim = start_rollback_hand({});
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  const RunResult no_yes = run_ovix(at(sim, {"--json", "upgrade", "rollback"}));
  EXPECT_EQ(no_yes.exit_code, 2) << no_yes.out;
  EXPECT_NE(no_yes.out.find("\"reason\": \"missing_yes\""), std::string::npos) << no_yes.out;
  EXPECT_NE(
      no_yes.out.find(
          "refusing to roll back without --yes in non-interactive output mode (--json/--jsonl)"),
      std::string::npos);

  TempDir home;
  const auto env = ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}});
  RunOptions answered{.env = env, .stdin_text = "n\n"};
  const RunResult refused =
      run_program(ovix_program(env), at(sim, {"upgrade", "rollback"}), answered);
  EXPECT_EQ(refused.exit_code, 0);  // operation_cancelled: no failure of the program
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(
      refused.err.find(
          "device: ZH2K000000000031 (ovix_hand_2)\ncurrent firmware: v2.8.0\n"
          "action: roll back the device to its backup firmware  ⚠ target version unknown until "
          "rollback completes\n\nproceed? [y/N] "),
      std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("aborted"), std::string::npos) << refused.err;
  EXPECT_FALSE(sim.wait_for("slave_rollback", 300ms)) << "nothing was sent after the refusal";
  // The run's usage event: a declined confirmation is no failure, and says why it ended.
  const auto commands = sdk::testing::queued_events_named(
      home.path() / ".ovix" / "telemetry" / "cli" / "queue", "behavior.cli_command");
  ASSERT_EQ(commands.size(), 1u);
  const auto properties = base::json::parse(commands[0].properties);
  ASSERT_TRUE(properties) << commands[0].properties;
  const base::json::Value* payload = properties->find("payload");
  ASSERT_TRUE(payload && payload->is_object()) << commands[0].properties;
  const auto text = [&](std::string_view key) {
    const base::json::Value* v = payload->find(key);
    return v && v->is_string() ? v->as_string() : std::string("<absent>");
  };
  EXPECT_EQ(text("command"), "upgrade rollback") << commands[0].properties;
  EXPECT_EQ(text("result"), "success") << commands[0].properties;
  EXPECT_EQ(text("reason"), "operation_cancelled") << commands[0].properties;
  EXPECT_EQ(text("target_kind"), "address") << commands[0].properties;
  ASSERT_NE(payload->find("exit_code"), nullptr) << commands[0].properties;
  EXPECT_EQ(payload->find("exit_code")->as_number().as_u64(), 0u) << commands[0].properties;

  answered.stdin_text = "YES\n";
  const RunResult yes = run_program(ovix_program(env), at(sim, {"upgrade", "rollback"}), answered);
  EXPECT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_NE(yes.out.find("│ ZH2K000000000031 ┆ ok     ┆ v2.8.0 ┆ v2.7.0 ┆"), std::string::npos)
      << yes.out;

  // Another kind of device is refused as one that does not roll back, before any
  // confirmation: found at its address, or named by its serial number before anything is sent.
  SimDevice glove = start_sim("glove", {"--sn", "ZG1K000000000031"});
  ASSERT_FALSE(glove.address.empty());
  const struct {
    std::vector<std::string> args;
    std::string kind;
  } others[] = {
      {at(glove, {"upgrade", "rollback"}), "ovix_glove"},
      {at(glove, {"--json", "upgrade", "rollback", "-y"}), "ovix_glove"},
      {{"upgrade", "rollback", "--sn", "ZG1K000000000031"}, "ovix_glove"},
      {{"upgrade", "rollback", "--sn", "ZH1K000000000031"}, "ovix_hand"},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.args.back());
    const RunResult wrong = run_ovix(other.args);
    EXPECT_EQ(wrong.exit_code, 2) << wrong.out << wrong.err;
    const std::string text = "device type '" + other.kind + "' does not support rollback";
    EXPECT_NE((wrong.out + wrong.err).find(text), std::string::npos) << wrong.out << wrong.err;
    EXPECT_EQ((wrong.out + wrong.err).find("this command applies to"), std::string::npos)
        << wrong.err;
    EXPECT_EQ(wrong.err.find("proceed?"), std::string::npos) << wrong.err;
  }
}

// A stop before the rollback began (the hand being connected, checked, or its versions read)
// leaves the hand alone: nothing but the stop is reported, or a row that says the firmware is
// unchanged, and the operation log is closed as interrupted. Once the modules were told to roll
// back, the first stop lets the rollback run on to the master's switch and its read-back,
// reported with the run's own code; a further stop (any of the three signals) cuts that wait
// short within the stop's bound, wherever it lands (a read, the master's unanswered command, a
// reconnect after the restart): the report says where the hand stood, in both output forms,
// and the run ends by the first signal.
/// Each case as its JSON row, and those tried in both forms as their human row too.
template <class Case>
std::vector<Case> in_their_forms(const std::vector<Case>& cases) {
  std::vector<Case> rows;
  for (const Case& c : cases) {
    rows.push_back(c);
    if (c.both_forms) {
      rows.push_back(c);
      rows.back().human = true;
    }
  }
  return rows;
}

/// A rollback stopped at a stage of its run, in one output form.
struct StopCase {
  std::string name;
  int signal;
  std::vector<std::string> sim_args;
  std::vector<std::string> stages;
  int again;                // the further stop, once the run says it waits (0: none)
  std::string status;       // the report's, "<none>" without one
  std::string after;        // its firmware_after
  std::string error;        // the start of its error
  bool modules_told;        // the modules were told to roll back by the stop
  bool master_switched;     // the hand was told to switch its master
  bool both_forms = false;  // tried in human output too
  /// Where the hand stood, by the text that ends an unconfirmed row's error (empty: none).
  std::string detail = {};
  /// The first stop comes this long after the stages (the run then waits on in silence).
  std::chrono::milliseconds later{0};
  bool human = false;  // the run's output form
};

std::ostream& operator<<(std::ostream& out, const StopCase& c) {
  return out << c.name << (c.human ? ", human" : ", json");
}

std::vector<StopCase> stop_cases() {
  const std::string unchanged = "\"stopped before the rollback began; the firmware is unchanged\"";
  const std::string unconfirmed = "\"rollback outcome unconfirmed — do NOT retry blindly";
  const std::vector<StopCase> cases = {
      {"connect",
       SIGHUP,
       {"--get-delay-ms", "300"},
       {"\"rx\":\"0x00\""},
       0,
       "<none>",
       "<none>",
       "<none>",
       false,
       false},
      // Its online joints read, late.
      {"checking the hand",
       SIGINT,
       {"--get-delay-ms", "300"},
       {"\"get\":\"node_online\""},
       0,
       "\"interrupted\"",
       "null",
       unchanged,
       false,
       false},
      {"reading its versions",
       SIGTERM,
       {"--get-delay-ms", "300"},
       {"\"get\":\"master_version_detail\""},
       0,
       "\"interrupted\"",
       "null",
       unchanged,
       false,
       false},
      {"module rollback, finished",
       SIGTERM,
       {},
       {"\"slave_rollback\""},
       0,
       "\"ok\"",
       "\"v2.7.0\"",
       "null",
       true,
       true},
      {"module rollback, then a second SIGTERM",
       SIGTERM,
       {"--process-ms", "600000"},
       {"\"slave_rollback\""},
       SIGTERM,
       "\"interrupted\"",
       "null",
       "\"stopped while the modules rolled back: they were told to switch to their backup "
       "firmware, and the master was not switched (it still runs v2.8.0).",
       true,
       false},
      // The joints' read after the modules, late, then the settle grace: the master is not
      // told yet when the further stop comes.
      {"joints wait before the master, then a second SIGINT",
       SIGTERM,
       {"--get-delay-ms", "300"},
       {"\"slave_rollback\"", "\"get\":\"node_online\""},
       SIGINT,
       "\"interrupted\"",
       "null",
       "\"stopped after the modules were rolled back to their backup firmware, before the "
       "master was told to switch: the master was not switched (it still runs v2.8.0).",
       true,
       false,
       true},
      // The hand freezes as the master is told: the command goes unanswered.
      {"the master's unanswered command, then a second SIGTERM",
       SIGINT,
       {"--rollback-freeze", "master:5000"},
       {"\"master_rollback\""},
       SIGTERM,
       "\"interrupted\"",
       "null",
       unconfirmed,
       true,
       true,
       true,
       "(stopped after the master was told to switch, before its switch was confirmed)"},
      // The hand is back from its restart and being connected again, its reads answered late.
      {"reconnect after the restart, then a second SIGINT",
       SIGINT,
       {"--get-delay-ms", "150", "--reboot-ms", "2500"},
       {"\"master_rollback\"", "\"back\"", "\"rx\":\"0x02\""},
       SIGINT,
       "\"interrupted\"",
       "null",
       unconfirmed,
       true,
       true,
       true,
       "(stopped after the master took the switch, while the hand restarted; its firmware was "
       "not read back)"},
      // The hand freezes as the master is told, for longer than the command waits for its
      // answer: the first stop comes once the answer was lost and the hand is looked for, the
      // further one cuts that search short. Nothing said the master took the switch.
      {"the master's lost answer, then a second SIGTERM",
       SIGINT,
       {"--rollback-freeze", "master:12000"},
       {"\"master_rollback\""},
       SIGTERM,
       "\"interrupted\"",
       "null",
       unconfirmed,
       true,
       true,
       false,
       "(stopped after the master was told to switch; its answer never came, and its switch was "
       "not confirmed)",
       6s},
      {"health wait, then the terminal's end",
       SIGINT,
       {"--health-after", "0"},
       {"\"master_rollback\"", "\"rollback_booted\"", "\"get\":\"health_status\""},
       SIGHUP,
       "\"interrupted\"",
       "null",
       unconfirmed,
       true,
       true,
       false,
       "(stopped after the master took the switch and the hand came back from its restart, "
       "before its firmware was read back)"},
  };
  return in_their_forms(cases);
}

class RollbackStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(RollbackStop, SaysWhereTheHandStood) {
  const StopCase& c = GetParam();
  const bool human = c.human;
  const auto bound = kSanitized ? 3s : 1s;
  SimDevice sim = start_rollback_hand(c.sim_args);
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  TempDir logs;
  std::vector<std::string> args = {"upgrade", "rollback", "-y"};
  if (!human) args.insert(args.begin(), "--json");
  const StopMoment stages = at_stages(sim, c.stages);
  const StopMoment moment = [&](Child& program, std::string& out) {
    if (!stages(program, out)) return false;
    std::this_thread::sleep_for(c.later);
    return true;
  };
  const StoppedRun r =
      stop_ovix_at(at(sim, args), c.signal, moment, {{"OVIX_CLI_LOGS_DIR", logs.path().string()}},
                   c.again ? "press Ctrl+C again" : "", c.again);
  ASSERT_TRUE(r.signalled);
  const bool finished = c.status == "\"ok\"";
  EXPECT_EQ(r.term_signal, finished ? 0 : c.signal) << r.out << r.err;
  if (finished) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  EXPECT_LT(r.after_signal, c.again ? bound : finished ? 20s : 5s) << r.out << r.err;
  if (human) {
    const auto [status, detail] = human_row(r.out);
    EXPECT_EQ(status, unquoted(c.status)) << r.out;
    EXPECT_TRUE(detail.starts_with(c.error.substr(1))) << r.out;
    if (!c.detail.empty()) {
      EXPECT_TRUE(detail.ends_with(c.detail)) << r.out;
    }
  } else {
    EXPECT_EQ(report_member(r.out, "status"), c.status) << r.out;
    EXPECT_EQ(report_member(r.out, "firmware_after"), c.after) << r.out;
    EXPECT_TRUE(report_member(r.out, "error").starts_with(c.error)) << r.out;
    if (c.status != "<none>") {
      EXPECT_EQ(report_member(r.out, "firmware_before"), "\"v2.8.0\"") << r.out;
    }
    if (!c.detail.empty()) {
      EXPECT_TRUE(unquoted(report_member(r.out, "error")).ends_with(c.detail)) << r.out;
    }
  }
  const std::string finished_line = finished_log_line(logs.path());
  if (c.status == "<none>") {
    EXPECT_NE(finished_line.find("\"error\":\"interrupted\""), std::string::npos) << finished_line;
  } else {
    EXPECT_NE(finished_line.find("\"status\":" + c.status), std::string::npos) << finished_line;
  }
  EXPECT_EQ(r.err.find("Waiting for the hand to finish its rollback") != std::string::npos,
            c.again != 0 || finished)
      << r.err;
  if (!c.modules_told) {
    EXPECT_FALSE(sim.wait_for("slave_rollback", 300ms)) << "nothing was sent after the stop";
  } else if (c.stages.front() == "\"slave_rollback\"") {
    EXPECT_EQ(sim.wait_for("\"master_rollback\"", c.master_switched ? 5s : 300ms),
              c.master_switched);
  }
}

INSTANTIATE_TEST_SUITE_P(Stages, RollbackStop, ::testing::ValuesIn(stop_cases()),
                         [](const auto& info) {
                           return row_name(info.param.name, info.param.human);
                         });

// A stop that lands as the report before the modules' command comes: the command declines to
// hold the rollback past it, and the procedure tells the hand nothing.
TEST(RollbackCommandRun, AStopWithTheModulesReportTellsTheHandNothing) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    SimDevice sim = start_rollback_hand({});
    ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
    TempDir home;
    const std::string hook = "10:" + std::to_string(signal);
    const RunResult r = run_program(
        bin_dir() / "ovix-test-hooks", at(sim, {"--json", "upgrade", "rollback", "-y"}),
        {.env = ovix_env(
             home,
             {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"OVIX_TEST_STOP_AT_ROLLBACK_REPORT", hook}})});
    EXPECT_NE(r.err.find("test hook: stopping at the rollback's report"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.term_signal, signal) << r.out << r.err;
    EXPECT_EQ(report_member(r.out, "status"), "\"interrupted\"") << r.out;
    EXPECT_EQ(report_member(r.out, "error"),
              "\"stopped before the rollback began; the firmware is unchanged\"")
        << r.out;
    EXPECT_EQ(r.err.find("press Ctrl+C again"), std::string::npos) << r.err;
    EXPECT_FALSE(sim.wait_for("slave_rollback", 300ms)) << "the modules were told";
  }
}

// A hand that goes silent on the way: frozen as the master is told (the command unanswered,
// or answered once the hand restarted that it holds no session), the rollback looks for it as
// after an answered command and reads back what it runs; frozen as the modules are told, it is
// looked for and their status read once it answers, and gone for good there the row says the
// modules may have switched; silent for seconds while the modules roll back or come back
// online, it is found again once it answers, well before the procedure's own time-out; gone
// for good there, the rollback ends saying the link was lost, the master not switched. A hand
// whose every answer comes late is found after its restart all the same. A modules' command
// answered late, once a copy of it went out, is taken once: the modules and the master both
// run their backup after the restart. Both output forms for
// the first cases. The hand's own budgets (30 s of reconnects) make the rows of a hand gone for
// good take that long.
/// A rollback whose hand falls silent at a step, in one output form.
struct SilentCase {
  std::string name;
  std::vector<std::string> sim_args;
  int exit_code;
  std::string status, after, error;
  bool master_switched;
  std::chrono::seconds within;
  bool both_forms;
  bool human = false;  // the run's output form
  Copies copies = Copies::Kept;
};

std::ostream& operator<<(std::ostream& out, const SilentCase& c) {
  return out << c.name << (c.human ? ", human" : ", json")
             << (c.copies == Copies::Run ? ", copies run" : "");
}

std::vector<SilentCase> silent_cases() {
  const std::vector<SilentCase> cases = {
      {"frozen 5 s as the master is told",
       {"--rollback-freeze", "master:5000"},
       0,
       "\"ok\"",
       "\"v2.7.0\"",
       "null",
       true,
       40s,
       true},
      {"frozen 1.5 s as the master is told, then no session",
       {"--rollback-freeze", "master:1500"},
       0,
       "\"ok\"",
       "\"v2.7.0\"",
       "null",
       true,
       40s,
       false},
      // Later than a scan's own wait for the DISCOVER answer (400 ms): the reconnect's scans
      // wait longer each time they find nothing.
      {"every answer 450 ms late",
       {"--reply-delay-ms", "450"},
       0,
       "\"ok\"",
       "\"v2.7.0\"",
       "null",
       true,
       70s,
       false},
      {"frozen 4 s as the modules are told",
       {"--rollback-freeze", "modules-command:4000"},
       0,
       "\"ok\"",
       "\"v2.7.0\"",
       "null",
       true,
       40s,
       false},
      // The modules' command answered late, once a copy of it is sent (the same request, flag
      // bit 0 set): the hand answers that copy as it answered the command, and runs it once.
      {"the modules' command answered 1.76 s late",
       {"--process-ms", "2184", "--reboot-ms", "736", "--rollback-freeze", "modules-command:1760"},
       0,
       "\"ok\"",
       "\"v2.7.0\"",
       "null",
       true,
       40s,
       false},
      {"the modules' command answered 1.76 s late, every answer 450 ms late",
       {"--process-ms", "2184", "--reboot-ms", "736", "--rollback-freeze", "modules-command:1760",
        "--reply-delay-ms", "450"},
       0,
       "\"ok\"",
       "\"v2.7.0\"",
       "null",
       true,
       70s,
       false},
      {"the modules' command answered 2.5 s late, every answer 300 ms late",
       {"--process-ms", "1000", "--reboot-ms", "500", "--rollback-freeze", "modules-command:2500",
        "--reply-delay-ms", "300"},
       0,
       "\"ok\"",
       "\"v2.7.0\"",
       "null",
       true,
       70s,
       false},
      {"gone as the modules are told",
       {"--rollback-freeze", "modules-command:600000"},
       1,
       "\"unknown\"",
       "null",
       "\"rollback outcome unconfirmed — do NOT retry blindly (a successful retry would switch "
       "back to the original version). Verify first with `ovix device list --sn "
       "ZH2K000000000031` to read the actual firmware version. (Internal error: Rollback outcome "
       "unconfirmed: the hand did not answer the command that told its modules to roll back, and "
       "it was not found again; the modules may have switched to their backup firmware, the "
       "master was not switched.)\"",
       false,
       60s,
       false},
      {"silent 4 s in the modules' step",
       {"--rollback-freeze", "modules:4000"},
       0,
       "\"ok\"",
       "\"v2.7.0\"",
       "null",
       true,
       40s,
       true},
      // The hand's 30 s of reconnects, after the link's own loss.
      {"gone in the modules' step",
       {"--rollback-freeze", "modules:600000"},
       1,
       "\"unknown\"",
       "null",
       "\"rollback outcome unconfirmed — do NOT retry blindly (a successful retry would switch "
       "back to the original version). Verify first with `ovix device list --sn "
       "ZH2K000000000031` to read the actual firmware version. (Internal error: Rollback outcome "
       "unconfirmed: lost the link to the hand while its modules rolled back, and it was not "
       "found again; the modules may have switched to their backup firmware, the master was not "
       "switched.)\"",
       false,
       60s,
       false},
      // Its link given up on as the settle grace runs: found again before the master is told.
      {"silent 4 s as its modules come back online",
       {"--rollback-freeze", "joints:4000"},
       0,
       "\"ok\"",
       "\"v2.7.0\"",
       "null",
       true,
       40s,
       false},
      // The joints' own 30 s, after the link's loss.
      {"gone as its modules come back online",
       {"--rollback-freeze", "joints:600000"},
       1,
       "\"failed\"",
       "null",
       "\"Internal error: Lost the link to the hand while its modules came back online, and it "
       "was not found again; the master was not switched. The hand's modules run their backup "
       "firmware (read back after their step): a rollback run again would switch them back.\"",
       false,
       60s,
       false},
  };
  std::vector<SilentCase> rows = in_their_forms(cases);
  // Against a hand that runs each retransmitted copy again, in JSON: the rows of a hand that
  // answers again (a hand gone for good answers no copy).
  for (SilentCase c : cases) {
    if (c.name.starts_with("gone")) continue;
    c.copies = Copies::Run;
    rows.push_back(std::move(c));
  }
  return rows;
}

class RollbackSilentHand : public ::testing::TestWithParam<SilentCase> {};

TEST_P(RollbackSilentHand, IsReportedAsTheRunEnded) {
  const SilentCase& c = GetParam();
  const bool human = c.human;
  SimDevice sim = start_rollback_hand(with_copies(c.sim_args, c.copies));
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  TempDir home;
  std::vector<std::string> args = {"upgrade", "rollback", "-y"};
  if (!human) args.insert(args.begin(), "--json");
  const auto started = std::chrono::steady_clock::now();
  const auto env = ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}});
  const RunResult r =
      run_program(ovix_program(env), at(sim, args), {.env = env, .timeout = c.within + 30s});
  EXPECT_LT(std::chrono::steady_clock::now() - started, c.within) << r.out << r.err;
  if (!human && !c.name.starts_with("gone")) {
    // The row says what the hand runs, whatever it did with the copies it got.
    expect_row_true(unquoted(report_member(r.out, "status")),
                    unquoted(report_member(r.out, "error")), hand_runs(sim));
  }
  if (c.copies == Copies::Run) return;
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  if (human) {
    const auto [status, detail] = human_row(r.out);
    EXPECT_EQ(status, unquoted(c.status)) << r.out;
    EXPECT_EQ(detail, c.error == "null" ? "-" : unquoted(c.error)) << r.out;
  } else {
    EXPECT_EQ(report_member(r.out, "status"), c.status) << r.out;
    EXPECT_EQ(report_member(r.out, "firmware_after"), c.after) << r.out;
    EXPECT_EQ(report_member(r.out, "error"), c.error) << r.out;
  }
  EXPECT_EQ(sim.wait_for("\"master_rollback\"", c.master_switched ? 1s : 300ms), c.master_switched);
  if (c.status == "\"ok\"") {
    // The modules' command was run once: after the restart every joint module runs its backup,
    // beside the master.
    EXPECT_TRUE(sim.wait_for(R"({"modules_on_backup":"0x00F7BDEF"})", 1s));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, RollbackSilentHand, ::testing::ValuesIn(silent_cases()),
                         [](const auto& info) {
                           return row_name(info.param.name, info.param.human) +
                                  (info.param.copies == Copies::Run ? "_copies_run" : "");
                         });

// A hand silent for 4 s (the simulator stopped with SIGSTOP, then continued) before its modules
// were told anything: the run that could not go on says that the firmware is unchanged, in its
// row or, when the connect itself gave up, in its error; versions that could not be read are
// read again once the hand answers, and the rollback then runs as usual. Its answers come late
// (300 ms), so that each stop lands before the answer to the request it was made at.
struct PauseCase {
  std::string name;
  std::string stage;  // the simulator's line the hand is stopped at
  int exit_code;
  std::string status;  // the report's, "<none>" without one
  std::string after;
  std::string error_start, error_end;  // of the row's error, or of the error without a row
  bool modules_told;
  Copies copies = Copies::Kept;
};

std::ostream& operator<<(std::ostream& out, const PauseCase& c) {
  return out << c.name << (c.copies == Copies::Run ? ", copies run" : "");
}

class RollbackPausedHand : public ::testing::TestWithParam<PauseCase> {};

TEST_P(RollbackPausedHand, SaysWhatTheHandRuns) {
  const PauseCase& c = GetParam();
  SimDevice sim = start_rollback_hand(with_copies(
      {"--process-ms", "1000", "--reboot-ms", "500", "--reply-delay-ms", "300"}, c.copies));
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  TempDir home;
  const auto env = ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}});
  RunResult r;
  std::thread run([&] {
    r = run_program(ovix_program(env), at(sim, {"--json", "upgrade", "rollback", "-y"}),
                    {.env = env, .timeout = 120s});
  });
  const bool reached = sim.wait_for(c.stage, 60s);
  if (reached) {
    sim.process->kill(SIGSTOP);
    EXPECT_TRUE(sim.process->wait_stopped(5s));
    std::this_thread::sleep_for(4s);
    sim.process->kill(SIGCONT);
  }
  run.join();
  ASSERT_TRUE(reached) << r.out << r.err;
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  EXPECT_EQ(report_member(r.out, "status"), c.status) << r.out;
  const std::string error =
      unquoted(report_member(r.out, c.status == "<none>" ? "message" : "error"));
  EXPECT_TRUE(error.starts_with(c.error_start)) << r.out;
  EXPECT_TRUE(error.ends_with(c.error_end)) << r.out;
  if (c.status != "<none>") {
    EXPECT_EQ(report_member(r.out, "firmware_before"), "\"v2.8.0\"") << r.out;
    EXPECT_EQ(report_member(r.out, "firmware_after"), c.after) << r.out;
  }
  EXPECT_EQ(sim.wait_for("\"slave_rollback\"", c.modules_told ? 1s : 300ms), c.modules_told);
  if (c.status != "<none>") {
    expect_row_true(unquoted(report_member(r.out, "status")),
                    unquoted(report_member(r.out, "error")), hand_runs(sim));
  }
}

const std::string kUnchanged = "; the rollback did not begin, the firmware is unchanged.";

/// Each row against a hand that keeps its answers for copies, and against one that runs them.
std::vector<PauseCase> with_both_copies(std::vector<PauseCase> cases) {
  const std::size_t kept = cases.size();
  for (std::size_t i = 0; i < kept; ++i) {
    cases.push_back(cases[i]);
    cases.back().copies = Copies::Run;
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RollbackPausedHand,
    ::testing::ValuesIn(with_both_copies(
        {// The connect's clock exchange unanswered: the connect gives up before the rollback,
         // its request timed out or its link given up on first.
         PauseCase{"as it is connected", R"("rx":"0x08")", 4, "<none>", "<none>", "",
                   "; the rollback did not begin, the firmware is unchanged", false},
         PauseCase{"as its fingertip modules are checked", R"("get":"tactile_online")", 1,
                   "\"failed\"", "null",
                   "Internal error: The hand's fingertip modules could not be checked (",
                   kUnchanged, false},
         PauseCase{"as its online modules are read", R"("get":"node_online")", 1, "\"failed\"",
                   "null", "Internal error: The hand's online modules could not be read (",
                   kUnchanged, false},
         PauseCase{"as its versions are read", R"("get":"firmware_version")", 0, "\"ok\"",
                   "\"v2.7.0\"", "null", "null", true}})),
    [](const auto& info) {
      return row_name(info.param.name, false) +
             (info.param.copies == Copies::Run ? "_copies_run" : "");
    });

TEST(RollbackCommandRun, CtrlCOnTheTerminalEndsEachWait) {
  struct Case {
    std::string stage_name;
    std::vector<std::string> sim_args;
    std::vector<std::string> stages;  // the simulator's lines that say the command waits there
    /// Once the modules were told to roll back the first Ctrl+C waits for the rollback: the
    /// second ends it.
    bool twice = false;
  };
  const std::vector<Case> cases = {
      // The modules never finish: the command polls their status, and the first Ctrl+C waits
      // for them (the master must follow).
      {"module rollback", {"--process-ms", "600000"}, {"\"slave_rollback\""}, true},
      // The master never comes back: the command scans for it.
      {"reconnect after the switch",
       {"--net-admin", "--reboot-to", "never"},
       {"\"master_rollback\"", "\"rx\":\"0x06\""},
       true},
      // The health check stays pending after the switch.
      {"health wait", {"--health-after", "0"}, {"\"rollback_booted\""}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage_name);
    std::vector<std::string> sim_args = c.sim_args;
    sim_args.insert(sim_args.end(), {"--get-delay-ms", "300"});  // every read answered late
    SimDevice sim = start_rollback_hand(sim_args);
    ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
    const PtyRun r = ctrl_c_at(sim, at(sim, {"upgrade", "rollback", "-y"}), c.stages,
                               c.twice ? "press Ctrl+C again" : "");
    ASSERT_TRUE(r.stage_seen) << r.screen;
    EXPECT_EQ(r.screen.find("press Ctrl+C again") != std::string::npos, c.twice) << r.screen;
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "the process must end by SIGINT: " << r.status << "\n"
                                       << r.screen;
    EXPECT_EQ(WTERMSIG(r.status), SIGINT);
    EXPECT_LT(r.after_ctrl_c, 5s) << r.screen;
  }
}

}  // namespace
}  // namespace ovix::test
