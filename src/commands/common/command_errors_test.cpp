/*
 * Checks the wording of the command layer's errors and how a CommandFailure is reduced to one
 * CliError. Tables pair each error with its message, source text and debug form, or with the code
 * expected from classify_command_failure. Texts are compared in full, so a change of wording,
 * field order or escaping fails here. The tests share no state.
 */
#include "commands/common/command_errors.hpp"

#include <gtest/gtest.h>

#include "commands/common/command_failure.hpp"

namespace ovix::cli {
namespace {

TEST(CommandErrors, UnitAndPayloadTexts) {
  EXPECT_EQ(SelectionCancelled{}.message(), "device selection cancelled");
  EXPECT_EQ(DoctorAborted{}.message(), "operation aborted by operator");
  EXPECT_EQ(RecipeDeadline{}.message(), "diagnostic item timed out");
  EXPECT_EQ(CalibrationCancelled{}.message(), "tactile calibration cancelled");

  struct Case {
    PayloadDecodeError error;
    const char* message;
    const char* source;
    const char* debug;
  };
  // The inner braces fill the error's variant, and for Json one more pair fills the reader's error
  // with message, line and column. NoSchema has an empty source because it has no inner error.
  const Case cases[] = {
      {{PayloadDecodeError::NoSchema{}}, "message type not recognized by this CLI", "", "NoSchema"},
      {{PayloadDecodeError::Binary{core::CompactError::UnexpectedEnd}},
       "failed to parse data",
       "Hit the end of buffer, expected more data",
       "Binary(UnexpectedEnd)"},
      {{PayloadDecodeError::Json{{"expected `,` or `}`", 1, 7}}},
       "value does not match the expected type",
       "expected `,` or `}` at line 1 column 7",
       "Json(Error { message: \"expected `,` or `}`\", line: 1, column: 7 })"},
  };
  for (const Case& c : cases) {
    // One side is a string class, so the characters are compared and not the addresses of the
    // literals.
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.source_text(), c.source);
    EXPECT_EQ(debug_form(c.error), c.debug);
  }
}

TEST(CommandErrors, DebugForms) {
  // Fields print in declaration order, which is why reason comes first here and message comes
  // first for DoctorParamError. The quotes and the newline must come out escaped.
  EXPECT_EQ(debug_form(UsageError{CliErrorCode::MissingArgument, "needs \"x\"\n"}),
            "UsageError { reason: MissingArgument, message: \"needs \\\"x\\\"\\n\" }");
  EXPECT_EQ(debug_form(DoctorParamError{"bad", CliErrorCode::InvalidValue}),
            "DoctorParamError { message: \"bad\", reason: InvalidValue }");
  EXPECT_EQ(debug_form(
                UnsupportedOperation{"sensor.gain", ResourceOperation::Set, "SN1", {"get", "sub"}}),
            "UnsupportedOperation { path: \"sensor.gain\", operation: Set, device: \"SN1\", "
            "capabilities: [\"get\", \"sub\"] }");
  EXPECT_EQ(debug_form(SelectionCancelled{}), "SelectionCancelled");
  // Covers both states of an optional field: the hint was set and prints as Some, docs was not and
  // prints as None. The extra fields appear as compact JSON without spaces.
  EXPECT_EQ(debug_form(CliError::make(CliErrorCode::NoDevice, "no device found")
                           .with_hint("ovix device list")
                           .with_extra("sn", "SN1")),
            "CliError { reason: NoDevice, message: \"no device found\", hint: Some(\"ovix device "
            "list\"), docs: None, extra: {\"sn\":\"SN1\"} }");
  EXPECT_EQ(debug_form(CalibrationCancelled{}), "CalibrationCancelled");
  // A backslash and a tab have short escapes; the control character 0x01 has none and is written
  // as its hexadecimal value in braces.
  EXPECT_EQ(debug_quoted("a\\b\t\x01"), "\"a\\\\b\\t\\u{1}\"");

  struct Case {
    CliErrorCode code;
    const char* name;
  };
  const Case names[] = {{CliErrorCode::OperationCancelled, "OperationCancelled"},
                        {CliErrorCode::ReadbackMismatch, "ReadbackMismatch"},
                        {CliErrorCode::SdkError, "SdkError"},
                        {CliErrorCode::InternalError, "InternalError"},
                        {CliErrorCode::Interrupted, "Interrupted"}};
  for (const Case& c : names) EXPECT_EQ(error_code_debug_name(c.code), c.name);
}

TEST(CommandFailure, Classification) {
  struct Case {
    CommandFailure failure;
    CliErrorCode code;
    const char* message;
    // True when no link decided the code and sdk_error was the fallback.
    bool unclassified;
  };
  // A context is a plain text link, which the search for a code passes over: "doctor" joins the
  // message while DoctorParamError behind it sets the code. The BadBool row has two links, because
  // the decoder's text is added as a cause, and neither decides a code, hence SdkError with true.
  // In the "outer" row the context is missing from the message because the CliError is returned as
  // it was.
  const Case cases[] = {
      {UsageError{CliErrorCode::MissingArgument, "give a path"}, CliErrorCode::MissingArgument,
       "give a path", false},
      {CommandFailure(DoctorParamError{"bad gain", CliErrorCode::InvalidValue}).context("doctor"),
       CliErrorCode::InvalidValue, "doctor: bad gain", false},
      {DoctorAborted{}, CliErrorCode::OperationCancelled, "operation aborted by operator", false},
      {SelectionCancelled{}, CliErrorCode::Interrupted, "device selection cancelled", false},
      {CommandFailure(std::string("Operation not permitted"))
           .context("failed to listen for Ctrl+C"),
       CliErrorCode::SdkError, "failed to listen for Ctrl+C: Operation not permitted", true},
      {PayloadDecodeError{PayloadDecodeError::Binary{core::CompactError::BadBool}},
       CliErrorCode::SdkError, "failed to parse data: Found a bool that wasn't 0 or 1", true},
      {CalibrationCancelled{}, CliErrorCode::SdkError, "tactile calibration cancelled", true},
      // An SDK error gets the code of its variant, under whatever context.
      {CommandFailure(sdk::SdkError::operation_timeout()).context("reading gain"),
       CliErrorCode::RequestTimeout, "reading gain: Operation timeout - device not responding",
       false},
      {sdk::SdkError::path_not_found("a/b"), CliErrorCode::ObjectNotFound, "Path not found: a/b",
       false},
      // A CliError anywhere in the chain is taken over unchanged.
      {CommandFailure(CliError::make(CliErrorCode::NoDevice, "no device found")).context("outer"),
       CliErrorCode::NoDevice, "no device found", false},
  };
  for (const Case& c : cases) {
    const auto [error, unclassified] = classify_command_failure(c.failure);
    EXPECT_EQ(error.reason, c.code) << c.message;
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(unclassified, c.unclassified) << c.message;
    // Classification adds no hint of its own, and the one CliError in the table was made without
    // one.
    EXPECT_FALSE(error.hint);
  }
}

TEST(CommandFailure, UnsupportedOperationKeepsItsDetailsExceptTheFixedKeys) {
  // With no capabilities the message says "none", while the extra field holds an empty array.
  const auto [error, unclassified] = classify_command_failure(
      UnsupportedOperation{"sensor.gain", ResourceOperation::Sub, "SN1", {}});
  EXPECT_FALSE(unclassified);
  EXPECT_EQ(error.reason, CliErrorCode::AccessNotSupported);
  EXPECT_EQ(error.message,
            "'sensor.gain' does not support sub. Supported operations: none. Run `ovix resources` "
            "to check what each resource supports");
  EXPECT_FALSE(error.extra.contains("kind"));
  // details() has five entries and "kind" is filtered out, which leaves path, operation, device
  // and capabilities.
  ASSERT_EQ(error.extra.size(), 4u);
  EXPECT_EQ(error.extra.find("operation")->as_string(), "sub");
  EXPECT_EQ(error.extra.find("device")->as_string(), "SN1");
  EXPECT_EQ(error.extra.find("path")->as_string(), "sensor.gain");
  EXPECT_TRUE(error.extra.find("capabilities")->as_array().empty());
}

TEST(CommandErrors, UnsupportedOperationTexts) {
  UnsupportedOperation e{"sensor.gain", ResourceOperation::Set, "SN1", {"get", "sub"}};
  EXPECT_EQ(e.message(),
            "'sensor.gain' does not support set. Supported operations: get, sub. Run `ovix "
            "resources` to check what each resource supports");
  // Changing the same object shows that message() reads the list at each call and keeps no earlier
  // text.
  e.capabilities.clear();
  EXPECT_EQ(e.message(),
            "'sensor.gain' does not support set. Supported operations: none. Run `ovix resources` "
            "to check what each resource supports");
  const base::json::Object d = e.details();
  // The capabilities entry stays even when the list is empty, so the count is still five.
  EXPECT_EQ(d.size(), 5u);
}

}  // namespace
}  // namespace ovix::cli
