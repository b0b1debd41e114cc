/*
 * Turns the finger rows and end state of a thumb-opposition run into an ItemReport, and draws that
 * report's tables as text. Row words become check nodes first, and the verdict is taken from those
 * nodes and the safe-state flag. The summary is then filled in layers: the verdict's texts, the
 * quality report's texts, the text of the end reason and last the note on parameters not put back.
 * Later layers overwrite or extend earlier ones, so their order decides what the user reads.
 */
#include "commands/doctor/opposition_report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json/write.hpp"
#include "cli/table.hpp"
#include "doctor/opposition/restore.hpp"
#include "output/style.hpp"

namespace ovix::cli::doctor {
namespace {

using ovix::doctor::CheckLayer;
using ovix::doctor::CheckStatus;

// Same order as FingerRow::stage_words. Node ids ("stage_2n") and labels ("2 N") are both built
// from these, so a change here also changes ids in the JSON output.
constexpr unsigned kStageForces[3] = {2, 4, 6};
// Used for the wording of the stage-one time-out; nothing here measures this time.
constexpr unsigned kStageOneSeconds = 10;

// Finger words and stage words share this mapping. "NOT_RUN" and any unlisted word become Skip,
// which keeps the item from passing without counting as a failure.
CheckStatus row_status_from_word(std::string_view word) {
  if (word == "PASS" || word == "COMPLETE") return CheckStatus::Pass;
  if (word == "FAIL") return CheckStatus::Fail;
  return CheckStatus::Skip;
}

/// pass 0 < skip 1 < warn 2 < fail 3: a failed finger never shows as skipped.
int finger_rank(CheckStatus s) {
  switch (s) {
    case CheckStatus::Pass:
      return 0;
    case CheckStatus::Skip:
      return 1;
    case CheckStatus::Warn:
      return 2;
    case CheckStatus::Fail:
      return 3;
  }
  // Reached only by a value outside the enum, which then ranks as a failure.
  return 3;
}

// Changes only an ASCII lower-case first letter; an empty name comes back empty.
std::string capitalised(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// `stage` affects Pass alone: a stage reads COMPLETE where a finger reads PASS.
// render_opposition_details searches its cells for NOT_RUN, so that word must stay the same in
// both places.
std::string status_word(CheckStatus s, bool stage) {
  switch (s) {
    case CheckStatus::Pass:
      return stage ? "COMPLETE" : "PASS";
    case CheckStatus::Warn:
      return "WARN";
    case CheckStatus::Fail:
      return "FAIL";
    case CheckStatus::Skip:
      return "NOT_RUN";
  }
  return "NOT_RUN";
}

// Takes the worst rank of all nodes, then lets only Pass or Fail through. An unconfirmed safe
// state gives Indeterminate before any node is read, even if a finger failed. Without nodes
// `worst` stays empty and equals neither value, so that is Indeterminate too. Example: all fingers
// PASS and one stage NOT_RUN give Skip (rank 1) over Pass (rank 0), hence Indeterminate; a FAIL
// beside them (rank 5) gives Fail.
ItemVerdict verdict_of_nodes(const std::vector<CheckResult>& nodes, bool safe) {
  if (!safe) return ItemVerdict::Indeterminate;
  std::optional<ItemVerdict> worst;
  const auto take = [&worst](CheckStatus s) {
    const ItemVerdict v = verdict_of(s);
    if (!worst || verdict_rank(v) > verdict_rank(*worst)) worst = v;
  };
  for (const CheckResult& finger : nodes) {
    take(finger.status);
    for (const CheckResult& stage : finger.children) take(stage.status);
  }
  if (worst == ItemVerdict::Fail) return ItemVerdict::Fail;
  if (worst == ItemVerdict::Pass) return ItemVerdict::Pass;
  return ItemVerdict::Indeterminate;
}

// Extends the message but replaces the next action, so it has to run after the other texts are
// set.
void add_restore_texts(ReportSummary& summary, const std::vector<UnrestoredChange>& changes,
                       std::string_view sn) {
  if (changes.empty()) return;
  summary.message = summary.message + " " + restore_message(changes);
  summary.next_action = restore_advice(changes, sn);
}

}  // namespace

// The label chosen here is final for a built report; the message and next action may still be
// replaced.
ReportSummary verdict_texts(ItemVerdict verdict) {
  switch (verdict) {
    case ItemVerdict::Pass:
      return {"Passed", "The hand completed the thumb opposition check for all four finger groups.",
              "No action is required."};
    case ItemVerdict::Fail:
      return {"Needs attention",
              "The check completed, but one or more feedback checks did not pass.",
              "Contact Ovix support for assistance or check the upstream control algorithm."};
    case ItemVerdict::Warn:
    case ItemVerdict::Skip:
      return {"Unknown", "The thumb opposition check returned an unknown result.",
              "Contact Ovix support for assistance."};
    case ItemVerdict::Indeterminate:
      return {"Not completed",
              "The check did not complete, or the device safe state could not be confirmed.",
              "Check the device state and retry. Contact Ovix support if the issue continues."};
    case ItemVerdict::Unsupported:
      return {"Not supported", "This device does not support the thumb opposition check.",
              "Use a supported Ovix Zede 2 device or contact Ovix support."};
  }
  // For a value outside the enum; the recursion ends at once, as Indeterminate has its own case.
  return verdict_texts(ItemVerdict::Indeterminate);
}

// `stalled` is read for StageOneTimeout alone. On nullopt the caller keeps the message it already
// has.
std::optional<std::string> opposition_reason_text(OppositionReason reason,
                                                  const std::array<bool, 4>& stalled) {
  switch (reason) {
    case OppositionReason::TimedOut:
      return std::string(
          "The check timed out before a result was available. Contact Ovix support for "
          "assistance.");
    case OppositionReason::StageOneTimeout:
      return fmt::format(
          "The check could not complete: {} did not reach the thumb within {} seconds. Clear "
          "anything blocking the "
          "hand and retry. Contact Ovix support if the issue continues.",
          ovix::doctor::opposition::unreached_fingers_phrase(
              ovix::doctor::opposition::unreached_finger_names(stalled)),
          kStageOneSeconds);
    case OppositionReason::CouldNotComplete:
    case OppositionReason::CouldNotCompleteLate:
      return std::string("The check could not complete. Contact Ovix support for assistance.");
    case OppositionReason::SafeStateUnconfirmed:
      return std::string(
          "The check could not complete because the device safe state could not be confirmed. "
          "Contact Ovix support "
          "for assistance.");
  }
  return std::nullopt;
}

// Names each parameter once, in order of first appearance; a sorted set would lose that order.
std::string restore_message(const std::vector<UnrestoredChange>& changes) {
  std::vector<std::string> names;
  for (const UnrestoredChange& c : changes) {
    if (std::find(names.begin(), names.end(), c.param) == names.end()) names.push_back(c.param);
  }
  return fmt::format("The device configuration was not fully restored: {}.",
                     fmt::join(names, ", "));
}

// `<param>` and `<value>` stay literal for the user to fill in. The quoted heading must match the
// one render_opposition_details prints, and `device_changes` the key write_json writes.
std::string write_back_hint(std::string_view sn) {
  return fmt::format(
      "Write the original values back with `ovix set <param> <value> --sn {}`; they are listed "
      "under `Unrestored "
      "parameters` (`device_changes` in JSON output).",
      sn);
}

// One sentence for parameters the CLI can set and one for control_mode, each added only if such a
// change is present. An empty list would give an empty string; add_restore_texts returns before
// that can wipe the next action.
std::string restore_advice(const std::vector<UnrestoredChange>& changes, std::string_view sn) {
  const bool settable = std::any_of(changes.begin(), changes.end(),
                                    [](const auto& c) { return c.param != "control_mode"; });
  const bool modes = std::any_of(changes.begin(), changes.end(),
                                 [](const auto& c) { return c.param == "control_mode"; });
  std::vector<std::string> sentences;
  if (settable) sentences.push_back(write_back_hint(sn));
  if (modes)
    sentences.emplace_back(
        "`control_mode` is not settable from the CLI, so contact Ovix support about it.");
  return fmt::format("{}", fmt::join(sentences, " "));
}

// One node per row, in row order, with three stage children. The row's own word is only the
// starting point: PASS with its 6 N stage NOT_RUN ends as Skip, while FAIL is not lowered by
// stages that did not run.
std::vector<CheckResult> opposition_nodes(const std::vector<FingerRow>& rows) {
  std::vector<CheckResult> out;
  for (const FingerRow& row : rows) {
    std::vector<CheckResult> stages;
    CheckStatus worst = row_status_from_word(row.word);
    for (std::size_t s = 0; s < 3; ++s) {
      const CheckStatus st = row_status_from_word(row.stage_words[s]);
      stages.push_back(
          CheckResult::make(fmt::format("finger_{}.stage_{}n", row.finger, kStageForces[s]),
                            fmt::format("{} N", kStageForces[s]), CheckLayer::Device, st, ""));
      if (finger_rank(st) > finger_rank(worst)) worst = st;
    }
    CheckResult finger = CheckResult::make("finger_" + row.finger, capitalised(row.finger),
                                           CheckLayer::Device, worst, "");
    finger.children = std::move(stages);
    out.push_back(std::move(finger));
  }
  return out;
}

// The verdict comes from the rows and the safe state alone. The QC verdict and the reason change
// texts only, so neither can turn a failure into a pass.
ItemReport build_opposition_item_report(std::string_view item, std::string_view sn,
                                        const OppositionReportInput& run) {
  ItemReport r;
  r.item = std::string(item);
  r.device = std::string(sn);
  r.sn = std::string(sn);
  r.checks = opposition_nodes(run.rows);
  r.verdict = verdict_of_nodes(r.checks, run.safe_state_confirmed);
  r.summary = verdict_texts(r.verdict);
  // Message and next action are replaced, the label is kept. Any value other than 0 and 1 reads as
  // incomplete.
  if (run.qc_verdict) {
    switch (*run.qc_verdict) {
      case 0:
        r.summary.message =
            "The hand completed the thumb opposition check for all four finger groups.";
        r.summary.next_action =
            "Check the upstream control algorithm or joint mapping if the result is unexpected.";
        break;
      case 1:
        r.summary.message = "The check completed, but one or more feedback checks did not pass.";
        r.summary.next_action =
            "Contact Ovix support for assistance or check the upstream control algorithm.";
        break;
      default:
        r.summary.message =
            "The check did not complete, or the device safe state could not be confirmed.";
        r.summary.next_action =
            "Check the device state and retry. Contact Ovix support if the issue continues.";
        break;
    }
  }
  // Placed after the QC texts so that the reason's message wins over theirs. A reason beside Pass
  // or Fail is ignored.
  if (r.verdict == ItemVerdict::Indeterminate && run.reason) {
    if (auto text = opposition_reason_text(*run.reason, run.stalled)) r.summary.message = *text;
  }
  add_restore_texts(r.summary, run.unrestored, sn);
  // Set even when the list is empty: the JSON then holds an empty `unrestored` array instead of
  // lacking `device_changes`.
  r.device_changes = run.unrestored;
  return r;
}

ItemReport failed_item_report(std::string_view item, std::string_view sn) {
  ItemReport r;
  r.item = std::string(item);
  r.device = std::string(sn);
  r.sn = std::string(sn);
  r.verdict = ItemVerdict::Indeterminate;
  r.summary = verdict_texts(r.verdict);
  r.summary.message = "The check could not run to completion. Contact Ovix support for assistance.";
  r.device_changes = std::vector<UnrestoredChange>{};
  return r;
}

// The summary is rebuilt from the verdict's texts, so the restore sentence is added anew and
// cannot appear twice. `device_changes` is kept, so the user still learns what to write back.
void apply_cancelled_report(ItemReport& report, std::optional<std::string_view> sn) {
  report.verdict = ItemVerdict::Indeterminate;
  report.summary = verdict_texts(report.verdict);
  report.summary.message = "The check was cancelled by Ctrl+C.";
  report.checks.clear();
  if (report.device_changes)
    add_restore_texts(report.summary, *report.device_changes, sn.value_or("<SN>"));
}

// Pairs targets with expected values by position and groups equal texts. Targets 0, 1, 2 with
// [1.0,1.0,null] give "1.0 (joints 0 1)" and "unknown (joints 2)". If `expected` is no array,
// every joint reads "unknown".
std::string unrestored_value_cell(const UnrestoredChange& change) {
  std::vector<std::pair<std::string, std::vector<unsigned>>> groups;
  const base::json::Array* values =
      change.expected.is_array() ? &change.expected.as_array() : nullptr;
  for (std::size_t i = 0; i < change.targets.size(); ++i) {
    std::string text = "unknown";
    // The order of the tests matters: the element is read only once the array and the index are
    // known to exist.
    if (values != nullptr && i < values->size() && !(*values)[i].is_null())
      text = base::json::to_compact((*values)[i]);
    auto found =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == text; });
    if (found == groups.end()) {
      groups.push_back({text, {change.targets[i]}});
    } else {
      found->second.push_back(change.targets[i]);
    }
  }
  std::vector<std::string> lines;
  for (const auto& [text, joints] : groups)
    lines.push_back(fmt::format("{} (joints {})", text, fmt::join(joints, " ")));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Returns an empty string when there are neither checks nor changes. Each part starts with its own
// line breaks, so it can be appended to text without a trailing newline.
std::string render_opposition_details(const ItemReport& report, bool colour) {
  std::string out;
  if (!report.checks.empty()) {
    Table table = new_table();
    table.set_colour(colour);
    table.set_header({"Finger", "Status", "Force stages"});
    for (const CheckResult& finger : report.checks) {
      std::vector<std::string> stages;
      for (const CheckResult& s : finger.children)
        stages.push_back(s.label + " " + status_word(s.status, true));
      std::string cell = fmt::format("{}", fmt::join(stages, ", "));
      // Searches the joined text, so one stage that did not run colours the whole cell.
      const bool missing = cell.find("NOT_RUN") != std::string::npos;
      Cell force(cell);
      if (missing) force.style = Style{}.foreground(BasicColour::Yellow);
      table.add_row(
          {finger.label, status_cell(status_word(finger.status, false)), std::move(force)});
    }
    out += "\n\n" + table.render();
  }
  if (report.device_changes && !report.device_changes->empty()) {
    Table table = new_table();
    table.set_colour(colour);
    table.set_header({"Parameter", "Original value", "Reason"});
    for (const UnrestoredChange& c : *report.device_changes) {
      table.add_row({c.param, unrestored_value_cell(c), c.reason});
    }
    out += "\n\nUnrestored parameters:\n" + table.render();
  }
  return out;
}

}  // namespace ovix::cli::doctor
