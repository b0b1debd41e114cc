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
  if (!report.is_object()) return e;
  const base::json::Object& r = report.as_object();
  if (const auto* v = r.find("quality_grade"); v != nullptr && v->is_string()) e.quality_grade = v->as_string();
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

}  // namespace ovix::cli::calib
