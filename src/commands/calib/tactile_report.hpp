#pragma once

// The report of `calib tactile`: the SDK's tactile calibration result for one glove, printed in
// every output mode, and the mapping of the calibration's outcome to the command's result.

#include <optional>
#include <string>

#include "base/json/write.hpp"
#include "base/result.hpp"
#include "commands/common/command_failure.hpp"
#include "core/documents/tactile_calibration.hpp"
#include "sdk/error.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::cli::calib {

/// The glove's serial number and the SDK's result document.
struct CalibrationReport {
  bool success = true;
  std::string sn;
  core::documents::CalibrationResultData result;
};
/// "success", "sn", then the result's members: every key always present, in declaration
/// order; non-finite numbers and absent values null.
void write_json(base::json::Writer& w, const CalibrationReport& report);
/// "Tactile calibration succeeded for Ovix Glove {sn}", the summary table and the pose table.
std::string human_text(const CalibrationReport& report);

/// The report of a finished calibration from the SDK's result document: none is "SDK tactile
/// calibration completed without result data"; one that does not decode fails with the context
/// "SDK returned invalid tactile calibration data" over the decoding error.
Result<CalibrationReport, CommandFailure> tactile_calibration_report(
    std::string sn, const std::optional<std::string>& result);

/// The calibration's outcome as the command's: success passes; the SDK's coded error 0x4103
/// (aborted by the user, or cancelled) is `CalibrationCancelled`; any other error is kept as
/// the cause under "tactile calibration failed".
Result<void, CommandFailure> tactile_outcome(
    const Result<sdk::ActionOutcome, sdk::SdkError>& outcome);

/// Whether `failure` is the user's cancellation of the calibration (`CalibrationCancelled`).
bool is_tactile_cancellation(const CommandFailure& failure);

}  // namespace ovix::cli::calib
