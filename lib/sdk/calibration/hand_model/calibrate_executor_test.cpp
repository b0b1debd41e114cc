/*
 * Checks the helpers of the calibrate action one at a time, with no glove, user registry or
 * recording behind them: parameter parsing, pose selection, the hand side check and the result
 * object. Refusals are compared by their text, so a reworded message fails here as surely as a
 * changed rule. The tests share no state and can run in any order.
 */
#include "sdk/calibration/hand_model/calibrate_executor.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "korvel/fit/calibrate.hpp"

namespace ovix::sdk {
namespace {

TEST(CalibrateParams, ParametersAreCheckedByTypeAndExactValue) {
  struct Case {
    const char* name;
    ActionParams params;
    std::string error;  // empty: accepted
    // This and the flag below default to what an empty parameter map yields, so a row names them
    // only when it expects something else.
    RecordingSource source = RecordingSource::Sdk;
    bool skip = false;
  };
  // The source is matched by type and exact letters: "OVIX_CLI" and a bool both end in 0x410A,
  // with different texts. The profile may have spaces around it, so " ovixhand2 " passes, while
  // "hand2" gives 0x4106 and the number 2 gives 0x4107. A flag of the wrong type is no error; the
  // text "true" leaves it false.
  const Case cases[] = {
      {"nothing given", {}, ""},
      {"the command line",
       {{"recording_source", ActionParamValue::from_string("ovix_cli")}},
       "",
       RecordingSource::Cli},
      {"other letter case",
       {{"recording_source", ActionParamValue::from_string("OVIX_CLI")}},
       "Execute error [calibrate] (0x410A): invalid recording_source \"OVIX_CLI\"; expected "
       "ovix_cli, ovix_studio, or "
       "ovix_sdk"},
      {"a bool source",
       {{"recording_source", ActionParamValue::from_bool(true)}},
       "Execute error [calibrate] (0x410A): Invalid recording_source parameter type; expected "
       "ovix_cli, ovix_studio, "
       "or ovix_sdk"},
      {"profile with spaces", {{"hand_profile", ActionParamValue::from_string(" ovixhand2 ")}}, ""},
      {"unknown profile",
       {{"hand_profile", ActionParamValue::from_string("hand2")}},
       "Execute error [calibrate] (0x4106): Invalid hand_profile \"hand2\"; expected ovixhand or "
       "ovixhand2"},
      {"numeric profile",
       {{"hand_profile", ActionParamValue::from_u32(2)}},
       "Execute error [calibrate] (0x4107): Invalid hand_profile parameter type; expected string "
       "ovixhand or ovixhand2"},
      {"skip as text counts as false",
       {{"skip_constraints", ActionParamValue::from_string("true")}},
       ""},
      {"skip",
       {{"skip_constraints", ActionParamValue::from_bool(true)}},
       "",
       RecordingSource::Sdk,
       true},
  };
  for (const Case& c : cases) {
    auto parsed = parse_calibrate_params(c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
      EXPECT_EQ(parsed->source, c.source) << c.name;
      EXPECT_EQ(parsed->skip_constraints, c.skip) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().message(), c.error) << c.name;
    }
  }
}

TEST(CalibratePoses, TheLibrarysPosesAreTakenInTableOrder) {
  // The list comes from the library itself, so a pose it requires without a row in the SDK's table
  // fails here.
  auto poses = select_calibration_poses(korvel::required_poses());
  ASSERT_TRUE(poses) << poses.error().message();
  std::vector<std::string_view> names;
  for (const CalibrationPoseSpec* p : *poses) names.push_back(p->name);
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"pinch_index", "pinch_middle", "pinch_ring",
                                           "pinch_pinky", "four_finger_bend_90", "flat_open"}));
  // "flat_open" has a row in the table, so the error names just the other two.
  auto missing = select_calibration_poses({"flat_open", "fist", "ok_sign"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), 0x4101u);
  EXPECT_TRUE(
      missing.error().detail().starts_with("ovix_korvel::required_poses() requires poses "
                                           "[\"fist\", \"ok_sign\"] that are not defined in SDK "
                                           "CALIBRATION_POSES."))
      << missing.error().detail();
}

TEST(CalibrateHandSide, OnlyExactlyLeftOrRight) {
  EXPECT_TRUE(check_calibrate_hand_side("left"));
  EXPECT_TRUE(check_calibrate_hand_side("right"));
  // Letter case is not folded: "Left" is refused and quoted back in the message.
  auto refused = check_calibrate_hand_side("Left");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Execute error [calibrate] (0x4205): device returned unknown hand_side \"Left\"; "
            "expected \"left\" or "
            "\"right\". Fix the device-side metadata before retrying calibrate.");
}

TEST(CalibrateResult, FiveMembersWithFramesPerPoseInNameOrder) {
  PoseFrames frames;
  // Inserted against name order, yet "flat_open" is expected first in the JSON. Only the counts
  // matter: the sizes 3 and 101 become the values, and the two keys give `poses_collected` 2.
  frames["pinch_ring"].resize(3);
  frames["flat_open"].resize(101);
  // The third member is empty and has no key in the expected `sdk_user`, not even a null.
  UserInfo user{
      "u1", "User One", std::nullopt, false, "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z", "ext"};
  const base::json::Value result =
      calibrate_result_json(frames, "left", "/h/u1/models/left_hand.urdf", user);
  EXPECT_EQ(
      base::json::to_compact(result),
      R"({"calibrated_urdf":"/h/u1/models/left_hand.urdf","frames_per_pose":{"flat_open":101,"pinch_ring":3},)"
      R"("handedness":"left","poses_collected":2,"sdk_user":{"created_at":"2026-01-01T00:00:00Z",)"
      R"("display_name":"User One","external_id":"ext","is_default":false,"updated_at":"2026-01-02T00:00:00Z",)"
      R"("user_id":"u1"}})");
}

}  // namespace
}  // namespace ovix::sdk
