/*
 * Checks the scoring formula, the grade thresholds and the bound detection against values worked
 * out by hand. `evals` wraps one pose's figures in a list so that a test controls each share of
 * the score directly, while the bound tests use a flat 61-element vector with single entries
 * moved.
 */
#include "korvel/evaluation/summary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ovix::korvel {
namespace {

std::vector<PoseEvaluation> evals(double pos, double rot, std::size_t hyper) {
  PoseEvaluation e;
  e.pose = "palmFlat";
  e.position_rms_mm = pos;
  e.rotation_rms_deg = rot;
  e.hyperextension_count = hyper;
  return {e};
}

// The first case works out as 0.7·0.5 + 0.15·0.5 + 0.15·0.8 = 0.545. Position weighs most: at 6 mm
// its share is clamped to zero and even perfect other shares leave 0.3, a D.
TEST(SummarizeQuality, ScoresAndGrades) {
  struct Case {
    double pos, rot;
    std::size_t hyper;
    double score;
    const char* grade;
  };
  const Case cases[] = {
      {2.5, 15, 3, 0.545, "C"}, {0.5, 3, 0, 0.915, "A"},
      {0.5, 30, 15, 0.63, "C"},  // rotation and hyperextension shares at zero
      {6, 0, 0, 0.3, "D"},       // position share at zero
      {0, 0, 0, 1, "A"},
  };
  for (const Case& c : cases) {
    const CalibrationSummary s = summarize_quality(evals(c.pos, c.rot, c.hyper));
    EXPECT_NEAR(s.quality_score, c.score, 1e-12) << c.pos;
    EXPECT_EQ(s.quality_grade, c.grade) << c.pos;
  }
  // Scores of exactly 0.85, 0.7 and 0.5 (each share 0 or 1, or P = 2.5 mm).
  struct Boundary {
    double pos, rot;
    std::size_t hyper;
    double score;
    const char* grade;
  };
  // Exact equality is intended here: a score a rounding step below the threshold would drop to the
  // next grade.
  for (const Boundary& b : {Boundary{0, 30, 0, 0.85, "A"}, Boundary{0, 30, 15, 0.7, "B"},
                            Boundary{2.5, 0, 15, 0.5, "C"}}) {
    const CalibrationSummary s = summarize_quality(evals(b.pos, b.rot, b.hyper));
    EXPECT_EQ(s.quality_score, b.score);
    EXPECT_EQ(s.quality_grade, b.grade) << b.score;
  }
  const CalibrationSummary nan = summarize_quality(evals(std::nan(""), 0, 0));
  EXPECT_EQ(nan.quality_grade, "D");
  // Two poses tell the mean from the sum: positions 1 and 3 give 2, rotations 2 and 4 give 3,
  // while the joint counts 1 and 2 add up to 3.
  const CalibrationSummary two = summarize_quality({evals(1, 2, 1)[0], evals(3, 4, 2)[0]});
  EXPECT_EQ(two.position_rms_mm, 2);
  EXPECT_EQ(two.rotation_rms_deg, 3);
  EXPECT_EQ(two.hyperext_joints, 3u);
  EXPECT_EQ(two.per_pose.size(), 2u);
}

// The tolerance of 1e-7 lies between the two near cases: 5e-8 from the upper bound is a hit, 2e-7
// from the lower one is not. Index 7 stays mid-range at 100.
TEST(BoundHit, SidesAndMargins) {
  std::vector<double> lo(61, 1), hi(61, 200), x(61, 100);
  x[8] = 1;           // on the lower bound
  x[9] = 200 - 5e-8;  // just below the upper bound
  x[10] = 1 + 2e-7;   // not close enough
  EXPECT_FALSE(bound_hit(x, lo, hi, 7));
  auto low = bound_hit(x, lo, hi, 8);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->name, "thumb.bones.proximal");
  EXPECT_EQ(low->status, "fail");
  EXPECT_EQ(low->unit, "mm");
  EXPECT_EQ(low->detail, "lower [1.000000, 200.000000]");
  EXPECT_EQ(low->margin, 0);
  auto up = bound_hit(x, lo, hi, 9);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->detail, "upper [1.000000, 200.000000]");
  EXPECT_NEAR(up->margin, 5e-8, 1e-12);
  EXPECT_FALSE(bound_hit(x, lo, hi, 10));
  // Index 14 is an angle, so the unit must follow the parameter index.
  x[14] = lo[14];
  EXPECT_EQ(bound_hit(x, lo, hi, 14)->unit, "rad");
}

}  // namespace
}  // namespace ovix::korvel
