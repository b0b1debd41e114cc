/*
 * Checks the rule for new names, the summary after a calibration and the `user show` text against
 * expected strings. The fixture's tests create users and model files through the SDK under a
 * temporary HOME and then read the status back, so each status reflects the files written before
 * it was taken. NO_COLOR keeps the texts plain enough to compare.
 */
#include "commands/calib/user_texts.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json/reader.hpp"
#include "commands/user/user_views.hpp"
#include "output/stream.hpp"
#include "output/style.hpp"
#include "sdk/storage/paths.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli::calib {
namespace {

TEST(HandModelUserName, TheRuleAndExistingNames) {
  const std::vector<std::string> existing{"Default", "alice"};
  const std::string rule =
      "user name must be 1\u201332 chars of letters, digits, '_' or '-', and must not start with "
      "'-'";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a", std::nullopt},
      {"bob_2", std::nullopt},
      {"ab-cd", std::nullopt},
      {std::string(32, 'x'), std::nullopt},
      {"Alice", std::nullopt},  // another letter case is another name
      {"", rule},
      {"-bob", rule},
      {"bob smith", rule},
      {"b\u00f6b", rule},
      {std::string(33, 'x'), rule},
      {" alice", rule},  // not trimmed
      {"alice", "user 'alice' already exists"},
  };
  for (const auto& [name, message] : cases)
    EXPECT_EQ(validate_new_user_name(existing, name), message) << name;
}

class UserTexts : public ::testing::Test {
 protected:
  // The members are constructed before SetUp runs, so NO_COLOR is already set when apply_no_color
  // is called.
  void SetUp() override { apply_no_color(); }
  test::ScopedEnv plain_{"NO_COLOR", "1"};
  test::TempDir home_;
  // Uses home_, so it must stay declared after it. Destruction runs in reverse, so the directory
  // object outlives this setting.
  test::ScopedEnv at_home_{"HOME", home_.path().string()};
};

TEST_F(UserTexts, TheSummaryAfterACalibration) {
  auto user = sdk::create_sdk_user("carol", std::nullopt, std::nullopt);
  ASSERT_TRUE(user);
  // Dereferences the parse outcome unchecked, so pass it only well-formed JSON.
  const auto result = [](std::string_view text) { return *base::json::parse(text); };
  // No stored model and no calibrated_urdf: "Unavailable" without detail; "LEFT" is no side.
  user::CalibrationStatus status = user::user_calibration_status(*user);
  EXPECT_EQ(calibration_summary_text(*user, status, result(R"({"handedness":"LEFT"})"), false),
            "\u2022 User: carol\n\u2022 Handedness: Unknown\n\u2022 URDF Result: Unavailable");
  // A stored model of that side: its path when the result names none, with size and time.
  auto model = sdk::write_user_hand_model(user->user_id, sdk::HandSide::Right, "<robot/>");
  ASSERT_TRUE(model);
  // Read again because the earlier status was taken before the model was written.
  status = user::user_calibration_status(*user);
  ASSERT_TRUE(status.right_hand);
  EXPECT_FALSE(status.left_hand);
  const std::string text =
      calibration_summary_text(*user, status, result(R"({"handedness":"right"})"), false);
  // Compares only the start, since the modification time that follows differs from run to run.
  // "<robot/>" is 8 bytes long, hence "8 B".
  EXPECT_TRUE(text.starts_with(
      "\u2022 User: carol\n\u2022 Handedness: Right Hand\n\u2022 URDF Result: " + model->string() +
      " (8 B, "))
      << text;
  const std::string named = calibration_summary_text(
      *user, status, result(R"({"handedness":"right","calibrated_urdf":"/x.urdf"})"), false);
  EXPECT_TRUE(named.starts_with(
      "\u2022 User: carol\n\u2022 Handedness: Right Hand\n\u2022 URDF Result: /x.urdf (8 B, "))
      << named;
  // Forced styling colours the name whatever the stream says.
  EXPECT_NE(calibration_summary_text(*user, status, result("{}"), true).find("\x1b["),
            std::string::npos);
}

// The menu's "User show" note is the `user show` text, styled by standard error's setting.
TEST_F(UserTexts, TheUsersCalibrationTextIsTheUserCommands) {
  // The description holds a raw escape byte, which must come out as the visible characters \x1b;
  // printed raw, the sequence would clear the terminal.
  auto user = sdk::create_sdk_user("dave", std::nullopt, "night \x1b[2Jshift");
  ASSERT_TRUE(user);
  const auto text = [&](bool current) {
    return user::user_show_text(
        user::build_show_view(*user, current, user::user_calibration_status(*user)),
        Stream::Stderr);
  };
  EXPECT_EQ(text(true),
            "User: dave (current)\nDescription: night \\x1b[2Jshift\nHand model calibration (per "
            "user + hand side):\n"
            "  Left : not calibrated  \u2013\n  Right: not calibrated  \u2013\nTactile calibration "
            "(per device SN):\n"
            "  none");
  // One glove's model without its commit marker, one whole, one without a model folder.
  const auto tactile = [&](std::string_view sn) {
    return *sdk::tactile_model_paths(user->user_id, sn);
  };
  // std::ofstream creates no folders, so the parents come first; without them the open would fail
  // without an error and leave no file.
  const auto make = [](const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  make(tactile("ZG1J000000000001").safetensors);
  make(tactile("ZG1J000000000001").npz);
  make(tactile("ZG1J000000000002").safetensors);
  make(tactile("ZG1J000000000002").npz);
  make(tactile("ZG1J000000000002").dir / "contact.json");
  // Creates only the parent of the model folder, so the third glove must be listed although its
  // `dir` does not exist.
  std::filesystem::create_directories(tactile("ZG1J000000000003").dir.parent_path());
  const std::string shown = text(false);
  EXPECT_NE(shown.find("User: dave\n"), std::string::npos);
  EXPECT_NE(shown.find("  SN ZG1J000000000001: incomplete model  (missing contact.json)\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("  SN ZG1J000000000002: calibrated  20"), std::string::npos) << shown;
  // ends_with also checks that the third serial number comes last, with nothing after it.
  EXPECT_TRUE(shown.ends_with("  SN ZG1J000000000003: not calibrated")) << shown;
}

}  // namespace
}  // namespace ovix::cli::calib
