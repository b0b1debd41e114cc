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
    if (c.state) event.values.insert_or_assign("state", *c.state);
    event.with_u32("percent", 40);
    EXPECT_EQ(feedback_state(event), c.expected) << c.name;
  }
}

TEST(FeedbackFields, MessageIsAText) {
  FeedbackEvent event("rollback");
  EXPECT_EQ(feedback_message(event), std::nullopt);
  event.with_string("message", "Writing 3/7");
  EXPECT_EQ(feedback_message(event), "Writing 3/7");
  event.with_string("message", "");
  EXPECT_EQ(feedback_message(event), "");
  event.with_u32("message", 3);
  EXPECT_EQ(feedback_message(event), std::nullopt);
  event.values.insert_or_assign("message", ActionParamValue{12, {5, 'a'}});  // cut short
  EXPECT_EQ(feedback_message(event), std::nullopt);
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
  EXPECT_EQ(entry(R"({"label":"tip gap","finger":"thumb","finger_b":"index","value":12.5,)"
                  R"("min":0,"max":10,"error":2.5,"unit":"mm","hint":"close the pinch","x":1})"),
            full);
  // Wrong kinds, null and non-finite numbers are absent; other members stay.
  DiagMetricEntry some;
  some.finger = "ring";
  some.max = -3;
  EXPECT_EQ(entry(R"({"label":7,"finger":"ring","finger_b":null,"value":"12","min":1e999,)"
                  R"("max":-3,"error":[1],"unit":{},"hint":true})"),
            some);
  EXPECT_EQ(entry("[1, 2]"), DiagMetricEntry{});
  EXPECT_EQ(entry("\"label\""), DiagMetricEntry{});
  EXPECT_EQ(entry("{}"), DiagMetricEntry{});
}

}  // namespace
}  // namespace ovix::sdk
