#pragma once

// The item report of a thumb-opposition run: its verdict and texts from the finger rows, the
// safe-state flag, the quality report's verdict and the reason the run ended; the reports of a
// run that failed or was cancelled by Ctrl+C; and the human details (the finger table and the
// table of the device parameters that were not put back).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "commands/doctor/report.hpp"

namespace ovix::cli::doctor {

/// One finger's row of the run: "index" ... "pinky", its word ("PASS", "FAIL", "NOT_RUN") and
/// the words of its 2, 4 and 6 N stages ("COMPLETE", "NOT_RUN").
struct FingerRow {
  std::string finger;
  std::string word;
  std::array<std::string, 3> stage_words;
};

enum class OppositionReason : std::uint8_t {
  TimedOut = 0,
  StageOneTimeout = 1,
  CouldNotComplete = 2,
  CouldNotCompleteLate = 3,
  SafeStateUnconfirmed = 4,
};

/// What the report needs of a run's outcome.
struct OppositionReportInput {
  std::vector<FingerRow> rows;
  bool safe_state_confirmed = false;
  std::optional<unsigned> qc_verdict;  ///< 0 pass, 1 fail, 2 incomplete, when a QC report exists
  std::optional<OppositionReason> reason;
  std::array<bool, 4> stalled{};  ///< index, middle, ring, pinky never reached the thumb
  std::vector<UnrestoredChange> unrestored;
};

ReportSummary verdict_texts(ItemVerdict verdict);
std::optional<std::string> opposition_reason_text(OppositionReason reason,
                                                  const std::array<bool, 4>& stalled);
std::string restore_message(const std::vector<UnrestoredChange>& changes);
std::string write_back_hint(std::string_view sn);
std::string restore_advice(const std::vector<UnrestoredChange>& changes, std::string_view sn);

/// The finger and stage nodes of the rows.
std::vector<CheckResult> opposition_nodes(const std::vector<FingerRow>& rows);

/// The report of a run that returned its outcome.
ItemReport build_opposition_item_report(std::string_view item, std::string_view sn,
                                        const OppositionReportInput& run);
/// The report of a run that ended in an error (the error is not shown).
ItemReport failed_item_report(std::string_view item, std::string_view sn);
/// `report` rewritten for a run the user stopped with Ctrl+C.
void apply_cancelled_report(ItemReport& report, std::optional<std::string_view> sn);

/// The finger table and the unrestored-parameters table, each after a blank line.
std::string render_opposition_details(const ItemReport& report, bool colour);
/// "1.0 (joints 0 1)" lines of a change's expected values, grouped by value.
std::string unrestored_value_cell(const UnrestoredChange& change);

}  // namespace ovix::cli::doctor
