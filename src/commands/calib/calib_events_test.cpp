/*
 * Checks the events by their compact JSON text, so a metric that should be absent fails a case as
 * surely as a wrong value. The hand-model cases cover success with sound and mistyped reports,
 * failure and cancellation; the tactile cases cover success with and without a verified count and
 * three ways of ending without a report.
 */
#include "commands/calib/calib_events.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"

namespace ovix::cli::calib {
namespace {

using namespace std::chrono_literals;

// One overload for each event type, so the tests below compare either through the same call.
std::string payload(const sdk::IkCalib& e) { return base::json::to_compact(sdk::to_json(e)); }
std::string payload(const sdk::TactileCalib& e) { return base::json::to_compact(sdk::to_json(e)); }

TEST(IkCalibEvent, SuccessTakesTheReportsMetricsOfTheRightKinds) {
  struct Case {
    std::string report;
    std::string json;
  };
  // The first row's integer rotation 3 comes out as 3.0, since the metric is held as a
  // floating-point number, while the joint count stays the integer 2.
  const Case cases[] = {
      {R"({"quality_grade":"A","position_rms_mm":1.25,"rotation_rms_deg":3,"hyperext_joints":2})",
       R"({"duration_ms":1999,"hyperext_joints":2,"position_rms_mm":1.25,"quality_grade":"A","result":"success","rotation_rms_deg":3.0})"},
      // No grade: the other metrics all the same.
      {R"({"position_rms_mm":1.25,"rotation_rms_deg":3.5,"hyperext_joints":0})",
       R"({"duration_ms":1999,"hyperext_joints":0,"position_rms_mm":1.25,"result":"success","rotation_rms_deg":3.5})"},
      // Members of other kinds are left out: a negative or fractional joint count, a numeric grade.
      {R"({"quality_grade":1,"position_rms_mm":"1.2","hyperext_joints":-1})",
       R"({"duration_ms":1999,"result":"success"})"},
      {R"({"hyperext_joints":2.5})", R"({"duration_ms":1999,"result":"success"})"},
      {R"([1,2])", R"({"duration_ms":1999,"result":"success"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    const auto report = base::json::parse(c.report);
    // Stops here if the report text is not valid JSON, since the next line dereferences the parsed
    // value.
    ASSERT_TRUE(report);
    // 1999900us is 1999.9 ms and the rows expect 1999: the part below a millisecond is cut, not
    // rounded.
    EXPECT_EQ(payload(ik_calib_succeeded(*report, 1999900us)), c.json);
  }
}

TEST(IkCalibEvent, FailuresNameTheirKindAndACancelTheUser) {
  EXPECT_EQ(payload(ik_calib_failed(FailureKind::Timeout, 5s)),
            R"({"duration_ms":5000,"fail_reason":"timeout","result":"fail"})");
  // A session that timed out while opening: the kind "timeout", whose code is not_reached.
  const HandModelFailure opened =
      HandModelFailure::from_cli_error(CliError::make(CliErrorCode::RequestTimeout, "x"));
  // A zero duration is written as 0, not left out.
  EXPECT_EQ(payload(ik_calib_failed(opened.kind, 0s)),
            R"({"duration_ms":0,"fail_reason":"timeout","result":"fail"})");
  EXPECT_EQ(failure_kind_error_code(opened.kind), CliErrorCode::NotReached);
  EXPECT_EQ(payload(ik_calib_failed(FailureKind::DefaultUser, 1ms)),
            R"({"duration_ms":1,"fail_reason":"default_user","result":"fail"})");
  EXPECT_EQ(payload(ik_calib_aborted(2s)),
            R"({"duration_ms":2000,"fail_reason":"user","result":"aborted"})");
}

TEST(TactileCalibEvent, SuccessCarriesTheReportsMetricsAndAFailureNone) {
  CalibrationReport report;
  report.result.best_val_loss = 0.125;
  report.result.alive_taxels = 712;
  report.result.dead_pct = 4.3;
  EXPECT_EQ(
      payload(tactile_calib_succeeded(report, 61999999us)),
      R"({"alive_taxels":712,"best_val_loss":0.125,"dead_pct":4.3,"duration_ms":61999,"result":"success"})")
      << "the verification did not run: no verified count";
  // A count of zero is a known result and is written as 0; above, the unset count left the key out
  // altogether.
  report.result.verified_alive_taxels = 0;
  EXPECT_EQ(
      payload(tactile_calib_succeeded(report, 1ms)),
      R"({"alive_taxels":712,"best_val_loss":0.125,"dead_pct":4.3,"duration_ms":1,"result":"success",)"
      R"("verified_alive_taxels":0})");

  struct Case {
    const char* name;
    CommandFailure failure;
    const char* json;
  };
  // Of these rows only the cancellation type gives "aborted". The text failure, wrapped in
  // context, and the command error both give "fail", and neither text reaches the event.
  const Case cases[] = {
      {"the user's cancellation", CommandFailure(CalibrationCancelled{}),
       R"({"duration_ms":2500,"result":"aborted"})"},
      {"the SDK's failure",
       CommandFailure(std::string("boom")).context("tactile calibration failed"),
       R"({"duration_ms":2500,"result":"fail"})"},
      {"a session that did not open",
       CommandFailure(CliError::make(CliErrorCode::NoDevice, "no device")),
       R"({"duration_ms":2500,"result":"fail"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(payload(tactile_calib_failed(c.failure, 2500ms)), c.json) << c.name;
}

}  // namespace
}  // namespace ovix::cli::calib
