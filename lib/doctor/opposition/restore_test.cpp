/*
 * Checks the restore helpers with small literal inputs, mostly chosen at an edge: a value just
 * inside or outside the tolerance, an entry not captured, or a list of a different length. The
 * expected JSON and warning texts are compared whole, so a change in wording, spacing or key order
 * shows up here. The tests share no fixture.
 */
#include "doctor/opposition/restore.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json/write.hpp"

namespace ovix::doctor::opposition {
namespace {

using Positions = std::vector<std::size_t>;

TEST(OppositionRestore, ReadbackComparisons) {
  const std::uint8_t saved_modes[] = {4, 255, 4};
  const std::uint8_t read_modes[] = {4, 4, 4};
  // Position 1 is reported although a plausible mode was read, because its saved entry is the
  // not-captured marker.
  EXPECT_EQ(control_mode_mismatches(read_modes, saved_modes), Positions{1});
  const std::uint8_t longer[] = {4, 4, 4, 4};
  // Position 3 lies past the three saved modes, so it joins the uncaptured one.
  EXPECT_EQ(control_mode_mismatches(longer, saved_modes), (Positions{1, 3}));

  // Around 2.0 the tolerance is about 0.0002, so a difference of 0.0001 passes and 0.001 does not.
  EXPECT_TRUE(readback_matches(2.0001f, 2.0f));
  EXPECT_FALSE(readback_matches(2.001f, 2.0f));
  // Below 1 the tolerance stops shrinking. A purely relative one would allow only about 0.00005
  // here and reject this pair.
  EXPECT_TRUE(readback_matches(0.50009f, 0.5f));
  EXPECT_FALSE(readback_matches(0.5002f, 0.5f));
  EXPECT_FALSE(readback_matches(NAN, NAN));
  const std::optional<float> saved_limits[] = {2.0f, std::nullopt, 0.5f};
  const float read_limits[] = {2.0001f, 1.0f, 0.6f, 1.0f};
  // Three different causes: nothing saved at 1, a difference of 0.1 at 2, and no saved entry at 3.
  EXPECT_EQ(effort_limit_mismatches(read_limits, saved_limits), (Positions{1, 2, 3}));

  const std::optional<MitPair> saved_gains[] = {MitPair{2.5f, 0.1f}, MitPair{2.5f, 0.1f},
                                                std::nullopt};
  const MitPair read_gains[] = {{2.5f, 0.1f}, {2.5f, 0.2f}, {1, 1}};
  // Position 1 differs in kd alone, and position 2 has no saved pair.
  EXPECT_EQ(mit_params_mismatches(read_gains, saved_gains), (Positions{1, 2}));
}

TEST(OppositionRestore, SavedValuesAsJson) {
  const std::uint8_t modes[] = {4, 255, 4};
  EXPECT_EQ(base::json::to_compact(control_modes_to_json(modes)), "[4,null,4]");
  // The last pair has one NaN gain, which must turn just that member into null and keep the other.
  // The expected text lists kd before kp, although kp is inserted first.
  const std::optional<MitPair> gains[] = {MitPair{2.5f, 0.1f}, std::nullopt, MitPair{NAN, 1.0f}};
  EXPECT_EQ(base::json::to_compact(mit_params_to_json(gains)),
            R"([{"kd":0.1,"kp":2.5},null,{"kd":1.0,"kp":null}])");
  const std::optional<float> limits[] = {1.5f, std::nullopt, INFINITY};
  EXPECT_EQ(base::json::to_compact(effort_limits_to_json(limits)), "[1.5,null,null]");
  const std::size_t joints[] = {7, 0};
  const std::uint8_t all[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The result follows the order of `joints`, not of the values: entry 7 is 8, then entry 0 is 1.
  // The element type is spelled out because it cannot be deduced from a plain array through the
  // span parameter.
  EXPECT_EQ(gather_joint_values<std::uint8_t>(joints, all), (std::vector<std::uint8_t>{8, 1}));
  const double kp[] = {2.5, 3.0}, kd[] = {0.05, 0.1};
  // MitPair equality is exact, so the expected gains are float literals to match the narrowed
  // doubles.
  EXPECT_EQ(mit_gains_from_command(kp, kd), (std::vector<MitPair>{{2.5f, 0.05f}, {3.0f, 0.1f}}));
}

TEST(OppositionRestore, FingersAndTeardownTexts) {
  EXPECT_EQ(unreached_finger_names({false, true, false, true}),
            (std::vector<std::string>{"middle", "pinky"}));
  EXPECT_EQ(unreached_fingers_phrase({"middle", "pinky"}), "the middle and pinky fingers");
  EXPECT_EQ(unreached_fingers_phrase({"index", "middle", "ring"}),
            "the index, middle and ring fingers");
  EXPECT_EQ(unreached_fingers_phrase({"ring"}), "the ring finger");
  // With no names the phrase stays general, so a sentence built around it still reads properly.
  EXPECT_EQ(unreached_fingers_phrase({}), "a finger");

  const std::vector<UnrestoredJoints> modes = {{"control_mode", {3, 7}}};
  EXPECT_EQ(teardown_unrestored_texts({{"control_mode", {3, 7, 11}}}),
            std::vector<std::string>{"control_mode (joints [3, 7, 11])"});
  EXPECT_EQ(teardown_warning(modes, false),
            "device left with unrestored parameters after unverified teardown: control_mode "
            "(joints [3, 7])");
  // Two parameters show the nesting: commas separate the joints inside the brackets and also the
  // parameters themselves.
  EXPECT_EQ(teardown_warning({{"effort_limit", {0}}, {"mit_params", {1, 2}}}, true),
            "device left with unrestored parameters after teardown: effort_limit (joints [0]), "
            "mit_params (joints "
            "[1, 2])");
  EXPECT_EQ(teardown_warning({}, false), "device teardown could not be verified");
  // This is the one combination that leaves no warning: nothing unrestored and the teardown
  // verified.
  EXPECT_FALSE(teardown_warning({}, true));
}

}  // namespace
}  // namespace ovix::doctor::opposition
