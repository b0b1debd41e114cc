#pragma once

// The thumb-opposition item on its leased session: the fingertip sensors zeroed first, then
// the run on the hand, its outcome turned into the item report and its card.

#include <string>

#include "base/result.hpp"
#include "commands/doctor/doctor_command.hpp"
#include "commands/doctor/opposition_report.hpp"
#include "doctor/opposition/run.hpp"

namespace ovix::cli::doctor {

/// The zeroing's poll interval and time-out before the run.
inline constexpr std::chrono::milliseconds kOppositionZeroPoll{100};
inline constexpr std::chrono::milliseconds kOppositionZeroTimeout{10'000};

/// What the report needs of a run's outcome.
OppositionReportInput opposition_report_input(
    const ovix::doctor::opposition::OppositionOutcome& outcome);

/// The item's human card of its report.
CheckCard opposition_card(const ItemReport& report);

/// The recipe: zeroing, the run, the report.
Result<ItemOutcome, std::string> run_thumb_opposition_item(DeviceSession& session,
                                                           const ItemRunInput& input);

}  // namespace ovix::cli::doctor
