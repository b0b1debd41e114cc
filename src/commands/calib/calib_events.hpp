#pragma once

// The usage events of the calibrations ("status.ik_calib" of the hand model, "status.tactile_calib"
// of the tactile model): how one ended, how long it took, and on success the report's metrics.

#include <chrono>

#include "base/json/value.hpp"
#include "commands/calib/documents.hpp"
#include "commands/calib/tactile_report.hpp"
#include "commands/common/command_failure.hpp"
#include "sdk/telemetry/usage_events.hpp"

namespace ovix::cli::calib {

/// "fail" with the failure's kind as fail_reason.
sdk::IkCalib ik_calib_failed(FailureKind kind, std::chrono::nanoseconds elapsed);
/// "aborted" with fail_reason "user": the user cancelled.
sdk::IkCalib ik_calib_aborted(std::chrono::nanoseconds elapsed);
/// "success" with, from the report object, "quality_grade" when a text, "position_rms_mm" and
/// "rotation_rms_deg" when numbers, "hyperext_joints" when a non-negative integer.
sdk::IkCalib ik_calib_succeeded(const base::json::Value& report, std::chrono::nanoseconds elapsed);

/// "success" with the report's best validation loss, alive taxels, dead-taxel percentage and,
/// when known, verified alive taxels.
sdk::TactileCalib tactile_calib_succeeded(const CalibrationReport& report,
                                          std::chrono::nanoseconds elapsed);
/// "aborted" when the failure is the user's cancellation of the calibration, else "fail"; no
/// metrics.
sdk::TactileCalib tactile_calib_failed(const CommandFailure& failure,
                                       std::chrono::nanoseconds elapsed);

}  // namespace ovix::cli::calib
