/*
 * Checks how classify_import_failure sorts SDK errors into a CLI code and a message. Internal
 * errors are told apart by their text alone, so a table pairs texts that must count as bundle
 * faults with near-misses that must not. The other error kinds are checked separately, since their
 * text plays no part in the choice.
 */
#include "commands/user/user_bundle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovix::cli::user {
namespace {

// One internal error text and the side it must fall on. A near-miss differs from a matching text
// in a detail: "bundle manifest version 4 is newer than supported" has the right beginning but
// lacks the blank after "supported", so it stays an SDK error. A change to the matched texts in
// names_bundle_content needs its rows here changed as well.
struct InternalText {
  const char* text;
  bool bundle_content;  ///< invalid_input_file with the bare text, else sdk_error
};

// The texts the SDK's import gives for a faulty bundle, and near-misses that name a fault of
// their own (a text that only contains an ending, a prefix without its blank).
constexpr InternalText kInternalTexts[] = {
    {"invalid device serial number 'a/b'; expected a non-empty safe device serial name", true},
    {"invalid device serial number a", false},
    {"invalid tactile contact.json: bad", true},
    {"tactile contact.json does not validate staged artifacts: Mismatch", true},
    {"tactile SN1 does not validate staged artifacts: Mismatch", false},
    {"bag path is outside devices/: x/y", true},
    {"bag path does not belong to glove SN1: devices/SN2/tactile-runs/r/a.mcap", true},
    {"bag path does not belong to run r: devices/SN1/tactile-runs", false},
    {"bag path has no filename: devices/SN1/tactile-runs/r", false},
    {"bag path is too deep: devices/SN1/tactile-runs/r/a/b", false},
    {"duplicate bag filename in run r: a.mcap", true},
    {"staged hand model missing: /tmp/s/user/hand-models/left_hand.urdf", true},
    {"staged tactile model file missing: /tmp/s/devices/SN1/tactile/contact.npz", true},
    {"bundle manifest version 4 is newer than supported 3", true},
    {"bundle manifest version 4 is newer than supported", false},
    {"bundle manifest version 4 is not supported", false},
    {"present hand_model.left missing path", true},
    {"present hand_model.left missing path (stale)", false},
    {"present hand_model.right has no path", false},
    {"present tactile run r1 has no bag files", true},
    {"present tactile run r1 has no bag files yet", false},
    {"present tactile run r1 is incomplete: expected one bag per motion step (step1..step4)", true},
    {"present tactile run r1 is broken", false},
    {"bundle contains no devices", true},
    {"Bundle contains no devices", false},
    {"bundle contains no devices.", false},
    {"present tactile model has no contact.json", true},
    {"failed to read /tmp/x: No such file or directory", false},
};

// The expectations are not fatal and print the row's text, so one run shows every row that is
// sorted wrongly.
TEST(ClassifyImportFailure, InternalTextsByTheirBeginningsEndingsAndWholes) {
  for (const InternalText& row : kInternalTexts) {
    const UserFailure f = classify_import_failure(sdk::SdkError::internal(row.text));
    if (row.bundle_content) {
      EXPECT_EQ(f.code(), CliErrorCode::InvalidInputFile) << row.text;
      // A bundle fault carries the bare text, without the prefix for internal errors.
      EXPECT_EQ(f.message, row.text);
    } else {
      EXPECT_EQ(f.code(), CliErrorCode::SdkError) << row.text;
      // An unmatched text goes through UserFailure::from_sdk, whose message keeps the "Internal
      // error: " prefix.
      EXPECT_EQ(f.message, std::string("Internal error: ") + row.text);
    }
  }
}

TEST(ClassifyImportFailure, OtherVariants) {
  const UserFailure missing = classify_import_failure(sdk::SdkError::path_not_found("bundle.zip"));
  EXPECT_EQ(missing.code(), CliErrorCode::ObjectNotFound);
  EXPECT_EQ(missing.message, "bundle.zip");
  // "anything" matches none of the known texts, which shows that invalid data is classified by its
  // kind alone.
  const UserFailure invalid = classify_import_failure(sdk::SdkError::invalid_data("anything"));
  EXPECT_EQ(invalid.code(), CliErrorCode::InvalidInputFile);
  EXPECT_EQ(invalid.message, "anything");
  // A kind with no branch of its own falls through to from_sdk and keeps its own code instead of
  // being blamed on the bundle.
  const UserFailure lost = classify_import_failure(sdk::SdkError::disconnected());
  EXPECT_EQ(lost.code(), CliErrorCode::ConnectionLost);
  EXPECT_EQ(lost.message, "Device disconnected");
}

}  // namespace
}  // namespace ovix::cli::user
