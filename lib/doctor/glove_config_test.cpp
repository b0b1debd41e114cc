/*
 * Pins the exact behaviour of the glove settings loader, its range checks and the failed-recording
 * result. Most cases run JSON text through load, which parses it and hands the value to
 * load_glove_config, so decoding and validation are tested together. Expected error texts are
 * compared literally, so rewording a message means changing these tables as well.
 */
#include "doctor/glove_config.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"

namespace ovix::doctor {
namespace {

// Uses EXPECT_TRUE because the fatal ASSERT macros need a function returning void.
Result<OvixGloveConfig, std::string> load(std::string_view json) {
  auto value = base::json::parse(json);
  EXPECT_TRUE(value) << json;
  return load_glove_config(*value);
}

TEST(GloveConfig, DefaultsAndPartialRecords) {
  // Only persist_min_ratio varies between the cases, so every other field must come out at its
  // default.
  const auto expect_defaults = [](const OvixGloveConfig& c, float persist) {
    EXPECT_EQ(c.emf.amp_low, 0.5f);
    EXPECT_EQ(c.emf.fail_ratio, 0.5f);
    EXPECT_EQ(c.tactile.high_threshold, 0.5f);
    EXPECT_EQ(c.tactile.low_threshold, 0.001f);
    EXPECT_EQ(c.tactile.outlier_threshold, 0.25f);
    EXPECT_EQ(c.tactile.persist_min_ratio, persist);
    EXPECT_EQ(c.tactile.stuck_eps_std, 0.00001f);
    EXPECT_EQ(c.tactile.bad_line_threshold, 0.5f);
  };
  expect_defaults(load_glove_config(std::nullopt).value(), 0.8f);
  // Records may be objects or arrays. Array entries are matched by position, so the 0.9 in fourth
  // place lands in persist_min_ratio. Unknown keys are ignored.
  const struct {
    const char* json;
    float persist;
  } cases[] = {
      {"{}", 0.8f},
      {R"({"tactile":{"persist_min_ratio":0.9}})", 0.9f},
      {R"({"tactile":[0.5,0.001,0.25,0.9]})", 0.9f},  // trailing values defaulted
      {R"([{}, {"persist_min_ratio":1}])", 1.0f},
      {R"({"emf":{"amp_low":0.5,"unknown":"x"},"other":[1]})", 0.8f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto loaded = load(c.json);
    ASSERT_TRUE(loaded) << loaded.error();
    expect_defaults(*loaded, c.persist);
  }
  // JSON integers are accepted for float fields. The 2 also shows that amp_low has no upper bound
  // of 1, unlike the ratios.
  auto integers = load(R"({"emf":{"amp_low":2,"fail_ratio":0}})");
  ASSERT_TRUE(integers);
  EXPECT_EQ(integers->emf.amp_low, 2.0f);
  EXPECT_EQ(integers->emf.fail_ratio, 0.0f);
}

TEST(GloveConfig, Refusals) {
  // The edge cases are chosen by float behaviour: 1e39 overflows to infinity, -1e-45 stays a
  // negative subnormal instead of rounding to zero, and 1.0000001 is still distinct from 1. The
  // array of seven values is refused because the tactile section has six fields.
  const struct {
    const char* json;
    const char* error;  // whole text, or its start when it ends in "..."
  } cases[] = {
      {R"({"emf":{"fail_ratio":1.5}})", "emf.fail_ratio must be a finite ratio in [0, 1], got 1.5"},
      {R"({"tactile":{"stuck_eps_std":-0.001}})",
       "tactile.stuck_eps_std must be a finite value >= 0, got -0.001"},
      {R"({"emf":{"amp_low":1e39}})", "emf.amp_low must be a finite value >= 0, got inf"},
      {R"({"tactile":{"bad_line_threshold":-1e-45}})",
       "tactile.bad_line_threshold must be a finite ratio in [0, 1], got "
       "-0.000000000000000000000000000000000000000000001"},
      {R"({"emf":{"amp_low":-1,"fail_ratio":7},"tactile":{"high_threshold":-1}})",
       "emf.amp_low must be a finite value >= 0, got -1"},  // only the first violation
      {R"({"tactile":{"high_threshold":0.5,"persist_min_ratio":1.0000001}})",
       "tactile.persist_min_ratio must be a finite ratio in [0, 1], got 1.0000001"},
      {R"({"emf":{"amp_low":"0.5"}})", "invalid doctor config JSON: ..."},
      {R"({"emf":7})", "invalid doctor config JSON: ..."},
      {R"({"tactile":[0.5,0.001,0.25,0.8,0.00001,0.5,9]})", "invalid doctor config JSON: ..."},
      {"null", "invalid doctor config JSON: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto loaded = load(c.json);
    ASSERT_FALSE(loaded);
    std::string_view want = c.error;
    if (want.ends_with("...")) {
      // Drops the dots to compare the prefix; the size check then proves that the decoder's own
      // message follows it.
      want.remove_suffix(3);
      EXPECT_TRUE(loaded.error().starts_with(want)) << loaded.error();
      EXPECT_GT(loaded.error().size(), want.size());
    } else {
      EXPECT_EQ(loaded.error(), want);
    }
  }
}

TEST(GloveConfig, RangeChecks) {
  const float nan = std::nanf(""), inf = INFINITY;
  // An empty optional converts to false, so EXPECT_FALSE here means the value was accepted.
  EXPECT_FALSE(check_finite_non_negative("x", -0.0f));
  EXPECT_FALSE(check_finite_non_negative("x", 1e-45f));  // subnormal
  EXPECT_FALSE(check_finite_non_negative("x", 3e38f));
  EXPECT_EQ(check_finite_non_negative("x", nan), "x must be a finite value >= 0, got NaN");
  EXPECT_EQ(check_finite_non_negative("x", -inf), "x must be a finite value >= 0, got -inf");
  EXPECT_FALSE(check_finite_ratio("r", -0.0f));
  EXPECT_FALSE(check_finite_ratio("r", 1.0f));
  EXPECT_EQ(check_finite_ratio("r", nan), "r must be a finite ratio in [0, 1], got NaN");
  EXPECT_EQ(check_finite_ratio("r", 1e20f),
            "r must be a finite ratio in [0, 1], got 100000000000000000000");
  OvixGloveConfig c;
  // Runs negative zero through the whole validator, not just the single check.
  c.tactile.stuck_eps_std = -0.0f;
  EXPECT_FALSE(validate_glove_config(c));
}

TEST(GloveConfig, CollectionFailure) {
  const auto r = collection_failure_result("tactile_dead_pixel", "tactile dead-pixel check",
                                           {"tactile", 100, 30000}, "timed out");
  EXPECT_EQ(r.id, "tactile_dead_pixel");
  EXPECT_EQ(r.label, "tactile dead-pixel check");
  EXPECT_EQ(r.layer, CheckLayer::Device);
  EXPECT_EQ(r.status, CheckStatus::Fail);
  EXPECT_EQ(r.summary, "failed to collect 100 frame(s): timed out");
  ASSERT_TRUE(r.detail);
  // The compact text has its keys in alphabetical order, not in the order the struct declares
  // them.
  EXPECT_EQ(base::json::to_compact(*r.detail),
            R"({"error":"timed out","requested_frames":100,"timeout_ms":30000,"topic":"tactile"})");
}

}  // namespace
}  // namespace ovix::doctor
