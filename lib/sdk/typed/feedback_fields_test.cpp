/*
 * Checks the progress event readers by building events in memory and comparing what each reader
 * returns, with no device involved. Tables of named cases cover the phase number and the progress
 * fraction, and the case name is printed on failure. The other tests feed texts, JSON objects and
 * arrays with wrong kinds, truncated bytes or missing keys, and expect an absent field or an empty
 * list instead of an error.
 */
#include "sdk/typed/feedback_fields.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace ovix::sdk {
namespace {

TEST(FeedbackFields, StateIsASmallPhaseNumber) {
  struct Case {
    const char* name;
    std::optional<ActionParamValue> state;
    std::optional<std::uint8_t> expected;
  };
  // Phases 6 and 7 sit on either side of the upper limit. The u32 case holds 2, which would be a
  // valid phase, so it is refused for its type alone.
  const Case cases[] = {
      {"phase 0", ActionParamValue{1, {0}}, 0},
      {"phase 6", ActionParamValue{1, {6}}, 6},
      {"phase 7", ActionParamValue{1, {7}}, std::nullopt},
      {"empty payload", ActionParamValue{1, {}}, std::nullopt},
      {"a u32", ActionParamValue::from_u32(2), std::nullopt},
      {"a text", ActionParamValue::from_string("collecting"), std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FeedbackEvent event("upgrade");
    // The value is inserted directly because the cases include payloads that a typed setter would
    // not produce, such as an empty one.
    if (c.state) event.values.insert_or_assign("state", *c.state);
    event.with_u32("percent", 40);
    EXPECT_EQ(feedback_state(event), c.expected) << c.name;
  }
}

TEST(FeedbackFields, MessageIsAText) {
  // One event is reused throughout: each write to "message" replaces the one before, so every
  // expectation sees only the latest value.
  FeedbackEvent event("rollback");
  EXPECT_EQ(feedback_message(event), std::nullopt);
  event.with_string("message", "Writing 3/7");
  EXPECT_EQ(feedback_message(event), "Writing 3/7");
  event.with_string("message", "");
  // An empty text is still a present message, distinct from none.
  EXPECT_EQ(feedback_message(event), "");
  event.with_u32("message", 3);
  EXPECT_EQ(feedback_message(event), std::nullopt);
  // The leading 5 announces five bytes of text, but only one follows.
  event.values.insert_or_assign("message", ActionParamValue{12, {5, 'a'}});  // cut short
  EXPECT_EQ(feedback_message(event), std::nullopt);
  // The length is right here, but the byte 0xFF cannot occur in UTF-8, so decoding fails on the
  // content.
  event.values.insert_or_assign("message", ActionParamValue{12, {1, 0xFF}});  // not UTF-8
  EXPECT_EQ(feedback_message(event), std::nullopt);
}

TEST(DiagMetricEntry, EachMemberIsTakenWhenItHasItsKind) {
  const auto entry = [](std::string_view text) {
    auto value = base::json::parse(text);
    EXPECT_TRUE(value) << text;
    return diag_metric_entry(*value);
  };
  DiagMetricEntry full;
  full.label = "tip gap";
  full.finger = "thumb";
  full.finger_b = "index";
  full.value = 12.5;
  full.min = 0;
  full.max = 10;
  full.error = 2.5;
  full.unit = "mm";
  full.hint = "close the pinch";
  // The extra key "x" must be ignored without disturbing the known ones.
  EXPECT_EQ(entry(R"({"label":"tip gap","finger":"thumb","finger_b":"index","value":12.5,)"
                  R"("min":0,"max":10,"error":2.5,"unit":"mm","hint":"close the pinch","x":1})"),
            full);
  // Wrong kinds, null and non-finite numbers are absent; other members stay.
  DiagMetricEntry some;
  some.finger = "ring";
  some.max = -3;
  // 1e999 is valid JSON syntax but too large for a double, so "min" counts as non-finite and stays
  // absent. "value" is a number in quotes, which is not converted.
  EXPECT_EQ(entry(R"({"label":7,"finger":"ring","finger_b":null,"value":"12","min":1e999,)"
                  R"("max":-3,"error":[1],"unit":{},"hint":true})"),
            some);
  EXPECT_EQ(entry("[1, 2]"), DiagMetricEntry{});
  EXPECT_EQ(entry("\"label\""), DiagMetricEntry{});
  EXPECT_EQ(entry("{}"), DiagMetricEntry{});
}

TEST(DiagMetrics, AnArrayGivesOneMetricPerElementAndAnythingElseNone) {
  // Elements that yield nothing still take a slot: the bare 3 and the object with a null member
  // each become an empty metric, so positions match the array.
  const auto metrics = parse_diag_metrics(R"([{"label":"Roll","value":-38},3,{"finger_b":null}])");
  ASSERT_EQ(metrics.size(), 3u);
  EXPECT_EQ(metrics[0].label, "Roll");
  EXPECT_EQ(metrics[0].value, -38);
  EXPECT_EQ(metrics[1], DiagMetricEntry{});
  EXPECT_EQ(metrics[2], DiagMetricEntry{});
  // Both ways to fail are covered: "[1," and the empty text do not parse, while the object, null
  // and the quoted "[]" are JSON but no array.
  for (const char* text : {R"({"label":"Roll"})", "[1,", "", "null", "\"[]\""}) {
    EXPECT_TRUE(parse_diag_metrics(text).empty()) << text;
  }
}

TEST(CalibrateProgressView, ProgressFollowsTheStateAndItsTimes) {
  struct Case {
    const char* name;
    std::optional<std::string> state;
    std::optional<float> hold_elapsed, hold_target, collect_elapsed, collect_target;
    float progress;
  };
  // The pair of times that the state does not select often holds values that would give another
  // result. In "collecting half", the hold times 9 and 1 would clamp to 1, while the collect times
  // 1.5 and 3 give the expected 0.5. Without a target, 1.5 is divided by 1 and clamps to 1.
  const Case cases[] = {
      {"no state", std::nullopt, 1, 2, 1, 2, 0},
      {"done", "done", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1},
      {"collecting without target clamps", "collecting", 0, 0, 1.5f, std::nullopt, 1},
      {"collecting half", "collecting", 9, 1, 1.5f, 3, 0.5f},
      {"collecting without elapsed", "collecting", 1, 1, std::nullopt, 3, 0},
      {"collecting zero target", "collecting", 1, 1, 1, 0, 0},
      {"collecting negative target", "collecting", 1, 1, 1, -2, 0},
      {"holding", "waiting_stable", 0.25f, 1, 9, 9, 0.25f},
      {"holding past the target", "waiting_stable", 3, 1, 0, 1, 1},
      {"waiting for movement", "waiting_movement", 1, 1, 1, 1, 0},
      {"unknown state", "later", 1, 1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    FeedbackEvent event("calibrate");
    if (c.state) event.with_string("state", *c.state);
    const std::pair<const char*, std::optional<float>> times[] = {
        {"hold_elapsed", c.hold_elapsed},
        {"hold_target", c.hold_target},
        {"collect_elapsed", c.collect_elapsed},
        {"collect_target", c.collect_target}};
    for (const auto& [key, value] : times) {
      // Absent times are left out of the event altogether, so the fallback values for a missing
      // target or elapsed time are exercised.
      if (value) event.with_f32(key, *value);
    }
    EXPECT_FLOAT_EQ(CalibrateProgressView::from_event(event).progress, c.progress) << c.name;
  }
}

TEST(CalibrateProgressView, EveryKeyIsReadWithItsOwnTypeOnly) {
  FeedbackEvent event("calibrate");
  // "state" is written twice on purpose: the later "waiting_stable" must win, which also makes the
  // hold times the ones that count.
  event.with_u32("step_index", 2)
      .with_u32("step_total", 6)
      .with_string("step_name", "pinch_ring")
      .with_string("state", "collecting")
      .with_string("state", "waiting_stable")
      .with_f32("hold_elapsed", 0.5f)
      .with_f32("hold_target", 2)
      .with_u32("frames_collected", 7)
      .with_bool("variance_ok", true)
      .with_bool("constraints_ok", false)
      .with_f64("variance", 0.001)  // of the wrong width: absent
      .with_f32("variance_target", 0.0002f)
      .with_string("diag_metrics_json", R"([{"label":"Fingertip distance","max":0.05}])");
  const CalibrateProgressView view = CalibrateProgressView::from_event(event);
  EXPECT_EQ(view.step_index, 2u);
  EXPECT_EQ(view.step_total, 6u);
  EXPECT_EQ(view.step_name, "pinch_ring");
  EXPECT_EQ(view.state, "waiting_stable");
  // Hold time 0.5 over target 2 gives 0.25. Had the first state remained, the absent collect times
  // would have given 0.
  EXPECT_FLOAT_EQ(view.progress, 0.25f);
  EXPECT_EQ(view.frames_collected, 7u);
  EXPECT_EQ(view.variance_ok, true);
  EXPECT_EQ(view.constraints_ok, false);
  EXPECT_EQ(view.variance, std::nullopt);
  EXPECT_EQ(view.variance_target, 0.0002f);
  EXPECT_EQ(view.collect_elapsed, std::nullopt);
  ASSERT_EQ(view.diag_metrics.size(), 1u);
  EXPECT_EQ(view.diag_metrics[0].max, 0.05);
}

}  // namespace
}  // namespace ovix::sdk
