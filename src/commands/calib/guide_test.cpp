/*
 * Checks the guide's wording, rounding, progress arithmetic and write rhythm on hand-built
 * "calibrate" events. Most expectations are exact strings, so a change of text or number format in
 * the guide has to be repeated here. The renderer test passes its own time points instead of
 * reading a clock, which makes the one-second rule repeatable.
 */
#include "commands/calib/guide.hpp"

#include <gtest/gtest.h>

#include "output/style.hpp"
#include "support/env.hpp"

namespace ovix::cli::calib {
namespace {

using namespace std::chrono_literals;

// The index counts from 0, so the defaults describe step 1 of 6 for a known pose, without metrics,
// flags or timings; the tests add those they need.
sdk::FeedbackEvent event(std::string_view state, std::uint32_t index = 0, std::uint32_t total = 6,
                         std::string_view name = "pinch_index") {
  sdk::FeedbackEvent e("calibrate");
  e.with_string("state", state)
      .with_u32("step_index", index)
      .with_u32("step_total", total)
      .with_string("step_name", name);
  return e;
}

TEST(HandModelGuide, PoseTitlesAndTheWordsOfUnknownNames) {
  // The first two names come from the table; the others go through the word conversion, where a
  // digit starts a new capital and an empty name stays empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pinch_ring", "Pinch thumb + ring"},
      {"four_finger_bend_90", "Four-finger 90-degree bend"},
      {"thumb_opposition_2", "Thumb Opposition 2"},
      {"abc2def", "Abc2Def"},
      {"MIXED_case", "Mixed Case"},
      {"", ""},
  };
  for (const auto& [name, title] : cases) EXPECT_EQ(pose_guide_text(name).title, title) << name;
  EXPECT_EQ(pose_guide_text("thumb_opposition_2").instruction,
            "Move into the pose and hold still.");
  EXPECT_EQ(pose_guide_text("flat_open").instruction,
            "Straighten all fingers, palm flat, wrist still.");
}

TEST(HandModelGuide, HintsComeFromMotionMetricsOrThePose) {
  // No metric, the pose outside its target: the pose hint alone.
  auto outside = event("waiting_stable");
  outside.with_bool("constraints_ok", false);
  EXPECT_EQ(build_guide_view(outside).hints,
            std::vector<std::string>{"pose: not inside target; adjust the current pose"});

  // A moving hand and metrics off target, grouped by scope in ascending order; metres in mm.
  auto off = event("waiting_stable");
  off.with_bool("variance_ok", false).with_bool("constraints_ok", false);
  // The three metrics cover a finger pair in metres, a single finger in degrees without a hint,
  // and an entry with nearly everything missing.
  off.with_string(
      "diag_metrics_json",
      R"([{"label":"tip gap","finger":"thumb","finger_b":"index","value":0.062,"max":0.05,"error":0.0123,"unit":"m","hint":"bring the tips together"},)"
      R"({"label":"roll","finger":"index","value":50,"min":-40,"max":35,"error":15,"unit":"deg"},)"
      R"({"value":1,"error":0.00005}])");
  const HandModelGuideView v = build_guide_view(off);
  // The pair comes first in the input, yet "index:" sorts before "thumb-index:". The failed
  // constraint adds no pose hint because metrics are already off target, and the third metric adds
  // no line because its error is below the floor.
  EXPECT_EQ(v.hints, (std::vector<std::string>{
                         "motion: hand is moving too much; hold wrist and fingers still",
                         "index:",
                         "roll: off by 15.0deg; adjust pose",
                         "thumb-index:",
                         "tip gap: off by 12.3mm; bring the tips together",
                     }));
  // Each metric has a row, including the one that gave no hint.
  ASSERT_EQ(v.rows.size(), 3u);
  EXPECT_FALSE(v.rows[0].ok);
  EXPECT_TRUE(v.rows[2].ok);  // an error of at most 0.0001 is on target
  EXPECT_EQ(guide_row_text(v.rows[0]),
            "ADJUST thumb-index \u00b7 tip gap: 62.0mm / <= 50.0mm \u00b7 bring the tips together");
  // A missing hint reads "adjust the current pose" in a row but "adjust pose" in the hint list.
  EXPECT_EQ(
      guide_row_text(v.rows[1]),
      "ADJUST index \u00b7 roll: 50.0deg / -40.0\u201335.0deg \u00b7 adjust the current pose");
  // Shows the fallbacks for scope, label, unit and limits together.
  EXPECT_EQ(guide_row_text(v.rows[2]), "OK global \u00b7 Metric: 1.0 / target");
}

TEST(HandModelGuide, NumbersTargetsAndPercentages) {
  EXPECT_EQ(guide_number(std::nullopt), "-");
  EXPECT_EQ(guide_number(99.94), "99.9");
  // The limit of 100 applies to the magnitude, so a negative number loses its decimal too.
  EXPECT_EQ(guide_number(-123.4), "-123");
  GuideMetricRow row;
  row.min = 1.0;
  EXPECT_EQ(guide_target(row), ">= 1.0");
  // 0.9994 becomes 999 thousandths and is cut to 99, while 0.9996 rounds up to 1000 and gives 100;
  // 1.5 is clamped first.
  const std::pair<float, unsigned> percents[] = {
      {0.9994f, 99}, {0.9996f, 100}, {0.5555f, 55}, {0.0f, 0}, {1.5f, 100}};
  for (const auto& [phase, percent] : percents) EXPECT_EQ(guide_percent(phase), percent) << phase;
}

TEST(HandModelGuide, PhaseProgressAndTimerByState) {
  struct Case {
    std::string_view state;
    float elapsed;
    float phase;
    std::optional<float> timer_total;
    std::string status;
  };
  // Half of a 1 s target is a pose progress of 0.5: phase 0.25 with timer 0.5/2.0 while holding,
  // phase 0.75 with timer 1.5/2.0 while collecting.
  const Case cases[] = {
      {"waiting_movement", 0, 0, std::nullopt, "Open your palm, then move into the pose"},
      {"waiting_stable", 0.5f, 0.25f, 2.0f, "Hold still \u00b7 0.5/2.0s"},
      {"collecting", 0.5f, 0.75f, 2.0f, "Collecting \u00b7 1.5/2.0s"},
      {"done", 0, 1, std::nullopt, "Pose collected"},
      {"settling", 0, 0, std::nullopt, "Preparing pose"},
  };
  for (const Case& c : cases) {
    auto e = event(c.state, 2);
    // Both pairs of times are set in each case, so the state alone decides whether a timer
    // appears.
    e.with_f32("hold_elapsed", c.elapsed).with_f32("hold_target", 1.0f);
    e.with_f32("collect_elapsed", c.elapsed).with_f32("collect_target", 1.0f);
    const HandModelGuideView v = build_guide_view(e);
    EXPECT_FLOAT_EQ(v.phase_progress, c.phase) << c.state;
    EXPECT_EQ(v.timer.has_value(), c.timer_total.has_value()) << c.state;
    if (v.timer) {
      EXPECT_FLOAT_EQ(v.timer->total, *c.timer_total) << c.state;
    }
    EXPECT_EQ(guide_status_text(v), c.status);
    // Index 2 is step 3, and that step counts as completed only in the "done" state.
    EXPECT_EQ(v.step_number, 3u);
    EXPECT_EQ(v.completed_steps, c.state == "done" ? 3u : 2u) << c.state;
  }
  // Index 5 of 6 is step 6, the last one.
  const HandModelGuideView last = build_guide_view(event("collecting", 5));
  EXPECT_TRUE(last.last_step);
  // An event without any field still gives a usable step number.
  EXPECT_EQ(build_guide_view(sdk::FeedbackEvent("calibrate")).step_number, 1u);
}

TEST(HandModelGuide, PoseTimeoutsAreRecognisedInTheFailureText) {
  // The code alone is enough; without it both the words, in any letter case, and the number 120
  // must be present.
  const std::pair<std::string_view, bool> cases[] = {
      {"Execute error [calibrate] (0x4101): Pose 'pinch_index' timed out after 120s", true},
      {"(0x4101)", true},
      {"pose TIMED OUT after 120 s", true},
      {"timed out after 5 seconds", false},
      {"Calibration failed: 120 evals", false},
  };
  for (const auto& [text, timeout] : cases) EXPECT_EQ(is_pose_timeout(text), timeout) << text;
}

TEST(HandModelGuide, PlainLinesOnlyWhenSomethingChanged) {
  test::ScopedEnv plain("NO_COLOR", "1");
  // Without colour the lines carry no escape sequences and compare as plain strings.
  apply_no_color();
  std::vector<std::string> written;
  // The callback appends to `written`, which is cleared between the stages so that each
  // expectation sees new writes only.
  LinearGuideRenderer r([&](std::string_view t) {
    written.emplace_back(t);
    return true;
  });
  // Equals the renderer's initial write time, so the first header is written because none exists
  // yet, not because a second has passed.
  const LinearGuideRenderer::Clock::time_point t0{};
  // Twenty events of one state within a second: one header while its text stays the same.
  for (int i = 0; i < 20; ++i) {
    // The last of the twenty events comes at 950 ms.
    auto e = event("waiting_movement");
    ASSERT_TRUE(r.render(build_guide_view(e), t0 + i * 50ms));
  }
  EXPECT_EQ(written, std::vector<std::string>{"Hand model calibration \u00b7 step 1/6 \u00b7 Pinch "
                                              "thumb + index \u00b7 Open your palm, then "
                                              "move into the pose \u00b7 0%\n"});
  // A changed text within the second but in the same state is held back; a state change is not.
  written.clear();
  auto holding = event("waiting_stable");
  // 0.3 of a 1 s target is half the bar's 0.3, so the header shows 0.3/2.0s and 15%.
  holding.with_f32("hold_elapsed", 0.3f)
      .with_f32("hold_target", 1.0f)
      .with_bool("constraints_ok", false);
  ASSERT_TRUE(r.render(build_guide_view(holding), t0 + 1100ms));
  holding.with_f32("hold_elapsed", 0.6f);
  // Only 300 ms after the last header and in the same state, so the new timer text is not written.
  ASSERT_TRUE(r.render(build_guide_view(holding), t0 + 1400ms));
  EXPECT_EQ(written,
            (std::vector<std::string>{"Hand model calibration \u00b7 step 1/6 \u00b7 Pinch thumb + "
                                      "index \u00b7 Hold still \u00b7 "
                                      "0.3/2.0s \u00b7 15%\n",
                                      "  pose: not inside target; adjust the current pose\n"}));
  // A second later the new text is written; the unchanged detail line is not repeated.
  written.clear();
  // 1100 ms after the last written header, so the one-second rule lets the text through.
  ASSERT_TRUE(r.render(build_guide_view(holding), t0 + 2200ms));
  EXPECT_EQ(written, std::vector<std::string>{
                         "Hand model calibration \u00b7 step 1/6 \u00b7 Pinch thumb + index \u00b7 "
                         "Hold still \u00b7 0.6/2.0s \u00b7 30%\n"});
  // A failed write is reported.
  LinearGuideRenderer broken([](std::string_view) { return false; });
  // This event has no hints, so the header is the one write that can fail here.
  EXPECT_FALSE(broken.render(build_guide_view(event("done")), t0));
}

}  // namespace
}  // namespace ovix::cli::calib
