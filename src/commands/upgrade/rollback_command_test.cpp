// The rollback command's own pieces: version display, failure classification, the outcome
// reader over the action's TOML text, the report documents and the progress callback.

#include "commands/upgrade/rollback_command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "output/report.hpp"
#include "output/stream.hpp"
#include "sdk/storage/upgrade_records.hpp"

namespace ovix::cli {
namespace {

TEST(RollbackCommand, VersionsShowWithOneLeadingV) {
  EXPECT_EQ(display_version("2.7.0"), "v2.7.0");
  EXPECT_EQ(display_version("v2.7.0"), "v2.7.0");
  EXPECT_EQ(display_version(""), "");
}

TEST(RollbackCommand, LateOrMarkedFailuresAreUnknown) {
  const std::string sn = "ZH2K000000000001";
  const std::string unknown_prefix =
      "rollback outcome unconfirmed — do NOT retry blindly (a successful retry would switch back "
      "to the original "
      "version). Verify first with `ovix device list --sn ZH2K000000000001` to read the actual "
      "firmware version. (";
  struct Case {
    std::string error;
    bool uncertain;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"Internal error: Rollback failed; the hand is only partially rolled back. Failed modules: "
       "B1N2 (code=0x0103)",
       false, "failed"},
      {"Internal error: Rollback failed; the hand is only partially rolled back. Failed modules: "
       "B1N2 (code=0x0103)",
       true, "unknown"},
      {"Internal error: Health check failed: NodesOffline (status=2)", false, "unknown"},
      {"Internal error: MasterStateUnknown: rollback state is unconfirmed", false, "unknown"},
      {"Internal error: Rollback outcome unconfirmed. Check the firmware versions before retrying.",
       false, "unknown"},
      {"Disconnected", false, "failed"},
  };
  for (const Case& c : cases) {
    const auto [status, text] = classify_rollback_failure(sn, c.error, c.uncertain);
    EXPECT_EQ(status, c.status) << c.error;
    EXPECT_EQ(text, c.status == "failed" ? c.error : unknown_prefix + c.error + ")") << c.error;
  }
}

TEST(RollbackCommand, TheOutcomeIsReadFromTheActionsDocument) {
  sdk::RollbackOutcome outcome;
  outcome.slave_bitmap = 0x00F7BDEF;
  outcome.duration_ms = 6543;
  outcome.before = {"2.8.0", "0x00", "0x0100"};
  outcome.after = {"2.7.0", "0x01", "0x0101"};
  const auto reading = read_rollback_outcome(sdk::rollback_outcome_text(outcome));
  EXPECT_EQ(reading.duration_ms, 6543);
  EXPECT_EQ(reading.firmware_after, "2.7.0");
  EXPECT_EQ(reading.slave_versions_before, "0x0100");
  EXPECT_EQ(reading.slave_versions_after, "0x0101");

  const auto empty = read_rollback_outcome(sdk::rollback_outcome_text(sdk::RollbackOutcome{}));
  EXPECT_EQ(empty.duration_ms, 0);
  EXPECT_FALSE(empty.firmware_after || empty.slave_versions_before || empty.slave_versions_after);
  for (const char* broken : {"not toml = = =", "[after\nfirmware_version = 1", "after = 3"}) {
    const auto none = read_rollback_outcome(broken);
    EXPECT_FALSE(none.duration_ms || none.firmware_after || none.slave_versions_before) << broken;
  }
}

TEST(RollbackCommand, ReportDocuments) {
  RollbackReport ok{"ZH2K000000000001", "ok", "v2.8.0", "v2.7.0", 6, std::nullopt};
  EXPECT_EQ(
      *report_text(OutputMode::Jsonl, ok),
      R"({"sn":"ZH2K000000000001","status":"ok","firmware_before":"v2.8.0","firmware_after":"v2.7.0",)"
      R"("duration_s":6,"error":null})");
  RollbackReport failed{"ZH2K000000000001", "failed",     "v2.8.0",
                        std::nullopt,       std::nullopt, "Disconnected"};
  EXPECT_EQ(
      *report_text(OutputMode::Jsonl, failed),
      R"({"sn":"ZH2K000000000001","status":"failed","firmware_before":"v2.8.0","firmware_after":null,)"
      R"("duration_s":null,"error":"Disconnected"})");

  // The table as a user sees it without colour: one row, "-" for what is absent.
  std::string unused;
  const StreamCapture plain(Stream::Stdout, unused);
  EXPECT_EQ(*report_text(OutputMode::Human, failed),
            "┌──────────────────┬────────┬────────┬───────┬──────────┬──────────────┐\n"
            "│ SN               ┆ Status ┆ Before ┆ After ┆ Duration ┆ Detail       │\n"
            "╞══════════════════╪════════╪════════╪═══════╪══════════╪══════════════╡\n"
            "│ ZH2K000000000001 ┆ failed ┆ v2.8.0 ┆ -     ┆ -        ┆ Disconnected │\n"
            "└──────────────────┴────────┴────────┴───────┴──────────┴──────────────┘");
  EXPECT_EQ(*report_text(OutputMode::Human, ok),
            "┌──────────────────┬────────┬────────┬────────┬──────────┬────────┐\n"
            "│ SN               ┆ Status ┆ Before ┆ After  ┆ Duration ┆ Detail │\n"
            "╞══════════════════╪════════╪════════╪════════╪══════════╪════════╡\n"
            "│ ZH2K000000000001 ┆ ok     ┆ v2.8.0 ┆ v2.7.0 ┆ 6s       ┆ -      │\n"
            "└──────────────────┴────────┴────────┴────────┴──────────┴────────┘");
}

// From the master's command on (answered, or its answer lost) the switch may have happened;
// only the report that its answer was lost says so for the rest of the run.
TEST(RollbackCommand, TheMastersCommandMakesTheOutcomeUncertain) {
  using sdk::UpgradeState;
  struct Report {
    std::string event;
    UpgradeState state;
    std::uint8_t percent;
  };
  struct Case {
    std::string name;
    std::vector<Report> reports;
    bool uncertain, unanswered;
  };
  const std::vector<Case> cases = {
      {"the modules", {{"rollback", UpgradeState::Writing, 70}}, false, false},
      {"another action", {{"calibrate", UpgradeState::WaitingForReboot, 90}}, false, false},
      {"the master about to be told", {{"rollback", UpgradeState::Writing, 78}}, false, false},
      {"below the master's command", {{"rollback", UpgradeState::Writing, 79}}, false, false},
      {"the master's answer lost",
       {{"rollback", UpgradeState::Writing, 78},
        {"rollback", UpgradeState::Writing, 80},
        {"rollback", UpgradeState::WaitingForReboot, 85},
        {"rollback", UpgradeState::Stabilising, 90}},
       true,
       true},
      {"the master restarting",
       {{"rollback", UpgradeState::Writing, 78}, {"rollback", UpgradeState::WaitingForReboot, 80}},
       true,
       false},
      {"an upgrade restarting", {{"upgrade", UpgradeState::WaitingForReboot, 80}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bar = std::make_shared<ProgressBar>(start_progress_bar(OutputMode::Json, 100, "x"));
    auto progress = std::make_shared<RollbackProgress>();
    const auto callback = rollback_progress_callback("SN1", bar, progress);
    for (const Report& r : c.reports) {
      callback(sdk::FeedbackEvent(r.event)
                   .with_u8("state", static_cast<std::uint8_t>(r.state))
                   .with_u8("percent", r.percent));
    }
    EXPECT_EQ(progress->uncertain.load(), c.uncertain);
    EXPECT_EQ(progress->master_unanswered.load(), c.unanswered);
    const bool shown = c.reports.back().event != "calibrate";
    EXPECT_EQ(bar->position(), shown ? c.reports.back().percent : 0u);
  }
}

}  // namespace
}  // namespace ovix::cli
