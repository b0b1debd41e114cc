/*
 * Pins down the failure tables and the documents' texts. Compact documents are compared whole
 * where keys, their order and absent members all count; where single values matter, or the text is
 * pretty, it is parsed again and looked up. The last test runs the path function on paths that
 * need not exist, since only their components are compared.
 */
#include "commands/calib/documents.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "output/error_code.hpp"

namespace ovix::cli::calib {
namespace {

// Shared by the document tests; these values appear literally in the expected texts, so a change
// here must be made there too.
const DeviceIdentity kDevice{"SIM-GLOVE-L"};
const UserIdentity kUser{"u_1", "alice"};

TEST(HandModelFailure, EachKindCarriesItsCodeAndName) {
  struct Case {
    FailureKind kind;
    std::string_view name;
    std::string_view reason;
    int exit_code;
  };
  // One row per kind, in enum order. The exit code belongs to the error code, so the kinds that
  // share sdk_error (user, execution, result_decode, output) all expect 1.
  const Case cases[] = {
      {FailureKind::User, "user", "sdk_error", 1},
      {FailureKind::DefaultUser, "default_user", "protected_object", 2},
      {FailureKind::NotApplicable, "not_applicable", "not_applicable", 2},
      {FailureKind::Ambiguous, "ambiguous", "ambiguous_device", 2},
      {FailureKind::AccessNotSupported, "access_not_supported", "access_not_supported", 2},
      {FailureKind::Connection, "connection", "connection_lost", 4},
      {FailureKind::Execution, "execution", "sdk_error", 1},
      {FailureKind::Timeout, "timeout", "not_reached", 4},
      {FailureKind::ResultDecode, "result_decode", "sdk_error", 1},
      {FailureKind::Output, "output", "sdk_error", 1},
  };
  for (const Case& c : cases) {
    const HandModelFailure f = HandModelFailure::of(c.kind, "m");
    EXPECT_EQ(failure_kind_name(c.kind), c.name);
    EXPECT_EQ(error_code_name(f.error.reason), c.reason) << c.name;
    EXPECT_EQ(error_code_exit_code(f.error.reason), c.exit_code) << c.name;
    EXPECT_EQ(f.error.hint, std::nullopt);
  }
  // A shared step's error keeps its code and hint; its kind follows from the code.
  const HandModelFailure timeout = HandModelFailure::from_cli_error(
      CliError::make(CliErrorCode::RequestTimeout, "late").with_hint("retry"));
  // RequestTimeout is kept in the error, although a failure made by of(Timeout) would carry
  // NotReached.
  EXPECT_EQ(timeout.kind, FailureKind::Timeout);
  EXPECT_EQ(timeout.error.reason, CliErrorCode::RequestTimeout);
  EXPECT_EQ(timeout.error.hint, "retry");
  EXPECT_EQ(
      HandModelFailure::from_cli_error(CliError::make(CliErrorCode::AmbiguousDevice, "two")).kind,
      FailureKind::Ambiguous);
  // DeviceNotFound has no case of its own and falls to the default, connection.
  EXPECT_EQ(
      HandModelFailure::from_cli_error(CliError::make(CliErrorCode::DeviceNotFound, "none")).kind,
      FailureKind::Connection);
}

TEST(HandModelDocuments, ProgressLinesCarryTheFeedbackAndItsHints) {
  // An event without values still has a progress of 0.0, and no other feedback key.
  sdk::FeedbackEvent bare("calibrate");
  EXPECT_EQ(
      progress_event_text(kDevice, kUser, bare),
      R"({"schema_version":3,"event":"progress","operation":"calibrate","calibration":"hand_model",)"
      R"("device":{"sn":"SIM-GLOVE-L"},"user":{"user_id":"u_1","display_name":"alice"},)"
      R"("feedback":{"progress":0.0}})");
  sdk::FeedbackEvent e("calibrate");
  // The three metrics try the hint rule: 0.0001 is not above the limit, 0.02 has an empty hint,
  // and only 0.03 has both an error above the limit and a text. All three stay in the metrics.
  e.with_u32("step_index", 1)
      .with_u32("step_total", 6)
      .with_string("step_name", "pinch_middle")
      .with_string("state", "waiting_stable")
      .with_f32("hold_elapsed", 0.5f)
      .with_bool("variance_ok", true)
      .with_string(
          "diag_metrics_json",
          R"([{"error":0.0001,"hint":"a"},{"error":0.02,"hint":""},{"error":0.03,"hint":"move closer"}])");
  const auto doc = base::json::parse(progress_event_text(kDevice, kUser, e));
  ASSERT_TRUE(doc);
  const base::json::Object& fb = doc->as_object().find("feedback")->as_object();
  EXPECT_EQ(fb.find("progress")->as_number().as_f64(), 0.5);  // no target counts as 1
  EXPECT_EQ(fb.find("step_name")->as_string(), "pinch_middle");
  EXPECT_EQ(fb.find("metrics")->as_array().size(), 3u);
  ASSERT_NE(fb.find("hints"), nullptr);
  ASSERT_EQ(fb.find("hints")->as_array().size(), 1u);
  EXPECT_EQ(fb.find("hints")->as_array()[0].as_string(), "move closer");
  // The event has no collect_target, so the key is absent, not null.
  EXPECT_EQ(fb.find("collect_target"), nullptr);

  sdk::FeedbackEvent object_metrics("calibrate");
  // Valid JSON, but an object: metrics must be an array, so neither they nor hints are written,
  // though the object has an error and a hint.
  object_metrics.with_string("diag_metrics_json", R"({"error":1,"hint":"x"})");
  const auto no_metrics = base::json::parse(progress_event_text(kDevice, kUser, object_metrics));
  const base::json::Object& fb2 = no_metrics->as_object().find("feedback")->as_object();
  EXPECT_EQ(fb2.find("metrics"), nullptr);
  EXPECT_EQ(fb2.find("hints"), nullptr);
}

TEST(HandModelDocuments, TerminalEventsInTheirKeyOrder) {
  const auto result = base::json::parse(R"({"poses_collected":6})");
  EXPECT_EQ(
      result_event_text(kDevice, kUser, *result, false),
      R"({"schema_version":3,"event":"result","operation":"calibrate","calibration":"hand_model",)"
      R"("status":"ok","device":{"sn":"SIM-GLOVE-L"},"user":{"user_id":"u_1","display_name":"alice"},)"
      R"("result":{"poses_collected":6}})");
  EXPECT_EQ(
      cancelled_event_text(kDevice, kUser, false),
      R"({"schema_version":3,"event":"cancelled","operation":"calibrate","calibration":"hand_model",)"
      R"("status":"cancelled","device":{"sn":"SIM-GLOVE-L"},"user":{"user_id":"u_1","display_name":"alice"},)"
      R"("reason":"interrupt"})");
  // Neither device nor user is known here, so their keys are missing, whereas the missing hint is
  // written as an empty text.
  const HandModelFailure timeout = HandModelFailure::of(
      FailureKind::Timeout, "hand model calibration timed out after 5 seconds");
  EXPECT_EQ(
      error_event_text(std::nullopt, std::nullopt, timeout, false),
      R"({"schema_version":3,"event":"error","operation":"calibrate","calibration":"hand_model",)"
      R"("status":"failed","error":{"code":4,"kind":"unavailable","reason":"not_reached",)"
      R"("message":"hand model calibration timed out after 5 seconds","hint":"","failure":"timeout"}})");
  // Built by hand, since of(Output) would carry sdk_error. The cancelled code has exit code 0 and
  // no category word.
  const HandModelFailure declined{CliError::make(CliErrorCode::OperationCancelled, "no"),
                                  FailureKind::Output};
  const auto body = base::json::parse(error_event_text(kDevice, kUser, declined, true));
  ASSERT_TRUE(body);
  const base::json::Object& error = body->as_object().find("error")->as_object();
  EXPECT_EQ(error.find("code")->as_number().as_f64(), 0);
  EXPECT_EQ(error.find("kind")->as_string(), "");
  EXPECT_NE(body->as_object().find("device"), nullptr);
}

TEST(HandModelDocuments, RecordingPathsRelativeToTheirRoot) {
  const std::filesystem::path base = "/home/u/.ovix/calibration/recordings";
  EXPECT_EQ(recordings_relative_path(base / "left" / "run1" / "manifest.json", base),
            "left/run1/manifest.json");
  // This base ends in a separator, so its last component is empty; the function drops that before
  // comparing.
  EXPECT_EQ(recordings_relative_path(base / "run1", std::filesystem::path(base.string() + "/")),
            "run1");
  EXPECT_EQ(recordings_relative_path(base, base), std::nullopt);
  EXPECT_EQ(recordings_relative_path("/home/u/other/manifest.json", base), std::nullopt);
  // The path starts with all of the base's components, and it is the ".." after them that is
  // refused.
  EXPECT_EQ(recordings_relative_path(base / ".." / "x", base), std::nullopt);
  EXPECT_EQ(recordings_relative_path(base / "." / "x", base), std::nullopt);
  // As plain text the base is a prefix of this path; as components, recordingsX differs from
  // recordings.
  EXPECT_EQ(recordings_relative_path("/home/u/.ovix/calibration/recordingsX/a", base),
            std::nullopt);
}

}  // namespace
}  // namespace ovix::cli::calib
