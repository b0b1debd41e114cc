#pragma once

// The usage event of a hand-model calibration ("status.ik_calib"): how it ended, how long it
// took, and on success the report's quality metrics.

#include <chrono>

#include "base/json/value.hpp"
#include "commands/calib/documents.hpp"
#include "sdk/telemetry/usage_events.hpp"

namespace ovix::cli::calib {

/// "fail" with the failure's kind as fail_reason.
sdk::IkCalib ik_calib_failed(FailureKind kind, std::chrono::nanoseconds elapsed);
/// "aborted" with fail_reason "user": the user cancelled.
sdk::IkCalib ik_calib_aborted(std::chrono::nanoseconds elapsed);
/// "success" with, from the report object, "quality_grade" when a text, "position_rms_mm" and
/// "rotation_rms_deg" when numbers, "hyperext_joints" when a non-negative integer.
sdk::IkCalib ik_calib_succeeded(const base::json::Value& report, std::chrono::nanoseconds elapsed);

}  // namespace ovix::cli::calib
