/*
 * Zeroes the fingertip sensors, runs the thumb motion, and converts the outcome into a report and
 * its card. A failed zeroing or an early cancel is turned into a not-run outcome, so it takes the
 * same path to a report as a finished run. An error is returned without a report when the motion
 * run itself fails.
 */
#include "commands/doctor/opposition_item.hpp"

#include "base/log/log.hpp"
#include "commands/common/tactile_zero.hpp"
#include "doctor/opposition/hand_port.hpp"
#include "output/diagnostics.hpp"
#include "sdk/device/hand2/hand2_tactile.hpp"

namespace ovix::cli::doctor {

namespace opp = ovix::doctor::opposition;

OppositionReportInput opposition_report_input(const opp::OppositionOutcome& outcome) {
  OppositionReportInput in;
  for (const opp::OppositionFingerRow& row : outcome.rows) {
    FingerRow r;
    r.finger = row.finger;
    r.word = row.word;
    for (std::size_t s = 0; s < 3; ++s) r.stage_words[s] = row.stages[s].word;
    in.rows.push_back(std::move(r));
  }
  in.safe_state_confirmed = outcome.safe_state;
  in.qc_verdict = static_cast<unsigned>(outcome.qc.status);
  // Converted by number, so the enumerators of the two reason types must keep matching values; an
  // outcome without a reason leaves the report's field at its default.
  if (outcome.reason) in.reason = static_cast<OppositionReason>(*outcome.reason);
  in.stalled = outcome.stalled;
  // An absent list and an empty one both leave `in.unrestored` empty.
  if (outcome.unrestored) {
    for (const opp::UnrestoredChange& c : *outcome.unrestored) {
      in.unrestored.push_back(
          {c.param, c.targets, opp::unrestored_reason_text(c.reason), opp::expected_json(c)});
    }
  }
  return in;
}

CheckCard opposition_card(const ItemReport& report) {
  CheckCard card;
  card.status = report.verdict;
  card.status_text = report.summary.label;
  card.meaning = report.summary.message;
  card.next_step = report.summary.next_action;
  card.serial = report.sn;
  card.check_id = report.item;
  card.device_label = report.device;
  return card;
}

Result<ItemOutcome, std::string> run_thumb_opposition_item(DeviceSession& session,
                                                           const ItemRunInput& input) {
  // The flag pointer must be set; it is dereferenced without a check, and `input` keeps it alive
  // for the whole run.
  const std::atomic<bool>& cancel = *input.cancelled;
  const std::uint8_t side = input.side == HandSide::Right ? 1 : 0;
  std::optional<opp::OppositionOutcome> outcome;
  // The sensors are zeroed before anything moves; a failure there ends the item with nothing
  // enabled, and Ctrl+C there leaves nothing to undo.
  auto zeroed = zero_fingertip_tactile(sdk::tactile_access(session.device), kOppositionZeroPoll,
                                       kOppositionZeroTimeout, cancel);
  // Tested before the cancel flag, so when zeroing fails and the flag is set too, the outcome
  // carries the zeroing error's text.
  if (!zeroed) {
    outcome = opp::not_run_outcome(side, opp::RunReason::CouldNotComplete, zeroed.error().text(),
                                   true, {});
  } else if (cancel.load()) {
    outcome = opp::not_run_outcome(side, opp::RunReason::CouldNotComplete,
                                   "operation cancelled before motion started", true, {});
  } else {
    auto port = opp::open_hand_port(session.device);
    opp::RunOptions options;
    options.warn = [](const std::string& text) { print_warning(text); };
    auto ran = opp::run_thumb_opposition(*port, cancel, opp::steady_run_clock(), options);
    if (!ran) return fail(std::move(ran.error()));
    outcome = std::move(*ran);
  }
  if (!outcome->message.empty()) {
    OVIX_LOG_WARN("ovix_cli::doctor", "[{}] thumb_opposition ended: {}", input.sn,
                  outcome->message);
  }
  ItemOutcome out;
  out.report =
      build_opposition_item_report(input.item, input.sn, opposition_report_input(*outcome));
  // The flag is read again because it may have been set during the motion. This must precede the
  // card, which copies the verdict and summary from the report and would otherwise show the state
  // before cancellation.
  if (cancel.load()) apply_cancelled_report(out.report, input.sn);
  out.card = opposition_card(out.report);
  return out;
}

}  // namespace ovix::cli::doctor
