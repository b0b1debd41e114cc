// The thumb-opposition item report: verdicts from the finger rows and the safe state, the QC
// and reason texts, the unrestored parameters in the summary, the document and the human
// tables, and the failed and cancelled reports.
#include "commands/doctor/opposition_report.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "output/report.hpp"

namespace ovix::cli::doctor {
namespace {

using ovix::doctor::CheckStatus;

// Four rows that pass by default. The parameters alter just the index finger's word and the ring
// finger's 6 N stage, so a test can mix a failure and a missing stage on different fingers.
std::vector<FingerRow> rows(std::string index_word = "PASS", std::string ring_six = "COMPLETE") {
  return {{"index", index_word, {"COMPLETE", "COMPLETE", "COMPLETE"}},
          {"middle", "PASS", {"COMPLETE", "COMPLETE", "COMPLETE"}},
          {"ring", "PASS", {"COMPLETE", "COMPLETE", ring_six}},
          {"pinky", "PASS", {"COMPLETE", "COMPLETE", "COMPLETE"}}};
}

// Three joints, of which the last has a null expected value: this covers both the grouping of
// equal values and the "unknown" text.
UnrestoredChange effort_change() {
  return {"effort_limit", {0, 1, 2}, "write failed", *base::json::parse("[1.0,1.0,null]")};
}

// One `run` is changed step by step, so each setting lasts until a later step replaces it.
TEST(OppositionReport, VerdictsFromRowsAndSafeState) {
  OppositionReportInput run;
  run.rows = rows();
  run.safe_state_confirmed = true;
  ItemReport r = build_opposition_item_report("thumb_opposition", "ZH2K1", run);
  EXPECT_EQ(r.verdict, ItemVerdict::Pass);
  EXPECT_EQ(r.summary.label, "Passed");
  EXPECT_EQ(r.summary.next_action, "No action is required.");
  ASSERT_EQ(r.checks.size(), 4u);
  // Ids keep the row's lower-case name, while the label is capitalised.
  EXPECT_EQ(r.checks[0].id, "finger_index");
  EXPECT_EQ(r.checks[0].label, "Index");
  EXPECT_EQ(r.checks[0].children[2].id, "finger_index.stage_6n");
  EXPECT_EQ(r.checks[0].children[2].label, "6 N");
  EXPECT_EQ(r.device, "ZH2K1");
  // With the QC report, its texts.
  run.qc_verdict = 0;
  // The rows are unchanged, so the label stays "Passed"; only the next action shows that the QC
  // texts were applied.
  r = build_opposition_item_report("thumb_opposition", "ZH2K1", run);
  EXPECT_EQ(r.summary.label, "Passed");
  EXPECT_EQ(r.summary.next_action,
            "Check the upstream control algorithm or joint mapping if the result is unexpected.");

  // A stage not run, nothing failed: not completed; the ring finger shows it (skip).
  run.rows = rows("PASS", "NOT_RUN");
  // Dropped so that the following steps get their texts without the QC report.
  run.qc_verdict.reset();
  r = build_opposition_item_report("thumb_opposition", "ZH2K1", run);
  EXPECT_EQ(r.verdict, ItemVerdict::Indeterminate);
  EXPECT_EQ(r.summary.label, "Not completed");
  // Index 2 is the ring finger. Its own word is PASS, and the 6 N stage raises it to Skip.
  EXPECT_EQ(r.checks[2].status, CheckStatus::Skip);
  // A failed finger beside a stage not run: fail; the failed finger shows FAIL.
  run.rows = rows("FAIL", "NOT_RUN");
  // Gives the failed finger a missing stage as well, so the status check below shows that Skip
  // (rank 1) does not cover Fail (rank 3) within one finger.
  run.rows[0].stage_words[2] = "NOT_RUN";
  r = build_opposition_item_report("thumb_opposition", "ZH2K1", run);
  // The index finger's failure outranks the ring finger's skipped stage, 5 against 1, so the item
  // fails instead of being left open.
  EXPECT_EQ(r.verdict, ItemVerdict::Fail);
  EXPECT_EQ(r.summary.label, "Needs attention");
  EXPECT_EQ(r.checks[0].status, CheckStatus::Fail);
  // No safe state: not completed whatever the rows say, with the reason's text.
  run.rows = rows();
  run.safe_state_confirmed = false;
  run.reason = OppositionReason::SafeStateUnconfirmed;
  r = build_opposition_item_report("thumb_opposition", "ZH2K1", run);
  // Every row passes here, so the missing safe state alone causes this verdict.
  EXPECT_EQ(r.verdict, ItemVerdict::Indeterminate);
  // The reason's text has replaced the general message that Indeterminate starts with.
  EXPECT_EQ(r.summary.message,
            "The check could not complete because the device safe state could not be confirmed. "
            "Contact Ovix "
            "support for assistance.");
  // A check without a result must not look like success to a calling script.
  EXPECT_EQ(verdict_exit_code(r.verdict), 1u);
}

TEST(OppositionReport, ReasonTexts) {
  // Flags in the order index, middle, ring, pinky; the names tell how many are set.
  const std::array<bool, 4> none{}, one{false, false, true, false}, two{true, false, true, false},
      three{true, true, true, false};
  // The dereference relies on StageOneTimeout having a text for any combination of flags.
  const auto text = [](const std::array<bool, 4>& stalled) {
    return *opposition_reason_text(OppositionReason::StageOneTimeout, stalled);
  };
  // The same ending for each case, so the comparisons differ only in the finger phrase. The 10
  // comes from kStageOneSeconds.
  const std::string tail =
      " did not reach the thumb within 10 seconds. Clear anything blocking the hand and retry. "
      "Contact Ovix "
      "support if the issue continues.";
  // With no flag set the sentence still needs a subject, hence "a finger".
  EXPECT_EQ(text(none), "The check could not complete: a finger" + tail);
  EXPECT_EQ(text(one), "The check could not complete: the ring finger" + tail);
  EXPECT_EQ(text(two), "The check could not complete: the index and ring fingers" + tail);
  // Three names take a comma between the first two and a plain "and" before the last.
  EXPECT_EQ(text(three), "The check could not complete: the index, middle and ring fingers" + tail);
  // The late variant shares its text with CouldNotComplete.
  EXPECT_EQ(*opposition_reason_text(OppositionReason::CouldNotCompleteLate, none),
            "The check could not complete. Contact Ovix support for assistance.");
  EXPECT_EQ(
      *opposition_reason_text(OppositionReason::TimedOut, none),
      "The check timed out before a result was available. Contact Ovix support for assistance.");
}

TEST(OppositionReport, UnrestoredParameters) {
  // Joints 0 and 1 share a line because both expect 1.0; joint 2 has null and gets a line of its
  // own.
  EXPECT_EQ(unrestored_value_cell(effort_change()), "1.0 (joints 0 1)\nunknown (joints 2)");
  const UnrestoredChange modes{
      "control_mode", {3, 7}, "readback mismatch", *base::json::parse("[2,2]")};
  // With control_mode alone there is no write-back hint, as `ovix set` could not act on it.
  EXPECT_EQ(restore_advice({modes}, "ZH2K1"),
            "`control_mode` is not settable from the CLI, so contact Ovix support about it.");
  // With both kinds present the settable sentence comes first, joined by one space.
  EXPECT_EQ(restore_advice({effort_change(), modes}, "ZH2K1"),
            "Write the original values back with `ovix set <param> <value> --sn ZH2K1`; they are "
            "listed under "
            "`Unrestored parameters` (`device_changes` in JSON output). `control_mode` is not "
            "settable from the "
            "CLI, so contact Ovix support about it.");
  // effort_limit is passed twice and named once, at its first position.
  EXPECT_EQ(restore_message({effort_change(), modes, effort_change()}),
            "The device configuration was not fully restored: effort_limit, control_mode.");

  // The same changes carried through a whole report: summary, JSON and tables.
  OppositionReportInput run;
  run.rows = rows();
  run.safe_state_confirmed = true;
  run.unrestored = {effort_change(), modes};
  const ItemReport r = build_opposition_item_report("thumb_opposition", "ZH2K1", run);
  // Changes left on the device do not alter the verdict; the passing message stays and the restore
  // sentence follows it.
  EXPECT_EQ(r.summary.message,
            "The hand completed the thumb opposition check for all four finger groups. The device "
            "configuration "
            "was not fully restored: effort_limit, control_mode.");
  const auto doc = report_text(OutputMode::Jsonl, r);
  ASSERT_TRUE(doc);
  // Looks for a fragment, so other fields of the document are free to change. It fixes the key
  // order and shows that 1.0 and null come out as they were parsed.
  EXPECT_NE(
      doc->find(R"("device_changes":{"unrestored":[{"param":"effort_limit","targets":[0,1,2],)"
                R"("reason":"write failed","expected":[1.0,1.0,null]},{"param":"control_mode",)"
                R"("targets":[3,7],"reason":"readback mismatch","expected":[2,2]}]})"),
      std::string::npos)
      << *doc;

  // Compared in full without colour: two line breaks before each part, a two-line cell for the
  // grouped values, and no newline after the last border.
  EXPECT_EQ(render_opposition_details(r, false),
            "\n"
            "\n"
            "┌────────┬────────┬──────────────────────────────────────────┐\n"
            "│ Finger ┆ Status ┆ Force stages                             │\n"
            "╞════════╪════════╪══════════════════════════════════════════╡\n"
            "│ Index  ┆ PASS   ┆ 2 N COMPLETE, 4 N COMPLETE, 6 N COMPLETE │\n"
            "├╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ Middle ┆ PASS   ┆ 2 N COMPLETE, 4 N COMPLETE, 6 N COMPLETE │\n"
            "├╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ Ring   ┆ PASS   ┆ 2 N COMPLETE, 4 N COMPLETE, 6 N COMPLETE │\n"
            "├╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ Pinky  ┆ PASS   ┆ 2 N COMPLETE, 4 N COMPLETE, 6 N COMPLETE │\n"
            "└────────┴────────┴──────────────────────────────────────────┘\n"
            "\n"
            "Unrestored parameters:\n"
            "┌──────────────┬────────────────────┬───────────────────┐\n"
            "│ Parameter    ┆ Original value     ┆ Reason            │\n"
            "╞══════════════╪════════════════════╪═══════════════════╡\n"
            "│ effort_limit ┆ 1.0 (joints 0 1)   ┆ write failed      │\n"
            "│              ┆ unknown (joints 2) ┆                   │\n"
            "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ control_mode ┆ 2 (joints 3 7)     ┆ readback mismatch │\n"
            "└──────────────┴────────────────────┴───────────────────┘");
}

// Colour may add escape sequences only when asked for.
TEST(OppositionReport, ColouredCells) {
  OppositionReportInput run;
  // A failed index finger and a ring finger with a missing stage give one cell of each colour.
  run.rows = rows("FAIL", "NOT_RUN");
  run.safe_state_confirmed = true;
  const ItemReport r = build_opposition_item_report("thumb_opposition", "ZH2K1", run);
  const std::string plain = render_opposition_details(r, false);
  const std::string coloured = render_opposition_details(r, true);
  EXPECT_EQ(plain.find("\x1b["), std::string::npos);
  // The failed finger's word in red, the ring's stages with NOT_RUN in yellow.
  EXPECT_NE(coloured.find("\x1b[31mFAIL"), std::string::npos) << coloured;
  // The yellow code stands before "2 N", which shows that the whole cell is coloured and not just
  // the missing stage.
  EXPECT_NE(coloured.find("\x1b[33m2 N COMPLETE, 4 N COMPLETE, 6 N NOT_RUN"), std::string::npos)
      << coloured;
  // The Status column reads NOT_RUN although the ring row's word is PASS. The extra space before
  // the last bar is padding: NOT_RUN has 7 characters, COMPLETE has 8.
  EXPECT_NE(plain.find("│ Ring   ┆ NOT_RUN ┆ 2 N COMPLETE, 4 N COMPLETE, 6 N NOT_RUN  │"),
            std::string::npos)
      << plain;
}

// Both reports end as Indeterminate but differ in their message.
TEST(OppositionReport, FailedAndCancelled) {
  const ItemReport failed = failed_item_report("thumb_opposition", "ZH2K1");
  EXPECT_EQ(failed.verdict, ItemVerdict::Indeterminate);
  EXPECT_EQ(failed.summary.label, "Not completed");
  EXPECT_EQ(failed.summary.message,
            "The check could not run to completion. Contact Ovix support for assistance.");
  // With no checks the renderer draws no finger table.
  EXPECT_TRUE(failed.checks.empty());

  OppositionReportInput run;
  run.rows = rows();
  run.safe_state_confirmed = true;
  // Starts from a passing report, so the checks below prove that cancelling replaces its verdict,
  // summary and nodes.
  ItemReport r = build_opposition_item_report("thumb_opposition", "ZH2K1", run);
  apply_cancelled_report(r, "ZH2K1");
  EXPECT_EQ(r.verdict, ItemVerdict::Indeterminate);
  EXPECT_EQ(r.summary.label, "Not completed");
  EXPECT_EQ(r.summary.message, "The check was cancelled by Ctrl+C.");
  // The list of changes is present but empty, so the next action stays the one for Indeterminate.
  EXPECT_EQ(r.summary.next_action,
            "Check the device state and retry. Contact Ovix support if the issue continues.");
  EXPECT_TRUE(r.checks.empty());
  // With parameters left changed and no serial number: the placeholder.
  run.unrestored = {effort_change()};
  r = build_opposition_item_report("thumb_opposition", "ZH2K1", run);
  apply_cancelled_report(r, std::nullopt);
  // The report already carried this sentence before it was cancelled; it must appear once, after
  // the new message.
  EXPECT_EQ(r.summary.message,
            "The check was cancelled by Ctrl+C. The device configuration was not fully restored: "
            "effort_limit.");
  EXPECT_NE(r.summary.next_action.find("--sn <SN>"), std::string::npos) << r.summary.next_action;
}

}  // namespace
}  // namespace ovix::cli::doctor
