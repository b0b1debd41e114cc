#pragma once

// `upgrade rollback`: one second-generation hand runs its backup firmware again through the
// SDK's "rollback" action. A failure late in the procedure, or one whose text says the outcome
// is in doubt, is reported "unknown" with the instruction not to retry blindly.

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/write.hpp"
#include "cli/progress.hpp"
#include "client/discovery/discovery.hpp"
#include "commands/common/run_context.hpp"
#include "output/cli_error.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::cli {

/// The command's report; JSON members in this order, absent values null.
struct RollbackReport {
  std::string sn;
  std::string status = "failed";  ///< "ok", "failed", "unknown" or "interrupted" (by the stop)
  std::optional<std::string> firmware_before;
  std::optional<std::string> firmware_after;
  std::optional<std::uint64_t> duration_s;
  std::optional<std::string> error;
};
void write_json(base::json::Writer& writer, const RollbackReport& report);
/// The table SN, Status, Before, After, Duration, Detail with the one row ("-" for absent).
std::string human_text(const RollbackReport& report);

/// A version as shown: empty or already "v..." unchanged, else with a leading "v".
std::string display_version(std::string_view version);

/// The status and error text of a failed rollback: "unknown" with the do-not-retry text when
/// the outcome is uncertain (`RollbackProgress::uncertain`) or the text holds
/// "MasterStateUnknown", "Rollback outcome unconfirmed" or "Health check failed"; else "failed"
/// and the text.
std::pair<std::string, std::string> classify_rollback_failure(std::string_view sn,
                                                              std::string_view error,
                                                              bool uncertain);

/// What the command reads from the action's TOML outcome; none of them for a text that does
/// not parse.
struct RollbackOutcomeReading {
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> firmware_after;
  std::optional<std::string> slave_versions_before;
  std::optional<std::string> slave_versions_after;
};
RollbackOutcomeReading read_rollback_outcome(std::string_view text);

/// What a rollback's progress has said so far about the master's switch.
struct RollbackProgress {
  /// The master may have switched: its command went out, answered or not (a percent from
  /// `sdk::rollback_stage::kMasterSent` on, that is above 79).
  std::atomic<bool> uncertain{false};
  /// The master's command went out and its answer was lost (a report of state Writing from
  /// `kMasterSent` on): from then on only the read-back confirms the switch.
  std::atomic<bool> master_unanswered{false};
};

/// The progress callback of the firmware actions: events "upgrade" and "rollback" set the bar
/// position and note in `progress` what they say of the master's switch, and the message
/// "<sn>: <message or state>".
sdk::ProgressCallback rollback_progress_callback(std::string sn, std::shared_ptr<ProgressBar> bar,
                                                 std::shared_ptr<RollbackProgress> progress);

/// Where a firmware procedure finds the device again after its restart: for a device named by
/// its address, DISCOVER sent to that address only (no broadcast, no serial port); none
/// otherwise (the procedure's default scan).
std::optional<client::DiscoveryOptions> rescan_of(const RunTarget& target);

/// The command: exit 0 for "ok", 1 otherwise; refusals before the action are errors. A stop
/// before the action ends the run with nothing sent; one during it before the modules are told
/// to roll back cuts the rollback short, the hand unchanged. From then on the rollback runs on
/// to its end (the master switched and read back) and is reported as it ended, unless a further
/// stop cuts it short: the report then says "interrupted" and where it stood, and the run ends
/// by the stop.
asio::awaitable<CommandResult> run_rollback_command(RunContext& context, bool yes);

}  // namespace ovix::cli
