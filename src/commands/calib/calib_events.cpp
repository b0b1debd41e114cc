/*
 * Builds usage events from how a calibration ended. Each function starts from a default event,
 * sets the result word and the duration in milliseconds, and adds details only where the outcome
 * has some, so a member that was not set stays at its default. Nothing is sent here: the caller
 * gets the event by value.
 */
#include "commands/calib/calib_events.hpp"

namespace ovix::cli::calib {

sdk::IkCalib ik_calib_failed(FailureKind kind, std::chrono::nanoseconds elapsed) {
  sdk::IkCalib e;
  e.result = "fail";
  e.fail_reason = std::string(failure_kind_name(kind));
  e.duration_ms = sdk::duration_ms_of(elapsed);
  return e;
}

sdk::IkCalib ik_calib_aborted(std::chrono::nanoseconds elapsed) {
  sdk::IkCalib e;
  e.result = "aborted";
  e.fail_reason = "user";
  e.duration_ms = sdk::duration_ms_of(elapsed);
  return e;
}

sdk::IkCalib ik_calib_succeeded(const base::json::Value& report, std::chrono::nanoseconds elapsed) {
  sdk::IkCalib e;
  e.result = "success";
  e.duration_ms = sdk::duration_ms_of(elapsed);
  // A report that is no object still counts as a success, only without metrics: [1,2] gives just
  // the result and the duration.
  if (!report.is_object()) return e;
  const base::json::Object& r = report.as_object();
  // Each metric is checked by itself, so a missing or mistyped one does not cost the others.
  if (const auto* v = r.find("quality_grade"); v != nullptr && v->is_string())
    e.quality_grade = v->as_string();
  if (const auto* v = r.find("position_rms_mm"); v != nullptr && v->is_number()) {
    e.position_rms_mm = v->as_number().as_f64();
  }
  if (const auto* v = r.find("rotation_rms_deg"); v != nullptr && v->is_number()) {
    e.rotation_rms_deg = v->as_number().as_f64();
  }
  if (const auto* v = r.find("hyperext_joints"); v != nullptr && v->is_number()) {
    e.hyperext_joints = v->as_number().as_u64();  // none for a negative number or a fraction
  }
  return e;
}

sdk::TactileCalib tactile_calib_succeeded(const CalibrationReport& report,
                                          std::chrono::nanoseconds elapsed) {
  sdk::TactileCalib e;
  e.result = "success";
  e.duration_ms = sdk::duration_ms_of(elapsed);
  e.best_val_loss = report.result.best_val_loss;
  e.alive_taxels = report.result.alive_taxels;
  e.dead_pct = report.result.dead_pct;
  e.verified_alive_taxels = report.result.verified_alive_taxels;
  return e;
}

sdk::TactileCalib tactile_calib_failed(const CommandFailure& failure,
                                       std::chrono::nanoseconds elapsed) {
  sdk::TactileCalib e;
  // Only the result word tells the two apart; the failure's text is not carried.
  e.result = is_tactile_cancellation(failure) ? "aborted" : "fail";
  e.duration_ms = sdk::duration_ms_of(elapsed);
  return e;
}

}  // namespace ovix::cli::calib
